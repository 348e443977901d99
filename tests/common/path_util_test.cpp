/*
 * Checks how the user folder is chosen, filled and looked up, how paths are validated, and how
 * games are measured and found below a folder. The fixture gives a test its own home and working
 * folder and clears the variables that steer the choice, so that the machine's own settings have
 * no say. Tests that read entries back settle them with InitUserPaths first, because the paths
 * live outside the fixture and may stem from an earlier test. Messages are checked by capturing
 * standard error around the call.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Common::FS::PathType;

// A temporary home and working folder; the environment and working folder
// are restored afterwards.
class UserFolderTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "work");
        // The working folder and the variables are saved before they change; saved later, TearDown
        // would restore the test's own values.
        saved_cwd = fs::current_path();
        fs::current_path(root / "work");
        Save("HOME");
        Save("XDG_DATA_HOME");
        Save("QUARN_GPU_USER_DIR");
        setenv("HOME", (root / "home").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("QUARN_GPU_USER_DIR");
    }
    void TearDown() override {
        // The temporary folder is removed after TearDown, so the process has to leave it first.
        // Otherwise the next test's current_path() would throw, its working folder being gone.
        fs::current_path(saved_cwd);
        for (const auto& [name, value] : saved_env) {
            if (value.has_value()) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    void Save(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // The value is copied because a later setenv may invalidate getenv's pointer. An unset
        // variable is kept as nullopt, apart from one set to an empty string.
        saved_env.emplace_back(name, value != nullptr ? std::optional<std::string>{value}
                                                      : std::nullopt);
    }

    ::Test::TempFolder temp{"quarn_user_folder"};
    // This refers into `temp`, which therefore has to be declared before it.
    const fs::path& root = temp.Path();
    fs::path saved_cwd;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
};

TEST_F(UserFolderTest, MissingChosenFolderFallsBackToTheDataFolderInHome) {
    setenv("QUARN_GPU_USER_DIR", (root / "missing").c_str(), 1);
    fs::create_directories(root / "work" / "user");
    // The working folder does hold a `user` folder, yet it is not taken: a set variable rules it
    // out even when the folder it names is missing.
    EXPECT_EQ(Common::FS::ChooseUserDir(), root / "home" / ".local" / "share" / "Ferrule");

    // An absolute data folder takes the place of .local/share and need not exist, as this one does
    // not.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    EXPECT_EQ(Common::FS::ChooseUserDir(), root / "data" / "Ferrule");
    // A relative data folder is not a valid one.
    setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(Common::FS::ChooseUserDir(), root / "home" / ".local" / "share" / "Ferrule");
}

// The `user` folder in the working folder wins over the one in home, and the folder named by the
// variable wins over both once it exists.
TEST_F(UserFolderTest, ExistingChoicesWin) {
    fs::create_directories(root / "work" / "user");
    EXPECT_EQ(Common::FS::ChooseUserDir(), root / "work" / "user");
    fs::create_directories(root / "chosen");
    setenv("QUARN_GPU_USER_DIR", (root / "chosen").c_str(), 1);
    EXPECT_EQ(Common::FS::ChooseUserDir(), root / "chosen");
}

TEST_F(UserFolderTest, FallbackIsCreatedWithAllItsParents) {
    const fs::path fallback = Common::FS::ChooseUserDir();
    // This has to stop the test, since InitUserPaths would otherwise create folders at a place
    // outside the temporary home.
    ASSERT_EQ(fallback, root / "home" / ".local" / "share" / "Ferrule");
    Common::FS::InitUserPaths(fallback);
    EXPECT_TRUE(fs::is_directory(fallback / "custom_modules"));
    EXPECT_EQ(Common::FS::GetUserPath(PathType::UserDir), fallback);
}

TEST_F(UserFolderTest, AllNineteenEntriesLieBelowTheUserFolder) {
    fs::create_directories(root / "work" / "user");
    Common::FS::InitUserPaths(Common::FS::ChooseUserDir());
    const fs::path user = root / "work" / "user";
    // The index is the PathType value, so the names must stand in the order of the enumeration. A
    // further entry needs its name here and a higher bound in both the loop and the throw check.
    const char* names[] = {"",        "log",      "screenshots",    "shader",  "temp",
                           "data",    "sys_modules", "download",    "captures", "cheats",
                           "patches", "game_data", "custom_trophy", "custom_configs",
                           "cache",   "fonts",    "trophy",         "home",    "custom_modules"};
    for (u32 value = 0; value < 19; ++value) {
        // Joining an empty name would add a trailing slash, and the result would not equal `user`.
        const fs::path expected = value == 0 ? user : user / names[value];
        const fs::path& path = Common::FS::GetUserPath(static_cast<PathType>(value));
        EXPECT_EQ(path, expected) << value;
        EXPECT_TRUE(fs::is_directory(path)) << value;
        EXPECT_EQ(Common::FS::GetUserPathString(static_cast<PathType>(value)), expected.string());
    }
    EXPECT_THROW(Common::FS::GetUserPath(static_cast<PathType>(19)), std::out_of_range);
}

TEST_F(UserFolderTest, TrophyNoticeIsRewrittenAtEverySettling) {
    const fs::path user = root / "u";
    Common::FS::InitUserPaths(user);
    const fs::path notice = user / "custom_trophy" / "Notice.txt";
    std::ofstream{notice} << "stale";
    Common::FS::InitUserPaths(user);
    std::ifstream in{notice, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    // The size covers the middle of the text, which the checks below leave out; a change to the
    // notice's length has to change this number.
    EXPECT_EQ(content.size(), 615u);
    EXPECT_TRUE(content.starts_with("++++++++++++++++++++++++++++++++\n+ Custom Trophy Images"));
    EXPECT_NE(content.find("In this folder ('user\\custom_trophy'), add the files"),
              std::string::npos);
    EXPECT_TRUE(content.ends_with("\n\ntrophy.mp3"));
}

TEST_F(UserFolderTest, AFolderThatCannotBeCreatedIsLoggedNotThrown) {
    // A regular file in the place of a parent folder makes creation fail even for a user whom
    // permissions do not stop.
    std::ofstream{root / "file"} << "x";
    const fs::path user = root / "file" / "user";
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Common::FS::InitUserPaths(user));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to create the folder " + user.string()), std::string::npos) << log;
    // The entries are set all the same, although their folders do not exist.
    EXPECT_EQ(Common::FS::GetUserPath(PathType::CacheDir), user / "cache");
}

TEST_F(UserFolderTest, SetUserPathTakesOnlyExistingFolders) {
    Common::FS::InitUserPaths(root / "u");
    testing::internal::CaptureStderr();
    Common::FS::SetUserPath(PathType::CacheDir, root / "nowhere");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Filesystem object at new_path=" + (root / "nowhere").string() +
                       " is not a directory"),
              std::string::npos)
        << log;
    // The refused path left the earlier entry in place.
    EXPECT_EQ(Common::FS::GetUserPath(PathType::CacheDir), root / "u" / "cache");
    Common::FS::SetUserPath(PathType::CacheDir, root / "home");
    EXPECT_EQ(Common::FS::GetUserPath(PathType::CacheDir), root / "home");
}

TEST(PathUtil, ValidatePathRejectsEmptyAndOverlongPaths) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Common::FS::ValidatePath(""));
    // The limit lies between these two: 1023 characters pass and 1024 do not.
    EXPECT_FALSE(Common::FS::ValidatePath(std::string(1024, 'a')));
    EXPECT_TRUE(Common::FS::ValidatePath(std::string(1023, 'a')));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Input path is empty, path=\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Input path is too long, path=aaaa"), std::string::npos) << log;
}

class GameSearchTest : public UserFolderTest {
protected:
    // Makes the least that the search takes for a game. Its two files hold 3 bytes each, which the
    // size test counts on.
    void MakeGame(const fs::path& folder) {
        fs::create_directories(folder / "sce_sys");
        std::ofstream{folder / "sce_sys" / "param.sfo"} << "sfo";
        std::ofstream{folder / "eboot.bin"} << "elf";
    }
};

TEST_F(GameSearchTest, DirectorySizeSumsRegularFilesBelow) {
    const fs::path base = root / "games";
    MakeGame(base / "a" / "CUSA1");
    std::ofstream{base / "big"} << std::string(1000, 'x');
    fs::create_directory_symlink(root / "home", base / "link");
    std::ofstream{root / "home" / "elsewhere"} << std::string(500, 'y');
    // The game's 3 + 3 bytes and the 1000 of `big` make 1006. Following the link into home would
    // add 500 more.
    EXPECT_EQ(Common::FS::GetDirectorySize(base), 1006u);
    EXPECT_EQ(Common::FS::GetDirectorySize(root / "none"), 0u);
}

TEST_F(GameSearchTest, FindsAGameByItsFolderName) {
    const fs::path base = root / "games";
    MakeGame(base / "deep" / "er" / "CUSA2");
    MakeGame(base / "CUSA3.zar");
    fs::create_directories(base / "CUSA4"); // not a game: no param.sfo
    // The last argument bounds how many folders may lie between the base and the game. `deep` and
    // `er` make two, so 2 finds it and 1 does not.
    EXPECT_EQ(Common::FS::FindGameByID(base, "CUSA2", 2), base / "deep" / "er" / "CUSA2" / "eboot.bin");
    EXPECT_EQ(Common::FS::FindGameByID(base, "CUSA2", 1), std::nullopt);
    // The folder may carry .zar after the ID, and a depth of 0 still covers the base's direct
    // subfolders.
    EXPECT_EQ(Common::FS::FindGameByID(base, "CUSA3", 0), base / "CUSA3.zar" / "eboot.bin");
    // The base itself may be the game's folder.
    EXPECT_EQ(Common::FS::FindGameByID(base / "deep" / "er" / "CUSA2", "CUSA2", 0),
              base / "deep" / "er" / "CUSA2" / "eboot.bin");
    EXPECT_EQ(Common::FS::FindGameByID(base, "CUSA4", 3), std::nullopt);
    // A negative depth finds nothing, although the game is there.
    EXPECT_EQ(Common::FS::FindGameByID(base, "CUSA2", -1), std::nullopt);
}

} // namespace
