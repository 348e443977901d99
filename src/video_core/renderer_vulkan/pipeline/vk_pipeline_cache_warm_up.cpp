// Start-up of the pipeline cache: the device profile check, the crash mark,
// the on-demand start and the warm-up that restores the stored pipelines on
// the calling thread, optionally building them on a pool of threads.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/serialization.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_assert_throws.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"

namespace Vulkan {

// Zero-terminated wide copy of the crash mark's path. TakeWarmupMark refreshes it through
// RememberWidePath, which changes it only when the path has a wide form of at most 1023
// characters.
wchar_t g_warmup_mark[1024]{};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A profile is stored as the raw bytes of the struct, so its size is part of the stored format.
// The assertion stops the build when a changed field alters that size, so the change has to be
// made knowingly.
constexpr std::size_t kProfileSize = sizeof(Shader::Profile);
static_assert(kProfileSize == 64);

Storage::DataBase& WarmUpStore() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

std::vector<u8> ProfileBytes(const Shader::Profile& profile) {
    std::vector<u8> bytes(kProfileSize);
    std::memcpy(bytes.data(), &profile, kProfileSize);
    return bytes;
}

// The size is checked before the copy because the bytes come from storage and may be shorter than
// the struct. Copying into a real Profile lets its own equality decide, rather than a comparison
// of raw bytes.
bool MatchesProfile(const std::vector<u8>& bytes, const Shader::Profile& current) {
    if (bytes.size() != kProfileSize) {
        return false;
    }
    Shader::Profile stored{};
    std::memcpy(&stored, bytes.data(), kProfileSize);
    return stored == current;
}

void SaveProfile(const Shader::Profile& profile) {
    WarmUpStore().Save(Storage::BlobType::DeviceProfile, "profile", ProfileBytes(profile));
}

// QUARN_PARALLEL_WARMUP, read at every warm-up: set, not empty and not
// beginning with '0'.
bool ParallelWarmUpOn() {
    const char* value = std::getenv("QUARN_PARALLEL_WARMUP");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// The crash mark says that a start died while the driver built stored
// pipelines: it is on disk exactly while a WarmupMarkHold lives.
void RemoveWarmupMark() {
    const fs::path path = WarmupMarkPath();
    if (path.empty()) {
        return;
    }
    // A mark that is already gone is no error here. The error code also keeps a failed removal
    // from throwing, which matters because the destructor of WarmupMarkHold calls this.
    std::error_code ignored;
    fs::remove(path, ignored);
}

void WriteWarmupMark() {
    const fs::path path = WarmupMarkPath();
    if (path.empty()) {
        return;
    }
    // TakeWarmupMark looks only at whether the file exists, so the text in it carries no meaning
    // for the next start.
    std::ofstream mark{path, std::ios::binary | std::ios::trunc};
    mark << "loading\n";
}

// Also held while the mark file is written or removed, so that one hold ending and another
// beginning cannot leave the file out of step with the count.
std::mutex g_mark_hold_mutex;
u32 g_mark_holds = 0; // guarded by g_mark_hold_mutex

// The mark's path as the system names it, kept when the mark is taken at
// start-up, so that a stop only reads it.
std::array<char, 4096> g_stop_mark_path{};
// Publishes g_stop_mark_path: the release store after the copy pairs with the acquire load in
// RemoveWarmupMarkAtStop, so a stop that sees true also sees the whole path.
std::atomic<bool> g_stop_mark_ready{false};

void KeepMarkPathForStops(const fs::path& path) {
    // Withdrawn before the buffer changes. A path that does not fit leaves the flag false, and a
    // stop then removes nothing.
    g_stop_mark_ready.store(false, std::memory_order_relaxed);
    const std::string& native = path.native();
    // Equality is refused too, because the terminator needs a place: in 4096 bytes the longest
    // path kept has 4095.
    if (native.size() >= g_stop_mark_path.size()) {
        return;
    }
    std::copy(native.begin(), native.end(), g_stop_mark_path.begin());
    g_stop_mark_path[native.size()] = '\0';
    g_stop_mark_ready.store(true, std::memory_order_release);
}

// A folder name that is no UTF-8 (a user folder named in another encoding)
// has no wide form: the buffer is left as it was, as for a path too long.
void RememberWidePath(const fs::path& path) {
    std::wstring wide;
    try {
        wide = path.wstring();
    } catch (const fs::filesystem_error&) {
        return;
    }
    if (wide.size() < std::size(g_warmup_mark)) {
        std::copy(wide.begin(), wide.end(), g_warmup_mark);
        g_warmup_mark[wide.size()] = L'\0';
    }
}

} // namespace

// Holds are counted, and only the first one writes the file. With two alive the count is 2; the
// first destructor brings it to 1 and leaves the mark, the second reaches 0 and removes it.
WarmupMarkHold::WarmupMarkHold() : held{true} {
    std::lock_guard lock{g_mark_hold_mutex};
    if (g_mark_holds++ == 0) {
        WriteWarmupMark();
    }
}

// A copy takes a hold of its own through the default constructor, even when the source was moved
// from and no longer holds anything.
WarmupMarkHold::WarmupMarkHold(const WarmupMarkHold&) : WarmupMarkHold{} {}

// Moving hands the hold over without touching the count; the emptied source then does nothing in
// its destructor.
WarmupMarkHold::WarmupMarkHold(WarmupMarkHold&& other) noexcept : held{other.held} {
    other.held = false;
}

WarmupMarkHold::~WarmupMarkHold() {
    if (!held) {
        return;
    }
    std::lock_guard lock{g_mark_hold_mutex};
    if (--g_mark_holds == 0) {
        RemoveWarmupMark();
    }
}

// Kept to an atomic load and one unlink, which POSIX lists as async-signal-safe. Taking
// g_mark_hold_mutex or building a path here could block or allocate while the process is stopping,
// so the hold count is not consulted.
void RemoveWarmupMarkAtStop() noexcept {
    if (g_stop_mark_ready.load(std::memory_order_acquire)) {
        ::unlink(g_stop_mark_path.data());
    }
}

// An empty path means that no mark is kept: the store is closed, has no cache path, or reports no
// concurrent reads. Callers have to test for it before touching the file system.
fs::path WarmupMarkPath() {
    Storage::DataBase& store = WarmUpStore();
    if (!store.IsOpened() || store.CachePath().empty()) {
        return {};
    }
    if (store.ConcurrentReads()) {
        return store.CachePath() / Storage::WarmupMarkName;
    }
    return {};
}

// True only if a mark was found and has been removed, so one crash is reported to one start. It
// must run before this start takes its first WarmupMarkHold, or it would find its own mark.
bool TakeWarmupMark() {
    const fs::path path = WarmupMarkPath();
    if (path.empty()) {
        return false;
    }
    // Both copies are kept before the file is looked for, since they are needed for the mark this
    // start may write even when none was left behind.
    KeepMarkPathForStops(path);
    RememberWidePath(path);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        return false;
    }
    return fs::remove(path, ec) && !ec;
}

