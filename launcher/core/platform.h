// The desktop facilities the launcher uses, each behind a small interface so
// that the model can be driven by fakes in tests. The real implementations are
// in platform_desktop.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Launcher {

struct AlertRequest {
    enum class Style { Informational, Warning, Critical };
    Style style = Style::Warning;
    QString message{};
    QString informative{};
    // In order; empty means the alert's own OK button only.
    QStringList buttons{};
    // Read-only, scrolling text below the texts (release notes); empty: none.
    QString accessoryText{};
};

// Modal alerts on the main thread.
class Alerts {
public:
    virtual ~Alerts() = default;
    // Returns the index of the button pressed (0 for the lone OK button), or
    // -1 when the alert was dismissed otherwise.
    virtual int run(const AlertRequest& alert) = 0;
};

struct FolderRequest {
    // A short window title, such as the folder row's.
    QString title;
    // The text of the button that chooses.
    QString prompt;
    // What the folder must hold, shown in the panel.
    QString message;
    // The folder chosen last, where the panel starts; none lets it choose.
    std::optional<QString> startFolder;
};

// The modal folder chooser.
class FolderPanel {
public:
    virtual ~FolderPanel() = default;
    virtual std::optional<QString> chooseFolder(const FolderRequest& request) = 0;
};

// Persistent remembered folders. A bookmark here is the folder's path.
class Bookmarks {
public:
    virtual ~Bookmarks() = default;
    virtual std::optional<QByteArray> create(const QString& folder, bool scoped) = 0;
    virtual std::optional<QString> resolve(const QByteArray& bookmark, bool scoped) = 0;
    virtual void startAccess(const QString& folder) = 0;
    virtual void stopAccess(const QString& folder) = 0;
};

// The user defaults store.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual QVariant value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
};

struct RunningApplication {
    QString localizedName;
    QString bundleIdentifier;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // False when no program could be asked to show the folder.
    virtual bool openFolder(const QString& folder) = 0;
    // Opens a web address with the desktop's default handler for it.
    virtual void openLink(const QString& url) = 0;
    // The applications running for this user, in no particular order.
    virtual QList<RunningApplication> runningApplications() = 0;
};

// The application's resources folder and its information keys.
class Bundle {
public:
    virtual ~Bundle() = default;
    virtual std::optional<QString> resourceFolder() const = 0;
    // An invalid variant when the key is absent; the value keeps its type.
    virtual QVariant infoValue(const QString& key) const = 0;
};

// Whether this machine can run the engine.
class MachineChecks {
public:
    virtual ~MachineChecks() = default;
    virtual bool osSupported() = 0;
    virtual bool machineSupported() = 0;
    // The translation layer the engine needs is there.
    virtual bool translationPresent() = 0;
};

// Runs a system tool that may ask for administrator rights.
class PrivilegedRunner {
public:
    virtual ~PrivilegedRunner() = default;
    using Done = std::function<void(int status, const QString& output)>;
    // `done` runs later on the main thread with the exit status and the
    // combined output; when the tool cannot be started it runs before
    // returning, with status 0 and the error's description.
    virtual void run(const QString& program, const QStringList& arguments, Done done) = 0;
};

struct SaveRequest {
    QString title;
    QString fileName;
    // A file dialog name filter, such as "Plain text (*.txt)".
    QString fileFilter;
    // Where the panel starts; none lets it choose.
    std::optional<QString> startFolder;
};

// A save panel of its own window that does not block: `done` runs later on
// the main thread with the chosen file, or none when the player cancelled.
class SavePanel {
public:
    virtual ~SavePanel() = default;
    using Done = std::function<void(const std::optional<QString>& file)>;
    virtual void begin(const SaveRequest& request, Done done) = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString& text) = 0;
};

struct RunTiming {
    std::chrono::milliseconds logTail{400};
    std::chrono::milliseconds windowWatch{1000};
    std::chrono::milliseconds simulatedInstall{1000};
};

// Everything the model needs from its surroundings.
struct Platform {
    std::shared_ptr<Alerts> alerts;
    std::shared_ptr<FolderPanel> folderPanel;
    std::shared_ptr<Bookmarks> bookmarks;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Bundle> bundle;
    std::shared_ptr<MachineChecks> machine;
    std::shared_ptr<PrivilegedRunner> privileged;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<SavePanel> savePanel;
    RunTiming timing;
    // Makes the translation layer look missing (TVRC_SIMULATE_MISSING).
    bool simulateMissingRosetta = false;
};

// True when the comma-separated value holds the piece "rosetta" exactly.
bool SimulateMissingRosetta(const QString& value);

} // namespace Launcher
