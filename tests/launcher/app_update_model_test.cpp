// The update flow end to end: a feed and a release zip served over HTTPS on
// 127.0.0.1, a launcher signed at test time, fake alerts for the player.
#include <optional>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app_update_model.h"
#include "fake_seams.h"
#include "https_server.h"
#include "release_signer.h"
#include "texts.h"
#include "zip_maker.h"

namespace Launcher {
namespace {

using Kind = UpdatePhase::Kind;
using Testing::ZipEntry;

// A digest of every path, mode, link target and content under a folder.
QByteArray treeDigest(const QString& folder) {
    // Sorting makes the digest independent of the order the file system lists entries in. The
    // paths hashed include the folder's own, so two digests compare only for the same folder at
    // the same place.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Hidden and System bring in dot files and broken links, which a plain listing leaves out.
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    QStringList paths;
    while (walk.hasNext()) {
        paths.append(walk.next());
    }
    paths.sort();
    for (const QString& path : paths) {
        const QFileInfo info(path);
        hash.addData(path.toUtf8());
        hash.addData(QByteArray::number(int(info.permissions())));
        hash.addData(info.symLinkTarget().toUtf8());
        QFile file(path);
        // Opening a link would read its target, so a link counts by its target path alone. Folders
        // fail to open and add only their path and mode.
        if (!info.isSymLink() && file.open(QIODevice::ReadOnly)) {
            hash.addData(file.readAll());
        }
    }
    return hash.result();
}

// Every test gets its own root: the signed 1.0.0 copy under installed/, the model's work folders
// under tmp/, and the 2.0.0 bundle to be zipped under release/. A test usually calls release(),
// publish() and update() in that order, then looks at the model, the alerts and what is left on
// disk.
class AppUpdateModelTest : public testing::Test {
protected:
    static constexpr const char* kLatest = "/repos/o/r/releases/latest";
    static constexpr const char* kZip = "/download/Farrowind-Launcher.zip";

    void SetUp() override {
        ASSERT_TRUE(signer_.ready());
        const QString certificate = Testing::makeCertificate(root_.path(), "server");
        ASSERT_FALSE(certificate.isEmpty());
        server_ = std::make_unique<Testing::HttpsServer>(certificate, root_.filePath("server.key"));
        ASSERT_TRUE(QDir().mkpath(temp()));
        ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(installed(), "1.0.0"));
        ASSERT_TRUE(signer_.sign(installed()));
        // Taken after signing, since the signature is stored inside the bundle and would change
        // the digest.
        installedDigest_ = treeDigest(installed());

        environment_.alerts = alerts_;
        environment_.appVersion = [] { return QStringLiteral("1.0.0"); };
        environment_.bundleFolder = installed();
        environment_.tempFolder = temp();
        environment_.settings.releaseApi = server_->url(kLatest);
        // The server's numeric address is the one accepted host, and its own certificate the one
        // trusted root. Tests that change the environment do so before they construct their model
        // from it.
        environment_.settings.hosts = {"127.0.0.1"};
        environment_.settings.trustedRoots = certificate;
        environment_.settings.authorityKey = signer_.authorityKey();
    }

    QString installed() const { return root_.filePath("installed/Tobin.app"); }
    QString temp() const { return root_.filePath("tmp"); }
    QString staged() const { return root_.filePath("release/Tobin.app"); }

    // Publishes 2.0.0 with this zip, served as asked; the feed gives its
    // size, or `declared`.
    void publish(const QByteArray& zip, bool sendLength = true, const char* link = kZip,
                 std::optional<double> declared = std::nullopt) {
        // `link` is only what the feed says; the zip is served at kZip whatever it is. A test
        // passing another link must add a route for it that leads on. The size is a double because
        // JSON numbers are.
        const QJsonObject asset{{"name", "Farrowind-Launcher.zip"},
                                {"browser_download_url", server_->url(link).toString()},
                                {"size", declared.value_or(double(zip.size()))}};
        const QJsonObject document{{"tag_name", "v2.0.0"}, {"body", "Fixes."},
                                   {"assets", QJsonArray{asset}}};
        server_->route(kLatest, {200, QJsonDocument(document).toJson(), true, {}});
        server_->route(kZip, {200, zip, sendLength, {}});
    }

