// Stage specializations built from descriptors the user data of the stand-in
// host's guest memory hold, and the equality that finds a permutation.

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/specialization.h"

namespace Shader {
namespace {

// The buffer's V# is user-data dwords 0-3, the image's T# dwords 4-11.
constexpr u16 kBufferDword = 0;
constexpr u16 kImageDword = 4;

AmdGpu::Buffer MakeBuffer(u32 stride, u32 records) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = 0x10000;
    sharp.stride = stride;
    sharp.num_records = records;
    sharp.data_format = 4;
    sharp.num_format = 7;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    return sharp;
}

AmdGpu::Image MakeImage(u32 data_format, u32 num_format, AmdGpu::ImageType type) {
    AmdGpu::Image sharp{};
    sharp.base_address = 0x400;
    sharp.data_format = data_format;
    sharp.num_format = num_format;
    sharp.type = static_cast<u64>(type);
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    return sharp;
}

class StageSpecializationTest : public testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(Host::MapGuestMemory());
        const u64 address = Host::AllocateGuest(Info::kNumUserData * sizeof(u32));
        ASSERT_NE(address, 0u);
        user_data = reinterpret_cast<u32*>(address);
        std::memset(user_data, 0, Info::kNumUserData * sizeof(u32));
        info.hw_stage = HwStage::Fragment;
        info.sw_stage = SwStage::Fragment;
        info.ud_words = {user_data, Info::kNumUserData};

        BufferResource buffer{};
        buffer.source_flags = 0xF;
        buffer.dword_index = {kBufferDword, kBufferDword + 1, kBufferDword + 2, kBufferDword + 3};
        buffer.typed = 1;
        info.AddBuffer(buffer);

        ImageResource image{};
        image.source_flags = 0xFF;
        for (u16 i = 0; i < 8; ++i) {
            image.dword_index[i] = kImageDword + i;
        }
        info.AddImage(image);
    }

    void WriteBuffer(const AmdGpu::Buffer& sharp) {
        std::memcpy(user_data + kBufferDword, &sharp, sizeof(sharp));
    }
    void WriteImage(const AmdGpu::Image& sharp) {
        std::memcpy(user_data + kImageDword, &sharp, sizeof(sharp));
    }

    StageSpecialization Build(Backend::Bindings bindings = {}) {
        info.RefreshFlatBuf();
        return StageSpecialization(info, RuntimeInfo{}, profile, bindings);
    }

    u32* user_data = nullptr;
    Info info;
    Profile profile{};
};

