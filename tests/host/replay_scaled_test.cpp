// Scenes whose frames the runtime shows larger than the game draws them,
// replayed by the stand-in host as a separate process: the game's frame is
// enlarged into an output-size UI layer, the HUD is drawn onto that layer at
// the output size, and the display pass lands in a host image of the output
// size, which the headless presenter shows. Each presented picture is
// compared with one computed here.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// The decoder's SSE2 paths need optimisation to compile; the pictures are small.
#define STBI_NO_SIMD
#include <stb/stb_image.h>

#include "common/temp_folder.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "host/child_process.h"
#include "host/scene_writer.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/presenter/fsr1_reference.h"

namespace ReplayScaled {

using namespace Libraries::GnmDriver;
using namespace SceneTest;
using AmdGpu::PM4ItOpcode;
namespace fs = std::filesystem;

// The game draws at kSize x kSize; the player's output is twice that.
constexpr u32 kOutput = 2 * kSize;
constexpr Rgb kBackground{0x20, 0x40, 0x60};

constexpr u64 kTriggerVsHash = 0x5CE0A01;
constexpr u64 kHudVsHash = 0x5CE0A02;
constexpr u64 kTonemapPsHash = 0x5CE0A03;
constexpr u64 kCompositePsHash = 0x5CE0A04;
constexpr u64 kVelocityPsHash = 0x5CE0A05;

u32 F(float value) {
    return std::bit_cast<u32>(value);
}
u32 Low(u64 address) {
    return static_cast<u32>(address);
}
u32 High(u64 address) {
    return static_cast<u32>(address >> 32);
}
u8 Unorm8(float value) {
    return static_cast<u8>(value * 255.0f + 0.5f);
}

// ---- Pictures ----

struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<Rgb> pixels;

    Picture(u32 w, u32 h, const Rgb& fill = {}) : width{w}, height{h}, pixels(w * h, fill) {}
    Rgb& At(u32 x, u32 y) {
        return pixels[y * width + x];
    }
    const Rgb& At(u32 x, u32 y) const {
        return pixels[y * width + x];
    }
};

Picture ReadPng(const fs::path& path, u32 width, u32 height) {
    int w = 0;
    int h = 0;
    int channels = 0;
    u8* data = stbi_load(path.c_str(), &w, &h, &channels, 3);
    Picture picture{width, height};
    if (data == nullptr || w != static_cast<int>(width) || h != static_cast<int>(height)) {
        ADD_FAILURE() << path << " is no " << width << "x" << height << " picture";
    } else {
        std::memcpy(picture.pixels.data(), data, picture.pixels.size() * 3);
    }
    stbi_image_free(data);
    return picture;
}

// Every channel within `tolerance` of the reference; the first few misses are named.
void ExpectPicture(const Picture& actual, const Picture& expected, int tolerance) {
    ASSERT_EQ(actual.pixels.size(), expected.pixels.size());
    int misses = 0;
    for (u32 i = 0; i < actual.pixels.size(); ++i) {
        bool close = true;
        for (int c = 0; c < 3; ++c) {
            close = close && std::abs(int{actual.pixels[i][c]} - int{expected.pixels[i][c]}) <=
                                 tolerance;
        }
        if (!close && ++misses <= 5) {
            ADD_FAILURE() << fmt::format("pixel {},{}: {} where {} was expected",
                                         i % actual.width, i / actual.width,
                                         fmt::join(actual.pixels[i], ","),
                                         fmt::join(expected.pixels[i], ","));
        }
    }
    EXPECT_EQ(misses, 0);
}

// ---- Scene pieces ----

// A rectangle in the coordinates of the pixels it is drawn onto.
struct Rect {
    float x0, y0, x1, y1;
    bool Covers(float x, float y) const {
        return x > x0 && x < x1 && y > y0 && y < y1;
    }
};

constexpr float kViewportOffset = kSize / 2 + 0.25f;
constexpr float kViewportScale = kSize / 2;

float Ndc(float p) {
    return (p - kViewportOffset) / kViewportScale;
}

