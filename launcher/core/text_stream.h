// Cutting a child's byte stream into UTF-8 text and lines.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Launcher {

// The text of `bytes` when they are valid UTF-8 as a whole.
std::optional<QString> DecodeUtf8(const QByteArray& bytes);

// How many leading bytes of `bytes` end on a character boundary: all but a
// character cut short at the end.
qsizetype Utf8CompleteLength(const QByteArray& bytes);

// Decodes a byte stream read in chunks. A character split between two reads
// is held back until its remaining bytes arrive; a chunk that is not valid
// UTF-8 gives empty text.
class Utf8Chunks {
public:
    QString take(const QByteArray& chunk);
    // The end of the stream: bytes still held back are an incomplete
    // character and give empty text.
    QString finish();

private:
    QByteArray pending_;
};

// Output received but not yet cut into lines. Lines end at a line feed, are
// trimmed and dropped when empty.
class LineBuffer {
public:
    QStringList take(const QString& chunk);
    // The end of the stream: the last line, even without a final line feed.
    QStringList finish();

private:
    QString text_;
};

} // namespace Launcher
