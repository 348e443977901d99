// The signature stand-in: bundles signed at test time by the project's
// signing command, checked as the update checks a download.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "bundle_signature.h"
#include "bundle_verifier.h"
#include "release_signer.h"

namespace Launcher {
namespace {

// Each test gets its own temporary folder with two bundles in it: a signed running copy at version
// 1.0.0 and an unsigned candidate. A test signs the candidate, changes it or the running copy, and
// reads the verdict through outcome(). Because the tree is built anew for every test, a test may
// damage either bundle without putting it back.
class BundleVerifierTest : public testing::Test {
protected:
    // A failed assertion here also skips the test body, so no test runs on a half-built tree. The
    // candidate is left unsigned because each test picks its own signer.
    void SetUp() override {
        ASSERT_TRUE(signer_.ready());
        ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(running_, "1.0.0"));
        ASSERT_TRUE(signer_.sign(running_));
        ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(candidate_));
    }

    // A verdict without a failure becomes "passed", so acceptance and every refusal can be
    // compared as one string. The tools are built on each call from the signer's authority key.
    QString outcome() const {
        const Ed25519SigningTools tools(signer_.authorityKey());
        return BundleVerifier::verify(tools, candidate_, running_).failure.value_or("passed");
    }

    // Must stay above the two paths: members are initialised in declaration order, and both paths
    // call folder_.filePath().
    QTemporaryDir folder_;
    const Testing::ReleaseSigner& signer_ = Testing::ReleaseSigner::shared();
    QString running_ = folder_.filePath("installed/Tobin.app");
    QString candidate_ = folder_.filePath("work/unpacked/Tobin.app");
};

