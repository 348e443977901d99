// The functions and data words a game host provides to the graphics runtime.
// The runtime finds them by name in this executable (it is linked with
// -rdynamic). Time, guest memory and protection are real; the others do what
// a host without a game needs and say what the real host does.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <x86intrin.h>

#include "exit_status.h"
#include "guest_memory.h"

namespace {

using Hook = bool (*)(std::uint64_t, std::uint64_t);

std::mutex g_hooks_mutex;
Hook g_map_hook = nullptr;
Hook g_unmap_hook = nullptr;
Hook g_invalidate_hook = nullptr;

// The guest address the runtime last asked the host's execution watch to
// follow (0: never asked).
std::atomic<std::uint64_t> g_exec_watch{0};

thread_local int t_guest_errno = 0;
thread_local void* t_fiber_slot = nullptr;

const auto g_process_start = std::chrono::steady_clock::now();

std::uint64_t MeasureTscFrequency() {
    const auto start_time = std::chrono::steady_clock::now();
    const std::uint64_t start_tsc = __rdtsc();
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
    const std::uint64_t ticks = __rdtsc() - start_tsc;
    const auto elapsed = std::chrono::steady_clock::now() - start_time;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<std::uint64_t>(static_cast<double>(ticks) / seconds);
}

} // namespace

extern "C" {

// Optimisations the player or a test switched off; the stand-in switches none off.
std::uint64_t runtime_disabled_optimizations = 0;

// Non-null while this thread has a recovery point armed for guest-memory faults.
thread_local void* runtime_fault_recover = nullptr;

// Guest range the video decoder last wrote a picture into (0 when none).
std::uint64_t runtime_video_frame_lo = 0;
std::uint64_t runtime_video_frame_hi = 0;

std::uint64_t runtime_tsc_frequency() {
    static const std::uint64_t frequency = MeasureTscFrequency();
    return frequency;
}

std::uint64_t runtime_read_tsc() {
    return __rdtsc();
}

std::uint64_t runtime_process_time_us() {
    const auto elapsed = std::chrono::steady_clock::now() - g_process_start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

std::uint64_t runtime_process_time_counter() {
    return __rdtsc();
}

int* runtime_errno() {
    return &t_guest_errno;
}

void runtime_memory_set_gpu_hooks(Hook map, Hook unmap, Hook invalidate) {
    std::lock_guard lock{g_hooks_mutex};
    g_map_hook = map;
    g_unmap_hook = unmap;
    g_invalidate_hook = invalidate;
    // Both guest regions are mapped from the start.
    if (g_map_hook != nullptr) {
        for (const Host::Region& region : {Host::kBackedRegion, Host::kUnbackedRegion}) {
            g_map_hook(region.start, region.end - region.start);
        }
    }
}

std::uint64_t runtime_memory_clamp(std::uint64_t address, std::uint64_t size) {
    const Host::Region* region = Host::FindRegion(address);
    if (region == nullptr) {
        return 0;
    }
    const std::uint64_t left = region->end - address;
    return size < left ? size : left;
}

int runtime_memory_region(std::uint64_t address, std::uint64_t* start, std::uint64_t* end,
                          std::uint32_t* backed) {
    const Host::Region* region = Host::FindRegion(address);
    if (region == nullptr) {
        return 0;
    }
    *start = region->start;
    *end = region->end;
    *backed = region->backed ? 1 : 0;
    return 1;
}

// Mapped parts come from the backing view; unmapped parts read as zeros.
void runtime_memory_copy_backing(std::uint64_t address, std::uint8_t* destination,
                                 std::uint64_t size) {
    while (size > 0) {
        const Host::Region* region = Host::FindRegion(address);
        std::uint64_t piece = size;
        if (region != nullptr) {
            piece = std::min(size, region->end - address);
            std::memcpy(destination, Host::BackingPointer(address), piece);
        } else {
            const Host::Region* next = nullptr;
            for (const Host::Region* candidate : {&Host::kBackedRegion, &Host::kUnbackedRegion}) {
                if (candidate->start > address && (next == nullptr || candidate->start < next->start)) {
                    next = candidate;
                }
            }
            if (next != nullptr) {
                piece = std::min(size, next->start - address);
            }
            std::memset(destination, 0, piece);
        }
        address += piece;
        destination += piece;
        size -= piece;
    }
}

int runtime_memory_read_backing(std::uint64_t address, void* destination, std::uint64_t size) {
    if (!Host::InGuest(address, size)) {
        return 0;
    }
    std::memcpy(destination, Host::BackingPointer(address), size);
    return 1;
}

// The GPU's writes into guest memory: taken wherever the game lets the GPU
// write, whatever the CPU may do there.
int runtime_memory_write_backing(void* guest_address, const void* source, std::uint64_t size) {
    const auto address = reinterpret_cast<std::uint64_t>(guest_address);
    if (!Host::InGuest(address, size) || Host::BackingWriteRefused(address, size)) {
        return 0;
    }
    std::memcpy(Host::BackingPointer(address), source, size);
    return 1;
}

// The runtime's watches never give the CPU a write the game took away: a
// CPU write into such a page faults, and the host ends the process as for
// any write the game's own protection forbids.
void runtime_memory_gpu_protect(std::uint64_t address, std::uint64_t size, int read, int write) {
    Host::RecordProtectCall({address, size, read, write});
    Host::ProtectForRuntime(address, size, read != 0, write != 0);
}

void* runtime_map_guest_memory(std::uint64_t size) {
    return reinterpret_cast<void*>(Host::AllocateGuest(size));
}

// A real host maps the game's paths onto the dump's folders; the stand-in's
// guest paths are host paths already.
int runtime_file_translate(const char* guest_path, char* host_path, std::size_t size) {
    if (guest_path == nullptr || host_path == nullptr || std::strlen(guest_path) >= size) {
        return 1;
    }
    std::memcpy(host_path, guest_path, std::strlen(guest_path) + 1);
    return 0;
}

// A real host sets up its per-thread guest state here; the stand-in's threads
// need none and only take the name they are attached under.
int runtime_thread_attach_host(const char* name) {
    if (name != nullptr) {
        char cut[16] = {};
        std::strncpy(cut, name, sizeof(cut) - 1);
        pthread_setname_np(pthread_self(), cut);
    }
    return 0;
}

void** runtime_thread_fiber_slot() {
    return &t_fiber_slot;
}

// A real host moves its execution watch to the address; the stand-in has no
// watch and only keeps the address.
void runtime_exec_watch_retarget(std::uint64_t address) {
    g_exec_watch.store(address, std::memory_order_relaxed);
}

// A real host reports whether the running game's settings patches are active.
int runtime_gamesettings_active() {
    return 0;
}

// A real host merges the game's default bindings with the player's; the
// stand-in has no defaults, so the player's maps are the effective ones.
void runtime_pad_effective_maps(const char* pad_map, const char* key_map, const char* mouse_map,
                                char* pad_out, char* key_out, char* mouse_out, std::size_t size) {
    if (size == 0) {
        return;
    }
    std::snprintf(pad_out, size, "%s", pad_map != nullptr ? pad_map : "");
    std::snprintf(key_out, size, "%s", key_map != nullptr ? key_map : "");
    std::snprintf(mouse_out, size, "%s", mouse_map != nullptr ? mouse_map : "");
}

// A real host restarts the game process; the stand-in ends with a status that
// tells its caller a restart was asked for.
void runtime_restart() {
    std::fflush(stdout);
    std::_Exit(Host::kExitRestart);
}

} // extern "C"

std::uint64_t Host::ExecWatchAddress() {
    return g_exec_watch.load(std::memory_order_relaxed);
}
