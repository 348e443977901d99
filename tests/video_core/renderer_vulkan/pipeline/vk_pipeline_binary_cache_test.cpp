/*
 * Exercises the store of compiled pipeline binaries at two levels. The first tests call the file
 * format directly, encoding to bytes, decoding them back and checking the folder path. The later
 * ones create pipelines through a fake driver made of plain function pointers, which logs each
 * creation as plain, capturing or restoring. A creation that finds a stored file feeds its
 * binaries back to the driver; otherwise it captures from a fresh compile and saves. The fixture
 * resets the fake's state for each test, but the lookup counters outlive it, so the tests compare
 * differences.
 */
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include "common/captured_output.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary_cache.h"

namespace {

namespace Cache = Vulkan::PipelineBinaryCache;
using Bytes = std::vector<u8>;
using Cache::Binary;

// Its length of 4 is baked into the header bytes and offsets below, and the fake driver reports
// these same bytes as its global key. Together with the 3-byte pipeline key it puts the binary
// count at offset 20 + 4 + 4 + 3 = 31.
const Bytes global_key{0xA1, 0xB2, 0xC3, 0xD4};
const Bytes pipeline_key{0x01, 0x23, 0xab};

// The second key has 32 bytes, the longest that the tests show being accepted; a 33-byte key is
// refused below.
std::vector<Binary> TwoBinaries() {
    return {{Bytes{1, 2}, Bytes{10, 20, 30}}, {Bytes(32, 7), Bytes{40}}};
}

// Recomputes the digest in the last 8 bytes over all that precedes them. A test that edits the
// body must call this afterwards, or the file is refused for its digest and the check under test
// is not reached. The file must hold at least 8 bytes, since the subtraction is unsigned.
void Reseal(Bytes& file) {
    const std::size_t body = file.size() - 8;
    const u64 digest = XXH3_64bits(file.data(), body);
    std::memcpy(file.data() + body, &digest, 8);
}

TEST(PipelineBinaryFile, RoundTripsAndLaysOutItsHeader) {
    const Bytes file = Cache::Encode(global_key, pipeline_key, 0x1122, TwoBinaries());
    ASSERT_FALSE(file.empty());
    // The magic, the version 1 in four bytes, the value 0x1122 in eight bytes with the low byte
    // first, and the length 4 of the global key: 20 bytes in all.
    const Bytes head{'G', 'P', 'B', '1', 1, 0, 0, 0, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), file.begin()));
    // Header 20, global key 4, length and pipeline key 4 + 3, count 4, which makes 35. The entries
    // add 13 and 41, each with two 4-byte lengths, and the digest 8, for 97 bytes.
    EXPECT_EQ(file.size(), 20u + 4 + 4 + 3 + 4 + (4 + 2 + 4 + 3) + (4 + 32 + 4 + 1) + 8);
    const auto decoded = Cache::Decode(file, global_key, pipeline_key, 0x1122);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].data, (Bytes{10, 20, 30}));
    EXPECT_EQ((*decoded)[1].key, Bytes(32, 7));
}

// Encode signals a refusal by returning no bytes. Each case breaks one limit and keeps the other
// arguments valid, so a failure names the limit that was not enforced.
TEST(PipelineBinaryFile, EncodeRefusesOutOfRangeInput) {
    struct Case {
        const char* name;
        Bytes global;
        Bytes pipeline;
        std::vector<Binary> binaries;
    };
    // One entry repeated 33 times; each is valid alone, so only their number can be the reason for
    // the refusal.
    const std::vector<Binary> many(33, Binary{Bytes{1}, Bytes{1}});
    const Case cases[] = {
        {"33 binaries", global_key, pipeline_key, many},
        {"no binaries", global_key, pipeline_key, {}},
        {"empty binary", global_key, pipeline_key, {{Bytes{1}, Bytes{}}}},
        {"33-byte binary key", global_key, pipeline_key, {{Bytes(33, 1), Bytes{1}}}},
        {"empty binary key", global_key, pipeline_key, {{Bytes{}, Bytes{1}}}},
        {"33-byte global key", Bytes(33, 1), pipeline_key, TwoBinaries()},
        {"empty pipeline key", global_key, Bytes{}, TwoBinaries()},
        {"over 64 MiB of data", global_key, pipeline_key,
         {{Bytes{1}, Bytes(Cache::MaxFileSize / 2, 1)}, {Bytes{2}, Bytes(Cache::MaxFileSize / 2, 2)}}},
        {"one binary of 64 MiB", global_key, pipeline_key, {{Bytes{1}, Bytes(Cache::MaxFileSize, 1)}}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Cache::Encode(c.global, c.pipeline, 0, c.binaries).empty()) << c.name;
    }
    // Save turns down the empty result of a refused Encode, so a caller that passes it straight on
    // gets false.
    EXPECT_FALSE(Cache::Save(std::filesystem::temp_directory_path() / "never.bin", Bytes{}));
}

