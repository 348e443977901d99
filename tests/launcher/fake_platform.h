// A fixture that builds a model over fakes of the platform seams, with its
// support folder, resources and user defaults in a temporary folder.
#pragma once

#include <ostream>
#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "fake_seams.h"
#include "launcher_model.h"
#include "platform_desktop.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace LauncherTest {

using namespace Launcher;

// The fakes are shared pointers held both here and in `platform`, so a test can script or read a
// fake after the model is built. The model is built on the first model() call, which leaves a test
// room to change `platform` or write files before that.
class LauncherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        // Has to be set before the model is built, as supportFile() expects the support folder
        // under this data folder. The variable belongs to the whole process, so each test's SetUp
        // points it at its own folder.
        qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
        bundle->resources = root.filePath(QStringLiteral("Resources"));
        QDir().mkpath(*bundle->resources);
        platform.alerts = alerts;
        platform.folderPanel = panel;
        platform.bookmarks = bookmarks;
        // Lives in a file and outlasts resetModel(), so a second model reads what the first one
        // stored.
        platform.defaults =
            std::make_shared<SettingsDefaults>(root.filePath(QStringLiteral("defaults.ini")));
        platform.workspace = workspace;
        platform.bundle = bundle;
        platform.machine = machine;
        platform.privileged = privileged;
        platform.clipboard = clipboard;
        platform.savePanel = savePanel;
        platform.timing = {std::chrono::milliseconds(20), std::chrono::milliseconds(30),
                           std::chrono::milliseconds(10)};
    }

    // The reference is good until resetModel(); the next call after that builds a new model over
    // the same platform and files.
    LauncherModel& model() {
        if (!model_) {
            model_ = std::make_unique<LauncherModel>(platform);
        }
        return *model_;
    }
    void resetModel() { model_.reset(); }

    QString path(const QString& relative) const { return root.filePath(relative); }
    QString supportFile(const QString& name) const { return path(QStringLiteral("data/TobinVarrowCollection/") + name); }

    // Creates the parent folders and truncates a file that is already there, keeping its
    // permissions. A failed assertion returns from this function alone, so the calling test goes
    // on.
    static void writeFile(const QString& file, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    static QByteArray readFile(const QString& file) {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // A stand-in interpreter: records its arguments (one a line) and
    // environment in record/, then runs behaviour.sh from its folder with the
    // script path as $1 and the launcher's arguments after it.
    void installInterpreter(const QByteArray& behaviour) {
        // Three steps up from python/bin is the temporary folder, where record/ goes. The shell's
        // process number ends each file name, so that runs do not overwrite one another.
        // behaviour.sh is sourced, not started, so it can use $here and $record, and its exit ends
        // the interpreter.
        const QString bin = path(QStringLiteral("Resources/python/bin"));
        writeFile(bin + QStringLiteral("/python3"),
                  "#!/bin/sh\n"
                  "here=\"$(dirname \"$0\")\"\n"
                  "record=\"$here/../../../record\"\n"
                  "mkdir -p \"$record\"\n"
                  "printf '%s\\n' \"$@\" > \"$record/args.$$\"\n"
                  "env > \"$record/env.$$\"\n"
                  ". \"$here/behaviour.sh\"\n");
        // writeFile() leaves a new file without the right to execute.
        QFile::setPermissions(bin + QStringLiteral("/python3"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(bin + QStringLiteral("/behaviour.sh"), behaviour);
    }

    void clearRecords() { QDir(path(QStringLiteral("record"))).removeRecursively(); }

    // The arguments and environment lines of the one recorded run.
    QStringList recorded(const QString& kind) const {
        const QDir record(path(QStringLiteral("record")));
        const QStringList files = record.entryList({kind + QStringLiteral(".*")}, QDir::Files);
        // Two runs since the last clearRecords() give an empty list just as none does, so a test
        // clears before the run it checks.
        if (files.size() != 1) {
            return {};
        }
        return QString::fromUtf8(readFile(record.filePath(files.first())))
            .split(u'\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir root;
    Platform platform;
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakeFolderPanel> panel = std::make_shared<FakeFolderPanel>();
    std::shared_ptr<FakeBookmarks> bookmarks = std::make_shared<FakeBookmarks>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeBundle> bundle = std::make_shared<FakeBundle>();
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    std::shared_ptr<FakePrivileged> privileged = std::make_shared<FakePrivileged>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeSavePanel> savePanel = std::make_shared<FakeSavePanel>();

private:
    // Declared last and so destroyed first, while the platform and the temporary folder still
    // exist.
    std::unique_ptr<LauncherModel> model_;
};

} // namespace LauncherTest
