/*
 * Drives an update of the running application bundle from the feed query to the hand-over to a
 * replacer process. Control runs from check through answer, begin, download, unpack and verify to
 * Ready, and relaunch then acts on the verified app; any step can divert to fail. The download,
 * unpacking and verification finish in callbacks, so each captures job_ at its start and drops its
 * result once stopWork has raised the counter. The work folder belongs to the model until relaunch
 * sets handingOff_, after which neither cancelling nor destruction may delete it. Observers follow
 * progress through the phase, busy and version label signals.
 */
#include "app_update_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include "bundle_signature.h"
#include "bundle_verifier.h"
#include "installer.h"
#include "off_main_thread.h"
#include "platform.h"
#include "texts.h"
#include "zip_download.h"
#include "zip_unpack.h"

namespace Launcher {
namespace {

using Kind = UpdatePhase::Kind;

// Recursion stops at an .app folder, so A.app with Helper.app inside it yields A.app alone.
// Symbolic links are skipped, which keeps the walk inside the unpacked tree and free of cycles;
// hidden folders count like others.
void collectApps(const QString& folder, QStringList& apps) {
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.suffix() == u"app") {
            apps.append(entry.filePath());
        } else {
            collectApps(entry.filePath(), apps);
        }
    }
}

} // namespace

AppUpdateModel::AppUpdateModel(UpdateEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    // Members the caller left unset get working defaults here, so later code uses signingTools and
    // feed without a test. The members alerts, appVersion and quit may stay empty and are tested
    // at each use.
    if (!environment_.signingTools) {
        environment_.signingTools =
            std::make_shared<Ed25519SigningTools>(environment_.settings.authorityKey);
    }
    if (!environment_.feed) {
        environment_.feed = [feed = UpdateFeed(environment_.settings)](
                                const QString& version, QObject* context, auto answer) {
            feed.load(version, context, std::move(answer));
        };
    }
    if (environment_.bundleFolder.isEmpty()) {
        environment_.bundleFolder = QCoreApplication::applicationDirPath();
    }
    if (environment_.tempFolder.isEmpty()) {
        environment_.tempFolder = QDir::tempPath();
    }
}

AppUpdateModel::~AppUpdateModel() {
    stopWork();
    cleanupFiles();
}

void AppUpdateModel::setBusy(bool busy) {
    if (busy_ != busy) {
        busy_ = busy;
        emit busyChanged();
    }
}

void AppUpdateModel::setPhase(UpdatePhase phase) {
    if (!(phase_ == phase)) {
        phase_ = std::move(phase);
        emit phaseChanged();
    }
}

void AppUpdateModel::setVersionLabel(const QString& label) {
    if (versionLabel_ != label) {
        versionLabel_ = label;
        emit versionLabelChanged();
    }
}

void AppUpdateModel::check() {
    if (busy_) {
        return;
    }
    setBusy(true);
    setPhase({Kind::Checking});
    const QString version = environment_.appVersion ? environment_.appVersion() : QString();
    // Busy and phase are put back before answer runs, because answer may go straight into begin,
    // which sets both again; resetting them afterwards would wipe out the Downloading phase.
    environment_.feed(version, this, [this](UpdateCheck check) {
        setBusy(false);
        setPhase({Kind::Idle});
        answer(check);
    });
}

void AppUpdateModel::answer(const UpdateCheck& check) {
    using namespace Texts;
    if (const auto* current = std::get_if<UpdateAnswer::Current>(&check)) {
        alert(kUpToDate, kThisCopyIs.arg(current->local));
    } else if (const auto* ahead = std::get_if<UpdateAnswer::Ahead>(&check)) {
        alert(kUpToDate, kThisCopyIsAhead.arg(ahead->local, ahead->published));
    } else if (const auto* failed = std::get_if<UpdateAnswer::Failed>(&check)) {
        alert(kCouldNotCheckTitle, failed->message);
    } else {
        const auto& available = std::get<UpdateAnswer::Available>(check);
        AlertRequest dialog{AlertRequest::Style::Informational,
                            kReleaseAvailable.arg(available.release.tag),
                            kThisCopyIs.arg(available.local),
                            {kDownloadUpdate, kNotNow},
                            available.release.notes.isEmpty() ? kNoReleaseNotes
                                                              : available.release.notes};
        // The result is compared with the button's position: 0 is Download, the first in the list
        // above. Reordering the buttons would change what this test accepts. Without an alerts
        // object nobody can agree, so no download starts.
        if (!environment_.alerts || environment_.alerts->run(dialog) != 0) {
            return;
        }
        // Asked before the download, so that a copy which cannot be replaced costs the player no
        // wait. relaunch asks again, since the folder's state may have changed by then.
        if (const std::optional<QString> reason = installBlock()) {
            alert(kCannotInstall, *reason);
            return;
        }
        begin(available.release);
    }
}

