// Broken image and sampler descriptors injected at binding time
// (QUARN_TEST_GARBAGE_SLOT, QUARN_TEST_GARBAGE_TSHARP, read once per process)
// with the texture-binding thread running: every draw through the command
// processor still binds and records, and the validation layer stays silent.
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace Vulkan {
namespace {

using PipelineCacheTest::kCoveringVertexShader;

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;
using DrawTest::F;
using DrawTest::kTarget;

using Pixel = std::array<float, 4>;
// Program hashes of the pixel stages, one per draw.
constexpr u64 kFirstPixelHash = 0x6A7B00;


// Samples the T# in s[0:7] with the S# in s[8:11]; alpha 1 marks the pixel drawn.
const char* const kSampleWithAlphaOne = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0.5
image_sample v[0:3], v[0:1], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
v_mov_b32 v3, 1.0
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

// Draws several times in one command stream, each time with a pixel shader hash of its own, so
// that a fault can be aimed at a single draw. The fault settings are read once per process, so
// each test needs a process to itself.
class RasterizerDescriptorFaultDrawTest : public RasterizerTest {
protected:
    // Takes the place of SetUp. The variables have to be set before the base set-up makes the
    // rasterizer; a null argument leaves its variable as it is.
    void SetUpWith(const char* slots, const char* tsharps) {
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        setenv("QUARN_TEXTURE_HELPER", "1", 1);
        if (slots != nullptr) {
            setenv("QUARN_TEST_GARBAGE_SLOT", slots, 1);
        }
        if (tsharps != nullptr) {
            setenv("QUARN_TEST_GARBAGE_TSHARP", tsharps, 1);
        }
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
    // Empty because gtest runs it before the test body, when the test has not yet chosen its
    // faults. The body calls SetUpWith instead.
    void SetUp() override {}

    // One draw per pixel stage hash into a target of its own; returns what
    // each target holds after the fence.
    std::vector<std::vector<Pixel>> DrawEach(u32 draws) {
        const u64 texture = Host::AllocateGuest(0x10000, 0x10000);
        for (u32 i = 0; i < kTarget * kTarget; ++i) {
            const std::array<u8, 4> texel{0x40, 0x80, 0xC0, 0xFF};
            std::memcpy(reinterpret_cast<void*>(texture + i * 4), texel.data(), 4);
        }
        AmdGpu::Image sharp = PipelineCacheTest::MakeTexture(texture, 0);
        // The T# fills dwords 0 to 7 and the S# in 8 to 11 stays zero, matching s[0:7] and s[8:11]
        // in the shader. These descriptors are valid; they are broken only at binding time.
        std::array<u32, 12> user_data{};
        std::memcpy(user_data.data(), &sharp, sizeof(sharp));

        Stream stream;
        const u32 whole = kTarget | kTarget << 16;
        const u32 no_offset = 1u << 31;
        // The first dword of each packet is a register offset and the rest go to consecutive
        // registers: {0xB4, 0.0, 1.0} sets 0xB4 and 0xB5. This state is sent once and holds for
        // all the draws that follow.
        stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x10F, F(kTarget / 2.0f), F(kTarget / 2.0f), F(kTarget / 2.0f), F(kTarget / 2.0f),
                     F(1.0f), F(0.0f)})
            .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
            .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
            .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
            .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
            .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
        const u64 vs = PlaceShader(kCoveringVertexShader, 0x6A7AFF);
        // Program addresses are given in units of 256 bytes, hence the shift; the pixel stage
        // below does the same.
        const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
        AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });

        std::vector<u64> targets;
        for (u32 k = 0; k < draws; ++k) {
            const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Pixel), 0x10000);
            // Zero alpha means not drawn, since the shader exports alpha 1.
            std::memset(reinterpret_cast<void*>(target), 0, kTarget * kTarget * sizeof(Pixel));
            targets.push_back(target);
            // Pitch and slice are counted in 8 by 8 tiles, minus one: a target 64 wide would give
            // 7 and 63. The target's side therefore has to be a multiple of 8.
            stream.Packet(PM4ItOpcode::SetContextReg,
                          {0x318, static_cast<u32>(target >> 8), kTarget / 8 - 1,
                           kTarget * kTarget / 64 - 1, 0, (14u << 2) | (7u << 8), 8});
            // The code is the same each time and only the hash differs, which is what lets a slot
            // entry name one draw.
            const u64 ps = PlaceShader(kSampleWithAlphaOne, kFirstPixelHash + k);
            const u32 position_xy = (1u << 8) | (1u << 9);
            const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 12u << 1, 0, 9,
                                     position_xy, position_xy, 0, 0, 0, 0xF};
            AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
            const auto& d = user_data;
            stream.Packet(PM4ItOpcode::SetShReg, {0x0C, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                                                  d[7], d[8], d[9], d[10], d[11]});
            AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
        }
        // All draws go in one submission, so a draw that broke the recording would also spoil the
        // targets of the others.
        return SubmitAndReadTargets(std::move(stream), targets, kTarget * kTarget);
    }

    // Every pixel of every target was drawn with finite colour.
    static void ExpectDrawn(const std::vector<std::vector<Pixel>>& drawn) {
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            for (std::size_t i = 0; i < drawn[k].size(); ++i) {
                // An exact comparison is right here: alpha is a constant in the shader and does
                // not depend on what was sampled.
                EXPECT_EQ(drawn[k][i][3], 1.0f) << "draw " << k << " pixel " << i;
                for (u32 c = 0; c < 3; ++c) {
                    // A broken descriptor may sample any colour, so the value is left open and
                    // only infinities and NaN are ruled out.
                    EXPECT_TRUE(std::isfinite(drawn[k][i][c])) << "draw " << k << " pixel " << i;
                }
            }
        }
    }
};

