#pragma once

#include "common/assert.h"

namespace Vulkan {

// Sets quarn_assert_throws on this thread for a scope and restores it after:
// a shader or pipeline the recompiler or the driver refuses then throws back
// to the lookup instead of ending the process.
class ScopedAssertThrows {
public:
    ScopedAssertThrows() : previous{quarn_assert_throws} {
        quarn_assert_throws = true;
    }
    ~ScopedAssertThrows() {
        quarn_assert_throws = previous;
    }
    ScopedAssertThrows(const ScopedAssertThrows&) = delete;
    ScopedAssertThrows& operator=(const ScopedAssertThrows&) = delete;

private:
    bool previous;
};

} // namespace Vulkan
