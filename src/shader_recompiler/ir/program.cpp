/*
 * Renders a program's blocks and syntax list as text and writes both to the shader dump folder.
 * The Program overload of DumpProgram forwards to the general one, which asks ShaderDumpFolder for
 * a target first and builds the text only if there is one, so a disabled dump costs little.
 */
#include "shader_recompiler/ir/program.h"

#include <filesystem>
#include <span>
#include <system_error>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/stage.h"

namespace Shader::IR {

ProgramDump DumpProgramText(const BlockList& blocks, const AbstractSyntaxList& syntax_list) {
    std::map<const Block*, size_t> block_numbers;
    size_t counter = 0;
    // All blocks are numbered before the first is dumped, so a block's text can refer to a later
    // block. Three blocks take 0 to 2 and leave the counter at 3 for the instructions.
    for (const Block* block : blocks) {
        block_numbers.emplace(block, counter++);
    }
    std::map<const Inst*, size_t> inst_numbers;
    ProgramDump dump;
    for (const Block* block : blocks) {
        dump.program += DumpBlock(*block, block_numbers, inst_numbers, counter);
        dump.program += '\n';
    }
    for (const AbstractSyntaxNode& node : syntax_list) {
        dump.syntax_list += DumpASLNode(node, block_numbers, inst_numbers);
        dump.syntax_list += '\n';
    }
    return dump;
}

namespace {

// If the file doesn't open, the text is dropped without a message here.
void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
    const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::TextFile};
    if (file.IsOpen()) {
        file.WriteSpan(std::span<const char>{text.data(), text.size()});
    }
}

} // namespace

std::filesystem::path ShaderDumpFolder() {
    // Read once, on the first call; changing the setting later has no effect until restart.
    static const bool enabled = EmulatorSettingsImpl::Flag("QUARN_DUMP_SHADERS", false);
    if (!enabled) {
        return {};
    }
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        // The error_code overloads report failure through error instead of throwing, so a folder
        // that can't be made merely turns this dump off.
        std::filesystem::create_directories(folder, error);
        if (error) {
            LOG_ERROR("Render.Recompiler", "Could not create {}: {}",
                      Common::FS::PathToUTF8String(folder), error.message());
            return {};
        }
    }
    return folder;
}

void DumpProgram(const BlockList& blocks, const AbstractSyntaxList& syntax_list,
                 std::string_view stage_name, u64 program_hash, const std::string& prefix) {
    const std::filesystem::path folder = ShaderDumpFolder();
    if (folder.empty()) {
        return;
    }
    const ProgramDump dump = DumpProgramText(blocks, syntax_list);
    // The width of 18 counts the 0x, which leaves 16 zero-padded digits: stage "fs" with hash
    // 0x1234 gives "fs_0x0000000000001234." followed by the prefix.
    const std::string stem = fmt::format("{}_{:#018x}.{}", stage_name, program_hash, prefix);
    WriteTextFile(folder / (stem + "irprogram.txt"), dump.program);
    WriteTextFile(folder / (stem + "asl.txt"), dump.syntax_list);
}

void DumpProgram(const Program& program, const Info& info, const std::string& prefix) {
    DumpProgram(program.blocks, program.syntax_list, NameOf(info.hw_stage), info.program_hash,
                prefix);
}

} // namespace Shader::IR
