// The settings reference (docs/settings.md) against the sources: every
// QUARN_ or TVRC_ environment variable a source of the runtime, the stand-in
// host or the launcher names has a row, and every row names a variable or
// quarn.ini key that a source reads.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot{QUARN_PROJECT_ROOT};

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of every source file under the folders the variables are read in.
std::string AllSources() {
    std::string all;
    for (const char* folder : {"src", "host", "launcher"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kRoot / folder)) {
            const fs::path extension = entry.path().extension();
            if (entry.is_regular_file() &&
                (extension == ".cpp" || extension == ".h" || extension == ".py")) {
                all += ReadText(entry.path());
                all += '\n';
            }
        }
    }
    return all;
}

// The names in the first column of the reference's tables.
std::set<std::string> TableNames() {
    std::set<std::string> names;
    std::istringstream lines(ReadText(kRoot / "docs" / "settings.md"));
    const std::regex row(R"(^\| ((?:`[A-Za-z0-9_]+`(?:, )?)+) \|)");
    const std::regex name("`([A-Za-z0-9_]+)`");
    for (std::string line; std::getline(lines, line);) {
        std::smatch cells;
        if (!std::regex_search(line, cells, row)) {
            continue;
        }
        const std::string first = cells[1];
        for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) {
            names.insert((*it)[1]);
        }
    }
    return names;
}

TEST(SettingsTable, EveryVariableTheSourcesReadHasARow) {
    const std::string sources = AllSources();
    const std::set<std::string> table = TableNames();
    ASSERT_FALSE(table.empty()) << "no rows in docs/settings.md";
    const std::regex variable(R"re("((?:QUARN|TVRC)_[A-Z0-9_]+)")re");
    std::set<std::string> missing;
    for (std::sregex_iterator it(sources.begin(), sources.end(), variable), end; it != end; ++it) {
        if (!table.contains((*it)[1])) {
            missing.insert((*it)[1]);
        }
    }
    for (const std::string& name : missing) {
        ADD_FAILURE() << name << " is read by the sources but has no row in docs/settings.md";
    }
}

// A variable is named as a quoted text; a quarn.ini key as a quoted text or
// as the argument of the settings table's key macro.
TEST(SettingsTable, EveryRowIsReadByTheSources) {
    const std::string sources = AllSources();
    for (const std::string& name : TableNames()) {
        const bool quoted = sources.find('"' + name + '"') != std::string::npos;
        const bool macro = sources.find('(' + name + ')') != std::string::npos;
        EXPECT_TRUE(quoted || macro) << name << " has a row in docs/settings.md but no source names it";
    }
}

} // namespace
