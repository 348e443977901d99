/*
 * Checks that each float-mode warning reaches stderr exactly once, however many threads emit
 * SPIR-V at the same time. One program per case is built up front on the main thread. Eight
 * threads then emit all of them repeatedly while stderr is captured, and the captured text is
 * searched for each message.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/profile.h"
#include "spirv_check.h"
#include "test_program.h"

namespace Shader::Backend::SPIRV {
namespace {

using SpirvTest::TestProgram;

// Resumes one character past the start of the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Three float-mode cases that between them meet all thirteen warnings, on a
// device that supports none of the modes.
TEST(FloatWarningsTest, EachWarningIsLoggedOncePerProcessUnderEightThreads) {
    struct Case {
        u32 denorm32, denorm64, round32, round64;
        // Drives both separate-mode flags of the profile. Cases two and three have the same denorm
        // modes, yet without the flag the mismatch is reported (W2), and with it W5 is reached.
        bool separate;
    };
    const std::vector<Case> cases{
        {0, 0, 3, 3, false}, // W1, W3, W4, W7, W9, W10, W11, W12, W13
        {0, 3, 3, 0, false}, // W2, W8
        {0, 3, 0, 0, true},  // W5, W6
    };
    Profile profile{};
    profile.supported_spirv = kSpirvVersion16;
    // programs[i] belongs to cases[i]; the threads use one index for both.
    std::vector<std::unique_ptr<TestProgram>> programs;
    for (const Case& c : cases) {
        auto test = std::make_unique<TestProgram>(SwStage::Compute, HwStage::Compute);
        test->runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
        test->runtime_info.denorm32 = c.denorm32;
        test->runtime_info.denorm64 = c.denorm64;
        test->runtime_info.round32 = c.round32;
        test->runtime_info.round64 = c.round64;
        test->info.f16_ops = test->info.f64_ops = 1;
        test->BuildReturnOnly();
        programs.push_back(std::move(test));
    }
    // Capture must begin before the first emission: a once-only warning logged earlier would be
    // counted as 0 below.
    testing::internal::CaptureStderr();
    {
        // The jthreads join when this scope closes, so the log is complete before it is read, and
        // the locals captured by reference outlive them.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int round = 0; round < 4; ++round) {
                    for (std::size_t i = 0; i < cases.size(); ++i) {
                        // The programs are shared between threads, but the flags differ by case,
                        // so each call changes its own copy of the profile.
                        Profile case_profile = profile;
                        case_profile.support_separate_denorm_behavior = cases[i].separate;
                        case_profile.support_separate_rounding_mode = cases[i].separate;
                        Bindings bindings;
                        EmitSPIRV(case_profile, programs[i]->runtime_info, programs[i]->program,
                                  bindings);
                    }
                }
            });
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* warning : {
             "Float32 denorm flushing is not supported by the GPU",
             "Float32 and Float16/64 denorm modes are different but the GPU does not support that",
             "Float16 denorm flushing is not supported by the GPU",
             "Float64 denorm flushing is not supported by the GPU",
             "Float16 denorm preserving is not supported by the GPU",
             "Float64 denorm preserving is not supported by the GPU",
             "Float32 rounding to zero is not supported by the GPU",
             "Float32 and Float16/64 rounding modes are different but the GPU does not support "
             "that",
             "Float16 rounding to zero is not supported by the GPU",
             "Float64 rounding to zero is not supported by the GPU",
             "Float32 signed zero/inf/nan preserve mode is not supported by the GPU",
             "Float16 signed zero/inf/nan preserve mode is not supported by the GPU",
             "Float64 signed zero/inf/nan preserve mode is not supported by the GPU",
         }) {
        // Each case is emitted 8 * 4 = 32 times, so a warning without a working once-guard would
        // show up more than once.
        EXPECT_EQ(Count(log, warning), 1u) << warning;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV
