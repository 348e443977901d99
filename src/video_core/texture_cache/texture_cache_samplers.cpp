#include <atomic>
#include <bit>
#include <cstdio>
#include <memory>

#include <xxhash.h>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Mesa's Vulkan-on-Metal driver reports a sampler limit it cannot honour.
constexpr vk::DriverId kVulkanOnMetalDriver = static_cast<vk::DriverId>(28);
constexpr u32 kVulkanOnMetalSamplerLimit = 1024;

constexpr u64 Mix(u64 h, u64 v) {
    return h ^ (v + 0x9E3779B9ULL + (h << 12) + (h >> 4));
}

u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_compare, float lod_bias,
               s32 compare_override) {
    static_assert(sizeof(sampler) == 16);
    u64 h = XXH3_64bits(&sampler, sizeof(sampler));
    h = Mix(h, is_compare ? 1 : 0);
    h = Mix(h, std::bit_cast<u32>(lod_bias));
    h = Mix(h, is_compare ? static_cast<u64>(static_cast<s64>(compare_override)) : 0);
    return h;
}

// A pass over the samplers last used at least age ticks ago; none while the
// tick is younger than that, so that nothing used in the current tick goes.
TextureCache::SamplerPass PassOver(u32 budget, u64 age, u64 tick) {
    if (tick < age) {
        return {};
    }
    return {.run = true, .budget = budget, .last_use = tick - age};
}

void ReportSamplerCacheFull(u64 reading) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    std::printf("GPU: sampler cache full (%zu samplers), evicting old samplers\n",
                static_cast<std::size_t>(reading));
    std::fflush(stdout);
}

} // namespace

u64 TextureCache::CurrentTick() {
    return tick.load(std::memory_order_relaxed);
}

TextureCache::SamplerLevels TextureCache::ComputeSamplerLevels(vk::DriverId driver,
                                                               u32 max_allocations) {
    const u32 limit = driver == kVulkanOnMetalDriver ? kVulkanOnMetalSamplerLimit
                                                     : max_allocations;
    // In 64 bits: the 32-bit products of the largest limits would wrap.
    return {u64{limit} * 3 / 4, u64{limit} * 7 / 8, u64{limit} * 15 / 16};
}

TextureCache::SamplerCollection TextureCache::PlanSamplerCollection(u64 reading, u64 tick,
                                                                    const SamplerLevels& levels) {
    if (reading < levels.start) {
        return {};
    }
    const bool high = reading >= levels.high;
    SamplerCollection plan{.first = PassOver(high ? 20 : 10, high ? 80 : 16, tick)};
    if (reading >= levels.max) {
        plan.second = PassOver(40, 160, tick);
    }
    return plan;
}

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     AmdGpu::BorderColorBuffer border_color_base, bool is_compare,
                                     float lod_bias) {
    const u64 key = SamplerKey(sampler, is_compare, lod_bias,
                               sampler_compare_override.load(std::memory_order_relaxed));
    std::scoped_lock lock{sampler_mutex};
    const u64 now = CurrentTick();
    auto [it, inserted] =
        samplers.try_emplace(key, instance, sampler, border_color_base, is_compare, lod_bias);
    Sampler& found = it.value();
    if (inserted) {
        found.lru_id = sampler_lru.Insert(key, now);
    } else {
        sampler_lru.Touch(found.lru_id, now);
    }
    return found.Handle();
}

void TextureCache::GarbageCollectSamplers() {
    // The count is read under the lock: samplers are added from the binding
    // threads while the collection runs on the GPU thread.
    std::scoped_lock lock{sampler_mutex};
    const u64 reading = samplers.size();
    sampler_count = reading;
    const SamplerCollection plan = PlanSamplerCollection(reading, CurrentTick(), GetSamplerLevels());
    for (const SamplerPass& pass : {plan.first, plan.second}) {
        if (!pass.run) {
            continue;
        }
        u32 budget = pass.budget;
        sampler_lru.ForEachItemBelow(pass.last_use, [&](u64 key) {
            if (budget == 0) {
                return;
            }
            --budget;
            const auto it = samplers.find(key);
            ASSERT(it != samplers.end());
            const u64 lru_id = it->second.lru_id;
            auto owner = std::make_unique<Sampler>(std::move(it.value()));
            scheduler.DeferOperation([owner = std::move(owner)]() mutable { owner.reset(); });
            samplers.erase(it);
            ReportSamplerCacheFull(reading);
            sampler_lru.Free(lru_id);
        });
    }
}

void TextureCache::RunGarbageCollector() {
    // The tick advances also when the collection throws. Sampler lookups on
    // the binding threads read it beside this write.
    struct AdvanceTick {
        std::atomic<u64>& tick;
        ~AdvanceTick() {
            tick.fetch_add(1, std::memory_order_relaxed);
        }
    } advance{tick};
    GarbageCollectImages();
    GarbageCollectSamplers();
}

u64 TextureCache::SamplerCount() {
    std::scoped_lock lock{sampler_mutex};
    return samplers.size();
}

} // namespace VideoCore
