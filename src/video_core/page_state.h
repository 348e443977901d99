#pragma once

#include "common/assert.h"
#include "common/types.h"
#include "core/memory.h"

namespace VideoCore {

// The watches on one 4 KiB guest page. Counts are 16-bit so that many
// watchers (regions, readbacks, images) can share a page; a count never
// wraps: passing the limit is an invariant failure.
struct PageState {
    u16 num_write_watchers = 0;
    u16 num_read_watchers = 0;

    static constexpr u16 kMaxWatchers = 0xFFFF;

    // No access while read-watched, read-only while write-watched.
    Core::MemoryPermission Perm() const {
        if (num_read_watchers != 0) {
            return Core::MemoryPermission::None;
        }
        return num_write_watchers != 0 ? Core::MemoryPermission::Read
                                       : Core::MemoryPermission::ReadWrite;
    }

    // Adds one watch (delta +1) or removes one (-1); returns the new count.
    template <s32 delta, bool is_read>
    u16 AddDelta();
};
static_assert(sizeof(PageState) == 4);

} // namespace VideoCore