TEST_F(StageSpecializationTest, EqualityFollowsTheDescriptorsInGuestMemory) {
    struct Case {
        const char* name;
        std::function<void(StageSpecializationTest&)> change;
        Backend::Bindings second_bindings;
        bool equal;
    };
    const Case cases[] = {
        {"unchanged", [](auto&) {}, {}, true},
        {"buffer stride", [](auto& t) { t.WriteBuffer(MakeBuffer(32, 10)); }, {}, false},
        {"buffer base only", [](auto& t) {
             AmdGpu::Buffer sharp = MakeBuffer(16, 10);
             sharp.base_address = 0x20000;
             t.WriteBuffer(sharp);
         }, {}, true},
        {"buffer number format", [](auto& t) {
             AmdGpu::Buffer sharp = MakeBuffer(16, 10);
             sharp.num_format = 4;
             t.WriteBuffer(sharp);
         }, {}, false},
        {"image data format", [](auto& t) {
             t.WriteImage(MakeImage(12, 4, AmdGpu::ImageType::Color2D));
         }, {}, false},
        {"other binding counters", [](auto&) {}, {1, 1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBuffer(MakeBuffer(16, 10));
        WriteImage(MakeImage(10, 0, AmdGpu::ImageType::Color2D));
        const StageSpecialization first = Build();
        c.change(*this);
        const StageSpecialization second = Build(c.second_bindings);
        EXPECT_TRUE(first.TestBit(0));
        EXPECT_TRUE(first.TestBit(1));
        EXPECT_EQ(second == first, c.equal);
    }
}

TEST_F(StageSpecializationTest, InvalidDescriptorsAreNotCompared) {
    WriteBuffer(MakeBuffer(16, 0));
    WriteImage(AmdGpu::Image{});
    const StageSpecialization empty = Build({1, 2, 3});
    EXPECT_FALSE(empty.AnyBitSet());
    const BufferSpecialization zero{};
    EXPECT_EQ(std::memcmp(&empty.buffers[0], &zero, sizeof(zero)), 0);
    // Neither key has a valid resource: bindings are not looked at.
    EXPECT_TRUE(Build({4, 5, 6}) == empty);

    // Only resources valid in the right key are compared: a buffer without
    // records there is ignored whatever the left key holds.
    WriteImage(MakeImage(10, 0, AmdGpu::ImageType::Color2D));
    const StageSpecialization image_only = Build();
    EXPECT_FALSE(image_only.TestBit(0));
    WriteBuffer(MakeBuffer(64, 10));
    EXPECT_TRUE(Build() == image_only);
    EXPECT_FALSE(image_only == Build());
}

// A stage that reads user data finds it in push-data slots placed after the
// earlier stages' ones: a variant compiled for other slots reads another
// stage's words, even when the stage has no resources to compare.
TEST_F(StageSpecializationTest, UserDataSlotsSeparateKeysWithoutResources) {
    WriteBuffer(MakeBuffer(16, 0));
    WriteImage(AmdGpu::Image{});
    info.user_data_used = 0b111'1100'0000;
    const StageSpecialization after_four = Build({0, 0, 4});
    ASSERT_FALSE(after_four.AnyBitSet());
    EXPECT_FALSE(Build({0, 0, 0}) == after_four);
    EXPECT_TRUE(Build({0, 0, 4}) == after_four);
    // The resource counters alone still do not matter without resources.
    EXPECT_TRUE(Build({2, 3, 4}) == after_four);
}

TEST_F(StageSpecializationTest, DefaultKeyEqualsNothing) {
    const StageSpecialization placeholder;
    EXPECT_FALSE(placeholder == placeholder);
    EXPECT_FALSE(placeholder == Build());
}

// A key read back from disk may hold shorter lists than the program's own,
// with bits set past them.
TEST_F(StageSpecializationTest, ListsOfOtherLengthsMakeUnequalKeys) {
    WriteBuffer(MakeBuffer(16, 10));
    WriteImage(AmdGpu::Image{});
    BufferResource second{};
    second.dword_index = {0, 1, 2, 3};
    second.inline_dwords = {0, 0, 0, 0};
    info.AddBuffer(second);
    const StageSpecialization current = Build();
    ASSERT_EQ(current.buffers.size(), 2u);

    StageSpecialization stored = current;
    stored.buffers.pop_back();
    EXPECT_FALSE(current == stored);

    stored = current;
    stored.images.clear();
    stored.SetBit(40);
    EXPECT_FALSE(current == stored);

    stored = current;
    stored.samplers.resize(3);
    EXPECT_FALSE(current == stored);
}

TEST_F(StageSpecializationTest, FormatsAsTheCompiledShaderReadsThem) {
    // An 11_11_10 formatted buffer records 10_11_11 with x and z exchanged.
    AmdGpu::Buffer packed = MakeBuffer(4, 10);
    packed.data_format = 7;
    WriteBuffer(packed);
    // A cube read by a non-array resource is a 2D array.
    WriteImage(MakeImage(10, 0, AmdGpu::ImageType::Cube));
    StageSpecialization spec = Build();
    EXPECT_EQ(spec.buffers[0].data_format, 6u);
    EXPECT_EQ(spec.buffers[0].num_format, 7u);
    EXPECT_EQ(spec.buffers[0].dst_select.Packed(), 0x07040506u);
    EXPECT_EQ(spec.images[0].type, AmdGpu::ImageType::Color2DArray);
    EXPECT_TRUE(spec.images[0].is_cube);
    EXPECT_EQ(spec.images[0].mip_levels, 1u);

    // An SRGB BC6 image is read as linear and converted.
    WriteImage(MakeImage(40, 9, AmdGpu::ImageType::Color2D));
    spec = Build();
    EXPECT_EQ(spec.images[0].num_conversion, AmdGpu::NumberConversion::SrgbAsLinear);
    EXPECT_FALSE(spec.images[0].is_srgb);

    // A storage image keeps its selects; levels counted for a level-bound image.
    info.images[0].written = 1;
    info.images[0].bind_mode = kBindMipLevels;
    AmdGpu::Image levels = MakeImage(10, 4, AmdGpu::ImageType::Color2DArray);
    levels.base_level = 2;
    levels.last_level = 5;
    WriteImage(levels);
    spec = Build();
    EXPECT_TRUE(spec.images[0].is_storage);
    EXPECT_TRUE(spec.images[0].is_integer);
    EXPECT_EQ(spec.images[0].type, AmdGpu::ImageType::Color2D);
    EXPECT_EQ(spec.images[0].mip_levels, 4u);
    EXPECT_NE(spec.images[0].dst_select.Packed(), 0u);
}

// Every part of two keys, byte for byte where the parts are plain records.
void ExpectSameKey(const StageSpecialization& a, const StageSpecialization& b) {
    const auto same_list = [](const auto& x, const auto& y) {
        return x.size() == y.size() &&
               (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
    };
    EXPECT_EQ(a.info, b.info);
    EXPECT_EQ(std::memcmp(&a.runtime_info, &b.runtime_info, sizeof(RuntimeInfo)), 0);
    EXPECT_EQ(a.bitset, b.bitset);
    EXPECT_EQ(a.fetch_shader_data.has_value(), b.fetch_shader_data.has_value());
    EXPECT_TRUE(same_list(a.vs_attribs, b.vs_attribs));
    EXPECT_TRUE(same_list(a.buffers, b.buffers));
    EXPECT_TRUE(same_list(a.images, b.images));
    EXPECT_TRUE(same_list(a.fmasks, b.fmasks));
    EXPECT_TRUE(same_list(a.samplers, b.samplers));
    EXPECT_EQ(a.bindings.unified, b.bindings.unified);
    EXPECT_EQ(a.bindings.buffer, b.bindings.buffer);
    EXPECT_EQ(a.bindings.user_data, b.bindings.user_data);
}

// The lookup refreshes one kept key for every draw: nothing of the key it
// held before may survive into the new one.
TEST_F(StageSpecializationTest, RefreshedKeyIsTheKeyBuiltAfresh) {
    Info smaller;
    smaller.hw_stage = HwStage::Fragment;
    smaller.sw_stage = SwStage::Fragment;
    smaller.ud_words = {user_data, Info::kNumUserData};
    smaller.AddBuffer(info.buffers[0]);
    RuntimeInfo other_runtime{};
    other_runtime.hw_stage = HwStage::Fragment;
    other_runtime.vgpr_alloc = 7;
    struct Case {
        const char* name;
        Info* next;
        const RuntimeInfo* runtime;
        Backend::Bindings bindings;
        bool valid_descriptors;
    };
    const RuntimeInfo none{};
    const Case cases[] = {
        {"descriptors become invalid", &info, &none, {}, false},
        {"fewer resources", &smaller, &none, {}, true},
        {"other runtime information and bindings", &info, &other_runtime, {3, 2, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBuffer(MakeBuffer(16, 10));
        WriteImage(MakeImage(10, 0, AmdGpu::ImageType::Color2D));
        info.RefreshFlatBuf();
        StageSpecialization kept(info, RuntimeInfo{}, profile, {1, 1, 1});
        ASSERT_TRUE(kept.TestBit(0) && kept.TestBit(1));
        if (!c.valid_descriptors) {
            WriteBuffer(MakeBuffer(16, 0));
            WriteImage(AmdGpu::Image{});
        }
        c.next->RefreshFlatBuf();
        kept.Refresh(*c.next, *c.runtime, profile, c.bindings);
        ExpectSameKey(kept, StageSpecialization(*c.next, *c.runtime, profile, c.bindings));
        // Both build through the refresh: the runtime information is checked on its own.
        EXPECT_EQ(std::memcmp(&kept.runtime_info, c.runtime, sizeof(RuntimeInfo)), 0);
    }
}

TEST(AdjustBufferNumberFormat, Table) {
    struct Row {
        u32 data_format, num_format, adjusted, conversion, num_class;
    };
    const Row rows[] = {
        {10, 0, 0, 0, 0}, {4, 0, 4, 6, 2}, {10, 1, 1, 0, 0}, {10, 2, 4, 1, 2},
        {10, 3, 5, 2, 1}, {10, 4, 4, 0, 2}, {10, 5, 5, 0, 1}, {1, 6, 5, 4, 1},
        {5, 6, 5, 5, 1},  {4, 6, 5, 0, 1},  {1, 7, 4, 0, 2}, {14, 7, 7, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.data_format << "/" << row.num_format);
        const AdjustedNumberFormat adjusted = AdjustBufferNumberFormat(row.data_format, row.num_format);
        EXPECT_EQ(adjusted.num_format, row.adjusted);
        EXPECT_EQ(static_cast<u32>(adjusted.conversion), row.conversion);
        EXPECT_EQ(adjusted.num_class, row.num_class);
    }
}

} // namespace
} // namespace Shader