// Default state, the game's kSize viewport and scissors, and an 8-bit unorm
// colour target.
Commands FrameStart(u64 target) {
    Commands commands;
    const u32 whole = kSize | kSize << 16;
    const u32 no_offset = 1u << 31;
    commands.Built(256, [](u32* b, u32 n) {
        return sceGnmDrawInitDefaultHardwareState(b, n) == n ? 0 : -1;
    });
    commands.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(kViewportScale), F(kViewportOffset), F(kViewportScale),
                 F(kViewportOffset), F(1.0f), F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kSize / 8 - 1, kSize * kSize / 64 - 1, 0,
                 10u << 2, 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    return commands;
}

void SetTarget(Commands& dcb, u32 index, u64 address) {
    dcb.Packet(PM4ItOpcode::SetContextReg,
               {0x318 + 15 * index, static_cast<u32>(address >> 8), kSize / 8 - 1,
                kSize * kSize / 64 - 1, 0, 10u << 2, 8u});
}

void SetPixelUserData(Commands& dcb, const std::vector<u32>& words) {
    std::vector<u32> body{0x0C};
    body.insert(body.end(), words.begin(), words.end());
    dcb.dwords.push_back(
        AmdGpu::PM4Header::Type3(PM4ItOpcode::SetShReg, static_cast<u32>(body.size()) - 1).raw);
    dcb.dwords.insert(dcb.dwords.end(), body.begin(), body.end());
}

template <typename Sharp>
std::vector<u32> Words(const Sharp& sharp) {
    std::vector<u32> words(sizeof(sharp) / 4);
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

AmdGpu::Buffer RawBuffer(u64 address, u32 bytes) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.num_records = bytes;
    sharp.data_format = 4; // 32
    sharp.num_format = 4;  // uint
    return sharp;
}

AmdGpu::Buffer PositionBuffer(u64 address, u32 count) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = 8;
    sharp.num_records = count;
    sharp.data_format = 11; // 32_32
    sharp.num_format = 7;   // float
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    return sharp;
}

// A linear aligned 8_8_8_8 unorm texture of kSize x kSize texels.
AmdGpu::Image Texture(u64 address) {
    AmdGpu::Image sharp{};
    sharp.base_address = address >> 8;
    sharp.data_format = 10;
    sharp.num_format = 0;
    sharp.width = kSize - 1;
    sharp.height = kSize - 1;
    sharp.pitch = kSize - 1;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.tiling_index = 8;
    return sharp;
}

// Attribute 0, (x, y), of the V# table at user data s[2:3].
constexpr const char* kFetchShader = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// Calls the fetch shader at user data s[4:5]; the depth in s6.
constexpr const char* kVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, s6
v_mov_b32 v7, 1.0
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// The G-buffer pass: the camera block's V# in s[0:3] is read, five targets written.
constexpr const char* kGBufferPixelShader = R"(
s_buffer_load_dword s4, s[0:3], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v0, s4
exp mrt0 v0, v0, v0, v0 vm
exp mrt1 v0, v0, v0, v0 vm
exp mrt2 v0, v0, v0, v0 vm
exp mrt3 v0, v0, v0, v0 vm
exp mrt4 v0, v0, v0, v0 done vm
s_endpgm
)";

// The texel of the T# in s[0:7] under the pixel.
constexpr const char* kCopyPixelShader = R"(
v_cvt_u32_f32 v0, v0
v_cvt_u32_f32 v1, v1
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

// The colour in user data s[0:3].
constexpr const char* kColourPixelShader = R"(
v_mov_b32 v0, s0
v_mov_b32 v1, s1
v_mov_b32 v2, s2
v_mov_b32 v3, s3
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";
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

// The game's camera block: a camera at rest.
std::vector<float> CameraBlock() {
    std::vector<float> c(216, 0.0f);
    c[0] = 3000.0f;
    c[1] = 1.0f / 3000.0f;
    c[4] = static_cast<float>(kSize);
    c[5] = static_cast<float>(kSize);
    for (u32 row = 0; row < 3; ++row) {
        c[8 + row * 5] = 1.0f;
        c[180 + row * 5] = 1.0f;
    }
    c[52] = 1.5f;
    c[57] = 2.0f;
    c[62] = 1.0f;
    c[63] = -1.0f;
    return c;
}

