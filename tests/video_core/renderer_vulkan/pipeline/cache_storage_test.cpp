#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/temp_folder.h"
#include "host/child_process.h"
#include "shim/library_hooks.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"

namespace {

namespace fs = std::filesystem;
using Storage::BlobType;

constexpr const char* kStorageSerial = "CUSA00001";

void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

std::vector<u8> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A store over a fresh cache folder below a temporary user folder; the game
// serial is the one given (the usual one unless a test asks otherwise).
class CacheStorage : public testing::Test {
protected:
    void SetUp() override {
        saved_cache_dir = Common::FS::GetUserPath(Common::FS::PathType::CacheDir);
        fs::create_directories(CacheRoot());
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, CacheRoot());
        SetSerial(kStorageSerial);
    }
    void TearDown() override {
        store.Close();
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, saved_cache_dir);
    }

    static void SetSerial(std::string_view serial) {
        Common::Singleton<Common::ElfInfo>::Instance()->Fill(serial, "Title", 0, 0);
    }
    fs::path CacheRoot() const {
        return root.Path() / "user" / "cache";
    }
    fs::path GameFolder() const {
        return CacheRoot() / kStorageSerial;
    }
    fs::path Aside(int n) const {
        return CacheRoot() / (std::string{kStorageSerial} + ".gpu-" + std::to_string(n));
    }
    // Runs every queued task and reopens the store.
    void Flush() {
        ASSERT_TRUE(store.CloseFor(std::chrono::seconds{30}));
        store.Open();
    }

    ::Test::TempFolder root{"cache_storage"};
    fs::path saved_cache_dir;
    Storage::DataBase store;
};

TEST_F(CacheStorage, ExtensionsFollowTheRecordKind) {
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::ShaderMeta), "meta");
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::ShaderSpirv), "spv");
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::PipelineKey), "key");
    EXPECT_EQ(Storage::GetBlobFileExtension(BlobType::DeviceProfile), "bin");
}

TEST_F(CacheStorage, ClosedStoreQueuesNothingAndLeavesLoadsAlone) {
    EXPECT_FALSE(store.Save(BlobType::PipelineKey, "p", Bytes("abc")));
    std::vector<u8> kept = Bytes("kept");
    store.Load(BlobType::PipelineKey, "p", kept);
    EXPECT_EQ(kept, Bytes("kept"));
    EXPECT_TRUE(store.WrittenTogether(BlobType::ShaderMeta, "a", BlobType::ShaderSpirv, "a"));
    EXPECT_FALSE(store.SwapCache([](const std::vector<u8>&) { return true; }));

    store.Open();
    store.Close();
    EXPECT_TRUE(fs::is_directory(GameFolder()));
    EXPECT_FALSE(fs::exists(GameFolder() / "p.key"));
}

TEST_F(CacheStorage, SavedRecordsLoadBackAndMissingOnesLoadEmpty) {
    store.Open();
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "p", Bytes("pipeline")));
    EXPECT_TRUE(store.Save(BlobType::ShaderSpirv, "s", std::vector<u32>{0x07230203u, 42u}));
    Flush();

    std::vector<u8> bytes = Bytes("stale");
    store.Load(BlobType::PipelineKey, "p", bytes);
    EXPECT_EQ(bytes, Bytes("pipeline"));
    std::vector<u32> words;
    store.Load(BlobType::ShaderSpirv, "s", words);
    EXPECT_EQ(words, (std::vector<u32>{0x07230203u, 42u}));
    store.Load(BlobType::PipelineKey, "missing", bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(fs::exists(GameFolder() / "p.key.tmp"));
}

TEST_F(CacheStorage, WordLoadsIgnoreTrailingBytes) {
    struct Case {
        std::string_view content;
        std::size_t words;
    };
    const Case cases[] = {{"abcdef", 1}, {"abc", 0}, {"abcdefgh", 2}, {"", 0}};
    store.Open();
    for (const Case& c : cases) {
        WriteFile(GameFolder() / "s.spv", c.content);
        std::vector<u32> words{1, 2, 3};
        store.Load(BlobType::ShaderSpirv, "s", words);
        EXPECT_EQ(words.size(), c.words) << c.content;
    }
}

