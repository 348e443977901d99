// Unpacks a release zip into a folder, standing in for `ditto -x -k`. Nothing
// is written outside the folder: entries with absolute paths or ".." parts,
// entries reached through a link, and links pointing out are refused.
#pragma once

#include <optional>

#include <QString>

namespace Launcher {

// Makes `target` and unpacks into it. None on success; otherwise the message
// "The zip could not be opened. " and why (the caller removes what was
// written, all of it inside `target`).
std::optional<QString> unpackZip(const QString& zip, const QString& target);

} // namespace Launcher
