#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/switches.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"

namespace Vulkan {
namespace {

TEST(IndirectStride, VulkanTakesWholeDwordsOfAtLeastOneRecord) {
    const struct {
        bool indexed;
        u32 stride;
        bool accepted;
    } cases[] = {
        {false, 16, true},  {false, 32, true}, {false, 20, true},  {false, 12, false},
        {false, 18, false}, {false, 0, false}, {true, 20, true},   {true, 24, true},
        {true, 16, false},  {true, 22, false}, {true, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IndirectStrideAccepted(c.indexed, c.stride), c.accepted)
            << (c.indexed ? "indexed" : "non-indexed") << " stride " << c.stride;
    }
}

// An indirect draw whose stride Vulkan cannot take is dropped before anything
// of it is recorded, with one error line.
TEST_F(RasterizerTest, IndirectDrawOfAnUnusableStrideRecordsNothing) {
    const u64 args = Host::AllocateGuest(64);
    for (const u32 stride : {18u, 12u}) {
        const u64 records = scheduler->RecordSequence();
        testing::internal::CaptureStderr();
        rasterizer->DrawIndirectRecord(nullptr, false,
                                       {.address = args, .stride = stride, .max_count = 2});
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(scheduler->RecordSequence(), records) << "stride " << stride;
        u32 lines = 0;
        for (std::size_t at = errors.find("Indirect draw dropped"); at != std::string::npos;
             at = errors.find("Indirect draw dropped", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << "stride " << stride;
    }
}

AmdGpu::Buffer GuestBuffer(u64 address, u32 stride, u32 records) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = records;
    return sharp;
}

// The velocity constants are copied out of guest memory, never read through
// a pointer: a buffer that is not wholly mapped gives none.
TEST(VelocityConstants, CopiedFromMappedGuestMemoryOnly) {
    ASSERT_TRUE(Host::MapGuestMemory());
    const u64 mapped = Host::AllocateGuest(0x1000);
    std::vector<float> floats(64);
    for (u32 i = 0; i < floats.size(); ++i) {
        floats[i] = 0.5f * static_cast<float>(i);
    }
    std::memcpy(reinterpret_cast<void*>(mapped), floats.data(), floats.size() * 4);
    EXPECT_EQ(CopyVelocityConstants(GuestBuffer(mapped, 16, 16)), floats);
    // A stride of 0 counts each record as one byte.
    EXPECT_EQ(CopyVelocityConstants(GuestBuffer(mapped, 0, 256)), floats);

    const u64 gap = Host::kBackedRegion.end;
    const struct {
        const char* what;
        AmdGpu::Buffer sharp;
    } refused[] = {
        {"at address 0", GuestBuffer(0, 16, 16)},
        {"of 255 bytes", GuestBuffer(mapped, 0, 255)},
        {"in unmapped memory", GuestBuffer(gap + 0x1000, 16, 16)},
        {"running into unmapped memory", GuestBuffer(gap - 128, 16, 16)},
        {"ending at 2^40", GuestBuffer((1ULL << 40) - 256, 16, 16)},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(CopyVelocityConstants(c.sharp).empty()) << c.what;
    }
}

Shader::BufferResource InlineBinding(const AmdGpu::Buffer& sharp) {
    Shader::BufferResource binding{};
    std::memcpy(binding.inline_dwords.data(), &sharp, sizeof(sharp));
    return binding;
}

// The cloth report's counts read guest memory only where a binding's whole
// range is mapped.
TEST(ClothCount, LargestOddDwordOfAMappedBinding) {
    ASSERT_TRUE(Host::MapGuestMemory());
    const u64 mapped = Host::AllocateGuest(0x2000);
    for (u32 i = 0; i < 0x2000 / 4; ++i) {
        // Even dwords and odd ones past 4096 bytes are larger than the
        // largest counted one, 5000 at the last odd dword in range.
        const u32 value = i % 2 == 0 ? 90000 : i == 1023 ? 5000 : i < 1024 ? i : 99999;
        std::memcpy(reinterpret_cast<void*>(mapped + i * 4), &value, 4);
    }
    const u64 gap = Host::kBackedRegion.end;
    const struct {
        const char* what;
        AmdGpu::Buffer sharp;
        s32 expected;
    } cases[] = {
        {"16 dwords", GuestBuffer(mapped, 4, 16), 15},
        {"the first 4096 bytes of 8192", GuestBuffer(mapped, 16, 512), 5000},
        {"4 bytes", GuestBuffer(mapped, 4, 1), -1},
        {"address 0", GuestBuffer(0, 4, 16), -1},
        {"unmapped", GuestBuffer(gap, 4, 16), -1},
    };
    for (const auto& c : cases) {
        Shader::Info info{};
        info.AddBuffer(InlineBinding(c.sharp));
        EXPECT_EQ(ClothCount(info, 0), c.expected) << c.what;
        EXPECT_EQ(ClothCount(info, 1), -1) << c.what << ": no second binding";
    }
}

// The workgroup split multiplies the workgroups in x only where the back end
// split the shader's workgroups; a shader it kept whole (its invocations
// share data) runs with the guest's count.
TEST(WorkgroupSplit, DispatchesAsManyGroupsAsTheBackEndSplitInto) {
    const bool was_on = Shader::WorkgroupSplitOn();
    Shader::SetWorkgroupSplit(true);
    Shader::Info split{};
    split.program_hash = 0x8f067540;
    Shader::Info sharing = split;
    sharing.extra_shared_bytes = 64;
    Shader::Info other{};
    other.program_hash = 0x12345678;
    const struct {
        const Shader::Info* info;
        u32 threads_x;
        u32 threads_y;
        u32 groups;
        u32 expected;
    } cases[] = {
        {&split, 1024, 1, 3, 12}, {&split, 512, 1, 3, 6},     {&split, 256, 1, 3, 3},
        {&split, 768, 1, 2, 6},   {&split, 1000, 1, 3, 3},    {&split, 1024, 2, 3, 3},
        {&other, 1024, 1, 3, 3},  {&sharing, 1024, 1, 3, 3},
    };
    for (const auto& c : cases) {
        AmdGpu::ComputeProgram cs{};
        cs.dim_x = c.groups;
        cs.num_thread_x = c.threads_x;
        cs.num_thread_y = c.threads_y;
        cs.num_thread_z = 1;
        EXPECT_EQ(DispatchGroupsX(*c.info, cs), c.expected)
            << std::hex << c.info->program_hash << std::dec << " " << c.threads_x << "x"
            << c.threads_y << " threads";
    }
    Shader::SetWorkgroupSplit(false);
    AmdGpu::ComputeProgram cs{};
    cs.dim_x = 3;
    cs.num_thread_x = 1024;
    cs.num_thread_y = 1;
    cs.num_thread_z = 1;
    EXPECT_EQ(DispatchGroupsX(split, cs), 3u);
    Shader::SetWorkgroupSplit(was_on);
}

} // namespace
} // namespace Vulkan