TEST(PipelineBinaryFile, DecodeRefusesForeignOrDamagedFiles) {
    const Bytes good = Cache::Encode(global_key, pipeline_key, 5, TwoBinaries());
    // The defaults match what the good file was encoded with, so a case lists only the bytes or
    // the argument that differs.
    struct Case {
        const char* name;
        Bytes file;
        Bytes global = global_key;
        Bytes pipeline = pipeline_key;
        u64 value = 5;
    };
    Bytes digest = good;
    // The one edited copy that is not resealed: a single flipped bit in the stored digest must be
    // enough.
    digest.back() ^= 1;
    Bytes trailing = good;
    // The extra zero goes in front of the 8 digest bytes and is covered by the new digest. Decode
    // has to notice that the entries end before the body does.
    trailing.insert(trailing.end() - 8, 0);
    Reseal(trailing);
    Bytes version = good;
    version[4] = 2;
    Reseal(version);
    Bytes magic = good;
    magic[3] = '2';
    Reseal(magic);
    Bytes count = good;
    // Offset 31 is the low byte of the count, so 2 becomes 33 while only two entries follow.
    count[20 + 4 + 4 + 3] = 33;
    Reseal(count);
    Bytes cut = good;
    // The ninth byte from the end is the last one before the digest, the single data byte 40 of
    // the second binary. Its stored length still says 1, but the body now ends before it.
    cut.erase(cut.end() - 9);
    Reseal(cut);
    Bytes huge_entry = good;
    // Offset 35 holds the low byte of the first key length. It goes from 2 to 255, more than the
    // whole 97-byte file, so the length must be checked before the key is read.
    huge_entry[20 + 4 + 4 + 3 + 4] = 0xFF; // first key length
    Reseal(huge_entry);
    const Case cases[] = {
        {"digest", digest},
        {"trailing byte before the digest", trailing},
        {"version 2", version},
        {"magic", magic},
        {"33 binaries", count},
        {"entry cut short", cut},
        {"key length past the digest", huge_entry},
        {"other global key", good, Bytes{0xA1, 0xB2, 0xC3, 0xD5}},
        {"shorter global key", good, Bytes{0xA1, 0xB2, 0xC3}},
        {"other pipeline key", good, global_key, Bytes{0x01, 0x23, 0xac}},
        {"other value", good, global_key, pipeline_key, 6},
        {"seven bytes", Bytes(7, 0)},
        {"digest alone", Bytes{0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Cache::Decode(c.file, c.global, c.pipeline, c.value).has_value()) << c.name;
    }
    // The unchanged file decodes with the same arguments, which ties each refusal above to its one
    // change.
    EXPECT_TRUE(Cache::Decode(good, global_key, pipeline_key, 5).has_value());
}

// A serial becomes one path component, so separators of either kind, a colon, and the names "."
// and ".." are refused. Leading dots alone are no reason to refuse: "..x" is an ordinary name and
// passes.
TEST(PipelineBinaryFile, FolderStaysInsideTheCacheFolder) {
    const std::filesystem::path cache{"/cache"};
    for (const char* serial : {"", ".", "..", "a/b", "../x", "a\\b", "/abs", "C:x"}) {
        EXPECT_FALSE(Cache::FolderFor(cache, serial).has_value()) << serial;
    }
    EXPECT_EQ(Cache::FolderFor(cache, "CUSA00001").value(),
              std::filesystem::path{"/cache/CUSA00001/pipeline-binaries"});
    EXPECT_EQ(Cache::FolderFor(cache, "..x").value(),
              std::filesystem::path{"/cache/..x/pipeline-binaries"});
}

// A driver whose pipeline keys come from the create info's bytes and whose
// binaries hold the key of the pipeline they were captured from.
struct FakeDriver {
    enum class Kind { Plain, Capture, Restore };
    // Attempts in call order, logged before their outcome is known, so a refused restore or
    // capture appears here too.
    std::vector<Kind> created;
    bool reject_binaries = false;
    bool fail_capture = false;
    bool fail_key = false;
    u32 global_size = 4;
    std::map<u64, Binary> binaries;
    u64 next_handle = 1;
    // Raised for each handle made and lowered for each one destroyed. TearDown expects 0, so a
    // leaked handle shows up as a positive count and an extra destroy as a negative one.
    int live_binaries = 0;
    int released = 0;
};
FakeDriver fake;

// Hashes the stage count and mixes in the subpass, leaving out pNext. The key therefore stays the
// same when the code under test chains capture flags or stored binaries to the create info, which
// lets a restore match its earlier capture.
Bytes KeyOf(const vk::GraphicsPipelineCreateInfo& info) {
    const u64 hash =
        XXH3_64bits(&info.stageCount, sizeof(info.stageCount)) ^ static_cast<u64>(info.subpass);
    Bytes key(8);
    std::memcpy(key.data(), &hash, 8);
    return key;
}

// The key followed by the part number, so a restore can tell both a binary of another pipeline and
// one handed back in the wrong position.
Bytes DataFor(const Bytes& key, u8 part) {
    Bytes data = key;
    data.push_back(part);
    return data;
}

// Expects the graphics create info directly behind the chain's head and casts without looking at
// its type.
const vk::GraphicsPipelineCreateInfo* Graphics(const vk::PipelineCreateInfoKHR* chain) {
    return static_cast<const vk::GraphicsPipelineCreateInfo*>(static_cast<const void*>(chain->pNext));
}

template <typename T>
const T* As(const void* next) {
    // Relies on each Vulkan structure starting with its type field. Only the structure pointed to
    // is examined, not those behind it, so the callers depend on the order of the chain.
    const auto* type = static_cast<const vk::StructureType*>(next);
    return next != nullptr && *type == T::structureType ? static_cast<const T*>(next) : nullptr;
}

// Filled when a pipeline is created and read when its binaries are captured. It is not cleared
// between tests; handle numbers restart with the fake, and a new creation overwrites the old
// entry.
std::map<u64, Bytes> pipeline_keys; // fake pipeline handle -> its key

const Cache::Driver fake_driver{
    .create_binaries =
        [](vk::Device, const vk::PipelineBinaryCreateInfoKHR* info,
           vk::PipelineBinaryHandlesInfoKHR* out) {
            // Stored keys and data were given: each pair becomes a new handle, in the order
            // supplied, with its bytes copied into the fake.
            if (info->pKeysAndDataInfo != nullptr) {
                const auto& in = *info->pKeysAndDataInfo;
                for (u32 i = 0; i < in.binaryCount; ++i) {
                    const u64 handle = fake.next_handle++;
                    const auto* data = static_cast<const u8*>(in.pPipelineBinaryData[i].pData);
                    fake.binaries[handle] = {
                        Bytes(in.pPipelineBinaryKeys[i].key,
                              in.pPipelineBinaryKeys[i].key + in.pPipelineBinaryKeys[i].keySize),
                        Bytes(data, data + in.pPipelineBinaryData[i].dataSize)};
                    out->pPipelineBinaries[i] = reinterpret_cast<vk::PipelineBinaryKHR>(handle);
                    ++fake.live_binaries;
                }
                return vk::Result::eSuccess;
            }
            const u64 pipeline = reinterpret_cast<u64>(static_cast<VkPipeline>(info->pipeline));
            // Capturing takes two calls, as is usual in Vulkan: without an output array only the
            // count 2 is returned, and the second call fills the array.
            if (out->pPipelineBinaries == nullptr) {
                out->pipelineBinaryCount = 2;
                return vk::Result::eSuccess;
            }
            const Bytes& key = pipeline_keys.at(pipeline);
            for (u8 i = 0; i < 2; ++i) {
                const u64 handle = fake.next_handle++;
                fake.binaries[handle] = {Bytes{i, 9}, DataFor(key, i)};
                out->pPipelineBinaries[i] = reinterpret_cast<vk::PipelineBinaryKHR>(handle);
                ++fake.live_binaries;
            }
            return vk::Result::eSuccess;
        },
    .destroy_binary =
        [](vk::Device, vk::PipelineBinaryKHR handle) {
            fake.binaries.erase(reinterpret_cast<u64>(handle));
            --fake.live_binaries;
        },
    .get_pipeline_key =
        [](vk::Device, const vk::PipelineCreateInfoKHR* chain, vk::PipelineBinaryKeyKHR* key) {
            // No chain asks for the driver's global key. This comes before the failure switch, so
            // fail_key breaks pipeline keys only and initialization still succeeds.
            if (chain == nullptr) {
                key->keySize = fake.global_size;
                // A test may claim a size of 33 to have the key refused; the copy stops at the 4
                // bytes that exist.
                std::memcpy(key->key, global_key.data(), std::min<u32>(fake.global_size, 4));
                return vk::Result::eSuccess;
            }
            if (fake.fail_key) {
                return vk::Result::eErrorOutOfHostMemory;
            }
            const Bytes bytes = KeyOf(*Graphics(chain));
            key->keySize = static_cast<u32>(bytes.size());
            std::memcpy(key->key, bytes.data(), bytes.size());
            return vk::Result::eSuccess;
        },
    .get_binary_data =
        [](vk::Device, const vk::PipelineBinaryDataInfoKHR* info, vk::PipelineBinaryKeyKHR* key,
           std::size_t* size, void* data) {
            const Binary& binary = fake.binaries.at(reinterpret_cast<u64>(info->pipelineBinary));
            key->keySize = static_cast<u32>(binary.key.size());
            std::memcpy(key->key, binary.key.data(), binary.key.size());
            if (data != nullptr) {
                // The incoming size is the room in the caller's buffer, so it is used here before
                // being replaced by the full size. A call without a buffer just learns the size
                // and the key.
                std::memcpy(data, binary.data.data(), std::min(*size, binary.data.size()));
            }
            *size = binary.data.size();
            return vk::Result::eSuccess;
        },
    .release_captured =
        [](vk::Device, const vk::ReleaseCapturedPipelineDataInfoKHR*) {
            ++fake.released;
            return vk::Result::eSuccess;
        },
    .create_pipeline =
        [](vk::Device, vk::PipelineCache, const vk::GraphicsPipelineCreateInfo& info,
           vk::Pipeline* pipeline) {
            const u64 handle = 0x1000 + fake.next_handle++;
            // Tested before the capture case because a restore must also chain flags, behind its
            // binaries. Those flags are required and must not ask for capture.
            if (const auto* restore = As<vk::PipelineBinaryInfoKHR>(info.pNext)) {
                fake.created.push_back(FakeDriver::Kind::Restore);
                const auto* flags = As<vk::PipelineCreateFlags2CreateInfoKHR>(restore->pNext);
                if (flags == nullptr || (flags->flags & vk::PipelineCreate2CaptureDataBitKHR)) {
                    return vk::Result::eErrorUnknown;
                }
                const Bytes key = KeyOf(info);
                for (u32 i = 0; i < restore->binaryCount; ++i) {
                    const auto& stored =
                        fake.binaries.at(reinterpret_cast<u64>(restore->pPipelineBinaries[i]));
                    // Binary i must hold the data captured as part i for this very key, so a
                    // mix-up in content or order fails the restore as a driver refusal would.
                    if (fake.reject_binaries || stored.data != DataFor(key, static_cast<u8>(i))) {
                        return vk::Result::eErrorUnknown;
                    }
                }
            } else if (const auto* flags =
                           As<vk::PipelineCreateFlags2CreateInfoKHR>(info.pNext)) {
                EXPECT_TRUE(flags->flags & vk::PipelineCreate2CaptureDataBitKHR);
                fake.created.push_back(FakeDriver::Kind::Capture);
                if (fake.fail_capture) {
                    return vk::Result::eErrorUnknown;
                }
            } else {
                fake.created.push_back(FakeDriver::Kind::Plain);
            }
            *pipeline = reinterpret_cast<VkPipeline>(handle);
            pipeline_keys[handle] = KeyOf(info);
            return vk::Result::eSuccess;
        },
    .destroy_pipeline = [](vk::Device, vk::Pipeline) {},
};

using Kind = FakeDriver::Kind;

class PipelineBinaryFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before initialization, which asks the fake for the global key and stores
        // it in the fixture's key.
        fake = FakeDriver{};
        Cache::SetDriver(&fake_driver);
        // The process id and test name keep runs side by side from sharing files. The folder is
        // removed first, so each test starts with nothing stored.
        folder = std::filesystem::temp_directory_path() /
                 ("quarn-binaries-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        ::setenv("QUARN_PIPELINE_BINARIES", "1", 1);
        ::unsetenv("QUARN_PIPELINE_CACHE");
        ASSERT_TRUE(Vulkan::InitializePipelineBinaryCache({}, true, key));
        info.stageCount = 2;
        info.subpass = 3;
    }
    void TearDown() override {
        Cache::SetDriver(nullptr);
        ::unsetenv("QUARN_PIPELINE_BINARIES");
        std::filesystem::remove_all(folder);
        // Checked after every flow, including those where a restore or capture fails, so the error
        // paths must destroy their binaries as well.
        EXPECT_EQ(fake.live_binaries, 0);
    }

    vk::Result Create() {
        auto [result, pipeline] = Vulkan::CreateCachedGraphicsPipeline({}, {}, info, {}, key, folder);
        (void)pipeline.release(); // the fake's handles need no destruction
        return result;
    }

    // The expected name is the 8 key bytes in memory order, two lower-case hexadecimal digits
    // each: 16 digits and the extension. A byte 0x0A is written as "0a".
    std::filesystem::path File() const {
        std::string name;
        for (const u8 byte : KeyOf(info)) {
            name += fmt::format("{:02x}", byte);
        }
        return folder / (name + ".bin");
    }

    std::filesystem::path folder;
    vk::PipelineBinaryKeyKHR key{};
    vk::GraphicsPipelineCreateInfo info{};
};

