// Entry point of every test executable, compiled once and linked into each.

#include <cstdlib>

#include <gtest/gtest.h>

#include "host/child_process.h"

// Leaks inside the system's libraries (SDL, X11, D-Bus, the Vulkan driver)
// are theirs; the runtime's own allocations are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libSDL2\n"
           "leak:libX11.so\n"
           "leak:libvulkan_lvp.so\n"
           "leak:libVkLayer_khronos_validation.so\n"
           "leak:libLLVM\n";
}

// The software Vulkan driver and the validation layer hand memory and work
// between their own threads with synchronisation the thread sanitizer does
// not see (neither is built with it); races it reports with one of them on a
// stack are theirs.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libvulkan_lvp.so\n"
           "race:libVkLayer_khronos_validation.so\n";
}

// The shadow as the hosts the tests start keep it.
extern "C" const char* __asan_default_options() {
    return QUARN_TEST_SHADOW_OPTIONS;
}

int main(int argc, char** argv) {
    // Vulkan runs on lavapipe here.
    setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    // An executable runs its tests in one process, with threads of earlier
    // tests perhaps still about: death tests start the executable afresh
    // rather than fork it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