// True means that the open store holds pipelines made for the current profile and WarmUp may walk
// them. It is false when the cache is disabled, when the store did not open, and after a new
// profile was saved for a cache that starts afresh.
bool PipelineCache::CheckCacheProfile() {
    if (!EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return false;
    }
    Storage::DataBase& store = WarmUpStore();
    store.Open();
    if (!store.IsOpened()) {
        return false;
    }
    std::vector<u8> stored;
    store.Load(Storage::BlobType::DeviceProfile, "profile", stored);
    if (stored.empty()) {
        // WarmUp returns at once on false and never reaches its own FinishPreload, so the preload
        // is ended here, as on the rebuild path below.
        store.FinishPreload();
        SaveProfile(profile);
        return false;
    }
    if (stored.size() != kProfileSize) {
        LOG_WARNING("Render", "Pipeline cache profile has unexpected size ({} != {})",
                    stored.size(), kProfileSize);
    }
    if (MatchesProfile(stored, profile)) {
        return true;
    }
    LOG_WARNING("Render", "Pipeline cache isn't compatible with current system: rebuilding it");
    // A profile of another size cannot be compared field by field, so the cache is cleared. One of
    // the right size but with other values first gets a chance through SwapCache, which receives
    // the test that a stored profile must pass; if it succeeds, loading goes on as for a match.
    if (stored.size() != kProfileSize) {
        store.Clear(Storage::ClearReason::OtherBuild);
    } else {
        // A local copy, so that the lambda carries the profile itself and not a pointer to this
        // object.
        const Shader::Profile current = profile;
        if (store.SwapCache([current](const std::vector<u8>& bytes) {
                return MatchesProfile(bytes, current);
            })) {
            return true;
        }
    }
    store.FinishPreload();
    SaveProfile(profile);
    return false;
}

