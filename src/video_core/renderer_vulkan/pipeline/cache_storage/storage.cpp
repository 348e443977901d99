/*
 * Keeps one folder of pipeline cache records per game serial, reading them on the calling thread
 * and writing them on a background one. Open picks and checks the folder and starts ProcessIO;
 * Save and Remove then queue tasks through Submit, and Drain runs them one by one. WriteTask
 * writes a .tmp file and renames it over the record, so a reader finds either the old record or
 * the new one whole. The queue and its count are process-wide, so tasks carry full paths.
 * SwapCache exchanges the whole folder when the GPU changes.
 */
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <system_error>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/error.h"
#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"

namespace Storage {

namespace fs = std::filesystem;

namespace {

std::queue<std::packaged_task<void()>> req_queue;
std::mutex m_request;
// Guarded by submit_mutex, while m_request guards req_queue. Drain lowers it after a task has run,
// not when it is taken, so 0 means the last write is finished and not merely picked up.
u32 num_requests = 0;
std::mutex submit_mutex;
// ProcessIO waits on this with a stop_token, an overload that std::condition_variable does not
// have.
std::condition_variable_any request_cv;
// Notified with submit_mutex when num_requests reaches 0.
std::condition_variable drained_cv;

// Rename failures reported per task kind.
std::atomic<u32> reported_bytes{0};
std::atomic<u32> reported_words{0};
// Writes that failed (a full disk, a read-only folder).
std::atomic<u32> reported_writes{0};

// With the 5 ms pause after each failed try, a rename is given up after about 100 ms.
constexpr int RenameTries = 20;
// Applies to each of the three counters separately, failed writes included.
constexpr u32 MaxRenameReports = 8;

// Past the reported lines the failures are only counted: the store's close
// gives their number in one last line.
void ReportUnwrittenRecords() {
    // exchange also zeroes the counters, so a later opening counts afresh. With 9 failed writes
    // and 2 failed byte renames the line says 11; with 5 and 5 nothing is printed, since each
    // counter stayed within 8 and every failure already had its own line.
    const u32 writes = reported_writes.exchange(0, std::memory_order_relaxed);
    const u32 bytes = reported_bytes.exchange(0, std::memory_order_relaxed);
    const u32 words = reported_words.exchange(0, std::memory_order_relaxed);
    if (std::max({writes, bytes, words}) > MaxRenameReports) {
        LOG_WARNING("Render", "Pipeline cache: {} records in all were not written",
                    writes + bytes + words);
    }
}

// The task is pushed before it is counted, so a count above 0 seen by Drain has a task behind it
// in the queue.
void Submit(std::packaged_task<void()>&& task) {
    {
        std::scoped_lock lock{m_request};
        req_queue.push(std::move(task));
    }
    std::scoped_lock lock{submit_mutex};
    ++num_requests;
    request_cv.notify_one();
}

// Appends plain text to the last component. replace_extension would cut a name that itself
// contains a dot.
fs::path WithSuffix(fs::path path, std::string_view suffix) {
    path += suffix;
    return path;
}

// A record file of the type: its extension is the type's, whole (".xkey"
// or ".meta.tmp" is no record).
bool IsRecordOf(const fs::path& path, BlobType type) {
    const std::string extension = path.extension().string();
    // The size test must come first: a file without an extension gives an empty string, on which
    // substr(1) throws.
    return extension.size() > 1 && std::string_view{extension}.substr(1) == GetBlobFileExtension(type);
}

fs::path RecordPath(const fs::path& folder, BlobType type, const std::string& name) {
    return folder / (name + "." + std::string{GetBlobFileExtension(type)});
}

// Writes the whole of `bytes` to a new file at `path`; the C library's
// message when any step fails. The file layer stops the process on a failed
// write; a cache record that cannot be written is only a record less.
std::optional<std::string> WriteWholeFile(const fs::path& path, std::span<const u8> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Common::GetLastErrorMsg();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered: if 6 of 10 go through, done becomes 6 and the
        // next call offers the last 4.
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal interrupted the call before anything was written, so the same bytes are offered
        // again.
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            // The message is built before close, which may overwrite errno.
            const std::string why = wrote < 0 ? Common::GetLastErrorMsg() : "nothing written";
            ::close(fd);
            return why;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Some file systems report a failed write only at close, so a failure here counts as a failed
    // write.
    if (::close(fd) != 0) {
        return Common::GetLastErrorMsg();
    }
    return std::nullopt;
}

template <typename T>
void WriteTask(BlobType type, const fs::path& path, const std::vector<T>& data) {
    const fs::path final_path = WithSuffix(path, "." + std::string{GetBlobFileExtension(type)});
    // In the record's own folder, because a rename cannot cross file systems. The .tmp extension
    // also keeps a half-written file out of the record walks.
    const fs::path temp_path = WithSuffix(final_path, ".tmp");
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(data.data()),
                                    data.size() * sizeof(T)};
    if (const std::optional<std::string> why = WriteWholeFile(temp_path, bytes)) {
        // The cache carries on without this record; the one before it, if
        // any, stays in place.
        if (reported_writes.fetch_add(1, std::memory_order_relaxed) < MaxRenameReports) {
            LOG_WARNING("Render", "Pipeline cache: {} not written ({}); the cache goes on without it",
                        final_path.filename().string(), *why);
        }
        std::error_code ignored;
        fs::remove(temp_path, ignored);
        return;
    }
    std::error_code ec;
    for (int attempt = 0; attempt < RenameTries; ++attempt) {
        ec.clear();
        fs::rename(temp_path, final_path, ec);
        if (!ec) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    // Byte records and word records are counted apart, so many failures of one kind do not silence
    // the reports of the other.
    auto& reported = sizeof(T) == 1 ? reported_bytes : reported_words;
    if (reported.fetch_add(1, std::memory_order_relaxed) < MaxRenameReports) {
        LOG_WARNING("Render", "Pipeline cache: {} not replaced ({})",
                    final_path.filename().string(), ec.message());
    }
    std::error_code ignored;
    fs::remove(temp_path, ignored);
}

// Runs every queued task, one at a time in queue order.
void Drain() {
    for (;;) {
        {
            std::scoped_lock lock{submit_mutex};
            if (num_requests == 0) {
                return;
            }
        }
        std::packaged_task<void()> task;
        {
            std::scoped_lock lock{m_request};
            if (req_queue.empty()) {
                continue;
            }
            task = std::move(req_queue.front());
            req_queue.pop();
        }
        // Runs with neither mutex held, so a slow disk does not block threads calling Submit.
        task();
        std::scoped_lock lock{submit_mutex};
        if (--num_requests == 0) {
            drained_cv.notify_all();
        }
    }
}

void DiscardQueue() {
    // Both mutexes are held so that queue and count are reset together; scoped_lock takes the pair
    // without risk of deadlock. The dropped tasks are destroyed without being run.
    std::scoped_lock lock{m_request, submit_mutex};
    req_queue = {};
    num_requests = 0;
    drained_cv.notify_all();
}

// Includes the task being run at the moment, since it is counted until it ends.
u32 PendingRequests() {
    std::scoped_lock lock{submit_mutex};
    return num_requests;
}

// The one line a clear prints. The crash mark's is a line for the player on
// standard output; the others are warnings of the log.
void ReportClear(ClearReason reason, u64 removed) {
    switch (reason) {
    case ClearReason::OtherBuild:
        LOG_WARNING("Render",
                    "Pipeline cache cleared ({} files): its device profile is not this build's; "
                    "it is rebuilt for this build",
                    removed);
        return;
    case ClearReason::AsideFailed:
        LOG_WARNING("Render",
                    "Pipeline cache cleared ({} files): it was another GPU's and could not be put "
                    "aside; it is rebuilt for this GPU",
                    removed);
        return;
    case ClearReason::CrashedWhileLoading:
        std::printf("Pipeline cache: the last start crashed while the cache was loading (graphics "
                    "driver); the cache was cleared and is rebuilt as the game plays\n");
        // Standard output may be buffered, so the line is pushed out now rather than when the
        // buffer fills.
        std::fflush(stdout);
        return;
    }
    UNREACHABLE();
}

} // namespace

// The extension comes without its dot, which callers add. Writing, loading and the folder walks
// all rely on these names: changing one makes the records already on disk invisible.
std::string_view GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderSpirv:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::DeviceProfile:
        return "bin";
    }
    UNREACHABLE();
}

