#include "common/io_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "common/assert.h"
#include "common/error.h"
#include "common/log.h"
#include "common/path_util.h"

namespace Common::FS {
namespace {

// The C library's open mode of an access mode and file type; null for the
// combinations that have none.
const char* OpenMode(FileAccessMode mode, FileType type) {
    const bool text = type == FileType::TextFile;
    if (type != FileType::BinaryFile && !text) {
        return nullptr;
    }
    switch (mode) {
    case FileAccessMode::Read:
        return text ? "r" : "rb";
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return text ? "r+" : "r+b";
    case FileAccessMode::Append:
        return text ? "a" : "ab";
    case FileAccessMode::ReadAppend:
        return text ? "a+" : "a+b";
    case FileAccessMode::Create:
        return text ? "w" : "wb";
    default:
        return nullptr;
    }
}

int SeekWhence(SeekOrigin origin) {
    switch (origin) {
    case SeekOrigin::SetOrigin:
        return SEEK_SET;
    case SeekOrigin::CurrentPosition:
        return SEEK_CUR;
    case SeekOrigin::End:
        return SEEK_END;
    }
    UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
}

// Why a file of this kind is not read as a regular file.
std::string NotRegularProblem(mode_t mode) {
    if (S_ISDIR(mode)) {
        return std::strerror(EISDIR);
    }
    if (S_ISFIFO(mode)) {
        return "is a FIFO, not a regular file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "is a device, not a regular file";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket, not a regular file";
    }
    return "is not a regular file";
}

// Reads at most `limit` bytes of an open regular file; false with errno set
// when a read fails.
bool ReadAtMost(int descriptor, std::size_t limit, std::string& bytes) {
    constexpr std::size_t kChunk = 64 * 1024;
    bytes.clear();
    while (bytes.size() < limit) {
        const std::size_t start = bytes.size();
        bytes.resize(start + std::min(kChunk, limit - start));
        const ssize_t got = ::read(descriptor, bytes.data() + start, bytes.size() - start);
        if (got < 0 && errno == EINTR) {
            bytes.resize(start);
            continue;
        }
        if (got <= 0) {
            bytes.resize(start);
            return got == 0;
        }
        bytes.resize(start + static_cast<std::size_t>(got));
    }
    return true;
}

// Writes all the bytes; false with errno set when a write fails.
bool WriteAll(int descriptor, std::span<const u8> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// Creates a file of its own beside `target` for the new text: the plain name
// "<target>.saving" when it is free, after removing a file or link an
// unfinished save left there, else the first free "<target>.saving.N". The
// descriptor, or -1 with errno set.
int CreateBeside(const std::filesystem::path& target, mode_t mode, std::string& name) {
    constexpr int kNames = 100;
    const std::string base = target.string() + ".saving";
    ::unlink(base.c_str());
    for (int i = 0; i < kNames; ++i) {
        name = i == 0 ? base : base + "." + std::to_string(i);
        // O_EXCL fails on any existing name, a link included, and never
        // follows one.
        const int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    errno = EEXIST;
    return -1;
}

// The permission bits a replacement keeps, or nothing for a file made afresh;
// a state other than Written when the file is not to be replaced.
FileReplacement::State CheckReplaceable(const std::filesystem::path& target,
                                        std::optional<mode_t>& kept_mode, int& error) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
        error = errno;
        return error == ENOENT ? FileReplacement::State::Written : FileReplacement::State::Failed;
    }
    constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
    if ((info.st_mode & kWriteBits) == 0 || ::access(target.c_str(), W_OK) != 0) {
        return FileReplacement::State::ReadOnly;
    }
    kept_mode = info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    return FileReplacement::State::Written;
}

// The file a path names, through any links there: a link to a file not made
// yet leads to where the file is to be made, as a link to an existing file
// leads to that file.
std::filesystem::path LinkedTarget(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::canonical(path, error);
    if (!error) {
        return target;
    }
    // A loop of links is left a link, which the caller's stat then refuses.
    constexpr int kHops = 40;
    target = path;
    for (int hop = 0; hop < kHops && std::filesystem::is_symlink(target, error); ++hop) {
        const std::filesystem::path next = std::filesystem::read_symlink(target, error);
        if (error) {
            break;
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

// Whether a failure to make the new file beside the file, or to move it over
// the file, still leaves the file itself to be written: the folder takes no
// new files from this process, or the file is a mount of its own.
bool CreationRefused(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}
bool MoveRefused(int error) {
    return error == EBUSY || error == EXDEV || error == EACCES || error == EPERM;
}

// Writes the bytes over the old ones of the file itself and cuts it to their
// length. Only for a file that can be written but not replaced: a write that
// fails half way leaves a file that is neither the old text nor the new.
FileReplacement WriteInPlace(const std::filesystem::path& target, std::span<const u8> bytes,
                             int not_replaced) {
    const int descriptor = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        return {FileReplacement::State::Failed, std::strerror(errno)};
    }
    struct stat info {};
    std::string problem;
    if (::fstat(descriptor, &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = NotRegularProblem(info.st_mode);
    }
    if (!problem.empty()) {
        ::close(descriptor);
        return {FileReplacement::State::Failed, problem};
    }
    bool ok = WriteAll(descriptor, bytes) &&
              ::ftruncate(descriptor, static_cast<off_t>(bytes.size())) == 0;
    int error = errno;
    if (::close(descriptor) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        return {FileReplacement::State::Failed, std::strerror(error)};
    }
    return {FileReplacement::State::WrittenInPlace, std::strerror(not_replaced)};
}

} // namespace

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept
    : file{std::exchange(other.file, nullptr)}, file_path{std::move(other.file_path)},
      file_access_mode{other.file_access_mode}, file_type{other.file_type},
      file_mapping{std::exchange(other.file_mapping, 0)} {
    other.file_path.clear();
}

IOFile& IOFile::operator=(IOFile&& other) noexcept {
    // The descriptor cache travels with its stream, or the handles would
    // answer with each other's descriptors.
    std::swap(file, other.file);
    std::swap(file_path, other.file_path);
    std::swap(file_access_mode, other.file_access_mode);
    std::swap(file_type, other.file_type);
    std::swap(file_mapping, other.file_mapping);
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag) {
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    errno = 0;
    const char* open_mode = OpenMode(mode, type);
    if (open_mode == nullptr) {
        // What the C library answers for a mode it does not know.
        errno = EINVAL;
    } else {
        file = std::fopen(path.c_str(), open_mode);
    }
    const int result = errno;
    if (!IsOpen()) {
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
                  PathToUTF8String(file_path), NativeErrorToString(result));
    }
    return result;
}

void IOFile::Close() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    if (std::fclose(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
    }
    file = nullptr;
    file_mapping = 0;
}

std::size_t IOFile::ReadElements(void* data, std::size_t size, std::size_t count) const {
    if (!IsOpen()) {
        return 0;
    }
    errno = 0;
    const std::size_t read = std::fread(data, size, count, file);
    ASSERT_MSG(std::ferror(file) == 0, "Failed to read file, error = {}", GetLastErrorMsg());
    return read;
}

std::size_t IOFile::WriteElements(const void* data, std::size_t size, std::size_t count) const {
    if (!IsOpen()) {
        return 0;
    }
    errno = 0;
    const std::size_t written = std::fwrite(data, size, count, file);
    // A write that failed only while its buffer was flushed failed all the
    // same: the data never reached the file.
    std::fflush(file);
    ASSERT_MSG(std::ferror(file) == 0, "Failed to write to file, error = {}", GetLastErrorMsg());
    return written;
}

std::string IOFile::ReadString(std::size_t length) const {
    std::string text(length, '\0');
    text.resize(ReadRaw<char>(text.data(), length));
    return text;
}

u64 IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    // Buffered data counts: the file system sees it only after a flush.
    std::fflush(file);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file_path, error);
    if (error) {
        LOG_ERROR("Common.Filesystem", "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(file_path), error.message());
        return 0;
    }
    return size;
}

bool IOFile::SetSize(u64 size) const {
    if (!IsOpen()) {
        return false;
    }
    // Data still buffered would otherwise land after the cut and grow the file again.
    std::fflush(file);
    errno = 0;
    if (ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(file_path), size, GetLastErrorMsg());
        return false;
    }
    return true;
}

bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    if (!IsOpen()) {
        return false;
    }
    const int whence = SeekWhence(origin);
    errno = 0;
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR("Common.Filesystem",
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(file_path), offset, static_cast<u32>(origin),
                  GetLastErrorMsg());
        return false;
    }
    return true;
}

