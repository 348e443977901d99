#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Test {

// A fresh folder below the system's temporary folder, named after this
// process and the running test (outside a test, such as in a benchmark, after
// the process alone), removed again at the end.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix)
        : path{std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(getpid()) +
                                                         TestSuffix())} {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const {
        return path;
    }

private:
    static std::string TestSuffix() {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        return test != nullptr ? std::string{"_"} + test->name() : std::string{};
    }

    std::filesystem::path path;
};

} // namespace Test
