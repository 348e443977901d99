#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Test {

// A fresh folder below the system's temporary folder, named after the running
// test and this process, removed again at the end.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix)
        : path{std::filesystem::temp_directory_path() /
               (prefix + "_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name())} {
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
    std::filesystem::path path;
};

} // namespace Test
