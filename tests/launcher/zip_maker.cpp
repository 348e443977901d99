/*
 * Builds zip files from a list of in-memory entries and can make such a list from a folder on
 * disk. The walk records each path's contents or link target along with its raw Unix mode, and the
 * writer stores that mode beside the entry so that links and permissions survive packing.
 */
#include "zip_maker.h"

#include <unistd.h>
#include <zip.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace Launcher::Testing {

bool writeZip(const QString& path, const QList<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive =
        zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        return false;
    }
    for (const ZipEntry& entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        zip_int64_t index = -1;
        if (entry.name.endsWith(u'/')) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, entry.data.constData(), entry.data.size(), 0);
            index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                // A successful zip_file_add takes over the source, so it is freed here only after
                // a failure.
                zip_source_free(source);
            }
        }
        if (index < 0 || zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                                           entry.mode << 16) != 0) {
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

QList<ZipEntry> entriesOf(const QString& folder, const QString& prefix) {
    QList<ZipEntry> entries{{prefix, {}, S_IFDIR | 0755}};
    // System also lists links whose target is missing. Without FollowSymlinks the walk doesn't
    // descend into linked folders.
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo info(walk.next());
        const QString name = prefix + QDir(folder).relativeFilePath(info.filePath());
        struct stat status {};
        ::lstat(QFile::encodeName(info.filePath()).constData(), &status);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlink(QFile::encodeName(info.filePath()).constData(),
                                              target, sizeof target);
            // readlink adds no terminating zero, so the length it returns bounds the target.
            entries.append(zipLink(name, QByteArray(target, length > 0 ? length : 0)));
        } else if (S_ISDIR(status.st_mode)) {
            entries.append({name + u'/', {}, status.st_mode});
        } else {
            QFile file(info.filePath());
            file.open(QIODevice::ReadOnly);
            entries.append({name, file.readAll(), status.st_mode});
        }
    }
    return entries;
}

} // namespace Launcher::Testing
