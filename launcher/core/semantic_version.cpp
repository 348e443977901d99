/*
 * Reads version text into three numbers and a list of pre-release identifiers, and ranks two such
 * versions. parse peels the text from the outside in: white space, a leading v, build metadata,
 * then the pre-release part, and checks what is left piece by piece. A bad core number or
 * identifier gives no version at all, not a partial one. operator< sorts numeric identifiers from
 * text with the same number test that reads the core numbers.
 */
#include "semantic_version.h"

namespace Launcher {
namespace {

// Tests for ASCII digits, not QChar::isDigit, which also takes other scripts' digits. Empty text
// fails, so "1..2" is refused.
bool allDigits(QStringView text) {
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return !text.isEmpty();
}

// A core number: digits only, canonical (no leading zeros but "0" itself).
std::optional<qint64> coreNumber(const QString& piece) {
    if (!allDigits(piece) || (piece.size() > 1 && piece.front() == u'0')) {
        return std::nullopt;
    }
    return SemanticVersion::number(piece);
}

bool validIdentifier(const QString& identifier) {
    if (identifier.isEmpty()) {
        return false;
    }
    for (const QChar c : identifier) {
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !digit && c != u'-') {
            return false;
        }
    }
    // Leading zeros are refused only in all-digit identifiers: "01" fails, "0" and "01a" pass.
    return !(allDigits(identifier) && identifier.size() > 1 && identifier.front() == u'0');
}

} // namespace

std::optional<qint64> SemanticVersion::number(const QString& identifier) {
    if (!allDigits(identifier)) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = identifier.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<SemanticVersion> SemanticVersion::parse(const QString& text) {
    QString rest = text.trimmed();
    if (rest.isEmpty()) {
        return std::nullopt;
    }
    if (rest.front() == u'v' || rest.front() == u'V') {
        rest.remove(0, 1);
    }
    // Build metadata goes first, since it may hold a hyphen: "1.2.3+a-b" must not gain a
    // pre-release.
    rest = rest.section(u'+', 0, 0);
    const qsizetype hyphen = rest.indexOf(u'-');
    const QString core = hyphen < 0 ? rest : rest.left(hyphen);

    const QStringList pieces = core.split(u'.');
    if (pieces.size() > 3) {
        return std::nullopt;
    }
    qint64 numbers[3] = {0, 0, 0};
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const std::optional<qint64> value = coreNumber(pieces[i]);
        if (!value) {
            return std::nullopt;
        }
        numbers[i] = *value;
    }

    SemanticVersion version{numbers[0], numbers[1], numbers[2], {}};
    if (hyphen >= 0) {
        // Splitting empty text gives one empty piece, so a bare trailing hyphen, as in "1.0-", is
        // refused below.
        version.prerelease = rest.mid(hyphen + 1).split(u'.');
        for (const QString& identifier : version.prerelease) {
            if (!validIdentifier(identifier)) {
                return std::nullopt;
            }
        }
    }
    return version;
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
    if (a.major != b.major) {
        return a.major < b.major;
    }
    if (a.minor != b.minor) {
        return a.minor < b.minor;
    }
    if (a.patch != b.patch) {
        return a.patch < b.patch;
    }
    // A release ranks above its own pre-releases; two equal releases give false too.
    if (a.prerelease.isEmpty()) {
        return false;
    }
    if (b.prerelease.isEmpty()) {
        return true;
    }
    const qsizetype shared = std::min(a.prerelease.size(), b.prerelease.size());
    for (qsizetype i = 0; i < shared; ++i) {
        const QString& left = a.prerelease[i];
        const QString& right = b.prerelease[i];
        if (left == right) {
            continue;
        }
        const std::optional<qint64> leftNumber = SemanticVersion::number(left);
        const std::optional<qint64> rightNumber = SemanticVersion::number(right);
        if (leftNumber && rightNumber) {
            return *leftNumber < *rightNumber;
        }
        // Numbers rank below text: 2 comes before "beta".
        if (leftNumber || rightNumber) {
            return leftNumber.has_value();
        }
        return left.toLatin1() < right.toLatin1();
    }
    // With all shared identifiers equal, "alpha" ranks below "alpha.1".
    return a.prerelease.size() < b.prerelease.size();
}

} // namespace Launcher
