// A plain main window over the launcher model: the two folder rows, the game
// rows with their Play buttons, the status line and the log.
#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace Launcher {

class LauncherModel;

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(LauncherModel& model, QWidget* parent = nullptr);

    QPushButton* chooseDumpButton() const { return chooseDump_; }
    QPushButton* chooseUpdateButton() const { return chooseUpdate_; }
    QPushButton* clearUpdateButton() const { return clearUpdate_; }
    QPushButton* playButton(qsizetype row) const { return rows_[row].play; }
    QLabel* statusLabel() const { return status_; }
    QPlainTextEdit* logView() const { return log_; }

private:
    struct Row {
        QLabel* title = nullptr;
        QLabel* note = nullptr;
        QPushButton* play = nullptr;
    };

    void showFolders();
    void showGames();
    void showLog();
    void playOrStop(qsizetype row);

    LauncherModel& model_;
    QLabel* dumpPath_ = nullptr;
    QLabel* updatePath_ = nullptr;
    QPushButton* chooseDump_ = nullptr;
    QPushButton* chooseUpdate_ = nullptr;
    QPushButton* clearUpdate_ = nullptr;
    QList<Row> rows_;
    QLabel* status_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};

} // namespace Launcher
