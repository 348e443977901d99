#include "bundle_verifier.h"

#include <QRegularExpression>

#include "bundle_signature.h"
#include "texts.h"

namespace Launcher::BundleVerifier {
namespace {

constexpr qsizetype kClipLines = 4;
constexpr qsizetype kClipLength = 360;

QStringList lines(const QString& text) {
    static const QRegularExpression lineEnd(QStringLiteral("\\r\\n|[\\n\\r\\x0B\\x0C\\x{85}\\x{2028}\\x{2029}]"));
    return text.split(lineEnd, Qt::SkipEmptyParts);
}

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

bool missing(const std::optional<QString>& text) {
    return !text || text->isEmpty();
}

} // namespace

Signature signature(const SigningTools& tools, const QString& bundle) {
    static const QString kTeam = QStringLiteral("TeamIdentifier=");
    static const QString kIdentifier = QStringLiteral("Identifier=");
    Signature result;
    for (const QString& line : lines(tools.display(bundle).output)) {
        if (line.startsWith(kTeam)) {
            const QString team = valueAfter(line, kTeam.size());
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

} // namespace Launcher::BundleVerifier
