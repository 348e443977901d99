#include "app_update_model.h"

#include <QPointer>
#include <QTimer>

namespace Launcher {

AppUpdateModel::AppUpdateModel(QObject* parent) : QObject(parent) {}

void AppUpdateModel::setBusy(bool busy) {
    if (busy_ != busy) {
        busy_ = busy;
        emit busyChanged();
    }
}

void AppUpdateModel::setReleaseCheck(ReleaseCheck check) {
    releaseCheck_ = std::move(check);
}

void AppUpdateModel::check() {
    if (busy_) {
        return;
    }
    setBusy(true);
    const QPointer<AppUpdateModel> self(this);
    QTimer::singleShot(0, this, [self] {
        auto answered = [self] {
            if (self) {
                self->setBusy(false);
            }
        };
        if (self->releaseCheck_) {
            self->releaseCheck_(answered);
        } else {
            answered();
        }
    });
}

std::optional<QString> AppUpdateModel::installBlock() const {
    return blockReason ? blockReason() : std::nullopt;
}

} // namespace Launcher
