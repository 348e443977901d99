// Scenes kept as data, replayed by the stand-in host as a separate process:
// guest memory laid out here with the driver's own packet builders and GCN
// code assembled by llvm-mc, each flipped frame compared with a picture
// computed here from the geometry alone.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/temp_folder.h"
#include "exit_status.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "host/child_process.h"
#include "host/replay_frames.h"
#include "host/scene_writer.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/upscaling/upscaler_references.h"

namespace {

using namespace Libraries::GnmDriver;
using namespace SceneTest;
using AmdGpu::PM4ItOpcode;
namespace fs = std::filesystem;

// What the display buffers hold before the first frame.
constexpr Rgb kBackground{0x20, 0x40, 0x60};


// A float colour as an 8-bit unorm target stores it.
u8 Unorm8(float value) {
    return static_cast<u8>(value * 255.0f + 0.5f);
}

class ReplayScene : public testing::Test {
protected:
    // Replays the scene and compares each written frame with its reference;
    // the replay's output for further checks.
    ::Test::ChildResult ExpectFrames(SceneWriter& writer, const std::vector<Picture>& references,
                                   const std::vector<std::string>& extra_env = {}) {
        writer.Write(folder.Path() / "scene");
        const auto result = Replay(folder.Path() / "scene", folder.Path() / "out", extra_env);
        CheckFrames(result, references);
        return result;
    }
    void CheckFrames(const ::Test::ChildResult& result, const std::vector<Picture>& references) {
        ASSERT_TRUE(result.exited) << result.err;
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
        // A build with the thread sanitizer reports races and still exits with 0.
        EXPECT_EQ(result.err.find("ThreadSanitizer"), std::string::npos) << result.err;
        const std::vector<fs::path> frames = FramesIn(folder.Path() / "out");
        ASSERT_EQ(frames.size(), references.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].filename().string(), fmt::format("frame-{:04}.png", i));
            SCOPED_TRACE(frames[i].string());
            ExpectPicture(ReadPng(frames[i]), references[i]);
        }
    }

    const ::Test::TempFolder folder{"replay_scene"};
};

// ---- Malformed scenes ----

struct MalformedCase {
    const char* name;
    // Spoils the written scene folder.
    std::function<void(const fs::path& dir, Json& scene)> spoil;
    const char* line;
};

void Rewrite(const fs::path& dir, const Json& scene) {
    std::ofstream{dir / "scene.json"} << scene.dump(2);
}

// Each refused scene ends with status 2 and one line naming the problem, and
// writes no frame.
TEST_F(ReplayScene, MalformedScenesAreRefusedWithOneLine) {
    const u64 outside = kRegionBase + kRegionSize + 0x10000;
    const MalformedCase cases[] = {
        {"bad json", [](const fs::path& dir, Json&) { std::ofstream{dir / "scene.json"} << "{\"regions\": ["; },
         "scene.json is not valid JSON: "},
        {"no scene", [](const fs::path& dir, Json&) { fs::remove(dir / "scene.json"); },
         "scene.json cannot be read"},
        {"missing file", [](const fs::path&, Json& scene) { scene["regions"][0]["file"] = "absent.bin"; },
         "regions[0].file "},
        {"overlapping regions",
         [](const fs::path&, Json& scene) {
             scene["regions"].push_back({{"address", kRegionBase + kRegionSize - 0x1000}, {"size", 0x2000}});
         },
         "regions[1] overlaps regions[0]"},
        {"unaligned region",
         [](const fs::path&, Json& scene) { scene["regions"][0]["address"] = kRegionBase + 0x800; },
         "regions[0] is not page-aligned (address 0x20000800, size 0x400000)"},
        {"region outside guest memory",
         [](const fs::path&, Json& scene) { scene["regions"][0]["address"] = "0x100000000"; },
         "regions[0] lies outside guest memory"},
        {"command buffer outside every region",
         [&](const fs::path&, Json& scene) {
             scene["frames"][0]["submissions"][0]["dcb"]["address"] = outside;
         },
         "frames[0].submissions[0].dcb lies outside every region"},
        {"command buffer running out of its region",
         [](const fs::path&, Json& scene) {
             scene["frames"][0]["submissions"][0]["dcb"]["address"] = kRegionBase + kRegionSize - 4;
         },
         "frames[0].submissions[0].dcb lies outside every region"},
        {"display buffer outside every region",
         [&](const fs::path&, Json& scene) { scene["display_buffers"][0]["address"] = outside; },
         "display_buffers[0] lies outside every region"},
        {"flip of no display buffer",
         [](const fs::path&, Json& scene) { scene["frames"][0]["flip"] = 1; },
         "frames[0].flip names no display buffer"},
        {"display buffer wider than its pitch",
         [](const fs::path&, Json& scene) { scene["display_buffers"][0]["width"] = 2 * kSize; },
         "display_buffers[0] refused by video out (0x"},
        // 2^31 x 2^30 x 8 bytes is 2^64, which wraps to an empty buffer.
        {"display buffer whose size wraps to 0",
         [](const fs::path&, Json& scene) {
             scene["display_buffers"][0]["pixel_format"] = 0xC1060000;
             scene["display_buffers"][0]["pitch"] = 0x8000'0000u;
             scene["display_buffers"][0]["height"] = 0x4000'0000u;
         },
         "display_buffers[0] is larger than guest memory"},
        {"display buffer of width 0",
         [](const fs::path&, Json& scene) { scene["display_buffers"][0]["width"] = 0; },
         "display_buffers[0] has no pixels (width 0"},
        {"region file that cannot be read",
         [](const fs::path& dir, Json& scene) {
             fs::create_symlink("/proc/self/mem", dir / "mem.bin");
             scene["regions"][0]["file"] = "mem.bin";
         },
         "mem.bin cannot be read"},
        {"region in the top page of backed memory",
         [](const fs::path&, Json& scene) {
             scene["regions"].push_back({{"address", 0x2BFF'F000u}, {"size", 0x1000}});
         },
         "regions[1] reaches past 0x2b000000, where the host's own guest memory begins"},
        {"host mask that is not a number",
         [](const fs::path&, Json& scene) { scene["host_mask"] = "bits"; },
         "the scene.host_mask is not an unsigned number"},
        {"number with a blank and a sign",
         [](const fs::path&, Json& scene) { scene["regions"][0]["address"] = " -0x10"; },
         "regions[0].address is not an unsigned number"},
        {"absolute region file path",
         [](const fs::path& dir, Json& scene) {
             scene["regions"][0]["file"] = (dir / "memory.bin").string();
         },
         "is not a path inside the scene folder"},
        {"unknown protection",
         [](const fs::path&, Json& scene) { scene["regions"][0]["protect"] = "w"; },
         "regions[0].protect is not \"rw\", \"r\" or \"r-gpu-r\""},
        {"region file path leaving the scene folder",
         [](const fs::path&, Json& scene) {
             scene["regions"][0]["file"] = "../scene/memory.bin";
         },
         "is not a path inside the scene folder"},
    };
    SceneWriter writer;
    writer.AddDisplayBuffer(kBackground);
    Commands dcb;
    dcb.Packet(PM4ItOpcode::Nop, {0});
    writer.AddFrame(dcb);
    for (const MalformedCase& test : cases) {
        SCOPED_TRACE(test.name);
        const fs::path dir = folder.Path() / "scene";
        const fs::path out = folder.Path() / "out";
        fs::remove_all(out);
        writer.Write(dir);
        Json scene = writer.scene;
        test.spoil(dir, scene);
        if (scene != writer.scene) {
            Rewrite(dir, scene);
        }
        const auto result = Replay(dir, out);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 2) << result.out << result.err;
        EXPECT_EQ(::Test::CountOf(result.err, "quarn-host: scene: "), 1u) << result.err;
        const std::size_t at = result.err.find("quarn-host: scene: ");
        const std::size_t end = result.err.find('\n', at);
        const std::string line = at == std::string::npos ? "" : result.err.substr(at, end - at);
        EXPECT_NE(line.find(test.line), std::string::npos) << line;
        EXPECT_TRUE(FramesIn(out).empty());
    }
}

// A scene's command bytes are not checked before the replay: the runtime runs
// them as the console's command processor does, and a packet the console
// could not run either (a type-1 header, which GCN does not have) stops the
// runtime with its assertion, not the host with a scene line.
TEST_F(ReplayScene, CommandsTheConsoleCannotRunStopTheRuntime) {
    SceneWriter writer;
    writer.AddDisplayBuffer(kBackground);
    Commands dcb;
    dcb.Packet(PM4ItOpcode::Nop, {0});
    dcb.dwords.push_back(0x4000'0000u);
    writer.AddFrame(dcb);
    const fs::path out = folder.Path() / "out";
    writer.Write(folder.Path() / "scene");
    const auto result = Replay(folder.Path() / "scene", out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, Host::kExitAssertion) << result.out << result.err;
    EXPECT_NE(result.err.find("STOP: GPU library assertion failed"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("quarn-host: scene: "), std::string::npos) << result.err;
    EXPECT_TRUE(FramesIn(out).empty());
}

// ---- Scenes ------------------------------------------------------------------------------

// What the flat pixel shader exports.
constexpr std::array<float, 4> kFlat{1.0f, 0.25f, 0.5f, 1.0f};
const Rgb kFlatRgb{Unorm8(kFlat[0]), Unorm8(kFlat[1]), Unorm8(kFlat[2])};

const std::string kFlatPixelShader = fmt::format(R"(
v_mov_b32 v0, {:#x}
v_mov_b32 v1, {:#x}
v_mov_b32 v2, {:#x}
v_mov_b32 v3, {:#x}
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)",
                                                 F(kFlat[0]), F(kFlat[1]), F(kFlat[2]), F(kFlat[3]));

// NDC (0, 0), (1, 0), (0, 1) from the vertex index alone.
constexpr const char* kCornerVertexShader = R"(
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// Where NDC 0 lands: a quarter pixel off the grid, so no edge of the scenes'
// geometry passes through a pixel centre.
constexpr float kViewportOffset = ViewportOffset(kSize);
constexpr float kViewportScale = ViewportScale(kSize);

// The vertex and pixel programs with their numbers of user-data registers
// and the pixel stage's inputs.
void SetShaders(Commands& commands, u64 vs, u32 vs_user_sgprs, u64 ps, u32 ps_user_sgprs = 0,
                u32 ps_inputs = 0) {
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, vs_user_sgprs << 1, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, ps_user_sgprs << 1, 0, 9,
                             ps_inputs, ps_inputs, 0, 0, 0, 0xF};
    commands.Built(29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    commands.Built(40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
}

Picture Filled(const Rgb& colour) {
    return Picture(kSize * kSize, colour);
}

// The pixel centre in target coordinates.
float Centre(u32 i) {
    return static_cast<float>(i) + 0.5f;
}

TEST_F(ReplayScene, FlatTriangle) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 vs = writer.PlaceShader(kCornerVertexShader, 0x5CE0001);
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    Commands dcb = FrameStart(target);
    SetShaders(dcb, vs, 0, ps);
    dcb.Built(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    writer.AddFrame(dcb);

    Picture expected = Filled(kBackground);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const float cx = Centre(x);
            const float cy = Centre(y);
            if (cx > kViewportOffset && cy > kViewportOffset &&
                cx + cy < 2 * kViewportOffset + kViewportScale) {
                expected[y * kSize + x] = kFlatRgb;
            }
        }
    }
    ExpectFrames(writer, {expected});
}

// Calls the fetch shader at user data s[4:5] and places the vertex at (x, y).
constexpr const char* kFetchingVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, 0
v_mov_b32 v7, 1.0
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// The NDC coordinate of target coordinate p.
float Ndc(float p) {
    return (p - kViewportOffset) / kViewportScale;
}

// A rectangle in target coordinates; its edges lie a quarter pixel off the grid.
// The T# of a square 8_8_8_8 unorm texture of `size` texels at `texture`
// in the tiling mode given by its index.
std::array<u32, 8> TextureWords(u64 texture, u32 size, u32 tiling_index) {
    AmdGpu::Image sharp{};
    sharp.base_address = texture >> 8;
    sharp.data_format = 10; // 8_8_8_8
    sharp.num_format = 0;   // unorm
    sharp.width = size - 1;
    sharp.height = size - 1;
    sharp.pitch = size - 1;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.tiling_index = tiling_index;
    std::array<u32, 8> words{};
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}
// Tiling index of linear aligned textures.
constexpr u32 kLinearAligned = 8;

struct Rect {
    float x0, y0, x1, y1;
    bool Covers(u32 x, u32 y) const {
        return Centre(x) > x0 && Centre(x) < x1 && Centre(y) > y0 && Centre(y) < y1;
    }
};

// The fetching vertex program over (x, y) pairs of `vertices`, with its V# table.
void SetFetchingShaders(SceneWriter& writer, Commands& dcb, const std::vector<float>& vertices,
                        u64 ps, u32 ps_user_sgprs = 0, u32 ps_inputs = 0) {
    const u64 positions = writer.Place(vertices);
    const AmdGpu::Buffer sharp = PositionBuffer(positions, static_cast<u32>(vertices.size() / 2));
    const u64 table = writer.Place(&sharp, sizeof(sharp));
    const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
    const u64 vs = writer.PlaceShader(kFetchingVertexShader, 0x5CE0011);
    SetShaders(dcb, vs, 6, ps, ps_user_sgprs, ps_inputs);
    dcb.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, Low(table), High(table), Low(fetch), High(fetch)});
}

// The two triangles of a rectangle as (x, y) pairs of four corners, and a
// fifth vertex far off that no index names.
std::vector<float> Corners(const Rect& rect) {
    return {Ndc(rect.x0), Ndc(rect.y0), Ndc(rect.x1), Ndc(rect.y0), Ndc(rect.x0),
            Ndc(rect.y1), Ndc(rect.x1), Ndc(rect.y1), 1.0f,         -1.0f};
}
const std::vector<u16> kRectIndices{0, 1, 2, 2, 1, 3};

// Draws the rectangle's two triangles from the vertex buffer through indices.
void DrawRect(SceneWriter& writer, Commands& dcb, const Rect& rect, u64 ps, u32 ps_user_sgprs = 0) {
    SetFetchingShaders(writer, dcb, Corners(rect), ps, ps_user_sgprs);
    DrawIndexed(writer, dcb, kRectIndices);
}

// The colour in user data s[0:3].
constexpr const char* kUserColourPixelShader = R"(
v_mov_b32 v0, s0
v_mov_b32 v1, s1
v_mov_b32 v2, s2
v_mov_b32 v3, s3
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

using Colour = std::array<float, 4>;

void SetColour(Commands& dcb, const Colour& colour) {
    SetPixelUserData(dcb, {F(colour[0]), F(colour[1]), F(colour[2]), F(colour[3])});
}

Rgb ToRgb(const Colour& colour) {
    return {Unorm8(colour[0]), Unorm8(colour[1]), Unorm8(colour[2])};
}

void Paint(Picture& picture, const Rect& rect, const Rgb& colour) {
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            if (rect.Covers(x, y)) {
                picture[y * kSize + x] = colour;
            }
        }
    }
}

TEST_F(ReplayScene, IndexedDrawFromAVertexBuffer) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    const Rect rect{8.25f, 16.25f, 40.25f, 56.25f};
    Commands dcb = FrameStart(target);
    SetFetchingShaders(writer, dcb, Corners(rect), ps);
    DrawIndexed(writer, dcb, kRectIndices);
    writer.AddFrame(dcb);

    Picture expected = Filled(kBackground);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            if (rect.Covers(x, y)) {
                expected[y * kSize + x] = kFlatRgb;
            }
        }
    }
    ExpectFrames(writer, {expected});
}

