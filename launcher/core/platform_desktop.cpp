/*
 * Implements the launcher's platform interfaces with Qt widgets, QSettings, QProcess and Linux's
 * /proc, and DesktopPlatform() assembles them into one Platform. Alerts and the folder chooser
 * block in a nested event loop and return their answer directly. The save panel and the tool
 * runner answer through a callback instead, and their heap objects have no parent and arrange
 * their own deletion. Remembered folders are plain paths that are checked again whenever they are
 * resolved.
 */
#include "platform_desktop.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>

#include "text_stream.h"
#include "texts.h"

namespace Launcher {

// Pieces are compared whole, with case and spaces: "a,rosetta" matches, but "a, rosetta" and
// "rosetta2" do not.
bool SimulateMissingRosetta(const QString& value) {
    return value.split(u',', Qt::SkipEmptyParts).contains(Texts::kSimulateRosettaPiece);
}

// The same text serves as organisation and application name, which together decide where the store
// lies; changing it would leave saved values behind.
SettingsDefaults::SettingsDefaults()
    : settings_(std::make_unique<QSettings>(Texts::kDefaultSupportFolder,
                                            Texts::kDefaultSupportFolder)) {}

SettingsDefaults::SettingsDefaults(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

// Defined here because the header only declares QSettings, and unique_ptr needs the complete type
// to delete it.
SettingsDefaults::~SettingsDefaults() = default;

QVariant SettingsDefaults::value(const QString& key) const {
    // A key that was never stored gives an invalid variant.
    return settings_->value(key);
}

void SettingsDefaults::setValue(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    // Written out at once rather than when the event loop next gets to it, so the value survives
    // an abrupt end of the launcher.
    settings_->sync();
}

void SettingsDefaults::remove(const QString& key) {
    settings_->remove(key);
    settings_->sync();
}

std::optional<QByteArray> PathBookmarks::create(const QString& folder, bool) {
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    // Made absolute against the current folder, so the bookmark still means the same place when
    // the launcher is next started from elsewhere. Whether the folder exists is left to resolve().
    return QFileInfo(folder).absoluteFilePath().toUtf8();
}

std::optional<QString> PathBookmarks::resolve(const QByteArray& bookmark, bool) {
    const auto path = DecodeUtf8(bookmark);
    // A path that now leads to a file is refused like a missing one; a symbolic link to a folder
    // is accepted, as QFileInfo follows it.
    if (!path || path->isEmpty() || !QFileInfo(*path).isDir()) {
        return std::nullopt;
    }
    return *path;
}

// Reads the information file once; later changes to it are not seen. A missing or malformed file,
// or one whose top level is no object, leaves the map empty, and infoValue() then returns invalid
// variants.
FolderBundle::FolderBundle(const QString& folder) : folder_(folder) {
    QFile file(QDir(folder_).filePath(QStringLiteral("Info.json")));
    if (file.open(QIODevice::ReadOnly)) {
        info_ = QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
    }
}

std::optional<QString> FolderBundle::resourceFolder() const {
    const QString resources = QDir(folder_).filePath(QStringLiteral("Resources"));
    if (!QFileInfo(resources).isDir()) {
        return std::nullopt;
    }
    return resources;
}

QVariant FolderBundle::infoValue(const QString& key) const {
    return info_.value(key);
}

bool DesktopWorkspace::openFolder(const QString& folder) {
    // fromLocalFile() keeps characters such as # and % as part of the path, where parsing it as an
    // address would give them a meaning.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void DesktopWorkspace::openLink(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
}

// Lists processes, whether or not they have a window, so the launcher's window watch really
// follows the engine's process. Each call reads /proc anew.
QList<RunningApplication> DesktopWorkspace::runningApplications() {
    QList<RunningApplication> applications;
    const QDir proc(QStringLiteral("/proc"));
    const uint user = getuid();
    for (const QFileInfo& entry : proc.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        // Process folders are named by their number: "1234" passes, while "sys" or "self" does
        // not.
        entry.fileName().toULongLong(&numeric);
        if (!numeric || entry.ownerId() != user) {
            continue;
        }
        QFile comm(entry.filePath() + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly)) {
            continue; // the process ended meanwhile
        }
        RunningApplication application;
        // The kernel ends the name with a line feed, which trimming removes, and cuts it to 15
        // characters, so a longer search text could never match.
        application.localizedName = QString::fromUtf8(comm.readAll()).trimmed();
        // Stays empty when the link cannot be read; the process is listed all the same.
        application.bundleIdentifier = QFileInfo(entry.filePath() + QStringLiteral("/exe")).symLinkTarget();
        applications.append(application);
    }
    return applications;
}

bool LinuxMachineChecks::machineSupported() {
    utsname name{};
    // A failing uname() counts as unsupported, as does another architecture such as "aarch64".
    return uname(&name) == 0 && QLatin1String(name.machine) == QLatin1String("x86_64");
}

void ProcessPrivilegedRunner::run(const QString& program, const QStringList& arguments,
                                  Done done) {
    // Without a parent the process outlives this call and must delete itself on both paths, after
    // it finished or after it failed to start.
    auto* process = new QProcess;
    // Merging lets the single readAll() below return standard output and error output in the order
    // they arrived.
    process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(process, &QProcess::finished, process,
                     [process, done](int code, QProcess::ExitStatus) {
                         const QString output =
                             DecodeUtf8(process->readAll()).value_or(QString());
                         process->deleteLater();
                         done(code, output);
                     });
    process->start(program, arguments);
    // Blocks the calling thread until the tool has started or failed to.
    if (!process->waitForStarted()) {
        const QString error = process->errorString();
        // Detached first, so the handler above cannot call `done` a second time.
        process->disconnect();
        process->deleteLater();
        done(0, error);
    }
}

int MessageBoxAlerts::run(const AlertRequest& alert) {
    QMessageBox box;
    switch (alert.style) {
    case AlertRequest::Style::Informational: box.setIcon(QMessageBox::Information); break;
    case AlertRequest::Style::Warning: box.setIcon(QMessageBox::Warning); break;
    case AlertRequest::Style::Critical: box.setIcon(QMessageBox::Critical); break;
    }
    box.setText(alert.message);
    box.setInformativeText(alert.informative);
    if (!alert.accessoryText.isEmpty()) {
        auto* text = new QPlainTextEdit(alert.accessoryText, &box);
        text->setReadOnly(true);
        text->setFixedSize(440, 160);
        text->setFont(QFont(text->font().family(), 12));
        // The message box lays itself out in a grid, and rowCount() is the index of the first free
        // row: with rows 0 to 2 it is 3. The text goes there, across all columns.
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
            grid->addWidget(text, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons) {
        // The list is empty only for the first title, which thus becomes the accepting button. Qt
        // may arrange buttons by role, so the list, not the screen, keeps the request's order.
        buttons.append(box.addButton(title, buttons.isEmpty() ? QMessageBox::AcceptRole
                                                              : QMessageBox::RejectRole));
    }
    box.exec();
    // With no button added, Qt shows its own OK button, which is not in the list; any way of
    // closing then gives 0.
    if (buttons.isEmpty()) {
        return 0;
    }
    // indexOf() gives -1 when the clicked button is none of the request's.
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

namespace {

// The folder itself when it exists, else the nearest folder above it that
// does; none for a relative path or when none exists.
std::optional<QString> ExistingFolder(const std::optional<QString>& folder) {
    if (!folder || !QDir::isAbsolutePath(*folder)) {
        return std::nullopt;
    }
    // Cleaning removes a trailing slash, which would otherwise make the first step up yield the
    // same folder.
    QString candidate = QDir::cleanPath(*folder);
    while (!QFileInfo(candidate).isDir()) {
        const QString parent = QFileInfo(candidate).path();
        // The root is its own parent, so the climb ends there. With only /data present,
        // /data/old/dump goes to /data/old and then to /data.
        if (parent == candidate) {
            return std::nullopt;
        }
        candidate = parent;
    }
    return candidate;
}

} // namespace

std::optional<QString> FileDialogFolderPanel::chooseFolder(const FolderRequest& request) {
    QDialog window;
    window.setWindowTitle(request.title);
    auto* layout = new QVBoxLayout(&window);
    auto* message = new QLabel(request.message);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    layout->addWidget(message);
    auto* dialog = new QFileDialog(&window);
    // A part of the window rather than a dialog of its own, which stays
    // hidden until it is shown.
    dialog->setWindowFlags(Qt::Widget);
    // Only Qt's own dialog is a widget that can sit in another window's layout.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, request.prompt);
    if (const auto start = ExistingFolder(request.startFolder)) {
        dialog->setDirectory(*start);
    }
    layout->addWidget(dialog);
    dialog->show();
    // Finishing the embedded dialog ends the window's exec() with the same result; otherwise the
    // window would stay open after a choice.
    QObject::connect(dialog, &QFileDialog::finished, &window, &QDialog::done);
    if (window.exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog->selectedFiles().constFirst();
}

void FileDialogSavePanel::begin(const SaveRequest& request, Done done) {
    // A window of its own, not a sheet: the launcher keeps running while it
    // is open.
    auto* dialog = new QFileDialog(nullptr, request.title);
    // Nothing else owns the dialog, so it is deleted when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(request.fileFilter);
    if (request.startFolder) {
        dialog->setDirectory(*request.startFolder);
    }
    dialog->selectFile(request.fileName);
    // Runs for acceptance and cancelling alike, so `done` is told about either outcome.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
            done(files.constFirst());
        } else {
            done(std::nullopt);
        }
    });
    dialog->setModal(false);
    dialog->show();
}

void SystemClipboard::setText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

Platform DesktopPlatform(const QString& bundleFolder) {
    // Static, so the environment is read at the first call only and later platforms get the same
    // answer. The timing is left at its defaults.
    static const bool simulate =
        SimulateMissingRosetta(qEnvironmentVariable(Texts::kSimulateMissingVariable.toLatin1()));
    Platform platform;
    platform.alerts = std::make_shared<MessageBoxAlerts>();
    platform.folderPanel = std::make_shared<FileDialogFolderPanel>();
    platform.bookmarks = std::make_shared<PathBookmarks>();
    platform.defaults = std::make_shared<SettingsDefaults>();
    platform.workspace = std::make_shared<DesktopWorkspace>();
    platform.bundle = std::make_shared<FolderBundle>(bundleFolder);
    platform.machine = std::make_shared<LinuxMachineChecks>();
    platform.privileged = std::make_shared<ProcessPrivilegedRunner>();
    platform.clipboard = std::make_shared<SystemClipboard>();
    platform.savePanel = std::make_shared<FileDialogSavePanel>();
    platform.simulateMissingRosetta = simulate;
    return platform;
}

} // namespace Launcher
