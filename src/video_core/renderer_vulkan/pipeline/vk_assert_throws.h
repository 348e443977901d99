#pragma once

#include "common/assert.h"

namespace Vulkan {

// A shader or pipeline the recompiler or the driver refuses throws back to
// the lookup instead of ending the process.
using Common::ScopedAssertThrows;

} // namespace Vulkan
