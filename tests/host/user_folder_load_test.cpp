// The user folder as the shared library settles it when the host loads it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_folder.h"
#include "host/child_process.h"

namespace {

namespace fs = std::filesystem;

class UserFolderAtLoad : public testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running. The host needs a display even when
    // started headless.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
    }

    ::Test::ChildResult RunHost(std::vector<std::string> env) {
        // These come after the test's own variables. The config path names no file, so a
        // developer's settings stay out, and XDG_DATA_HOME is overridden so that HOME decides
        // where the user folder goes.
        env.push_back("QUARN_CONFIG=/nonexistent/quarn.ini");
        env.push_back(::Test::kChildSanitizerOptions);
        env.push_back("XDG_DATA_HOME=");
        return ::Test::RunChild({QUARN_HOST_PATH, "--headless", "--program", "symbols"}, env);
    }

    ::Test::TempFolder temp{"quarn_user_load"};
    // Refers into `temp`, which must stay declared before it because members are initialised in
    // declaration order.
    const fs::path& root = temp.Path();
};

// Only `home` exists beforehand, so every level from .local down has to be made by the load, while
// the folder the variable names must stay absent.
TEST_F(UserFolderAtLoad, FallbackFolderIsCreatedWithItsMissingParents) {
    fs::create_directories(root / "home");
    const auto result = RunHost({"HOME=" + (root / "home").string(),
                                 "QUARN_GPU_USER_DIR=" + (root / "missing").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    const fs::path user = root / "home" / ".local" / "share" / "Ferrule";
    EXPECT_TRUE(fs::is_directory(user / "shader"));
    // Tied to the exact length of the notice, so editing that text means changing this number. A
    // missing file makes file_size throw, which fails the test too.
    EXPECT_EQ(fs::file_size(user / "custom_trophy" / "Notice.txt"), 615u);
    EXPECT_FALSE(fs::exists(root / "missing"));
    // The switch's folder is not taken silently: one line names both folders.
    EXPECT_EQ(::Test::CountOf(result.err, "QUARN_GPU_USER_DIR names " + (root / "missing").string() +
                                              ", which does not exist; the user folder is " +
                                              user.string() + "\n"),
              1u)
        << result.err;
}

TEST_F(UserFolderAtLoad, AFolderThatCannotBeCreatedDoesNotStopTheLoad) {
    // A regular file in the place of HOME makes creating anything below it fail for every user,
    // root included, which permissions would not.
    std::ofstream{root / "home"} << "a file, not a folder";
    const auto result = RunHost({"HOME=" + (root / "home").string(),
                                 "QUARN_GPU_USER_DIR=" + (root / "missing").string()});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Failed to create the folder " + (root / "home").string()),
              std::string::npos)
        << result.err;
    // One line for the user folder, not one for each of its subfolders.
    EXPECT_EQ(::Test::CountOf(result.err, "Failed to create the folder"), 1u) << result.err;
    EXPECT_NE(result.err.find("nothing is kept in the user folder this run\n"), std::string::npos);
}

} // namespace
