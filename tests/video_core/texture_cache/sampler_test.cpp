/*
 * Checks the path from a guest sampler descriptor to a Vulkan sampler in stages. A table of cases
 * changes a baseline descriptor and baseline device conditions, then compares the create info that
 * comes out, with no device involved. Other tests cover parsing the switches and reading a border
 * colour from guest memory. The last one creates real samplers on an instance, using the same
 * baseline descriptor and a colour table placed in guest memory.
 */
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/sampler.h"

namespace VideoCore {
namespace {

using AmdGpu::BorderColor;
using AmdGpu::ClampMode;
using AmdGpu::DepthCompare;
using AmdGpu::Filter;
using AmdGpu::MipFilter;
using A = vk::SamplerAddressMode;

// A trilinear descriptor with a mip range: what forced anisotropy looks for.
AmdGpu::Sampler Trilinear() {
    AmdGpu::Sampler sampler{};
    // Each axis has its own clamp mode, so an exchange of two axes shows up in the address check.
    sampler.clamp_x = ClampMode::Wrap;
    sampler.clamp_y = ClampMode::ClampLastTexel;
    sampler.clamp_z = ClampMode::ClampBorder;
    sampler.depth_compare_func = DepthCompare::LessEqual;
    sampler.xy_mag_filter = Filter::Bilinear;
    sampler.xy_min_filter = Filter::Bilinear;
    sampler.mip_filter = MipFilter::Linear;
    // LOD fields carry 8 fractional bits, so 13 * 256 is level 13.0.
    sampler.max_lod = 13 * 256;
    return sampler;
}

// lavapipe's limits, and no switch set.
SamplerConditions Device() {
    // Fields not named keep their defaults. The cases depend on that for guard_lod, which is on
    // unless a case clears it.
    return {.anisotropy_supported = true,
            .max_anisotropy = 16.0f,
            .max_lod_bias = 64.0f,
            .custom_border_colors = true};
}

// The four components differ, so a swapped channel is caught, and each is exact in binary, so
// plain equality works.
constexpr std::array<float, 4> kTableColour{0.25f, 0.5f, 0.75f, 1.0f};

// The defaults are the result for the unchanged baseline, so a case names only what its change
// affects. Changing Trilinear() or Device() means changing these too. Designated initialisers must
// follow the order of declaration.
struct Expected {
    bool anisotropy = false;
    float max_anisotropy = 1.0f;
    float min_lod = 0.0f;
    float max_lod = 13.0f;
    float lod_bias = 0.0f;
    bool compare = false;
    vk::CompareOp compare_op = vk::CompareOp::eNever;
    std::array<A, 3> address{A::eRepeat, A::eClampToEdge, A::eClampToBorder};
    vk::BorderColor border = vk::BorderColor::eFloatTransparentBlack;
    SamplerBorder border_source = SamplerBorder::Descriptor;
    bool chain_custom_border = false;
};

// change edits the descriptor and the conditions in place. compare and lod_bias stand for what the
// shader binding supplies, and table_readable decides whether a border colour is passed in.
struct SetupCase {
    const char* name;
    std::function<void(AmdGpu::Sampler&, SamplerConditions&)> change;
    bool compare;
    float lod_bias;
    bool table_readable;
    Expected expected;
};

void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.name;
}

class SamplerSetupTest : public testing::TestWithParam<SetupCase> {};

TEST_P(SamplerSetupTest, DescriptorToCreateInfo) {
    const SetupCase& c = GetParam();
    AmdGpu::Sampler sampler = Trilinear();
    SamplerConditions conditions = Device();
    c.change(sampler, conditions);
    // An empty optional stands for a table that could not be read.
    std::optional<std::array<float, 4>> table;
    if (c.table_readable) {
        table = kTableColour;
    }
    const SamplerSetup setup = BuildSamplerSetup(sampler, conditions, c.compare, c.lod_bias, table);
    const vk::SamplerCreateInfo& info = setup.info;
    const Expected& e = c.expected;
    EXPECT_EQ(info.anisotropyEnable != VK_FALSE, e.anisotropy);
    EXPECT_FLOAT_EQ(info.maxAnisotropy, e.max_anisotropy);
    EXPECT_FLOAT_EQ(info.minLod, e.min_lod);
    EXPECT_FLOAT_EQ(info.maxLod, e.max_lod);
    EXPECT_FLOAT_EQ(info.mipLodBias, e.lod_bias);
    EXPECT_EQ(info.compareEnable != VK_FALSE, e.compare);
    // Vulkan ignores compareOp while comparison is disabled, so it is only checked when enabled.
    if (e.compare) {
        EXPECT_EQ(info.compareOp, e.compare_op);
    }
    EXPECT_EQ((std::array{info.addressModeU, info.addressModeV, info.addressModeW}), e.address);
    EXPECT_EQ(info.borderColor, e.border);
    EXPECT_EQ(setup.border, e.border_source);
    EXPECT_EQ(setup.chain_custom_border, e.chain_custom_border);
    // The custom colour structure matters only when it is to be chained to the create info;
    // otherwise its contents are left unchecked.
    if (e.chain_custom_border) {
        EXPECT_EQ(setup.custom_border.format, vk::Format::eR32G32B32A32Sfloat);
        const std::array<float, 4> colour = setup.custom_border.customBorderColor.float32;
        EXPECT_EQ(colour, kTableColour);
    }
    EXPECT_EQ(info.unnormalizedCoordinates, VK_FALSE);
    EXPECT_EQ(info.magFilter, vk::Filter::eLinear);
}

void Force(SamplerConditions& conditions, float value) {
    conditions.forced_anisotropy = value;
}

// With anisotropy forced to 8.
Expected Forced(float value) {
    // The value is the expected final limit, not the one requested: a request for 8 with
    // descriptor ratio 4 expects Forced(16). Cases where the descriptor itself asks for anisotropy
    // use it as well.
    return {.anisotropy = true, .max_anisotropy = value};
}

// The descriptor's ratio is a power of two, so ratio 3 means 8x. The larger of this and the forced
// value wins, then the device limit caps it. Forcing applies only to a sampler with bilinear or
// better filtering, a mip filter, a max LOD above 0 and no comparison. The descriptor's bias and
// the binding's are added: 384 / 256 + 0.25 = 1.75.
const SetupCase kSetupCases[] = {
    {"plain trilinear", [](auto&, auto&) {}, false, 0.0f, false, {}},
    {"forced 8, ratio 0", [](auto&, auto& c) { Force(c, 8.0f); }, false, 0.0f, false, Forced(8)},
    {"forced 8, ratio 4",
     [](auto& s, auto& c) {
         Force(c, 8.0f);
         // 2 to the power 4 is 16, above the forced 8, so forcing never lowers what the descriptor
         // asks for.
         s.max_aniso_ratio = 4;
     },
     false, 0.0f, false, Forced(16)},
    {"forced 8, ratio 2 (4x) stays at 8",
     [](auto& s, auto& c) {
         Force(c, 8.0f);
         s.max_aniso_ratio = 2;
     },
     false, 0.0f, false, Forced(8)},
    {"forced 16, capped by the device",
     [](auto&, auto& c) {
         Force(c, 16.0f);
         // The smaller of the forced 16 and the device's 4 is used.
         c.max_anisotropy = 4.0f;
     },
     false, 0.0f, false, Forced(4)},
    {"forced 8, max LOD 0",
     [](auto& s, auto& c) {
         Force(c, 8.0f);
         // With a max LOD of 0 only one level can be sampled, so forcing is skipped.
         s.max_lod = 0;
     },
     false, 0.0f, false, {.max_lod = 0.0f}},
    {"forced 8, no mip filter",
     [](auto& s, auto& c) {
         Force(c, 8.0f);
         s.mip_filter = MipFilter::None;
     },
     false, 0.0f, false, {}},
    {"forced 8, point min filter",
     [](auto& s, auto& c) {
         Force(c, 8.0f);
         s.xy_min_filter = Filter::Point;
     },
     false, 0.0f, false, {}},
    {"forced 8, compare sampler",
     [](auto&, auto& c) { Force(c, 8.0f); }, true, 0.0f, false,
     {.compare = true, .compare_op = vk::CompareOp::eLessOrEqual}},
    {"anisotropic filter, ratio 0",
     [](auto& s, auto&) { s.xy_mag_filter = Filter::AnisoLinear; }, false, 0.0f, false,
     Forced(1)},
    {"anisotropic min filter, ratio 3",
     [](auto& s, auto&) {
         s.xy_min_filter = Filter::AnisoLinear;
         s.max_aniso_ratio = 3;
     },
     false, 0.0f, false, Forced(8)},
    {"anisotropic filter without the device feature",
     [](auto& s, auto& c) {
         s.xy_mag_filter = Filter::AnisoLinear;
         s.max_aniso_ratio = 4;
         Force(c, 8.0f);
         // Without the feature both the descriptor's request and the forced value are dropped, and
         // the limit returns to 1.
         c.anisotropy_supported = false;
     },
     false, 0.0f, false, {}},
    {"max LOD below min LOD, guarded",
     [](auto& s, auto&) {
         // The raw values are levels 2.0 and 1.0. Vulkan requires maxLod to be at least minLod, so
         // the guard raises the maximum to 2.0.
         s.min_lod = 512;
         s.max_lod = 256;
     },
     false, 0.0f, false, {.min_lod = 2.0f, .max_lod = 2.0f}},
    {"max LOD below min LOD, guard off",
     [](auto& s, auto& c) {
         s.min_lod = 512;
         s.max_lod = 256;
         // With the guard off the reversed range is passed on as it is.
         c.guard_lod = false;
     },
     false, 0.0f, false, {.min_lod = 2.0f, .max_lod = 1.0f}},
    {"most negative bias", [](auto& s, auto&) { s.lod_bias = 0x2000; }, false, 0.0f, false,
     {.lod_bias = -32.0f}},
    {"most negative bias, device clamp",
     [](auto& s, auto& c) {
         // 0x2000 is the sign bit of a 14-bit two's complement field: -8192 / 256 = -32.0, which
         // the device limit then brings to -15.0.
         s.lod_bias = 0x2000;
         c.max_lod_bias = 15.0f;
     },
     false, 0.0f, false, {.lod_bias = -15.0f}},
    {"binding bias adds to the descriptor's", [](auto& s, auto&) { s.lod_bias = 384; }, false,
     0.25f, false, {.lod_bias = 1.75f}},
    {"opaque white border", [](auto& s, auto&) { s.border_color_type = BorderColor::OpaqueWhite; },
     false, 0.0f, false, {.border = vk::BorderColor::eFloatOpaqueWhite}},
    {"custom border from the table",
     [](auto& s, auto&) { s.border_color_type = BorderColor::Custom; }, false, 0.0f, true,
     {.border = vk::BorderColor::eFloatCustomEXT,
      .border_source = SamplerBorder::Table,
      .chain_custom_border = true}},
    {"custom border without a readable table",
     [](auto& s, auto&) { s.border_color_type = BorderColor::Custom; }, false, 0.0f, false,
     {.border_source = SamplerBorder::Unreadable}},
    {"custom border on a device without custom border colours",
     [](auto& s, auto& c) {
         s.border_color_type = BorderColor::Custom;
         // The table is readable here, yet its colour cannot be used, so opaque black takes its
         // place and nothing is chained.
         c.custom_border_colors = false;
     },
     false, 0.0f, true,
     {.border = vk::BorderColor::eFloatOpaqueBlack, .border_source = SamplerBorder::Unsupported}},
    {"compare never override", [](auto&, auto& c) { c.compare_override = 1; }, true, 0.0f, false,
     {.compare = true, .compare_op = vk::CompareOp::eNever}},
    {"compare always override", [](auto&, auto& c) { c.compare_override = 2; }, true, 0.0f, false,
     {.compare = true, .compare_op = vk::CompareOp::eAlways}},
    {"compare override border black replaces the table colour",
     [](auto& s, auto& c) {
         s.border_color_type = BorderColor::Custom;
         // Override 3 sends all three axes to the border and makes it opaque black. The source
         // still reads Table, because the colour was found, but the custom colour is not chained.
         c.compare_override = 3;
     },
     true, 0.0f, true,
     {.compare = true,
      .compare_op = vk::CompareOp::eLessOrEqual,
      .address = {A::eClampToBorder, A::eClampToBorder, A::eClampToBorder},
      .border = vk::BorderColor::eFloatOpaqueBlack,
      .border_source = SamplerBorder::Table}},
    {"compare override border white", [](auto&, auto& c) { c.compare_override = 4; }, true, 0.0f,
     false,
     {.compare = true,
      .compare_op = vk::CompareOp::eLessOrEqual,
      .address = {A::eClampToBorder, A::eClampToBorder, A::eClampToBorder},
      .border = vk::BorderColor::eFloatOpaqueWhite}},
    {"compare override edge", [](auto&, auto& c) { c.compare_override = 5; }, true, 0.0f, false,
     {.compare = true,
      .compare_op = vk::CompareOp::eLessOrEqual,
      .address = {A::eClampToEdge, A::eClampToEdge, A::eClampToEdge}}},
    {"a non-compare sampler ignores the override",
     [](auto& s, auto& c) {
         s.border_color_type = BorderColor::Custom;
         // This is the same override as in the compare case above, yet the table colour and the
         // address modes survive because the binding does not compare.
         c.compare_override = 3;
     },
     false, 0.0f, true,
     {.border = vk::BorderColor::eFloatCustomEXT,
      .border_source = SamplerBorder::Table,
      .chain_custom_border = true}},
};

// Without a name generator googletest numbers the cases, which allows the spaces and commas in
// their names. The numbers follow the order of the table, so inserting a row renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(Table, SamplerSetupTest, testing::ValuesIn(kSetupCases));

TEST(SamplerSwitchesTest, ForcedAnisotropyParse) {
    struct Case {
        const char* value;
        float forced;
    };
    // Numbers below 2 and text that is not a number turn forcing off, shown as 0. Anything above
    // 16 is cut to 16, and fractions in between are kept.
    const Case cases[] = {{nullptr, 0.0f}, {"8", 8.0f},   {"2", 2.0f},    {"1.5", 0.0f},
                          {"word", 0.0f},  {"32", 16.0f}, {"12.5", 12.5f}, {"nan", 0.0f},
                          {"-4", 0.0f},    {"", 0.0f}};
    for (const Case& c : cases) {
        // Streaming a null character pointer is undefined, so the unset case prints a word
        // instead.
        EXPECT_FLOAT_EQ(ParseForcedAnisotropy(c.value), c.forced)
            << (c.value != nullptr ? c.value : "unset");
    }
    EXPECT_TRUE(ParseGuardLod(nullptr));
    EXPECT_TRUE(ParseGuardLod("1"));
    EXPECT_TRUE(ParseGuardLod(""));
    // Text starting with 0 switches the guard off, even when other characters follow; an unset
    // variable leaves it on.
    EXPECT_FALSE(ParseGuardLod("0"));
    EXPECT_FALSE(ParseGuardLod("0ff"));
}

// A border colour table of 4096 entries in guest memory; entry 5 set.
class BorderTable : public testing::Test {
protected:
    // A nonzero index makes the test cover the scaling by entry size: entry 5 lies 5 * 16 = 80
    // bytes into the table.
    static constexpr u32 kEntry = 5;

    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a
        // zero address.
        ASSERT_TRUE(Host::MapGuestMemory());
        // Each entry is four floats, 16 bytes. The alignment of 256 matters because Base() drops
        // the low 8 bits of the address.
        address = Host::AllocateGuest(4096 * 16, 256);
        ASSERT_NE(address, 0u);
        std::memcpy(Host::BackingPointer(address + kEntry * 16), kTableColour.data(), 16);
    }
    AmdGpu::BorderColorBuffer Base() const {
        // The register holds the address in units of 256 bytes.
        return address >> 8;
    }

