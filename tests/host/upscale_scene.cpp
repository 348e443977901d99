/*
 * Writes a replayable 1920x1080 scene as guest memory and PM4 commands. Shaders, images and the
 * camera block are laid out once, and each frame then records one command buffer that refers to
 * them by address. In it a G-buffer pass writes depth 1.0, a scene colour pass draws in front of
 * that depth, a compute dispatch follows, and a display pass copies the scene colour to the buffer
 * being flipped. Register state carries over from pass to pass, so each pass sets only what
 * differs from the one before, and reordering them changes what they draw with.
 */
#include "host/upscale_scene.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/libraries/gnmdriver/packet_builders.h"

namespace UpscaleScene {

using namespace Libraries::GnmDriver;
using namespace SceneTest;
using AmdGpu::PM4ItOpcode;

namespace {

// Colour target formats hold the data format from bit 2 and the number type from bit 8. The float
// one is 12 and 7, giving 0x730; SceneTextureWords repeats both numbers, so the display pass reads
// the scene colour in the format it was rendered in.
constexpr u32 kUnorm8888 = 10u << 2;
constexpr u32 kFloat16x4 = 12u << 2 | 7u << 8;
constexpr u32 kLinearAligned = 8;
// Asks for the pixel's x and y position and no other input, so they arrive in v0 and v1, where the
// scene and copy pixel programs read them.
constexpr u32 kPositionXY = (1u << 8) | (1u << 9);
const std::vector<u16> kRectIndices{0, 1, 2, 2, 1, 3};
// The second copy repaints the same pixels with the same colours: the pass that uses it neither
// writes depth nor blends.
const std::vector<u16> kRectTwice{0, 1, 2, 2, 1, 3, 0, 1, 2, 2, 1, 3};
// The whole target, and a fifth vertex that no index names.
const std::vector<float> kWholeTarget{-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                      -1.0f};

} // namespace

// Must agree with kScenePixelShader, whose constants 0x3d800000, 0x3e000000 and 0x3e800000 are the
// floats 1/16, 1/8 and 1/4. Pixel (20, 3) gives red 4/16 = 0.25 and green 3/8 = 0.375; 20 ^ 3 is
// 23, bit 3 of which is clear, so blue is 0.25. Pixel (9, 2) has that bit set and gets blue 0.75.
std::array<float, 4> SceneAt(u32 x, u32 y) {
    return {static_cast<float>(x & 15) / 16.0f, static_cast<float>(y & 7) / 8.0f,
            0.25f + 0.5f * static_cast<float>(((x ^ y) >> 3) & 1), 1.0f};
}

namespace {

// The same from the pixel's position.
constexpr const char* kScenePixelShader = R"(
v_cvt_u32_f32 v0, v0
v_cvt_u32_f32 v1, v1
v_and_b32 v2, 15, v0
v_cvt_f32_u32 v2, v2
v_mul_f32 v2, 0x3d800000, v2
v_and_b32 v3, 7, v1
v_cvt_f32_u32 v3, v3
v_mul_f32 v3, 0x3e000000, v3
v_xor_b32 v4, v0, v1
v_lshrrev_b32 v4, 3, v4
v_and_b32 v4, 1, v4
v_cvt_f32_u32 v4, v4
v_mul_f32 v4, 0.5, v4
v_add_f32 v4, 0x3e800000, v4
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)";

// The game's consumer of the scene colour stands in as a copy of one dword
// between the buffers whose V#s are in s[0:3] and s[4:7].
constexpr const char* kConsumerCompute = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
)";

// A still camera looking down the view axis: identity view, unit
// projection scales, view depth = -1 / (depth - 1).
std::vector<float> CameraBlock() {
    // 216 floats are the 864 bytes WriteUpscaleScene gives the block's V#; the two change
    // together.
    std::vector<float> c(216, 0.0f);
    c[0] = 3000.0f;
    c[1] = 1.0f / 3000.0f;
    c[4] = static_cast<float>(kWidth);
    c[5] = static_cast<float>(kHeight);
    // A step of five walks the diagonal of a matrix four floats wide: 8, 13, 18 and 180, 185, 190.
    for (u32 row = 0; row < 3; ++row) {
        c[8 + row * 5] = 1.0f;
        c[180 + row * 5] = 1.0f;
    }
    // With the pair 1 and -1 in c[62] and c[63], depth is (z - 1) / z: view depth 2 gives 0.5, and
    // the 1.0 written by the G-buffer pass lies at infinity.
    c[52] = 1.0f;
    c[57] = 1.0f;
    c[62] = 1.0f;
    c[63] = -1.0f;
    return c;
}

