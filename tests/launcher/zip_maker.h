// Writes zips for the self-update tests, links and modes included.
#pragma once

#include <sys/stat.h>

#include <QByteArray>
#include <QList>
#include <QString>

namespace Launcher::Testing {

struct ZipEntry {
    QString name; // a folder's name ends in "/"
    QByteArray data; // a link's target
    unsigned mode = S_IFREG | 0644;
};

inline ZipEntry zipLink(const QString& name, const QByteArray& target) {
    return {name, target, S_IFLNK | 0777};
}

bool writeZip(const QString& path, const QList<ZipEntry>& entries);

// Every file, folder and link under `folder` as zip entries, named below
// `prefix` (for instance "Tobin.app/").
QList<ZipEntry> entriesOf(const QString& folder, const QString& prefix);

} // namespace Launcher::Testing