    // A signed 2.0.0 bundle, spoiled as asked before it is zipped.
    QByteArray release(const std::function<void(const QString& bundle)>& spoil = {},
                       const QList<ZipEntry>& extra = {}) {
        // Starts from nothing each time, because the previous call may have left a spoiled bundle
        // here. The result is returned as bytes, so later calls cannot change it.
        QDir(staged()).removeRecursively();
        EXPECT_TRUE(Testing::ReleaseSigner::makeBundle(staged()));
        EXPECT_TRUE(signer_.sign(staged()));
        // Runs after signing, so an edit breaks the seal unless the callback signs again. The
        // `extra` entries go into the zip only and are never part of the signed bundle.
        if (spoil) {
            spoil(staged());
        }
        const QString zip = root_.filePath("release.zip");
        EXPECT_TRUE(Testing::writeZip(zip, Testing::entriesOf(staged(), "Tobin.app/") + extra));
        return Testing::readFile(zip);
    }

    // Runs a check through to the end of the job.
    void update(AppUpdateModel& model) {
        // Each call adds a connection, so a model updated twice records its phases twice. The test
        // that reads phases_ makes a new model and clears the list for every case.
        QObject::connect(&model, &AppUpdateModel::phaseChanged, &model,
                         [&] { phases_.append(model.phase()); });
        model.check();
        // Idle with no job covers a declined offer, a blocked install and an up-to-date copy. A
        // model still in Ready or Failed could meet the condition at once, so callers cancel()
        // such a job before another run. A timeout here only leaves this helper, which is why
        // callers check the phase themselves.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return model.phase().kind == Kind::Ready || model.phase().kind == Kind::Failed ||
                       (!model.busy() && model.phase().kind == Kind::Idle);
            },
            60'000));
    }

