// Unpacks a release zip into a folder, standing in for `ditto -x -k`. Nothing
// is written outside the folder: entries with absolute paths or ".." parts,
// entries reached through a link, and links pointing out (followed through
// the links they meet) are refused, as is content past a size bound.
#pragma once

#include <optional>

#include <QString>
#include <QtGlobal>

namespace Launcher {

// What a release may unpack to: kUnpackRatio times its zip's size as the
// feed declared it. A launcher's files shrink to a half or a third in a zip;
// a zip that grows more than sixteenfold is not a release. The size comes
// from the feed: it counts only up to kMaxZipBytes, far past any release, so
// that the product cannot overflow.
inline constexpr quint64 kUnpackRatio = 16;
inline constexpr qint64 kMaxZipBytes = qint64{1} << 32;
quint64 unpackLimit(qint64 zipSize);

// Makes `target` and unpacks into it, at most `maxBytes` of file content.
// None on success; otherwise the message "The zip could not be opened. "
// and why (the caller removes what was written, all of it inside `target`).
std::optional<QString> unpackZip(const QString& zip, const QString& target, quint64 maxBytes);

} // namespace Launcher