// The T# of a linear 1920x1080 16_16_16_16 float texture.
std::array<u32, 8> SceneTextureWords(u64 address) {
    AmdGpu::Image sharp{};
    // Addresses are kept in units of 256 bytes. ReserveBlank aligns to 0x10000 by default, so the
    // shift loses nothing.
    sharp.base_address = address >> 8;
    sharp.data_format = 12; // 16_16_16_16
    sharp.num_format = 7;   // float
    sharp.width = kWidth - 1;
    sharp.height = kHeight - 1;
    // Sizes are stored less one. The pitch equals the width, so rows have no padding, as SetTarget
    // also lays them out.
    sharp.pitch = kWidth - 1;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.tiling_index = kLinearAligned;
    std::array<u32, 8> words{};
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

// Colour target `index`: 1920x1080, linear aligned, of the format given.
void SetTarget(Commands& dcb, u32 index, u64 address, u32 format_info) {
    // Each target has a block of 15 registers, so target 4 starts at 0x318 + 60 = 0x354. The pitch
    // counts 8-pixel tiles and the slice 64-pixel ones, both less one: 239 and 32399.
    dcb.Packet(PM4ItOpcode::SetContextReg,
               {0x318 + 15 * index, static_cast<u32>(address >> 8), kWidth / 8 - 1,
                kWidth * kHeight / 64 - 1, 0, format_info, kLinearAligned});
}

// Default state, the 1920x1080 viewport and scissors, no blending.
Commands FrameStart() {
    // Binds no colour target, unlike the SceneTest function of the same name that this one hides;
    // each pass calls SetTarget itself.
    Commands commands;
    const u32 whole = kWidth | kHeight << 16;
    const u32 no_offset = 1u << 31;
    // This builder returns how many dwords it wrote, so a full count is turned into the 0 that
    // Built's other builders return for success.
    commands.Built(256, [](u32* b, u32 n) {
        return sceGnmDrawInitDefaultHardwareState(b, n) == n ? 0 : -1;
    });
    // Scale and offset are equal, so NDC -1 lands on 0 and +1 on 1920 or 1080. The y scale is
    // positive, so y is not flipped.
    const float half_width = static_cast<float>(kWidth) / 2;
    const float half_height = static_cast<float>(kHeight) / 2;
    commands.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(half_width), F(half_width), F(half_height), F(half_height), F(1.0f),
                 F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    return commands;
}

// The vertex program over the whole target through the fetch shader, with
// `vs_extra` user data after the table and fetch addresses, and the pixel
// program.
void SetWholeTargetShaders(SceneWriter& writer, Commands& dcb, u64 vs, u32 vs_extra,
                           std::initializer_list<u32> extra, const u32 (&ps_regs)[12]) {
    // Each call places fresh copies of the positions, the table and the fetch shader, so the
    // written region fills with the number of frames.
    const u64 positions = writer.Place(kWholeTarget);
    const AmdGpu::Buffer sharp = PositionBuffer(positions, 5);
    const u64 table = writer.Place(&sharp, sizeof(sharp));
    const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
    // The user data count is six fixed dwords plus `vs_extra`, which must equal the length of
    // `extra`. The depth program takes one more, its depth in s6, making seven.
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, (6 + vs_extra) << 1, 0, 0, 0};
    dcb.Built(29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    dcb.Built(40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    std::vector<u32> body{0x4C, 0, 0, Low(table), High(table), Low(fetch), High(fetch)};
    body.insert(body.end(), extra);
    // Assembled by hand because Packet takes an initializer list and this body's length varies.
    // The first dword is the register offset, so a body of 8 dwords carries 7 values.
    dcb.dwords.push_back(
        AmdGpu::PM4Header::Type3(PM4ItOpcode::SetShReg, static_cast<u32>(body.size()) - 1).raw);
    dcb.dwords.insert(dcb.dwords.end(), body.begin(), body.end());
}

} // namespace

void WriteUpscaleScene(SceneWriter& writer, u32 frames) {
    // Added first and in this order, because the frame's `flip` of 0 or 1 serves both as the index
    // here and as the display buffer number passed to AddFrame.
    const std::array displays{writer.AddBlankDisplayBuffer(kWidth, kHeight),
                              writer.AddBlankDisplayBuffer(kWidth, kHeight)};
    // Eight bytes a pixel make 16,588,800 bytes, more than the 4 MiB written region holds, hence a
    // blank one.
    const u64 scene = writer.ReserveBlank(u64{kWidth} * kHeight * 8);
    const u64 depth = writer.ReserveBlank(u64{kWidth} * kHeight * 4);
    std::array<u64, 5> gbuffer{};
    for (u64& target : gbuffer) {
        target = writer.ReserveBlank(u64{kWidth} * kHeight * 4);
    }
    const u64 depth_vs = writer.PlaceShader(kDepthVertexShader, 0x5CE0040);
    const u64 gbuffer_ps = writer.PlaceShader(kGBufferPixelShader, 0x5CE0080);
    const u64 copy_ps = writer.PlaceShader(kCopyPixelShader, 0x5CE0081);
    const u64 scene_ps = writer.PlaceShader(kScenePixelShader, 0x5CE0082);
    // Like the depth program but with depth fixed at 0, so it needs no user data beyond s5 and
    // always passes against the 1.0 in the depth buffer.
    const u64 fetching_vs = writer.PlaceShader(R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, 0
v_mov_b32 v7, 1.0
exp pos0 v4, v5, v6, v7 done
s_endpgm
)",
                                               0x5CE0011);
    const u64 cs = writer.PlaceShader(kConsumerCompute, kConsumerHash);
    // The consumer copies the first dword over the second.
    const std::vector<u32> words{0x12345678, 0};
    const u64 consumed = writer.Place(words);
    const std::vector<float> camera = CameraBlock();
    const AmdGpu::Buffer block = RawBuffer(writer.Place(camera), 864);
    std::array<u32, 4> block_words{};
    std::memcpy(block_words.data(), &block, sizeof(block));
    const std::array<u32, 8> scene_words = SceneTextureWords(scene);

    for (u32 frame = 0; frame < frames; ++frame) {
        Commands dcb = FrameStart();
        // The G-buffer pass: the depth written 1.0 (the sky) over the whole target.
        for (u32 i = 0; i < gbuffer.size(); ++i) {
            SetTarget(dcb, i, gbuffer[i], kUnorm8888);
        }
        constexpr u32 kDepth1DThin = 5;
        // Four mask bits for each of five targets make 0xFFFFF. The depth function is 7, always
        // pass: against the zeros of the blank depth memory, a less-or-equal test would reject 1.0
        // in the first frame.
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFFFFF, 0xFFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x10, 3u | kDepth1DThin << 20, 0, Low(depth >> 8),
                                                 Low(depth >> 8), Low(depth >> 8), Low(depth >> 8)})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x16, (kWidth / 8 - 1) | (kHeight / 8 - 1) << 11, kWidth * kHeight / 64 - 1})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, (1u << 1) | (1u << 2) | (7u << 4)});
        // Five 32-bit four-channel exports.
        const u32 gbuffer_regs[12] = {static_cast<u32>(gbuffer_ps >> 8), 0, 2, 4u << 1, 0, 0x99999,
                                      0, 0, 0, 0, 0, 0xFFFFF};
        SetWholeTargetShaders(writer, dcb, depth_vs, 1, {F(1.0f)}, gbuffer_regs);
        SetPixelUserData(dcb, {block_words[0], block_words[1], block_words[2], block_words[3]});
        DrawIndexed(writer, dcb, kRectIndices);

        // The scene colour pass: one HDR target over the G-buffer depth,
        // which is tested (less or equal, in front of the sky) but not
        // written; the rectangle twice, so that the draw is no composite of
        // a few vertices.
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x200, (1u << 1) | (3u << 4)})
            .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF});
        // Only slot 0 is rebound. Targets 1 to 4 keep their G-buffer addresses, and the 0xF masks
        // just set keep this pass from writing to them.
        SetTarget(dcb, 0, scene, kFloat16x4);
        const u32 scene_regs[12] = {static_cast<u32>(scene_ps >> 8), 0, 2, 0, 0, 9,
                                    kPositionXY, kPositionXY, 0, 0, 0, 0xF};
        SetWholeTargetShaders(writer, dcb, fetching_vs, 0, {}, scene_regs);
        DrawIndexed(writer, dcb, kRectTwice);

        // The consumer of the scene colour.
        const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 8u << 1, 1, 1, 1};
        dcb.Built(25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
        std::array<u32, 8> copy_sharps{};
        const std::array buffers{RawBuffer(consumed, 4), RawBuffer(consumed + 4, 4)};
        std::memcpy(copy_sharps.data(), buffers.data(), sizeof(buffers));
        dcb.Packet(PM4ItOpcode::SetShReg, {0x240, copy_sharps[0], copy_sharps[1], copy_sharps[2],
                                           copy_sharps[3], copy_sharps[4], copy_sharps[5],
                                           copy_sharps[6], copy_sharps[7]});
        dcb.Built(9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
        dcb.Packet(PM4ItOpcode::EventWrite, {0x7u | (4u << 8)});

        // The display pass, without depth.
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x10, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, 0});
        const u32 flip = frame % 2;
        SetTarget(dcb, 0, displays[flip], kUnorm8888);
        const u32 copy_regs[12] = {static_cast<u32>(copy_ps >> 8), 0, 2, 8u << 1, 0, 9,
                                   kPositionXY, kPositionXY, 0, 0, 0, 0xF};
        SetWholeTargetShaders(writer, dcb, fetching_vs, 0, {}, copy_regs);
        SetPixelUserData(dcb, {scene_words[0], scene_words[1], scene_words[2], scene_words[3],
                               scene_words[4], scene_words[5], scene_words[6], scene_words[7]});
        DrawIndexed(writer, dcb, kRectIndices);
        writer.AddFrame(dcb, flip);
    }
}

} // namespace UpscaleScene
