// GPU peeks on lavapipe: copies of buffer contents taken around dispatches
// and scanned once their tick completes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "common/captured_output.h"

namespace BufferCacheTest {
namespace {

constexpr u64 kShader = 0x0bad'cafe;
constexpr u32 kFloats = 100;

class BufferPeeksTest : public BufferCacheFixture {
protected:
    // A host-visible buffer holding the floats.
    std::unique_ptr<VideoCore::Buffer> Floats(const std::vector<float>& values) {
        auto buffer = std::make_unique<VideoCore::Buffer>(
            *instance, 0, values.size() * sizeof(float), VideoCore::MemoryType::HostCached);
        std::memcpy(buffer->MappedData(), values.data(), values.size() * sizeof(float));
        buffer->Flush(0, values.size() * sizeof(float));
        return buffer;
    }
};

TEST_F(BufferPeeksTest, EmptyAndOversizedPeeksAreDropped) {
    const auto buffer = Floats(std::vector<float>(4, 1.0f));
    cache->PeekGpuBuffer(buffer.get(), 0, 0x1000'0000, 0, kShader, 0, 1, 0);
    cache->PeekGpuBuffer(buffer.get(), 0, 0x1000'0000, 2ULL << 20, kShader, 0, 1, 0);
    cache->PeekGpuBuffer(nullptr, 0, 0x1000'0000, 16, kShader, 0, 1, 0);
    cache->PeekGpuRange(0x1000'0000, 0, kShader, 0, 1, 0);
    cache->PeekGpuRange(0x1000'0000, 2ULL << 20, kShader, 0, 1, 0);
    EXPECT_EQ(cache->QueuedPeeks(), 0u);
    cache->PeekGpuBuffer(buffer.get(), 0, 0x1000'0000, 16, kShader, 0, 0, 0);
    const u64 guest = FreshGuest(0x10000);
    cache->ObtainBuffer(guest, 0x10000, false, false);
    cache->PeekGpuRange(guest + 0x100, 0x100000, kShader, 0, 0, 0);
    EXPECT_EQ(cache->QueuedPeeks(), 2u);
    scheduler->Finish();
    cache->PollPeeks();
    EXPECT_EQ(cache->QueuedPeeks(), 0u);
}

// A dispatch whose output moved by more than 2.0 in a quarter or less of the
// compared values is jumpy: 10 of 100 are, 30 of 100 are not.
TEST_F(BufferPeeksTest, FewLargeMovesMakeADispatchJumpy) {
    std::vector<float> values(kFloats);
    for (u32 i = 0; i < kFloats; ++i) {
        values[i] = 1.0f + static_cast<float>(i);
    }
    const auto first = Floats(values);
    for (u32 i = 0; i < 10; ++i) {
        values[i] += 3.0f;
    }
    values[50] += 1.5f; // compared, not moved
    const auto ten_moved = Floats(values);
    for (u32 i = 0; i < 30; ++i) {
        values[i] += 3.0f;
    }
    const auto thirty_moved = Floats(values);

    const u64 size = kFloats * sizeof(float);
    const u64 address = 0x1234'5000;
    cache->PeekGpuBuffer(first.get(), 0, address, size, kShader, 2, 7001, 1);
    cache->PeekGpuBuffer(ten_moved.get(), 0, address, size, kShader, 2, 7002, 1);
    cache->PeekGpuBuffer(thirty_moved.get(), 0, address, size, kShader, 2, 7003, 1);
    // The next dispatch finishes the last.
    cache->PeekGpuBuffer(first.get(), 0, address, size, kShader, 2, 7004, 0);
    scheduler->Finish();
    testing::internal::CaptureStdout();
    cache->PollPeeks();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_NE(out.find("Cloth jump #7002 0badcafe t="), std::string::npos) << out;
    EXPECT_NE(out.find(": s2@345000: 10 of 100 moved, max 3;\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Cloth jump #7001"), std::string::npos) << out;
    EXPECT_EQ(out.find("Cloth jump #7003"), std::string::npos) << out;
}

// Non-finite values and values over 1e4 are reported with the peek.
TEST_F(BufferPeeksTest, ExplodedValuesArePrinted) {
    std::vector<float> values(8, 1.0f);
    values[1] = std::numeric_limits<float>::infinity();
    values[2] = std::numeric_limits<float>::quiet_NaN();
    values[3] = -20000.0f;
    values[4] = 1e-40f; // a denormal is ignored
    const auto buffer = Floats(values);
    cache->PeekGpuBuffer(buffer.get(), 0, 0x2000'0040, 32, kShader, 5, 0, 1);
    scheduler->Finish();
    testing::internal::CaptureStdout();
    cache->PollPeeks();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_NE(out.find("shader 0badcafe slot 5 at 0x20000040 size 32: 2 non-finite, 1 over 1e4, "
                       "largest 20000\n"),
              std::string::npos)
        << out;
}

} // namespace
} // namespace BufferCacheTest