s64 IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    return static_cast<s64>(ftello(file));
}

bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to commit the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
        return false;
    }
    return true;
}

void IOFile::Unlink() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    if (::unlink(file_path.c_str()) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to unlink the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), GetLastErrorMsg());
    }
}

std::intptr_t IOFile::GetFileMapping() {
    if (!IsOpen()) {
        return -1;
    }
    if (file_mapping == 0) {
        file_mapping = fileno(file);
    }
    return file_mapping;
}

std::string WriteWholeFile(const std::filesystem::path& path, std::span<const u8> bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
              std::fflush(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    return ok ? std::string{} : std::string{std::strerror(error)};
}

RegularFileRead ReadRegularFile(const std::filesystem::path& path, std::size_t bound,
                                OverBound over) {
    RegularFileRead result;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOCTTY
    // keeps a terminal from becoming the process's own.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        if (errno != ENOENT) {
            result.state = RegularFileRead::State::Unreadable;
            result.problem = std::strerror(errno);
        }
        return result;
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        result.state = RegularFileRead::State::Unreadable;
        result.problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        result.state = RegularFileRead::State::Refused;
        result.problem = NotRegularProblem(info.st_mode);
    } else {
        // One byte past the bound tells a file at the bound from a larger one;
        // no file is larger than the largest bound.
        const bool at_most_bound = over == OverBound::Cut || bound == SIZE_MAX;
        const std::size_t limit = at_most_bound ? bound : bound + 1;
        if (!ReadAtMost(descriptor, limit, result.bytes)) {
            result.state = RegularFileRead::State::Unreadable;
            result.problem = std::strerror(errno);
            result.bytes.clear();
        } else if (result.bytes.size() > bound) {
            result.state = RegularFileRead::State::Refused;
            result.problem = "holds more than " + std::to_string(bound) + " bytes";
            result.bytes.clear();
        } else {
            result.state = RegularFileRead::State::Read;
        }
    }
    ::close(descriptor);
    return result;
}