// The tonemapped frame: columns alternate sharply, so a linear enlargement
// differs plainly from a nearest one.
// Each frame's picture differs.
std::array<u8, 4> FrameTexel(u32 frame, u32 x, u32 y) {
    return {static_cast<u8>((x % 2) * 200 + 20 + frame * 10), static_cast<u8>(y * 4),
            static_cast<u8>((x * 3 + y * 5 + frame * 40) & 0xFF), 0xFF};
}

// The HUD rectangle in the game's coordinates. Its edges fall on eighths of
// a pixel: drawn at twice the size they lie a quarter pixel off the output
// grid and cover an odd number of output pixels, which no enlargement of a
// rectangle drawn at the game's size gives.
constexpr Rect kHud{10.125f, 40.125f, 30.375f, 52.375f};
constexpr std::array<float, 4> kHudColour{0.9f, 0.8f, 0.1f, 1.0f};

class SceneBuilder {
public:
    explicit SceneBuilder(SceneWriter& w) : writer{w} {
        fetch = writer.PlaceShader(kFetchShader, 0x5CE0A10);
        scene_vs = writer.PlaceShader(kVertexShader, 0x5CE0A11);
        trigger_vs = writer.PlaceShader(kVertexShader, kTriggerVsHash);
        hud_vs = writer.PlaceShader(kVertexShader, kHudVsHash);
        gbuffer_ps = writer.PlaceShader(kGBufferPixelShader, 0x5CE0A20);
        copy_ps = writer.PlaceShader(kCopyPixelShader, 0x5CE0A21);
        colour_ps = writer.PlaceShader(kColourPixelShader, 0x5CE0A22);
        tonemap_ps = writer.PlaceShader(kCopyPixelShader, kTonemapPsHash);
        composite_ps = writer.PlaceShader(kCopyPixelShader, kCompositePsHash);
        movie_cs = writer.PlaceShader(kMovieComputeShader, 0x5CE0A30);
    }

