#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Test {

// A fresh folder below the system's temporary folder, named after this
// process and the running test (outside a test, such as in a benchmark, after
// the process alone), removed again at the end.
// A death test's child runs the test again up to its death statement and ends
// there without unwinding, so it cannot remove its folder itself: it names
// the folder after the test process that started it, which removes it with
// its own.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix) : path{FolderPath(prefix)} {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        std::filesystem::remove_all(path.string() + kChildSuffix, ignored);
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const {
        return path;
    }

private:
    static constexpr const char* kChildSuffix = "_death_child";

    static std::filesystem::path FolderPath(const std::string& prefix) {
        const bool death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
        const std::string name = prefix + "_" +
                                 std::to_string(death_test_child ? getppid() : getpid()) +
                                 TestSuffix() + (death_test_child ? kChildSuffix : "");
        return std::filesystem::temp_directory_path() / name;
    }

    // A parameterised test's name holds a slash, which would make the folder
    // a subfolder of one that nobody removes.
    static std::string TestSuffix() {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr) {
            return {};
        }
        std::string suffix = std::string{"_"} + test->name();
        std::replace(suffix.begin(), suffix.end(), '/', '_');
        return suffix;
    }

    std::filesystem::path path;
};

} // namespace Test
