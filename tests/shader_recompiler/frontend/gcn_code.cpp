/*
 * Loads assembled shader programs from the directory GCN_CODE_DIR and hands them to tests as
 * words, listing lines or decoded instructions. A missing file throws with the program's name, so
 * a test cannot go on with an empty program. The word loader's result can be fed straight to the
 * decoding function.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "gcn_code.h"
#include "shader_recompiler/frontend/decode.h"

namespace GcnTestData {

namespace {

std::string PathOf(const std::string& file) {
    return (std::filesystem::path{GCN_CODE_DIR} / file).string();
}

} // namespace

std::vector<u32> LoadGcnCode(const std::string& name) {
    std::ifstream in{PathOf(name + ".bin"), std::ios::binary};
    if (!in) {
        throw std::runtime_error("missing assembled program " + name);
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    // The division drops trailing bytes that do not fill a word: 10 bytes give 2 words, and the
    // copy takes 8.
    std::vector<u32> words(bytes.size() / sizeof(u32));
    std::memcpy(words.data(), bytes.data(), words.size() * sizeof(u32));
    return words;
}

std::vector<std::string> LoadGcnListing(const std::string& name) {
    std::ifstream in{PathOf(name + ".lst")};
    if (!in) {
        throw std::runtime_error("missing listing of " + name);
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("; encoding:") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<Shader::Gcn::GcnInst> DecodeGcnProgram(const std::vector<u32>& words) {
    Shader::Gcn::GcnCodeSlice slice{words};
    Shader::Gcn::GcnDecodeContext decoder;
    std::vector<Shader::Gcn::GcnInst> program;
    // The loop has no step of its own: decodeInstruction has to move the slice on.
    while (!slice.atEnd()) {
        program.push_back(decoder.decodeInstruction(slice));
    }
    return program;
}

} // namespace GcnTestData