    u64 address = 0;
};

TEST_F(BorderTable, EntryReadFromGuestMemory) {
    EXPECT_EQ(ReadBorderColor(Base(), kEntry), kTableColour);
    // Bits above the 40 of the address are not part of it.
    EXPECT_EQ(ReadBorderColor(Base() | (u64{0xFF} << 40), kEntry), kTableColour);
    // The neighbouring entry was never written, so this expects freshly allocated guest memory to
    // read as zero. It also shows that a readable entry of zeros is a colour, while a failed read
    // is nullopt.
    EXPECT_EQ(ReadBorderColor(Base(), kEntry + 1), (std::array<float, 4>{}));
    EXPECT_EQ(ReadBorderColor(0, kEntry), std::nullopt);
    // A table in the unmapped gap of the guest space, and one ending past it.
    EXPECT_EQ(ReadBorderColor((Host::kBackedRegion.end + 4096) >> 8, 0), std::nullopt);
    // The table starts 256 bytes before the end of the backed region, room for 16 entries, and
    // entry 0xFFF lies 65520 bytes in.
    EXPECT_EQ(ReadBorderColor((Host::kBackedRegion.end - 256) >> 8, 0xFFF), std::nullopt);
    // The largest 40-bit base is address 2^48 - 256, so adding 65520 bytes for the last entry goes
    // beyond 48 bits.
    EXPECT_EQ(ReadBorderColor((u64{1} << 40) - 1, 0xFFF), std::nullopt);
}

