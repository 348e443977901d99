// Unpacking a release zip: contents, modes and links come out as packed, and
// no entry can write outside the unpacked folder.
#include <sys/stat.h>

#include <limits>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "zip_maker.h"
#include "zip_unpack.h"

namespace Launcher {
namespace {

using Testing::ZipEntry;
using Testing::zipLink;

// gtest builds a new fixture for each test, so every test starts with its own empty root, deleted
// with root_ at the end. Within one test the folders persist, which is why tests that unpack
// repeatedly remove the unpacked folder in between.
class ZipUnpackTest : public testing::Test {
protected:
    // The zip lies in "work", unpacked into "work/unpacked"; "outside" is a
    // sibling that an escaping entry would reach.
    std::optional<QString> unpack(const QList<ZipEntry>& entries, quint64 limit = kNoLimit) {
        // mkpath also succeeds when the folder exists, so unpack() can run several times in a
        // test. "work/sub" is there so that "a/../../sub/escaped", which resolves to it from
        // "work/unpacked", would find a folder to land in.
        EXPECT_TRUE(QDir(root_.path()).mkpath("work/sub"));
        EXPECT_TRUE(QDir(root_.path()).mkpath("outside"));
        EXPECT_TRUE(Testing::writeZip(zip(), entries));
        // An empty result means success; otherwise it holds the error message.
        return unpackZip(zip(), target(), limit);
    }
    static constexpr quint64 kNoLimit = 1ull << 40;
    QString zip() const { return root_.filePath("work/update.zip"); }
    QString target() const { return root_.filePath("work/unpacked"); }

    // Every path under the root but inside the unpacked folder.
    QStringList outsideTarget() const {
        QStringList paths;
        QDirIterator walk(root_.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                            QDir::System,
                          QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString path = walk.next();
            // The added slash keeps "work/unpacked" itself in the list and leaves out only what
            // lies below it.
            if (!path.startsWith(target() + u'/')) {
                paths.append(QDir(root_.path()).relativeFilePath(path));
            }
        }
        // QDirIterator promises no order, so sorting makes the list comparable with a fixed one.
        paths.sort();
        return paths;
    }