// The serial becomes one path component under the cache directory. An empty one or "." would name
// that directory itself, ".." its parent, and a separator would reach into another folder.
bool IsUsableSerial(std::string_view serial) {
    if (serial.empty() || serial == "." || serial == "..") {
        return false;
    }
    // The explicit length of 4 keeps the NUL in the set; built from the literal alone, the view
    // would end before it.
    return serial.find_first_of(std::string_view{"/\\:\0", 4}) == std::string_view::npos;
}

// Path and data move into the task, so nothing of the caller's has to outlive the call. The true
// returned means queued, not written.
template <typename T>
bool WriteVector(BlobType type, fs::path&& path, std::vector<T>&& data) {
    Submit(std::packaged_task<void()>{
        [type, path = std::move(path), data = std::move(data)] { WriteTask(type, path, data); }});
    return true;
}

template <typename T>
void LoadVector(BlobType type, const fs::path& path, std::vector<T>& out) {
    const fs::path file_path = WithSuffix(path, "." + std::string{GetBlobFileExtension(type)});
    // A record not written yet (every record of a first start) reads as
    // empty without a word; only a file that is there and cannot be read is
    // the file layer's to report.
    std::error_code missing;
    // symlink_status does not follow links, so a link whose target is gone counts as present and
    // goes on to the file layer.
    if (!fs::exists(fs::symlink_status(file_path, missing))) {
        out.clear();
        return;
    }
    Common::FS::IOFile file{file_path, Common::FS::FileAccessMode::Read};
    const u64 size = file.IsOpen() ? file.GetSize() : 0;
    // Rounds down to whole elements: a 10-byte file read as u32 gives 2 words and its last 2 bytes
    // are left out. A file that did not open gives an empty vector.
    out.resize(static_cast<std::size_t>(size / sizeof(T)));
    if (!out.empty()) {
        const std::size_t read = file.ReadRaw<T>(out.data(), out.size());
        out.resize(read);
    }
}

