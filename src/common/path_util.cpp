/*
 * Chooses the user data folder, creates it with its subfolders and keeps their paths in one
 * process-wide map; further helpers measure folders and search for games. GetUserPath and
 * SetUserPath first go through EnsureSettled, which runs ChooseUserDir and InitUserPaths unless
 * the map is already filled. The map has no lock of its own, so InitUserPaths and SetUserPath must
 * not overlap with other uses of it.
 */
#include "common/path_util.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"

namespace Common::FS {
namespace fs = std::filesystem;
namespace {

// The subfolders in the order they are created.
constexpr std::array<std::pair<PathType, const char*>, 18> kSubfolders{{
    {PathType::LogDir, "log"},
    {PathType::ScreenshotsDir, "screenshots"},
    {PathType::ShaderDir, "shader"},
    {PathType::UserDataDir, "data"},
    {PathType::TempDataDir, "temp"},
    {PathType::SysModuleDir, "sys_modules"},
    {PathType::DownloadDir, "download"},
    {PathType::CapturesDir, "captures"},
    {PathType::CheatsDir, "cheats"},
    {PathType::PatchesDir, "patches"},
    {PathType::MetaDataDir, "game_data"},
    {PathType::CustomTrophy, "custom_trophy"},
    {PathType::CustomConfigs, "custom_configs"},
    {PathType::CacheDir, "cache"},
    {PathType::FontsDir, "fonts"},
    {PathType::TrophyDir, "trophy"},
    {PathType::HomeDir, "home"},
    {PathType::CustomModules, "custom_modules"},
}};

constexpr std::string_view kTrophyNotice =
    "++++++++++++++++++++++++++++++++\n"
    "+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n"
    "\n"
    "You can add custom images to the trophies.\n"
    "*We recommend a square resolution image, for example 200x200, 500x500, the same size as "
    "the height and width.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n"
    "\n"
    "bronze.png\n"
    "silver.png\n"
    "gold.png\n"
    "platinum.png\n"
    "\n"
    "You can add a custom sound for trophy notifications.\n"
    "*By default, no audio is played unless it is in this folder and you are using the QT "
    "version.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n"
    "\n"
    "trophy.mp3";

// Built at the first call, so the map is ready however early in loading it is asked for.
std::unordered_map<PathType, fs::path>& UserPaths() {
    static std::unordered_map<PathType, fs::path> paths;
    return paths;
}

// Stored with release after the map is filled and read with acquire, so a thread that sees true
// also sees the entries.
std::atomic<bool> g_user_paths_settled{false};
std::once_flag g_settle_once;

// The shared library settles the folders when it is loaded; a program that
// links the runtime statically settles them at the first question instead.
void EnsureSettled() {
    if (g_user_paths_settled.load(std::memory_order_acquire)) {
        return;
    }
    // If settling throws, the once_flag stays unused and the next caller tries again. The flag is
    // checked a second time inside because InitUserPaths may have been called directly in the
    // meantime.
    std::call_once(g_settle_once, [] {
        if (!g_user_paths_settled.load(std::memory_order_acquire)) {
            InitUserPaths(ChooseUserDir());
        }
    });
}

// Creates a folder with any missing parents; a folder already there is fine.
std::error_code CreateFolder(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return error;
}

// Rewritten at every load; a failure to write it is of no consequence.
void WriteTrophyNotice(const fs::path& folder) {
    std::FILE* file = std::fopen((folder / "Notice.txt").c_str(), "w");
    if (file == nullptr) {
        return;
    }
    std::fwrite(kTrophyNotice.data(), 1, kTrophyNotice.size(), file);
    std::fclose(file);
}

// A non-empty HOME wins over the password database. The entry's strings lie in the local buffer,
// and returning pw_dir copies it into a path before the buffer goes. The result is empty when
// neither source gives a folder.
fs::path HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

} // namespace

fs::path GetFallbackUserDir() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored, and the home folder is used instead.
    if (data_home != nullptr && fs::path{data_home}.is_absolute()) {
        return fs::path{data_home} / "Ferrule";
    }
    const fs::path home = HomeFolder();
    if (home.empty()) {
        return {};
    }
    return home / ".local" / "share" / "Ferrule";
}

fs::path ChooseUserDir() {
    fs::path candidate;
    if (const char* user_dir = std::getenv("QUARN_GPU_USER_DIR"); user_dir != nullptr) {
        candidate = user_dir;
    } else {
        std::error_code error;
        candidate = fs::current_path(error) / "user";
    }
    std::error_code error;
    const fs::file_type type = fs::status(candidate, error).type();
    // Any object at the candidate is accepted, even a plain file; whether it can serve as a folder
    // shows in InitUserPaths. The type none means that the status query itself failed, and is
    // treated like a missing folder.
    if (type != fs::file_type::not_found && type != fs::file_type::none) {
        return candidate;
    }
    fs::path fallback = GetFallbackUserDir();
    if (fallback.empty()) {
        LOG_ERROR("Common.Filesystem", "No home folder is known; the user folder is {}",
                  PathToUTF8String(candidate));
        return candidate;
    }
    // Only a folder that was named explicitly earns a warning; a missing "user" in the working
    // folder is an ordinary case and falls back silently.
    if (std::getenv("QUARN_GPU_USER_DIR") != nullptr) {
        LOG_WARNING("Common.Filesystem",
                    "QUARN_GPU_USER_DIR names {}, which does not exist; the user folder is {}",
                    PathToUTF8String(candidate), PathToUTF8String(fallback));
    }
    return fallback;
}