// ---- Vertex formats of one number class ----

// Attribute 0, (x, y), from the V# at dword 0 of the table at s[2:3], and
// attribute 1, a colour, from the V# at dword 4.
constexpr const char* kColourFetchShader = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// Places the vertex at (x, y) and hands its colour on as parameter 0.
constexpr const char* kColourVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, 0
v_mov_b32 v7, 1.0
exp param0 v8, v9, v10, v11
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// The colour of parameter 0, opaque.
constexpr const char* kInterpolatedColourPixelShader = R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr0.z
v_interp_p2_f32 v4, v1, attr0.z
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)";

// The pixel stage's inputs: the perspective barycentrics at the pixel centre.
constexpr u32 kPerspectiveCentre = 1u << 1;

// A vertex colour as one vertex buffer format holds it, and as it shows.
struct VertexColourFormat {
    const char* name;
    u32 data_format;
    u32 num_format;
    std::vector<u8> element;
    Rgb shown;
};

std::vector<u8> WordsAsBytes(const std::array<u32, 4>& words) {
    std::vector<u8> bytes(sizeof(words));
    std::memcpy(bytes.data(), words.data(), sizeof(words));
    return bytes;
}

// 8_8_8_8 and 32_32_32_32 formats of the unsigned class (UINT results) and
// of the signed class (SINT results): only their number conversions differ.
const VertexColourFormat kUscaled8{"8_8_8_8 uscaled", 10, 2, {1, 0, 1, 1}, {255, 0, 255}};
const VertexColourFormat kUnorm32{"32_32_32_32 unorm", 14, 0,
                                  WordsAsBytes({128 * 0x01010101u, 64 * 0x01010101u,
                                                191 * 0x01010101u, 0xFFFFFFFFu}),
                                  {128, 64, 191}};
const VertexColourFormat kSscaled8{"8_8_8_8 sscaled", 10, 3, {1, 0, 1, 1}, {255, 0, 255}};
const VertexColourFormat kSnormNz8{"8_8_8_8 snorm_nz", 10, 6, {127, 50, 100, 127},
                                   {255, 100, 201}};
// A signed integer load hands its bits on unconverted: these are floats.
const VertexColourFormat kSint32{"32_32_32_32 sint", 14, 5,
                                 WordsAsBytes({F(128.0f / 255), F(64.0f / 255),
                                               F(191.0f / 255), F(1.0f)}),
                                 {128, 64, 191}};

// Draws the rectangle through the colour fetch shader, every vertex of the
// colour in `format`.
void DrawColouredRect(SceneWriter& writer, Commands& dcb, const Rect& rect,
                      const VertexColourFormat& format, u64 vs, u64 fetch, u64 ps) {
    const std::vector<float> vertices = Corners(rect);
    const u32 count = static_cast<u32>(vertices.size() / 2);
    std::vector<u8> colours;
    for (u32 i = 0; i < count; ++i) {
        colours.insert(colours.end(), format.element.begin(), format.element.end());
    }
    AmdGpu::Buffer colour{};
    colour.base_address = writer.Place(colours);
    colour.stride = static_cast<u32>(format.element.size());
    colour.num_records = count;
    colour.data_format = format.data_format;
    colour.num_format = format.num_format;
    colour.dst_sel_x = 4;
    colour.dst_sel_y = 5;
    colour.dst_sel_z = 6;
    colour.dst_sel_w = 7;
    const std::array<AmdGpu::Buffer, 2> sharps{PositionBuffer(writer.Place(vertices), count),
                                                colour};
    const u64 table = writer.Place(sharps.data(), sizeof(sharps));
    SetShaders(dcb, vs, 6, ps, 0, kPerspectiveCentre);
    // One interpolated input, parameter 0.
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x1B6, 1});
    dcb.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, Low(table), High(table), Low(fetch), High(fetch)});
    DrawIndexed(writer, dcb, kRectIndices);
}

// One vertex program and fetch shader draws a colour in one format, then in
// another of the same number class: each draw shows its own format's colour,
// in either order.
TEST_F(ReplayScene, VertexFormatsThatDifferOnlyInTheirConversionEachShowTheirColour) {
    const struct {
        const VertexColourFormat& first;
        const VertexColourFormat& second;
    } cases[] = {
        {kUscaled8, kUnorm32},
        {kUnorm32, kUscaled8},
        {kSscaled8, kSnormNz8},
        {kSint32, kSscaled8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, then {}", c.first.name, c.second.name));
        SceneWriter writer;
        const u64 target = writer.AddDisplayBuffer(kBackground);
        const u64 fetch = writer.PlaceFetchShader(kColourFetchShader, 0x5CE0020);
        const u64 vs = writer.PlaceShader(kColourVertexShader, 0x5CE0021);
        const u64 ps = writer.PlaceShader(kInterpolatedColourPixelShader, 0x5CE0022);
        const Rect left{8.25f, 8.25f, 24.25f, 56.25f};
        const Rect right{40.25f, 8.25f, 56.25f, 56.25f};
        Commands dcb = FrameStart(target);
        DrawColouredRect(writer, dcb, left, c.first, vs, fetch, ps);
        DrawColouredRect(writer, dcb, right, c.second, vs, fetch, ps);
        writer.AddFrame(dcb);

        Picture expected = Filled(kBackground);
        Paint(expected, left, c.first.shown);
        Paint(expected, right, c.second.shown);
        fs::remove_all(folder.Path() / "out");
        ExpectFrames(writer, {expected});
    }
}

// kFetchShader with its V# loaded by `load` instead.
std::string FetchShaderLoadingItsSharpBy(const std::string& load) {
    return load + R"(
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";
}

// A fetch-shader address in the user data is the game's, and so is the
// address of the V# table the fetch shader loads from, and where the fetch
// shader's code says that address or the V# lies: one that names no guest
// memory (a bit flipped) or a place past the user data refuses its draw with
// one line and no failed assertion, whether the vertex program is new at
// that draw or already built, and the draws around it are drawn.
TEST_F(ReplayScene, AFetchShaderOrTableOutsideGuestMemoryRefusesItsDrawWithOneLine) {
    enum class Fault { FetchShaderAddress, TableAddress, FetchShaderCode };
    const struct {
        const char* name;
        Fault fault;
        // For a fault in the code: how the refused draws' fetch shader loads
        // its V#, and why it is refused.
        const char* refused_load;
        const char* why;
    } cases[] = {
        {"fetch shader", Fault::FetchShaderAddress, nullptr, nullptr},
        {"vertex buffer table", Fault::TableAddress, nullptr, nullptr},
        // The address of the V# table in s[16:17].
        {"V# table address past the user data", Fault::FetchShaderCode,
         "s_load_dwordx4 s[8:11], s[16:17], 0x0",
         "reads its V# table address from s[16:17], outside the user data"},
        // The V# in user-data dwords 13 to 16: flat_scratch is s[104:105],
        // which stands for the user data themselves.
        {"V# past the user data", Fault::FetchShaderCode,
         "s_load_dwordx4 s[8:11], flat_scratch, 0xd",
         "reads a V# from user-data dwords 13 to 16, past the user data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SceneWriter writer;
        const u64 target = writer.AddDisplayBuffer(kBackground);
        const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
        const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
        const u64 refused_fetch =
            c.refused_load != nullptr
                ? writer.PlaceFetchShader(FetchShaderLoadingItsSharpBy(c.refused_load), 0x5CE0013)
                : 0;
        const u64 new_vs = writer.PlaceShader(kFetchingVertexShader, 0x5CE0012);
        const Rect left{8.25f, 8.25f, 24.25f, 56.25f};
        const Rect right{40.25f, 8.25f, 56.25f, 56.25f};
        const Rect whole{0.25f, 0.25f, 63.75f, 63.75f};
        std::vector<std::string> lines;
        const auto draw = [&](Commands& dcb, const Rect& rect, bool refused) {
            const std::vector<float> vertices = Corners(rect);
            const AmdGpu::Buffer sharp =
                PositionBuffer(writer.Place(vertices), static_cast<u32>(vertices.size() / 2));
            u64 table = writer.Place(&sharp, sizeof(sharp));
            u64 fetch_address = fetch;
            if (refused) {
                switch (c.fault) {
                case Fault::FetchShaderAddress:
                    fetch_address ^= u64{1} << 36;
                    lines.push_back(fmt::format("Draw: fetch shader at {:#x} is not in readable "
                                                "guest memory; draw skipped",
                                                fetch_address));
                    break;
                case Fault::TableAddress:
                    table ^= u64{1} << 36;
                    lines.push_back(fmt::format("Draw: vertex buffer table at {:#x} is not in "
                                                "readable guest memory; draw skipped",
                                                table));
                    break;
                case Fault::FetchShaderCode:
                    fetch_address = refused_fetch;
                    lines.push_back(fmt::format("Draw: fetch shader at {:#x} {}; draw skipped",
                                                refused_fetch, c.why));
                    break;
                }
            }
            SetShaders(dcb, new_vs, 6, ps);
            dcb.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, Low(table), High(table),
                                               Low(fetch_address), High(fetch_address)});
            DrawIndexed(writer, dcb, kRectIndices);
        };
        Commands dcb = FrameStart(target);
        // The first draw of a new program, then the built program's.
        draw(dcb, whole, true);
        draw(dcb, left, false);
        draw(dcb, whole, true);
        draw(dcb, right, false);
        writer.AddFrame(dcb);

        Picture expected = Filled(kBackground);
        Paint(expected, left, kFlatRgb);
        Paint(expected, right, kFlatRgb);
        for (const char* async : {"QUARN_ASYNC_SHADERS=0", "QUARN_ASYNC_SHADERS=1"}) {
            SCOPED_TRACE(async);
            writer.Write(folder.Path() / "scene");
            const fs::path out = folder.Path() / "out";
            fs::remove_all(out);
            const auto result = Replay(folder.Path() / "scene", out, {async});
            ASSERT_TRUE(result.exited) << result.err;
            ASSERT_EQ(result.status, 0) << result.out << result.err;
            const std::string log = result.out + result.err;
            EXPECT_EQ(::Test::CountOf(log, "Assertion Failed!"), 0u) << log;
            if (std::string{async}.ends_with('1')) {
                // Draws wait for their programs in the background: whether the
                // second refused draw gets as far as the fetch shader depends
                // on the compiler's progress.
                EXPECT_NE(log.find(lines[0]), std::string::npos) << log;
                continue;
            }
            for (const std::string& line : lines) {
                EXPECT_EQ(::Test::CountOf(log, line), lines[0] == lines[1] ? 2u : 1u) << log;
            }
            CheckFrames(result, {expected});
        }
    }
}

// The texel under the pixel, at the pixel's position less (16, 24), from the
// T# in s[0:7].
constexpr const char* kTexelUnderPixel = R"(
v_cvt_u32_f32 v0, v0
v_cvt_u32_f32 v1, v1
v_add_i32 v0, vcc, -16, v0
v_add_i32 v1, vcc, -24, v1
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";
// The pixel stage takes its position in v0 and v1.
constexpr u32 kPositionXY = (1u << 8) | (1u << 9);

// The texture's texel (x, y).
std::array<u8, 4> TexelAt(u32 x, u32 y) {
    return {static_cast<u8>(x * 16 + 3), static_cast<u8>(y * 16 + 5), 0x80, 0xFF};
}

// Byte offset of element (x, y) of a 1D-tiled thin surface of 32-bit
// elements: 8x8 micro tiles of 256 bytes in rows across the pitch, the
// elements of a tile in the order of the bits x0 y0 x1 y1 x2 y2.
u64 MicroTiledOffset(u32 x, u32 y, u32 pitch) {
    const u32 tile = (y / 8) * (pitch / 8) + x / 8;
    u32 element = 0;
    for (u32 bit = 0; bit < 3; ++bit) {
        element |= ((x >> bit) & 1) << (2 * bit);
        element |= ((y >> bit) & 1) << (2 * bit + 1);
    }
    return u64{tile} * 256 + element * 4;
}

// A 16x16 micro-tiled texture drawn 1:1 on a quad at (16, 24); the picture
// the frame must show.
Picture TexturedQuadScene(SceneWriter& writer) {
    constexpr u32 kTexture = 16;
    constexpr u32 kThin1DThin = 13;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 texture = writer.Reserve(kTexture * kTexture * 4, 0x100);
    for (u32 y = 0; y < kTexture; ++y) {
        for (u32 x = 0; x < kTexture; ++x) {
            std::memcpy(writer.At(texture + MicroTiledOffset(x, y, kTexture)), TexelAt(x, y).data(), 4);
        }
    }
    const std::array<u32, 8> words = TextureWords(texture, kTexture, kThin1DThin);

    const u64 ps = writer.PlaceShader(kTexelUnderPixel, 0x5CE0030);
    const Rect quad{16.25f, 24.25f, 32.25f, 40.25f};
    Commands dcb = FrameStart(target);
    SetFetchingShaders(writer, dcb, Corners(quad), ps, 8, kPositionXY);
    SetPixelUserData(dcb, {words[0], words[1], words[2], words[3], words[4], words[5], words[6],
                           words[7]});
    DrawIndexed(writer, dcb, kRectIndices);
    writer.AddFrame(dcb);

    Picture expected = Filled(kBackground);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            if (quad.Covers(x, y)) {
                const auto texel = TexelAt(x - 16, y - 24);
                expected[y * kSize + x] = {texel[0], texel[1], texel[2]};
            }
        }
    }
    return expected;
}

TEST_F(ReplayScene, TexturedQuadFromATiledTexture) {
    SceneWriter writer;
    const Picture expected = TexturedQuadScene(writer);
    ExpectFrames(writer, {expected});
}