    // Hidden entries count too, so an empty list means that no work folder of any kind was left
    // behind.
    QStringList tempEntries() const {
        return QDir(temp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir root_;
    const Testing::ReleaseSigner& signer_ = Testing::ReleaseSigner::shared();
    std::unique_ptr<Testing::HttpsServer> server_;
    // Shared with the environment, so a test can queue answers or clear the shown alerts after its
    // model exists.
    std::shared_ptr<LauncherTest::FakeAlerts> alerts_ = std::make_shared<LauncherTest::FakeAlerts>();
    UpdateEnvironment environment_;
    QByteArray installedDigest_;
    QList<UpdatePhase> phases_;
};

TEST_F(AppUpdateModelTest, DownloadsUnpacksAndVerifiesARelease) {
    const QByteArray zip = release();
    const struct {
        const char* why;
        bool sendLength;
        const char* link;
    } cases[] = {{"with length", true, kZip},
                 {"without length", false, kZip},
                 {"behind a redirect", true, "/moved"}};
    // Stays on the accepted host, so this redirect is followed; RedirectsToOtherHostsAreRefused
    // covers the opposite.
    server_->route("/moved", {302, {}, true, server_->url(kZip).toEncoded()});
    for (const auto& c : cases) {
        publish(zip, c.sendLength, c.link);
        phases_.clear();
        alerts_->shown.clear();
        AppUpdateModel model(environment_);
        update(model);
        ASSERT_EQ(model.phase().kind, Kind::Ready) << c.why << model.phase().text.toStdString();
        // Ready still counts as busy: the job holds its work folder with the verified app until it
        // is cancelled or handed over.
        EXPECT_TRUE(model.busy());
        EXPECT_EQ(model.versionLabel(), "2.0.0");
        ASSERT_EQ(alerts_->shown.size(), 1);
        EXPECT_EQ(alerts_->shown[0].message, "Launcher 2.0.0 is available.");
        EXPECT_EQ(alerts_->shown[0].informative, "This copy is 1.0.0.");
        EXPECT_EQ(alerts_->shown[0].accessoryText, "Fixes.");
        EXPECT_EQ(alerts_->shown[0].buttons, QStringList({"Download Update", "Not Now"}));

        ASSERT_TRUE(model.work() && model.verifiedApp());
        EXPECT_EQ(*model.verifiedApp(), *model.work() + "/unpacked/Tobin.app");
        EXPECT_TRUE(QFileInfo(*model.work()).fileName().startsWith("tvrc-update-"));
        // The zip is deleted once unpacked; only the unpacked copy is kept.
        EXPECT_FALSE(QFile::exists(*model.work() + "/update.zip")) << c.why;
        EXPECT_EQ(Testing::readFile(*model.verifiedApp() + "/Info.json"), Testing::readFile(staged() + "/Info.json"));

        // The total is the server's length, else the feed's size.
        const auto last = std::find_if(phases_.rbegin(), phases_.rend(), [](const UpdatePhase& p) {
            return p.kind == Kind::Downloading;
        });
        ASSERT_NE(last, phases_.rend());
        // Holds for all three cases, because publish() declares the zip's real size and the case
        // without a length falls back to that.
        EXPECT_EQ(last->total, zip.size()) << c.why;
        EXPECT_EQ(phases_.back().kind, Kind::Ready);
        // Counting back from the end fixes the order: unzipping, signature check, ready, with no
        // other report between them.
        EXPECT_EQ((phases_.end() - 2)->text, "Checking the signature\u2026");
        EXPECT_EQ((phases_.end() - 3)->text, "Unzipping 2.0.0\u2026");

        const QString work = *model.work();
        model.cancel();
        EXPECT_FALSE(QFile::exists(work));
        EXPECT_FALSE(model.busy());
        EXPECT_EQ(model.phase().kind, Kind::Idle);
    }
}

TEST_F(AppUpdateModelTest, RefusesBadPackagesAndKeepsTheInstalledCopy) {
    // Appends one byte to a file that is already signed, enough for its content to stop matching
    // the seal.
    const auto edit = [](const char* path) {
        return [path](const QString& bundle) {
            QFile file(bundle + u'/' + path);
            file.open(QIODevice::Append);
            file.write("#");
        };
    };
    const QString sealFailed = "The download failed its code signature check. ";
    // Each zip is built while this array is initialised. In "link escaping through a link", the
    // target Resources/in/../.. looks harmless as text, coming out at Tobin.app. But `in` points
    // to "..", which is Tobin.app already, so the two steps up from there leave the unpack folder.
    // In "truncated", the first 300 bytes lack the directory a zip keeps at its end.
    const struct {
        const char* why;
        QByteArray zip;
        QString messageStart;
    } cases[] = {
        {"tampered", release(edit("Resources/engine/launch.py")), sealFailed},
        {"unsigned", release([](const QString& b) { QDir(b + "/_CodeSignature").removeRecursively(); }),
         sealFailed},
        {"other team", release([&](const QString& b) { signer_.sign(b, "OTHER99"); }),
         "The download is signed by team OTHER99, not this app's team TEAM123."},
        {"wrong identifier",
         release([&](const QString& b) { signer_.sign(b, "TEAM123", "com.example.other"); }),
         "The download is com.example.other, not com.orchardworks.tobinvarrowcollection."},
        {"not countersigned", release([&](const QString& b) { signer_.sign(b, "TEAM123", {}, false); }),
         "Apple has not accepted the notarization ticket for this download. "},
        {"truncated", release().left(300), "The zip could not be opened. "},
        {"path escaping", release({}, {{"../escaped", "x"}}),
         "The zip could not be opened. The entry \u201c../escaped\u201d lies outside the folder."},
        {"grows past the feed's size", release({}, {{"padding", QByteArray(32 << 20, '\0')}}),
         "The zip could not be opened. It unpacks to more than "},
        {"link escaping through a link",
         release({}, {Testing::zipLink("Tobin.app/Resources/in", ".."),
                      Testing::zipLink("Tobin.app/t", "Resources/in/../..")}),
         "The zip could not be opened. The link \u201cTobin.app/t\u201d points outside the folder."},
        {"link escaping", release({}, {Testing::zipLink("Tobin.app/Resources/up", "../../../..")}),
         "The zip could not be opened. The link \u201cTobin.app/Resources/up\u201d points outside "
         "the folder."},
        {"no launcher", [&] {
             QDir(staged()).removeRecursively();
             Testing::ReleaseSigner::makeBundle(staged(), "2.0.0", "com.example.a");
             // Two bundles, neither with the launcher's identifier. A single foreign bundle gets
             // the identifier message instead, as in "wrong identifier".
             Testing::ReleaseSigner::makeBundle(root_.filePath("release/Other.app"), "2.0.0",
                                                "com.example.b");
             const QString zip = root_.filePath("two.zip");
             Testing::writeZip(zip, Testing::entriesOf(staged(), "Tobin.app/") +
                                        Testing::entriesOf(root_.filePath("release/Other.app"),
                                                           "Other.app/"));
             return Testing::readFile(zip);
         }(),
         "The zip did not contain the launcher."},
        // Properly signed, but not the release offered: an older one.
        {"older release", [&] {
             // Signed by the right team with the right identifier, so the version is all that can
             // refuse it.
             QDir(staged()).removeRecursively();
             Testing::ReleaseSigner::makeBundle(staged(), "0.9.0");
             signer_.sign(staged());
             const QString zip = root_.filePath("older.zip");
             Testing::writeZip(zip, Testing::entriesOf(staged(), "Tobin.app/"));
             return Testing::readFile(zip);
         }(),
         "The download is version 0.9.0, not the offered 2.0.0."},
    };
    for (const auto& c : cases) {
        // Declares the size of the spoiled zip itself, so even the truncated one passes the size
        // check and fails at the step its case is about.
        publish(c.zip);
        AppUpdateModel model(environment_);
        update(model);
        ASSERT_EQ(model.phase().kind, Kind::Failed) << c.why;
        EXPECT_TRUE(model.phase().text.startsWith(c.messageStart))
            << c.why << ": " << model.phase().text.toStdString();
        // A refused package ends the job and removes its folder, unlike a refused relaunch, which
        // stays busy and keeps the verified copy.
        EXPECT_FALSE(model.busy());
        EXPECT_FALSE(model.work());
        EXPECT_TRUE(tempEntries().isEmpty()) << c.why;
        EXPECT_EQ(treeDigest(installed()), installedDigest_) << c.why;
        EXPECT_FALSE(QFile::exists(root_.filePath("escaped")));
    }
}

// The feed's size bounds what the zip may unpack to: a download of any
// other size is refused before it is unpacked, whether the feed claims far
// more (a small zip that unpacks to gigabytes would pass a bound made from
// 2^59; 2^60 sixteenfold wraps to 0) or a little more or less.
TEST_F(AppUpdateModelTest, RefusesADownloadOfAnotherSizeThanTheFeeds) {
    const QByteArray zip = release();
    const double size = double(zip.size());
    const struct {
        const char* why;
        // Powers of two are exact in a double, and so is the zip's size give or take one, so the
        // number in the message can be compared digit for digit: 2^60 prints as
        // 1152921504606846976.
        double declared;
    } cases[] = {{"2^59", 0x1p59}, {"2^60", 0x1p60}, {"one byte more", size + 1},
                 {"one byte less", size - 1}};
    for (const auto& c : cases) {
        publish(zip, true, kZip, c.declared);
        AppUpdateModel model(environment_);
        update(model);
        ASSERT_EQ(model.phase().kind, Kind::Failed) << c.why;
        EXPECT_EQ(model.phase().text,
                  QStringLiteral("The download is %1 bytes, not the %2 bytes the release lists.")
                      .arg(zip.size())
                      .arg(qint64(c.declared)))
            << c.why << ": " << model.phase().text.toStdString();
        EXPECT_FALSE(model.work());
        EXPECT_TRUE(tempEntries().isEmpty()) << c.why;
        EXPECT_EQ(treeDigest(installed()), installedDigest_) << c.why;
    }
}

TEST_F(AppUpdateModelTest, DownloadErrorsEndInFailed) {
    publish(release());
    // Must follow publish(), which sets a working route for the same path; this one replaces it.
    server_->route(kZip, {404, "missing", true, {}});
    AppUpdateModel model(environment_);
    update(model);
    EXPECT_EQ(model.phase().text, "The download did not finish. The download failed (HTTP 404).");
    EXPECT_TRUE(tempEntries().isEmpty());
}

// A redirect is followed only to a host the feed accepts for a zip's link:
// "localhost" reaches the same server, but is not on the list.
TEST_F(AppUpdateModelTest, RedirectsToOtherHostsAreRefused) {
    // The feed's own link is on the accepted host, so the offer goes through and only the redirect
    // can be refused.
    publish(release(), true, "/away");
    QUrl elsewhere = server_->url(kZip);
    elsewhere.setHost("localhost");
    server_->route("/away", {302, {}, true, elsewhere.toEncoded()});
    AppUpdateModel model(environment_);
    update(model);
    ASSERT_EQ(model.phase().kind, Kind::Failed);
    EXPECT_EQ(model.phase().text, "The download did not finish. The download was sent on to " +
                                      elsewhere.toDisplayString() +
                                      ", which is not a host the update trusts.");
    // The other name reaches this same server, so a followed redirect would show up as a request
    // for the zip. None may appear: the refusal comes before the request.
    for (const auto& request : server_->requests()) {
        EXPECT_NE(request.path, QByteArray(kZip));
    }
    EXPECT_TRUE(tempEntries().isEmpty());
}

TEST_F(AppUpdateModelTest, AnswersWithoutDownloading) {
    // "Not Now", a blocked installation, and a failed check.
    publish(release());
    // The index of the button pressed: 1 is "Not Now". It serves one alert only; the next run has
    // no queued answer, and its offer is accepted.
    alerts_->answers = {1};
    AppUpdateModel model(environment_);
    update(model);
    EXPECT_EQ(model.phase().kind, Kind::Idle);
    EXPECT_FALSE(model.busy());

    model.blockReason = [] { return std::optional<QString>(Texts::kStopGameBeforeUpdate); };
    alerts_->shown.clear();
    update(model);
    // The offer comes first and the block is reported once it is accepted. Nothing has been
    // downloaded by then, so the temporary folder stays empty.
    ASSERT_EQ(alerts_->shown.size(), 2);
    EXPECT_EQ(alerts_->shown[1].message, "The update cannot be installed.");
    EXPECT_EQ(alerts_->shown[1].informative, "Stop the game before updating the launcher.");
    EXPECT_EQ(alerts_->shown[1].style, AlertRequest::Style::Warning);
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(tempEntries().isEmpty());

    // "1.0" counts as equal to the installed 1.0.0. The feed lists no assets, and the up-to-date
    // answer does not need them. The block reason is still set but adds no second alert.
    server_->route(kLatest, {200, R"({"tag_name":"1.0"})", true, {}});
    alerts_->shown.clear();
    update(model);
    ASSERT_EQ(alerts_->shown.size(), 1);
    EXPECT_EQ(alerts_->shown[0].message, "The launcher is up to date.");
    EXPECT_EQ(alerts_->shown[0].informative, "This copy is 1.0.0.");
    EXPECT_EQ(alerts_->shown[0].style, AlertRequest::Style::Informational);
}

TEST_F(AppUpdateModelTest, CancelDuringTheDownloadDropsLateReports) {
    publish(release());
    // Cancelled as soon as the work folder exists, while the zip is asked for.
    AppUpdateModel model(environment_);
    // Calls check() directly, since update() would wait for the job to end.
    model.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.work().has_value(); }, 30'000));
    const QString work = *model.work();
    model.cancel();
    EXPECT_FALSE(QFile::exists(work));
    EXPECT_EQ(model.phase().kind, Kind::Idle);
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(model.versionLabel().isEmpty());
    // Runs the event loop for a while so that reports still queued from the dropped download are
    // delivered; they must not move the phase away from Idle.
    QTest::qWait(200);
    EXPECT_EQ(model.phase().kind, Kind::Idle);
    EXPECT_TRUE(tempEntries().isEmpty());
}

// "Update & Relaunch" in a launcher of its own (a child process): it quits,
// and the real installer script swaps the installed copy and starts the new
// one.
TEST_F(AppUpdateModelTest, RelaunchHandsOverToTheInstaller) {
    const QString marker = root_.filePath("started");
    // Built by hand because release() changes the bundle only after signing, and here the replaced
    // program must be covered by the signature.
    QDir(staged()).removeRecursively();
    ASSERT_TRUE(Testing::ReleaseSigner::makeBundle(staged()));
    QFile executable(staged() + "/TobinVarrowCollection");
    ASSERT_TRUE(executable.open(QIODevice::WriteOnly));
    // The new launcher is a script that creates the marker, so the file's existence proves the
    // swapped copy was started. Overwriting the existing program keeps its mode.
    executable.write("#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
    // Closed before signing, so that the bytes sealed are the ones on disk.
    executable.close();
    ASSERT_TRUE(signer_.sign(staged()));
    const QString zip = root_.filePath("release.zip");
    ASSERT_TRUE(Testing::writeZip(zip, Testing::entriesOf(staged(), "Tobin.app/")));
    publish(Testing::readFile(zip));

    QProcess launcher;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    // Puts the installer's log under the test's root instead of the user's own data folder.
    variables.insert("XDG_DATA_HOME", root_.filePath("data"));
    launcher.setProcessEnvironment(variables);
    launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launcher.start(TVRC_RELAUNCH_CHILD,
                   {environment_.settings.releaseApi.toString(), environment_.settings.trustedRoots,
                    QString::fromLatin1(signer_.authorityKey().toBase64()), installed(), temp()});
    ASSERT_TRUE(launcher.waitForStarted());
    // Read while the child runs, as QProcess reports 0 once it has ended. The log must name this
    // same process.
    const qint64 pid = launcher.processId();
    // Waits with the event loop running; waitForFinished() would block it while the child still
    // needs answers from this process.
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.state() == QProcess::NotRunning; }, 60'000));
    ASSERT_EQ(launcher.exitCode(), 0);

    // The installer outlives the child, so its effects are polled for. The marker and the log line
    // are awaited separately, so neither has to come first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 30'000));
    const QString log = root_.filePath("data/TobinVarrowCollection/update.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Testing::readFile(log).contains("Updated"); }, 10'000));
    EXPECT_EQ(QString::fromUtf8(Testing::readFile(log)).split(u'\n', Qt::SkipEmptyParts),
              QStringList({QStringLiteral("Waiting for launcher %1 to exit.").arg(pid),
                           "Updated " + installed() + "."}));
    EXPECT_TRUE(Testing::readFile(installed() + "/Info.json").contains("2.0.0"));
    // The swap leaves nothing beside the app, neither the old copy nor a temporary one.
    EXPECT_EQ(QDir(root_.filePath("installed")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Tobin.app"});
    EXPECT_TRUE(tempEntries().isEmpty());
}

TEST_F(AppUpdateModelTest, RelaunchRefusalsKeepTheVerifiedCopy) {
    publish(release());
    int quits = 0;
    environment_.quit = [&] { ++quits; };
    AppUpdateModel model(environment_);
    model.relaunch(); // not ready: nothing happens
    EXPECT_EQ(model.phase().kind, Kind::Idle);
    update(model);
    ASSERT_EQ(model.phase().kind, Kind::Ready);

    // A game started during the download.
    bool gameRunning = true;
    // Captures the flag by reference, so clearing it later lifts the block without setting a new
    // callback.
    model.blockReason = [&]() -> std::optional<QString> {
        return gameRunning ? std::optional<QString>(Texts::kStopGameBeforeUpdate) : std::nullopt;
    };
    model.relaunch();
    EXPECT_EQ(model.phase(), (UpdatePhase{Kind::Failed, 0, 0, Texts::kStopGameBeforeUpdate}));
    // The refusal keeps the job and its verified copy. The missing script shows that the block is
    // checked before anything is written for the installer.
    EXPECT_TRUE(model.busy());
    ASSERT_TRUE(model.verifiedApp());
    EXPECT_TRUE(QFile::exists(*model.verifiedApp()));
    EXPECT_FALSE(QFile::exists(*model.work() + "/relaunch.sh"));

    // The installer's log folder cannot be made.
    gameRunning = false;
    model.cancel();
    update(model);
    ASSERT_EQ(model.phase().kind, Kind::Ready);
    // A plain file as the data folder: no log folder can be made below it, whatever the user's
    // rights.
    QFile plain(root_.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    {
        // Lasts for this one relaunch; the earlier value is back before the next steps.
        const Testing::ScopedVariable data("XDG_DATA_HOME", plain.fileName().toLocal8Bit());
        model.relaunch();
    }
    EXPECT_EQ(model.phase().text, "Could not start the installer. This copy was not changed. "
                                  "The installer did not start.");
    // The launcher may quit only once the installer has started, or the player would be left with
    // neither.
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(model.busy());
    EXPECT_EQ(treeDigest(installed()), installedDigest_);

    // The install folder stopped being the launcher's: the window says why,
    // and the launcher does not quit.
    ASSERT_TRUE(QFile::rename(installed() + "/TobinVarrowCollection", root_.filePath("moved")));
    model.cancel();
    // With its program moved away, the installed folder no longer passes as a launcher, and the
    // run stops at an alert without reaching Ready.
    update(model);
    ASSERT_EQ(model.phase().kind, Kind::Idle);
    EXPECT_EQ(alerts_->shown.last().message, "The update cannot be installed.");
    // Put back so that a job can reach Ready, then moved away again: relaunch() has to check the
    // folder itself, as it may change after the download.
    ASSERT_TRUE(QFile::rename(root_.filePath("moved"), installed() + "/TobinVarrowCollection"));
    update(model);
    ASSERT_EQ(model.phase().kind, Kind::Ready);
    ASSERT_TRUE(QFile::rename(installed() + "/TobinVarrowCollection", root_.filePath("moved")));
    model.relaunch();
    EXPECT_EQ(model.phase(),
              (UpdatePhase{Kind::Failed, 0, 0,
                           "This launcher runs from " + installed() +
                               ", which is not a launcher folder the update can replace. Install "
                               "the new version by hand."}));
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(QFile::exists(*model.work() + "/relaunch.sh"));
}

} // namespace
} // namespace Launcher
