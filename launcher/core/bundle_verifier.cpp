/*
 * Judges a downloaded bundle by what the signing tools print about it and by the version in its
 * own Info.json. The verify step parses that printed text into Signature values and compares the
 * candidate's with the running copy's, while checkVersion compares version numbers alone. Both
 * stop at the first failed check and return its message; an outcome without one is a pass. Neither
 * calls the other, so a caller needs both answers.
 */
#include "bundle_verifier.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "bundle_signature.h"
#include "semantic_version.h"
#include "texts.h"

namespace Launcher::BundleVerifier {
namespace {

constexpr qsizetype kClipLines = 4;
constexpr qsizetype kClipLength = 360;

QStringList lines(const QString& text) {
    static const QRegularExpression lineEnd(QStringLiteral("\\r\\n|[\\n\\r\\x0B\\x0C\\x{85}\\x{2028}\\x{2029}]"));
    return text.split(lineEnd, Qt::SkipEmptyParts);
}

// Strips only spaces and tabs from both ends; the caller has already matched the prefix whose
// length it passes.
QString valueAfter(const QString& line, qsizetype prefix) {
    QString value = line.mid(prefix);
    while (!value.isEmpty() && (value.front() == u' ' || value.front() == u'\t')) {
        value.remove(0, 1);
    }
    while (!value.isEmpty() && (value.back() == u' ' || value.back() == u'\t')) {
        value.chop(1);
    }
    return value;
}

// A line with nothing after "TeamIdentifier=" yields an empty string rather than none, so both
// count as missing.
bool missing(const std::optional<QString>& text) {
    return !text || text->isEmpty();
}

std::optional<QString> bundleVersion(const QString& bundle) {
    QFile info(bundle + QStringLiteral("/Info.json"));
    if (!info.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Malformed JSON gives an empty object, whose value is undefined and not a string, so it ends
    // as none, like an unreadable file.
    const QJsonValue version = QJsonDocument::fromJson(info.readAll()).object().value(Texts::kVersionKey);
    return version.isString() ? std::optional<QString>(version.toString()) : std::nullopt;
}

} // namespace

Signature signature(const SigningTools& tools, const QString& bundle) {
    static const QString kTeam = QStringLiteral("TeamIdentifier=");
    static const QString kIdentifier = QStringLiteral("Identifier=");
    Signature result;
    for (const QString& line : lines(tools.display(bundle).output)) {
        if (line.startsWith(kTeam)) {
            const QString team = valueAfter(line, kTeam.size());
            // Were this text stored as a team, two bundles without one would compare as equal in
            // verify.
            if (team != u"not set") {
                result.team = team;
            }
        } else if (line.startsWith(kIdentifier)) {
            result.identifier = valueAfter(line, kIdentifier.size());
        }
    }
    return result;
}

QString clip(const QString& output) {
    const QStringList all = lines(output);
    // With 6 lines the tail starts at index 2; with 3 the maximum keeps the start at 0 instead of
    // -1.
    const QString joined = all.mid(std::max<qsizetype>(0, all.size() - kClipLines)).join(u' ');
    return joined.size() > kClipLength ? joined.right(kClipLength) : joined;
}

VerifyOutcome verify(const SigningTools& tools, const QString& candidate, const QString& running) {
    using namespace Texts;
    const ToolResult seal = tools.verify(candidate);
    if (seal.status != 0) {
        return {kSignatureCheckFailed + clip(seal.output)};
    }
    const Signature mine = signature(tools, running);
    const Signature theirs = signature(tools, candidate);
    if (missing(theirs.team)) {
        return {kDownloadUnsigned};
    }
    if (missing(mine.team)) {
        return {kNoTeamHere};
    }
    // Both teams are present and non-empty from here on, so they can be dereferenced.
    if (*theirs.team != *mine.team) {
        return {kOtherTeam.arg(*theirs.team, *mine.team)};
    }
    if (!theirs.identifier || *theirs.identifier != kBundleIdentifier) {
        return {kDownloadIsPrefix + theirs.identifier.value_or(kDifferentApp) + kNotPrefix +
                kBundleIdentifier + u'.'};
    }
    const ToolResult assessment = tools.assess(candidate);
    if (assessment.status != 0) {
        return {kNotNotarized + clip(assessment.output)};
    }
    return {};
}

VerifyOutcome checkVersion(const QString& candidate, const QString& runningVersion,
                           const QString& offeredVersion) {
    const std::optional<QString> text = bundleVersion(candidate);
    const std::optional<SemanticVersion> version =
        text ? SemanticVersion::parse(*text) : std::nullopt;
    // A missing version and one that does not parse end here alike; past this point text holds a
    // value too.
    if (!version) {
        return {QStringLiteral("The download does not say which version it is.")};
    }
    const std::optional<SemanticVersion> offered = SemanticVersion::parse(offeredVersion);
    if (!offered || !(*version == *offered)) {
        return {QStringLiteral("The download is version %1, not the offered %2.")
                    .arg(text->trimmed(), offeredVersion)};
    }
    const std::optional<SemanticVersion> running = SemanticVersion::parse(runningVersion);
    // An equal version is refused as well: 1.2.0 over 1.2.0 is not newer.
    if (!running || !(*running < *version)) {
        return {QStringLiteral("The download is version %1, which is not newer than this copy (%2).")
                    .arg(text->trimmed(), runningVersion)};
    }
    return {};
}

} // namespace Launcher::BundleVerifier
