// The upload self-check, whose switch is read once per process: guest data
// that changes after the runtime copied it is found and reported.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/memory.h"
#include "guest_memory.h"

namespace {

TEST(UploadCheck, SampledCopiesThatChangeAreReportedByWindow) {
    setenv("QUARN_UPLOAD_CHECK", "1", 1);
    ASSERT_TRUE(Host::MapGuestMemory());
    testing::internal::CaptureStdout();
    const auto copy = [](u64 address, u64 size) {
        std::vector<u8> bytes(size);
        Core::Memory()->CopySparseMemory(address, bytes.data(), size);
    };
    const auto guest = [](u64 size) {
        const u64 address = Host::AllocateGuest(size);
        std::memset(reinterpret_cast<void*>(address), 0x5A, size);
        return address;
    };

    // Copies above 64 KiB are not sampled; of the others, one in four is.
    const u64 large = guest(0x10000 + 0x1000);
    copy(large, 0x10000 + 0x1000);
    const u64 first = guest(256);
    const u64 second = guest(256);
    copy(first, 256);
    copy(second, 256);
    copy(guest(256), 256);
    copy(guest(256), 256);
    std::memset(reinterpret_cast<void*>(large), 1, 16);
    std::memset(reinterpret_cast<void*>(first), 1, 16);
    std::memset(reinterpret_cast<void*>(second), 1, 16);
    Core::Memory()->CheckCopiedSources();

    // The fifth is sampled and stays as it was; the report comes with the
    // first check five seconds after the first.
    const u64 unchanged = guest(256);
    copy(unchanged, 256);
    std::this_thread::sleep_for(std::chrono::milliseconds{5050});
    Core::Memory()->CheckCopiedSources();
    const std::string out = ::Test::CapturedStdout();

    std::map<u64, std::pair<int, int>> windows;
    ++windows[first >> 20].first;
    ++windows[first >> 20].second;
    ++windows[unchanged >> 20].second;
    const auto& [changed, examined] = windows[first >> 20];
    EXPECT_EQ(out, fmt::format("Upload check (5 s): 2 sampled copies, 1 sources changed by "
                               "submit-done; {:#x}: {}/{}\n",
                               (first >> 20) << 20, changed, examined));
}

} // namespace
