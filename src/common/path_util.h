#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Common::FS {

// The user data folder (0) and its subfolders. Numbered as the rest of the
// runtime knows them; "data" (5) is created before "temp" (4).
enum class PathType : u32 {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    UserDataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    MetaDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModules = 18,
};

// The folder that the user folder falls back to when the chosen one does not
// exist: "Ferrule" in the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share). Empty when no home folder is known.
std::filesystem::path GetFallbackUserDir();

// The user folder the environment asks for: QUARN_GPU_USER_DIR when set,
// otherwise "user" in the working folder; the fallback when that folder does
// not exist.
std::filesystem::path ChooseUserDir();

// Settles the user folder and creates it with all its subfolders (parents
// included), then rewrites the custom-trophy notice. Runs once when the
// library is loaded; failures are logged, never thrown.
void InitUserPaths(const std::filesystem::path& user_dir);

// The shared library's start: settles the user folders from the environment
// unless something settled them before. Nothing escapes it; a failure is logged.
void SettleUserPathsAtLoad() noexcept;

// The path of a user folder; a value outside the enumeration throws
// std::out_of_range.
const std::filesystem::path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);

// Replaces an entry when new_path names an existing directory.
void SetUserPath(PathType type, const std::filesystem::path& new_path);

std::string PathToUTF8String(const std::filesystem::path& path);

// False (and logged) for an empty path or one of 1024 bytes or more.
bool ValidatePath(const std::filesystem::path& path);

// The sizes of all regular files below path, walked without following
// directory links; 0 when the path does not exist.
u64 GetDirectorySize(const std::filesystem::path& path);

// The "eboot.bin" of the game folder named game_id, searched below base up
// to max_depth folders deep.
std::optional<std::filesystem::path> FindGameByID(const std::filesystem::path& base,
                                                  std::string_view game_id, int max_depth);

} // namespace Common::FS