// The templates are defined in this source file, so an element type used from elsewhere needs its
// own instantiation here.
template bool WriteVector<u8>(BlobType, fs::path&&, std::vector<u8>&&);
template bool WriteVector<u32>(BlobType, fs::path&&, std::vector<u32>&&);
template void LoadVector<u8>(BlobType, const fs::path&, std::vector<u8>&);
template void LoadVector<u32>(BlobType, const fs::path&, std::vector<u32>&);

void ProcessIO(const std::stop_token& stoken) {
    Common::SetCurrentThreadName("Ferrule:PipelineCacheIO");
    while (!stoken.stop_requested()) {
        {
            std::unique_lock lock{submit_mutex};
            // Wakes for a counted task or for a stop request. The lock ends with this block
            // because Drain takes submit_mutex itself.
            request_cv.wait(lock, stoken, [] { return num_requests != 0; });
        }
        if (stoken.stop_requested()) {
            break;
        }
        // The batch is drained whole before the stop request is looked at
        // again; tasks still queued when it is seen are not run.
        Drain();
    }
}

// Covers a store destroyed without Close; after Close the thread is already joined and no longer
// joinable.
DataBase::~DataBase() {
    if (io_thread.joinable()) {
        io_thread.request_stop();
        io_thread.join();
    }
}

