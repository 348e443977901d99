/*
 * Builds small PM4 command streams, with the shaders, textures and buffers they read, and hands
 * them to a SceneWriter frame by frame for a later replay. SceneBuilder places the shaders and
 * G-buffer memory up front; its drawing passes then set targets and pixel user data and go through
 * Draw, which sets both shader stages and issues one quad, while MoviePass dispatches compute
 * instead. Register state carries over from pass to pass, so their order matters. FrameTexel and
 * PatternTexel also serve the tests as the source of the expected pictures.
 */
#include "host/replay_scaled_scene.h"

#include <cstring>

#include <fmt/format.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"

namespace ScaledScene {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;

namespace {


// The NDC coordinate of target coordinate p in a viewport `size` wide.
float Ndc(float p, u32 size) {
    // Undoes the viewport transform pixel = ndc * scale + offset, so a corner given in target
    // pixels lands on p again.
    return (p - ViewportOffset(size)) / ViewportScale(size);
}


// A linear 8_8_8_8 unorm colour target; `width` is also its pitch.
void SetTarget(Commands& dcb, u32 index, u64 address, u32 width = kSize, u32 height = kSize) {
    // The address loses its low 8 bits, so a target must start on a 256-byte boundary. Sizes are
    // stored minus one: 1920 x 1080 gives 1920 / 8 - 1 = 239 and 2073600 / 64 - 1 = 32399. Each
    // further target's registers lie 15 on, so index 1 starts at 0x327.
    dcb.Packet(PM4ItOpcode::SetContextReg,
               {0x318 + 15 * index, static_cast<u32>(address >> 8), width / 8 - 1,
                width * height / 64 - 1, 0, 10u << 2, 8u});
}

void SetPixelUserData(Commands& dcb, const std::vector<u32>& words) {
    std::vector<u32> body{0x0C};
    body.insert(body.end(), words.begin(), words.end());
    // The header counts the body's dwords less one: four user words and the register offset make
    // 5, so the count is 4.
    dcb.dwords.push_back(
        AmdGpu::PM4Header::Type3(PM4ItOpcode::SetShReg, static_cast<u32>(body.size()) - 1).raw);
    dcb.dwords.insert(dcb.dwords.end(), body.begin(), body.end());
}

template <typename Sharp>
std::vector<u32> Words(const Sharp& sharp) {
    // The size must be a multiple of 4, since the copy below takes the whole object. An image
    // descriptor gives the 8 words CopyPass declares as user registers, a buffer descriptor the 4
    // of GBufferPass.
    std::vector<u32> words(sizeof(sharp) / 4);
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

// A linear aligned 8_8_8_8 unorm texture.
AmdGpu::Image Texture(u64 address, u32 width = kSize, u32 height = kSize) {
    AmdGpu::Image sharp{};
    sharp.base_address = address >> 8;
    sharp.data_format = 10;
    sharp.num_format = 0;
    // Width, height and pitch are held minus one, 1920 as 1919. The pitch equals the width, so
    // rows must follow each other without padding, as PlaceFrameTexture lays them out.
    sharp.width = width - 1;
    sharp.height = height - 1;
    sharp.pitch = width - 1;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.tiling_index = 8;
    return sharp;
}

// The colour in user data s[0:3].
constexpr const char* kColourPixelShader = R"(
v_mov_b32 v0, s0
v_mov_b32 v1, s1
v_mov_b32 v2, s2
v_mov_b32 v3, s3
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";
// Passed as ps_inputs where the pixel shader works from the pixel's position. With no other input
// enabled, x arrives in v0 and y in v1, where kPatternPixelShader reads them.
constexpr u32 kPositionXY = (1u << 8) | (1u << 9);

// A movie's decoder: thread x of work group y stores the colour in s[8:11]
// at texel (x, y) of the image whose T# is in s[0:7] (the group's y in s13).
constexpr const char* kMovieComputeShader = R"(
v_mov_b32 v1, s13
v_mov_b32 v2, s8
v_mov_b32 v3, s9
v_mov_b32 v4, s10
v_mov_b32 v5, s11
image_store v[2:5], v[0:1], s[0:7] dmask:0xf unorm glc
s_endpgm
)";

// PatternTexel of the pixel's position, as unorm colour.
const std::string kPatternPixelShader = fmt::format(R"(
v_cvt_u32_f32 v0, v0
v_cvt_u32_f32 v1, v1
v_and_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_mov_b32 v6, {:#x}
v_mov_b32 v7, {:#x}
v_mad_f32 v2, v2, v6, v7
v_and_b32 v3, 63, v1
v_cvt_f32_u32 v3, v3
v_mov_b32 v6, {:#x}
v_mul_f32 v3, v3, v6
v_mul_u32_u24 v4, 3, v0
v_mul_u32_u24 v5, 5, v1
v_add_i32 v4, vcc, v4, v5
v_and_b32 v4, 0xff, v4
v_cvt_f32_u32 v4, v4
v_mov_b32 v6, {:#x}
v_mul_f32 v4, v4, v6
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)",
                                                    F(200.0f / 255.0f), F(20.0f / 255.0f),
                                                    F(4.0f / 255.0f), F(1.0f / 255.0f));

// The game's camera block: a camera at rest with the projection scales given.
std::vector<float> CameraBlock(u32 width, u32 height, const std::array<float, 2>& projection) {
    // 216 floats are 864 bytes, the size GBufferPass gives the buffer, so the two must change
    // together. Entries not set below stay zero.
    std::vector<float> c(216, 0.0f);
    c[0] = 3000.0f;
    c[1] = 1.0f / 3000.0f;
    c[4] = static_cast<float>(width);
    c[5] = static_cast<float>(height);
    // A step of 5 walks the diagonal of a four-wide matrix: the ones land on 8, 13 and 18, and on
    // 180, 185 and 190.
    for (u32 row = 0; row < 3; ++row) {
        c[8 + row * 5] = 1.0f;
        c[180 + row * 5] = 1.0f;
    }
    c[52] = projection[0];
    c[57] = projection[1];
    c[62] = 1.0f;
    c[63] = -1.0f;
    return c;
}

} // namespace

// The tonemapped frame: columns alternate sharply, so a linear enlargement
// differs plainly from a nearest one.
// Each frame's picture differs.
std::array<u8, 4> FrameTexel(u32 frame, u32 x, u32 y) {
    // Frame 1 at (1, 2) gives 230, 8, 53. From frame 4 on, red in odd columns passes 255 and
    // wraps, 260 becoming 4; the uploaded texture and the expected picture both come from here, so
    // they still agree.
    return {static_cast<u8>((x % 2) * 200 + 20 + frame * 10), static_cast<u8>(y * 4),
            static_cast<u8>((x * 3 + y * 5 + frame * 40) & 0xFF), 0xFF};
}

// Must match kPatternPixelShader term by term, since the tests compare what that shader draws with
// this. At (3, 70) red is 220, green (70 % 64) * 4 = 24 and blue (9 + 350) & 0xFF = 103.
std::array<u8, 4> PatternTexel(u32 x, u32 y) {
    return {static_cast<u8>((x % 2) * 200 + 20), static_cast<u8>((y % 64) * 4),
            static_cast<u8>((x * 3 + y * 5) & 0xFF), 0xFF};
}

SceneBuilder::SceneBuilder(SceneWriter& w) : writer{w} {
    fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0A10);
    scene_vs = writer.PlaceShader(kDepthVertexShader, 0x5CE0A11);
    // The same vertex program is placed under separate hashes, so that the runtime can tell the
    // trigger's draw from others by hash alone. The tonemap and composite shaders below are
    // likewise the copy shader under hashes of their own.
    trigger_vs = writer.PlaceShader(kDepthVertexShader, kTriggerVsHash);
    hud_vs = writer.PlaceShader(kDepthVertexShader, kHudVsHash);
    gbuffer_ps = writer.PlaceShader(kGBufferPixelShader, 0x5CE0A20);
    copy_ps = writer.PlaceShader(kCopyPixelShader, 0x5CE0A21);
    colour_ps = writer.PlaceShader(kColourPixelShader, 0x5CE0A22);
    tonemap_ps = writer.PlaceShader(kCopyPixelShader, kTonemapPsHash);
    composite_ps = writer.PlaceShader(kCopyPixelShader, kCompositePsHash);
    movie_cs = writer.PlaceShader(kMovieComputeShader, 0x5CE0A30);
    pattern_ps = writer.PlaceShader(kPatternPixelShader, 0x5CE0A23);
    // These targets and the depth buffer are laid out for kSize x kSize. A scene that changes
    // width and height must replace them before its first GBufferPass.
    for (u64& target : gbuffer) {
        target = writer.PlacePixels(kBackground);
    }
    gbuffer_depth = writer.Reserve(kSize * kSize * 4, 0x10000);
    for (u32 i = 0; i < kSize * kSize; ++i) {
        const float one = 1.0f;
        std::memcpy(writer.At(gbuffer_depth + i * 4), &one, 4);
    }
}

// Turns `rect` into a quad using the builder's current width and height, so those must be set
// first. Corners, descriptor table and indices are placed anew for each call, because the commands
// run only at replay and earlier draws still need theirs.
void SceneBuilder::Draw(Commands& dcb, u64 vs, const Rect& rect, u64 ps, u32 ps_user_sgprs,
                        u32 ps_inputs, u32 ps_formats, u32 ps_exports, float depth) {
    const float x0 = Ndc(rect.x0, width);
    const float x1 = Ndc(rect.x1, width);
    const float y0 = Ndc(rect.y0, height);
    const float y1 = Ndc(rect.y1, height);
    // Corner order is left-top, right-top, left-bottom, right-bottom; the indices below split the
    // quad along the diagonal from corner 1 to corner 2.
    const std::vector<float> corners{x0, y0, x1, y0, x0, y1, x1, y1};
    const AmdGpu::Buffer sharp = PositionBuffer(writer.Place(corners), 4);
    const u64 table = writer.Place(&sharp, sizeof(sharp));
    // The 7 is the number of user words written after the register offset 0x4C below; adding a
    // word there means raising it here.
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 7u << 1, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, ps_user_sgprs << 1, 0,
                             ps_formats, ps_inputs, ps_inputs, 0, 0, 0, ps_exports};
    dcb.Built(29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    dcb.Built(40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    dcb.Packet(PM4ItOpcode::SetShReg,
               {0x4C, 0, 0, Low(table), High(table), Low(fetch), High(fetch), F(depth)});
    const std::vector<u16> indices{0, 1, 2, 2, 1, 3};
    const u64 index_address = writer.Place(indices);
    dcb.Packet(PM4ItOpcode::IndexType, {0});
    dcb.Built(10, [&](u32* b, u32 n) {
        return sceGnmDrawIndex(b, n, 6, index_address, 0, 0);
    });
}

// Depth and the five-target masks are switched on for this draw and off again at the end. Without
// that reset the later passes, which set up target 0 alone, would inherit them.
void SceneBuilder::GBufferPass(Commands& dcb) {
    for (u32 i = 0; i < gbuffer.size(); ++i) {
        SetTarget(dcb, i, gbuffer[i], width, height);
    }
    const u64 depth = gbuffer_depth;
    constexpr u32 kDepth1DThin = 5;
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFFFFF, 0xFFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x10, 3u | kDepth1DThin << 20, 0, Low(depth >> 8),
                                             Low(depth >> 8), Low(depth >> 8), Low(depth >> 8)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x16, (width / 8 - 1) | (height / 8 - 1) << 11, width * height / 64 - 1})
        .Packet(PM4ItOpcode::SetContextReg, {0x200, (1u << 1) | (1u << 2) | (7u << 4)});
    const AmdGpu::Buffer block =
        RawBuffer(writer.Place(CameraBlock(width, height, projection)), 864);
    SetPixelUserData(dcb, Words(block));
    // Both words hold one hex digit per target: 0x99999 repeats Draw's default format 9 five
    // times, 0xFFFFF its default export mask 0xF.
    Draw(dcb, scene_vs, Whole(), gbuffer_ps, 4, 0, 0x99999, 0xFFFFF, gbuffer_depth_value);
    // Later passes: no depth, one target.
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x10, 0})
        .Packet(PM4ItOpcode::SetContextReg, {0x200, 0})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF});
}

