// Running the starter script: the native probe and the dump inspection.
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>

#include "launcher_model.h"
#include "text_stream.h"
#include "texts.h"

namespace Launcher {
namespace {

// The file test matters because a folder can carry the executable permission too.
bool IsExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

// A crash with code 0 gives 1, a crash with code 9 stays 9, and a normal exit with 0 stays 0.
int LauncherModel::terminationStatus(int code, bool crashed) {
    // A process ended by a signal reports the signal; never let it read as success.
    return crashed && code == 0 ? 1 : code;
}

// Must run before the process starts. Error output is merged into standard output, so one reader
// sees both, and the script path comes first because the program itself is the interpreter.
void LauncherModel::prepareStarter(QProcess& process, const QStringList& arguments) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProcessEnvironment(portEnvironment());
    process.setProgram(pythonPath());
    process.setArguments(QStringList{scriptPath()} + arguments);
}

QString LauncherModel::resources() const {
    return platform_.bundle->resourceFolder().value_or(QDir::currentPath());
}

QString LauncherModel::pythonPath() const {
    const QString bundled = QDir(resources()).filePath(Texts::kBundledInterpreter);
    // The system interpreter is returned without a check; if it cannot be started, runPort reports
    // that.
    return IsExecutableFile(bundled) ? bundled : Texts::kSystemInterpreter;
}

QString LauncherModel::scriptPath() const {
    return QDir(resources()).filePath(Texts::kStarterScript);
}

// Works on a copy of the launcher's own environment, so the added values reach the child process
// only. The native folder is named when at least one of its two programs can be executed.
QProcessEnvironment LauncherModel::portEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(Texts::kEnvNoBytecode, QStringLiteral("1"));
    environment.insert(Texts::kEnvSupportDir, supportFolder());
    const QDir native(QDir(resources()).filePath(Texts::kNativeFolder));
    if (IsExecutableFile(native.filePath(Texts::kNativeEngine)) ||
        IsExecutableFile(native.filePath(Texts::kNativeProbe))) {
        environment.insert(Texts::kEnvNative, native.path());
    }
    return environment;
}

// Starts the script and returns without waiting for it to end; lines arrive later through the
// event loop. The handlers are tied to the process and not to the model, so callbacks that use the
// model must check that it still exists, as those of detectNative and inspect do with a QPointer.
void LauncherModel::runPort(const QStringList& arguments, LineAction onLine, ExitAction onExit) {
    // Not owned by the model: a query runs to its end even when the model is gone.
    auto* process = new QProcess(QCoreApplication::instance());
    prepareStarter(*process, arguments);

    // Shared by both handlers below, so text left unfinished by one read is completed by the next
    // or flushed at the end.
    struct Stream {
        Utf8Chunks decoder;
        LineBuffer lines;
    };
    auto stream = std::make_shared<Stream>();
    connect(process, &QProcess::readyRead, process, [process, stream, onLine] {
        const QString text = stream->decoder.take(process->readAll());
        for (const QString& line : stream->lines.take(text)) {
            onLine(line);
        }
    });
    connect(process, &QProcess::finished, process,
            [process, stream, onLine, onExit](int code, QProcess::ExitStatus exitStatus) {
                // Output still waiting at exit is read first, so onExit runs after the last line
                // has been delivered.
                QStringList lines = stream->lines.take(stream->decoder.take(process->readAll()));
                stream->decoder.finish();
                // The last line counts even when the script ended it without a line feed.
                lines += stream->lines.finish();
                for (const QString& line : lines) {
                    onLine(line);
                }
                if (onExit) {
                    onExit(terminationStatus(code, exitStatus == QProcess::CrashExit));
                }
                // Deletion is deferred because this code runs inside one of the process's own
                // signals.
                process->deleteLater();
            });
    process->start();
    if (!process->waitForStarted()) {
        const QString error = process->errorString();
        // The handlers are removed before the failure is reported, so onExit cannot be called a
        // second time. In this case it runs before runPort returns, with 1 as the exit code.
        process->disconnect();
        process->deleteLater();
        setStatus(Texts::kCannotStartLauncher + error);
        if (onExit) {
            onExit(1);
        }
    }
}