    // Draws `rect` (game coordinates) at `depth` with the vertex program `vs`.
    void Draw(Commands& dcb, u64 vs, const Rect& rect, u64 ps, u32 ps_user_sgprs, u32 ps_inputs,
              u32 ps_formats = 9, u32 ps_exports = 0xF, float depth = 0.0f) {
        const std::vector<float> corners{Ndc(rect.x0), Ndc(rect.y0), Ndc(rect.x1), Ndc(rect.y0),
                                         Ndc(rect.x0), Ndc(rect.y1), Ndc(rect.x1), Ndc(rect.y1)};
        const AmdGpu::Buffer sharp = PositionBuffer(writer.Place(corners), 4);
        const u64 table = writer.Place(&sharp, sizeof(sharp));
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

    // The G-buffer pass: five targets, a depth target and the camera block.
    void GBufferPass(Commands& dcb) {
        for (u32 i = 0; i < 5; ++i) {
            SetTarget(dcb, i, writer.PlacePixels(kBackground));
        }
        const u64 depth = writer.Reserve(kSize * kSize * 4, 0x10000);
        for (u32 i = 0; i < kSize * kSize; ++i) {
            const float one = 1.0f;
            std::memcpy(writer.At(depth + i * 4), &one, 4);
        }
        constexpr u32 kDepth1DThin = 5;
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFFFFF, 0xFFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x10, 3u | kDepth1DThin << 20, 0, Low(depth >> 8),
                                                 Low(depth >> 8), Low(depth >> 8), Low(depth >> 8)})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x16, (kSize / 8 - 1) | (kSize / 8 - 1) << 11, kSize * kSize / 64 - 1})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, (1u << 1) | (1u << 2) | (7u << 4)});
        const AmdGpu::Buffer block = RawBuffer(writer.Place(CameraBlock()), 864);
        SetPixelUserData(dcb, Words(block));
        Draw(dcb, scene_vs, kWhole, gbuffer_ps, 4, 0, 0x99999, 0xFFFFF, 0.75f);
        // Later passes: no depth, one target.
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x10, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF});
    }

    // A full-screen copy of the texture at `source` into target 0.
    void CopyPass(Commands& dcb, u64 target, u64 source, u64 ps) {
        SetTarget(dcb, 0, target);
        SetPixelUserData(dcb, Words(Texture(source)));
        Draw(dcb, scene_vs, kWhole, ps, 8, kPositionXY);
    }

    // The UI pass on `target`: the trigger's draw paints nothing, the next
    // draw paints the HUD rectangle.
    void UiPass(Commands& dcb, u64 target) {
        SetTarget(dcb, 0, target);
        SetPixelUserData(dcb, {F(0), F(0), F(0), F(0)});
        Draw(dcb, trigger_vs, Rect{1.125f, 1.125f, 1.125f, 1.125f}, colour_ps, 4, 0);
        HudDraw(dcb);
    }

    void HudDraw(Commands& dcb) {
        SetPixelUserData(dcb, {F(kHudColour[0]), F(kHudColour[1]), F(kHudColour[2]),
                               F(kHudColour[3])});
        Draw(dcb, hud_vs, kHud, colour_ps, 4, 0);
    }

    // A compute dispatch storing `colour` into every texel of the display
    // buffer at `display`.
    void MoviePass(Commands& dcb, u64 display, const std::array<float, 4>& colour) {
        // 12 user registers; the group's x and y ids follow them.
        const u32 cs_regs[7] = {static_cast<u32>(movie_cs >> 8), 0, 1,
                                12u << 1 | 1u << 7 | 1u << 8, kSize, 1, 1};
        dcb.Built(25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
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
        dcb.Built(9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, kSize, 1, 0); });
        dcb.Packet(PM4ItOpcode::EventWrite, {0x7u | (4u << 8)});
    }

    static constexpr Rect kWhole{0.25f, 0.25f, kSize + 0.25f, kSize + 0.25f};

    SceneWriter& writer;
    u64 fetch, scene_vs, trigger_vs, hud_vs, gbuffer_ps, copy_ps, colour_ps, tonemap_ps,
        composite_ps, movie_cs;
};

u64 PlaceFrameTexture(SceneWriter& writer, u32 frame) {
    const u64 address = writer.Reserve(kSize * kSize * 4, 0x100);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            std::memcpy(writer.At(address + (y * kSize + x) * 4), FrameTexel(frame, x, y).data(), 4);
        }
    }
    return address;
}

// ---- References ----

// What a linear blit of the game's frame onto the output shows: each output
// pixel centre mapped back into the frame, its four neighbours weighted,
// the edges clamped.
Picture LinearEnlargement(u32 frame) {
    Picture picture{kOutput, kOutput};
    const float scale = static_cast<float>(kSize) / kOutput;
    const auto texel = [frame](int x, int y, int c) {
        const u32 cx = static_cast<u32>(std::clamp(x, 0, static_cast<int>(kSize) - 1));
        const u32 cy = static_cast<u32>(std::clamp(y, 0, static_cast<int>(kSize) - 1));
        return static_cast<float>(FrameTexel(frame, cx, cy)[c]);
    };
    for (u32 y = 0; y < kOutput; ++y) {
        for (u32 x = 0; x < kOutput; ++x) {
            const float sx = (x + 0.5f) * scale - 0.5f;
            const float sy = (y + 0.5f) * scale - 0.5f;
            const int x0 = static_cast<int>(std::floor(sx));
            const int y0 = static_cast<int>(std::floor(sy));
            const float fx = sx - x0;
            const float fy = sy - y0;
            for (int c = 0; c < 3; ++c) {
                const float top = texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx;
                const float bottom =
                    texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx;
                picture.At(x, y)[c] = static_cast<u8>(top * (1 - fy) + bottom * fy + 0.5f);
            }
        }
    }
    return picture;
}

