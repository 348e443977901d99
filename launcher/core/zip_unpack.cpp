/*
 * Unpacks a zip into a folder with libzip, refusing entries and symbolic links that would lead
 * outside it and stopping when the contents exceed a byte limit. `unpackZip` wraps `unpackInto`,
 * which passes the entries in archive order to one `Unpacker` and has it check the links after the
 * last. The unpacker carries the byte total and the list of links from entry to entry, so a single
 * one must serve the whole archive. Steps return nothing on success or a reason; the first reason
 * ends the work and leaves what was already unpacked in place.
 */
#include "zip_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <QDir>
#include <QList>
#include <QStringList>

#include "texts.h"

namespace Launcher {
namespace {

// The archive is only read, so it is discarded; `zip_close` is the call that would write changes
// back.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

const QString kZipTooLarge = QStringLiteral("It unpacks to more than %1 bytes.");

QString quoted(const QString& name) {
    return u'\u201c' + name + u'\u201d';
}

// Reads errno, so it belongs directly after the call that failed.
QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The entry's path split into parts; none when it is absolute, empty or
// climbs with "..".
std::optional<QStringList> entryParts(const QString& name) {
    if (name.startsWith(u'/')) {
        return std::nullopt;
    }
    QStringList parts;
    // Empty and "." parts vanish: `a//b/./c` becomes a, b, c.
    for (const QString& part : name.split(u'/', Qt::SkipEmptyParts)) {
        // Refused wherever it stands, even in `a/../b`, which would stay inside.
        if (part == u"..") {
            return std::nullopt;
        }
        if (part != u".") {
            parts.append(part);
        }
    }
    if (parts.isEmpty()) {
        return std::nullopt;
    }
    return parts;
}

// Whether a link at `parts` with this target stays inside the folder, read
// as written; a quick first refusal. Links met on the way are followed once
// everything is unpacked (resolvesInside). Nothing is ever written through
// a link (makeFolders, O_NOFOLLOW), so the tree they are followed in is the
// final one.
bool linkStaysInside(const QStringList& parts, const QString& target) {
    if (target.isEmpty() || target.startsWith(u'/')) {
        return false;
    }
    // The depth of the folder that holds the link. A link at `a/b/l` starts at 2, so `../../x`
    // counts 1, 0, 1 and passes, while `../../../x` reaches -1 and is refused.
    qsizetype depth = parts.size() - 1;
    for (const QString& part : target.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u"..") {
            if (--depth < 0) {
                return false;
            }
        } else if (part != u".") {
            ++depth;
        }
    }
    return true;
}

// Bounds the walk when links point at each other, which would otherwise not end.
constexpr int kMaxLinkHops = 40;

std::optional<QByteArray> readLink(const QString& path) {
    std::array<char, 4097> buffer{};
    const ssize_t length = ::readlink(path.toLocal8Bit().constData(), buffer.data(), buffer.size() - 1);
    // `readlink` does not say when it cuts a target short, so one that fills all 4096 bytes
    // offered is refused as possibly incomplete.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size() - 1) {
        return std::nullopt;
    }
    return QByteArray(buffer.data(), length);
}

// Follows the target of the link at `linkParts` through what was unpacked,
// links included, starting in the folder that holds the link. False when
// the path climbs above the folder, is absolute, or passes through more than
// kMaxLinkHops links. Parts that do not exist are taken as written: nothing
// can be created through them any more.
bool resolvesInside(const QString& root, const QStringList& linkParts) {
    // `resolved` is the path walked so far, free of links, and `pending` is what remains. For a
    // link `a/l` to `../b/x` they start as [a] and [l]; reading the link makes `pending` [.., b,
    // x], and the walk ends at [b, x], inside the folder.
    QStringList resolved = linkParts.first(linkParts.size() - 1);
    QStringList pending{linkParts.last()};
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part.isEmpty() || part == u".") {
            continue;
        }
        if (part == u"..") {
            if (resolved.isEmpty()) {
                return false;
            }
            resolved.removeLast();
            continue;
        }
        resolved.append(part);
        const QString path = root + u'/' + resolved.join(u'/');
        struct stat info {};
        // `lstat` looks at the link itself. A part that is missing or is not a link simply stays
        // in `resolved`.
        if (::lstat(path.toLocal8Bit().constData(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            continue;
        }
        const std::optional<QByteArray> target = readLink(path);
        if (++hops > kMaxLinkHops || !target || target->startsWith('/')) {
            return false;
        }
        // The target takes the link's place and is read from the folder holding the link, ahead of
        // the parts still to come.
        resolved.removeLast();
        pending = QString::fromLocal8Bit(*target).split(u'/') + pending;
    }
    return true;
}