TEST_F(CacheStorage, TasksRunInTheOrderTheyWereAsked) {
    store.Open();
    store.Save(BlobType::PipelineKey, "saved_then_removed", Bytes("x"));
    store.Remove(BlobType::PipelineKey, "saved_then_removed");
    store.Remove(BlobType::PipelineKey, "removed_then_saved");
    store.Save(BlobType::PipelineKey, "removed_then_saved", Bytes("y"));
    WriteFile(GameFolder() / "left.key.tmp", "partial");
    store.Remove(BlobType::PipelineKey, "left");
    Flush();

    EXPECT_FALSE(fs::exists(GameFolder() / "saved_then_removed.key"));
    EXPECT_EQ(ReadFile(GameFolder() / "removed_then_saved.key"), "y");
    EXPECT_FALSE(fs::exists(GameFolder() / "left.key.tmp"));
}

TEST_F(CacheStorage, AWriteThatCannotReplaceItsFileLeavesNoTemporary) {
    store.Open();
    // A non-empty folder where the record file belongs: renaming over it fails.
    WriteFile(GameFolder() / "p.key" / "inner", "I");
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "p", Bytes("new")));
    store.Save(BlobType::PipelineKey, "q", Bytes("next"));
    Flush();
    EXPECT_EQ(ReadFile(GameFolder() / "p.key" / "inner"), "I");
    EXPECT_FALSE(fs::exists(GameFolder() / "p.key.tmp"));
    EXPECT_EQ(ReadFile(GameFolder() / "q.key"), "next");
}

// Closing stops the IO thread: tasks still queued when it sees the stop
// request are not run, and Close drops them. The quit path's CloseFor waits
// for them instead.
TEST_F(CacheStorage, TasksQueuedWhenStopIsSeenAreNotRun) {
    fs::create_directories(GameFolder());
    // No IO thread runs while the store is closed.
    ASSERT_TRUE(Storage::WriteVector(BlobType::PipelineKey, GameFolder() / "late", Bytes("late")));
    std::stop_source stop;
    stop.request_stop();
    Storage::ProcessIO(stop.get_token());
    EXPECT_FALSE(fs::exists(GameFolder() / "late.key"));

    // A store opened now either runs it before it sees the stop or drops it
    // as it closes; either way nothing is left for a later opening.
    store.Open();
    store.Close();
    fs::remove(GameFolder() / "late.key");
    store.Open();
    ASSERT_TRUE(store.CloseFor(std::chrono::seconds{30}));
    EXPECT_FALSE(fs::exists(GameFolder() / "late.key"));
}

TEST_F(CacheStorage, CloseForRunsEveryQueuedTask) {
    for (int round = 0; round < 40; ++round) {
        store.Open();
        const std::string name = "r" + std::to_string(round);
        ASSERT_TRUE(store.Save(BlobType::PipelineKey, name, Bytes(name)));
        ASSERT_TRUE(store.CloseFor(std::chrono::seconds{30}));
        ASSERT_EQ(ReadFile(GameFolder() / (name + ".key")), name) << "round " << round;
    }
}

// The crash mark belongs to the warm-up: the store's FinishPreload leaves
// the folder as it is.
TEST_F(CacheStorage, FinishPreloadLeavesTheFolderAlone) {
    store.Open();
    std::ofstream{GameFolder() / Storage::WarmupMarkName} << "loading\n";
    store.FinishPreload();
    EXPECT_TRUE(fs::exists(GameFolder() / Storage::WarmupMarkName));
}

TEST_F(CacheStorage, FolderWalksSelectByExtension) {
    store.Open();
    WriteFile(GameFolder() / "a.meta", "A");
    WriteFile(GameFolder() / "b.meta", "B");
    WriteFile(GameFolder() / "b.meta.tmp", "partial");
    WriteFile(GameFolder() / "c.spv", "CCCC");
    WriteFile(GameFolder() / "pipeline-binaries" / "d.meta", "nested");
    // Extensions that only end like a record's are no records.
    WriteFile(GameFolder() / "e.xkey", "X");
    WriteFile(GameFolder() / "f.ameta", "X");

    EXPECT_EQ(store.CountBlobs(BlobType::ShaderMeta), 2u);
    EXPECT_EQ(store.CountBlobs(BlobType::ShaderSpirv), 1u);
    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 0u);
    int keys = 0;
    store.ForEachBlob(BlobType::PipelineKey, [&](std::vector<u8>&&) { ++keys; });
    EXPECT_EQ(keys, 0);

    std::vector<std::string> names;
    store.ForEachBlobName(BlobType::ShaderSpirv,
                          [&](std::string_view stem) { names.emplace_back(stem); });
    EXPECT_EQ(names, std::vector<std::string>{"c"});

    std::vector<std::string> contents;
    store.ForEachBlob(BlobType::ShaderMeta, [&](std::vector<u8>&& bytes) {
        contents.emplace_back(bytes.begin(), bytes.end());
    });
    std::ranges::sort(contents);
    EXPECT_EQ(contents, (std::vector<std::string>{"A", "B"}));

    int visited = 0;
    store.ForEachBlob(
        BlobType::ShaderMeta, [&](std::vector<u8>&&) { ++visited; }, [] { return true; });
    EXPECT_EQ(visited, 0);
}