// An unusable serial leaves the store closed, and loads, saves and removals then do nothing. A
// folder that cannot be written still opens it, so that records already there can be read.
void DataBase::Open() {
    if (IsOpened()) {
        return;
    }
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    const std::string_view serial = info->IsFilled() ? info->GameSerial() : std::string_view{};
    if (!IsUsableSerial(serial)) {
        LOG_WARNING("Render", "Pipeline cache: game serial \"{}\" cannot name a cache folder",
                    serial);
        return;
    }
    cache_path = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / fs::path{serial};
    std::error_code ec;
    if (!fs::exists(fs::status(cache_path, ec))) {
        fs::create_directories(cache_path, ec);
    }
    // A folder that cannot be made or written (a read-only place) is said
    // once here, rather than once for every record the run would write.
    std::string problem;
    std::error_code not_folder;
    if (!fs::is_directory(cache_path, not_folder)) {
        // The error from creating the folder is preferred, as it tells why there is none. With
        // neither error set, the path exists but is something other than a folder.
        const std::error_code& why = ec ? ec : not_folder;
        problem = why ? why.message() : "a file is in its place";
    } else if (::access(cache_path.c_str(), W_OK) != 0) {
        problem = Common::GetLastErrorMsg();
    }
    // Save checks this flag and queues nothing when it is false; Load does not look at it.
    folder_usable.store(problem.empty(), std::memory_order_release);
    if (!problem.empty()) {
        LOG_WARNING("Render",
                    "Pipeline cache: cannot write in the folder {} ({}); nothing is kept in the "
                    "cache this run",
                    cache_path.string(), problem);
    }
    io_thread = std::jthread{ProcessIO};
    // Set last, once the path, the folder check and the thread are in place.
    opened.store(true, std::memory_order_release);
}

// Does not wait for an idle queue, but a batch the thread has begun is drained whole before the
// join returns, so this can take as long as those writes. CloseFor is the variant with a time
// limit on the wait.
void DataBase::Close() {
    if (!IsOpened()) {
        return;
    }
    io_thread.request_stop();
    io_thread.join();
    opened.store(false, std::memory_order_release);
    // What the thread had not begun is not performed, now or by a later
    // thread (its paths belong to this opening).
    DiscardQueue();
    ReportUnwrittenRecords();
    LOG_INFO("Render", "Cache dumped");
}

// On a timeout the store stays open and its thread keeps writing, so the caller may try again.
// True means that it is closed, or was not open to begin with.
bool DataBase::CloseFor(std::chrono::milliseconds timeout) {
    if (!IsOpened()) {
        return true;
    }
    bool drained = false;
    {
        // wait_for gives up the mutex while it sleeps, which Drain needs in order to lower the
        // count.
        std::unique_lock lock{submit_mutex};
        drained = drained_cv.wait_for(lock, timeout, [] { return num_requests == 0; });
    }
    if (!drained) {
        LOG_WARNING("Render", "Pipeline cache: queued writes not finished after {} ms; {} left",
                    timeout.count(), PendingRequests());
        return false;
    }
    Close();
    return true;
}

void CloseBeforeQuit() {
    DataBase& store = *Common::Singleton<DataBase>::Instance();
    // Quitting while stored pipelines still load in the background is no
    // crash: the next start keeps the cache.
    if (store.IsOpened() && !store.CachePath().empty()) {
        std::error_code ignored;
        fs::remove(store.CachePath() / WarmupMarkName, ignored);
    }
    // The result is not used: quitting goes on after QuitWait even if writes are left.
    store.CloseFor(QuitWait);
}

// Copies the data, so the caller keeps its vector. False means that nothing was queued; a write
// that fails later is only logged.
bool DataBase::Save(BlobType type, const std::string& name, const std::vector<u8>& data) {
    if (!IsOpened() || !folder_usable.load(std::memory_order_acquire)) {
        return false;
    }
    return WriteVector(type, cache_path / name, std::vector<u8>{data});
}

bool DataBase::Save(BlobType type, const std::string& name, const std::vector<u32>& data) {
    if (!IsOpened() || !folder_usable.load(std::memory_order_acquire)) {
        return false;
    }
    return WriteVector(type, cache_path / name, std::vector<u32>{data});
}

// Reads the disk at once, so a Save still in the queue is not seen. A closed store leaves data as
// it was, while a missing record empties it.
void DataBase::Load(BlobType type, const std::string& name, std::vector<u8>& data) {
    if (!IsOpened()) {
        return;
    }
    LoadVector(type, cache_path / name, data);
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u32>& data) {
    if (!IsOpened()) {
        return;
    }
    LoadVector(type, cache_path / name, data);
}

