// Whether a downloaded launcher may replace the running one: a sound seal,
// the running copy's team, the launcher's identifier and the release
// authority's assent, asked of the signing tools in that order; then its
// version.
#pragma once

#include <optional>

#include <QString>

namespace Launcher {

class SigningTools;

struct VerifyOutcome {
    std::optional<QString> failure; // none: every check passed
};

namespace BundleVerifier {

struct Signature {
    std::optional<QString> team;
    std::optional<QString> identifier;
};

Signature signature(const SigningTools& tools, const QString& bundle);
// The last four non-empty lines joined by spaces, at most 360 characters.
QString clip(const QString& output);
VerifyOutcome verify(const SigningTools& tools, const QString& candidate, const QString& running);
// A verified copy installs only forward: its own version (its information
// file's) must be the one the feed offered and newer than the running one's.
VerifyOutcome checkVersion(const QString& candidate, const QString& runningVersion,
                           const QString& offeredVersion);

} // namespace BundleVerifier
} // namespace Launcher
