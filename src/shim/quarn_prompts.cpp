/*
 * Passes each replacement query to one installed function pointer; the release store and acquire
 * load show the provider whatever was written before its installation.
 */
#include "shim/quarn_prompts.h"

#include <atomic>

namespace QuarnPrompts {
namespace {

std::atomic<Provider> provider{nullptr};

} // namespace

std::shared_ptr<const Texels> Replacement(u64 address, u32 guest_size, u32 mip0_size, u32 width,
                                          u32 height, u32 mips, bool is_bc1, u32 tile_mode) {
    // Loaded once, so a SetProvider(nullptr) between the test and the call cannot lead to a null
    // call.
    const Provider current = provider.load(std::memory_order_acquire);
    if (current == nullptr) {
        return nullptr;
    }
    return current(address, guest_size, mip0_size, width, height, mips, is_bc1, tile_mode);
}

void SetProvider(Provider next) {
    provider.store(next, std::memory_order_release);
}

} // namespace QuarnPrompts
