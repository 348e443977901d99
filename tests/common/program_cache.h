#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace Test {

// A folder beside the test program, `name`, where every process of the build's
// tests keeps what a slow tool made (assembled programs, movies), so that the
// processes that need the same thing run the tool once between them; empty
// when there is none.
inline std::filesystem::path CacheBesideProgram(const std::string& name) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    std::filesystem::path folder = program.parent_path() / name;
    std::filesystem::create_directories(folder, error);
    return error ? std::filesystem::path{} : folder;
}

// A cache entry holds its key (what the tool was asked for) and then what the
// tool made. What `entry` holds after `key`, when it begins with it and holds
// more; otherwise nothing.
inline std::optional<std::string> ReadCached(const std::filesystem::path& entry,
                                             const std::string& key) {
    std::ifstream in{entry, std::ios::binary};
    const std::string stored{std::istreambuf_iterator<char>{in}, {}};
    if (stored.size() <= key.size() || stored.compare(0, key.size(), key) != 0) {
        return std::nullopt;
    }
    return stored.substr(key.size());
}

// Stores `key` and `made` in `entry` through a file of this thread's own,
// renamed into place whole, so that a reader never sees half an entry.
inline void StoreCached(const std::filesystem::path& entry, const std::string& key,
                        const std::string& made) {
    const std::filesystem::path temp =
        entry.string() + "." + std::to_string(::getpid()) + "." +
        std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tmp";
    {
        std::ofstream out{temp, std::ios::binary};
        out << key << made;
        if (!out) {
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(temp, entry, error);
    std::filesystem::remove(temp, error);
}

} // namespace Test
