// Test executables do not link the library's wiring, which installs the copy
// pools: the guest-memory bridge's large copies run on the copy threads only
// with it (the buffer cache installs the scheduler's pool itself).

#include "shim/quarn_copy.h"

namespace {

const bool copy_pools_installed = [] {
    QuarnCopy::InstallCopyPools();
    return true;
}();

} // namespace
