/*
 * Writes shader programs to disk through DumpProgram and reads the files back, comparing them with
 * the text DumpProgramText produces in memory. A dump makes two files, one for the instructions
 * and one for the syntax list, named from stage, hash and an optional pass suffix.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>


#include "common/path_util.h"
#include "common/temp_folder.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

// A file that cannot be opened yields an empty string, so a missing dump shows up as a failed
// comparison.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ProgramDumpFiles, WrittenUnderTheShaderFolderWhileTheSwitchIsOn) {
    const ::Test::TempFolder root{"shader_dump"};
    // User paths must point at the temporary folder before GetUserPath is called below, or the
    // dumps and the remove_all would touch the real shader folder.
    Common::FS::InitUserPaths(root.Path());
    setenv("QUARN_DUMP_SHADERS", "1", 1);

    IrTest::Pools pools;
    Block* entry = pools.NewBlock();
    IREmitter ir{*entry};
    ir.Epilogue();
    AbstractSyntaxList syntax_list(2);
    syntax_list[0].type = AbstractSyntaxNode::Type::Block;
    syntax_list[0].data.block = entry;
    syntax_list[1].type = AbstractSyntaxNode::Type::Return;

    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    // The folder is gone when the first dump runs, so DumpProgram has to create it.
    std::filesystem::remove_all(folder);
    // The suffix brings its own trailing dot, so an empty one leaves no double dot. The hash is
    // padded to 16 digits.
    DumpProgram({entry}, syntax_list, "vs", 0x12ab, "pre-lower-phi.");
    DumpProgram({entry}, syntax_list, "vs", 0x12ab, "");

    const ProgramDump expected = DumpProgramText({entry}, syntax_list);
    EXPECT_EQ(ReadFile(folder / "vs_0x00000000000012ab.pre-lower-phi.irprogram.txt"),
              expected.program);
    EXPECT_EQ(ReadFile(folder / "vs_0x00000000000012ab.pre-lower-phi.asl.txt"), "Block: $0\nReturn\n");
    EXPECT_EQ(ReadFile(folder / "vs_0x00000000000012ab.irprogram.txt"), expected.program);
    EXPECT_TRUE(std::filesystem::exists(folder / "vs_0x00000000000012ab.asl.txt"));

    // A translated program is named by its shader's stage and hash.
    Shader::Info info;
    info.hw_stage = Shader::HwStage::Compute;
    info.program_hash = 0xfeed;
    Program program{info};
    program.blocks = {entry};
    program.syntax_list = syntax_list;
    DumpProgram(program, info, "pre-res-patch.");
    EXPECT_EQ(ReadFile(folder / "cs_0x000000000000feed.pre-res-patch.irprogram.txt"),
              expected.program);

    // A later dump of the same name replaces the earlier one.
    ir.Epilogue();
    // The added epilogue changes the program text, so a file left as it was, or appended to, would
    // not match.
    DumpProgram({entry}, syntax_list, "vs", 0x12ab, "");
    EXPECT_EQ(ReadFile(folder / "vs_0x00000000000012ab.irprogram.txt"),
              DumpProgramText({entry}, syntax_list).program);
}

} // namespace
} // namespace Shader::IR