// Goes through the same queue as the writes, so a Save made earlier for this name is finished
// first and cannot bring the record back afterwards.
void DataBase::Remove(BlobType type, const std::string& name) {
    if (!IsOpened()) {
        return;
    }
    Submit(std::packaged_task<void()>{[path = RecordPath(cache_path, type, name)] {
        std::error_code ignored;
        fs::remove(path, ignored);
        fs::remove(WithSuffix(path, ".tmp"), ignored);
    }});
}

// Looks at the disk only: a record whose write is still queued is not found.
bool DataBase::Contains(BlobType type, const std::string& name) const {
    std::error_code ignored;
    return IsOpened() && fs::is_regular_file(RecordPath(cache_path, type, name), ignored);
}

// A folder that cannot be listed counts as 0, and an error midway gives the count so far; the
// error_code overloads keep the walk from throwing.
u64 DataBase::CountBlobs(BlobType type) {
    u64 count = 0;
    std::error_code ec;
    for (fs::directory_iterator it{cache_path, ec}, end; !ec && it != end; it.increment(ec)) {
        if (IsRecordOf(it->path(), type)) {
            ++count;
        }
    }
    return count;
}

// The view passed to fn points into a temporary string and is valid only during that call. Only
// the last extension is cut: "a.b.key" gives "a.b".
void DataBase::ForEachBlobName(BlobType type, const std::function<void(std::string_view)>& fn) {
    const std::string ext = "." + std::string{GetBlobFileExtension(type)};
    std::error_code ec;
    for (fs::directory_iterator it{cache_path, ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ext) {
            fn(it->path().stem().string());
        }
    }
}

// stop is asked before every directory entry, records or not, and may be an empty function. Files
// that do not open are skipped, but an empty record still reaches fn as an empty vector.
void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& fn,
                           const std::function<bool()>& stop) {
    // A listing error simply ends the walk.
    std::error_code ec;
    for (fs::directory_iterator it{cache_path, ec}, end; !ec && it != end; it.increment(ec)) {
        if (stop && stop()) {
            return;
        }
        if (!IsRecordOf(it->path(), type)) {
            continue;
        }
        Common::FS::IOFile file{it->path(), Common::FS::FileAccessMode::Read};
        if (!file.IsOpen()) {
            continue;
        }
        std::vector<u8> bytes(static_cast<std::size_t>(file.GetSize()));
        if (!bytes.empty()) {
            bytes.resize(file.ReadRaw<u8>(bytes.data(), bytes.size()));
        }
        fn(std::move(bytes));
    }
}

// Removes every regular file directly in the folder, .tmp files and non-records included, and
// leaves subfolders alone. Files that could not be removed are not counted.
void DataBase::Clear(ClearReason reason) {
    if (!IsOpened()) {
        return;
    }
    u64 removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it{cache_path, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec) && fs::remove(it->path(), entry_ec)) {
            ++removed;
        }
    }
    ReportClear(reason, removed);
}