// A 1D-tiled 32-bit float depth target whose memory holds 1.0, bound: format
// 32 float, tile mode Depth1DThin, no stencil. (The driver's eight-register
// form of this sequence carries an extent hint behind it, which this one does
// without.)
void SetDepthTarget(SceneWriter& writer, Commands& dcb) {
    const u64 depth = writer.Reserve(kSize * kSize * 4, 0x10000);
    for (u32 i = 0; i < kSize * kSize; ++i) {
        const float one = 1.0f;
        std::memcpy(writer.At(depth + i * 4), &one, 4);
    }
    constexpr u32 kDepth1DThin = 5;
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x10, 3u | kDepth1DThin << 20, 0, Low(depth >> 8),
                                            Low(depth >> 8), Low(depth >> 8), Low(depth >> 8)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x16, (kSize / 8 - 1) | (kSize / 8 - 1) << 11, kSize * kSize / 64 - 1});
}

// Depth control: test and write, less; test only, equal.
constexpr u32 kDepthLessWrite = (1u << 1) | (1u << 2) | (1u << 4);
constexpr u32 kDepthEqual = (1u << 1) | (2u << 4);

// The rectangle at `depth` in `colour`, drawn through indices by the depth
// vertex program (7 user-data registers) and the user-colour pixel program.
void DrawRectAtDepth(SceneWriter& writer, Commands& dcb, u64 fetch, const Rect& rect, float depth,
                     const Colour& colour) {
    const u64 positions = writer.Place(Corners(rect));
    const AmdGpu::Buffer sharp = PositionBuffer(positions, 5);
    const u64 table = writer.Place(&sharp, sizeof(sharp));
    dcb.Packet(PM4ItOpcode::SetShReg,
               {0x4C, 0, 0, Low(table), High(table), Low(fetch), High(fetch), F(depth)});
    SetColour(dcb, colour);
    DrawIndexed(writer, dcb, kRectIndices);
}

TEST_F(ReplayScene, DepthTestKeepsTheNearestRectangle) {
    struct Layer {
        Rect rect;
        float depth;
        Colour colour;
    };
    // Drawn in this order; the far one in the middle is hidden where the first covers it.
    const Layer layers[] = {
        {{8.25f, 8.25f, 40.25f, 40.25f}, 0.5f, {1.0f, 0.0f, 0.0f, 1.0f}},
        {{24.25f, 24.25f, 56.25f, 56.25f}, 0.75f, {0.0f, 0.0f, 1.0f, 1.0f}},
        {{16.25f, 32.25f, 48.25f, 48.25f}, 0.25f, {0.0f, 1.0f, 0.0f, 1.0f}},
    };
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
    const u64 vs = writer.PlaceShader(kDepthVertexShader, 0x5CE0040);
    const u64 ps = writer.PlaceShader(kUserColourPixelShader, 0x5CE0041);
    Commands dcb = FrameStart(target);
    SetDepthTarget(writer, dcb);
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x200, kDepthLessWrite});
    SetShaders(dcb, vs, 7, ps, 4);
    for (const Layer& layer : layers) {
        DrawRectAtDepth(writer, dcb, fetch, layer.rect, layer.depth, layer.colour);
    }
    writer.AddFrame(dcb);

    Picture expected = Filled(kBackground);
    std::vector<float> depths(kSize * kSize, 1.0f);
    for (const Layer& layer : layers) {
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                const u32 i = y * kSize + x;
                if (layer.rect.Covers(x, y) && layer.depth < depths[i]) {
                    depths[i] = layer.depth;
                    expected[i] = ToRgb(layer.colour);
                }
            }
        }
    }
    ExpectFrames(writer, {expected});
}

// A depth-only pass, every colour write masked, then a draw that tests
// EQUAL against what it wrote. Masked colour makes the pixel program a
// permutation of its own, which reads none of its colour words, so that the
// stage after it numbers its user data from another place: the first such
// draw of a process, whether the program's first permutation or a later one,
// writes its depth where the rectangle lies. The same holds for a replay that
// finds the permutations in the pipeline cache the first one left.
TEST_F(ReplayScene, TheFirstDepthOnlyDrawOfAProcessWritesItsDepth) {
    const Rect coloured{44.25f, 4.25f, 60.25f, 20.25f};
    const Rect masked{8.25f, 12.25f, 36.25f, 44.25f};
    const Rect equal{4.25f, 4.25f, 40.25f, 52.25f};
    const Colour blue{0.0f, 0.0f, 1.0f, 1.0f};
    const Colour red{1.0f, 0.0f, 0.0f, 1.0f};
    const Colour green{0.0f, 1.0f, 0.0f, 1.0f};
    const struct {
        const char* name;
        bool coloured_first;
    } cases[] = {{"the masked draw comes first", false},
                 {"a coloured draw comes first", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SceneWriter writer;
        const u64 target = writer.AddDisplayBuffer(kBackground);
        const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
        const u64 vs = writer.PlaceShader(kDepthVertexShader, 0x5CE0040);
        const u64 ps = writer.PlaceShader(kUserColourPixelShader, 0x5CE0041);
        Commands dcb = FrameStart(target);
        SetDepthTarget(writer, dcb);
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x200, kDepthLessWrite});
        SetShaders(dcb, vs, 7, ps, 4);
        Picture expected = Filled(kBackground);
        if (test.coloured_first) {
            DrawRectAtDepth(writer, dcb, fetch, coloured, 0.25f, blue);
            Paint(expected, coloured, ToRgb(blue));
        }
        // No colour target written; the colour the pixel program gives is never seen.
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0});
        DrawRectAtDepth(writer, dcb, fetch, masked, 0.5f, red);
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, kDepthEqual});
        DrawRectAtDepth(writer, dcb, fetch, equal, 0.5f, green);
        writer.AddFrame(dcb);
        Paint(expected, masked, ToRgb(green));

        const fs::path user = folder.Path() / "user";
        fs::remove_all(user);
        fs::create_directories(user);
        const std::string user_dir = "QUARN_GPU_USER_DIR=" + user.string();
        const struct {
            const char* name;
            const char* warm_up;
        } runs[] = {{"compiled", "QUARN_BACKGROUND_WARMUP=0"},
                    {"restored before the frames", "QUARN_BACKGROUND_WARMUP=0"},
                    {"restored while the frames draw", "QUARN_BACKGROUND_WARMUP=1"}};
        for (const auto& run : runs) {
            SCOPED_TRACE(run.name);
            fs::remove_all(folder.Path() / "out");
            ExpectFrames(writer, {expected}, {user_dir, run.warm_up});
        }
    }
}

TEST_F(ReplayScene, AlphaBlendingOverTheBackground) {
    const std::pair<Rect, Colour> layers[] = {
        {{8.25f, 8.25f, 40.25f, 40.25f}, {1.0f, 0.0f, 0.0f, 0.5f}},
        {{24.25f, 16.25f, 56.25f, 48.25f}, {0.0f, 0.5f, 1.0f, 0.25f}},
    };
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 ps = writer.PlaceShader(kUserColourPixelShader, 0x5CE0041);
    Commands dcb = FrameStart(target);
    // Source alpha and one minus source alpha, added.
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x1E0, (1u << 30) | (5u << 8) | 4u});
    for (const auto& [rect, colour] : layers) {
        SetColour(dcb, colour);
        DrawRect(writer, dcb, rect, ps, 4);
    }
    writer.AddFrame(dcb);

    Picture expected = Filled(kBackground);
    for (const auto& [rect, colour] : layers) {
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                Rgb& pixel = expected[y * kSize + x];
                for (int c = 0; rect.Covers(x, y) && c < 3; ++c) {
                    pixel[c] = Unorm8(colour[c] * colour[3] + pixel[c] / 255.0f * (1 - colour[3]));
                }
            }
        }
    }
    ExpectFrames(writer, {expected});
}

// Thread i copies dword i of the buffer whose V# is in s[0:3] to the one in s[4:7].
constexpr const char* kCopyCompute = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
buffer_store_dword v2, v1, s[4:7], 0 offen
s_endpgm
)";

// The rectangle whose corners a dispatch copies into the vertex buffer.
constexpr Rect kComputedRect{12.25f, 20.25f, 52.25f, 36.25f};

// The vertex buffer the draw reads is written by a dispatch of the same
// command buffer before it; the memory holds zeros until then. The copy runs
// as one thread group of `group` (thread x of each row copies dword x), after,
// when `refused` holds a size, a dispatch of the same program in one thread
// group of that size, which the runtime must refuse. The picture the frame
// must show.
Picture ComputeVerticesSceneWith(SceneWriter& writer, const std::array<u32, 3>& group,
                                 const std::optional<std::array<u32, 3>>& refused) {
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const Rect& rect = kComputedRect;
    const std::vector<float> corners = Corners(rect);
    const u32 bytes = static_cast<u32>(corners.size() * 4);
    const u64 source = writer.Place(corners);
    const u64 vertices = writer.Reserve(bytes, 0x100);
    const u64 cs = writer.PlaceShader(kCopyCompute, 0x5CE0050);
    const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
    const u64 vs = writer.PlaceShader(kFetchingVertexShader, 0x5CE0011);
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);

    Commands dcb = FrameStart(target);
    const auto dispatch = [&](const std::array<u32, 3>& threads) {
        const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 8u << 1,
                                threads[0],               threads[1], threads[2]};
        dcb.Built(25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
        std::array<u32, 8> copy_sharps{};
        const std::array buffers{RawBuffer(source, bytes), RawBuffer(vertices, bytes)};
        std::memcpy(copy_sharps.data(), buffers.data(), sizeof(buffers));
        dcb.Packet(PM4ItOpcode::SetShReg, {0x240, copy_sharps[0], copy_sharps[1], copy_sharps[2],
                                           copy_sharps[3], copy_sharps[4], copy_sharps[5],
                                           copy_sharps[6], copy_sharps[7]});
        dcb.Built(9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    };
    if (refused) {
        dispatch(*refused);
    }
    dispatch(group);
    // The draw waits for the dispatch: a compute partial flush.
    dcb.Packet(PM4ItOpcode::EventWrite, {0x7u | (4u << 8)});
    const u32 threads = static_cast<u32>(corners.size());
    const AmdGpu::Buffer sharp = PositionBuffer(vertices, threads / 2);
    const u64 table = writer.Place(&sharp, sizeof(sharp));
    SetShaders(dcb, vs, 6, ps);
    dcb.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, Low(table), High(table), Low(fetch), High(fetch)});
    DrawIndexed(writer, dcb, kRectIndices);
    writer.AddFrame(dcb);

    Picture expected = Filled(kBackground);
    Paint(expected, rect, kFlatRgb);
    return expected;
}

// One thread a vertex-buffer dword.
Picture ComputeVerticesScene(SceneWriter& writer) {
    const auto dwords = static_cast<u32>(Corners(kComputedRect).size());
    return ComputeVerticesSceneWith(writer, {dwords, 1, 1}, std::nullopt);
}

TEST_F(ReplayScene, ComputeDispatchWritesTheVertexBufferADrawReads) {
    SceneWriter writer;
    const Picture expected = ComputeVerticesScene(writer);
    ExpectFrames(writer, {expected});
}

// A thread group of more than 1024 threads, which the console cannot run
// (the host device would be handed it unbounded, and lavapipe crashed on
// such a group), is refused with one line and the run goes on: the copy
// dispatched after it in a group the console runs, up to 1024 threads,
// still fills the vertex buffer the draw reads. Groups eight threads wide
// copy the first eight dwords, the four corners the indices name.
TEST_F(ReplayScene, ComputeThreadGroupsOfMoreThan1024ThreadsAreRefusedWithOneLine) {
    const std::string refusal = "more than the console's 1024 threads; dispatch skipped";
    const struct {
        const char* name;
        std::array<u32, 3> group;
        std::optional<std::array<u32, 3>> refused;
    } cases[] = {
        {"1024 threads in two dimensions", {8, 128, 1}, std::nullopt},
        {"1024 threads along z", {8, 1, 128}, std::nullopt},
        {"after a group of 5722x13023 threads", {8, 1, 1}, std::array<u32, 3>{5722, 13023, 1}},
        {"after a group of 1025 threads", {8, 1, 1}, std::array<u32, 3>{1025, 1, 1}},
        {"after a group of 8x128x2 threads", {8, 1, 1}, std::array<u32, 3>{8, 128, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SceneWriter writer;
        const Picture expected = ComputeVerticesSceneWith(writer, c.group, c.refused);
        fs::remove_all(folder.Path() / "out");
        const auto result = ExpectFrames(writer, {expected});
        EXPECT_EQ(::Test::CountOf(result.out + result.err, refusal), c.refused ? 1u : 0u)
            << result.out << result.err;
    }
}

// The scenes the project ships for players to replay are these tests' scenes
// as written here, and replay to the same pictures.
TEST_F(ReplayScene, TheShippedScenesReplayToTheirPictures) {
    const struct {
        const char* name;
        Picture (*write)(SceneWriter&);
    } scenes[] = {
        {"textured-quad", TexturedQuadScene},
        {"compute-vertices", ComputeVerticesScene},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        SceneWriter writer;
        const Picture expected = scene.write(writer);
        const fs::path shipped = fs::path{QUARN_SHIPPED_SCENES} / scene.name;
        ExpectShipped(writer, shipped, folder.Path() / "written");
        fs::remove_all(folder.Path() / "out");
        // A user folder of its own: no other replay's pipeline cache, changed
        // or dropped meanwhile, spoils what the output must show.
        const fs::path user = folder.Path() / "user" / scene.name;
        fs::create_directories(user);
        const auto result =
            Replay(shipped, folder.Path() / "out", {"QUARN_GPU_USER_DIR=" + user.string()});
        CheckFrames(result, {expected});
        ExpectCleanLog(result);
    }
}


// The textured quad of the test above, with the pixel program reading its
// texture's T# through a resource table that user data s[0:1] name, so its
// translation has a resource-table walker; the picture the frame must show.
constexpr const char* kTexelThroughTable = R"(
s_load_dwordx8 s[4:11], s[0:1], 0x0
s_waitcnt lgkmcnt(0)
v_cvt_u32_f32 v0, v0
v_cvt_u32_f32 v1, v1
v_add_i32 v0, vcc, -16, v0
v_add_i32 v1, vcc, -24, v1
image_load v[0:3], v[0:1], s[4:11] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

Picture TableTexturedQuadScene(SceneWriter& writer) {
    constexpr u32 kTexture = 16;
    constexpr u32 kThin1DThin = 13;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 texture = writer.Reserve(kTexture * kTexture * 4, 0x100);
    for (u32 y = 0; y < kTexture; ++y) {
        for (u32 x = 0; x < kTexture; ++x) {
            std::memcpy(writer.At(texture + MicroTiledOffset(x, y, kTexture)),
                        TexelAt(x, y).data(), 4);
        }
    }
    const std::array<u32, 8> words = TextureWords(texture, kTexture, kThin1DThin);
    const u64 table = writer.Place(words.data(), sizeof(words));

    const u64 ps = writer.PlaceShader(kTexelThroughTable, 0x5CE00A0);
    const Rect quad{16.25f, 24.25f, 32.25f, 40.25f};
    Commands dcb = FrameStart(target);
    SetFetchingShaders(writer, dcb, Corners(quad), ps, 2, kPositionXY);
    SetPixelUserData(dcb, {Low(table), High(table)});
    DrawIndexed(writer, dcb, kRectIndices);
    writer.AddFrame(dcb);

    Picture expected = Filled(kBackground);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            if (quad.Covers(x, y)) {
                const auto texel = TexelAt(x - 16, y - 24);
                expected[y * kSize + x] = {texel[0], texel[1], texel[2]};
            }
        }
    }
    return expected;
}

