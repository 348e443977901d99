// The layering of the runtime's sources: a subsystem library includes headers
// of its own or of earlier subsystems only, besides the seams a later
// subsystem declares for the earlier ones; and the foundation's common folder,
// which everything else builds on, includes nothing outside itself.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The build's subsystems.txt: the libraries in dependency order, each with
// the folders whose lists add to it, its sources and its seams.
struct Subsystems {
    std::vector<std::string> libraries;
    std::map<fs::path, std::size_t> sources;
    std::map<fs::path, std::set<std::size_t>> folders;
    std::set<fs::path> seams;
};

Subsystems ReadSubsystems(std::istream& in) {
    Subsystems subsystems;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t space = line.find(' ');
        const std::string kind = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (kind == "library") {
            subsystems.libraries.push_back(value);
            continue;
        }
        if (subsystems.libraries.empty()) {
            ADD_FAILURE() << "entry before the first library: " << line;
            continue;
        }
        const std::size_t rank = subsystems.libraries.size() - 1;
        const fs::path path = fs::path{value}.lexically_normal();
        if (kind == "folder") {
            subsystems.folders[path].insert(rank);
        } else if (kind == "source") {
            subsystems.sources[path] = rank;
            subsystems.folders[path.parent_path()].insert(rank);
        } else if (kind == "seam") {
            subsystems.seams.insert(path);
        } else {
            ADD_FAILURE() << "unknown entry: " << line;
        }
    }
    return subsystems;
}

// The library a file belongs to: its own when it is a source; a header's is
// that of the source of the same name beside it, else the earliest library
// its folder (or the nearest folder above) adds to. None for the shared
// library's own sources.
std::optional<std::size_t> OwnerOf(const Subsystems& subsystems, const fs::path& file) {
    if (const auto source = subsystems.sources.find(file); source != subsystems.sources.end()) {
        return source->second;
    }
    if (file.extension() == ".cpp") {
        return std::nullopt;
    }
    fs::path beside = file;
    beside.replace_extension(".cpp");
    if (const auto source = subsystems.sources.find(beside); source != subsystems.sources.end()) {
        return source->second;
    }
    for (fs::path folder = file.parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
        if (const auto found = subsystems.folders.find(folder); found != subsystems.folders.end()) {
            return *found->second.begin();
        }
    }
    return std::nullopt;
}

bool IsWithin(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Every quoted include of the file that names a file of the tree, resolved
// beside the including file first, then from the tree's root.
std::vector<fs::path> IncludesOf(const fs::path& file, const fs::path& root) {
    static const std::regex include{R"re(^\s*#\s*include\s*"([^"]+)")re"};
    std::vector<fs::path> found;
    std::ifstream in{file};
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        // The expression is slow: only lines that can match are given to it.
        if (line.find("include") == std::string::npos ||
            !std::regex_search(line, match, include)) {
            continue;
        }
        for (const fs::path& base : {file.parent_path(), root}) {
            const fs::path candidate = (base / match[1].str()).lexically_normal();
            if (IsWithin(candidate, root) && fs::is_regular_file(candidate)) {
                found.push_back(candidate);
                break;
            }
        }
    }
    return found;
}

// One line per include against the layering, in the tree's order.
std::vector<std::string> CheckIncludeDirection(const Subsystems& subsystems, const fs::path& root) {
    const fs::path common = root / "common";
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator{root}) {
        const fs::path extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp" ||
                                        extension == ".inc")) {
            files.push_back(entry.path().lexically_normal());
        }
    }
    std::sort(files.begin(), files.end());

    const auto name = [&](const fs::path& path) {
        return path.lexically_relative(root).generic_string();
    };
    const auto library = [&](std::size_t rank) { return subsystems.libraries[rank]; };
    std::vector<std::string> faults;
    for (const fs::path& file : files) {
        const std::optional<std::size_t> owner = OwnerOf(subsystems, file);
        for (const fs::path& included : IncludesOf(file, root)) {
            if (IsWithin(file, common) && !IsWithin(included, common)) {
                faults.push_back(name(file) + " (common) includes " + name(included) +
                                 " from outside common");
                continue;
            }
            const std::optional<std::size_t> target = OwnerOf(subsystems, included);
            if (!owner || !target || *target <= *owner || subsystems.seams.contains(included)) {
                continue;
            }
            faults.push_back(name(file) + " (" + library(*owner) + ") includes " + name(included) +
                             " (" + library(*target) + ")");
        }
    }
    return faults;
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream{path} << text;
}

TEST(IncludeDirection, TheRuntimesSourcesIncludeNothingOfALaterSubsystemButItsSeams) {
    std::ifstream manifest{QUARN_SUBSYSTEMS_FILE};
    ASSERT_TRUE(manifest) << QUARN_SUBSYSTEMS_FILE;
    const Subsystems subsystems = ReadSubsystems(manifest);
    ASSERT_GT(subsystems.libraries.size(), 10u);
    ASSERT_FALSE(subsystems.sources.empty());

    const std::vector<std::string> faults =
        CheckIncludeDirection(subsystems, fs::path{QUARN_SOURCE_ROOT}.lexically_normal());
    std::ostringstream text;
    for (const std::string& fault : faults) {
        text << fault << "\n";
    }
    EXPECT_TRUE(faults.empty()) << text.str();
}

TEST(IncludeDirection, ATreeWithUpwardIncludesReportsEachOfThemAndNoSeam) {
    const ::Test::TempFolder folder{"include_direction"};
    const fs::path root = folder.Path() / "src";
    // "low" comes before "high"; "high" declares one seam.
    WriteFile(root / "low/a.h", "#pragma once\n");
    WriteFile(root / "low/a.cpp", "#include \"low/a.h\"\n"
                                  "#include \"high/b.h\"\n"
                                  "#include \"high/seam.h\"\n"
                                  "#include \"generated/not_in_the_tree.h\"\n");
    // A header of its own without a source: its folder decides.
    WriteFile(root / "low/only_header.h", "#include \"high/b.h\"\n");
    WriteFile(root / "high/b.h", "#pragma once\n");
    WriteFile(root / "high/seam.h", "#pragma once\n");
    WriteFile(root / "high/b.cpp", "#include \"high/b.h\"\n#include \"low/a.h\"\n");
    WriteFile(root / "common/c.h", "#pragma once\n");
    WriteFile(root / "common/c.cpp", "#include \"common/c.h\"\n#include \"low/a.h\"\n");
    // A source of no library (the shared library's own) may include anything.
    WriteFile(root / "wiring.cpp", "#include \"high/b.h\"\n");
    std::istringstream manifest{"library common\nsource " + (root / "common/c.cpp").string() +
                                "\nlibrary low\nsource " + (root / "low/a.cpp").string() +
                                "\nlibrary high\nsource " + (root / "high/b.cpp").string() +
                                "\nseam " + (root / "high/seam.h").string() + "\n"};

    const std::vector<std::string> faults =
        CheckIncludeDirection(ReadSubsystems(manifest), root);

    EXPECT_EQ(faults, (std::vector<std::string>{
                          "common/c.cpp (common) includes low/a.h from outside common",
                          "low/a.cpp (low) includes high/b.h (high)",
                          "low/only_header.h (low) includes high/b.h (high)",
                      }));
}

} // namespace