// What FSR 1's edge-adaptive enlargement of the game's frame gives.
Picture Fsr1Enlargement(u32 frame) {
    Fsr1Reference::Picture input{kSize, kSize, std::vector<float>(kSize * kSize * 4)};
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const std::array<u8, 4> texel = FrameTexel(frame, x, y);
            for (u32 c = 0; c < 4; ++c) {
                input.texels[(y * kSize + x) * 4 + c] = texel[c] / 255.0f;
            }
        }
    }
    Picture picture{kOutput, kOutput};
    for (u32 y = 0; y < kOutput; ++y) {
        for (u32 x = 0; x < kOutput; ++x) {
            const Fsr1Reference::Rgb rgb = Fsr1Reference::EasuPixel(input, x, y, kOutput, kOutput);
            picture.At(x, y) = {Unorm8(std::clamp(rgb.r, 0.0f, 1.0f)),
                                Unorm8(std::clamp(rgb.g, 0.0f, 1.0f)),
                                Unorm8(std::clamp(rgb.b, 0.0f, 1.0f))};
        }
    }
    return picture;
}

// The HUD rectangle painted at the output size over `picture`.
void PaintHud(Picture& picture) {
    const float scale = static_cast<float>(picture.width) / kSize;
    const Rect at_output{kHud.x0 * scale, kHud.y0 * scale, kHud.x1 * scale, kHud.y1 * scale};
    const Rgb colour{Unorm8(kHudColour[0]), Unorm8(kHudColour[1]), Unorm8(kHudColour[2])};
    for (u32 y = 0; y < picture.height; ++y) {
        for (u32 x = 0; x < picture.width; ++x) {
            if (at_output.Covers(x + 0.5f, y + 0.5f)) {
                picture.At(x, y) = colour;
            }
        }
    }
}

// ---- Replay ----

struct Presented {
    ::Test::ChildResult result;
    std::vector<fs::path> pictures;
};

class ReplayScaledScene : public testing::Test {
protected:
    Presented Present(SceneWriter& writer, const std::vector<std::string>& extra_env) {
        const fs::path dir = folder.Path() / "scene";
        writer.Write(dir);
        const fs::path presented = folder.Path() / "presented";
        std::vector<std::string> args{QUARN_HOST_PATH,   "--program", "replay",
                                      dir.string(),      "--frames-out",
                                      (folder.Path() / "out").string(),
                                      "--presented-out", presented.string(),
                                      "--size",          fmt::format("{}x{}", kOutput, kOutput)};
        std::vector<std::string> env{"QUARN_HEADLESS=1",
                                     "QUARN_VK_VALIDATION=1",
                                     "QUARN_GPU_LOG=info",
                                     "QUARN_CONFIG=/nonexistent/quarn.ini",
                                     "QUARN_RCAS=0",
                                     "QUARN_PIPELINE_CACHE=0",
                                     "ASAN_OPTIONS=detect_leaks=0:handle_segv=0",
                                     fmt::format("QUARN_RENDER_RES={}x{}", kSize, kSize),
                                     fmt::format("QUARN_OUTPUT_RES={}x{}", kOutput, kOutput),
                                     fmt::format("QUARN_UI_TRIGGER_VS={:x}", kTriggerVsHash)};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        Presented out{::Test::RunChild(args, env, 300), {}};
        if (fs::is_directory(presented)) {
            for (const auto& entry : fs::directory_iterator{presented}) {
                out.pictures.push_back(entry.path());
            }
        }
        std::ranges::sort(out.pictures);
        return out;
    }

    static void ExpectClean(const ::Test::ChildResult& result) {
        ASSERT_TRUE(result.exited) << result.err;
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("ThreadSanitizer"), std::string::npos) << result.err;
    }

    const ::Test::TempFolder folder{"replay_scaled"};
};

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
        const u64 frame_texture = PlaceFrameTexture(writer, frame);
        const u32 flip = frame % 2;
        Commands dcb = FrameStart(frame_target);
        scene.GBufferPass(dcb);
        scene.CopyPass(dcb, frame_target, frame_texture, scene.copy_ps);
        scene.UiPass(dcb, frame_target);
        scene.CopyPass(dcb, displays[flip], frame_target, scene.copy_ps);
        writer.AddFrame(dcb, flip);
    }
}

