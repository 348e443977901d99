// Whether a downloaded launcher may replace the running one: a sound seal,
// the running copy's team, the launcher's identifier and the release
// authority's assent, asked of the signing tools in that order.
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

} // namespace BundleVerifier
} // namespace Launcher
