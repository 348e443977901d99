// The launcher's self-update model as the windows see it: a busy flag, a
// check, and the function through which the launcher blocks an installation.
// The release feed, download and installation plug in as the release check.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

namespace Launcher {

class AppUpdateModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    using BlockReason = std::function<std::optional<QString>()>;
    // Looks up the latest release and tells the player the outcome; calls
    // `answered` on the main thread once the answer, or the failure to get
    // one, has arrived.
    using ReleaseCheck = std::function<void(std::function<void()> answered)>;

    explicit AppUpdateModel(QObject* parent = nullptr);

    bool busy() const { return busy_; }
    // Returns at once; does nothing while a check runs.
    void check();
    void setReleaseCheck(ReleaseCheck check);

    // Asked first whenever an installation is about to be decided; a text
    // blocks it with that reason.
    BlockReason blockReason;
    std::optional<QString> installBlock() const;

signals:
    void busyChanged();

private:
    void setBusy(bool busy);

    bool busy_ = false;
    ReleaseCheck releaseCheck_;
};

} // namespace Launcher
