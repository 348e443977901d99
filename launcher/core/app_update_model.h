// The launcher's self-update: the check against the release feed and its
// alerts, then one cancellable job that downloads, unpacks and verifies the
// new copy, and the hand-over to the installer.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "update_feed.h"

namespace Launcher {

class Alerts;
class SigningTools;
class ZipDownload;

struct UpdatePhase {
    enum class Kind { Downloading, Preparing, Ready, Failed, Idle, Checking };
    Kind kind = Kind::Idle;
    qint64 received = 0;
    qint64 total = 0; // 0 or less: no size known
    QString text{}; // the step (Preparing) or the reason (Failed)

    friend bool operator==(const UpdatePhase&, const UpdatePhase&) = default;
};

// What the update needs from its surroundings; tests pass fakes.
struct UpdateEnvironment {
    using Feed = std::function<void(const QString& version, QObject* context,
                                    std::function<void(UpdateCheck)> answer)>;
    // None: no alert is shown.
    std::shared_ptr<Alerts> alerts{};
    // The running copy's version text.
    std::function<QString()> appVersion{};
    // The running copy: the bundle folder the launcher runs from (empty: the
    // executable's folder).
    QString bundleFolder{};
    // Where work folders are made (empty: the system's temporary folder).
    QString tempFolder{};
    UpdateSettings settings{};
    // None: the Ed25519 tools with the settings' authority key.
    std::shared_ptr<SigningTools> signingTools{};
    // None: the release feed of the settings.
    Feed feed{};
    // Ends the launcher for the installer (none: the application quits).
    std::function<void()> quit{};
};

class AppUpdateModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    using BlockReason = std::function<std::optional<QString>()>;
    using WindowFactory = std::function<QWidget*(AppUpdateModel&)>;

    explicit AppUpdateModel(UpdateEnvironment environment = {}, QObject* parent = nullptr);
    ~AppUpdateModel() override;

    bool busy() const { return busy_; }
    const UpdatePhase& phase() const { return phase_; }
    const QString& versionLabel() const { return versionLabel_; }
    std::optional<QString> work() const { return work_; }
    std::optional<QString> verifiedApp() const { return verifiedApp_; }

    // Returns at once; does nothing while a check or an update runs.
    void check();
    void setFeed(UpdateEnvironment::Feed feed) { environment_.feed = std::move(feed); }
    void cancel();
    // Hands the verified copy to the installer and quits.
    void relaunch();
    // Called by the update window as it closes.
    void windowDidClose();

    // Set by the application; a text refuses an installation with it.
    BlockReason blockReason;
    std::optional<QString> installBlock() const;
    // Makes the update window (set by the application).
    WindowFactory makeWindow;
    QWidget* window() const { return window_; }

    // The running copy's bundle identifier as its information file names it.
    static std::optional<QString> bundleID(const QString& app);

signals:
    void busyChanged();
    void phaseChanged();
    void versionLabelChanged();

private:
    void setBusy(bool busy);
    void setPhase(UpdatePhase phase);
    void setVersionLabel(const QString& label);
    void answer(const UpdateCheck& check);
    void alert(const QString& title, const QString& text);
    void begin(const ReleaseInfo& release);
    void download(const ReleaseInfo& release);
    void unpack(const QString& zip, const QString& work, const QString& version);
    void verify(const QString& app);
    void fail(const QString& message);
    std::optional<QString> findApp(const QString& folder);
    void stopWork();
    void cleanupFiles();
    void reset();

    UpdateEnvironment environment_;
    bool busy_ = false;
    UpdatePhase phase_;
    QString versionLabel_;
    QPointer<QWidget> window_;
    std::optional<QString> work_;
    std::optional<QString> verifiedApp_;
    ZipDownload* downloader_ = nullptr;
    // Raised by stopWork; a job step that finds its number outdated ends
    // without touching the model.
    quint64 job_ = 0;
    bool handingOff_ = false;
    std::optional<ReleaseInfo> release_;
};

} // namespace Launcher
