// A version in the Semantic Versioning 2.0.0 sense: the three numbers of the
// core and the pre-release identifiers; build metadata is read and dropped.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace Launcher {

struct SemanticVersion {
    qint64 major = 0;
    qint64 minor = 0;
    qint64 patch = 0;
    QStringList prerelease;

    // Accepts surrounding white space, one leading "v" or "V", and one or two
    // numbers in place of three (the missing ones read as 0).
    static std::optional<SemanticVersion> parse(const QString& text);
    // The value of an all-digit identifier that fits 64 bits; none otherwise,
    // so a huge number ranks as text.
    static std::optional<qint64> number(const QString& identifier);

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Precedence: true when `a` ranks below `b`.
bool operator<(const SemanticVersion& a, const SemanticVersion& b);

} // namespace Launcher
