/*
 * Turns byte chunks into text and text chunks into lines, holding back what a chunk left
 * unfinished. Utf8Chunks joins its held bytes to the new chunk, cuts off a broken last character
 * and checks the rest strictly before decoding; LineBuffer likewise holds the text after the last
 * line feed. Both keep state between calls, so one object serves one stream, its chunks must come
 * in order, and finish comes last.
 */
#include "text_stream.h"

namespace Launcher {
namespace {

// Length of the sequence a lead byte starts; 0 for a byte no sequence starts with.
int SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// Bytes at the end of `bytes` that begin a sequence the chunk cut short.
qsizetype IncompleteTail(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    // Three bytes are enough: the longest sequence has four, so an incomplete one has at most
    // three.
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) {
            continue; // a continuation byte: keep looking for its lead
        }
        const int length = SequenceLength(byte);
        // With E2 82 at the end, the lead is 2 back and needs 3 bytes, so 2 are held.
        return length > back ? back : 0;
    }
    return 0;
}

bool IsValidUtf8(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const int length = SequenceLength(data[i]);
        // The length check comes first so that the reads of later bytes stay inside the array.
        if (length == 0 || i + length > size) {
            return false;
        }
        for (int k = 1; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        // Overlong forms, surrogates and values above U+10FFFF.
        if ((data[i] == 0xE0 && data[i + 1] < 0xA0) || (data[i] == 0xED && data[i + 1] > 0x9F) ||
            (data[i] == 0xF0 && data[i + 1] < 0x90) || (data[i] == 0xF4 && data[i + 1] > 0x8F)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

std::optional<QString> DecodeUtf8(const QByteArray& bytes) {
    // fromUtf8 would replace bad bytes and report nothing, hence the check.
    if (!IsValidUtf8(bytes)) {
        return std::nullopt;
    }
    return QString::fromUtf8(bytes);
}

qsizetype Utf8CompleteLength(const QByteArray& bytes) {
    return bytes.size() - IncompleteTail(bytes);
}

QString Utf8Chunks::take(const QByteArray& chunk) {
    QByteArray bytes = pending_ + chunk;
    const qsizetype complete = Utf8CompleteLength(bytes);
    // The tail is saved before truncate drops it.
    pending_ = bytes.sliced(complete);
    bytes.truncate(complete);
    return DecodeUtf8(bytes).value_or(QString());
}

QString Utf8Chunks::finish() {
    pending_.clear();
    return {};
}

QStringList LineBuffer::take(const QString& chunk) {
    text_ += chunk;
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype feed = text_.indexOf(u'\n'); feed >= 0; feed = text_.indexOf(u'\n', start)) {
        const QString line = text_.sliced(start, feed - start).trimmed();
        if (!line.isEmpty()) {
            lines.append(line);
        }
        start = feed + 1;
    }
    text_.remove(0, start);
    return lines;
}

QStringList LineBuffer::finish() {
    // The added line feed closes an unfinished last line.
    QStringList lines = take(QStringLiteral("\n"));
    text_.clear();
    return lines;
}

} // namespace Launcher