// The pipeline cache a replay leaves behind holds resource-table walkers in
// its shader descriptions. Whatever a copied or crafted cache folder puts in
// their place (machine code that returns to an address of its choosing,
// writes far below its frame or returns far, or random bytes), the replay
// from that cache draws the frame the uncached replay drew.
std::vector<fs::path> Descriptions(const fs::path& user) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator{user}) {
        if (entry.path().extension() == ".meta") {
            found.push_back(entry.path());
        }
    }
    return found;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// A description ends with its walker field: the field's byte count, the
// flattened slot count (8 bytes each), then the bytes. Where the count
// starts, or npos for a description without a walker.
std::size_t WalkerFieldAt(const std::string& bytes) {
    for (std::size_t size = 1; size + 16 <= bytes.size() && size < 0x10000; ++size) {
        const std::size_t at = bytes.size() - size - 16;
        u64 stored = 0;
        std::memcpy(&stored, bytes.data() + at, 8);
        if (stored == size) {
            return at;
        }
    }
    return std::string::npos;
}

TEST_F(ReplayScene, DamagedWalkersInTheCacheLeaveTheFrameAsUncached) {
    SceneWriter writer;
    const Picture expected = TableTexturedQuadScene(writer);
    writer.Write(folder.Path() / "scene");
    const fs::path user = folder.Path() / "user";
    fs::create_directories(user);
    const std::vector<std::string> env{"QUARN_GPU_USER_DIR=" + user.string(),
                                       "QUARN_BACKGROUND_WARMUP=0"};
    const auto replay = [&](const std::string& out) {
        const auto result = Replay(folder.Path() / "scene", folder.Path() / out, env);
        EXPECT_TRUE(result.exited && result.status == 0) << out << result.out << result.err;
        const std::vector<fs::path> frames = FramesIn(folder.Path() / out);
        return frames.size() == 1 ? ReadPng(frames[0]) : Picture{};
    };
    const Picture uncached = replay("uncached");
    ExpectPicture(uncached, expected);

    std::vector<std::pair<fs::path, std::string>> walkers;
    for (const fs::path& path : Descriptions(user)) {
        std::string bytes = ReadFile(path);
        if (WalkerFieldAt(bytes) != std::string::npos) {
            walkers.emplace_back(path, std::move(bytes));
        }
    }
    ASSERT_FALSE(walkers.empty());

    std::mt19937 random{65};
    std::string noise(64, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    const std::vector<std::pair<const char*, std::string>> damages{
        {"return-to-address", std::string("\x48\xB9\x44\x33\x22\x11\x00\x00\x00\x00"
                                          "\x51\x8F\x04\x24\xC3", 15)},
        {"far-below-frame",
         std::string("\x48\x81\xEC\x00\x00\x10\x00\x48\x89\x0C\x24\xC3", 12)},
        {"far-return", "\xCB"},
        {"random", noise},
    };
    for (const auto& [name, code] : damages) {
        for (const auto& [path, bytes] : walkers) {
            const std::size_t at = WalkerFieldAt(bytes);
            std::string damaged = bytes.substr(0, at + 16);
            const u64 size = code.size();
            std::memcpy(damaged.data() + at, &size, 8);
            damaged += code;
            std::ofstream{path, std::ios::binary | std::ios::trunc} << damaged;
        }
        SCOPED_TRACE(name);
        ExpectPicture(replay(name), uncached);
    }
}

// A draw into a linear 64x64 target that is then read as a texture by the
// draw into the display buffer: its texels from (0, 0) on land at (16, 24) on.
TEST_F(ReplayScene, RenderToTextureThenSampleIt) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    constexpr Rgb kTextureFill{0x90, 0x10, 0x50};
    const u64 texture = writer.PlacePixels(kTextureFill);
    const u64 flat = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    const u64 sample = writer.PlaceShader(kTexelUnderPixel, 0x5CE0030);
    const Rect inner{4.25f, 2.25f, 12.25f, 10.25f};
    const Rect quad{16.25f, 24.25f, 32.25f, 40.25f};

    Commands dcb = FrameStart(texture);
    DrawRect(writer, dcb, inner, flat);
    // The display buffer becomes the target; the texture is read through a linear T#.
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x318, static_cast<u32>(target >> 8)});
    const std::array<u32, 8> words = TextureWords(texture, kSize, kLinearAligned);
    SetFetchingShaders(writer, dcb, Corners(quad), sample, 8, kPositionXY);
    SetPixelUserData(dcb, {words[0], words[1], words[2], words[3], words[4], words[5], words[6],
                           words[7]});
    DrawIndexed(writer, dcb, kRectIndices);
    writer.AddFrame(dcb);

    Picture rendered = Filled(kTextureFill);
    Paint(rendered, inner, kFlatRgb);
    Picture expected = Filled(kBackground);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            if (quad.Covers(x, y)) {
                expected[y * kSize + x] = rendered[(y - 24) * kSize + (x - 16)];
            }
        }
    }
    ExpectFrames(writer, {expected});
}

// A CP DMA fill of `bytes` bytes at `address` with `value`.
void Fill(Commands& dcb, u64 address, u32 bytes, u32 value) {
    constexpr u32 kSourceIsData = 2u << 29;
    dcb.Packet(PM4ItOpcode::DmaData, {kSourceIsData, value, 0, Low(address), High(address), bytes});
}

u32 Packed(const Rgb& colour) {
    return colour[0] | colour[1] << 8 | colour[2] << 16 | 0xFFu << 24;
}

constexpr Rgb kClearColour{0x10, 0xC0, 0x30};

// The target cleared by a DMA fill of its memory, then a rectangle drawn over it.
TEST_F(ReplayScene, ColourClearByAFillOfTheTarget) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    const Rect rect{20.25f, 4.25f, 44.25f, 60.25f};
    Commands dcb = FrameStart(target);
    Fill(dcb, target, kSize * kSize * 4, Packed(kClearColour));
    DrawRect(writer, dcb, rect, ps);
    writer.AddFrame(dcb);

    Picture expected = Filled(kClearColour);
    Paint(expected, rect, kFlatRgb);
    ExpectFrames(writer, {expected});
}

// ---- A fill between two draws into one target ----

void Copy(Commands& dcb, u64 destination, u64 source, u32 bytes);
u64 DrawnCopyOffset(u32 tiling, u32 x, u32 y);

struct FillBetweenDrawsCase {
    const char* name;
    // A 1D thin target (8x8 micro tiles), sampled into the display buffer;
    // else a linear one, which is the display buffer itself.
    bool tiled;
    // A DMA copy from other memory of the fill's colour, instead of the fill.
    bool copy;
    // The written bytes, from the target's start; a copy may start before it.
    s64 fill_offset;
    u32 fill_bytes;
};

void PrintTo(const FillBetweenDrawsCase& test, std::ostream* out) {
    *out << test.name;
}

class ReplayFillBetweenDraws : public ReplayScene,
                               public testing::WithParamInterface<FillBetweenDrawsCase> {};

// A rectangle drawn into a 64x64 target, then the target's memory filled, in
// whole or in part, by a DMA fill or copy, then a second rectangle drawn, all
// in one frame: the fill covers what it reaches of the first rectangle and the
// second lies over the fill. Two such frames show the target, the second
// drawing over what the first left; a third shows a DMA copy of its memory
// taken after them, so that what a game reads there as guest memory is
// checked too. The second rectangle lies within the partial fills, so that
// the second frame's fill leaves guest memory as the first one's did.
TEST_P(ReplayFillBetweenDraws, TheSecondDrawLiesOverTheFill) {
    const FillBetweenDrawsCase& test = GetParam();
    constexpr u32 kThin1DThin = 13;
    constexpr Rgb kCopyFill{0x30, 0xA0, 0x70};
    constexpr Colour kSecond{0.0f, 0.0f, 1.0f, 1.0f};
    const Rect first{4.25f, 4.25f, 36.25f, 36.25f};
    const Rect second{28.25f, 20.25f, 60.25f, 44.25f};
    const Rect whole{-1.0f, -1.0f, 65.0f, 65.0f};
    const u32 tiling = test.tiled ? kThin1DThin : kLinearAligned;
    SceneWriter writer;
    // Memory before the target, where a copy may start.
    writer.Reserve(0x100, 4);
    const u64 display = writer.AddDisplayBuffer(kBackground);
    const u64 readback_display = writer.AddDisplayBuffer(kBackground);
    const u64 target = test.tiled ? writer.PlacePixels(kBackground) : display;
    const u64 copied = writer.PlacePixels(kCopyFill);
    const u64 source = writer.PlacePixels(kClearColour);
    const u64 flat = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    const u64 colour = writer.PlaceShader(kUserColourPixelShader, 0x5CE0041);
    const u64 sample = writer.PlaceShader(kCopyPixelShader, 0x5CE0031);
    const auto show = [&](Commands& dcb, u64 texture) {
        const std::array<u32, 8> words = TextureWords(texture, kSize, tiling);
        SetFetchingShaders(writer, dcb, Corners(whole), sample, 8, kPositionXY);
        SetPixelUserData(dcb, {words[0], words[1], words[2], words[3], words[4], words[5],
                               words[6], words[7]});
        DrawIndexed(writer, dcb, kRectIndices);
    };

    Commands dcb = FrameStart(target);
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x31D, tiling});
    DrawRect(writer, dcb, first, flat);
    if (test.copy) {
        Copy(dcb, target + test.fill_offset, source, test.fill_bytes);
    } else {
        Fill(dcb, target + test.fill_offset, test.fill_bytes, Packed(kClearColour));
    }
    SetFetchingShaders(writer, dcb, Corners(second), colour, 4);
    SetColour(dcb, kSecond);
    DrawIndexed(writer, dcb, kRectIndices);
    if (test.tiled) {
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x318, static_cast<u32>(display >> 8)})
            .Packet(PM4ItOpcode::SetContextReg, {0x31D, kLinearAligned});
        show(dcb, target);
    }
    writer.AddFrame(dcb);
    writer.AddFrame(dcb);
    Commands readback = FrameStart(readback_display);
    Copy(readback, copied, target, kSize * kSize * 4);
    show(readback, copied);
    writer.AddFrame(readback, 1);

    Picture expected = Filled(kBackground);
    Paint(expected, first, kFlatRgb);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const auto offset = static_cast<s64>(DrawnCopyOffset(tiling, x, y));
            if (offset >= test.fill_offset && offset < test.fill_offset + test.fill_bytes) {
                expected[y * kSize + x] = kClearColour;
            }
        }
    }
    Paint(expected, second, ToRgb(kSecond));
    ExpectFrames(writer, {expected, expected, expected});
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ReplayFillBetweenDraws,
    testing::Values(
        FillBetweenDrawsCase{"LinearWhole", false, false, 0, kSize * kSize * 4},
        FillBetweenDrawsCase{"LinearRows16To47", false, false, 4096, 8192},
        FillBetweenDrawsCase{"TiledWhole", true, false, 0, kSize * kSize * 4},
        FillBetweenDrawsCase{"TiledTileRows2To5", true, false, 4096, 8192},
        FillBetweenDrawsCase{"CopyLinearWhole", false, true, 0, kSize * kSize * 4},
        FillBetweenDrawsCase{"CopyLinearRows16To47", false, true, 4096, 8192},
        FillBetweenDrawsCase{"CopyLinearFromBeforeToRow47", false, true, -256, 256 + 12288},
        FillBetweenDrawsCase{"CopyTiledWhole", true, true, 0, kSize * kSize * 4},
        FillBetweenDrawsCase{"CopyTiledTileRows2To5", true, true, 4096, 8192},
        FillBetweenDrawsCase{"CopyTiledFromBeforeToTileRow5", true, true, -256, 256 + 12288}),
    [](const testing::TestParamInfo<FillBetweenDrawsCase>& info) {
        return std::string{info.param.name};
    });

// ---- GPU writes into memory the CPU may only read ----

// A region the game maps read-only for the CPU, above the scene's own. It
// holds a second display buffer of the background colour, flipped by a
// frame of its own, so that what landed there is written out as the game's
// CPU reads it at its guest addresses.
constexpr u64 kReadOnlyBase = 0x2400'0000;
constexpr u64 kReadOnlySize = 0x10000;
constexpr u32 kReadOnlyDisplay = 1;

// Each kind of GPU write into guest memory that a packet aims: the packets,
// the refusal line's purpose and bytes, and the dwords that land, as
// (offset from the destination, value).
struct GpuWriteKind {
    const char* name;
    std::function<void(SceneWriter& writer, Commands& dcb, Commands& ccb, u64 destination)> write;
    const char* purpose;
    u32 bytes;
    std::vector<std::pair<u32, u32>> landed;
};

std::vector<std::pair<u32, u32>> SameDwords(u32 bytes, u32 value) {
    std::vector<std::pair<u32, u32>> dwords;
    for (u32 offset = 0; offset < bytes; offset += 4) {
        dwords.emplace_back(offset, value);
    }
    return dwords;
}

