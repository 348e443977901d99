#pragma once

#include <string_view>

namespace Host {

// How the address sanitizer keeps its shadow in the test programs, the
// benchmarks and the hosts they start: in huge pages, and cleared with stores.
// The software Vulkan driver makes and frees allocations of hundreds of
// megabytes with each device, whose shadow would cost a page fault for every
// 32 KiB; in huge pages it costs one for every 16 MiB, and a shadow range
// cleared with stores, rather than mapped afresh, is not paid for again by the
// next allocation there.
inline constexpr std::string_view kSanitizerShadowOptions =
    "no_huge_pages_for_shadow=0:clear_shadow_mmap_threshold=1099511627776";

} // namespace Host