TEST_F(PipelineBinaryFlow, CaptureThenHit) {
    const auto before = Cache::GetCounters();
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(fake.created, std::vector<Kind>{Kind::Capture});
    EXPECT_EQ(fake.released, 1);
    ASSERT_TRUE(std::filesystem::exists(File()));
    // Files written by a capture carry the value 0; loading with that value and the fake's global
    // key proves the header as well as the name.
    const auto stored = Cache::Load(File(), global_key, KeyOf(info), 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)[1].data, DataFor(KeyOf(info), 1));

    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(fake.created, (std::vector<Kind>{Kind::Capture, Kind::Restore}));
    const auto after = Cache::GetCounters();
    EXPECT_EQ(after.hits - before.hits, 1u);
    EXPECT_EQ(after.misses - before.misses, 1u);
    EXPECT_EQ(after.saved - before.saved, 1u);
    EXPECT_EQ(after.errors - before.errors, 0u);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().extension(), ".bin") << "temporary file left: " << entry.path();
    }
}

TEST_F(PipelineBinaryFlow, RejectedOrForeignFilesAreCompiledAndReplaced) {
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    const auto before = Cache::GetCounters();
    // The restore fails inside the driver although the file itself decodes. The switch does not
    // touch capturing, so the same call can still compile and succeed.
    fake.reject_binaries = true;
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    fake.reject_binaries = false;
    EXPECT_EQ(fake.created, (std::vector<Kind>{Kind::Capture, Kind::Restore, Kind::Capture}));
    EXPECT_EQ(Cache::GetCounters().rejected - before.rejected, 1u);

    // A file of another driver (global key) and one with a bad digest.
    const Bytes other{9, 9, 9, 9};
    // The content is what the fake would accept for part 0, so it is the foreign key or the digest
    // that keeps these files from being used.
    const std::vector<Binary> binaries{{Bytes{0, 9}, DataFor(KeyOf(info), 0)}};
    Bytes damaged = Cache::Encode(global_key, KeyOf(info), 0, binaries);
    damaged.back() ^= 0xFF;
    for (const Bytes& file : {Cache::Encode(other, KeyOf(info), 0, binaries), damaged}) {
        fake.created.clear();
        ASSERT_TRUE(Cache::Save(File(), file));
        ASSERT_EQ(Create(), vk::Result::eSuccess);
        // No restore is logged: the file was turned down before its binaries reached the driver.
        // The load that follows shows that the capture replaced it.
        EXPECT_EQ(fake.created, std::vector<Kind>{Kind::Capture});
        EXPECT_TRUE(Cache::Load(File(), global_key, KeyOf(info), 0).has_value());
    }
}

