// The tests' temporary folders leave nothing behind: not under a
// parameterised test, whose name holds a slash, nor from a death test's
// child, which ends without unwinding.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// What a folder of this prefix is called in this process under the running
// test, with `tail` after the test's name.
fs::path FolderOfThisTest(const std::string& prefix, const std::string& tail = "") {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return fs::temp_directory_path() / (prefix + "_" + std::to_string(getpid()) + "_" + name + tail);
}

class TempFolderNames : public testing::TestWithParam<int> {};

TEST_P(TempFolderNames, AParameterisedTestsFolderIsOneFolderRemovedWhole) {
    const fs::path expected = FolderOfThisTest("temp_folder_param");
    {
        const ::Test::TempFolder folder{"temp_folder_param"};
        EXPECT_EQ(folder.Path(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
    EXPECT_FALSE(fs::exists(expected));
}

INSTANTIATE_TEST_SUITE_P(Any, TempFolderNames, testing::Values(7));

TEST(TempFolderDeathTest, AChildsFolderIsRemovedWithTheTestProcesssFolder) {
    const fs::path child_folder = FolderOfThisTest("temp_folder_child", "_death_child");
    {
        const ::Test::TempFolder folder{"temp_folder_child"};
        EXPECT_EXIT(
            {
                const ::Test::TempFolder in_child{"temp_folder_child"};
                std::_Exit(fs::is_directory(in_child.Path()) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_TRUE(fs::is_directory(child_folder));
    }
    EXPECT_FALSE(fs::exists(child_folder));
}

} // namespace