// Frame 1 has no camera the frame before, so no temporal upscale can run:
// the frame is enlarged linearly into the UI layer, the HUD is drawn on it
// at the output size, and the display pass, reading the UI layer, fills the
// host image the presenter shows.
TEST_F(ReplayScaledScene, TheHudIsDrawnAtTheOutputSizeOverTheEnlargedFrame) {
    SceneWriter writer;
    WriteUiScene(writer, 2);
    const Presented presented = Present(writer, {});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), 2u) << presented.result.out;
    Picture expected = LinearEnlargement(1);
    PaintHud(expected);
    SCOPED_TRACE(presented.pictures[1].string());
    ExpectPicture(ReadPng(presented.pictures[1], kOutput, kOutput), expected, 2);
    EXPECT_NE(presented.result.out.find(fmt::format(
                  "UI: native composition {0}x{0} (scene {1}x{1}), independent of FSR history\n",
                  kOutput, kSize)),
              std::string::npos)
        << presented.result.out;
}

// With TAA and FSR 1: frame 1 is enlarged linearly (no camera before it);
// at frame 2 the camera is known, TAA starts its history with the frame as
// it is, FSR 1 enlarges that, and the result reaches the UI layer 1:1.
// Without jitter: TAA would otherwise resample the frame by its offset.
TEST_F(ReplayScaledScene, TaaWithFsr1EnlargesTheFrameThroughFsr1) {
    SceneWriter writer;
    WriteUiScene(writer, 3);
    const Presented presented =
        Present(writer, {"QUARN_UPSCALER=taa", "QUARN_FSR1=1", "QUARN_JITTER=0"});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), 3u) << presented.result.out;
    {
        Picture expected = LinearEnlargement(1);
        PaintHud(expected);
        SCOPED_TRACE(presented.pictures[1].string());
        ExpectPicture(ReadPng(presented.pictures[1], kOutput, kOutput), expected, 2);
    }
    // TAA's arithmetic and FSR 1's approximations leave a few units at the
    // frame's sharpest edges.
    Picture expected = Fsr1Enlargement(2);
    PaintHud(expected);
    SCOPED_TRACE(presented.pictures[2].string());
    ExpectPicture(ReadPng(presented.pictures[2], kOutput, kOutput), expected, 4);
    EXPECT_NE(presented.result.out.find(fmt::format("TAA: context {0}x{0} -> {0}x{0}", kSize)),
              std::string::npos)
        << presented.result.out;
}

// UI composition at the output size: the game tonemaps into its frame
// target and composites it into the display buffer, then draws its HUD into
// the display buffer. The composite draw is replaced by the enlarged frame
// (no camera: no temporal upscale), the HUD lands on it at the output size
// and keeps it. Frames alternate between two display buffers, each shown
// with its own frame.
TEST_F(ReplayScaledScene, CompositionAtTheOutputSizeKeepsTheCompositeUnderTheHud) {
    constexpr u32 kFrames = 3;
    SceneWriter writer;
    SceneBuilder scene{writer};
    const std::array displays{writer.AddDisplayBuffer(kBackground),
                              writer.AddDisplayBuffer(kBackground)};
    const u64 frame_target = writer.PlacePixels(kBackground);
    writer.AddFrame(FrameStart(displays[0]));
    for (u32 frame = 1; frame < kFrames; ++frame) {
        const u64 frame_texture = PlaceFrameTexture(writer, frame);
        const u32 flip = frame % 2;
        Commands dcb = FrameStart(frame_target);
        scene.GBufferPass(dcb);
        scene.CopyPass(dcb, frame_target, frame_texture, scene.tonemap_ps);
        scene.CopyPass(dcb, displays[flip], frame_target, scene.composite_ps);
        scene.HudDraw(dcb);
        writer.AddFrame(dcb, flip);
    }

    const Presented presented =
        Present(writer, {fmt::format("QUARN_UI_TONEMAP_PS={:x}", kTonemapPsHash),
                         fmt::format("QUARN_UI_COMPOSITE_PS={:x}", kCompositePsHash),
                         fmt::format("QUARN_VELOCITY_PS={:x}", kVelocityPsHash)});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), kFrames) << presented.result.out;
    for (u32 frame = 1; frame < kFrames; ++frame) {
        Picture expected = LinearEnlargement(frame);
        PaintHud(expected);
        SCOPED_TRACE(presented.pictures[frame].string());
        ExpectPicture(ReadPng(presented.pictures[frame], kOutput, kOutput), expected, 2);
    }
    const std::string& out = presented.result.out;
    EXPECT_NE(out.find(fmt::format("the game draws {0}x{0}, frames are upscaled to {1}x{1}",
                                   kSize, kOutput)),
              std::string::npos)
        << out;
    const std::string host_image = fmt::format("Display: host buffer {0}x{0} (live)\n", kOutput);
    const std::size_t first = out.find(host_image);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(host_image, first + 1), std::string::npos) << out;
}