// Append mode creates a missing file, so this one helper both changes a sealed file and adds a new
// one. It does not create parent folders. A failed open or a short write returns false.
bool append(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

TEST_F(BundleVerifierTest, AcceptsACopySignedByTheSameTeam) {
    ASSERT_TRUE(signer_.sign(candidate_));
    EXPECT_EQ(outcome(), "passed");
    // Reads the signature back directly, which shows the team and identifier that sign() uses when
    // given only a path.
    const auto signature =
        BundleVerifier::signature(Ed25519SigningTools(signer_.authorityKey()), candidate_);
    EXPECT_EQ(signature.team, "TEAM123");
    EXPECT_EQ(signature.identifier, "com.orchardworks.tobinvarrowcollection");
}

TEST_F(BundleVerifierTest, RefusesABrokenSeal) {
    // Refusals of the seal share this prefix with the candidate's full path; what follows names
    // the damage by its path inside the bundle.
    const QString sealFailed = "The download failed its code signature check. " + candidate_ + ": ";
    const struct {
        const char* why;
        // Gets the bundle's path and returns whether the damage was really done, so a case that
        // failed to spoil anything stops the test instead of being judged.
        std::function<bool(const QString&)> spoil;
        QString message;
    } cases[] = {
        {"changed file", [](const QString& b) { return append(b + "/Resources/engine/launch.py", "#"); },
         sealFailed + "a sealed resource is modified: Resources/engine/launch.py"},
        {"changed mode",
         [](const QString& b) { return QFile::setPermissions(b + "/TobinVarrowCollection", QFile::ReadOwner); },
         sealFailed + "a sealed resource is modified: TobinVarrowCollection"},
        {"added file", [](const QString& b) { return append(b + "/Resources/extra", "x"); },
         sealFailed + "a file was added: Resources/extra"},
        {"removed file", [](const QString& b) { return QFile::remove(b + "/Info.json"); },
         sealFailed + "a sealed resource is missing: Info.json"},
        {"link", [](const QString& b) { return QFile::link("/etc", b + "/Resources/etc"); },
         sealFailed + "a link is not allowed: Resources/etc"},
        {"file swapped for a link",
         [](const QString& b) {
             // The link points to Resources beside it, so its target lies inside the bundle; being
             // a link is enough for the refusal.
             return QFile::remove(b + "/Info.json") && QFile::link("Resources", b + "/Info.json");
         },
         sealFailed + "a link is not allowed: Info.json"},
        {"manifest edited",
         [](const QString& b) { return append(b + "/_CodeSignature/manifest.json", " "); },
         sealFailed + "the manifest signature is invalid"},
        {"unsigned", [](const QString& b) { return QDir(b + "/_CodeSignature").removeRecursively(); },
         sealFailed + "code object is not signed at all"},
        // The seal folder holds the seal's own files by name, and nothing else.
        {"executable in the seal folder",
         [](const QString& b) {
             // setPermissions replaces the whole mode, leaving the new file readable and
             // executable by its owner.
             return append(b + "/_CodeSignature/helper", "#!/bin/sh\n") &&
                    QFile::setPermissions(b + "/_CodeSignature/helper",
                                          QFile::ReadOwner | QFile::ExeOwner);
         },
         sealFailed + "a file was added: _CodeSignature/helper"},
        {"link to / in the seal folder",
         [](const QString& b) { return QFile::link("/", b + "/_CodeSignature/root"); },
         sealFailed + "a link is not allowed: _CodeSignature/root"},
        {"folder in the seal folder",
         [](const QString& b) {
             // The folder has to exist before append() can put a file in it. The expected message
             // names the folder, not the run file inside.
             return QDir().mkpath(b + "/_CodeSignature/team.json.d") &&
                    append(b + "/_CodeSignature/team.json.d/run", "x");
         },
         sealFailed + "a file was added: _CodeSignature/team.json.d"},
        {"seal file swapped for a link",
         [](const QString& b) {
             // The genuine file moves next to the bundle and a link takes its place. From
             // _CodeSignature, "../.." is the folder that holds the bundle, so the link still
             // reaches the genuine content and only its being a link differs.
             const QString notarization = b + "/_CodeSignature/notarization.sig";
             // QFile::rename does not overwrite, so a file left at the destination would make the
             // move fail. The result is ignored because normally there is nothing to remove.
             QFile::remove(b + "/../notarization.sig");
             return QFile::rename(notarization, b + "/../notarization.sig") &&
                    QFile::link("../../notarization.sig", notarization);
         },
         sealFailed + "a link is not allowed: _CodeSignature/notarization.sig"},
    };
    for (const auto& c : cases) {
        // Signing comes before spoiling; the other way round the seal would cover the damage.
        ASSERT_TRUE(signer_.sign(candidate_)) << c.why;
        ASSERT_TRUE(c.spoil(candidate_)) << c.why;
        EXPECT_EQ(outcome(), c.message) << c.why;
        // Removing the whole folder takes added files and links with it, so the next case starts
        // from a fresh bundle. Links are deleted themselves and not followed, which matters for
        // the cases that link to / and /etc.
        ASSERT_TRUE(QDir(candidate_).removeRecursively());
        ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(candidate_));
    }
}

// The same candidate is signed again and again, each time with one thing different from an
// accepted signature, so each message belongs to one check.
TEST_F(BundleVerifierTest, RefusesTheWrongSigner) {
    ASSERT_TRUE(signer_.sign(candidate_, "ROGUE00"));
    EXPECT_EQ(outcome(), "The download failed its code signature check. " + candidate_ +
                             ": the team certificate is not signed by the release authority");
    // This team gets past the certificate check that stopped ROGUE00 and is refused only when
    // compared with the running copy's team.
    ASSERT_TRUE(signer_.sign(candidate_, "OTHER99"));
    EXPECT_EQ(outcome(), "The download is signed by team OTHER99, not this app's team TEAM123.");
    ASSERT_TRUE(signer_.sign(candidate_, "TEAM123", "com.example.other"));
    EXPECT_EQ(outcome(), "The download is com.example.other, not com.orchardworks.tobinvarrowcollection.");
    // The team is the right one here; the final false makes the notarization the part that is
    // refused.
    ASSERT_TRUE(signer_.sign(candidate_, "TEAM123", {}, false));
    EXPECT_EQ(outcome(), "Apple has not accepted the notarization ticket for this download. " + candidate_ +
                             ": rejected source=no release authority signature");

    ASSERT_TRUE(signer_.sign(candidate_));
    // Now the candidate is in order and the running copy loses its seal. With no team to compare
    // against, the download is refused rather than let through.
    ASSERT_TRUE(QDir(running_ + "/_CodeSignature").removeRecursively());
    EXPECT_EQ(outcome(), "This copy has no Team ID, so the download cannot be compared with it.");
}