TEST_F(CacheStorage, ClearRemovesFilesButKeepsSubfolders) {
    store.Open();
    WriteFile(GameFolder() / "a.meta", "A");
    WriteFile(GameFolder() / "warmup-crashed.txt", "");
    WriteFile(GameFolder() / "pipeline-binaries" / "x.bin", "X");
    store.Clear(Storage::ClearReason::OtherBuild);
    EXPECT_FALSE(fs::exists(GameFolder() / "a.meta"));
    EXPECT_FALSE(fs::exists(GameFolder() / "warmup-crashed.txt"));
    EXPECT_TRUE(fs::exists(GameFolder() / "pipeline-binaries" / "x.bin"));
}

TEST_F(CacheStorage, WrittenTogetherComparesWriteTimes) {
    struct Case {
        const char* what;
        int seconds_apart;
        bool a_tmp;
        bool b_tmp;
        bool b_missing;
        bool together;
    };
    const Case cases[] = {
        {"same time", 0, false, false, false, true},
        {"30 s apart", 30, false, false, false, true},
        {"31 s apart", 31, false, false, false, false},
        {"first still written", 0, true, false, false, false},
        {"second still written", 0, false, true, false, false},
        {"second missing", 31, false, false, true, true},
    };
    store.Open();
    for (const Case& c : cases) {
        store.Clear(Storage::ClearReason::OtherBuild);
        const fs::path a = GameFolder() / "s.meta";
        const fs::path b = GameFolder() / "s.spv";
        WriteFile(a, "A");
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(a, now);
        if (!c.b_missing) {
            WriteFile(b, "B");
            fs::last_write_time(b, now + std::chrono::seconds{c.seconds_apart});
        }
        if (c.a_tmp) {
            WriteFile(GameFolder() / "s.meta.tmp", "");
        }
        if (c.b_tmp) {
            WriteFile(GameFolder() / "s.spv.tmp", "");
        }
        EXPECT_EQ(store.WrittenTogether(BlobType::ShaderMeta, "s", BlobType::ShaderSpirv, "s"),
                  c.together)
            << c.what;
    }
}

TEST_F(CacheStorage, SwapCacheTakesTheFirstFreeNumberAndKeepsTwoAside) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours{2};
    WriteFile(Aside(1) / "profile.bin", "other");
    WriteFile(Aside(3) / "profile.bin", "other");
    fs::last_write_time(Aside(1), old);
    fs::last_write_time(Aside(3), old + std::chrono::hours{1});
    store.Open();
    WriteFile(GameFolder() / "current.key", "C");

    EXPECT_FALSE(store.SwapCache([](const std::vector<u8>& p) { return p == Bytes("mine"); }));

    EXPECT_EQ(ReadFile(Aside(2) / "current.key"), "C");
    EXPECT_FALSE(fs::exists(Aside(1)));
    EXPECT_TRUE(fs::exists(Aside(3)));
    EXPECT_TRUE(fs::is_directory(GameFolder()));
    EXPECT_TRUE(fs::is_empty(GameFolder()));
}

TEST_F(CacheStorage, SwapCacheRestoresTheNewerOfTwoAcceptedCaches) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours{2};
    WriteFile(Aside(1) / "profile.bin", "mine");
    WriteFile(Aside(1) / "older.key", "O");
    WriteFile(Aside(2) / "profile.bin", "mine");
    WriteFile(Aside(2) / "newer.key", "N");
    fs::last_write_time(Aside(1), old);
    fs::last_write_time(Aside(2), old + std::chrono::hours{1});
    store.Open();
    WriteFile(GameFolder() / "current.key", "C");

    EXPECT_TRUE(store.SwapCache([](const std::vector<u8>& p) { return p == Bytes("mine"); }));

    EXPECT_EQ(ReadFile(GameFolder() / "newer.key"), "N");
    EXPECT_FALSE(fs::exists(GameFolder() / "current.key"));
    EXPECT_EQ(ReadFile(Aside(3) / "current.key"), "C");
    EXPECT_FALSE(fs::exists(Aside(1)));
    EXPECT_FALSE(fs::exists(Aside(2)));
}