// Source and target must both be width x height. `ps` picks the hash the draw is known by, as the
// copy, tonemap and composite shaders share one program.
void SceneBuilder::CopyPass(Commands& dcb, u64 target, u64 source, u64 ps) {
    SetTarget(dcb, 0, target, width, height);
    SetPixelUserData(dcb, Words(Texture(source, width, height)));
    Draw(dcb, scene_vs, Whole(), ps, 8, kPositionXY);
}

void SceneBuilder::PatternPass(Commands& dcb, u64 target) {
    SetTarget(dcb, 0, target, width, height);
    Draw(dcb, scene_vs, Whole(), pattern_ps, 0, kPositionXY);
}

void SceneBuilder::UiPass(Commands& dcb, u64 target) {
    SetTarget(dcb, 0, target, width, height);
    SetPixelUserData(dcb, {F(0), F(0), F(0), F(0)});
    // All four corners coincide, so both triangles have no area and cover no pixel, yet the draw
    // is still submitted with the trigger's shader. It has to precede the HUD's draw.
    Draw(dcb, trigger_vs, Rect{1.125f, 1.125f, 1.125f, 1.125f}, colour_ps, 4, 0);
    HudDraw(dcb);
}

// Sets no target, so the HUD lands on whatever target 0 was last: UiPass's own, or the display
// buffer after a composite copy.
void SceneBuilder::HudDraw(Commands& dcb) {
    SetPixelUserData(dcb, {F(kHudColour[0]), F(kHudColour[1]), F(kHudColour[2]),
                           F(kHudColour[3])});
    Draw(dcb, hud_vs, hud, colour_ps, 4, 0);
}

