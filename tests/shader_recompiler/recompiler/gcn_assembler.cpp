#include "shader_recompiler/recompiler/gcn_assembler.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/temp_folder.h"

namespace RecompilerTest {

namespace {

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

} // namespace

std::vector<u32> AssembleGcn(const std::string& source) {
    const Test::TempFolder folder{"gcn_assemble"};
    const auto path = [&](const char* name) { return (folder.Path() / name).string(); };
    std::ofstream{path("program.s")} << source;
    Run(std::string{LLVM_MC} + " -arch=amdgcn -mcpu=bonaire -filetype=obj '" + path("program.s") +
        "' -o '" + path("program.o") + "'");
    Run(std::string{LLVM_OBJCOPY} + " -O binary --only-section=.text '" + path("program.o") +
        "' '" + path("program.bin") + "'");
    std::ifstream in{path("program.bin"), std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    if (bytes.empty() || bytes.size() % 4 != 0) {
        throw std::runtime_error("no code assembled");
    }
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

} // namespace RecompilerTest