// Borrows the archive, which must stay open as long as the unpacker is used.
class Unpacker {
public:
    Unpacker(zip_t* archive, QString target, quint64 maxBytes)
        : archive_(archive), target_(std::move(target)), maxBytes_(maxBytes) {}

    std::optional<QString> entry(zip_uint64_t index);
    // Once every entry is out: each link, followed through the links it
    // meets, stays inside the folder.
    std::optional<QString> checkLinks() const;

private:
    std::optional<QString> makeFolders(const QStringList& parts, qsizetype count);
    std::optional<QString> writeFile(zip_uint64_t index, const QString& path, mode_t mode,
                                     zip_uint64_t size);
    std::optional<QString> writeLink(zip_uint64_t index, const QStringList& parts,
                                     const QString& path, zip_uint64_t size);
    QString pathOf(const QStringList& parts, qsizetype count) const {
        return target_ + u'/' + parts.first(count).join(u'/');
    }

    zip_t* archive_;
    QString target_;
    quint64 maxBytes_;
    // Bytes read from file entries across the whole archive; link targets are not counted.
    quint64 unpacked_ = 0;
    // The path parts of each link created, kept for `checkLinks`.
    QList<QStringList> links_;
};

// Catches what the check in `writeLink` cannot see. With `d/e` linking to `..` and `l` to
// `d/e/../x`, both pass as written, but following `l` arrives at the top folder through `e`, and
// the next ".." climbs out.
std::optional<QString> Unpacker::checkLinks() const {
    for (const QStringList& link : links_) {
        if (!resolvesInside(target_, link)) {
            return QStringLiteral("The link %1 points outside the folder.").arg(quoted(link.join(u'/')));
        }
    }
    return std::nullopt;
}

// Creates the first `count` parts as folders, refusing any that is a link.
std::optional<QString> Unpacker::makeFolders(const QStringList& parts, qsizetype count) {
    // Runs from the outermost folder inwards, since `mkdir` needs the parent to exist. A count of
    // 0, for a file at the top, creates nothing.
    for (qsizetype i = 1; i <= count; ++i) {
        const QByteArray path = pathOf(parts, i).toLocal8Bit();
        struct stat info {};
        // `lstat` does not follow links, so a link to a folder fails the S_ISDIR test and is
        // refused instead of being written through.
        if (::lstat(path.constData(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                continue;
            }
            return QStringLiteral("The entry %1 lies behind a link or file.")
                .arg(quoted(parts.join(u'/')));
        }
        if (::mkdir(path.constData(), 0755) != 0) {
            return QString::fromLocal8Bit(path) + QStringLiteral(": ") + systemError();
        }
    }
    return std::nullopt;
}

std::optional<QString> Unpacker::entry(zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
        return QString::fromUtf8(zip_strerror(archive_));
    }
    const QString name = QString::fromUtf8(stat.name);
    const std::optional<QStringList> parts = entryParts(name);
    if (!parts) {
        return QStringLiteral("The entry %1 lies outside the folder.").arg(quoted(name));
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive_, index, 0, &system, &attributes);
    // Unix archives keep the file mode in the upper 16 bits: 0x81ED0000 gives octal 100755, a
    // regular file with permissions 0755. For other systems the mode is 0, which is neither
    // folder, link nor regular file.
    const mode_t mode = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    const bool folder = name.endsWith(u'/') || S_ISDIR(mode);

    // A folder entry `a/b/` creates both a and a/b; a file or link `a/b` creates only a.
    if (auto failure = makeFolders(*parts, parts->size() - (folder ? 0 : 1))) {
        return failure;
    }
    if (folder) {
        return std::nullopt;
    }
    const QString path = pathOf(*parts, parts->size());
    if (S_ISLNK(mode)) {
        return writeLink(index, *parts, path, stat.size);
    }
    // The mask keeps the plain permissions and drops the set-user-ID, set-group-ID and sticky
    // bits.
    return writeFile(index, path, S_ISREG(mode) ? mode & 0777 : 0644, stat.size);
}