FileReplacement ReplaceWholeFile(const std::filesystem::path& path, std::span<const u8> bytes) {
    const std::filesystem::path target = LinkedTarget(path);
    std::optional<mode_t> kept_mode;
    int error = 0;
    FileReplacement result;
    result.state = CheckReplaceable(target, kept_mode, error);
    if (result.state != FileReplacement::State::Written) {
        if (result.state == FileReplacement::State::Failed) {
            result.problem = std::strerror(error);
        }
        return result;
    }
    // Only a file that is there can be written in place.
    const bool exists = kept_mode.has_value();
    // A kept mode is set once the text is written, so that the file is never
    // open to more readers than the old one was.
    std::string temporary;
    const int descriptor = CreateBeside(target, kept_mode ? S_IRUSR | S_IWUSR : 0666, temporary);
    if (descriptor < 0) {
        error = errno;
        if (exists && CreationRefused(error)) {
            return WriteInPlace(target, bytes, error);
        }
        return {FileReplacement::State::Failed, std::strerror(error)};
    }
    bool ok = WriteAll(descriptor, bytes) && (!kept_mode || ::fchmod(descriptor, *kept_mode) == 0);
    error = errno;
    if (::close(descriptor) != 0 && ok) {
        ok = false;
        error = errno;
    }
    bool moved = false;
    if (ok) {
        moved = std::rename(temporary.c_str(), target.c_str()) == 0;
        error = moved ? 0 : errno;
    }
    if (moved) {
        return {FileReplacement::State::Written, {}};
    }
    ::unlink(temporary.c_str());
    if (ok && exists && MoveRefused(error)) {
        return WriteInPlace(target, bytes, error);
    }
    return {FileReplacement::State::Failed, std::strerror(error)};
}

} // namespace Common::FS
