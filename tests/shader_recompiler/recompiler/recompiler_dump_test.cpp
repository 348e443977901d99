/*
 * Checks which files a translation writes when dumping is switched on through an environment
 * variable. The test sends the user paths to a temporary folder, translates a small compute
 * program and compares the names found in the dump folder. Both the paths and the variable have to
 * be set before the translation starts.
 */
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_folder.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shader_recompiler/runtime_info.h"

namespace RecompilerTest {
namespace {

TEST(TranslationDriverDumps, FourSnapshotsDifferOnlyInTheirSuffix) {
    const ::Test::TempFolder root{"translation_dumps"};
    Common::FS::InitUserPaths(root.Path());
    setenv("QUARN_DUMP_SHADERS", "1", 1);

    Shader::Pools pools;
    Shader::Info info;
    info.sw_stage = Shader::SwStage::Compute;
    info.hw_stage = Shader::HwStage::Compute;
    // Appears in the file names padded to 16 hexadecimal digits.
    info.program_hash = 0xabc;
    Shader::RuntimeInfo runtime_info{};
    runtime_info.sw_stage = info.sw_stage;
    runtime_info.hw_stage = info.hw_stage;
    Shader::Profile profile{};
    profile.support_float64 = 1;
    const std::vector<u32> code = AssembleGcn("s_mov_b32 vcc_hi, 0x1234\nv_mov_b32 v1, v0\ns_endpgm\n");
    (void)Shader::TranslateProgram(code, pools, info, runtime_info, profile);
    // The environment belongs to the process, so later tests would otherwise dump too.
    unsetenv("QUARN_DUMP_SHADERS");

    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    // A set, because a directory is listed in no fixed order.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        names.insert(entry.path().filename().string());
    }
    // Four snapshots with two files each; the last snapshot has no marker in its name. An extra
    // file fails the comparison just as a missing one does.
    const std::set<std::string> expected{
        "cs_0x0000000000000abc.pre-res-discover.irprogram.txt",
        "cs_0x0000000000000abc.pre-res-discover.asl.txt",
        "cs_0x0000000000000abc.pre-res-patch.irprogram.txt",
        "cs_0x0000000000000abc.pre-res-patch.asl.txt",
        "cs_0x0000000000000abc.pre-lower-phi.irprogram.txt",
        "cs_0x0000000000000abc.pre-lower-phi.asl.txt",
        "cs_0x0000000000000abc.irprogram.txt",
        "cs_0x0000000000000abc.asl.txt",
    };
    EXPECT_EQ(names, expected);
    EXPECT_GT(std::filesystem::file_size(folder / "cs_0x0000000000000abc.asl.txt"), 0u);
}

} // namespace
} // namespace RecompilerTest