TEST_F(BundleVerifierTest, NoAuthorityKeyAcceptsNothing) {
    ASSERT_TRUE(signer_.sign(candidate_));
    // The braces are needed: with parentheses this line would declare a function instead of an
    // object.
    const Ed25519SigningTools tools{QByteArray()};
    // The candidate is properly signed, so only the tools' key can cause the refusal. Signature
    // and notarization are separate calls, and each must refuse by itself.
    EXPECT_NE(tools.verify(candidate_).status, 0);
    EXPECT_NE(tools.assess(candidate_).status, 0);
}

// A verified copy installs only forward, and only the release the feed offered.
TEST_F(BundleVerifierTest, InstallsOnlyTheOfferedNewerVersion) {
    // The rows also fix the order of the checks. 0.9.0 against an offer of 2.0.0 is both older and
    // not the offer, and the offer is what gets reported; only when the offer is 0.9.0 too does
    // the "not newer" message appear. v2.0 equals 2.0.0, while 2.0.0-rc.1 does not.
    const struct {
        const char* bundle;
        const char* running;
        const char* offered;
        QString outcome;
    } cases[] = {
        {"2.0.0", "1.0.0", "2.0.0", "passed"},
        {"v2.0", "1.0.0", "2.0.0", "passed"},
        {"0.9.0", "1.0.0", "2.0.0", "The download is version 0.9.0, not the offered 2.0.0."},
        {"0.9.0", "1.0.0", "0.9.0",
         "The download is version 0.9.0, which is not newer than this copy (1.0.0)."},
        {"1.0.0", "1.0.0", "1.0.0",
         "The download is version 1.0.0, which is not newer than this copy (1.0.0)."},
        {"2.0.0-rc.1", "1.0.0", "2.0.0", "The download is version 2.0.0-rc.1, not the offered 2.0.0."},
        {"two", "1.0.0", "2.0.0", "The download does not say which version it is."},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(QDir(candidate_).removeRecursively());
        // These bundles are not signed: checkVersion judges the version without looking for a
        // seal.
        ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(candidate_, c.bundle));
        EXPECT_EQ(BundleVerifier::checkVersion(candidate_, c.running, c.offered)
                      .failure.value_or("passed"),
                  c.outcome)
            << c.bundle << " " << c.running << " " << c.offered;
    }
    ASSERT_TRUE(QFile::remove(candidate_ + "/Info.json"));
    EXPECT_TRUE(BundleVerifier::checkVersion(candidate_, "1.0.0", "2.0.0").failure);
}