TEST_F(PipelineBinaryFlow, LegacyFileIsLoadedWithItsValueAndCopied) {
    const Bytes pkey = KeyOf(info);
    std::string text;
    for (const u8 byte : pkey) {
        text += fmt::format("{:02x}", byte);
    }
    const std::vector<Binary> binaries{{Bytes{0, 9}, DataFor(pkey, 0)},
                                       {Bytes{1, 9}, DataFor(pkey, 1)}};
    std::filesystem::create_directories(folder);
    // Ignored names: a non-hexadecimal digit, no "_" at index 16.
    ASSERT_TRUE(Cache::Save(folder / ("00000000000000g1_" + text + ".bin"),
                            Cache::Encode(global_key, pkey, 0x1, {{Bytes{1}, Bytes{1}}})));
    // Both decoys hold data the fake would refuse, so picking one would log a failed restore and a
    // capture instead of the single restore expected below.
    ASSERT_TRUE(Cache::Save(folder / ("00000000000000012" + text + ".bin"),
                            Cache::Encode(global_key, pkey, 0x1, {{Bytes{1}, Bytes{1}}})));
    // The 16 digits before the underscore are the value stored in the header, here in upper case,
    // and the rest is the pipeline key.
    const std::filesystem::path legacy = folder / ("00000000DEADBEEF_" + text + ".bin");
    ASSERT_TRUE(Cache::Save(legacy, Cache::Encode(global_key, pkey, 0xDEADBEEF, binaries)));

    const auto before = Cache::GetCounters();
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(fake.created, std::vector<Kind>{Kind::Restore});
    EXPECT_EQ(Cache::GetCounters().hits - before.hits, 1u);
    EXPECT_TRUE(std::filesystem::exists(legacy));
    // The copy sits under the name without a value and its header holds 0 instead of 0xDEADBEEF,
    // so it had to be encoded anew rather than copied byte for byte.
    EXPECT_TRUE(Cache::Load(File(), global_key, pkey, 0).has_value());
}

