// The tests' temporary folders leave nothing behind: not under a
// parameterised test, whose name holds a slash, nor from a death test's
// child, which ends without unwinding.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class TempFolderNames : public testing::TestWithParam<int> {};

TEST_P(TempFolderNames, AParameterisedTestsFolderIsOneFolderRemovedWhole) {
    fs::path path;
    {
        const ::Test::TempFolder folder{"temp_folder_param"};
        path = folder.Path();
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
    }
    EXPECT_FALSE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Any, TempFolderNames, testing::Values(7));

// The child's folder is the test process's with "_death_child" after it.
TEST(TempFolderDeathTest, AChildsFolderIsRemovedWithTheTestProcesssFolder) {
    fs::path child_folder;
    {
        const ::Test::TempFolder folder{"temp_folder_child"};
        child_folder = folder.Path().string() + "_death_child";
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