void SceneBuilder::MoviePass(Commands& dcb, u64 display, const std::array<float, 4>& colour) {
    // 12 user registers; the group's x and y ids follow them.
    const u32 cs_regs[7] = {static_cast<u32>(movie_cs >> 8), 0, 1,
                            12u << 1 | 1u << 7 | 1u << 8, kSize, 1, 1};
    dcb.Built(25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    // Eight descriptor words and four colour floats follow the register offset, filling the 12
    // user registers s0 to s11 that the shader reads.
    std::vector<u32> body{0x240};
    for (const u32 word : Words(Texture(display))) {
        body.push_back(word);
    }
    for (const float channel : colour) {
        body.push_back(F(channel));
    }
    dcb.dwords.push_back(AmdGpu::PM4Header::Type3(PM4ItOpcode::SetShReg,
                                                  static_cast<u32>(body.size()) - 1)
                             .raw);
    dcb.dwords.insert(dcb.dwords.end(), body.begin(), body.end());
    // Each group is kSize threads wide and one high, so one group across and kSize down cover the
    // image, one row per group.
    dcb.Built(9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, kSize, 1, 0); });
    dcb.Packet(PM4ItOpcode::EventWrite, {0x7u | (4u << 8)});
}

u64 PlaceFrameTexture(SceneWriter& writer, u32 frame) {
    const u64 address = writer.Reserve(kSize * kSize * 4, 0x100);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            std::memcpy(writer.At(address + (y * kSize + x) * 4), FrameTexel(frame, x, y).data(),
                        4);
        }
    }
    return address;
}