// Samplers of every kind created on lavapipe with the validation layer on.
TEST_F(BorderTable, CreatedOnLavapipe) {
    const std::unique_ptr<Vulkan::Instance> instance = VulkanTest::MakeInstance();
    // Without this feature the custom border cases would take the fallback colour, and the test
    // would no longer cover the chained structure.
    ASSERT_TRUE(instance->IsCustomBorderColorSupported());
    struct Case {
        const char* name;
        std::function<void(AmdGpu::Sampler&)> change;
        bool compare;
        float lod_bias;
        // Set by the one case that passes a base of 0; the rest use the table from SetUp.
        bool no_table = false;
    };
    // The last two rows need correction before Vulkan accepts them. The descriptor bias of -32 and
    // the binding's -100 add up to -132, and a raw min LOD of 0xFFF is just under 16, above the
    // baseline's max of 13.
    const Case cases[] = {
        {"trilinear", [](auto&) {}, false, 0.0f},
        {"anisotropic 16x",
         [](auto& s) {
             s.xy_min_filter = Filter::AnisoLinear;
             s.max_aniso_ratio = 4;
         },
         false, 0.0f},
        {"custom border from the table",
         [](auto& s) {
             s.border_color_type = BorderColor::Custom;
             s.border_color_ptr = kEntry;
         },
         false, 0.0f},
        {"custom border, last entry of the table",
         [](auto& s) {
             s.border_color_type = BorderColor::Custom;
             // 0xFFF is index 4095, whose 16 bytes end exactly at the end of the 65536-byte table.
             s.border_color_ptr = 0xFFF;
         },
         false, 0.0f},
        {"compare", [](auto&) {}, true, 0.0f},
        {"custom border without a table",
         [](auto& s) { s.border_color_type = BorderColor::Custom; }, false, 0.0f, true},
        {"biased beyond the device limit", [](auto& s) { s.lod_bias = 0x2000; }, false, -100.0f},
        {"max LOD below min LOD", [](auto& s) { s.min_lod = 0xFFF; }, false, 0.0f},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure inside the loop, since all cases share one test.
        SCOPED_TRACE(c.name);
        AmdGpu::Sampler descriptor = Trilinear();
        c.change(descriptor);
        Sampler sampler{*instance, descriptor, c.no_table ? 0 : Base(), c.compare, c.lod_bias};
        EXPECT_TRUE(sampler.Handle());
        EXPECT_EQ(sampler.lru_id, 0u);
        // Both objects go out of scope at the end of each pass, so after the move the handle has
        // to belong to just the new one.
        Sampler moved = std::move(sampler);
        EXPECT_TRUE(moved.Handle());
    }
}

} // namespace
} // namespace VideoCore