    QTemporaryDir root_;
};

mode_t modeOf(const QString& path) {
    // Zeroed first, so a missing path gives mode 0, which matches no expected mode. lstat reports
    // a link itself instead of its target.
    struct stat status {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode;
}

TEST_F(ZipUnpackTest, UnpacksFilesFoldersModesAndInnerLinks) {
    const auto failure = unpack({
        {"Tobin.app/", {}, S_IFDIR | 0755},
        {"Tobin.app/Contents/MacOS/tobin", "#!/bin/sh\n", S_IFREG | 04755},
        {"Tobin.app/Contents/Resources/data.txt", "data", S_IFREG | 0640},
        zipLink("Tobin.app/Contents/Current", "Resources"),
        zipLink("Tobin.app/Contents/Resources/self", "../Resources/./data.txt"),
        // Through another link, and back inside.
        zipLink("Tobin.app/Contents/Again", "Current/../Resources/self"),
        {"notes.txt", "plain", S_IFREG | 0644},
    });
    ASSERT_FALSE(failure) << failure->toStdString();
    const QString app = target() + "/Tobin.app/Contents/";
    // Set-id bits are not carried over.
    EXPECT_EQ(modeOf(app + "MacOS/tobin"), S_IFREG | 0755);
    EXPECT_EQ(modeOf(app + "Resources/data.txt"), S_IFREG | 0640);
    EXPECT_TRUE(S_ISLNK(modeOf(app + "Current")));
    // Opens the file through the folder link: Current leads to Resources, so this reads
    // Resources/data.txt.
    QFile data(app + "Current/data.txt");
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    EXPECT_EQ(data.readAll(), "data");
    EXPECT_EQ(QFile::symLinkTarget(app + "Resources/self"), app + "Resources/data.txt");
    // Current leads to Contents/Resources, ".." goes back up to Contents, and Resources/self then
    // leads to data.txt. Reading the text proves that the whole chain resolves on disk.
    QFile again(app + "Again");
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), "data");
}

TEST_F(ZipUnpackTest, RefusesEntriesThatLeaveTheFolder) {
    // Link targets are judged by where they lead on disk, not by their text. With a/b/s pointing
    // to "..", that is to a, the target "a/b/s/../.." reads as a but really goes from a to the
    // unpacked folder and then above it. The same pair appears in both orders, so the verdict
    // can't depend on which link comes first. In the file's link case, "up" leads from a/b/c to
    // the unpacked folder, so "up/../f" leaves it although it reads as a/b/c/f. A loop leads
    // nowhere and gets the same message.
    const struct {
        const char* why;
        QList<ZipEntry> entries;
        QString message;
    } cases[] = {
        {"absolute", {{"/tmp/escaped", "x"}}, "The entry \u201c/tmp/escaped\u201d lies outside the folder."},
        {"dot-dot", {{"../outside/escaped", "x"}}, "The entry \u201c../outside/escaped\u201d lies outside the folder."},
        {"inner dot-dot", {{"a/../../sub/escaped", "x"}},
         "The entry \u201ca/../../sub/escaped\u201d lies outside the folder."},
        {"absolute link", {zipLink("l", "/tmp")}, "The link \u201cl\u201d points outside the folder."},
        {"climbing link", {zipLink("a/l", "../../outside")}, "The link \u201ca/l\u201d points outside the folder."},
        {"empty link", {zipLink("l", "")}, "The link \u201cl\u201d points outside the folder."},
        {"write through link", {zipLink("l", "a"), {"a/", {}, S_IFDIR | 0755}, {"l/escaped", "x"}},
         "The entry \u201cl/escaped\u201d lies behind a link or file."},
        // Each link is harmless on its own paths; followed physically, the
        // second would climb out through the first.
        {"chained links", {zipLink("a/b/l", "../.."), zipLink("a/b/l/up", "../..")},
         "The entry \u201ca/b/l/up\u201d lies behind a link or file."},
        // Read as written, t stays inside; followed through s, it climbs out.
        {"link through a link", {zipLink("a/b/s", ".."), zipLink("t", "a/b/s/../..")},
         "The link \u201ct\u201d points outside the folder."},
        {"link before the link it passes", {zipLink("t", "a/b/s/../.."), zipLink("a/b/s", "..")},
         "The link \u201ct\u201d points outside the folder."},
        {"link through a file's link",
         {{"a/b/c/f", "x"}, zipLink("a/b/c/up", "../../.."), zipLink("a/b/c/t", "up/../f")},
         "The link \u201ca/b/c/t\u201d points outside the folder."},
        {"links in a loop", {zipLink("a/x", "y"), zipLink("a/y", "x")},
         "The link \u201ca/x\u201d points outside the folder."},
    };
    for (const auto& c : cases) {
        const auto failure = unpack(c.entries);
        ASSERT_TRUE(failure) << c.why;
        EXPECT_EQ(*failure, "The zip could not be opened. " + c.message) << c.why;
        // The full list is compared, so a stray file anywhere under the root fails the case, not
        // just one at the expected spot. The unpacked folder itself is expected even after a
        // refusal.
        EXPECT_EQ(outsideTarget(), QStringList({"outside", "work", "work/sub", "work/unpacked",
                                                "work/update.zip"}))
            << c.why;
        // The next case must start without leftovers, since a link or folder from this one could
        // change its outcome.
        ASSERT_TRUE(QDir(target()).removeRecursively());
    }
}

// A zip may unpack to a bounded size: a small one that grows without bound
// is refused once its content passes the bound.
TEST_F(ZipUnpackTest, RefusesContentPastTheBound) {
    // Two entries of 8 MiB each, 16 MiB in all. Zeros compress to almost nothing, so the zip stays
    // tiny.
    const QList<ZipEntry> bomb{{"Tobin.app/zeros", QByteArray(8 << 20, '\0')},
                               {"Tobin.app/more", QByteArray(8 << 20, '\0')}};
    // Unpacking first under the generous bound shows that the zip itself is sound, so the later
    // refusal can only come from the limit.
    ASSERT_FALSE(unpack(bomb));
    ASSERT_TRUE(QDir(target()).removeRecursively());
    // Measured after unpack() has written the zip; before that there is no file to measure.
    const qint64 size = QFileInfo(zip()).size();
    ASSERT_LT(size, 1 << 20);
    const quint64 limit = unpackLimit(size);
    EXPECT_EQ(limit, static_cast<quint64>(size) * kUnpackRatio);
    const auto failure = unpack(bomb, limit);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure,
              QStringLiteral("The zip could not be opened. It unpacks to more than %1 bytes.").arg(limit));
    ASSERT_TRUE(QDir(target()).removeRecursively());
    // 16 << 20 is exactly the sum of both entries. Content that just reaches the bound is
    // accepted, and only more than that is refused.
    EXPECT_FALSE(unpack(bomb, 16 << 20));
}

// The feed's size may be anything up to 2^63: past the largest size a
// release may have, the bound stays that size's, and never wraps.
TEST(UnpackLimit, CountsTheSizeOnlyUpToTheLargestRelease) {
    const quint64 largest = static_cast<quint64>(kMaxZipBytes) * kUnpackRatio;
    // Zero and negative sizes allow no content, 1000 is simply multiplied, and from kMaxZipBytes
    // on the result stays level. The huge sizes catch a multiplication done before the cap: 2^60
    // times 16, for instance, is 2^64, which wraps to 0 in a quint64.
    const struct {
        qint64 size;
        quint64 limit;
    } cases[] = {{-1, 0},
                 {0, 0},
                 {1000, 1000 * kUnpackRatio},
                 {kMaxZipBytes, largest},
                 {qint64{1} << 59, largest},
                 {qint64{1} << 60, largest},
                 {std::numeric_limits<qint64>::max(), largest}};
    for (const auto& c : cases) {
        EXPECT_EQ(unpackLimit(c.size), c.limit) << c.size;
    }
}

TEST_F(ZipUnpackTest, RefusesDamagedZips) {
    // The intact zip must unpack first, so that the failure below comes from the cut.
    ASSERT_FALSE(unpack({{"Tobin.app/big", QByteArray(100'000, 'x')}}));
    QFile file(zip());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray whole = file.readAll();
    // A zip keeps its central directory at the end, so losing the second half takes the index of
    // entries with it.
    ASSERT_TRUE(file.resize(whole.size() / 2));
    file.close();
    ASSERT_TRUE(QDir(target()).removeRecursively());
    // Calls unpackZip directly, because unpack() would write a whole zip over the damaged one.
    const auto truncated = unpackZip(zip(), target(), kNoLimit);
    ASSERT_TRUE(truncated);
    // Only the opening words are compared, as the rest depends on which check notices the damage.
    EXPECT_TRUE(truncated->startsWith("The zip could not be opened. ")) << truncated->toStdString();

    // Stored data changed after packing: the checksum gives it away.
    ASSERT_TRUE(Testing::writeZip(zip(), {{"a.txt", "hello world, this is text"}}));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // The text is found only if the entry was stored uncompressed; both outcomes are handled.
    const qsizetype at = bytes.indexOf("hello");
    if (at >= 0) {
        bytes[at] = 'j';
    } else {
        // For compressed data, a byte past the headers is changed instead. The local header takes
        // 30 bytes and the name "a.txt" 5, so without extra fields the data starts at 35 and byte
        // 40 lies within it. XOR with a nonzero value always alters the byte.
        bytes[40] = static_cast<char>(bytes[40] ^ 0x55);
    }
    // readAll left the position at the end; without the seek the changed bytes would be appended
    // after the intact ones.
    file.seek(0);
    file.write(bytes);
    file.close();
    ASSERT_TRUE(QDir(target()).removeRecursively());
    const auto damaged = unpackZip(zip(), target(), kNoLimit);
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->startsWith("The zip could not be opened. ")) << damaged->toStdString();
}

} // namespace
} // namespace Launcher