// The map is filled before the disk is touched, so each path can be looked up even if no folder
// could be made. Clearing it drops replacements made by SetUserPath and invalidates references
// that GetUserPath returned.
void InitUserPaths(const fs::path& user_dir) {
    auto& paths = UserPaths();
    paths.clear();
    paths.insert_or_assign(PathType::UserDir, user_dir);
    for (const auto& [type, name] : kSubfolders) {
        paths.insert_or_assign(type, user_dir / name);
    }
    // A user folder that cannot be made (read-only, or a file in its way) is
    // one line; the run goes on without keeping anything there.
    if (const std::error_code error = CreateFolder(user_dir)) {
        LOG_ERROR("Common.Filesystem",
                  "Failed to create the folder {}: {}; nothing is kept in the user folder "
                  "this run",
                  PathToUTF8String(user_dir), error.message());
        // Settled despite the failure: otherwise the next lookup would go through the whole choice
        // again.
        g_user_paths_settled.store(true, std::memory_order_release);
        return;
    }
    std::size_t failed = 0;
    std::string first_failure;
    for (const auto& [type, name] : kSubfolders) {
        if (const std::error_code error = CreateFolder(paths.at(type))) {
            // Only the first failure is kept in full, so many failing subfolders still make one
            // log line.
            if (failed++ == 0) {
                first_failure = PathToUTF8String(paths.at(type)) + ": " + error.message();
            }
        }
    }
    if (failed != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to create {} folders in the user folder, first {}",
                  failed, first_failure);
    }
    WriteTrophyNotice(paths.at(PathType::CustomTrophy));
    g_user_paths_settled.store(true, std::memory_order_release);
}

void SettleUserPathsAtLoad() noexcept {
    try {
        EnsureSettled();
    } catch (const std::exception& error) {
        LOG_CRITICAL("Common.Filesystem", "The user folder could not be settled: {}",
                     error.what());
    } catch (...) {
        // Exceptions of other types must be caught too, since one leaving a noexcept function ends
        // the process.
        LOG_CRITICAL("Common.Filesystem", "The user folder could not be settled");
    }
}

// The reference points into the map: a later SetUserPath for the same type changes the path behind
// it.
const fs::path& GetUserPath(PathType type) {
    EnsureSettled();
    const auto& paths = UserPaths();
    const auto it = paths.find(type);
    if (it == paths.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const fs::path& new_path) {
    std::error_code error;
    if (!fs::is_directory(new_path, error)) {
        LOG_ERROR("Common.Filesystem", "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    // Must come before the insertion, because settling afterwards would clear the map and lose the
    // new entry.
    EnsureSettled();
    UserPaths().insert_or_assign(type, new_path);
}

std::string PathToUTF8String(const fs::path& path) {
    // u8string yields char8_t text, which is copied byte by byte into an ordinary string.
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR("Common.Filesystem", "Input path is empty, path={}", PathToUTF8String(path));
        return false;
    }
    // Counts UTF-8 bytes, not characters: 1023 pass, 1024 do not.
    if (PathToUTF8String(path).size() >= 1024) {
        LOG_ERROR("Common.Filesystem", "Input path is too long, path={}", PathToUTF8String(path));
        return false;
    }
    return true;
}

u64 GetDirectorySize(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) {
        return 0;
    }
    u64 total = 0;
    // An error in the walk itself ends it, and the sum so far is returned. An error on one entry
    // uses its own code, so only that file is left out.
    for (fs::recursive_directory_iterator it{path, error}, end; !error && it != end;
         it.increment(error)) {
        std::error_code entry_error;
        if (it->is_regular_file(entry_error)) {
            const std::uintmax_t size = it->file_size(entry_error);
            if (!entry_error) {
                total += size;
            }
        }
    }
    return total;
}

namespace {

// A folder counts as a game only when it holds both sce_sys/param.sfo and eboot.bin; errors count
// as absent.
std::optional<fs::path> GameEboot(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error) && fs::exists(folder / "sce_sys" / "param.sfo", error) &&
        fs::exists(folder / "eboot.bin", error)) {
        return folder / "eboot.bin";
    }
    return std::nullopt;
}

} // namespace

// Looks at base itself, then at the entries named after the game directly in it, and only then
// goes down into each subfolder, depth first. With max_depth 0 it still finds base/ID; with 1 it
// also finds base/x/ID.
std::optional<fs::path> FindGameByID(const fs::path& base, std::string_view game_id,
                                     int max_depth) {
    if (max_depth < 0) {
        return std::nullopt;
    }
    // Lets a caller pass the game's own folder as base.
    if (base.filename() == fs::path{game_id}) {
        if (auto found = GameEboot(base)) {
            return found;
        }
    }
    if (auto found = GameEboot(base / game_id)) {
        return found;
    }
    if (auto found = GameEboot(base / (std::string{game_id} + ".zar"))) {
        return found;
    }
    std::error_code error;
    for (fs::directory_iterator it{base, error}, end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (!it->is_directory(entry_error)) {
            continue;
        }
        // The falling depth also bounds the search when a directory link leads back to a parent.
        if (auto found = FindGameByID(it->path(), game_id, max_depth - 1)) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace Common::FS
