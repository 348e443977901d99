// When two runtime infos make the same permutation, and the device profile.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"

namespace Shader {
namespace {

// Pins down which bytes of a RuntimeInfo count when two are compared. The helper here zeroes an
// info and sets its stage pair and one common field; the tests copy such a base, change the copy
// and compare the two. The stage pair decides which hardware and software parts matter, so a
// change can count for one stage and be ignored for another. The closing tests cover the rule for
// reading an on/off switch and the equality of Profile.
RuntimeInfo Make(HwStage hw, SwStage sw) {
    RuntimeInfo info{};
    info.hw_stage = hw;
    info.sw_stage = sw;
    info.vgpr_alloc = 8;
    return info;
}

// Fixes byte offsets, so moving a field fails here even if equality still works. The software
// vertex part is written under a fragment stage, which does no harm because only raw bytes are
// read back.
TEST(RuntimeInfoTest, LayoutOfTheStoredBytes) {
    RuntimeInfo info = Make(HwStage::Fragment, SwStage::Fragment);
    info.hw_info.fragment.sample_count = 4;
    info.hw_info.fragment.targets[1].swizzle.a = AmdGpu::CompSwizzle::Alpha;
    info.sw_info.vertex.tess_emulated_primitive = 1;
    u8 bytes[sizeof(RuntimeInfo)];
    std::memcpy(bytes, &info, sizeof(bytes));
    EXPECT_EQ(bytes[32], 8);
    EXPECT_EQ(bytes[272], 4);
    // Targets start at byte 204 and take 8 bytes each, so this is byte 6 of targets[1], 218 in
    // all, where the alpha select is stored as 7.
    EXPECT_EQ(bytes[204 + 8 + 6], 7);
    EXPECT_EQ(bytes[48], 1);
}

TEST(RuntimeInfoTest, CommonPartAndStages) {
    const RuntimeInfo base = Make(HwStage::Hull, SwStage::TessellationControl);
    RuntimeInfo other = base;
    other.hw_info.raw.fill(0xEE); // the hull stage has no hardware part
    EXPECT_EQ(base, other);
    other.round64 = 1;
    EXPECT_NE(base, other);
    // Going back to the base drops the previous change, so each inequality has a single cause.
    other = base;
    other.hw_stage = HwStage::Local;
    EXPECT_NE(base, other);
    other = base;
    other.sw_info.tess_control.output_base = 9;
    EXPECT_NE(base, other);

    // A fragment program has no software part to compare.
    RuntimeInfo fs = Make(HwStage::Fragment, SwStage::Fragment);
    RuntimeInfo fs_other = fs;
    fs_other.sw_info.raw.fill(0x33);
    EXPECT_EQ(fs, fs_other);

    RuntimeInfo vs = Make(HwStage::Vertex, SwStage::Vertex);
    RuntimeInfo vs_other = vs;
    vs_other.sw_info.vertex.base_instance_offset = 3;
    EXPECT_NE(vs, vs_other);
    vs_other = vs;
    vs_other.hw_info.vertex.outputs[2][3] = Output::ClipDist0;
    EXPECT_NE(vs, vs_other);
    vs_other = vs;
    vs_other.hw_info.raw[26] = 1; // past the vertex part
    EXPECT_EQ(vs, vs_other);
}

TEST(RuntimeInfoTest, FragmentRules) {
    const RuntimeInfo base = [] {
        RuntimeInfo info = Make(HwStage::Fragment, SwStage::Fragment);
        // With a count of 2 only semantics 0 and 1 are compared, which is why the cases below
        // expect a change at index 2 to be ignored and one at index 1 to be noticed.
        info.hw_info.fragment.input_count = 2;
        return info;
    }();
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(HwFragmentRuntimeInfo&);
        bool equal;
    } cases[] = {
        {"enable above bit 15", [](HwFragmentRuntimeInfo& f) { f.input_enable |= 1u << 16; }, true},
        {"address above bit 15", [](HwFragmentRuntimeInfo& f) { f.input_address |= 1u << 20; }, true},
        {"enable low bit", [](HwFragmentRuntimeInfo& f) { f.input_enable |= 1; }, false},
        {"third semantic", [](HwFragmentRuntimeInfo& f) { f.input_semantics[2] = 5; }, true},
        {"second semantic", [](HwFragmentRuntimeInfo& f) { f.input_semantics[1] = 5; }, false},
        {"target bits past 17", [](HwFragmentRuntimeInfo& f) {
             // Byte 2 holds bits 16 to 23 of the target; 0xFC sets 18 to 23 and leaves 16 and 17
             // as they were.
             reinterpret_cast<u8*>(&f.targets[0])[2] |= 0xFC; }, true},
        {"export format", [](HwFragmentRuntimeInfo& f) { f.targets[7].export_format = 4; }, false},
        {"swizzle", [](HwFragmentRuntimeInfo& f) {
             f.targets[3].swizzle.g = AmdGpu::CompSwizzle::One; }, false},
        {"target byte 7", [](HwFragmentRuntimeInfo& f) { f.targets[3].reserved = 1; }, true},
        {"data format", [](HwFragmentRuntimeInfo& f) { f.targets[6].data_format = 1; }, false},
        {"fix-up flag", [](HwFragmentRuntimeInfo& f) { f.targets[2].needs_fixup = 1; }, false},
        {"last swizzle", [](HwFragmentRuntimeInfo& f) {
             // This select sits in byte 6, right before the ignored byte 7, so it marks the end of
             // the compared range.
             f.targets[5].swizzle.a = AmdGpu::CompSwizzle::One; }, false},
        {"dual source blend", [](HwFragmentRuntimeInfo& f) { f.second_source_blend = 1; }, false},
        {"selection flag", [](HwFragmentRuntimeInfo& f) { f.selection_flag = 1; }, false},
    };
    for (const auto& [what, change, equal] : cases) {
        RuntimeInfo other = base;
        change(other.hw_info.fragment);
        EXPECT_EQ(base == other, equal) << what;
    }

