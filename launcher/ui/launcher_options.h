// The main window's two launcher sections: the options inside the "Launcher
// options" foldout, and the log pane with its copy, save and clear buttons.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace Launcher {
class LauncherModel;
}

namespace Launcher::Ui {

class LogText;
class SegmentedControl;

class LauncherOptions : public QWidget {
    Q_OBJECT

public:
    explicit LauncherOptions(LauncherModel& model, QWidget* parent = nullptr);

    SegmentedControl* appearance() const { return appearance_; }
    QCheckBox* perGame() const { return perGame_; }
    QWidget* displayModeRow() const { return displayModeRow_; }
    SegmentedControl* displayMode() const { return displayMode_; }
    SegmentedControl* logLevel() const { return logLevel_; }
    QCheckBox* showLog() const { return showLog_; }
    QCheckBox* metalHUD() const { return metalHUD_; }

private:
    void refresh();

    LauncherModel& model_;
    SegmentedControl* appearance_;
    QCheckBox* perGame_;
    QWidget* displayModeRow_;
    SegmentedControl* displayMode_;
    SegmentedControl* logLevel_;
    QCheckBox* showLog_;
    QCheckBox* metalHUD_;
};

// Asks for a file and writes the log as it reads at the moment of the call;
// a failed write sets the status line.
void SaveLog(LauncherModel& model);

class LogPane : public QWidget {
    Q_OBJECT

public:
    explicit LogPane(LauncherModel& model, QWidget* parent = nullptr);

    QPushButton* copyButton() const { return copy_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* clearButton() const { return clear_; }
    LogText* logText() const { return text_; }
    QLabel* placeholder() const { return placeholder_; }

private:
    void refresh();

    LauncherModel& model_;
    QWidget* buttons_;
    QPushButton* copy_;
    QPushButton* save_;
    QPushButton* clear_;
    QWidget* box_;
    LogText* text_;
    QLabel* placeholder_;
};

} // namespace Launcher::Ui
