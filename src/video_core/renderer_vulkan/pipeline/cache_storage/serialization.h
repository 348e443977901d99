#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/types.h"

// The framing of every record file of the on-disk pipeline cache: a flat
// little-endian byte string written with one writer and parsed with one
// bounds-checked reader. Records come from disk and are never trusted: a read
// past the end, a count larger than the bytes left or a refused value throws
// CorruptRecord, and nothing built from the record may be kept.
namespace Serialization {

inline constexpr u32 PipelineKeyVersion = 5;
// Shader descriptions before 14 keyed a vertex attribute without its number
// conversion, so one could name a program translated for another format:
// they are refused, and their pipelines are compiled again.
inline constexpr u32 ShaderMetaVersion = 14;
inline constexpr u32 ShaderBinaryVersion = 11;

inline constexpr const char* kCorruptMessage =
    "Invalid or corrupted deserialization container/shader cache";

class CorruptRecord : public std::runtime_error {
public:
    CorruptRecord() : std::runtime_error{kCorruptMessage} {}
    explicit CorruptRecord(const std::string& what) : std::runtime_error{what} {}
};

struct Archive {
    u64 offset = 0;
    std::vector<u8> data;

    Archive() = default;
    explicit Archive(std::vector<u8>&& bytes) : data{std::move(bytes)} {}

    u64 Remaining() const {
        return offset < data.size() ? data.size() - offset : 0;
    }
    bool IsEof() const {
        return offset >= data.size();
    }
    // Moves the position forward; throws CorruptRecord past the end.
    void Advance(u64 length);
};

class Writer {
public:
    explicit Writer(Archive& archive_) : archive{&archive_} {}

    // Appends length bytes at the position, growing the record as needed.
    void Write(const void* src, u64 length);

    template <typename T>
    void Write(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        Write(&value, sizeof(T));
    }
    // A u64 length, then the characters.
    void Write(const std::string& text);

private:
    Archive* archive;
};

class Reader {
public:
    explicit Reader(Archive& archive_) : archive{&archive_} {}

    // Copies length bytes from the position; throws CorruptRecord when fewer
    // remain (nothing is copied then).
    void Read(void* dst, u64 length);

    template <typename T>
    void Read(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        Read(&value, sizeof(T));
    }
    template <typename T>
    T Read() {
        T value{};
        Read(value);
        return value;
    }
    // A u64 length n, then n characters; n must fit the bytes left.
    void Read(std::string& text);

    // A u64 element count that must be at most max_count and whose elements
    // of element_size bytes must fit the bytes left; throws otherwise.
    u64 ReadCount(u64 element_size, u64 max_count);

    Archive& GetArchive() {
        return *archive;
    }

private:
    Archive* archive;
};

} // namespace Serialization