// Frame 0 shows the display buffer as it is; each later frame draws the
// G-buffer with the camera block, tonemaps into a frame target, starts the
// UI on it and copies it into one of two display buffers, in turn.
void WriteUiScene(SceneWriter& writer, u32 frames) {
    SceneBuilder scene{writer};
    const std::array displays{writer.AddDisplayBuffer(kBackground),
                              writer.AddDisplayBuffer(kBackground)};
    const u64 frame_target = writer.PlacePixels(kBackground);
    writer.AddFrame(FrameStart(displays[0]));
    for (u32 frame = 1; frame < frames; ++frame) {
        // Each frame needs a texture of its own, since the whole scene is written before any of it
        // is replayed.
        const u64 frame_texture = PlaceFrameTexture(writer, frame);
        const u32 flip = frame % 2;
        Commands dcb = FrameStart(frame_target);
        scene.GBufferPass(dcb);
        // The copy covers the whole target, so it must come before the UI, and the display copy
        // after it, or the HUD would be missing from the display buffer.
        scene.CopyPass(dcb, frame_target, frame_texture, scene.copy_ps);
        scene.UiPass(dcb, frame_target);
        scene.CopyPass(dcb, displays[flip], frame_target, scene.copy_ps);
        writer.AddFrame(dcb, flip);
    }
}

void WriteFullHdUiScene(SceneWriter& writer, u32 frames) {
    SceneBuilder scene{writer};
    // Size, HUD, depth and projection are read when a pass is recorded, so they are changed before
    // the loop.
    scene.width = kFullHdWidth;
    scene.height = kFullHdHeight;
    scene.hud = kFullHdHud;
    scene.gbuffer_depth_value = 1.0f;
    scene.projection = {1.0f, 1.0f};
    const u64 target_bytes = u64{kFullHdWidth} * kFullHdHeight * 4;
    const std::array displays{writer.AddBlankDisplayBuffer(kFullHdWidth, kFullHdHeight),
                              writer.AddBlankDisplayBuffer(kFullHdWidth, kFullHdHeight)};
    const u64 frame_target = writer.ReserveBlank(target_bytes);
    for (u64& target : scene.gbuffer) {
        target = writer.ReserveBlank(target_bytes);
    }
    scene.gbuffer_depth = writer.ReserveBlank(target_bytes);
    for (u32 frame = 0; frame < frames; ++frame) {
        const u32 flip = frame % 2;
        Commands dcb = FrameStart(frame_target, kFullHdWidth, kFullHdHeight);
        // Frame 0 skips this pass and the UI, leaving the pattern and the display copy; frame 1 is
        // thus the first with a camera block.
        if (frame > 0) {
            scene.GBufferPass(dcb);
        }
        scene.PatternPass(dcb, frame_target);
        if (frame > 0) {
            scene.UiPass(dcb, frame_target);
        }
        scene.CopyPass(dcb, displays[flip], frame_target, scene.copy_ps);
        writer.AddFrame(dcb, flip);
    }
}

std::vector<std::string> ScaledEnvironment() {
    // The hash is written as bare hex, 0x5CE0A01 as 5ce0a01, and must be the one the constructor
    // gives trigger_vs.
    return {fmt::format("QUARN_RENDER_RES={}x{}", kSize, kSize),
            fmt::format("QUARN_OUTPUT_RES={}x{}", kOutput, kOutput),
            fmt::format("QUARN_UI_TRIGGER_VS={:x}", kTriggerVsHash)};
}

} // namespace ScaledScene