// Run after CheckCacheProfile, which opens the store; without an open store there is no mark path.
// The profile is saved again after the clear, so that the next start finds one to match.
bool PipelineCache::DropCrashedCache() {
    if (!TakeWarmupMark()) {
        return false;
    }
    Storage::DataBase& store = WarmUpStore();
    store.Clear(Storage::ClearReason::CrashedWhileLoading);
    store.FinishPreload();
    SaveProfile(profile);
    return true;
}

void PipelineCache::StartOnDemand() {
    // The result is not needed: with or without a usable cache, pipelines are built as they are
    // asked for. The call still opens the store and brings the saved profile up to date.
    CheckCacheProfile();
    WarmUpStore().FinishPreload();
    // Without a bulk load there is nothing to guard. A mark left from an earlier start would make
    // the next WarmUp clear the cache.
    RemoveWarmupMark();
    std::printf("Pipeline startup: on demand, no bulk warm-up\n");
    std::fflush(stdout);
}

void PipelineCache::WarmUp(const Progress& progress) {
    // The order matters: the profile check opens the store, and the old mark must be taken before
    // the hold below writes a new one.
    if (!CheckCacheProfile() || DropCrashedCache()) {
        return;
    }
    Storage::DataBase& store = WarmUpStore();
    // The walk hands every stored record to the driver: the mark stays for
    // all of it.
    const WarmupMarkHold loading;

    FindCrowdedShaders();
    u32 done = 0;
    u32 total = 0;
    u32 refused = 0;
    // Serves only as the expected total for progress. The reports use max(total, count), so the
    // total shown never falls below the number of records already walked.
    const u32 count = static_cast<u32>(
        std::min<u64>(store.CountBlobs(Storage::BlobType::PipelineKey), UINT32_MAX));
    const Clock::time_point start = Clock::now();

    // Stays null when the records are built on this thread. The loaders see the pool only through
    // warmup_pool, which does not own it.
    std::unique_ptr<WarmupPool> pool;
    if (ParallelWarmUpOn()) {
        pool = std::make_unique<WarmupPool>(
            ParallelWarmupThreads(std::thread::hardware_concurrency()), false);
        warmup_pool = pool.get();
    }
    // Whatever ends the walk, no loader posts to the pool after it.
    const struct ClearPool {
        WarmupPool*& pool;
        // Declared after the pool and therefore destroyed before it, so an exception leaving the
        // walk clears the pointer while the pool still exists.
        ~ClearPool() {
            pool = nullptr;
        }
    } clear_pool{warmup_pool};
    // With a pool, a record counts as handled once its build has ended, not when it was posted.
    // Relaxed loads are enough, as the sum is only displayed.
    const auto handled = [&] {
        if (!pool) {
            return total;
        }
        return pool->succeeded.load(std::memory_order_relaxed) +
               pool->failed.load(std::memory_order_relaxed);
    };

    store.ForEachBlob(Storage::BlobType::PipelineKey, [&](std::vector<u8>&& bytes) {
        ++total;
        if (progress) {
            progress(handled(), std::max(total, count));
        }
        Serialization::Archive archive{std::move(bytes)};
        Serialization::Reader reader{archive};
        bool restored = false;
        // Stored bytes are never trusted: whatever a record does wrong, it is
        // refused and the walk goes on with the next one.
        try {
            const ScopedAssertThrows throwing;
            const u32 version = reader.Read<u32>();
            // The version is read before anything else is interpreted. A record of another version
            // is neither restored nor refused; it shows up only in total - done as stale.
            if (version == Serialization::PipelineKeyVersion) {
                const u32 kind = reader.Read<u32>();
                restored = kind != 0 ? LoadComputePipeline(archive) : LoadGraphicsPipeline(archive);
            }
        } catch (const std::exception& error) {
            LOG_WARNING("Render.Vulkan", "Pipeline cache: a stored pipeline is refused: {}",
                        error.what());
            ++refused;
        } catch (...) {
            LOG_WARNING("Render.Vulkan", "Pipeline cache: a stored pipeline is refused");
            ++refused;
        }
        if (restored) {
            // With a pool this also counts builds that are still pending; those that fail are
            // taken off after the wait.
            ++done;
        }
    });

    u32 threads = 0;
    if (pool) {
        pool->Wait([&] {
            if (progress) {
                progress(handled(), std::max(total, count));
            }
        });
        // The waits' reports may all have come before the last build ended.
        if (progress) {
            progress(handled(), std::max(total, count));
        }
        warmup_pool = nullptr;
        AdoptWarmBuilt();
        // Failed builds were counted as restored when they were posted: 100 restored with 3
        // failures gives 97. The min keeps the unsigned count from wrapping below zero.
        done -= std::min(done, pool->failed.load(std::memory_order_relaxed));
        threads = pool->ThreadCount();
        pool.reset();
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", done, total,
                seconds, threads);
    std::fflush(stdout);
    LOG_INFO("Render", "Preloaded {} pipelines", done);
    ReportPipelineBinaryCache();
    if (done < total) {
        LOG_WARNING("Render", "{} stale pipelines were found. Consider re-generating the cache",
                    total - done);
    }
    if (refused != 0) {
        LOG_WARNING("Render", "Pipeline cache: {} damaged pipeline records were refused", refused);
    }
    store.FinishPreload();
}