void LauncherModel::detectNative() {
    const QPointer<LauncherModel> model(this);
    runPort(
        {QStringLiteral("--native-status")},
        [model](const QString& line) {
            if (model) {
                // The prefix `native` plus a tab is 7 characters long, so a longer line carries a
                // value, while the bare prefix means there is no engine.
                model->setNativeReady(line.startsWith(QLatin1String("native\t")) &&
                                      line.size() > 7);
            }
        },
        [model](int) {
            if (!model) {
                return;
            }
            // Set when the probe ends, whatever its exit code, so that finishInspect can tell a
            // missing engine from a probe that is still running.
            model->nativeProbed_ = true;
            if (!model->nativeReady_) {
                model->setStatus(Texts::kMissingEngine);
            }
        });
}

// Checks the dump folder here and leaves its contents to the script. Each early return first marks
// all games unavailable, so no row keeps a verdict from a previous folder. Otherwise the reply
// comes line by line to applyInspectLine, and finishInspect sums it up.
void LauncherModel::inspect() {
    const auto noGames = [this] {
        QList<GameRow> rows = games_;
        for (GameRow& row : rows) {
            row.available = false;
            row.note.clear();
        }
        setGames(rows);
    };
    if (!dumpURL_) {
        noGames();
        setStatus(lostDump_ ? Texts::kDumpGone.arg(*lostDump_) : Texts::kChooseDumpFolder);
        return;
    }
    // A folder the launcher cannot list would read as one without the games.
    const QFileInfo dump(*dumpURL_);
    if (!dump.exists()) {
        noGames();
        setStatus(Texts::kDumpGone.arg(*dumpURL_));
        return;
    }
    // For a folder, the executable permission is the right to reach the entries inside it, which
    // is needed besides the right to list them.
    if (!dump.isDir() || !dump.isReadable() || !dump.isExecutable()) {
        noGames();
        setStatus(Texts::kDumpUnreadable.arg(*dumpURL_));
        return;
    }
    QStringList arguments{QStringLiteral("--inspect"), QStringLiteral("--dump"), *dumpURL_};
    if (updateURL_) {
        arguments << QStringLiteral("--update") << *updateURL_;
    }
    const QPointer<LauncherModel> model(this);
    runPort(
        arguments,
        [model](const QString& line) {
            if (model) {
                model->applyInspectLine(line);
            }
        },
        [model](int) {
            if (model) {
                model->finishInspect();
            }
        });
}

// Reads one tab-separated reply line: a known key with its value, or a game's id with its verdict
// in the third field and what is missing in the fourth. Empty fields are kept so that these
// positions hold. Lines without a tab are skipped, as merged error output can contain such text.
void LauncherModel::applyInspectLine(const QString& line) {
    const QStringList fields = line.split(u'\t', Qt::KeepEmptyParts);
    if (fields.size() < 2) {
        return;
    }
    const QString& key = fields[0];
    if (key == QLatin1String("native")) {
        setNativeReady(!fields[1].isEmpty());
    } else if (key == QLatin1String("version")) {
        setGameVersion(fields[1]);
    } else if (key == QLatin1String("title")) {
        setTitleID(fields[1]);
    } else if (key == QLatin1String("update")) {
        // A folder found by the script is taken only if none is set and the user has not cleared
        // it. It is adopted without being stored, so the saved choice stays the user's own.
        if (!updateURL_ && !ignoredUpdate_ && !fields[1].isEmpty()) {
            adoptUpdate(fields[1], false);
        }
    } else {
        QList<GameRow> rows = games_;
        for (GameRow& row : rows) {
            if (row.id != key) {
                continue;
            }
            // For example, a row's id followed by two fields, the second not kReplyYes, and then
            // `data.bin` gives a note naming `data.bin`; an id with a single further field gives
            // the general note.
            row.available = fields.size() > 2 && fields[2] == Texts::kReplyYes;
            if (row.available) {
                row.note.clear();
            } else if (fields.size() > 3 && !fields[3].isEmpty()) {
                row.note = Texts::kMissingPrefix + fields[3];
            } else {
                row.note = Texts::kMissingFiles;
            }
        }
        setGames(rows);
    }
}

// With three rows, three available asks for a choice, one or two report missing files, and none
// says that the folder is not the collection.
void LauncherModel::finishInspect() {
    qsizetype available = 0;
    for (const GameRow& row : games_) {
        available += row.available ? 1 : 0;
    }
    // Without the engine no game can start, whatever the dump holds; the
    // probe's verdict is not replaced by the dump's.
    if (nativeProbed_ && !nativeReady_) {
        setStatus(Texts::kMissingEngine);
    } else if (available == games_.size()) {
        setStatus(Texts::kChooseGame);
    } else if (available > 0) {
        setStatus(Texts::kSomeFilesMissing);
    } else {
        setStatus(Texts::kNotCollectionDump);
    }
}

} // namespace Launcher
