// The real desktop implementations of the launcher's platform interfaces.
#pragma once

#include <memory>

#include "platform.h"

class QSettings;

namespace Launcher {

// User defaults in a QSettings store.
class SettingsDefaults final : public UserDefaults {
public:
    // The application's own store.
    SettingsDefaults();
    // An INI file at `path` (tests).
    explicit SettingsDefaults(const QString& path);
    ~SettingsDefaults() override;

    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;

private:
    std::unique_ptr<QSettings> settings_;
};

// A bookmark is the folder's path; it resolves while the folder exists.
// Desktop file systems have no access scopes, so opening and closing one
// does nothing.
class PathBookmarks final : public Bookmarks {
public:
    std::optional<QByteArray> create(const QString& folder, bool scoped) override;
    std::optional<QString> resolve(const QByteArray& bookmark, bool scoped) override;
    void startAccess(const QString&) override {}
    void stopAccess(const QString&) override {}
};

// The resources folder "Resources" and the information file "Info.json" (one
// JSON object) beside the executable, or in the given folder.
class FolderBundle final : public Bundle {
public:
    explicit FolderBundle(const QString& folder);
    std::optional<QString> resourceFolder() const override;
    QVariant infoValue(const QString& key) const override;

private:
    QString folder_;
    QVariantMap info_;
};

// Processes of the current user from /proc: the name is the process name, the
// identifier the path of its executable.
class DesktopWorkspace final : public Workspace {
public:
    bool openFolder(const QString& folder) override;
    void openLink(const QString& url) override;
    QList<RunningApplication> runningApplications() override;
};

// The engine runs natively on x86-64 Linux: nothing to translate.
class LinuxMachineChecks final : public MachineChecks {
public:
    bool osSupported() override { return true; }
    bool machineSupported() override;
    bool translationPresent() override { return true; }
};

class ProcessPrivilegedRunner final : public PrivilegedRunner {
public:
    void run(const QString& program, const QStringList& arguments, Done done) override;
};

class MessageBoxAlerts final : public Alerts {
public:
    int run(const AlertRequest& alert) override;
};

class FileDialogFolderPanel final : public FolderPanel {
public:
    // Qt's own dialog rather than the desktop's, in a window titled as the
    // request says, with the message above the folders: a desktop's dialog
    // has no place for a message but its title, which is cut short there.
    // It starts in the request's folder, or the nearest folder above it
    // that still exists.
    std::optional<QString> chooseFolder(const FolderRequest& request) override;
};

class FileDialogSavePanel final : public SavePanel {
public:
    void begin(const SaveRequest& request, Done done) override;
};

class SystemClipboard final : public Clipboard {
public:
    void setText(const QString& text) override;
};

// The real platform of the application, with `bundleFolder` holding the
// resources and the information file.
Platform DesktopPlatform(const QString& bundleFolder);

} // namespace Launcher