// A serial that is not a single plain name would put the cache folder
// elsewhere, and clearing or swapping it would reach other folders.
TEST_F(CacheStorage, UnusableSerialsLeaveTheStoreClosed) {
    const fs::path outside = root.Path() / "outside";
    const std::string serials[] = {"", ".", "..", "../CUSA1", "a/b", "a\\b", outside.string()};
    WriteFile(CacheRoot() / "other_game" / "x.key", "X");
    WriteFile(CacheRoot() / "loose.key", "L");
    WriteFile(root.Path() / "user" / "settings.txt", "S");
    WriteFile(outside / "kept.txt", "K");
    for (const std::string& serial : serials) {
        SetSerial(serial);
        store.Open();
        EXPECT_FALSE(store.IsOpened()) << '"' << serial << '"';
        EXPECT_FALSE(store.Save(BlobType::PipelineKey, "p", Bytes("p")));
        store.Clear(Storage::ClearReason::CrashedWhileLoading);
        EXPECT_FALSE(store.SwapCache([](const std::vector<u8>&) { return true; }));
        store.Close();
    }
    EXPECT_EQ(ReadFile(CacheRoot() / "other_game" / "x.key"), "X");
    EXPECT_EQ(ReadFile(CacheRoot() / "loose.key"), "L");
    EXPECT_EQ(ReadFile(root.Path() / "user" / "settings.txt"), "S");
    EXPECT_EQ(ReadFile(outside / "kept.txt"), "K");
    EXPECT_FALSE(fs::exists(CacheRoot() / "p.key"));
    EXPECT_TRUE(Storage::IsUsableSerial(kStorageSerial));
}

// Enough records that the IO thread is still writing when the caller moves on.
constexpr int BacklogRecords = 400;

std::string BacklogName(int i) {
    return "backlog_" + std::to_string(i);
}

void QueueBacklog(Storage::DataBase& store) {
    for (int i = 0; i < BacklogRecords; ++i) {
        ASSERT_TRUE(store.Save(BlobType::PipelineKey, BacklogName(i), Bytes(BacklogName(i))));
    }
}

// A full disk, stood in for by a file-size limit (writes past it fail with
// EFBIG): a record that cannot be written is one warning line and leaves no
// temporary file, and the store carries on with the next.
// Child side: writes past a 4 KiB limit fail, SIGXFSZ ignored (the limit
// leaves room for what the child writes to standard error, which the test
// reads from a file).
bool SavesUnderAFileSizeLimit(Storage::DataBase& store, const fs::path& folder) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    store.Open();
    const bool queued = store.Save(BlobType::PipelineKey, "big", Bytes(std::string(65536, 'x'))) &&
                        store.Save(BlobType::PipelineKey, "small", Bytes("fits"));
    const bool closed = store.CloseFor(std::chrono::seconds{30});
    return queued && closed && !fs::exists(folder / "big.key") &&
           !fs::exists(folder / "big.key.tmp") && ReadFile(folder / "small.key") == "fits";
}

TEST_F(CacheStorage, AFailedWriteIsOneLineAndTheStoreGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(SavesUnderAFileSizeLimit(store, GameFolder()) ? 0 : 1),
                testing::ExitedWithCode(0),
                "Pipeline cache: big.key not written \\(File too large\\); the cache goes on "
                "without it");
}

// A record not written yet loads empty without a word (every record of a
// first start is such a record), and a cache folder that cannot be made is
// said once, at Open, instead of once for each record the run saves.
TEST_F(CacheStorage, AMissingRecordIsQuietAndAnUnusableFolderIsSaidOnce) {
    store.Open();
    testing::internal::CaptureStderr();
    std::vector<u8> bytes = Bytes("stale");
    store.Load(BlobType::DeviceProfile, "profile", bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    store.Close();

    // A file where the game's folder would be.
    const fs::path other_root = root.Path() / "other_cache";
    fs::create_directories(other_root);
    std::ofstream{other_root / kStorageSerial} << "in the way";
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, other_root);
    testing::internal::CaptureStderr();
    store.Open();
    EXPECT_FALSE(store.Save(BlobType::DeviceProfile, "profile", Bytes("p")));
    EXPECT_FALSE(store.Save(BlobType::PipelineKey, "k", Bytes("k")));
    EXPECT_FALSE(store.Save(BlobType::ShaderSpirv, "s", std::vector<u32>{1u}));
    store.Load(BlobType::DeviceProfile, "profile", bytes);
    EXPECT_TRUE(store.CloseFor(std::chrono::seconds{30}));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "Pipeline cache: cannot write in the folder " +
                             (other_root / kStorageSerial).string() +
                             " (a file is in its place); nothing is kept in the cache this run";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find("Pipeline cache", said.find(line) + line.size()), std::string::npos)
        << said;
}