std::vector<GpuWriteKind> GpuWriteKinds() {
    constexpr u32 kSourceIsData = 2u << 29;
    constexpr u32 kBottomOfPipe = 0x28 | 5u << 8;
    constexpr u32 kData64 = 2u << 29;
    constexpr u32 kPixelShadersDone = 0x30 | 6u << 8;
    constexpr u32 kSignalFence = 2u << 29;
    constexpr u32 kZpassDone = 0x39 | 1u << 8;
    constexpr u32 kSignalOne = 1u << 20 | 6u << 29;
    constexpr u32 kRenderBackends = 8;
    std::vector<std::pair<u32, u32>> zpass;
    for (u32 i = 0; i < kRenderBackends; ++i) {
        // The first dump of the run: a zero count with its valid bit.
        zpass.insert(zpass.end(), {{16 * i, 0}, {16 * i + 4, 0x8000'0000u}});
    }
    return {
        {"DMA_DATA fill",
         [](SceneWriter&, Commands& dcb, Commands&, u64 at) {
             dcb.Packet(PM4ItOpcode::DmaData, {kSourceIsData, 0xDEAD, 0, Low(at), High(at), 256});
         },
         "DMA fill", 256, SameDwords(256, 0xDEAD)},
        {"DMA_DATA copy",
         [](SceneWriter& writer, Commands& dcb, Commands&, u64 at) {
             const std::vector<u32> words(64, 0x5EED);
             const u64 source = writer.Place(words);
             dcb.Packet(PM4ItOpcode::DmaData,
                        {0, Low(source), High(source), Low(at), High(at), 256});
         },
         "DMA copy", 256, SameDwords(256, 0x5EED)},
        {"DUMP_CONST_RAM",
         [](SceneWriter&, Commands&, Commands& ccb, u64 at) {
             ccb.Packet(PM4ItOpcode::WriteConstRam, {0, 1, 2, 3, 4});
             ccb.Packet(PM4ItOpcode::DumpConstRam, {0, 4, Low(at), High(at)});
         },
         "DUMP_CONST_RAM", 16, {{0, 1}, {4, 2}, {8, 3}, {12, 4}}},
        {"EVENT_WRITE_EOP",
         [](SceneWriter&, Commands& dcb, Commands&, u64 at) {
             dcb.Packet(PM4ItOpcode::EventWriteEop,
                        {kBottomOfPipe, Low(at), High(at) | kData64, 0x1234, 0});
         },
         "fence write", 8, {{0, 0x1234}, {4, 0}}},
        {"EVENT_WRITE_EOS",
         [](SceneWriter&, Commands& dcb, Commands&, u64 at) {
             dcb.Packet(PM4ItOpcode::EventWriteEos,
                        {kPixelShadersDone, Low(at), High(at) | kSignalFence, 0x4321});
         },
         "fence write", 4, {{0, 0x4321}}},
        {"ZPASS_DONE",
         [](SceneWriter&, Commands& dcb, Commands&, u64 at) {
             dcb.Packet(PM4ItOpcode::EventWrite, {kZpassDone, Low(at), High(at)});
         },
         "ZPASS_DONE dump", 8, zpass},
        {"MEM_SEMAPHORE signal",
         [](SceneWriter&, Commands& dcb, Commands&, u64 at) {
             dcb.Packet(PM4ItOpcode::MemSemaphore, {Low(at), High(at) | kSignalOne});
         },
         "MEM_SEMAPHORE", 8, {{0, 1}, {4, 0}}},
        {"WRITE_DATA",
         [](SceneWriter&, Commands& dcb, Commands&, u64 at) {
             dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(at), High(at), 0xAAAA, 0xBBBB});
         },
         "WRITE_DATA", 8, {{0, 0xAAAA}, {4, 0xBBBB}}},
    };
}

// Where the kind's write goes: each kind at a place of its own.
u64 GpuWriteDestination(std::size_t kind) {
    return kReadOnlyBase + 0x200 * kind;
}

struct ReadOnlyRegionCase {
    const char* name;
    // The region's protection in the scene: "r" (read-only for the CPU) or
    // "r-gpu-r" (read-only for the GPU too).
    const char* protect;
    // Every write is preceded by a draw that samples the region, so that the
    // runtime watches its pages when the write comes.
    bool sampled_first;
};

// The region's display buffer as the frame writes it out when nothing of the
// GPU's lands there.
Picture ReadOnlyRegionBefore() {
    return Filled(kBackground);
}

// The first frame's rectangle over its fill, and the band at its top where
// the frame shows the region as the GPU then samples it.
constexpr Rect kReadOnlyFrameRect{20.25f, 4.25f, 44.25f, 60.25f};
constexpr Rect kRegionBand{-1.0f, -1.0f, 65.0f, 16.25f};

// What the first frame shows when the region holds `region`.
Picture FrameShowingRegion(const Picture& region) {
    Picture frame = Filled(kClearColour);
    Paint(frame, kReadOnlyFrameRect, kFlatRgb);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            if (kRegionBand.Covers(x, y)) {
                frame[y * kSize + x] = region[y * kSize + x];
            }
        }
    }
    return frame;
}

// Writes every kind of GPU write into the read-only region in one frame, each
// at its own place and, where the writes land, each waited for by the GPU;
// the frame then fills and draws its display buffer and shows the region's
// first rows, sampled by the GPU, at its top (FrameShowingRegion), and a
// second frame shows the region itself. Returns the replay's output.
::Test::ChildResult ReplayGpuWritesIntoReadOnlyRegion(const fs::path& folder,
                                                      const ReadOnlyRegionCase& test) {
    const std::vector<GpuWriteKind> kinds = GpuWriteKinds();
    const bool lands = std::string_view{test.protect} == "r";
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    writer.AddDisplayBufferAt(kReadOnlyBase);
    const u64 flat = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    const u64 sample = writer.PlaceShader(kCopyPixelShader, 0x5CE0031);
    const std::array<u32, 8> region_texture = TextureWords(kReadOnlyBase, kSize, kLinearAligned);
    const auto draw_region = [&](Commands& commands, const Rect& rect) {
        SetFetchingShaders(writer, commands, Corners(rect), sample, 8, kPositionXY);
        SetPixelUserData(commands, {region_texture[0], region_texture[1], region_texture[2],
                                    region_texture[3], region_texture[4], region_texture[5],
                                    region_texture[6], region_texture[7]});
        DrawIndexed(writer, commands, kRectIndices);
    };
    // The sampling draws go to a target of their own, which no frame shows.
    const u64 scratch = writer.PlacePixels(kBackground);
    Commands dcb = FrameStart(test.sampled_first ? scratch : target);
    Commands ccb;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        if (test.sampled_first) {
            draw_region(dcb, {-1.0f, -1.0f, 65.0f, 65.0f});
        }
        const u64 destination = GpuWriteDestination(k);
        kinds[k].write(writer, dcb, ccb, destination);
        if (lands) {
            // The scene waits on the GPU for the write, as a game on its label.
            const u32 first = kinds[k].landed.front().second;
            dcb.Packet(PM4ItOpcode::WaitRegMem,
                       {0x13, Low(destination), High(destination), first, 0xFFFF'FFFFu, 10});
        }
    }
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x318, static_cast<u32>(target >> 8)});
    Fill(dcb, target, kSize * kSize * 4, Packed(kClearColour));
    DrawRect(writer, dcb, kReadOnlyFrameRect, flat);
    draw_region(dcb, kRegionBand);
    writer.AddFrame(dcb);
    if (!ccb.dwords.empty()) {
        const u64 address = writer.Place(ccb.dwords);
        writer.scene["frames"][0]["submissions"][0]["ccb"] = {{"address", address},
                                                              {"dwords", ccb.dwords.size()}};
    }
    Commands nothing;
    nothing.Packet(PM4ItOpcode::Nop, {0});
    writer.AddFrame(nothing, kReadOnlyDisplay);

    const fs::path dir = folder / "scene";
    const fs::path out = folder / "out";
    fs::remove_all(dir);
    fs::remove_all(out);
    writer.Write(dir);
    std::vector<u32> pixels(kSize * kSize, Packed(kBackground));
    std::ofstream{dir / "read_only.bin", std::ios::binary}.write(
        reinterpret_cast<const char*>(pixels.data()),
        static_cast<std::streamsize>(pixels.size() * 4));
    Json scene = writer.scene;
    scene["regions"].push_back({{"address", kReadOnlyBase},
                                {"size", kReadOnlySize},
                                {"file", "read_only.bin"},
                                {"protect", test.protect}});
    Rewrite(dir, scene);
    return Replay(dir, out);
}

// Every GPU write into memory the game maps read-only for the CPU lands
// there, as the console lets a game keep its fence labels and GPU results in
// such memory: the game's CPU reads the bytes, the GPU's waits on them pass
// and a later draw samples them. So it is also when the runtime watches
// those pages, because a draw sampled them just before. The run ends
// normally.
TEST_F(ReplayScene, GpuWritesIntoMemoryTheCpuMayOnlyReadLand) {
    const std::vector<GpuWriteKind> kinds = GpuWriteKinds();
    for (const ReadOnlyRegionCase& test :
         {ReadOnlyRegionCase{"unwatched", "r", false}, ReadOnlyRegionCase{"sampled first", "r", true}}) {
        SCOPED_TRACE(test.name);
        const auto result = ReplayGpuWritesIntoReadOnlyRegion(folder.Path(), test);
        Picture landed = ReadOnlyRegionBefore();
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            for (const auto& [offset, value] : kinds[k].landed) {
                const u64 pixel = (GpuWriteDestination(k) - kReadOnlyBase + offset) / 4;
                landed[pixel] = {static_cast<u8>(value), static_cast<u8>(value >> 8),
                                 static_cast<u8>(value >> 16)};
            }
        }
        CheckFrames(result, {FrameShowingRegion(landed), landed});
        EXPECT_EQ(::Test::CountOf(result.out + result.err, "write skipped"), 0u)
            << result.out << result.err;
    }
}

// The same writes into memory the game lets neither the CPU nor the GPU
// write are refused by the host: each with one line, nothing of them lands,
// and the process lives on to do the frame's later fill and draw.
TEST_F(ReplayScene, GpuWritesIntoMemoryTheGpuMayNotWriteAreRefusedWithOneLine) {
    const std::vector<GpuWriteKind> kinds = GpuWriteKinds();
    for (const ReadOnlyRegionCase& test : {ReadOnlyRegionCase{"unwatched", "r-gpu-r", false},
                                           ReadOnlyRegionCase{"sampled first", "r-gpu-r", true}}) {
        SCOPED_TRACE(test.name);
        const auto result = ReplayGpuWritesIntoReadOnlyRegion(folder.Path(), test);
        CheckFrames(result,
                    {FrameShowingRegion(ReadOnlyRegionBefore()), ReadOnlyRegionBefore()});
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            SCOPED_TRACE(kinds[k].name);
            const std::string line = fmt::format(
                "{}: the host refuses the GPU's write of guest range {:#x} of {} bytes; write "
                "skipped",
                kinds[k].purpose, GpuWriteDestination(k), kinds[k].bytes);
            EXPECT_EQ(::Test::CountOf(result.out + result.err, line), 1u)
                << result.out << result.err;
        }
    }
}

// A game that writes into memory the GPU may not write at every frame does
// not flood the log: the first refusals have a line each, the last of them
// says so, and the rest have none.
TEST_F(ReplayScene, RefusedGpuWritesAreReportedUpToABound) {
    constexpr u32 kReported = 32;
    constexpr u32 kSourceIsData = 2u << 29;
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    Commands dcb = FrameStart(target);
    for (u32 i = 0; i < kReported + 8; ++i) {
        const u64 at = kReadOnlyBase + 0x100 * i;
        dcb.Packet(PM4ItOpcode::DmaData, {kSourceIsData, i, 0, Low(at), High(at), 16});
    }
    Fill(dcb, target, kSize * kSize * 4, Packed(kClearColour));
    writer.AddFrame(dcb);
    const fs::path dir = folder.Path() / "scene";
    writer.Write(dir);
    Json scene = writer.scene;
    scene["regions"].push_back(
        {{"address", kReadOnlyBase}, {"size", kReadOnlySize}, {"protect", "r-gpu-r"}});
    Rewrite(dir, scene);

    const auto result = Replay(dir, folder.Path() / "out");
    CheckFrames(result, {Filled(kClearColour)});
    const std::string log = result.out + result.err;
    EXPECT_EQ(::Test::CountOf(log, "the host refuses the GPU's write of guest range"), kReported)
        << log;
    const std::string last = fmt::format(
        "DMA fill: the host refuses the GPU's write of guest range {:#x} of 16 bytes; write "
        "skipped (later refusals are not reported)",
        kReadOnlyBase + 0x100 * (kReported - 1));
    EXPECT_EQ(::Test::CountOf(log, last), 1u) << log;
}

// One display buffer flipped each frame, cleared by a fill at the start of
// the frame and drawn at a place of its own: once the first frame has drawn
// into the target, the fill of the next frame must reach the image the draws
// render to, so that each flip shows its own rectangle and no earlier one.
TEST_F(ReplayScene, AFillAtEachFrameStartClearsTheDrawsOfThePreviousFrame) {
    const std::array<Rect, 3> rects{Rect{4.25f, 4.25f, 20.25f, 20.25f},
                                    Rect{40.25f, 8.25f, 60.25f, 28.25f},
                                    Rect{12.25f, 40.25f, 36.25f, 60.25f}};
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    std::vector<Picture> expected;
    for (const Rect& rect : rects) {
        Commands dcb = FrameStart(target);
        Fill(dcb, target, kSize * kSize * 4, Packed(kClearColour));
        DrawRect(writer, dcb, rect, ps);
        writer.AddFrame(dcb);
        Picture picture = Filled(kClearColour);
        Paint(picture, rect, kFlatRgb);
        expected.push_back(std::move(picture));
    }
    ExpectFrames(writer, expected);
}

// ---- DMA copies of drawn targets ----

// A CP DMA copy of `bytes` bytes from `source` to `destination`, memory to memory.
void Copy(Commands& dcb, u64 destination, u64 source, u32 bytes) {
    dcb.Packet(PM4ItOpcode::DmaData,
               {0, Low(source), High(source), Low(destination), High(destination), bytes});
}

// An end-of-pipe event that flushes and invalidates the caches and writes
// `value` to `label` when the work before it is done.
void FlushCaches(Commands& dcb, u64 label, u32 value) {
    constexpr u32 kCacheFlushAndInvTs = 0x14;
    constexpr u32 kIndexTs = 5u << 8;
    constexpr u32 kData32 = 1u << 29;
    dcb.Packet(PM4ItOpcode::EventWriteEop,
               {kCacheFlushAndInvTs | kIndexTs, Low(label), High(label) | kData32, value, 0});
}

struct DrawnCopyCase {
    const char* name;
    // The target's tile mode index: linear aligned, or 1D thin (8x8 micro tiles).
    u32 tiling;
    u32 bytes;
    // Where the copy starts in the target, and where it lands in the texture.
    u32 source_offset;
    u32 destination_offset;
    // The caches are flushed between the draw and the copy.
    bool flush;
    // The copy, and the draw that shows it, are the frame's second submission.
    bool second_submission;
};

void PrintTo(const DrawnCopyCase& test, std::ostream* out) {
    *out << test.name;
}

constexpr u32 kThinMicroTiled = 13;
constexpr u32 kTargetBytes = kSize * kSize * 4;

class ReplayDrawnTargetCopy : public ReplayScene,
                              public testing::WithParamInterface<DrawnCopyCase> {};

// Byte offset of pixel (x, y) of a 64x64 surface of 32-bit pixels in the
// tiling mode given by its index.
u64 DrawnCopyOffset(u32 tiling, u32 x, u32 y) {
    return tiling == kThinMicroTiled ? MicroTiledOffset(x, y, kSize) : (y * kSize + x) * 4;
}

