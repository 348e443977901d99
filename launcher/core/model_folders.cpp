// The dump and update folders: choosing, narrowing, remembering, adopting.
#include <QDir>
#include <QFileInfo>

#include "launcher_model.h"
#include "texts.h"

namespace Launcher {
namespace {

bool Holds(const QString& folder, const QString& entry) {
    return QFileInfo::exists(QDir(folder).filePath(entry));
}

// Gives two spellings of a path the same form for comparison: `/g/x/../` and `/g` both become
// `/g`.
QString Standardized(const QString& folder) {
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

} // namespace

// Looks for kEboot in the folder itself, then in its kUroot, then in its direct entries. A single
// match among the entries is taken; with none or several the folder comes back unchanged, so
// callers must still test the result with Holds.
QString LauncherModel::resolveFolder(const QString& folder) {
    if (Holds(folder, Texts::kEboot)) {
        return folder;
    }
    const QString uroot = QDir(folder).filePath(Texts::kUroot);
    if (Holds(uroot, Texts::kEboot)) {
        return uroot;
    }
    const QDir dir(folder);
    QStringList holding;
    for (const QString& entry :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (Holds(dir.filePath(entry), Texts::kEboot)) {
            holding.append(dir.filePath(entry));
        }
    }
    return holding.size() == 1 ? holding.constFirst() : folder;
}

void LauncherModel::adoptFolder(std::optional<QString>& url, const QString& folder) {
    if (url) {
        platform_.bookmarks->stopAccess(*url);
    }
    // Access begins before resolveFolder, which has to look inside the folder.
    platform_.bookmarks->startAccess(folder);
    url = resolveFolder(folder);
}

// The folder is adopted even if kEboot is not found; the alert only informs. Restoring passes
// false for announce, so no alert appears then.
void LauncherModel::adoptDump(const QString& folder, bool announce) {
    lostDump_.reset();
    adoptFolder(dumpURL_, folder);
    setDumpPath(dumpURL_);
    if (announce && !Holds(*dumpURL_, Texts::kEboot)) {
        platform_.alerts->run(
            {AlertRequest::Style::Warning, Texts::kNotTheDump, Texts::kNotTheDumpInfo, {}});
    }
}

void LauncherModel::adoptUpdate(const QString& folder, bool fromUser) {
    adoptFolder(updateURL_, folder);
    setUpdatePath(updateURL_);
    // An update needs both entries, and the alert is kept for folders the user picked, not those
    // restored or found by the script.
    if (fromUser && (!Holds(*updateURL_, Texts::kEboot) || !Holds(*updateURL_, Texts::kParamSfo))) {
        platform_.alerts->run(
            {AlertRequest::Style::Warning, Texts::kNotAnUpdate, Texts::kNotAnUpdateInfo, {}});
    }
}

// Tries the two flags in the same order as storeBookmark. An empty result can mean that nothing
// was stored or that the folder could not be found; restoreFolders tells these apart by looking at
// the stored value.
std::optional<QString> LauncherModel::resolveBookmark(const QString& bookmarkKey) const {
    const QVariant data = platform_.defaults->value(bookmarkKey);
    if (!data.isValid()) {
        return std::nullopt;
    }
    const QByteArray bookmark = data.toByteArray();
    auto folder = platform_.bookmarks->resolve(bookmark, true);
    return folder ? folder : platform_.bookmarks->resolve(bookmark, false);
}

// The plain path is a fallback that only gives the folder panel a starting point; restoreFolders
// does not adopt a folder from it.
std::optional<QString> LauncherModel::lastChosen(const QString& bookmarkKey,
                                                 const QString& pathKey) const {
    if (auto folder = resolveBookmark(bookmarkKey)) {
        return folder;
    }
    const QString path = platform_.defaults->value(pathKey).toString();
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

void LauncherModel::chooseDump() {
    const auto chosen = platform_.folderPanel->chooseFolder(
        {Texts::kGameFolder, Texts::kChoosePrompt, Texts::kChooseDumpMessage,
         lastChosen(Texts::kDumpBookmark, Texts::kDumpPath)});
    if (!chosen) {
        return;
    }
    // The folder is stored as chosen, before narrowing, so a restore runs resolveFolder on it
    // again.
    storeBookmark(Texts::kDumpBookmark, Texts::kDumpPath, *chosen);
    adoptDump(*chosen, true);
    // A new dump lifts an earlier clearing, so the inspection that follows may adopt an update
    // folder again.
    ignoredUpdate_ = false;
    inspect();
}

void LauncherModel::chooseUpdate() {
    // Without an update folder of its own the panel starts at the game's
    // folder, which the update is often dumped beside.
    auto start = lastChosen(Texts::kUpdateBookmark, Texts::kUpdatePath);
    if (!start) {
        start = lastChosen(Texts::kDumpBookmark, Texts::kDumpPath);
    }
    const auto chosen = platform_.folderPanel->chooseFolder(
        {Texts::kUpdateFolder, Texts::kChoosePrompt, Texts::kChooseUpdateMessage, start});
    if (!chosen) {
        return;
    }
    // Refused before anything is stored or adopted, so an earlier update folder remains in force.
    if (dumpURL_ && Standardized(*chosen) == Standardized(*dumpURL_)) {
        platform_.alerts->run(
            {AlertRequest::Style::Warning, Texts::kUpdateIsDump, Texts::kUpdateIsDumpInfo, {}});
        return;
    }
    storeBookmark(Texts::kUpdateBookmark, Texts::kUpdatePath, *chosen);
    ignoredUpdate_ = false;
    adoptUpdate(*chosen, true);
    inspect();
}

void LauncherModel::clearUpdate() {
    if (updateURL_) {
        platform_.bookmarks->stopAccess(*updateURL_);
    }
    updateURL_.reset();
    setUpdatePath(std::nullopt);
    // Must be set before inspect, or the script's reply could bring an update folder straight
    // back. Removing both stored values keeps the cleared folder from returning at the next
    // restore.
    ignoredUpdate_ = true;
    platform_.defaults->remove(Texts::kUpdateBookmark);
    platform_.defaults->remove(Texts::kUpdatePath);
    inspect();
}

void LauncherModel::storeBookmark(const QString& bookmarkKey, const QString& pathKey,
                                  const QString& folder) {
    auto bookmark = platform_.bookmarks->create(folder, true);
    if (!bookmark) {
        bookmark = platform_.bookmarks->create(folder, false);
    }
    if (bookmark) {
        platform_.defaults->setValue(bookmarkKey, *bookmark);
    }
    // Stored whether or not a bookmark could be made; it also supplies the name shown for a lost
    // dump.
    platform_.defaults->setValue(pathKey, folder);
}

// Adopts what can be resolved but starts no inspection, so that is left to the caller. A stored
// dump that no longer resolves goes to lostDump_, which inspect puts in the status line.
void LauncherModel::restoreFolders() {
    if (const auto dump = resolveBookmark(Texts::kDumpBookmark)) {
        adoptDump(*dump, false);
    } else if (!dumpURL_ && platform_.defaults->value(Texts::kDumpBookmark).isValid()) {
        // A remembered folder that was moved, renamed or removed is named in
        // the status line rather than dropped without a word.
        QString remembered = platform_.defaults->value(Texts::kDumpPath).toString();
        if (remembered.isEmpty()) {
            remembered = QString::fromUtf8(platform_.defaults->value(Texts::kDumpBookmark).toByteArray());
        }
        lostDump_ = remembered;
    }
    if (const auto update = resolveBookmark(Texts::kUpdateBookmark)) {
        adoptUpdate(*update, false);
    }
}

void LauncherModel::openSaveFolder() {
    const QString saves = QDir(supportFolder()).filePath(Texts::kSavesFolder);
    // Creates missing parent folders as well and accepts a folder that already exists, so the
    // first use works before any save has been written.
    QDir().mkpath(saves);
    if (!platform_.workspace->openFolder(saves)) {
        setStatus(Texts::kNoFolderOpener.arg(saves));
    }
}

} // namespace Launcher