// Puts the current folder aside as "<serial>.gpu-N" and brings back the newest earlier one whose
// profile accept approves. True only when one was restored; otherwise the store goes on with an
// emptied or new folder.
bool DataBase::SwapCache(const std::function<bool(const std::vector<u8>&)>& accept) {
    if (!IsOpened()) {
        return false;
    }
    const fs::path parent = cache_path.parent_path();
    const std::string prefix = cache_path.filename().string() + ".gpu-";

    // Collected before the rename below, so the folder about to be put aside is not among its own
    // candidates.
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it{parent, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_directory(entry_ec) && it->path().filename().string().starts_with(prefix)) {
            candidates.push_back(it->path());
        }
    }

    fs::path aside;
    // Takes the first free number: with gpu-1 and gpu-3 present, gpu-2 is used.
    for (u64 n = 1;; ++n) {
        aside = parent / (prefix + std::to_string(n));
        std::error_code exists_ec;
        if (!fs::exists(fs::symlink_status(aside, exists_ec))) {
            break;
        }
    }

    fs::rename(cache_path, aside, ec);
    if (ec) {
        LOG_WARNING("Render", "Pipeline cache: could not put the other GPU's cache aside ({})",
                    ec.message());
        Clear(ClearReason::AsideFailed);
        return false;
    }

    // An unreadable time counts as the oldest, so such a folder is the last choice for restoring
    // and the first to be removed.
    const auto write_time = [](const fs::path& path) {
        std::error_code time_ec;
        const auto time = fs::last_write_time(path, time_ec);
        return time_ec ? fs::file_time_type::min() : time;
    };

    std::vector<fs::path> accepted;
    for (const fs::path& candidate : candidates) {
        // A folder without a profile record yields an empty vector, and accept decides on that
        // too.
        std::vector<u8> profile;
        LoadVector(BlobType::DeviceProfile, candidate / "profile", profile);
        if (accept(profile)) {
            accepted.push_back(candidate);
        }
    }
    std::ranges::sort(accepted, [&](const fs::path& a, const fs::path& b) {
        return write_time(a) > write_time(b);
    });
    // accepted holds its own copies of the paths, so erasing from candidates does not invalidate
    // the argument.
    const auto drop = [&candidates](const fs::path& path) { std::erase(candidates, path); };

    bool result = false;
    std::error_code create_ec;
    if (accepted.empty()) {
        fs::create_directories(cache_path, create_ec);
    } else {
        std::error_code rename_ec;
        fs::rename(accepted.front(), cache_path, rename_ec);
        if (rename_ec) {
            // The accepted folder could not be moved back, so an empty one takes its place. It
            // stays in candidates and is subject to the limit below like the others.
            fs::create_directories(cache_path, create_ec);
        } else {
            result = true;
            drop(accepted.front());
            for (auto it = accepted.begin() + 1; it != accepted.end(); ++it) {
                std::error_code remove_ec;
                fs::remove_all(*it, remove_ec);
                drop(*it);
                LOG_WARNING("Render", "Pipeline cache: an older cache of this GPU removed ({})",
                            it->filename().string());
            }
        }
    }

    std::error_code touch_ec;
    // Marks when the folder was put aside, as a rename does not renew its own time; later swaps
    // order the folders by it.
    fs::last_write_time(aside, fs::file_time_type::clock::now(), touch_ec);
    std::ranges::sort(candidates, [&](const fs::path& a, const fs::path& b) {
        return write_time(a) < write_time(b);
    });
    candidates.push_back(aside);
    // Keeps two folders at most. With three earlier ones and aside there are 4, so the two oldest
    // go; aside is last in the list and is never reached.
    while (candidates.size() >= 3) {
        std::error_code remove_ec;
        fs::remove_all(candidates.front(), remove_ec);
        candidates.erase(candidates.begin());
    }

    LOG_WARNING("Render", "Pipeline cache: another GPU's cache put aside as {}; {}",
                aside.filename().string(),
                result ? "this GPU's earlier cache restored" : "this GPU starts a new cache");
    return result;
}

void DataBase::FinishPreload() {}

// Compares file times on disk. A closed store, or a record whose time cannot be read, a missing
// one included, gives true: only a .tmp file or a measured gap gives false.
bool DataBase::WrittenTogether(BlobType type_a, const std::string& name_a, BlobType type_b,
                               const std::string& name_b) {
    if (!IsOpened()) {
        return true;
    }
    const fs::path a = RecordPath(cache_path, type_a, name_a);
    const fs::path b = RecordPath(cache_path, type_b, name_b);
    std::error_code ec;
    // A .tmp file means that a write of this record is under way or never reached its rename.
    if (fs::exists(WithSuffix(a, ".tmp"), ec) || fs::exists(WithSuffix(b, ".tmp"), ec)) {
        return false;
    }
    const auto time_a = fs::last_write_time(a, ec);
    if (ec) {
        return true;
    }
    const auto time_b = fs::last_write_time(b, ec);
    if (ec) {
        return true;
    }
    // The earlier time is taken from the later, so the order of the two writes does not matter: 30
    // s apart passes, 31 s does not.
    const auto diff = time_a > time_b ? time_a - time_b : time_b - time_a;
    return diff <= std::chrono::seconds{30};
}

} // namespace Storage
