#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

// The kind of a record, which selects its file extension.
enum class BlobType : u32 {
    ShaderMeta = 0,
    ShaderSpirv = 1,
    PipelineKey = 2,
    DeviceProfile = 3,
};

std::string_view GetBlobFileExtension(BlobType type);

// Why the cache folder is emptied. Each kind of clear prints one line, its
// own reason, so a clear never tells the player a cause that did not happen.
enum class ClearReason : u32 {
    // The device profile has another length: the folder is not this build's.
    OtherBuild = 0,
    // The folder belongs to another GPU and could not be put aside.
    AsideFailed = 1,
    // The crash mark: the last start died while it was loading the cache.
    CrashedWhileLoading = 2,
};

// The file in the cache folder that says a start is loading the cache; left
// behind when that start dies before loading ends.
inline constexpr const char* WarmupMarkName = "warmup-crashed.txt";

// Whether a game serial can name the cache folder: it must be a single plain
// path component, so that every file the store touches stays inside its own
// folder (no empty name, ".", "..", separators or NUL).
bool IsUsableSerial(std::string_view serial);

// Queues a write of `data` to `path` + "." + extension; true once queued.
template <typename T>
bool WriteVector(BlobType type, std::filesystem::path&& path, std::vector<T>&& data);

// Reads one record file whole into `out` (words: trailing bytes ignored).
template <typename T>
void LoadVector(BlobType type, const std::filesystem::path& path, std::vector<T>& out);

// Body of the IO thread: runs queued writes and removals one at a time in
// queue order. A batch it has begun is run whole; tasks still queued when it
// sees the stop request are not run.
void ProcessIO(const std::stop_token& stoken);

// The file store under the on-disk pipeline cache: one folder per game, one
// file per record. Writes and removals run on one IO thread in the order they
// were asked for; reads run synchronously on the caller's thread.
class DataBase {
public:
    DataBase() = default;
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    void Open();
    // Stops the IO thread: the batch it is running completes, tasks it has
    // not begun are not run.
    void Close();
    // Close for a process about to end at once: waits at most `timeout` for
    // the queued writes and removals to run, then closes. True when the store
    // is closed; false, with a log line, when it gave up (the IO thread keeps
    // draining and the store stays open).
    bool CloseFor(std::chrono::milliseconds timeout);
    bool IsOpened() const {
        return opened.load(std::memory_order_acquire);
    }
    const std::filesystem::path& CachePath() const {
        return cache_path;
    }

    bool Save(BlobType type, const std::string& name, const std::vector<u8>& data);
    bool Save(BlobType type, const std::string& name, const std::vector<u32>& data);
    void Load(BlobType type, const std::string& name, std::vector<u8>& data);
    void Load(BlobType type, const std::string& name, std::vector<u32>& data);
    void Remove(BlobType type, const std::string& name);
    // Whether the record's file is there (a removal still queued leaves it).
    bool Contains(BlobType type, const std::string& name) const;

    u64 CountBlobs(BlobType type);
    void ForEachBlobName(BlobType type, const std::function<void(std::string_view)>& fn);
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& fn,
                     const std::function<bool()>& stop = {});
    bool ConcurrentReads() const {
        return true;
    }

    // Removes every record file of the folder (subfolders stay) and prints
    // the one line of `reason`.
    void Clear(ClearReason reason);
    bool SwapCache(const std::function<bool(const std::vector<u8>&)>& accept);
    bool WrittenTogether(BlobType type_a, const std::string& name_a, BlobType type_b,
                         const std::string& name_b);
    // Called when the cache was cleared or its profile rewritten and when
    // start-up loading ends; the store keeps nothing for it. (The crash mark
    // is the warm-up's: see WarmupMarkHold.)
    void FinishPreload();

private:
    std::jthread io_thread;
    std::filesystem::path cache_path;
    std::atomic<bool> opened{false};
    // False when the folder could not be made: saves are then dropped, since
    // each would fail for the one reason already reported at Open.
    std::atomic<bool> folder_usable{false};
};

// How long a quit path waits for the store's queued tasks.
inline constexpr std::chrono::milliseconds QuitWait{5000};

// Closes the process-wide store once its queue has run, waiting at most
// QuitWait, and removes the crash mark of a warm-up still running (quitting
// is no crash); called on the quit paths that end the process at once.
void CloseBeforeQuit();

} // namespace Storage