// Each mode breaks the T# of one draw's pixel stage. The last four keep a
// valid image whose view type or number class is not the 2D float image the
// shader declares: it is bound as a null image of the declared kind.
TEST_F(RasterizerDescriptorFaultDrawTest, ImageSlotModesStillDraw) {
    struct Case {
        const char* mode;
        const char* null_reason; // the one-line report, when the mode always makes one
    };
    constexpr const char* kNotDeclared =
        "rejected, not the image type or number class the shader declares";
    // The position in this list is the draw's number and is added to kFirstPixelHash. The first
    // four modes have no reason to look for, since they do not always lead to a null image.
    const std::array<Case, 8> cases{{
        {"unmapped", nullptr},
        {"float", nullptr},
        {"shift", nullptr},
        {"random", nullptr},
        {"type3d", kNotDeclared},
        {"cube", kNotDeclared},
        {"msaa", kNotDeclared},
        {"int", kNotDeclared},
    }};
    std::string slots;
    for (u32 k = 0; k < cases.size(); ++k) {
        char entry[64];
        // Entries are joined with commas, as in "6a7b00:t0:unmapped,6a7b01:t0:float".
        std::snprintf(entry, sizeof(entry), "%s%llx:t0:%s", k == 0 ? "" : ",",
                      static_cast<unsigned long long>(kFirstPixelHash + k), cases[k].mode);
        slots += entry;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SetUpWith(slots.c_str(), nullptr);
    const std::vector<std::vector<Pixel>> drawn = DrawEach(cases.size());
    // Both captures end before the first check, so that gtest's own failure messages are not
    // swallowed.
    const std::string reported = testing::internal::GetCapturedStderr();
    const std::string printed = ::Test::CapturedStdout();
    ExpectDrawn(drawn);
    for (u32 k = 0; k < cases.size(); ++k) {
        const auto hash = static_cast<unsigned long long>(kFirstPixelHash + k);
        char line[160];
        // The hash is padded to eight digits here, "006a7b00", unlike in the slot entries. The
        // closing newline keeps "binding 1" from also matching "binding 10".
        std::snprintf(line, sizeof(line), "GPU test: broken T# 0 of shader %08llx, binding 1\n",
                      hash);
        EXPECT_NE(printed.find(line), std::string::npos) << cases[k].mode << "\n" << printed;
        if (cases[k].null_reason != nullptr) {
            std::snprintf(line, sizeof(line), "GPU: null image for shader %08llx slot 0 (sampled, ",
                          hash);
            const std::size_t at = reported.find(line);
            // Has to stop the test, because substr below throws when given npos.
            ASSERT_NE(at, std::string::npos) << cases[k].mode << "\n" << reported;
            const std::size_t end = reported.find('\n', at);
            // Only this one line is searched, so the reason reported for another draw cannot
            // satisfy the check.
            EXPECT_NE(reported.substr(at, end - at).find(cases[k].null_reason), std::string::npos)
                << cases[k].mode << "\n" << reported;
            // A rejected T# read from the user data says where it came from.
            std::snprintf(line, sizeof(line), "Garbage V# (texture): shader %016llx flat dword 0 ",
                          hash);
            EXPECT_NE(printed.find(line), std::string::npos) << cases[k].mode << "\n" << printed;
        }
    }
}

// Runs both kinds of injection at once: the first two draws have their samplers broken by slot,
// while the second setting breaks T#s in a numbered series.
TEST_F(RasterizerDescriptorFaultDrawTest, SamplerSlotsAndTimedTSharpsStillDraw) {
    char slots[96];
    std::snprintf(slots, sizeof(slots), "%llx:s0:garbage,%llx:s0:random",
                  static_cast<unsigned long long>(kFirstPixelHash),
                  static_cast<unsigned long long>(kFirstPixelHash + 1));
    testing::internal::CaptureStdout();
    SetUpWith(slots, "0,3");
    const std::vector<std::vector<Pixel>> drawn = DrawEach(4);
    const std::string printed = ::Test::CapturedStdout();
    ExpectDrawn(drawn);
    for (const u64 hash : {kFirstPixelHash, kFirstPixelHash + 1}) {
        char line[96];
        std::snprintf(line, sizeof(line), "GPU test: broken S# 0 of shader %08llx, binding 1\n",
                      static_cast<unsigned long long>(hash));
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
    }
    // The first and the last report of the series are looked for, so it has to run to its end
    // within these four draws.
    EXPECT_NE(printed.find("GPU test: garbage T# 1 of 3"), std::string::npos) << printed;
    EXPECT_NE(printed.find("GPU test: garbage T# 3 of 3"), std::string::npos) << printed;
}

} // namespace
} // namespace Vulkan