std::optional<QString> Unpacker::writeFile(zip_uint64_t index, const QString& path, mode_t mode,
                                           zip_uint64_t size) {
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive_, index, 0));
    if (!file) {
        return QString::fromUtf8(zip_strerror(archive_));
    }
    const QByteArray local = path.toLocal8Bit();
    // O_EXCL makes an existing path an error, so a file name that occurs twice ends the unpacking
    // instead of overwriting. The file stays private to its owner until its contents are complete.
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        return path + QStringLiteral(": ") + systemError();
    }
    const FdCloser closer{fd};
    std::array<char, 64 * 1024> buffer;
    zip_uint64_t written = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            return QString::fromUtf8(zip_file_strerror(file.get()));
        }
        if (got == 0) {
            break;
        }
        unpacked_ += static_cast<quint64>(got);
        // Counts the bytes really read, not the sizes the archive states, and does so before the
        // write, so file contents beyond the limit do not reach the disk.
        if (unpacked_ > maxBytes_) {
            return kZipTooLarge.arg(maxBytes_);
        }
        if (::write(fd, buffer.data(), static_cast<size_t>(got)) != got) {
            return path + QStringLiteral(": ") + systemError();
        }
        written += static_cast<zip_uint64_t>(got);
    }
    if (written != size) {
        return QStringLiteral("The entry %1 is damaged.").arg(quoted(path));
    }
    // Set last, and on the descriptor: unlike the mode given to `open`, this one is not narrowed
    // by the umask.
    if (::fchmod(fd, mode) != 0) {
        return path + QStringLiteral(": ") + systemError();
    }
    return std::nullopt;
}

std::optional<QString> Unpacker::writeLink(zip_uint64_t index, const QStringList& parts,
                                           const QString& path, zip_uint64_t size) {
    constexpr zip_uint64_t kLongestLink = 4096;
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive_, index, 0));
    // The stated size is checked before the buffer below is allocated from it.
    if (!file || size > kLongestLink) {
        return QStringLiteral("The link %1 could not be read.").arg(quoted(parts.join(u'/')));
    }
    QByteArray target(static_cast<qsizetype>(size), '\0');
    // `symlink` takes a C string, so a target with a NUL inside would be created shorter than the
    // one checked.
    if (zip_fread(file.get(), target.data(), size) != static_cast<zip_int64_t>(size) ||
        target.contains('\0')) {
        return QStringLiteral("The link %1 could not be read.").arg(quoted(parts.join(u'/')));
    }
    if (!linkStaysInside(parts, QString::fromLocal8Bit(target))) {
        return QStringLiteral("The link %1 points outside the folder.")
            .arg(quoted(parts.join(u'/')));
    }
    // `symlink` fails when the path exists, so a link does not replace an earlier entry.
    if (::symlink(target.constData(), path.toLocal8Bit().constData()) != 0) {
        return path + QStringLiteral(": ") + systemError();
    }
    links_.append(parts);
    return std::nullopt;
}

std::optional<QString> unpackInto(const QString& zip, const QString& target, quint64 maxBytes) {
    if (!QDir().mkpath(target)) {
        return target + QStringLiteral(" could not be created.");
    }
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(zip.toLocal8Bit().constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        // Copied before `zip_error_fini` releases the text.
        const QString why = QString::fromUtf8(zip_error_strerror(&details));
        zip_error_fini(&details);
        return why;
    }
    Unpacker unpacker(archive.get(), target, maxBytes);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (auto failure = unpacker.entry(static_cast<zip_uint64_t>(i))) {
            return failure;
        }
    }
    return unpacker.checkLinks();
}

} // namespace

quint64 unpackLimit(qint64 zipSize) {
    // Clamped before the multiplication: a zero or negative size gives a limit of 0, under which a
    // file with any content is refused, and a size above kMaxZipBytes counts as kMaxZipBytes.
    return static_cast<quint64>(std::clamp<qint64>(zipSize, 0, kMaxZipBytes)) * kUnpackRatio;
}

std::optional<QString> unpackZip(const QString& zip, const QString& target, quint64 maxBytes) {
    if (std::optional<QString> why = unpackInto(zip, target, maxBytes)) {
        return Texts::kZipNotOpened + *why;
    }
    return std::nullopt;
}

} // namespace Launcher