void AppUpdateModel::alert(const QString& title, const QString& text) {
    if (!environment_.alerts) {
        return;
    }
    // The style hangs on the opening words of the title, so rewording a title in the texts can
    // turn a warning into an informational alert.
    const bool warning = title.startsWith(u"Could not") || title.startsWith(u"The update cannot");
    environment_.alerts->run({warning ? AlertRequest::Style::Warning
                                      : AlertRequest::Style::Informational,
                              title, text, {}, {}});
}

// Returns the first reason against replacing the bundle, or nothing when there is none. The
// caller's blockReason hook has precedence over the built-in tests.
std::optional<QString> AppUpdateModel::installBlock() const {
    if (blockReason) {
        if (std::optional<QString> reason = blockReason()) {
            return reason;
        }
    }
    const QString bundle = environment_.bundleFolder;
    if (bundle.contains(u"/AppTranslocation/")) {
        return Texts::kTranslocated.arg(QFileInfo(bundle).fileName());
    }
    // Replacing the bundle changes entries in its parent, so that folder is tested: for
    // /opt/games/Launcher.app it is /opt/games.
    if (!QFileInfo(QFileInfo(bundle).absolutePath()).isWritable()) {
        return Texts::kFolderNotWritable;
    }
    return Installer::destinationProblem(QFileInfo(bundle).absoluteFilePath());
}

void AppUpdateModel::begin(const ReleaseInfo& release) {
    // Kept beyond this call because unpack reads the size from it and verify the tag.
    release_ = release;
    setVersionLabel(release.tag);
    setBusy(true);
    setPhase({Kind::Downloading, 0, release.size, {}});
    if (!window_ && makeWindow) {
        window_ = makeWindow(*this);
    }
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    download(release);
}

