/*
 * Checks that translating a fetch shader call also writes the fetch shader's code to a file in the
 * dumps folder. The user paths and QUARN_DUMP_SHADERS are set before translating, and two runs
 * then cover replacing an existing file and recreating a deleted folder.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_folder.h"
#include "shader_recompiler/frontend/translate/fetch_fixture.h"

namespace {

std::vector<char> ReadBytes(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

TEST(FetchShaderDump, TheFetchShadersCodeIsWrittenBesideTheProgramDumps) {
    const ::Test::TempFolder root{"fetch_dump"};
    Common::FS::InitUserPaths(root.Path());
    setenv("QUARN_DUMP_SHADERS", "1", 1);
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::filesystem::remove_all(folder);

    TranslateTest::FetchRun run;
    run.t.info.program_hash = 0xbeef;
    // A longer file of the same name from an earlier run is replaced whole.
    std::filesystem::create_directories(folder);
    // The file name holds the program hash padded to 16 hex digits.
    const auto path = folder / "vs_0x000000000000beef.fetch.bin";
    // The temporary stream closes at the end of the statement, so the old bytes are in the file
    // before translation starts.
    std::ofstream{path} << std::string(4096, 'x');

    run.t.Translate(std::span{&TranslateTest::Call(), 1});
    // The pointers step by code elements, so the casts span every byte of the code.
    const std::vector<char> expected(
        reinterpret_cast<const char*>(run.code.data()),
        reinterpret_cast<const char*>(run.code.data() + run.code.size()));
    EXPECT_EQ(ReadBytes(path), expected);

    // The folder is made again, parents and all, when it has gone.
    std::filesystem::remove_all(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir));
    TranslateTest::FetchRun again;
    again.t.info.program_hash = 0x1;
    again.t.Translate(std::span{&TranslateTest::Call(), 1});
    EXPECT_EQ(ReadBytes(folder / "vs_0x0000000000000001.fetch.bin"), expected);
}

} // namespace
