/*
 * Checks the steps that turn raw process output into log text: cutting it into lines, decoding
 * UTF-8 that arrives in pieces, filtering by level and repetition, and capping the stored log.
 * What these steps share is that a call may depend on earlier ones, through an unfinished line,
 * the first bytes of a split character or a table of lines already seen. The tests therefore feed
 * pieces in order and check both what a call returns and what it leaves behind.
 */
#include <gtest/gtest.h>

#include "log_filter.h"
#include "text_stream.h"

namespace Launcher {
namespace {

TEST(LineBuffer, CutsTrimsDropsAndDeliversTheLastLineAtTheEnd) {
    LineBuffer buffer;
    // Blank lines vanish and "b" waits for its line feed. The next piece completes it to "bc\r",
    // and trimming removes the carriage return.
    EXPECT_EQ(buffer.take(QStringLiteral("  a\t\n\n   \nb")), QStringList{"a"});
    EXPECT_EQ(buffer.take(QStringLiteral("c\r\nd")), QStringList{"bc"});
    EXPECT_EQ(buffer.finish(), QStringList{"d"});
    EXPECT_TRUE(buffer.finish().isEmpty());
}

TEST(Utf8Chunks, HoldsBackACharacterSplitBetweenReads) {
    Utf8Chunks chunks;
    EXPECT_EQ(chunks.take("caf\xc3"), QStringLiteral("caf"));
    // 0xA9 completes the held 0xC3 to one character, while 0xE2 0x80 are the first two bytes of a
    // three-byte one and wait for 0xA6.
    EXPECT_EQ(chunks.take("\xa9 \xe2\x80"), QStringLiteral("\u00e9 "));
    EXPECT_EQ(chunks.take("\xa6"), QStringLiteral("\u2026"));
    EXPECT_EQ(chunks.take("\xf0\x9f"), QString());
    EXPECT_EQ(chunks.take("\x98\x80!"), QString::fromUtf8("\xf0\x9f\x98\x80!"));
}

TEST(Utf8Chunks, InvalidChunksAreDropped) {
    // A stray byte, lone continuation bytes, an overlong form, a surrogate, a value above U+10FFFF
    // and a broken sequence. The whole chunk is lost, even the valid "a" of the first, but the
    // next chunk decodes normally.
    const QByteArray invalid[] = {"a\xff", "\x80\x80\x80\x80", "\xc0\xaf", "\xed\xa0\x80",
                                  "\xf4\x90\x80\x80", "\xe2\x28\xa1"};
    for (const QByteArray& bytes : invalid) {
        Utf8Chunks chunks;
        EXPECT_EQ(chunks.take(bytes), QString()) << bytes.toHex().constData();
        EXPECT_EQ(chunks.take("ok"), QStringLiteral("ok"));
    }
    Utf8Chunks chunks;
    chunks.take("\xc3");
    // finish must also forget the held byte; otherwise "x" would follow 0xC3, form an invalid
    // sequence and be dropped.
    EXPECT_EQ(chunks.finish(), QString());
    EXPECT_EQ(chunks.take("x"), QStringLiteral("x"));
}

TEST(LogText, CutsAtEveryLineBreakAndKeepsAnUnfinishedLine) {
    QString remainder;
    EXPECT_EQ(CutLogText(remainder, QStringLiteral("a\r\nb\vc\fd\re\u0085f\u2028g\u2029h")),
              (QStringList{"a", "b", "c", "d", "e", "f", "g"}));
    EXPECT_EQ(remainder, "h");
    // The kept "h" joins "i". A text that ends in a break yields a last empty line and leaves no
    // remainder, unlike LineBuffer, which drops blank lines.
    EXPECT_EQ(CutLogText(remainder, QStringLiteral("i\n\nj\n")), (QStringList{"hi", "", "j", ""}));
    EXPECT_TRUE(remainder.isEmpty());
    EXPECT_EQ(CutLogText(remainder, QStringLiteral("k\r")), (QStringList{"k", ""}));
    EXPECT_TRUE(remainder.isEmpty());
}

TEST(LogText, FilterByLevel) {
    struct Case {
        const char* line;
        const char* level;
        bool kept;
    };
    // An unknown level drops plain chatter just as normal does, and a blank line is dropped even
    // by verbose. Case can matter: "STATUS ok" passes where "status: ok" does not.
    const Case cases[] = {
        {"Vulkan ERROR in pass", "errors", true},
        {"Engine: Starting f1", "errors", false},
        {"random chatter", "errors", false},
        {"random chatter", "verbose", true},
        {"random chatter", "normal", false},
        {"random chatter", "anything", false},
        {"Engine: ready", "normal", true},
        {"STATUS ok", "normal", true},
        {"status: ok", "normal", false},
        {"the Guest Image loaded", "normal", true},
        {"Now starting", "normal", true},
        {"   ", "verbose", false},
        {"shader assert hit", "normal", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh table for each case, since "random chatter" occurs several times and would
        // otherwise count as a repeat.
        QHash<QString, qint64> seen;
        const auto line = FilterLogLine(QString::fromLatin1(c.line), QString::fromLatin1(c.level), seen);
        EXPECT_EQ(line.has_value(), c.kept);
        if (line) {
            EXPECT_EQ(*line, QString::fromLatin1(c.line).trimmed());
        }
    }
}

TEST(LogText, RepeatsAndTheRepeatTableLimit) {
    for (const char* level : {"errors", "normal", "verbose"}) {
        SCOPED_TRACE(level);
        QHash<QString, qint64> seen;
        QStringList shown;
        for (int i = 0; i < 3; ++i) {
            if (auto line = FilterLogLine(QStringLiteral(" error x "), QString::fromLatin1(level), seen)) {
                shown.append(*line);
            }
        }
        // Of three equal lines, verbose shows the first, marks the second as repeating and hides
        // the third; the other levels show only the first.
        const QStringList expected = QLatin1String(level) == QLatin1String("verbose")
                                         ? QStringList{"error x", "error x (repeating)"}
                                         : QStringList{"error x"};
        EXPECT_EQ(shown, expected);
    }
    QHash<QString, qint64> seen;
    EXPECT_TRUE(FilterLogLine(QStringLiteral("error 0"), QStringLiteral("normal"), seen));
    // With "error 0" this makes 4001 different lines. The last one empties the table, so "error 0"
    // then counts as new again.
    for (int i = 1; i <= 4000; ++i) {
        FilterLogLine(QStringLiteral("error %1").arg(i), QStringLiteral("normal"), seen);
    }
    EXPECT_TRUE(seen.isEmpty());
    EXPECT_TRUE(FilterLogLine(QStringLiteral("error 0"), QStringLiteral("normal"), seen));
}

TEST(LogText, CapCutsOnALineBoundary) {
    QString log(99990, u'a');
    log[50000] = u'\n';
    log[60000] = u'\n';
    AppendToLog(log, QString(10, u'b'));
    // 100001 characters: the last 80000 begin at 20001; the first break
    // among them is the one at 50000.
    EXPECT_EQ(log.size(), 100001 - 50001);
    EXPECT_TRUE(log.startsWith(u'a'));
    EXPECT_TRUE(log.endsWith(QStringLiteral("bbbbbbbbbb\n")));

    // One giant line: its only break is the final one, so nothing is kept.
    QString giant(100000, u'c');
    AppendToLog(giant, QString());
    EXPECT_TRUE(giant.isEmpty());
}

} // namespace
} // namespace Launcher
