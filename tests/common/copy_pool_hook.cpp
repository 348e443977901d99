// Test executables do not link the library's wiring, which installs the copy
// pools: without them the scheduler does not wait for guest copies running
// on the copy threads before it submits the work that reads them.

#include "shim/quarn_copy.h"

namespace {

const bool installed = [] {
    QuarnCopy::InstallCopyPools();
    return true;
}();

} // namespace
