// Shader descriptions: descriptor reads through their sources, the user-data
// push, the flattened-buffer refresh and the tessellation constants.

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace {

// Exit status the death tests expect when PushUd, AddOffset or ReadTessConstantBuffer is given
// input it refuses. Checking the exact code keeps a crash or an unrelated exit from passing as the
// intended stop.
constexpr int kStopExitCode = 23;

// Descriptors are compared as raw words, so reserved bits count too. std::bit_cast compiles only
// when both sizes match, which also pins a buffer descriptor at 16 bytes.
std::array<u32, 4> Dwords(const AmdGpu::Buffer& buffer) {
    return std::bit_cast<std::array<u32, 4>>(buffer);
}
std::array<u32, 8> Dwords(const AmdGpu::Image& image) {
    return std::bit_cast<std::array<u32, 8>>(image);
}
std::array<u32, 4> Dwords(const AmdGpu::Sampler& sampler) {
    return std::bit_cast<std::array<u32, 4>>(sampler);
}

// Dword 0 is 1, so a replaced descriptor can be told apart from one whose words are simply all
// zero. The record-less case in BufferSharpFilter depends on that difference.
constexpr std::array<u32, 4> kNullBuffer{1, 0, 0, 0};

// Gives each test an Info built over sixteen recognisable user data words. Member order matters:
// info comes last because its initialiser calls Params(), which writes user_data and hands out
// pointers to user_data and code. Declared earlier, info would see arrays whose own initialisers
// had yet to run, and those would then wipe the pattern.
class InfoFixture : public testing::Test {
protected:
    // The refresh copies the user data into flat_buf, so flat_buf[i] starts as 0x100 + i and tests
    // may overwrite single words by index.
    InfoFixture() : info{HwStage::Fragment, SwStage::Fragment, Params()} {
        info.RefreshFlatBuf();
    }
    // The hooks and the snapshot count are globals, so they outlive a test. Some point at that
    // test's locals, such as the lambda holding `mapped` by reference or the snapshot arrays, and
    // a later test would follow them into dead stack memory.
    ~InfoFixture() override {
        gpu_mapped_extent = nullptr;
        g_srt_pre_walk = nullptr;
        g_srt_fault_report = nullptr;
        g_srt_post_walk = nullptr;
        Info::num_ud_snapshots = 0;
    }

    // Each register holds 0x100 plus its own index, so a value names its origin: 0x10F can come
    // from register 15 alone. The last argument becomes program_hash.
    ShaderParams Params() {
        for (u32 i = 0; i < user_data.size(); ++i) {
            user_data[i] = 0x100 + i;
        }
        return ShaderParams{user_data.data(), code, 0x1234};
    }

    // A plausible V#: base 0x10000, stride 16, 4 records.
    static BufferResource InlineBuffer(std::array<u32, 4> dwords) {
        // Source flags and address mode keep their defaults, under which GetSharp takes the four
        // words as given here.
        BufferResource buffer;
        buffer.inline_dwords = dwords;
        return buffer;
    }
    // The stride sits in the upper half of dword 1, hence 16 << 16. Stride times records is 16 * 4
    // = 64 bytes, the extent BufferSharpFilter sets its map against.
    static constexpr std::array<u32, 4> kPlausible{0x10000, 16u << 16, 4, 0};

    std::array<u32, 16> user_data{};
    std::array<u32, 4> code{0xBF810000, 0, 0, 0};
    Info info;
};

TEST_F(InfoFixture, ConstructionDefaults) {
    EXPECT_EQ(info.program_hash, 0x1234u);
    EXPECT_EQ(info.tess_consts_index, -1);
    // With index -1 and table 104 there are no constants to find, and TessellationConstants shows
    // that reading them in this state stops the process.
    EXPECT_EQ(info.tess_consts_table, 104u);
    EXPECT_EQ(info.ud_words.size(), 16u);
    EXPECT_EQ(info.srt_state.flat_dwords, 16u);
    EXPECT_EQ(info.srt_state.walker_func, nullptr);
    EXPECT_EQ(info.program_base, std::bit_cast<VAddr>(code.data()));
    EXPECT_EQ(info.buffers.size(), 0u);
    EXPECT_EQ(NameOf(HwStage::Compute), "cs");
    EXPECT_EQ(fmt::format("{}", HwStage::Local), "ls");
}

// The fixed offsets pin the layout of InfoPersistent: reordering, inserting or resizing a field
// moves these bytes and fails here, as it would for anyone who stores the struct as raw bytes.
TEST_F(InfoFixture, PersistentPartIsAPlainByteImage) {
    info.program_hash = 0x1122334455667788;
    info.hw_stage = HwStage::Compute;
    info.rt_mask = 0xA5;
    info.AddBuffer(InlineBuffer(kPlausible));
    std::array<u8, sizeof(InfoPersistent)> bytes;
    // The cast selects the base part and the size is that of InfoPersistent, so members Info adds
    // on top stay out of the image.
    std::memcpy(bytes.data(), static_cast<const InfoPersistent*>(&info), bytes.size());
    u64 hash;
    std::memcpy(&hash, bytes.data() + 6496, sizeof(hash));
    EXPECT_EQ(hash, 0x1122334455667788u);
    EXPECT_EQ(bytes[6512], 6);
    EXPECT_EQ(bytes[6520], 0xA5);
    EXPECT_EQ(bytes[1760], 1); // the buffer count
    EXPECT_EQ(bytes[8], 4);    // dword 2 of the first binding
}

// The two bindings differ just in access_types and written, so the second call returns the first
// one's index and folds its bits in. A different address mode makes a separate binding. Callers
// must therefore use the returned index, not count their calls.
TEST_F(InfoFixture, BufferBindingsMergeAndNeverGrowPastCapacity) {
    BufferResource read = InlineBuffer(kPlausible);
    read.access_types = 1u << 9;
    BufferResource write = read;
    write.access_types = 1u << 10;
    write.written = 1;
    EXPECT_EQ(info.AddBuffer(read), 0u);
    EXPECT_EQ(info.AddBuffer(write), 0u);
    EXPECT_EQ(info.buffers[0].access_types, (1u << 9) | (1u << 10));
    EXPECT_EQ(info.buffers[0].written, 1);
    BufferResource other = read;
    other.address_mode = AddressMode::PatchDword1;
    EXPECT_EQ(info.AddBuffer(other), 1u);

    // Slots 0 and 1 are taken, so starting at 2 fills the list exactly. Using i as dword 0 keeps
    // these bindings from merging with each other. Afterwards a new binding throws, while a
    // matching one still resolves to slot 0 because it needs no room.
    for (u32 i = 2; i < InfoPersistent::kMaxBuffers; ++i) {
        info.AddBuffer(InlineBuffer({i, 0, 0, 0}));
    }
    EXPECT_THROW(info.AddBuffer(InlineBuffer({999, 0, 0, 0})), std::bad_alloc);
    EXPECT_EQ(info.AddBuffer(read), 0u);
}

TEST_F(InfoFixture, CopyIsDeepAndChecksCounts) {
    // flat_buf already holds the 16 user data words, so 77 lands at index 16 and shows that the
    // copy covers the words past them.
    info.flat_buf.push_back(77);
    info.copy_shader.slot_map[64] = {IR::Attribute::Param0, 1};
    Info copy{info};
    copy.flat_buf[0] = 5;
    EXPECT_EQ(info.flat_buf[0], 0x100u);
    EXPECT_EQ(copy.copy_shader.slot_map.at(64).second, 1u);
    EXPECT_EQ(copy.flat_buf.back(), 77u);

    // A count above the capacity would make an element-wise copy run off the array, so the copy
    // has to throw instead.
    info.images.count = InfoPersistent::kMaxImages + 1;
    EXPECT_THROW(Info{info}, std::bad_alloc);
}

TEST_F(InfoFixture, BufferSharpSources) {
    info.flat_buf[3] = 0x20000;
    BufferResource buffer = InlineBuffer(kPlausible);
    buffer.source_flags = 1 << 0;
    // Bit 0 of source_flags sends dword 0 to flat_buf[3]. The other bits are clear, so dwords 1 to
    // 3 stay inline and the zeros here are not used as locations.
    buffer.dword_index = {3, 0, 0, 0};
    EXPECT_EQ(Dwords(buffer.GetSharp(info))[0], 0x20000u);

    // One missing location empties the descriptor, whatever the others say.
    buffer.dword_index[2] = kMissingDwordIndex;
    EXPECT_EQ(Dwords(buffer.GetSharp(info)), kNullBuffer);

    // A location beyond the flattened words is as good as missing.
    buffer.dword_index = {500, 0, 0, 0};
    EXPECT_EQ(Dwords(buffer.GetSharp(info)), kNullBuffer);
}

TEST_F(InfoFixture, BufferSharpAddressModes) {
    info.program_base = 0xFF'FFFF'0000;
    BufferResource relative = InlineBuffer({0x20000, 0xABCD0000 | 0x01, 4, 0});
    relative.address_mode = AddressMode::ProgramRelative;
    // None of these resources is in the info's list. GetSharp resolves them on their own and needs
    // the info for its program base and flattened words.
    EXPECT_EQ(info.buffers.size(), 0u);
    const auto dwords = Dwords(relative.GetSharp(info));
    // (0x1'0002'0000 + 0xFF'FFFF'0000) mod 2^40, upper bits of dword 1 kept.
    EXPECT_EQ(dwords[0], 0x00010000u);
    // The high address byte goes 0x01 + 0xFF plus a carry from dword 0, giving 0x101. The ninth
    // bit must be dropped, or it would spill into the 0xABCD above the address.
    EXPECT_EQ(dwords[1], 0xABCD0001u);

    BufferResource patched = InlineBuffer(kPlausible);
    patched.address_mode = AddressMode::PatchDword1;
    patched.address_patch = 0x80000000;
    // The patch bits join dword 1 and leave the stride alone: 0x00100000 with 0x80000000 gives
    // 0x80100000.
    EXPECT_EQ(Dwords(patched.GetSharp(info))[1], (16u << 16) | 0x80000000u);

    EXPECT_EQ(Dwords(InlineBuffer({0x10000, 0, 4, 0x40000000}).GetSharp(info)), kNullBuffer);
}

TEST_F(InfoFixture, BufferSharpFilter) {
    u64 mapped = 0;
    // Stands in for the memory map by reporting `mapped` bytes at any address. It captures by
    // reference, so changing the variable changes the next answer.
    gpu_mapped_extent = [&](VAddr, u64) { return mapped; };
    // Base 2 is not dword aligned: implausible, so the memory map decides.
    const BufferResource unaligned = InlineBuffer({2, 1u << 16, 64, 0});
    // The descriptor spans 1 * 64 = 64 bytes. Under an ordinary hash it survives when all 64 are
    // mapped and is nulled at 32. Under the listed hash 0x0C936DD6 it is nulled even when mapped
    // whole.
    const struct {
        u64 hash;
        u64 extent;
        bool kept;
    } cases[] = {
        {0x1234, 64, true},
        {0x1234, 32, false},
        {0x0C936DD6, 64, false},
        {0x0C936DD6, 32, false},
    };
    for (const auto& [hash, extent, kept] : cases) {
        info.program_hash = hash;
        mapped = extent;
        const bool is_null = Dwords(unaligned.GetSharp(info)) == kNullBuffer;
        EXPECT_EQ(!is_null, kept) << std::hex << hash << " extent " << extent;
    }

    // A listed shader keeps a plausible descriptor only when it is mapped whole.
    info.program_hash = 0x8F067540;
    mapped = 64;
    EXPECT_NE(Dwords(InlineBuffer(kPlausible).GetSharp(info)), kNullBuffer);
    mapped = 32;
    EXPECT_EQ(Dwords(InlineBuffer(kPlausible).GetSharp(info)), kNullBuffer);

    // The all-records count accepts any extent the map can report.
    info.program_hash = 0x1234;
    const BufferResource unbounded = InlineBuffer({0x10000, 1u << 16, 0xFFFFFFFF, 0});
    // The two extents are neighbours, so they fix the limit to the byte: 0x3FFFFFFF keeps the
    // descriptor and 0x40000000 nulls it.
    mapped = 0x3FFFFFFF;
    EXPECT_NE(Dwords(unbounded.GetSharp(info)), kNullBuffer);
    mapped = 0x40000000;
    EXPECT_EQ(Dwords(unbounded.GetSharp(info)), kNullBuffer);

    // No records: the filter does not look, even at a null base.
    EXPECT_EQ(Dwords(InlineBuffer({0, 0, 0, 0}).GetSharp(info)), (std::array<u32, 4>{0, 0, 0, 0}));
    // With a stride and records, the same null base does reach the filter and is replaced,
    // although the map still reports 0x40000000 bytes.
    EXPECT_EQ(Dwords(InlineBuffer({0, 1u << 16, 4, 0}).GetSharp(info)), kNullBuffer);
}

TEST_F(InfoFixture, BufferSharpFilterSwitchedOff) {
    // The switch is read once: the child must start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable has to be set before the child's first GetSharp call, since the switch is read
    // once. The exit status carries the verdict: dword 0 stays 2 if the descriptor survived with
    // nothing mapped, whereas a null descriptor would have 1 there.
    EXPECT_EXIT(
        {
            setenv("QUARN_EFFECT_SHARP_FILTER", "0", 1);
            gpu_mapped_extent = [](VAddr, u64) { return u64{0}; };
            const auto dwords = Dwords(InlineBuffer({2, 1u << 16, 64, 0}).GetSharp(info));
            std::exit(dwords[0] == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(InfoFixture, SnapshotWordsWinForTheirInfo) {
    std::array<u32, 16> snapshot_ud{};
    std::array<u32, 4> snapshot_flat{7, 8, 9, 10};
    Info other;
    // A snapshot holds its owner, the user data and its count, the flattened words and their
    // count, and the program base. Slot 0 belongs to another Info, so the lookup must match on the
    // owner and not take the first entry.
    Info::ud_snapshots[0] = {&other, snapshot_ud.data(), 16, snapshot_flat.data(), 1, 0};
    Info::ud_snapshots[1] = {&info, snapshot_ud.data(), 16, snapshot_flat.data(), 4, 0x500};
    Info::num_ud_snapshots = 2;
    BufferResource buffer = InlineBuffer(kPlausible);
    buffer.source_flags = 1;
    buffer.dword_index = {3, 0, 0, 0};
    EXPECT_EQ(Dwords(buffer.GetSharp(info))[0], 10u);
    EXPECT_EQ(info.CurrentProgramBase(), 0x500u);
    // Index 4 is past the snapshot's four words but inside the live 16-word flat_buf. A null
    // result shows that a matching snapshot replaces the live words entirely, with no fallback to
    // them.
    buffer.dword_index = {4, 0, 0, 0};
    EXPECT_EQ(Dwords(buffer.GetSharp(info)), kNullBuffer);
}

// A valid 2D T#: 32-bit float, 64x32, selects R G B A, tiling index 13.
std::array<u32, 8> ValidImage() {
    // Sizes are stored minus one: 63 in the low bits is width 64, and 31 from bit 14 is height 32.
    return {0x1000, 0x1C400000, 63 | (31u << 14), 0x90D00FAC, 0, 0, 0, 0};
}

ImageResource InlineImage(std::array<u32, 8> dwords) {
    ImageResource image;
    image.inline_dwords = dwords;
    return image;
}

TEST_F(InfoFixture, ImageSharpRules) {
    // Null images keep a usable format for their kind. The colour one is 10 << 20, the format
    // rgba8 uses below, and the depth one equals ValidImage's 32-bit float word.
    constexpr u32 kColorNull1 = 0x00A00000;
    constexpr u32 kDepthNull1 = 0x1C400000;
    EXPECT_EQ(Dwords(InlineImage(ValidImage()).GetSharp(info)), ValidImage());

    // The cube view turns type 9 into 13, a 2D array, and sets the field in dword 4 to 5, meaning
    // six layers, one for each face.
    ImageResource cube = InlineImage(ValidImage());
    cube.view_kind = kViewCubeAsArray;
    const auto as_array = Dwords(cube.GetSharp(info));
    EXPECT_EQ(as_array[3] >> 28, 13u);
    EXPECT_EQ(as_array[4] & 0x1FFF, 5u);

    // Each row breaks one field of dword 3 and leaves the rest valid, so a failure points to a
    // single rule.
    const struct {
        u32 dword;
        u32 value;
    } invalid[] = {
        {3, 0x10D00FAC}, // type 1: not an image
        {3, 0x91B00FAC}, // tiling index 27
        {3, 0x90D00FAA}, // x select 2
        {3, 0x90D01FAC}, // base level 1 above last level 0
    };
    for (const auto& [dword, value] : invalid) {
        auto dwords = ValidImage();
        dwords[dword] = value;
        const auto read = Dwords(InlineImage(dwords).GetSharp(info));
        EXPECT_EQ(read[1], kColorNull1) << std::hex << value;
        EXPECT_EQ(read[3], 0x90D00FACu);
        EXPECT_EQ(read[0], 0u);
    }

    auto rgba8 = ValidImage();
    rgba8[1] = 10u << 20;
    ImageResource depth = InlineImage(rgba8);
    depth.depth = 1;
    // The image is well formed, but its colour format cannot serve a depth read, so the depth null
    // comes back and not the colour one.
    EXPECT_EQ(Dwords(depth.GetSharp(info))[1], kDepthNull1);

    ImageResource missing = InlineImage(ValidImage());
    missing.dword_index[7] = kMissingDwordIndex;
    EXPECT_EQ(Dwords(missing.GetSharp(info))[1], kColorNull1);
}

TEST_F(InfoFixture, FourDwordImageTakesItsPitchFromTheWidth) {
    ImageResource image = InlineImage(ValidImage());
    image.four_dword = 1;
    image.inline_dwords[5] = 0xFFFFFFFF;
    image.dword_index[6] = kMissingDwordIndex; // beyond the four it reads
    const auto read = Dwords(image.GetSharp(info));
    // A four-dword descriptor has no pitch of its own, so the width field, 63, is copied to bits
    // 13 to 26 of dword 4. Dword 5 reads as zero despite its inline value, since the upper half is
    // not taken from the source.
    EXPECT_EQ((read[4] >> 13) & 0x3FFF, 63u);
    EXPECT_EQ(read[5], 0u);

    // Index 1 is among the four words in use, so here a missing location does empty the image.
    image.dword_index[1] = kMissingDwordIndex;
    EXPECT_EQ(Dwords(image.GetSharp(info))[1], 0x00A00000u);
}

TEST_F(InfoFixture, SamplerPatches) {
    // Bits 0 to 8 hold three 3-bit clamp modes, bits 9 to 11 the anisotropy ratio and bits 16 to
    // 18 its threshold. All are set so that any field a patch clears shows up.
    constexpr u32 kDword0 = 0x1FF | (7u << 9) | (7u << 16);
    info.flat_buf[5] = 0;
    info.flat_buf[6] = 1u << 12;
    // The probe is an index into flat_buf: word 5 is zero, so the ratio is cleared, while word 6
    // has bit 12 set and keeps it. ClampMirrorXY zeroes all three modes and writes 2 for X and Y,
    // leaving 0x12 in the low nine bits. ClearAniso also drops the threshold, which the probed
    // variant leaves.
    const struct {
        SamplerPatch patch;
        u16 probe;
        u32 dword0;
    } cases[] = {
        {SamplerPatch::None, 0, kDword0},
        {SamplerPatch::ClearAnisoUnlessProbed, 5, kDword0 & ~(7u << 9)},
        {SamplerPatch::ClearAnisoUnlessProbed, 6, kDword0},
        {SamplerPatch::ClampWrap, 0, kDword0 & ~0x1FFu},
        {SamplerPatch::ClampMirrorXY, 0, (kDword0 & ~0x1FFu) | 2 | (2 << 3)},
        {SamplerPatch::ClearAniso, 0, kDword0 & ~(7u << 9) & ~(7u << 16)},
    };
    for (const auto& [patch, probe, dword0] : cases) {
        SamplerResource sampler;
        sampler.inline_dwords = {kDword0, 2, 3, 4};
        sampler.patch_kind = patch;
        sampler.aniso_probe_index = probe;
        const auto read = Dwords(sampler.GetSharp(info));
        EXPECT_EQ(read[0], dword0) << static_cast<int>(patch);
        EXPECT_EQ(read[3], 4u);
    }
    SamplerResource missing;
    missing.inline_dwords = {kDword0, 2, 3, 4};
    missing.dword_index[0] = kMissingDwordIndex;
    // A missing sampler becomes all zeros, unlike a buffer, whose null form has 1 in dword 0.
    EXPECT_EQ(Dwords(missing.GetSharp(info)), (std::array<u32, 4>{}));
}

TEST_F(InfoFixture, PushUserData) {
    Backend::Bindings bindings{};
    PushData push{};
    // Bits 0 and 15 select two registers, which are packed side by side into ud_regs, and
    // bindings.user_data moves on by two. The next push continues from there, so an empty mask
    // must not move it.
    info.user_data_used = 0x8001;
    info.PushUd(bindings, push);
    EXPECT_EQ(push.ud_regs[0], 0x100u);
    EXPECT_EQ(push.ud_regs[1], 0x10Fu);
    EXPECT_EQ(bindings.user_data, 2u);

    info.user_data_used = 0;
    info.PushUd(bindings, push);
    EXPECT_EQ(bindings.user_data, 2u);

    info.user_data_used = 1;
    // From position 16 even one more register has no room, and the process stops rather than write
    // past the push data.
    bindings.user_data = 16;
    EXPECT_EXIT(info.PushUd(bindings, push), testing::ExitedWithCode(kStopExitCode), "");
}

TEST(PushDataTest, BufferOffsets) {
    PushData push{};
    // Both values are the largest accepted: slots run from 0 to 39 and an offset must fit in a
    // byte. The two calls below each step over one limit by one.
    push.AddOffset(39, 255);
    EXPECT_EQ(push.buf_offsets[39], 255);
    EXPECT_EXIT(push.AddOffset(40, 0), testing::ExitedWithCode(kStopExitCode), "");
    EXPECT_EXIT(push.AddOffset(0, 256), testing::ExitedWithCode(kStopExitCode), "");
}

TEST_F(InfoFixture, RefreshRunsTheWalkerBetweenItsHooks) {
    // Static, so the capture-less lambdas can reach it. It survives a repeated run of the test in
    // one process, hence the clear.
    static std::vector<std::string> calls;
    calls.clear();
    // Sixteen words for the user data plus four for the walker, which writes its results behind
    // them from index 16.
    info.srt_state.flat_dwords = 20;
    info.srt_state.walker_func = [](const u32* ud, u32* flat) {
        calls.push_back(g_srt_walking != nullptr ? "walk" : "walk without owner");
        flat[16] = ud[2] + 1;
        // Raising the flag is what brings the fault hook into the sequence, after the walk and
        // before the post hook.
        g_srt_walk_faulted = true;
    };
    g_srt_pre_walk = [](Info&) { calls.push_back("pre"); };
    g_srt_fault_report = [](Info&) { calls.push_back("fault"); };
    g_srt_post_walk = [](Info&) { calls.push_back("post"); };
    info.RefreshFlatBuf();
    EXPECT_EQ(calls, (std::vector<std::string>{"pre", "walk", "fault", "post"}));
    EXPECT_EQ(info.flat_buf.size(), 20u);
    EXPECT_EQ(info.flat_buf[15], 0x10Fu);
    // The walker read ud[2], which is 0x102, and added one.
    EXPECT_EQ(info.flat_buf[16], 0x103u);
    EXPECT_EQ(g_srt_walking, nullptr);

    // A recorded flat size below the user data still keeps them whole.
    info.srt_state.walker_func = nullptr;
    info.srt_state.flat_dwords = 4;
    info.RefreshFlatBuf();
    EXPECT_EQ(info.flat_buf.size(), 16u);
}

// One page of memory below 2^40, where guest addresses live.
class GuestPage {
public:
    // The mapping is asked for at a fixed low address, and MAP_FIXED_NOREPLACE makes it fail
    // rather than replace something already there. Failure leaves data null, so a test must check
    // it before use.
    GuestPage() {
        constexpr uintptr_t kHint = 0x6000'0000;
        void* place = mmap(reinterpret_cast<void*>(kHint), kSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        data = place == MAP_FAILED ? nullptr : static_cast<u8*>(place);
    }
    ~GuestPage() {
        if (data != nullptr) {
            munmap(data, kSize);
        }
    }
    static constexpr std::size_t kSize = 4096;
    u8* data;
};

TEST_F(InfoFixture, TessellationConstants) {
    GuestPage page;
    ASSERT_NE(page.data, nullptr);
    auto& constants = *reinterpret_cast<TessellationDataConstantBuffer*>(page.data);
    constants.hs_cp_stride = 48;
    const VAddr address = std::bit_cast<VAddr>(page.data);

    // With the table register at its default, the index names the user data pair that holds the
    // address, low word first. The words are written after construction with no refresh in
    // between, so the read goes to the user data and not to flat_buf.
    info.tess_consts_index = 4;
    user_data[4] = static_cast<u32>(address);
    user_data[5] = static_cast<u32>(address >> 32);
    TessellationDataConstantBuffer out{};
    info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.hs_cp_stride, 48u);

    // Through a table whose pointer sits in user data 2 and 3.
    std::array<u32, 8> table{};
    table[6] = static_cast<u32>(address);
    table[7] = static_cast<u32>(address >> 32);
    const VAddr table_address = std::bit_cast<VAddr>(table.data());
    user_data[2] = static_cast<u32>(table_address);
    user_data[3] = static_cast<u32>(table_address >> 32);
    info.tess_consts_table = 2;
    // The index now counts dwords inside the table: 6 and 7 hold the address of the constants.
    info.tess_consts_index = 6;
    // Cleared so that the 48 from the first read cannot satisfy the second check.
    out = {};
    info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.hs_cp_stride, 48u);

    // A table register whose pointer would lie past the user data.
    info.tess_consts_table = 15;
    // A pointer takes two registers, and 15 is the last one, so its high word would have to come
    // from register 16.
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), testing::ExitedWithCode(kStopExitCode), "");
    info.tess_consts_table = 104;
    info.tess_consts_index = -1;
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), testing::ExitedWithCode(kStopExitCode), "");
}

} // namespace
} // namespace Shader
