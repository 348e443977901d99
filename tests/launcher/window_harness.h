// A launcher over fake seams for the window tests: support folder, user
// defaults and resources in a temporary folder, and a stand-in interpreter
// that reports the engine, finds all three games in any dump and plays a
// game by sleeping until it is stopped.
#pragma once

#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "fake_seams.h"
#include "launcher_model.h"
#include "platform_desktop.h"
#include "port_settings.h"
#include "texts.h"
#include "window_opener.h"

namespace LauncherTest {

// Sets up what a launcher needs before one exists: the constructor fills the platform with the
// fakes below, and a test then builds its model or application from that platform. The test keeps
// the typed pointers to the same fakes, so it can answer a panel or read what was recorded. The
// data folder is set through the environment of the whole process, so the harness built last
// decides it.
struct WindowHarness {
    WindowHarness() {
        qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
        bundle->resources = root.filePath(QStringLiteral("Resources"));
        bundle->info.insert(Texts::kVersionKey, QStringLiteral("1.4.0"));
        // The script chooses its answer by its second argument. It reports f3 as lacking f3data,
        // so an inspection ends with two playable games and one that is not.
        writeFile(root.filePath(QStringLiteral("Resources/python/bin/python3")),
                  "#!/bin/sh\n"
                  "case \"$2\" in\n"
                  "--native-status) printf 'native\\t/engine\\n' ;;\n"
                  "--inspect) printf 'version\\t01.02\\ntitle\\tCUSA00000\\n"
                  "f1\\tx\\tyes\\nf2\\tx\\tyes\\nf3\\tx\\tno\\tf3data\\n' ;;\n"
                  "*) exec sleep 30 ;;\n"
                  "esac\n");
        // A file written through QFile is not executable by itself, and the script is started as a
        // program.
        QFile::setPermissions(root.filePath(QStringLiteral("Resources/python/bin/python3")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        platform.alerts = alerts;
        platform.folderPanel = panel;
        platform.bookmarks = std::make_shared<PathBookmarks>();
        platform.defaults =
            std::make_shared<SettingsDefaults>(root.filePath(QStringLiteral("defaults.ini")));
        platform.workspace = workspace;
        platform.bundle = bundle;
        platform.machine = machine;
        platform.privileged = std::make_shared<FakePrivileged>();
        platform.clipboard = clipboard;
        platform.savePanel = savePanel;
        platform.timing = {std::chrono::milliseconds(20), std::chrono::milliseconds(30),
                           std::chrono::milliseconds(10)};
        QDir().mkpath(dump());
    }

    // Creates the parent folders first and replaces what the file held. A file that cannot be
    // opened is passed over silently.
    static void writeFile(const QString& file, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(bytes);
        }
    }

    QString dump() const { return root.filePath(QStringLiteral("Collection")); }
    QString settingsFile() const {
        return root.filePath(QStringLiteral("data/TobinVarrowCollection/launcher.json"));
    }
    // The record as launcher.json holds it now.
    Launcher::PortSettings stored() const {
        QFile file(settingsFile());
        if (!file.open(QIODevice::ReadOnly)) {
            // A missing or undecodable file reads as the default record, so a check against a
            // default value does not prove that anything was written.
            return {};
        }
        return DecodeSettings(file.readAll()).value_or(Launcher::PortSettings{});
    }

    // Declared first and so destroyed last: the folder is removed after the fakes and the platform
    // are gone.
    QTemporaryDir root;
    Platform platform;
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakeFolderPanel> panel = std::make_shared<FakeFolderPanel>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeBundle> bundle = std::make_shared<FakeBundle>();
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeSavePanel> savePanel = std::make_shared<FakeSavePanel>();
};

// Records the windows a content asks for.
struct RecordingOpener final : Launcher::Ui::WindowOpener {
    // The scene and its value for each request, oldest first.
    QList<QPair<QString, std::optional<QString>>> opened;
    void openWindow(const QString& scene, const std::optional<QString>& value) override {
        opened.append({scene, value});
    }
};

} // namespace LauncherTest
