/*
 * Turns raw engine output into bounded log text in three steps: CutLogText joins chunks and cuts
 * them into pieces, FilterLogLine passes or drops one piece, and AppendToLog adds lines to the
 * log. The functions keep no state of their own, so the caller holds the remainder, the sightings
 * and the log and hands the same ones back on the next call.
 */
#include "log_filter.h"

#include "texts.h"

namespace Launcher {
namespace {

constexpr qsizetype kLogCap = 100000;
// Cutting well below the cap leaves room for about 20000 more characters, so a full log is not cut
// again on every append.
constexpr qsizetype kLogKeep = 80000;
constexpr qsizetype kSeenLimit = 4000;

bool IsLineBreak(QChar c) {
    switch (c.unicode()) {
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

bool ContainsAny(const QString& text, const QStringList& words) {
    for (const QString& word : words) {
        if (text.contains(word)) {
            return true;
        }
    }
    return false;
}

bool StartsWithAny(const QString& text, const QStringList& prefixes) {
    for (const QString& prefix : prefixes) {
        if (text.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace

// With `ab` left in the remainder, the text `c\r\nd` returns `abc` and leaves `d`; the pair `\r\n`
// counts as one break.
QStringList CutLogText(QString& remainder, const QString& text) {
    remainder += text;
    const bool complete = text.endsWith(u'\n') || text.endsWith(u'\r');
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i < remainder.size(); ++i) {
        if (!IsLineBreak(remainder[i])) {
            continue;
        }
        pieces.append(remainder.sliced(start, i - start));
        if (remainder[i] == u'\r' && i + 1 < remainder.size() && remainder[i + 1] == u'\n') {
            ++i;
        }
        start = i + 1;
    }
    pieces.append(remainder.sliced(start));
    // The empty piece after a closing line break is returned too; FilterLogLine drops it as blank.
    if (complete) {
        remainder.clear();
    } else {
        remainder = pieces.takeLast();
    }
    return pieces;
}

std::optional<QString> FilterLogLine(const QString& piece, const QString& level,
                                     QHash<QString, qint64>& seen) {
    const QString line = piece.trimmed();
    if (line.isEmpty()) {
        return std::nullopt;
    }
    // Words and prefixes are matched against lower-cased text, so an entry holding a capital
    // letter would never match.
    const QString lower = line.toLower();
    const bool important = ContainsAny(lower, Texts::kImportantWords);
    const bool verbose = level == QLatin1String("verbose");
    if (level == QLatin1String("errors")) {
        if (!important) {
            return std::nullopt;
        }
    } else if (!verbose && !important && !StartsWithAny(lower, Texts::kNormalPrefixes) &&
               !ContainsAny(lower, Texts::kNormalWords)) {
        return std::nullopt;
    }
    // Lines dropped by the level are not counted. The key is the trimmed line with its case kept.
    const qint64 sightings = seen.value(line, 0) + 1;
    seen.insert(line, sightings);
    // Clearing forgets the line just counted as well, so its next sighting passes as a first one.
    if (seen.size() > kSeenLimit) {
        seen.clear();
    }
    if (sightings == 1) {
        return line;
    }
    if (sightings == 2 && verbose) {
        return line + Texts::kRepeating;
    }
    return std::nullopt;
}

void AppendToLog(QString& log, const QString& lines) {
    log += lines;
    log += u'\n';
    if (log.size() <= kLogCap) {
        return;
    }
    qsizetype from = log.size() - kLogKeep;
    if (log[from].isLowSurrogate()) {
        ++from; // never begin with half a character
    }
    QString kept = log.sliced(from);
    const qsizetype feed = kept.indexOf(u'\n');
    if (feed >= 0) {
        kept.remove(0, feed + 1);
    }
    log = kept;
}

} // namespace Launcher
