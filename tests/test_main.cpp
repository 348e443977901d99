// Entry point of every test executable, compiled once and linked into each.

#include <cstdlib>

#include <gtest/gtest.h>

// The sanitizers' options and suppressions come with the programs' shared
// settings (host/sanitizer_defaults.cpp), which every test program links.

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