TEST_F(PipelineBinaryFlow, FailuresFallBackToCompiling) {
    const auto before = Cache::GetCounters();
    fake.fail_key = true;
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    EXPECT_EQ(fake.created, std::vector<Kind>{Kind::Plain});
    fake.fail_key = false;
    fake.fail_capture = true;
    fake.created.clear();
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    // One call makes two attempts: the failed capture is followed by a creation without flags, so
    // the caller still gets its pipeline but no file is written.
    EXPECT_EQ(fake.created, (std::vector<Kind>{Kind::Capture, Kind::Plain}));
    EXPECT_FALSE(std::filesystem::exists(File()));
    const auto after = Cache::GetCounters();
    // Both failures count as an error and as a miss, hence two of each over the two calls.
    EXPECT_EQ(after.errors - before.errors, 2u);
    EXPECT_EQ(after.misses - before.misses, 2u);
}

TEST_F(PipelineBinaryFlow, OffCasesCreatePlainly) {
    struct Case {
        const char* setting; // nullptr: unset
        bool enabled;
        u32 global_size;
    };
    // An unset, empty or "0" setting turns the binaries off; the last three cases have the setting
    // on but lack driver support or report a global key of 0 or 33 bytes.
    const Case cases[] = {{nullptr, true, 4}, {"", true, 4},  {"0", true, 4},
                          {"1", false, 4},    {"1", true, 0}, {"1", true, 33}};
    for (const Case& c : cases) {
        if (c.setting == nullptr) {
            ::unsetenv("QUARN_PIPELINE_BINARIES");
        } else {
            ::setenv("QUARN_PIPELINE_BINARIES", c.setting, 1);
        }
        fake.global_size = c.global_size;
        EXPECT_FALSE(Vulkan::InitializePipelineBinaryCache({}, c.enabled, key));
        // SetUp left a valid key here, so a refusal has to clear it. The zero size is what makes
        // the creation below a plain one.
        EXPECT_EQ(key.keySize, 0u);
        fake.created.clear();
        ASSERT_EQ(Create(), vk::Result::eSuccess);
        EXPECT_EQ(fake.created, std::vector<Kind>{Kind::Plain});
    }
    // The on-disk pipeline cache turned off turns the binaries off too.
    ::setenv("QUARN_PIPELINE_BINARIES", "1", 1);
    fake.global_size = 4;
    // Initialization succeeds again before the other variable is set, which shows that
    // QUARN_PIPELINE_CACHE is honoured at creation as well.
    ASSERT_TRUE(Vulkan::InitializePipelineBinaryCache({}, true, key));
    ::setenv("QUARN_PIPELINE_CACHE", "0", 1);
    fake.created.clear();
    ASSERT_EQ(Create(), vk::Result::eSuccess);
    ::unsetenv("QUARN_PIPELINE_CACHE");
    EXPECT_EQ(fake.created, std::vector<Kind>{Kind::Plain});
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(PipelineBinaryFlow, ReportLineEveryTwoHundredFiftySixLookups) {
    fake.fail_key = true; // each call is a miss without touching files
    const auto total = [] {
        const auto c = Cache::GetCounters();
        return c.hits + c.misses;
    };
    // The counters may already hold lookups of earlier tests, so the loop advances to two short of
    // a multiple of 256 instead of counting from zero. The numbers beside the calls below assume a
    // start at 0.
    while (total() % 256 != 254) {
        ASSERT_EQ(Create(), vk::Result::eSuccess);
    }
    const auto printed = [this](auto call) {
        ::testing::internal::CaptureStdout();
        call();
        return ::Test::CapturedStdout();
    };
    EXPECT_EQ(printed([this] { Create(); }), ""); // 255
    const std::string line = printed([this] { Create(); }); // 256
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(line.rfind("Pipeline binary cache: ", 0), 0u) << line;
    EXPECT_NE(line.find(" compiled, "), std::string::npos);
    EXPECT_EQ(printed([this] { Create(); }), ""); // 257
    // Plain creations are not lookups and never print.
    const vk::PipelineBinaryKeyKHR off{};
    // Stops one lookup short of the next report, at 511. If the plain creation below were counted
    // it would be number 512 and print, and the last call would then stay silent.
    while (total() % 256 != 255) {
        ASSERT_EQ(Create(), vk::Result::eSuccess);
    }
    EXPECT_EQ(printed([&] {
                  auto [r, p] = Vulkan::CreateCachedGraphicsPipeline({}, {}, info, {}, off, folder);
                  (void)p.release();
              }),
              "");
    EXPECT_EQ(printed([this] { Create(); }).empty(), false); // 512
}

} // namespace
