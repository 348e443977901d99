#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace PipelineCacheTest {

// The words of a GCN program assembled at build time into `path`.
std::vector<u32> LoadCode(const std::string& path);

// Copies the code into guest memory with its binary information (the given
// hash) behind it; returns the code's address.
u64 PlaceCode(const std::vector<u32>& code, u64 hash);

} // namespace PipelineCacheTest