// tvrc-sign given the bundle by a relative path seals its files by their
// paths inside it, with their digests; a bundle it cannot seal is refused.
TEST_F(BundleVerifierTest, SigningByARelativePathSealsEveryFile) {
    // Runs the signing command with folder as its working directory, so a relative bundle path
    // resolves there. Returns the exit code, or -1 for a timeout, a crash or a failed start, which
    // keeps those apart from the command's own 0 and 1. Standard error is kept only when errors is
    // not null.
    const auto signFrom = [&](const QString& folder, const QString& bundle, QString* errors) {
        QProcess process;
        process.setWorkingDirectory(folder);
        process.start(TVRC_SIGN, {"sign", bundle, Texts::kBundleIdentifier,
                                  signer_.folder() + "/TEAM123.pem",
                                  signer_.folder() + "/cert-TEAM123"});
        const bool finished = process.waitForFinished(30'000);
        if (errors) {
            *errors = QString::fromUtf8(process.readAllStandardError());
        }
        return finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    ASSERT_EQ(signFrom(folder_.filePath("work"), "unpacked/Tobin.app", nullptr), 0);
    // Signing and notarizing are separate commands, and the outcome() check below needs both.
    ASSERT_TRUE(Testing::ReleaseSigner::run(TVRC_SIGN, {"notarize", candidate_,
                                                        signer_.folder() + "/authority.pem"}));
    const QJsonArray files = QJsonDocument::fromJson(Testing::readFile(
                                 candidate_ + "/_CodeSignature/manifest.json"))
                                 .object()
                                 .value("files")
                                 .toArray();
    QStringList paths;
    for (const QJsonValue& file : files) {
        paths.append(file.toObject().value("path").toString());
        // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits.
        EXPECT_EQ(file.toObject().value("sha256").toString().size(), 64);
    }
    // The comparison depends on order as well as content. The files under _CodeSignature are not
    // listed in the manifest.
    EXPECT_EQ(paths, QStringList({"Info.json", "Resources/engine/launch.py", "TobinVarrowCollection"}));
    EXPECT_EQ(outcome(), "passed");

    QString errors;
    EXPECT_EQ(signFrom(folder_.filePath("work"), "unpacked/Missing.app", &errors), 1);
    EXPECT_EQ(errors, "tvrc-sign: unpacked/Missing.app is not a folder\n");
    // A refused path must not be created as a side effect.
    EXPECT_FALSE(QFile::exists(folder_.filePath("work/unpacked/Missing.app")));
    ASSERT_TRUE(QFile::link("Info.json", candidate_ + "/Resources/info"));
    EXPECT_EQ(signFrom(folder_.filePath("work"), "unpacked/Tobin.app", &errors), 1);
    EXPECT_EQ(errors, "tvrc-sign: Resources/info is not a plain file or folder\n");
}

// The update verifies on a pool thread, and downloads over TLS on Qt's
// network thread; either may still be ending when the process exits.
// OpenSSL's clean-up at exit and the thread's own must not both take the
// thread's state (a double free), nor leave it to the other (a leak the leak
// check reports). Each run exits right after verifying on such threads.
TEST_F(BundleVerifierTest, ThreadsThatVerifiedLeaveNothingAtExit) {
    ASSERT_TRUE(signer_.sign(candidate_));
    // A clash at exit depends on timing, so one good run would prove little.
    for (int run = 0; run < 8; ++run) {
        QProcess child;
        // Puts standard error into the same output, so a sanitizer's report is seen by the search
        // below.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(TVRC_VERIFY_EXIT_CHILD,
                    {candidate_, QString::fromLatin1(signer_.authorityKey().toBase64())});
        ASSERT_TRUE(child.waitForStarted());
        if (!child.waitForFinished(60'000)) {
            // Waiting after the kill lets the process end before its output is read for the
            // message.
            child.kill();
            child.waitForFinished();
            FAIL() << "run " << run << " did not end: " << child.readAll().toStdString();
        }
        const QString output = QString::fromLocal8Bit(child.readAll());
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
        ASSERT_EQ(child.exitCode(), 0) << "run " << run << ": " << output.toStdString();
        // Checked besides the exit code, since a sanitizer can be set to report without changing
        // it.
        ASSERT_FALSE(output.contains(u"Sanitizer")) << output.toStdString();
    }
}

TEST(BundleVerifierClipTest, KeepsTheLastFourLinesWithin360Characters) {
    QString ten;
    // Each round adds a carriage return and a blank line. Neither may reach the result or count
    // towards the four lines.
    for (int i = 1; i <= 10; ++i) {
        ten += QStringLiteral("line %1\r\n\n").arg(i);
    }
    EXPECT_EQ(BundleVerifier::clip(ten), "line 7 line 8 line 9 line 10");
    // Joined with a space this is 300 + 1 + 100 = 401 characters. The cut takes 41 from the front,
    // leaving 259 + 1 + 100 = 360.
    const QString wide = QString(300, u'a') + u'\n' + QString(100, u'b');
    EXPECT_EQ(BundleVerifier::clip(wide), QString(259, u'a') + u' ' + QString(100, u'b'));
}

} // namespace
} // namespace Launcher
