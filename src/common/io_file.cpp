#include "common/io_file.h"

#include <cerrno>
#include <cstring>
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

std::string WriteWholeFile(const std::filesystem::path& path, std::span<const u8> bytes,
                           WriteMode mode) {
    // "x" opens with O_EXCL: the open fails on an existing name and never
    // follows a link.
    std::FILE* file = std::fopen(path.c_str(), mode == WriteMode::CreateNew ? "wbx" : "wb");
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

} // namespace Common::FS
