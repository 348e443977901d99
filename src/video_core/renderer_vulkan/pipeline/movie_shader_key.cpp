/*
 * Keys a shader by its hash unless a hook, held in one atomic pointer, answers instead.
 */
#include "video_core/renderer_vulkan/pipeline/movie_shader_key.h"

#include <atomic>

namespace QuarnMovie {

namespace {
std::atomic<ShaderKeyHook> shader_key_hook{nullptr};
}

u64 ShaderKey(u64 hash, const u32* code, std::size_t dword_count) {
    // Loaded once, so the null check and the call use the same pointer.
    const ShaderKeyHook hook = shader_key_hook.load(std::memory_order_acquire);
    return hook != nullptr ? hook(hash, code, dword_count) : hash;
}

void SetShaderKeyHook(ShaderKeyHook hook) {
    shader_key_hook.store(hook, std::memory_order_release);
}

} // namespace QuarnMovie