// A rectangle drawn into a 64x64 target, part of whose bytes a DMA copy of
// the same frame then takes into a texture of the target's layout, which a
// last draw shows 1:1 in the display buffer: the copied texels are the drawn
// ones, not those the target's memory held before the draw. The rectangle
// reaches into the first and the last rows and the first micro tile, so that
// even a 256-byte copy carries drawn pixels. A copy may start anywhere in the
// target and run past its end, into plain memory of another colour that no
// draw touches.
TEST_P(ReplayDrawnTargetCopy, TheCopyHoldsTheDrawnBytes) {
    const DrawnCopyCase& test = GetParam();
    constexpr Rgb kTargetFill{0x90, 0x10, 0x50};
    constexpr Rgb kBeyondFill{0x20, 0x40, 0xC0};
    constexpr Rgb kCopyFill{0x30, 0xA0, 0x70};
    const Rect rect{4.25f, 0.25f, 44.25f, 60.25f};
    const Rect whole{-1.0f, -1.0f, 65.0f, 65.0f};
    SceneWriter writer;
    const u64 display = writer.AddDisplayBuffer(kBackground);
    const u64 target = writer.PlacePixels(kTargetFill);
    const u64 beyond = writer.Reserve(kTargetBytes, 4);
    ASSERT_EQ(beyond, target + kTargetBytes);
    for (u32 i = 0; i < kSize * kSize; ++i) {
        const std::array<u8, 4> pixel{kBeyondFill[0], kBeyondFill[1], kBeyondFill[2], 0xFF};
        std::memcpy(writer.At(beyond + i * 4), pixel.data(), 4);
    }
    const u64 copied = writer.PlacePixels(kCopyFill);
    const u64 label = writer.Reserve(4, 4);
    const u64 flat = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    const u64 sample = writer.PlaceShader(kCopyPixelShader, 0x5CE0031);

    Commands draw = FrameStart(target);
    draw.Packet(PM4ItOpcode::SetContextReg, {0x31D, test.tiling});
    DrawRect(writer, draw, rect, flat);
    if (test.flush) {
        FlushCaches(draw, label, 1);
    }
    Commands show = test.second_submission ? FrameStart(display) : draw;
    if (!test.second_submission) {
        show.Packet(PM4ItOpcode::SetContextReg, {0x318, static_cast<u32>(display >> 8)})
            .Packet(PM4ItOpcode::SetContextReg, {0x31D, kLinearAligned});
    }
    Copy(show, copied + test.destination_offset, target + test.source_offset, test.bytes);
    const std::array<u32, 8> words = TextureWords(copied, kSize, test.tiling);
    SetFetchingShaders(writer, show, Corners(whole), sample, 8, kPositionXY);
    SetPixelUserData(show, {words[0], words[1], words[2], words[3], words[4], words[5], words[6],
                            words[7]});
    DrawIndexed(writer, show, kRectIndices);
    if (test.second_submission) {
        writer.AddFrame({draw, show});
    } else {
        writer.AddFrame(show);
    }

    // The pixels of the drawn target and the memory behind it, then of the
    // texture, in memory order.
    Picture drawn = Filled(kTargetFill);
    Paint(drawn, rect, kFlatRgb);
    std::vector<Rgb> source(2 * kSize * kSize, kBeyondFill);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            source[DrawnCopyOffset(test.tiling, x, y) / 4] = drawn[y * kSize + x];
        }
    }
    std::vector<Rgb> texture(kSize * kSize, kCopyFill);
    for (u32 i = 0; i < test.bytes / 4; ++i) {
        texture[test.destination_offset / 4 + i] = source[test.source_offset / 4 + i];
    }
    Picture expected = Filled(kCopyFill);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            expected[y * kSize + x] = texture[DrawnCopyOffset(test.tiling, x, y) / 4];
        }
    }
    ExpectFrames(writer, {expected});
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ReplayDrawnTargetCopy,
    testing::Values(
        DrawnCopyCase{"LinearWhole", kLinearAligned, kTargetBytes, 0, 0, false, false},
        DrawnCopyCase{"Linear8KiB", kLinearAligned, 8192, 0, 0, false, false},
        DrawnCopyCase{"Linear256Bytes", kLinearAligned, 256, 0, 0, false, false},
        DrawnCopyCase{"TiledWhole", kThinMicroTiled, kTargetBytes, 0, 0, false, false},
        DrawnCopyCase{"Tiled8KiB", kThinMicroTiled, 8192, 0, 0, false, false},
        DrawnCopyCase{"Tiled256Bytes", kThinMicroTiled, 256, 0, 0, false, false},
        DrawnCopyCase{"LinearWholeAfterAFlush", kLinearAligned, kTargetBytes, 0, 0, true, false},
        DrawnCopyCase{"Tiled256BytesAfterAFlush", kThinMicroTiled, 256, 0, 0, true, false},
        DrawnCopyCase{"LinearWholeInASecondSubmission", kLinearAligned, kTargetBytes, 0, 0, false,
                      true},
        DrawnCopyCase{"Tiled8KiBInASecondSubmissionAfterAFlush", kThinMicroTiled, 8192, 0, 0,
                      true, true},
        DrawnCopyCase{"Linear8KiBFrom4KiB", kLinearAligned, 8192, 4096, 4096, false, false},
        DrawnCopyCase{"Linear256BytesFrom2KiB", kLinearAligned, 256, 2048, 2048, false, false},
        DrawnCopyCase{"Tiled8KiBFrom4KiB", kThinMicroTiled, 8192, 4096, 4096, false, false},
        DrawnCopyCase{"Tiled256BytesFrom2KiB", kThinMicroTiled, 256, 2048, 2048, false, false},
        DrawnCopyCase{"Linear8KiBFrom4KiBAfterAFlush", kLinearAligned, 8192, 4096, 4096, true,
                      false},
        DrawnCopyCase{"Tiled8KiBFrom4KiBAfterAFlush", kThinMicroTiled, 8192, 4096, 4096, true,
                      false},
        DrawnCopyCase{"Tiled256BytesFrom2KiBAfterAFlush", kThinMicroTiled, 256, 2048, 2048, true,
                      false},
        DrawnCopyCase{"Linear256BytesFrom2KiBInASecondSubmission", kLinearAligned, 256, 2048,
                      2048, false, true},
        DrawnCopyCase{"LinearAcrossTheEnd", kLinearAligned, 8192, 12288, 4096, false, false},
        DrawnCopyCase{"TiledAcrossTheEnd", kThinMicroTiled, 8192, 12288, 4096, false, false},
        DrawnCopyCase{"TiledAcrossTheEndAfterAFlush", kThinMicroTiled, 8192, 12288, 4096, true,
                      false}),
    [](const testing::TestParamInfo<DrawnCopyCase>& info) { return std::string{info.param.name}; });

// ---- Indexed indirect draws ----

// The draw-argument record of an indexed indirect draw.
struct IndexedRecord {
    u32 index_count;
    u32 instance_count;
    u32 first_index;
    s32 vertex_offset;
    u32 first_instance;
};
static_assert(sizeof(IndexedRecord) == 20);

struct IndirectCase {
    const char* name;
    std::vector<IndexedRecord> records;
    // Which packet draws them: 0 DRAW_INDEX_INDIRECT (one record), 1 its
    // multi form, 2 the count form, which reads its count from memory.
    int form;
    u32 count_in_memory;
};

// Three rectangles, each six 16-bit indices of its own four vertices, drawn
// by argument records from a table that SET_BASE names, the indices from an
// index buffer that INDEX_BASE and INDEX_BUFFER_SIZE give. Each record draws
// the rectangles its first index and count name; a record of no instances
// draws nothing, one of several draws the same place again. One frame per
// case, each the frame's only draws, into a display buffer of its own.
TEST_F(ReplayScene, IndexedIndirectDrawsDrawWhatTheirRecordsName) {
    const std::array<Rect, 3> rects{Rect{4.25f, 4.25f, 28.25f, 20.25f},
                                    Rect{36.25f, 8.25f, 60.25f, 28.25f},
                                    Rect{12.25f, 36.25f, 52.25f, 60.25f}};
    const IndirectCase cases[] = {
        {"one record from the second rectangle on", {{6, 1, 6, 0, 0}}, 0, 0},
        {"several records, one without instances, one of three",
         {{6, 1, 0, 0, 0}, {6, 0, 6, 0, 0}, {6, 3, 12, 0, 0}}, 1, 0},
        {"the first two of three records by the count in memory",
         {{6, 1, 0, 0, 0}, {6, 2, 6, 0, 0}, {6, 1, 12, 0, 0}}, 2, 2},
        {"a record of two rectangles from the second on", {{12, 1, 6, 0, 0}}, 0, 0},
    };
    SceneWriter writer;
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    std::vector<float> vertices;
    std::vector<u16> indices;
    for (u16 r = 0; r < rects.size(); ++r) {
        const std::vector<float> corners = Corners(rects[r]);
        vertices.insert(vertices.end(), corners.begin(), corners.begin() + 8);
        for (const u16 corner : kRectIndices) {
            indices.push_back(static_cast<u16>(4 * r + corner));
        }
    }
    // Something ahead of the indices, so that they do not start a buffer.
    writer.Place(std::vector<u16>{7, 7, 7, 7});
    const u64 index_base = writer.Place(indices, 2);

    std::vector<Picture> expected;
    for (const IndirectCase& test : cases) {
        // The records lie behind a record's worth of something else.
        std::vector<IndexedRecord> table{{99, 99, 99, 99, 99}};
        table.insert(table.end(), test.records.begin(), test.records.end());
        const u64 records = writer.Place(table, 4);
        const u64 count = writer.Place(std::vector<u32>{test.count_in_memory}, 4);
        const u32 data_offset = sizeof(IndexedRecord);
        const u32 max_count = static_cast<u32>(test.records.size());

        const u64 target = writer.AddDisplayBuffer(kBackground);
        Commands dcb = FrameStart(target);
        SetFetchingShaders(writer, dcb, vertices, ps);
        dcb.Packet(PM4ItOpcode::SetBase, {1, Low(records), High(records)})
            .Packet(PM4ItOpcode::IndexBase, {Low(index_base), High(index_base)})
            .Packet(PM4ItOpcode::IndexBufferSize, {static_cast<u32>(indices.size())})
            .Packet(PM4ItOpcode::IndexType, {0});
        switch (test.form) {
        case 0:
            dcb.Built(9, [&](u32* b, u32 n) {
                return sceGnmDrawIndexIndirect(b, n, data_offset, 2, 0, 0, 0);
            });
            break;
        case 1:
            dcb.Built(11, [&](u32* b, u32 n) {
                return sceGnmDrawIndexIndirectMulti(b, n, data_offset, max_count, 2, 0, 0, 0);
            });
            break;
        default:
            dcb.Built(16, [&](u32* b, u32 n) {
                return sceGnmDrawIndexIndirectCountMulti(b, n, data_offset, max_count, count, 2, 0,
                                                         0, 0);
            });
            break;
        }
        writer.AddFrame(dcb, static_cast<u32>(expected.size()));

        Picture picture = Filled(kBackground);
        const std::size_t drawn = test.form == 2 ? test.count_in_memory : test.records.size();
        for (std::size_t i = 0; i < drawn; ++i) {
            const IndexedRecord& record = test.records[i];
            for (u32 index = 0; record.instance_count != 0 && index < record.index_count;
                 index += 6) {
                Paint(picture, rects[(record.first_index + index) / 6], kFlatRgb);
            }
        }
        expected.push_back(std::move(picture));
    }
    ExpectFrames(writer, expected);
}

// What the headless presenter showed of each flip. From the second frame
// on, in a window of the display buffer's size and without sharpening, the
// picture is the flipped frame itself (the first is made before the game's
// picture size is known: see the next test). Without the on-disk pipeline
// cache no warm-up runs, whose progress the overlay would draw over the
// frame.
TEST_F(ReplayScene, ThePresentedPictureOfAFlipIsTheFrame) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    for (int frame = 0; frame < 2; ++frame) {
        Commands dcb = FrameStart(target);
        DrawRect(writer, dcb, Rect{8.25f, 20.25f, 50.25f, 40.25f}, ps);
        writer.AddFrame(dcb);
    }
    writer.Write(folder.Path() / "scene");
    const fs::path presented = folder.Path() / "presented";
    const auto result =
        Replay(folder.Path() / "scene", folder.Path() / "out",
               {"QUARN_RCAS=0", "QUARN_PIPELINE_CACHE=0"}, 120,
               {"--presented-out", presented.string(), "--size", fmt::format("{}x{}", kSize, kSize)});
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
    const std::vector<fs::path> pictures = FramesIn(presented);
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[1].filename(), "frame-0001.png");
    const Picture frame = ReadPng(folder.Path() / "out" / "frame-0001.png");
    ASSERT_NE(frame, Filled(kBackground));
    ExpectPicture(ReadPng(pictures[1]), frame);
}

// The presenter makes its first frame before it knows the shape of the
// game's picture, at 16:9: a square picture fills a 16:9 window stretched.
// Once the first frame is shown, frames take the picture's shape and the
// window shows them letterboxed between black bars.
TEST_F(ReplayScene, TheFirstPresentedFrameIsSixteenByNineAndTheNextLetterboxed) {
    constexpr u32 kWindowWidth = 160;
    constexpr u32 kWindowHeight = 90;
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    for (int frame = 0; frame < 2; ++frame) {
        Commands dcb = FrameStart(target);
        Fill(dcb, target, kSize * kSize * 4, Packed(kClearColour));
        writer.AddFrame(dcb);
    }
    writer.Write(folder.Path() / "scene");
    const fs::path presented = folder.Path() / "presented";
    const auto result = Replay(folder.Path() / "scene", folder.Path() / "out",
                               {"QUARN_RCAS=0", "QUARN_PIPELINE_CACHE=0"}, 120,
                               {"--presented-out", presented.string(), "--size",
                                fmt::format("{}x{}", kWindowWidth, kWindowHeight)});
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
    const std::vector<fs::path> pictures = FramesIn(presented);
    ASSERT_EQ(pictures.size(), 2u);
    // The colour the presenter shows of the flipped frame, read where both
    // pictures hold it.
    const Picture first = ReadPng(pictures[0], kWindowWidth, kWindowHeight);
    ASSERT_FALSE(first.empty());
    const Rgb shown = first[(kWindowHeight / 2) * kWindowWidth + kWindowWidth / 2];
    ASSERT_NE(shown, (Rgb{0, 0, 0}));
    ExpectPicture(first, Picture(kWindowWidth * kWindowHeight, shown), kWindowWidth);
    Picture letterboxed(kWindowWidth * kWindowHeight, Rgb{0, 0, 0});
    constexpr u32 kLeft = (kWindowWidth - kWindowHeight) / 2;
    for (u32 y = 0; y < kWindowHeight; ++y) {
        for (u32 x = kLeft; x < kLeft + kWindowHeight; ++x) {
            letterboxed[y * kWindowWidth + x] = shown;
        }
    }
    ExpectPicture(ReadPng(pictures[1], kWindowWidth, kWindowHeight), letterboxed, kWindowWidth);
}