void AppUpdateModel::download(const ReleaseInfo& release) {
    const QString work = environment_.tempFolder + QStringLiteral("/tvrc-update-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // The random name keeps two updates from sharing a folder. work_ is set only once the folder
    // exists, so cleanup has nothing to remove when this fails.
    if (!QDir().mkpath(work)) {
        setPhase({Kind::Failed, 0, 0, Texts::kNoTempFolder + work + Texts::kNotCreated});
        setBusy(false);
        return;
    }
    work_ = work;
    const QString zip = work + QStringLiteral("/update.zip");
    if (release.zip.isLocalFile()) {
        fail(Texts::kNotReleaseZip);
        return;
    }
    const quint64 job = job_;
    const QPointer<AppUpdateModel> self(this);
    auto progress = [self](qint64 received, qint64 total) {
        QMetaObject::invokeMethod(
            self,
            [self, received, total] {
                // The report was queued, so the phase may have moved on before it runs. Without
                // this test a late one could replace Preparing, Failed or Idle with Downloading.
                if (self && (self->phase_.kind == Kind::Downloading ||
                             self->phase_.kind == Kind::Checking)) {
                    self->setPhase({Kind::Downloading, received, total, {}});
                }
            },
            Qt::QueuedConnection);
    };
    downloader_ = new ZipDownload(
        zip, release.size, progress, environment_.settings.trustedRoots,
        [feed = UpdateFeed(environment_.settings)](const QUrl& url) { return feed.accept(url); },
        this);
    downloader_->start(release.zip, [this, job, zip, work, tag = release.tag,
                                     declared = release.size](auto failure) {
        // A cancel or failure has raised job_ since the start; going on would work in a folder
        // already removed.
        if (job != job_) {
            return;
        }
        if (failure) {
            fail(Texts::kDownloadNotFinished + *failure);
            return;
        }
        // The feed's size bounds the unpacking, so it must be the zip's.
        const qint64 received = QFileInfo(zip).size();
        // A declared size of 0 or less skips the comparison. With 5000 declared, a file of 4990
        // bytes fails here, before unpacking.
        if (declared > 0 && received != declared) {
            fail(Texts::kDownloadSizeDiffers.arg(received).arg(declared));
            return;
        }
        unpack(zip, work, tag);
    });
}

void AppUpdateModel::unpack(const QString& zip, const QString& work, const QString& version) {
    setPhase({Kind::Preparing, 0, 0, Texts::kUnzipping.arg(version)});
    const QString target = work + QStringLiteral("/unpacked");
    const quint64 job = job_;
    // The feed's size bounds what the zip may unpack to; without one, the
    // downloaded file's.
    const qint64 declared = release_ && release_->size > 0 ? release_->size : QFileInfo(zip).size();
    const quint64 limit = unpackLimit(declared);
    // The worker gets copies of the paths and the limit and never touches the model; members are
    // used only in the second callback, after the job test.
    offMainThread<std::optional<QString>>(
        this,
        [zip, target, limit]() -> std::optional<QString> {
            std::optional<QString> failure = unpackZip(zip, target, limit);
            if (!failure) {
                // The archive is no longer needed once unpacked, and removing it frees its space
                // before the signature check.
                QFile::remove(zip);
            }
            return failure;
        },
        [this, job, target](std::optional<QString> failure) {
            if (job != job_) {
                return;
            }
            if (failure) {
                fail(*failure);
                return;
            }
            const std::optional<QString> app = findApp(target);
            // findApp has already called fail, so the phase and the files are settled.
            if (!app) {
                return;
            }
            verify(*app);
        });
}

// Picks the app by its identifier, not its file name. Two matches fail as ambiguous; no match
// among several apps, or no app at all, fails as no launcher in the zip.
std::optional<QString> AppUpdateModel::findApp(const QString& folder) {
    QStringList apps;
    collectApps(folder, apps);
    QStringList matches;
    for (const QString& app : apps) {
        if (bundleID(app) == Texts::kBundleIdentifier) {
            matches.append(app);
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    const QString failure = matches.size() > 1
                                ? Texts::kSeveralLaunchers.arg(Texts::kBundleIdentifier)
                                : Texts::kNoLauncherInZip;
    if (matches.isEmpty() && apps.size() == 1) {
        return apps.front();
    }
    fail(failure);
    return std::nullopt;
}

void AppUpdateModel::verify(const QString& app) {
    setPhase({Kind::Preparing, 0, 0, Texts::kCheckingSignature});
    const quint64 job = job_;
    // The shared pointer is copied into the worker, so the tools outlive a model destroyed while
    // the check runs.
    const std::shared_ptr<SigningTools> tools = environment_.signingTools;
    const QString running = environment_.bundleFolder;
    const QString runningVersion = environment_.appVersion ? environment_.appVersion() : QString();
    const QString offered = release_ ? release_->tag : QString();
    offMainThread<VerifyOutcome>(
        this,
        [tools, app, running, runningVersion, offered] {
            VerifyOutcome outcome = BundleVerifier::verify(*tools, app, running);
            // The version is compared only after the signature check passed, and its outcome then
            // replaces the first one.
            if (!outcome.failure) {
                outcome = BundleVerifier::checkVersion(app, runningVersion, offered);
            }
            return outcome;
        },
        [this, job, app](VerifyOutcome outcome) {
            if (job != job_) {
                return;
            }
            if (outcome.failure) {
                fail(*outcome.failure);
                return;
            }
            // Set before the phase, since a listener to phaseChanged may call relaunch at once,
            // and that needs verifiedApp_.
            verifiedApp_ = app;
            setPhase({Kind::Ready});
        });
}

// A missing file, malformed JSON and an identifier that is not a string all give no value, which
// matches no bundle identifier.
std::optional<QString> AppUpdateModel::bundleID(const QString& app) {
    QFile info(app + QStringLiteral("/Info.json"));
    if (!info.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QJsonValue identifier =
        QJsonDocument::fromJson(info.readAll()).object().value(u"CFBundleIdentifier");
    return identifier.isString() ? std::optional<QString>(identifier.toString()) : std::nullopt;
}

// Work stops before the files go, so that no callback of this job continues on a deleted folder.
void AppUpdateModel::fail(const QString& message) {
    stopWork();
    cleanupFiles();
    setPhase({Kind::Failed, 0, 0, message});
    setBusy(false);
}

void AppUpdateModel::stopWork() {
    // Raising the counter disowns every callback still to come, including those of workers that
    // are not interrupted here.
    ++job_;
    if (downloader_) {
        downloader_->cancel();
        // Deletion is deferred because fail can be reached from the downloader's own completion
        // callback, where deleting it directly would destroy an object still in use.
        downloader_->deleteLater();
        downloader_ = nullptr;
    }
}

void AppUpdateModel::cleanupFiles() {
    // The replacer was given the work folder and the app inside it; removing them now would take
    // away what it is to install.
    if (handingOff_) {
        return;
    }
    if (work_) {
        QDir(*work_).removeRecursively();
    }
    work_.reset();
    verifiedApp_.reset();
}

void AppUpdateModel::reset() {
    stopWork();
    cleanupFiles();
    setPhase({Kind::Idle});
    setBusy(false);
    setVersionLabel({});
}

void AppUpdateModel::cancel() {
    if (handingOff_) {
        return;
    }
    // The state is cleared before the window closes, so a windowDidClose that follows finds no
    // files left and repeats the reset without effect.
    reset();
    if (window_) {
        window_->close();
    }
}

void AppUpdateModel::relaunch() {
    if (phase_.kind != Kind::Ready || !verifiedApp_ || !work_) {
        return;
    }
    if (const std::optional<QString> reason = installBlock()) {
        setPhase({Kind::Failed, 0, 0, *reason});
        return;
    }
    if (const std::optional<QString> error = Installer::spawnReplacer(
            QCoreApplication::applicationPid(), environment_.bundleFolder, *verifiedApp_, *work_)) {
        setPhase({Kind::Failed, 0, 0, Texts::kCouldNotStartInstaller + *error});
        return;
    }
    // Set only after the replacer started, so a failed start leaves the files with the model, and
    // before quitting, because closing the window or destroying the model would otherwise delete
    // them.
    handingOff_ = true;
    if (environment_.quit) {
        environment_.quit();
    } else {
        QCoreApplication::quit();
    }
}

void AppUpdateModel::windowDidClose() {
    window_ = nullptr;
    if (!handingOff_) {
        reset();
    }
}

} // namespace Launcher