// Past the first eight failed writes no more lines are printed; the store's
// close gives the count of all records it could not write in one last line.
TEST_F(CacheStorage, ManyFailedWritesEndWithTheirCount) {
    const struct {
        int failures;
        bool count_line;
    } cases[] = {{8, false}, {9, true}, {12, true}};
    constexpr const char* kCaseEnd = "-- case end --\n";
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        store.Open();
        // A folder where a record's temporary file goes cannot be opened as a file.
        for (int i = 0; i < c.failures; ++i) {
            fs::create_directories(GameFolder() / ("r" + std::to_string(i) + ".key.tmp"));
            EXPECT_TRUE(store.Save(BlobType::PipelineKey, "r" + std::to_string(i), Bytes("r")));
        }
        EXPECT_TRUE(store.Save(BlobType::PipelineKey, "fits", Bytes("fits")));
        EXPECT_TRUE(store.CloseFor(std::chrono::seconds{30}));
        std::fputs(kCaseEnd, stderr);
        EXPECT_EQ(ReadFile(GameFolder() / "fits.key"), "fits");
        fs::remove(GameFolder() / "fits.key");
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t from = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        const std::size_t to = log.find(kCaseEnd, from);
        ASSERT_NE(to, std::string::npos) << log;
        const std::string part = log.substr(from, to - from);
        from = to + std::string_view{kCaseEnd}.size();
        std::size_t lines = 0;
        for (std::size_t at = part.find("not written ("); at != std::string::npos;
             at = part.find("not written (", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 8u) << part;
        const std::string count_line =
            "Pipeline cache: " + std::to_string(c.failures) + " records in all were not written";
        EXPECT_EQ(part.find(count_line) != std::string::npos, c.count_line) << part;
    }
}

int LandedRecords(const fs::path& folder) {
    int landed = 0;
    for (int i = 0; i < BacklogRecords; ++i) {
        landed += ReadFile(folder / (BacklogName(i) + ".key")) == BacklogName(i) ? 1 : 0;
    }
    return landed;
}

TEST_F(CacheStorage, CloseForRunsTheQueueOrGivesUpAtItsTimeout) {
    store.Open();
    QueueBacklog(store);
    // No time at all: the store stays open and its thread keeps writing.
    EXPECT_FALSE(store.CloseFor(std::chrono::milliseconds{0}));
    EXPECT_TRUE(store.IsOpened());
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "after", Bytes("late")));
    // Enough time: every queued write is on disk and the store is closed.
    EXPECT_TRUE(store.CloseFor(std::chrono::seconds{30}));
    EXPECT_FALSE(store.IsOpened());
    EXPECT_EQ(LandedRecords(GameFolder()), BacklogRecords);
    EXPECT_EQ(ReadFile(GameFolder() / "after.key"), "late");
    EXPECT_TRUE(store.CloseFor(std::chrono::milliseconds{0}));

    // A closed store opens again with a thread of its own.
    store.Open();
    EXPECT_TRUE(store.Save(BlobType::PipelineKey, "reopened", Bytes("r")));
    EXPECT_TRUE(store.CloseFor(std::chrono::seconds{30}));
    EXPECT_EQ(ReadFile(GameFolder() / "reopened.key"), "r");
}

// Child of the test below: queues saves on the process-wide store, then takes
// the quit path that ends the process at once.
TEST(CacheStorageQuit, DISABLED_SaveThenQuitChild) {
    const char* root = std::getenv("CACHE_STORAGE_QUIT_ROOT");
    ASSERT_NE(root, nullptr);
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root);
    Common::Singleton<Common::ElfInfo>::Instance()->Fill(kStorageSerial, "Title", 0, 0);
    Shim::Hooks().before_quit = Storage::CloseBeforeQuit;
    auto* store = Common::Singleton<Storage::DataBase>::Instance();
    store->Open();
    ASSERT_TRUE(store->IsOpened());
    QueueBacklog(*store);
    Shim::QuitProcess(7);
}

TEST(CacheStorageQuit, SavesQueuedBeforeTheQuitPathLandOnDisk) {
    const ::Test::TempFolder root{"cache_storage_quit"};
    const ::Test::ChildResult child = ::Test::RunChild(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=CacheStorageQuit.DISABLED_SaveThenQuitChild"},
        {"CACHE_STORAGE_QUIT_ROOT=" + root.Path().string()}, 60);
    ASSERT_TRUE(child.exited) << child.out << child.err;
    EXPECT_EQ(child.status, 7) << child.out << child.err;
    EXPECT_EQ(LandedRecords(root.Path() / kStorageSerial), BacklogRecords);
}

} // namespace
