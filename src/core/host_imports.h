/*
 * Declares a plain C boundary for time, guest memory, files, threads and process control, plus a
 * few shared variables. With C linkage, symbols carry no parameter types, so a signature changed
 * on one side only still links and then misbehaves.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// What the game host provides to the runtime. The host exports these from its
// executable; the shared library resolves them when it is loaded.
extern "C" {

using RuntimeMemoryHook = bool (*)(std::uint64_t address, std::uint64_t size);

// Time.
std::uint64_t runtime_tsc_frequency();
std::uint64_t runtime_read_tsc();
std::uint64_t runtime_process_time_us();
std::uint64_t runtime_process_time_counter();
int* runtime_errno();

// Guest memory.
void runtime_memory_set_gpu_hooks(RuntimeMemoryHook map, RuntimeMemoryHook unmap,
                                  RuntimeMemoryHook invalidate);
std::uint64_t runtime_memory_clamp(std::uint64_t address, std::uint64_t size);
void runtime_memory_gpu_protect(std::uint64_t address, std::uint64_t size, int read, int write);
int runtime_memory_region(std::uint64_t address, std::uint64_t* start, std::uint64_t* end,
                          std::uint32_t* backed);
// Returns no status, unlike the read call below, so a caller cannot learn of a failure from the
// result.
void runtime_memory_copy_backing(std::uint64_t address, std::uint8_t* destination,
                                 std::uint64_t size);
int runtime_memory_read_backing(std::uint64_t address, void* destination, std::uint64_t size);
// The guest side comes first in both backing calls, but here it is the destination and a pointer,
// while the read call takes an integer address.
int runtime_memory_write_backing(void* guest_address, const void* source, std::uint64_t size);
void* runtime_map_guest_memory(std::uint64_t size);

// Files, threads and the process.
int runtime_file_translate(const char* guest_path, char* host_path, std::size_t size);
int runtime_thread_attach_host(const char* name);
void** runtime_thread_fiber_slot();
void runtime_exec_watch_retarget(std::uint64_t address);
int runtime_gamesettings_active();
// One size argument serves all three output buffers.
void runtime_pad_effective_maps(const char* pad_map, const char* key_map, const char* mouse_map,
                                char* pad_out, char* key_out, char* mouse_out, std::size_t size);
void runtime_restart();

// Data words.
extern std::uint64_t runtime_disabled_optimizations;
// Each thread has its own copy, so a value set on one thread is not seen by another.
extern thread_local void* runtime_fault_recover;
// This and the next word are separate variables; reading both takes two loads.
extern std::uint64_t runtime_video_frame_lo;
extern std::uint64_t runtime_video_frame_hi;

} // extern "C"
