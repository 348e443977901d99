// The engine's starter process while a game runs. Its standard output and
// standard error share one pipe that the launcher owns, so that the game can
// be let go when the launcher closes: the process is then neither ended nor
// waited for, and the pipe is handed to a small drain of its own, so the game
// never writes into a pipe that nobody reads.
#pragma once

#include <QByteArray>
#include <QProcess>

class QSocketNotifier;

namespace Launcher {

class GameProcess : public QProcess {
    Q_OBJECT

public:
    explicit GameProcess(QObject* parent = nullptr);
    ~GameProcess() override;

    // Starts the program set on the process with both output streams on the
    // pipe; false when the pipe or the process could not be started.
    bool startGame();
    // What the pipe holds now; empty when nothing is waiting.
    QByteArray readOutput();
    // Leaves a running game to itself. The process object can then be
    // destroyed without ending the game.
    void release();

signals:
    void outputReady();

private:
    void closePipe();

    int readEnd_ = -1;
    int writeEnd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace Launcher