// Moves the pipelines built on the pool into the maps used for lookups. insert_or_assign is needed
// because the loaders may already have made an empty entry under the same key. Entries still empty
// afterwards are erased, so that a later lookup misses instead of finding a null pipeline.
void PipelineCache::AdoptWarmBuilt() {
    std::lock_guard lock{warm_built_mutex};
    for (auto& [key, pipeline] : warm_built_graphics) {
        graphics_pipelines.insert_or_assign(key, std::move(pipeline));
    }
    for (auto& [key, pipeline] : warm_built_compute) {
        compute_pipelines.insert_or_assign(key, std::move(pipeline));
    }
    warm_built_graphics.clear();
    warm_built_compute.clear();
    // The entries the loaders made for builds that failed on the pool.
    for (auto it = graphics_pipelines.begin(); it != graphics_pipelines.end();) {
        it = it->second ? std::next(it) : graphics_pipelines.erase(it);
    }
    for (auto it = compute_pipelines.begin(); it != compute_pipelines.end();) {
        it = it->second ? std::next(it) : compute_pipelines.erase(it);
    }
}

// The store is closed last, after the warm-up is stopped and the compilations are finished.
void PipelineCache::Sync() {
    StopWarmUp();
    FinishCompilations();
    WarmUpStore().Close();
}

} // namespace Vulkan