// A frame file that cannot be written whole (a full disk: the file is a link
// to /dev/full) ends the replay with a failure that names the file.
TEST_F(ReplayScene, AFrameThatCannotBeWrittenFailsTheReplay) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    Commands dcb = FrameStart(target);
    Fill(dcb, target, kSize * kSize * 4, Packed(kClearColour));
    writer.AddFrame(dcb);
    writer.Write(folder.Path() / "scene");
    const fs::path out = folder.Path() / "out";
    fs::create_directories(out);
    fs::create_symlink("/dev/full", out / "frame-0000.png");

    const auto result = Replay(folder.Path() / "scene", out);
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_NE(result.status, 0) << result.out;
    EXPECT_NE(result.err.find("quarn-host: replay: " + (out / "frame-0000.png").string() +
                              " cannot be written: No space left on device\n"),
              std::string::npos)
        << result.err;
    // A part-written frame file is removed, but only a file of the replay's
    // own: the link and the device it names stay.
    EXPECT_TRUE(fs::is_symlink(out / "frame-0000.png"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// A fast clear: the target has colour metadata and its clear colour in the
// registers; a fill of the metadata after a first rectangle clears the whole
// target, the second rectangle lands on the clear colour, and the eliminate
// pass leaves the result in memory.
TEST_F(ReplayScene, FastClearThroughTheColourMetadata) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 cmask = writer.Reserve(0x1000, 0x1000);
    const u64 ps = writer.PlaceShader(kFlatPixelShader, 0x5CE0002);
    const Rect first{4.25f, 4.25f, 28.25f, 28.25f};
    const Rect second{32.25f, 36.25f, 60.25f, 52.25f};
    const Rect whole{0.0f, 0.0f, kSize, kSize};
    constexpr u32 kFastClear = 1u << 13;
    Commands dcb = FrameStart(target);
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x31C, (10u << 2) | kFastClear})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x31F, static_cast<u32>(cmask >> 8), 0, 0, 0, Packed(kClearColour), 0});
    DrawRect(writer, dcb, first, ps);
    Fill(dcb, cmask, 0x100, 0);
    DrawRect(writer, dcb, second, ps);
    // The eliminate pass: colour mode 2 over the whole target.
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (2u << 4)});
    DrawRect(writer, dcb, whole, ps);
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)});
    writer.AddFrame(dcb);

    Picture expected = Filled(kClearColour);
    Paint(expected, second, kFlatRgb);
    ExpectFrames(writer, {expected});
}

struct StoredFastClearCase {
    const char* name;
    // The target's number type in CB_COLOR0_INFO bits 8-10.
    u32 number_type;
    Rgb bytes;
};

// A fast clear leaves the clear word's bytes in the target, whether the first
// pass on the target clears it (frame 0) or the eliminate pass does with no
// pass in between (frame 1). An sRGB target's memory holds the encoded bytes,
// and those are what the game puts in the clear words; a rectangle of 0 and 1
// channels, which both encodings store alike, is drawn into the first pass.
TEST_F(ReplayScene, FastClearStoresTheClearWordBytesOfEveryNumberType) {
    const StoredFastClearCase cases[] = {
        {"unorm", 0, {0x80, 0x40, 0xC0}},
        {"srgb", 6, {0x80, 0x40, 0xC0}},
        {"srgb near black and white", 6, {0x05, 0x20, 0xFE}},
        {"srgb black", 6, {0x00, 0x00, 0x00}},
        {"srgb white", 6, {0xFF, 0xFF, 0xFF}},
    };
    const Rect first{4.25f, 4.25f, 28.25f, 28.25f};
    const Rect second{32.25f, 36.25f, 60.25f, 52.25f};
    const Rect whole{0.0f, 0.0f, kSize, kSize};
    const Colour drawn{0.0f, 1.0f, 1.0f, 1.0f};
    constexpr u32 kFastClear = 1u << 13;
    for (const StoredFastClearCase& test : cases) {
        SCOPED_TRACE(test.name);
        SceneWriter writer;
        const u64 target = writer.AddDisplayBuffer(kBackground);
        const u64 cmask = writer.Reserve(0x1000, 0x1000);
        const u64 ps = writer.PlaceShader(kUserColourPixelShader, 0x5CE0041);
        const auto frame = [&](bool draw_after_clear) {
            Commands dcb = FrameStart(target);
            dcb.Packet(PM4ItOpcode::SetContextReg,
                       {0x31C, (10u << 2) | (test.number_type << 8) | kFastClear})
                .Packet(PM4ItOpcode::SetContextReg,
                        {0x31F, static_cast<u32>(cmask >> 8), 0, 0, 0, Packed(test.bytes), 0});
            SetColour(dcb, drawn);
            DrawRect(writer, dcb, first, ps, 4);
            Fill(dcb, cmask, 0x100, 0);
            if (draw_after_clear) {
                DrawRect(writer, dcb, second, ps, 4);
            }
            dcb.Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (2u << 4)});
            DrawRect(writer, dcb, whole, ps, 4);
            dcb.Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)});
            writer.AddFrame(dcb);
        };
        frame(true);
        frame(false);

        Picture cleared_then_drawn = Filled(test.bytes);
        Paint(cleared_then_drawn, second, ToRgb(drawn));
        fs::remove_all(folder.Path() / "out");
        ExpectFrames(writer, {cleared_then_drawn, Filled(test.bytes)});
    }
}

// Colour target `index` at `address`: 8_8_8_8 unorm, linear aligned, with
// 2^`log2_samples` samples.
void SetTarget(Commands& dcb, u32 index, u64 address, u32 log2_samples) {
    dcb.Packet(PM4ItOpcode::SetContextReg,
               {0x318 + 15 * index, static_cast<u32>(address >> 8), kSize / 8 - 1,
                kSize * kSize / 64 - 1, 0, 10u << 2, 8u | log2_samples << 12 | log2_samples << 15});
}

// The standard positions of four samples within a pixel.
constexpr std::array<std::array<float, 2>, 4> kFourSamples{
    {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}}};

// A rectangle drawn into a 4-sample target, its edges on half pixels so that
// edge pixels have two of their samples covered and corner pixels one or
// three; the samples resolved into the display buffer are their mean.
TEST_F(ReplayScene, FourSampleTargetResolved) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 samples = writer.Reserve(kSize * kSize * 4 * 4, 0x10000);
    const u64 ps = writer.PlaceShader(kUserColourPixelShader, 0x5CE0041);
    const Rect whole{0.0f, 0.0f, kSize, kSize};
    const Rect rect{8.5f, 16.5f, 40.5f, 50.5f};
    const Colour background{0.25f, 0.5f, 0.75f, 1.0f};
    const Colour colour{1.0f, 0.125f, 0.0f, 1.0f};
    Commands dcb = FrameStart(target);
    // The viewport without its quarter-pixel offset, so that it covers every
    // sample of the target; the rectangles are given a quarter pixel further
    // to land where they are named.
    dcb.Packet(PM4ItOpcode::SetContextReg,
               {0x10F, F(kViewportScale), F(kSize / 2), F(kViewportScale), F(kSize / 2), F(1.0f),
                F(0.0f)});
    const float shift = kViewportOffset - kSize / 2;
    const auto shifted = [&](const Rect& r) {
        return Rect{r.x0 + shift, r.y0 + shift, r.x1 + shift, r.y1 + shift};
    };
    SetTarget(dcb, 0, samples, 2);
    SetColour(dcb, background);
    DrawRect(writer, dcb, shifted(whole), ps, 4);
    SetColour(dcb, colour);
    DrawRect(writer, dcb, shifted(rect), ps, 4);
    // The resolve: target 0's samples into target 1, the display buffer.
    SetTarget(dcb, 1, target, 0);
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFF, 0xFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (3u << 4)})
        .Built(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    writer.AddFrame(dcb);

    const Rgb inside = ToRgb(colour);
    const Rgb outside = ToRgb(background);
    Picture expected(kSize * kSize);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            u32 covered = 0;
            for (const auto& [sx, sy] : kFourSamples) {
                const float px = static_cast<float>(x) + sx;
                const float py = static_cast<float>(y) + sy;
                covered += px > rect.x0 && px < rect.x1 && py > rect.y0 && py < rect.y1 ? 1 : 0;
            }
            for (int c = 0; c < 3; ++c) {
                const float mean = (covered * inside[c] + (4 - covered) * outside[c]) / 4.0f;
                expected[y * kSize + x][c] = static_cast<u8>(mean + 0.5f);
            }
        }
    }
    ExpectFrames(writer, {expected});
}

// The game's velocity pass: its constants in the buffer whose V# is in
// user data s[0:3]; the first four are drawn.
constexpr const char* kVelocityPixelShader = R"(
s_buffer_load_dwordx4 s[4:7], s[0:3], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v0, s4
v_mov_b32 v1, s5
v_mov_b32 v2, s6
v_mov_b32 v3, s7
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";
constexpr u64 kVelocityShaderHash = 0x5CE0070;

// The game host reads the camera yaw through the runtime's export while
// frames are drawn: none before the velocity pass first runs, then the yaw
// of the view direction in its constants.
TEST_F(ReplayScene, TheVelocityPassGivesTheHostTheCameraYaw) {
    SceneWriter writer;
    const u64 target = writer.AddDisplayBuffer(kBackground);
    const u64 ps = writer.PlaceShader(kVelocityPixelShader, kVelocityShaderHash);
    const Colour colour{0.25f, 0.5f, 0.75f, 1.0f};
    const Rect rect{8.25f, 16.25f, 40.25f, 48.25f};
    writer.AddFrame(FrameStart(target));
    for (const float yaw : {30.0f, -45.0f}) {
        // The view direction's y and x in the third column of the transform.
        std::vector<float> constants(64, 0.0f);
        std::copy(colour.begin(), colour.end(), constants.begin());
        constants[9] = -1.0f;
        constants[14] = std::sin(yaw / 57.29578f);
        constants[22] = std::cos(yaw / 57.29578f);
        const u64 block = writer.Place(constants);
        const AmdGpu::Buffer sharp = RawBuffer(block, static_cast<u32>(constants.size() * 4));
        std::array<u32, 4> words{};
        std::memcpy(words.data(), &sharp, sizeof(sharp));
        Commands dcb = FrameStart(target);
        SetPixelUserData(dcb, {words[0], words[1], words[2], words[3]});
        DrawRect(writer, dcb, rect, ps, 4);
        writer.AddFrame(dcb);
    }

    Picture drawn = Filled(kBackground);
    Paint(drawn, rect, ToRgb(colour));
    const auto result =
        ExpectFrames(writer, {Filled(kBackground), drawn, drawn},
                     {fmt::format("QUARN_VELOCITY_PS={:x}", kVelocityShaderHash)});
    std::size_t at = 0;
    for (const char* line : {"Replay: no camera yaw after frame 0\n",
                             "Replay: camera yaw 30.000 after frame 1\n",
                             "Replay: camera yaw -45.000 after frame 2\n"}) {
        at = result.out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << result.out;
    }
}

// ---- Camera motion's debug overlay ----

constexpr u32 kOverlaySkyColumns = 8;
constexpr float kOverlaySceneDepth = 0.75f;
constexpr std::array<float, 4> kOverlayProj{1.5f, 2.0f, 1.0f, -1.0f};
constexpr float kOverlayStep = 0.25f;

// The game's camera block of frame `frame`: the camera moves left by a step
// a frame.
std::vector<float> OverlayCameraBlock(u32 frame) {
    std::vector<float> c(216, 0.0f);
    c[0] = 3000.0f;
    c[1] = 1.0f / 3000.0f;
    c[4] = static_cast<float>(kSize);
    c[5] = static_cast<float>(kSize);
    const float at = -kOverlayStep * static_cast<float>(frame);
    for (u32 row = 0; row < 3; ++row) {
        c[8 + row * 5] = 1.0f;
        c[180 + row * 5] = 1.0f;
    }
    c[11] = at;
    c[183] = -at;
    c[52] = kOverlayProj[0];
    c[57] = kOverlayProj[1];
    c[62] = kOverlayProj[2];
    c[63] = kOverlayProj[3];
    return c;
}

std::array<u8, 4> OverlayPattern(u32 frame, u32 x, u32 y) {
    return {static_cast<u8>(x * 4 + frame * 40), static_cast<u8>(y * 3 + frame * 7),
            static_cast<u8>((x * y + frame * 11) & 0xFF), 0xFF};
}

// The motion of a pixel through the camera (none for the sky), in pixels, as
// the overlay's shader computes it.
std::array<float, 2> OverlayMotion(u32 x, u32 y) {
    const float depth = x < kOverlaySkyColumns ? 1.0f : kOverlaySceneDepth;
    const float size = static_cast<float>(kSize);
    const bool sky = depth >= 1.0f;
    const auto& p = kOverlayProj;
    const float u = (x + 0.5f) / size;
    const float v = (y + 0.5f) / size;
    const float z = sky ? 1.0f : p[3] / std::min(depth - p[2], -1e-8f);
    const float vx = (2 * u - 1) * z / p[0];
    const float vy = (1 - 2 * v) * z / p[1];
    // The previous camera stood a step to the right.
    const float px = vx + (sky ? 0.0f : kOverlayStep);
    const float ex = px * p[0] / std::max(z, 1e-4f);
    const float ey = vy * p[1] / std::max(z, 1e-4f);
    return {(0.5f * ex + 0.5f - u) * size, (0.5f - 0.5f * ey - v) * size};
}

// The overlay's tint of the motion through the camera, as its shader does it.
Rgb MotionTinted(const std::array<u8, 4>& texel, u32 x, u32 y) {
    const bool sky = x < kOverlaySkyColumns;
    const auto [mx, my] = OverlayMotion(x, y);
    const std::array<float, 3> tint = sky ? std::array{0.0f, 0.0f, 0.3f}
                                          : std::array{0.5f + mx / 128, 0.5f + my / 128, 0.5f};
    Rgb out;
    for (int c = 0; c < 3; ++c) {
        out[c] = Unorm8(texel[c] / 255.0f * 0.25f + tint[c] * 0.75f);
    }
    return out;
}

