/*
 * Turns assembly text into code words by running llvm-mc and then objcopy as child processes, and
 * keeps each result in a map for this process and in an entry on disk. A request tries the map,
 * then the disk entry, then the tools, and whatever it finds goes into the map on the way out. The
 * mutex guards only the map and is free while the tools run, so two threads may assemble the same
 * source at once; the second emplace then leaves the first entry in place.
 */
#include "shader_recompiler/recompiler/gcn_assembler.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <unistd.h>

#include "common/program_cache.h"
#include "common/temp_folder.h"

namespace RecompilerTest {

namespace {

namespace fs = std::filesystem;

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

std::vector<u32> Words(const std::string& bytes) {
    // Twelve bytes become three words; ten bytes, or none, throw.
    if (bytes.empty() || bytes.size() % 4 != 0) {
        throw std::runtime_error("no code assembled");
    }
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

std::string RunAssembler(const std::string& source) {
    const Test::TempFolder folder{"gcn_assemble"};
    const auto path = [&](const char* name) { return (folder.Path() / name).string(); };
    // The unnamed stream ends with its statement, which flushes and closes the file before llvm-mc
    // opens it.
    std::ofstream{path("program.s")} << source;
    Run(fmt::format("{} -arch=amdgcn -mcpu=bonaire -filetype=obj '{}' -o '{}'", LLVM_MC,
                    path("program.s"), path("program.o")));
    Run(fmt::format("{} -O binary --only-section=.text '{}' '{}'", LLVM_OBJCOPY, path("program.o"),
                    path("program.bin")));
    return ReadFile(path("program.bin"));
}

std::string AssemblerStamp() {
    std::error_code error;
    const auto time = fs::last_write_time(LLVM_MC, error);
    return std::to_string(error ? 0 : time.time_since_epoch().count());
}

} // namespace

std::vector<u32> AssembleGcn(const std::string& source) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::vector<u32>> assembled;
    {
        std::scoped_lock lock{mutex};
        if (const auto it = assembled.find(source); it != assembled.end()) {
            return it->second;
        }
    }
    // An entry holds the assembler's modification time, the source's length,
    // the source and its code, and is renamed into place whole; it counts only
    // when the assembler and the source are these.
    static const fs::path cache = Test::CacheBesideProgram("gcn_cache");
    static const std::string assembler = AssemblerStamp();
    const fs::path entry = cache / fmt::format("{:016x}", std::hash<std::string>{}(source));
    // The length ahead of the source fixes where the source ends, so code bytes cannot be read as
    // more of it.
    const std::string key = fmt::format("{} {}\n", assembler, source.size()) + source;
    std::string bytes;
    if (!cache.empty()) {
        bytes = Test::ReadCached(entry, key).value_or("");
    }
    if (bytes.empty()) {
        bytes = RunAssembler(source);
        if (!cache.empty() && !bytes.empty()) {
            Test::StoreCached(entry, key, bytes);
        }
    }
    // Throws before the map is touched, so a source without code is not remembered there.
    std::vector<u32> words = Words(bytes);
    std::scoped_lock lock{mutex};
    assembled.emplace(source, words);
    return words;
}

} // namespace RecompilerTest
