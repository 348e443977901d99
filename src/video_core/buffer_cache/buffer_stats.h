#pragma once

// The buffer cache's statistics hooks (QUARN_BUFFER_STATS, QUARN_STREAM_STATS).
// Called on the recording thread; each does nothing while its switch is off.

#include "common/types.h"

namespace VideoCore::BufferStatsHooks {

// Counts the call and the reuse distance of hot granules; prints the
// statistics every 4096 calls once 5 s have passed. `now` is in nanoseconds.
void OnObtain(u64 address, u32 size, s64 now);
// A range copied into the stream buffer.
void OnStreamCopy(u64 address, u32 size);
// A range obtained from an arena, with the bytes its synchronisation uploaded.
void OnArenaObtain(u64 address, u32 size, u64 uploaded);

// QUARN_STREAM_STATS: a stream copy of the binding in g_stream_stats_key.
bool StreamStatsOn();
void OnStreamCopyByBinding(u32 size, s64 now);

} // namespace VideoCore::BufferStatsHooks