    // The count field reaches 63 while 32 semantics exist.
    RuntimeInfo wide = base;
    wide.hw_info.fragment.input_count = 63;
    RuntimeInfo wide_other = wide;
    EXPECT_EQ(wide, wide_other);
}

TEST(RuntimeInfoTest, GeometryComparesTheCopyShaderByItsKey) {
    RuntimeInfo gs = Make(HwStage::Geometry, SwStage::Vertex);
    gs.hw_info.geometry.vs_copy_hash = 0xABC;
    RuntimeInfo other = gs;
    // The copy shader's address and length may differ between equal infos; its hash stands for it.
    // Mode and output vertex data size are left out as well.
    other.hw_info.geometry.vs_copy = 0x100000;
    other.hw_info.geometry.vs_copy_dwords = 64;
    other.hw_info.geometry.mode = 3;
    other.hw_info.geometry.out_vertex_data_size = 4;
    EXPECT_EQ(gs, other);
    other.hw_info.geometry.vs_copy_hash = 0xABD;
    EXPECT_NE(gs, other);
    other = gs;
    other.hw_info.geometry.out_primitive[3] = 1;
    EXPECT_NE(gs, other);
}

// Returns true when infos that differ only in LDS size, 4096 against 8192 bytes, compare equal. It
// must run after the environment is set, as the first comparison may fix the switch.
bool ComputeLdsOnlyDiffers() {
    RuntimeInfo a = Make(HwStage::Compute, SwStage::Compute);
    a.hw_info.compute.workgroup_size = {64, 1, 1};
    a.hw_info.compute.lds_bytes = 4096;
    RuntimeInfo b = a;
    b.hw_info.compute.lds_bytes = 8192;
    return a == b;
}

TEST(RuntimeInfoTest, ComputeLdsSizeIsPartOfTheKeyUnlessSwitchedOff) {
    // The switch is read once: each child must start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;
        bool equal;
    } cases[] = {{"0", true}, {nullptr, false}};
    for (const auto& [value, equal] : cases) {
        // The statement runs in a child process, so its environment change never reaches this one,
        // and the result comes back as the exit code: 10 for equal, 20 for different. With "0" the
        // size is ignored and the child exits with 10.
        EXPECT_EXIT(
            {
                if (value != nullptr) {
                    setenv("QUARN_LDS_SIZE_KEY", value, 1);
                } else {
                    unsetenv("QUARN_LDS_SIZE_KEY");
                }
                std::exit(ComputeLdsOnlyDiffers() ? 10 : 20);
            },
            testing::ExitedWithCode(equal ? 10 : 20), "")
            << (value != nullptr ? value : "unset");
    }
    RuntimeInfo a = Make(HwStage::Compute, SwStage::Compute);
    RuntimeInfo b = a;
    b.hw_info.compute.tgid_enable[2] = 1;
    EXPECT_NE(a, b);
}

// The cases fit a test of the first character alone: "0x1" switches off, while "off" leaves the
// switch on.
TEST(RuntimeInfoTest, SwitchRule) {
    EXPECT_TRUE(OnUnlessZero(nullptr));
    EXPECT_TRUE(OnUnlessZero(""));
    EXPECT_TRUE(OnUnlessZero("1"));
    EXPECT_TRUE(OnUnlessZero("off"));
    EXPECT_FALSE(OnUnlessZero("0"));
    EXPECT_FALSE(OnUnlessZero("0x1"));
}

TEST(ProfileTest, EqualityCoversEveryField) {
    Profile a{};
    a.supported_spirv = kSpirvVersion16;
    Profile b = a;
    EXPECT_EQ(a, b);
    // Offsets 0 to 62 are tried one at a time; a field placed beyond them is not covered until
    // this bound grows.
    for (size_t offset = 0; offset < 63; ++offset) {
        Profile changed = a;
        // Flipping the lowest bit changes the byte whatever it held, and keeps a bool at 0 or 1.
        reinterpret_cast<u8*>(&changed)[offset] ^= 1;
        EXPECT_NE(a, changed) << "byte " << offset;
    }
}

} // namespace
} // namespace Shader
