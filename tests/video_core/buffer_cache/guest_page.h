#pragma once

#include "common/types.h"

namespace BufferCacheTest {

// A guest page.
inline constexpr u64 kPage = 0x1000;

} // namespace BufferCacheTest
