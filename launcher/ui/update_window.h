// The update window: the version being installed, the download's progress
// or the current step, the result, and the buttons that cancel, close or
// finish the update. It draws the model's phase and keeps no state of its own.
#pragma once

#include <functional>

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace Launcher {
class AppUpdateModel;
struct UpdatePhase;
} // namespace Launcher

namespace Launcher::Ui {

class ToneLabel;

// "<received> of <total> · <percent>%", the percentage capped at the total.
QString ProgressLine(qint64 received, qint64 total);

class UpdateWindow : public QWidget {
public:
    explicit UpdateWindow(AppUpdateModel& model, QWidget* parent = nullptr);

    void render(const UpdatePhase& phase, const QString& versionLabel);

    QLabel* header() const { return header_; }
    QProgressBar* progress() const { return progress_; }
    ToneLabel* detail() const { return detail_; }
    QPlainTextEdit* failure() const { return failure_; }
    QPushButton* relaunchButton() const { return relaunch_; }
    QPushButton* cancelButton() const { return cancel_; }

    // What the buttons and keys do; the model's cancel and relaunch unless
    // set otherwise.
    std::function<void()> onCancel;
    std::function<void()> onRelaunch;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    AppUpdateModel& model_;
    QLabel* header_;
    QProgressBar* progress_;
    ToneLabel* detail_;
    QLabel* readyText_;
    QPlainTextEdit* failure_;
    QPushButton* relaunch_;
    QPushButton* cancel_;
    bool ready_ = false;
};

} // namespace Launcher::Ui
