/*
 * Calls the start-up information and the kernel functions for time, SDK version and error number
 * directly on the host. The SDK version is read from the global g_sdk_version, which its test
 * writes first.
 */
#include <thread>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "shim/kernel_time.h"

extern u32 g_sdk_version;

namespace {

using namespace Libraries::Kernel;

TEST(ElfInfo, AskingBeforeStartUpFilledItStops) {
    const Common::ElfInfo info;
    EXPECT_FALSE(info.IsFilled());
    // EXPECT_EXIT runs the call in a child process, so the stop ends only the child; both exit
    // code 23 and the message must match.
    EXPECT_EXIT(info.GameSerial(), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(info.GetPSFAttributes(), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(ElfInfo, HoldsWhatStartUpGaveAndNoApplicationVersion) {
    Common::ElfInfo info;
    info.Fill("CUSA00001", "A Title", 0x4508101, 0x2);
    EXPECT_EQ(info.GameSerial(), "CUSA00001");
    EXPECT_EQ(info.Title(), "A Title");
    EXPECT_EQ(info.AppVer(), "");
    EXPECT_EQ(info.RawSdkVersion(), 0x4508101u);
    EXPECT_EQ(info.GetPSFAttributes(), 0x2u);
}

TEST(KernelTime, CompiledSdkVersionIsTheStartUpOne) {
    g_sdk_version = 0x5050001;
    // Starts at another value, so the later check proves that the call wrote it.
    s32 version = 7;
    EXPECT_EQ(sceKernelGetCompiledSdkVersion(nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x5050001);
}

TEST(KernelTime, ReadsTheHostClock) {
    const u64 frequency = sceKernelGetTscFrequency();
    EXPECT_GT(frequency, 0u);
    EXPECT_EQ(sceKernelGetProcessTimeCounterFrequency(), frequency);
    EXPECT_EQ(sceKernelIsNeoMode(), 0);

    const u64 tsc = sceKernelReadTsc();
    const u64 counter = sceKernelGetProcessTimeCounter();
    const u64 process_us = sceKernelGetProcessTime();
    EXPECT_EQ(sceKernelUsleep(0), 0);
    EXPECT_EQ(sceKernelUsleep(2000), 0);
    // The readings were taken before a 2000 microsecond sleep. A sleep may overrun, so the process
    // time is checked only from below.
    EXPECT_GT(sceKernelReadTsc(), tsc);
    EXPECT_GT(sceKernelGetProcessTimeCounter(), counter);
    EXPECT_GE(sceKernelGetProcessTime(), process_us + 2000);
}

TEST(KernelTime, ErrorNumberIsPerThread) {
    int* mine = __Error();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(__Error(), mine);
    int* other = nullptr;
    std::thread thread{[&] { other = __Error(); }};
    // Joining first makes the thread's write to other visible here.
    thread.join();
    EXPECT_NE(other, mine);
}

} // namespace
