// The rules by which engine output becomes the launcher's log pane text.
#pragma once

#include <optional>

#include <QHash>
#include <QString>
#include <QStringList>

namespace Launcher {

// Appends `text` to `remainder` and cuts it at every line break. Returns the
// pieces that are complete; an unfinished last piece stays in `remainder`.
QStringList CutLogText(QString& remainder, const QString& text);

// One piece in, one line or nothing out, by the log level and the count of
// earlier sightings in `seen` (emptied when it grows too large).
std::optional<QString> FilterLogLine(const QString& piece, const QString& level,
                                     QHash<QString, qint64>& seen);

// Appends `lines` to `log` and keeps the log within its cap, cut on a line
// boundary when there is one.
void AppendToLog(QString& log, const QString& lines);

} // namespace Launcher