// Composited frames and movie frames in turn: a movie frame's compute
// shader writes the display buffer, which is then shown as written (the
// guest buffer, not the host image of the composite before it), and the
// runtime says so at most three times.
TEST_F(ReplayScaledScene, ADisplayBufferWrittenByAComputeShaderIsShownAsWritten) {
    constexpr u32 kFrames = 9;
    SceneWriter writer;
    SceneBuilder scene{writer};
    const std::array displays{writer.AddDisplayBuffer(kBackground),
                              writer.AddDisplayBuffer(kBackground)};
    const u64 frame_target = writer.PlacePixels(kBackground);
    writer.AddFrame(FrameStart(displays[0]));
    const auto movie_colour = [](u32 frame) {
        return std::array{0.1f * static_cast<float>(frame % 8), 0.6f, 0.3f, 1.0f};
    };
    for (u32 frame = 1; frame < kFrames; ++frame) {
        const u32 flip = (frame / 2) % 2;
        Commands dcb = FrameStart(frame_target);
        if (frame % 2 == 0) {
            scene.MoviePass(dcb, displays[flip], movie_colour(frame));
        } else {
            scene.GBufferPass(dcb);
            scene.CopyPass(dcb, frame_target, PlaceFrameTexture(writer, frame), scene.tonemap_ps);
            scene.CopyPass(dcb, displays[flip], frame_target, scene.composite_ps);
            scene.HudDraw(dcb);
        }
        writer.AddFrame(dcb, flip);
    }

    const Presented presented =
        Present(writer, {fmt::format("QUARN_UI_TONEMAP_PS={:x}", kTonemapPsHash),
                         fmt::format("QUARN_UI_COMPOSITE_PS={:x}", kCompositePsHash),
                         fmt::format("QUARN_VELOCITY_PS={:x}", kVelocityPsHash)});
    ExpectClean(presented.result);
    ASSERT_EQ(presented.pictures.size(), kFrames) << presented.result.out;
    for (u32 frame = 1; frame < kFrames; ++frame) {
        SCOPED_TRACE(presented.pictures[frame].string());
        Picture expected{kOutput, kOutput};
        if (frame % 2 == 0) {
            const auto colour = movie_colour(frame);
            expected = Picture{kOutput, kOutput,
                               Rgb{Unorm8(colour[0]), Unorm8(colour[1]), Unorm8(colour[2])}};
        } else {
            expected = LinearEnlargement(frame);
            PaintHud(expected);
        }
        ExpectPicture(ReadPng(presented.pictures[frame], kOutput, kOutput), expected, 2);
    }
    const std::string& out = presented.result.out;
    std::size_t reports = 0;
    for (std::size_t at = out.find("written by a compute shader (movie)"); at != std::string::npos;
         at = out.find("written by a compute shader (movie)", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 3u) << out;
    EXPECT_NE(out.find(fmt::format("Upscaler: display {:#x} written by a compute shader (movie): "
                                   "shown as drawn, its UI layer stays in guest memory\n",
                                   displays[1])),
              std::string::npos)
        << out;
}

} // namespace ReplayScaled
