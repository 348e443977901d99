#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/types.h"

namespace Common::FS {

// Bits of how a file is opened; the combinations with a C library mode are
// Read, Write, ReadWrite, Append, ReadAppend and Create.
enum class FileAccessMode : u32 {
    Read = 1 << 0,
    Write = 1 << 1,
    ReadWrite = Read | Write,
    Append = 1 << 2,
    ReadAppend = Read | Append,
    Create = 1 << 3,
};

enum class FileType : u32 {
    BinaryFile = 0,
    TextFile = 1,
};

// Accepted by every opening operation and ignored on this platform.
enum class FileShareFlag : u32 {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

// A file over the C library's buffered streams. Failures of the operations
// other than reading and writing are logged and reported by the result; a
// stream error in the middle of a read or write fails an assertion. A handle
// belongs to one thread at a time.
class IOFile {
public:
    IOFile() = default;
    IOFile(const std::string& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(std::string_view path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(const std::filesystem::path& path, FileAccessMode mode,
           FileType type = FileType::BinaryFile, FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;

    // Leaves other closed, with an empty path.
    IOFile(IOFile&& other) noexcept;
    // Exchanges the two handles: the stream this one held is closed when
    // other is destroyed.
    IOFile& operator=(IOFile&& other) noexcept;

    // Closes any open stream and opens path; returns the errno found after
    // the open (0 after a success).
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    bool IsOpen() const {
        return file != nullptr;
    }
    const std::filesystem::path& GetPath() const {
        return file_path;
    }
    FileAccessMode GetAccessMode() const {
        return file_access_mode;
    }
    FileType GetType() const {
        return file_type;
    }

    // Reads up to count elements; returns the number of whole elements read,
    // which is smaller than count at the end of the file (0 when closed).
    template <typename T>
    std::size_t ReadRaw(void* data, std::size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return ReadElements(data, sizeof(T), count);
    }

    // Writes count elements and flushes them to the operating system; returns
    // the number of elements written (0 when closed).
    template <typename T>
    std::size_t WriteRaw(const void* data, std::size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return WriteElements(data, sizeof(T), count);
    }

    template <typename T>
    std::size_t WriteSpan(std::span<const T> data) const {
        return WriteRaw<T>(data.data(), data.size());
    }

    // Up to length bytes; the text holds exactly the bytes read.
    std::string ReadString(std::size_t length) const;

    // Flushes the stream, then asks the file system for the size of the path;
    // 0 when closed or on failure.
    u64 GetSize() const;
    bool SetSize(u64 size) const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    // The stream's position; 0 when closed, -1 on failure.
    s64 Tell() const;
    bool Flush() const;
    // Flushes, then forces the file's data to the storage device.
    bool Commit() const;
    // Removes the path from the file system; the stream stays open.
    void Unlink();

    // The open stream's operating-system descriptor; -1 when closed.
    std::intptr_t GetFileMapping();

private:
    std::size_t ReadElements(void* data, std::size_t size, std::size_t count) const;
    std::size_t WriteElements(const void* data, std::size_t size, std::size_t count) const;

    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
    std::intptr_t file_mapping = 0;
};

// Writes the bytes as the whole file at `path` (truncating whatever it names,
// following a link there), checking every step, so that a full disk or a
// missing folder is reported rather than leaving a short file. The reason
// when it fails, else the empty text. Unlike IOFile's writes, a failure here
// is the caller's to report: it never stops the process.
std::string WriteWholeFile(const std::filesystem::path& path, std::span<const u8> bytes);

// A file named by the user or the environment, read whole by ReadRegularFile.
struct RegularFileRead {
    enum class State {
        Read,
        // Nothing is at the path.
        Missing,
        // Something is there, but it could not be opened or read.
        Unreadable,
        // A folder, a FIFO, a device or a socket, or a file over the bound.
        Refused,
    };
    State state = State::Missing;
    std::string bytes;
    // Why the file was not read, for Unreadable and Refused, ready to follow
    // "path: " in a log line.
    std::string problem;
};

// What ReadRegularFile does with a file that holds more than the bound.
enum class OverBound { Refuse, Cut };

// Reads a regular file of at most `bound` bytes (a link to one included)
// without ever waiting: the open does not block on a FIFO, and anything that
// is not a regular file is refused before a byte is read, so that a FIFO, a
// device such as /dev/zero or a folder neither stalls nor floods the caller.
// With OverBound::Cut a larger file gives its first `bound` bytes.
RegularFileRead ReadRegularFile(const std::filesystem::path& path, std::size_t bound,
                                OverBound over = OverBound::Refuse);

// What ReplaceWholeFile did.
struct FileReplacement {
    enum class State {
        Written,
        // The file is there and nobody may write it (no write permission
        // bit, or none for this process); it was left as it is.
        ReadOnly,
        // The file could be written but not replaced (it is a mount of its
        // own, or its folder takes no new file from this process): the
        // bytes were written over the file itself.
        WrittenInPlace,
        Failed,
    };
    State state = State::Failed;
    // The reason, for Failed; why the file was not replaced, for
    // WrittenInPlace.
    std::string problem;
};

// Replaces the file at `path` (the file a link there points to, so that the
// link stays, also when that file is yet to be made) by the bytes: they are
// written to a free name beside it and moved over it, so that a write
// failing half way leaves the old file whole. The new file keeps the old
// one's permission bits; a file made afresh gets the mode any new file gets.
// A file that nobody may write is not replaced. An existing file that can be
// written but not replaced is written in place instead.
FileReplacement ReplaceWholeFile(const std::filesystem::path& path, std::span<const u8> bytes);

} // namespace Common::FS
