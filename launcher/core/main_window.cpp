/*
 * Builds the window once and then mirrors the model into it. Button clicks go to the model, whose
 * change signals lead back to the show methods, and these read the current values afresh instead
 * of keeping copies. The window holds the model by reference, so the model must outlive it.
 */
#include "main_window.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "launcher_model.h"

namespace Launcher {
namespace {

const QString kNotChosen = QStringLiteral("Not chosen");

} // namespace

MainWindow::MainWindow(LauncherModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setWindowTitle(QStringLiteral("Tobin Varrow Collection"));
    auto* layout = new QVBoxLayout(this);

    auto* folders = new QGridLayout;
    chooseDump_ = new QPushButton(QStringLiteral("Game folder:"));
    chooseUpdate_ = new QPushButton(QStringLiteral("Update folder (optional):"));
    clearUpdate_ = new QPushButton(QStringLiteral("Clear"));
    dumpPath_ = new QLabel;
    updatePath_ = new QLabel;
    folders->addWidget(chooseDump_, 0, 0);
    folders->addWidget(dumpPath_, 0, 1);
    folders->addWidget(chooseUpdate_, 1, 0);
    folders->addWidget(updatePath_, 1, 1);
    folders->addWidget(clearUpdate_, 1, 2);
    folders->setColumnStretch(1, 1);
    layout->addLayout(folders);

    auto* games = new QGridLayout;
    for (qsizetype i = 0; i < model_.games().size(); ++i) {
        // These widgets start without a parent; they get the window as parent when their layout
        // joins the window's layout.
        Row row{new QLabel, new QLabel, new QPushButton};
        games->addWidget(row.title, int(i), 0);
        games->addWidget(row.note, int(i), 1);
        games->addWidget(row.play, int(i), 2);
        // The click handler keeps the row's index, not its game, so playOrStop looks up the
        // model's entry as it is at the moment of the click.
        connect(row.play, &QPushButton::clicked, this, [this, i] { playOrStop(i); });
        rows_.append(row);
    }
    games->setColumnStretch(1, 1);
    layout->addLayout(games);

    status_ = new QLabel;
    layout->addWidget(status_);
    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    layout->addWidget(log_, 1);

    connect(chooseDump_, &QPushButton::clicked, &model_, &LauncherModel::chooseDump);
    connect(chooseUpdate_, &QPushButton::clicked, &model_, &LauncherModel::chooseUpdate);
    connect(clearUpdate_, &QPushButton::clicked, &model_, &LauncherModel::clearUpdate);
    connect(&model_, &LauncherModel::dumpPathChanged, this, &MainWindow::showFolders);
    connect(&model_, &LauncherModel::updatePathChanged, this, &MainWindow::showFolders);
    connect(&model_, &LauncherModel::gamesChanged, this, &MainWindow::showGames);
    connect(&model_, &LauncherModel::runningGameIDChanged, this, &MainWindow::showGames);
    connect(&model_, &LauncherModel::runtimeBlockChanged, this, &MainWindow::showGames);
    connect(&model_, &LauncherModel::statusChanged, this,
            [this] { status_->setText(model_.status()); });
    connect(&model_, &LauncherModel::logChanged, this, &MainWindow::showLog);

    // The signals report later changes only, so the folders, games and status are filled in once
    // by hand.
    showFolders();
    showGames();
    status_->setText(model_.status());
    resize(640, 480);
}

void MainWindow::showFolders() {
    dumpPath_->setText(model_.dumpPath().value_or(kNotChosen));
    updatePath_->setText(model_.updatePath().value_or(kNotChosen));
    clearUpdate_->setVisible(model_.updatePath().has_value());
}

void MainWindow::showGames() {
    const auto& games = model_.games();
    // Rows are created only in the constructor. The double bound keeps the index valid if the
    // model's list later has another length.
    for (qsizetype i = 0; i < rows_.size() && i < games.size(); ++i) {
        const GameRow& game = games[i];
        const bool thisRuns = model_.runningGameID() == game.id;
        rows_[i].title->setText(game.title);
        rows_[i].note->setText(game.note);
        rows_[i].play->setText(thisRuns ? QStringLiteral("Stop") : QStringLiteral("Play"));
        // The running game's button stays enabled even if its files or the runtime are now ruled
        // out, since it is the way to stop it. Other rows need their files and no runtime block.
        rows_[i].play->setEnabled(thisRuns || (game.available && !model_.runtimeBlock()));
    }
}

void MainWindow::showLog() {
    log_->setPlainText(model_.log());
    // Replacing the whole text resets the view, so it is scrolled down to show the newest lines.
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void MainWindow::playOrStop(qsizetype row) {
    // A copy, so the row handed to play stays intact even if the model replaces its list
    // meanwhile.
    const GameRow game = model_.games()[row];
    if (model_.runningGameID() == game.id) {
        model_.stop();
    } else {
        model_.play(game);
    }
}

} // namespace Launcher
