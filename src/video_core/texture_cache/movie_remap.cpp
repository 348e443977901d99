/*
 * Forwards each remap request to one replaceable hook, answering false while none is set; the
 * release store pairs with the acquire load across threads.
 */
#include "video_core/texture_cache/movie_remap.h"

#include <atomic>

namespace QuarnMovie {

namespace {
std::atomic<RemapHook> remap_hook{nullptr};
}

bool Remap(u64& address, u32& width, u32& height, u32& pitch, u32 bits_per_element) {
    const RemapHook hook = remap_hook.load(std::memory_order_acquire);
    return hook != nullptr && hook(address, width, height, pitch, bits_per_element);
}

void SetRemapHook(RemapHook hook) {
    remap_hook.store(hook, std::memory_order_release);
}

} // namespace QuarnMovie