// Each frame: a G-buffer pass of five targets and a depth target offering
// the camera block, a composite pass into an image of its own, and the
// display pass copying that image into the display buffer. At the display
// pass the frame before ends and the overlay draws over the composite.
// Frame f composites OverlayPattern(f).
void WriteOverlayScene(SceneWriter& writer, u32 frames) {
    const std::array displays{writer.AddDisplayBuffer(kBackground),
                              writer.AddDisplayBuffer(kBackground)};
    const u64 composite = writer.PlacePixels(kBackground);
    std::array<u64, 5> gbuffer{};
    for (u64& target : gbuffer) {
        target = writer.PlacePixels(kBackground);
    }
    const u64 depth = writer.Reserve(kSize * kSize * 4, 0x10000);
    for (u32 i = 0; i < kSize * kSize; ++i) {
        const float one = 1.0f;
        std::memcpy(writer.At(depth + i * 4), &one, 4);
    }
    const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
    const u64 depth_vs = writer.PlaceShader(kDepthVertexShader, 0x5CE0040);
    const u64 gbuffer_ps = writer.PlaceShader(kGBufferPixelShader, 0x5CE0080);
    const u64 copy_ps = writer.PlaceShader(kCopyPixelShader, 0x5CE0081);
    const Rect scene{static_cast<float>(kOverlaySkyColumns) + 0.25f, 0.25f, 64.25f, 64.25f};
    const Rect whole{0.25f, 0.25f, 64.25f, 64.25f};
    const auto texture = [&](u64 address) {
        const std::array<u32, 8> words = TextureWords(address, kSize, kLinearAligned);
        return std::vector<u32>(words.begin(), words.end());
    };

    for (u32 frame = 0; frame < frames; ++frame) {
        const u64 pattern = writer.Reserve(kSize * kSize * 4, 0x100);
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                const auto texel = OverlayPattern(frame, x, y);
                std::memcpy(writer.At(pattern + (y * kSize + x) * 4), texel.data(), 4);
            }
        }
        const std::vector<float> camera = OverlayCameraBlock(frame);
        const AmdGpu::Buffer block = RawBuffer(writer.Place(camera), 864);
        std::array<u32, 4> block_words{};
        std::memcpy(block_words.data(), &block, sizeof(block));

        Commands dcb = FrameStart(composite);
        // The G-buffer pass: depth always written, five targets.
        for (u32 i = 0; i < gbuffer.size(); ++i) {
            SetTarget(dcb, i, gbuffer[i], 0);
        }
        constexpr u32 kDepth1DThin = 5;
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFFFFF, 0xFFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x10, 3u | kDepth1DThin << 20, 0, Low(depth >> 8),
                                                 Low(depth >> 8), Low(depth >> 8), Low(depth >> 8)})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x16, (kSize / 8 - 1) | (kSize / 8 - 1) << 11, kSize * kSize / 64 - 1})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, (1u << 1) | (1u << 2) | (7u << 4)});
        const u32 vs_regs[7] = {static_cast<u32>(depth_vs >> 8), 0, 2, 7u << 1, 0, 0, 0};
        // Five 32-bit four-channel exports.
        const u32 ps_regs[12] = {static_cast<u32>(gbuffer_ps >> 8), 0, 2, 4u << 1, 0, 0x99999,
                                 0, 0, 0, 0, 0, 0xFFFFF};
        dcb.Built(29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
        dcb.Built(40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
        const u64 positions = writer.Place(Corners(scene));
        const AmdGpu::Buffer sharp = PositionBuffer(positions, 5);
        const u64 table = writer.Place(&sharp, sizeof(sharp));
        dcb.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, Low(table), High(table), Low(fetch),
                                           High(fetch), F(kOverlaySceneDepth)});
        SetPixelUserData(dcb, {block_words[0], block_words[1], block_words[2], block_words[3]});
        DrawIndexed(writer, dcb, kRectIndices);

        // The composite pass: no depth, one target.
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x10, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF});
        SetTarget(dcb, 0, composite, 0);
        const std::vector<u32> pattern_words = texture(pattern);
        SetFetchingShaders(writer, dcb, Corners(whole), copy_ps, 8, kPositionXY);
        SetPixelUserData(dcb, {pattern_words[0], pattern_words[1], pattern_words[2],
                               pattern_words[3], pattern_words[4], pattern_words[5],
                               pattern_words[6], pattern_words[7]});
        DrawIndexed(writer, dcb, kRectIndices);

        // The display pass.
        const u32 flip = frame % 2;
        SetTarget(dcb, 0, displays[flip], 0);
        const std::vector<u32> composite_words = texture(composite);
        SetFetchingShaders(writer, dcb, Corners(whole), copy_ps, 8, kPositionXY);
        SetPixelUserData(dcb, {composite_words[0], composite_words[1], composite_words[2],
                               composite_words[3], composite_words[4], composite_words[5],
                               composite_words[6], composite_words[7]});
        DrawIndexed(writer, dcb, kRectIndices);
        writer.AddFrame(dcb, flip);
    }
}

// Frame f shown unchanged.
Picture OverlayPatternShown(u32 frame) {
    Picture shown(kSize * kSize);
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const auto texel = OverlayPattern(frame, x, y);
            shown[y * kSize + x] = Rgb{texel[0], texel[1], texel[2]};
        }
    }
    return shown;
}

// The first frame start (at frame 0's display pass) turns the motion on, a
// new configuration that drops the cameras seen so far: frame 1 brings the
// first usable camera, frame 2 the first with one before it.
TEST_F(ReplayScene, TheCameraMotionOverlayTintsTheFrameByItsMotion) {
    constexpr u32 kFrames = 3;
    SceneWriter writer;
    WriteOverlayScene(writer, kFrames);
    std::vector<Picture> expected{OverlayPatternShown(0), OverlayPatternShown(1)};
    for (u32 frame = 2; frame < kFrames; ++frame) {
        Picture shown(kSize * kSize);
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                shown[y * kSize + x] = MotionTinted(OverlayPattern(frame, x, y), x, y);
            }
        }
        expected.push_back(shown);
    }
    const auto result = ExpectFrames(writer, expected, {"QUARN_DEBUG_MOTION=1"});
    EXPECT_NE(result.out.find("GPU: camera motion debug overlay on\n"), std::string::npos)
        << result.out;
}

// The host's view bits choose the overlay's picture. Bit 22: the frame before,
// fetched through the motion (black at the first overlay, which has no frame
// before; black where the motion leads outside). Bits 20 and 23: the lowest
// chooses the raw depth (the fraction of four times it in red, itself in
// green).
TEST_F(ReplayScene, TheHostViewBitsChooseTheOverlaysPicture) {
    constexpr u32 kFrames = 4;
    const auto fetched = [](u32 frame) {
        // The upscaler's jitter phase of each frame (none before the first
        // frame start); the fetch follows its change since the frame before.
        const auto jitter = UpscalerReferences::Jitter(frame);
        const auto previous =
            frame > 1 ? UpscalerReferences::Jitter(frame - 1) : std::array<float, 2>{};
        Picture shown(kSize * kSize);
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                const auto [mx, my] = OverlayMotion(x, y);
                const int px =
                    static_cast<int>(std::floor(x + 0.5f + mx + previous[0] - jitter[0]));
                const int py =
                    static_cast<int>(std::floor(y + 0.5f + my + previous[1] - jitter[1]));
                const bool inside = px >= 0 && py >= 0 && px < int(kSize) && py < int(kSize);
                const auto texel = inside ? OverlayPattern(frame - 1, px, py) : std::array<u8, 4>{};
                shown[y * kSize + x] = Rgb{texel[0], texel[1], texel[2]};
            }
        }
        return shown;
    };
    const auto depth = [](u32) {
        Picture shown(kSize * kSize);
        for (u32 i = 0; i < shown.size(); ++i) {
            const float d = i % kSize < kOverlaySkyColumns ? 1.0f : kOverlaySceneDepth;
            shown[i] = Rgb{Unorm8(4 * d - std::floor(4 * d)), Unorm8(d), 0};
        }
        return shown;
    };
    const struct {
        const char* name;
        u64 host_mask;
        std::function<Picture(u32)> overlaid;
        Picture first_overlay;
    } cases[] = {
        {"previous frame (bit 22)", 1ull << 22, fetched, Picture(kSize * kSize, Rgb{0, 0, 0})},
        {"raw depth (bits 20 and 23)", 1ull << 20 | 1ull << 23, depth, depth(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SceneWriter writer;
        WriteOverlayScene(writer, kFrames);
        writer.scene["host_mask"] = c.host_mask;
        std::vector<Picture> expected{OverlayPatternShown(0), OverlayPatternShown(1),
                                      c.first_overlay};
        for (u32 frame = 3; frame < kFrames; ++frame) {
            expected.push_back(c.overlaid(frame));
        }
        ExpectFrames(writer, expected, {"QUARN_DEBUG_MOTION=1"});
    }
}

std::size_t Count(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// A frame wider than the overlay's buffers hold: a G-buffer pass offering the
// camera and a display pass, both on 3848x8 targets (a linear target is as wide
// as its pitch, a multiple of 8). The overlay leaves every frame alone and says
// so once.
TEST_F(ReplayScene, TheOverlayLeavesAFrameWiderThanItsBuffersAloneWithOneLine) {
    constexpr u32 kWide = 3848;
    constexpr u32 kHigh = 8;
    constexpr u32 kFrames = 3;
    const u32 pitch_tiles = kWide / 8 - 1;
    const u32 slice_tiles = kWide * kHigh / 64 - 1;
    const u32 bytes = kWide * kHigh * 4;
    SceneWriter writer;
    std::array<u64, 2> displays{};
    for (u64& display : displays) {
        display = writer.Reserve(bytes, 0x10000);
        writer.scene["display_buffers"].push_back({{"address", display},
                                                   {"width", kWide},
                                                   {"height", kHigh},
                                                   {"pitch", kWide},
                                                   {"pixel_format", kPixelFormatA8B8G8R8Srgb},
                                                   {"tiling", kTilingLinear}});
    }
    std::array<u64, 5> gbuffer{};
    for (u64& target : gbuffer) {
        target = writer.Reserve(bytes, 0x10000);
    }
    const u64 depth = writer.Reserve(bytes, 0x10000);
    const u64 fetch = writer.PlaceFetchShader(kFetchShader, 0x5CE0010);
    const u64 depth_vs = writer.PlaceShader(kDepthVertexShader, 0x5CE0040);
    const u64 gbuffer_ps = writer.PlaceShader(kGBufferPixelShader, 0x5CE0080);
    const u64 colour_ps = writer.PlaceShader(kUserColourPixelShader, 0x5CE0082);
    const std::vector<float> whole{-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, -1.0f};
    // A linear 8_8_8_8 unorm target.
    const auto set_target = [&](Commands& dcb, u32 index, u64 address) {
        dcb.Packet(PM4ItOpcode::SetContextReg,
                   {0x318 + 15 * index, static_cast<u32>(address >> 8), pitch_tiles, slice_tiles,
                    0, 10u << 2, 8});
    };
    const Colour colour{0.5f, 0.25f, 1.0f, 1.0f};

    for (u32 frame = 0; frame < kFrames; ++frame) {
        const std::vector<float> camera = OverlayCameraBlock(frame);
        const AmdGpu::Buffer block = RawBuffer(writer.Place(camera), 864);
        std::array<u32, 4> block_words{};
        std::memcpy(block_words.data(), &block, sizeof(block));

        Commands dcb;
        dcb.Built(256, [](u32* b, u32 n) {
            return sceGnmDrawInitDefaultHardwareState(b, n) == n ? 0 : -1;
        });
        const u32 size = kWide | kHigh << 16;
        const u32 no_offset = 1u << 31;
        const float half_wide = kWide / 2.0f;
        const float half_high = kHigh / 2.0f;
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, size})
            .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, size, 0xFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, size})
            .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, size})
            .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
            .Packet(PM4ItOpcode::SetContextReg, {0x10F, F(half_wide), F(half_wide), F(half_high),
                                                 F(half_high), F(1.0f), F(0.0f)})
            .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
            .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
            .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
            .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});

        // The G-buffer pass: five targets and a depth target.
        for (u32 i = 0; i < gbuffer.size(); ++i) {
            set_target(dcb, i, gbuffer[i]);
        }
        constexpr u32 kDepth1DThin = 5;
        dcb.Packet(PM4ItOpcode::SetContextReg,
                   {0x10, 3u | kDepth1DThin << 20, 0, Low(depth >> 8), Low(depth >> 8),
                    Low(depth >> 8), Low(depth >> 8)})
            .Packet(PM4ItOpcode::SetContextReg, {0x16, pitch_tiles, slice_tiles});
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFFFFF, 0xFFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, (1u << 1) | (1u << 2) | (7u << 4)});
        const u32 vs_regs[7] = {static_cast<u32>(depth_vs >> 8), 0, 2, 7u << 1, 0, 0, 0};
        const u32 ps_regs[12] = {static_cast<u32>(gbuffer_ps >> 8), 0, 2, 4u << 1, 0, 0x99999,
                                 0, 0, 0, 0, 0, 0xFFFFF};
        dcb.Built(29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
        dcb.Built(40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
        const u64 positions = writer.Place(whole);
        const AmdGpu::Buffer sharp = PositionBuffer(positions, 5);
        const u64 table = writer.Place(&sharp, sizeof(sharp));
        dcb.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, Low(table), High(table), Low(fetch),
                                           High(fetch), F(kOverlaySceneDepth)});
        SetPixelUserData(dcb, {block_words[0], block_words[1], block_words[2], block_words[3]});
        DrawIndexed(writer, dcb, kRectIndices);

        // The display pass: one colour over the frame.
        dcb.Packet(PM4ItOpcode::SetContextReg, {0x10, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x200, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF});
        const u32 flip = frame % 2;
        set_target(dcb, 0, displays[flip]);
        SetFetchingShaders(writer, dcb, whole, colour_ps, 4);
        SetColour(dcb, colour);
        DrawIndexed(writer, dcb, kRectIndices);
        writer.AddFrame(dcb, flip);
    }
    writer.Write(folder.Path() / "scene");
    const auto result =
        Replay(folder.Path() / "scene", folder.Path() / "out", {"QUARN_DEBUG_MOTION=1"});
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("DebugUtilsCallback"), std::string::npos) << result.err;
    EXPECT_EQ(Count(result.out, "overlay skipped"), 1u) << result.out;
    EXPECT_EQ(Count(result.out, "Camera motion: overlay skipped (frame 3848x8 larger than "
                                "3840x2160)\n"),
              1u)
        << result.out;
    const std::vector<fs::path> frames = FramesIn(folder.Path() / "out");
    ASSERT_EQ(frames.size(), kFrames);
    const Picture flat(std::size_t{kWide} * kHigh, Rgb{Unorm8(colour[0]), Unorm8(colour[1]),
                                                        Unorm8(colour[2])});
    for (const fs::path& frame : frames) {
        SCOPED_TRACE(frame.string());
        ExpectPicture(ReadPng(frame, kWide, kHigh), flat);
    }
}

} // namespace
