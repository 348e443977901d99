/*
 * Checks how a translated shader and its SPIR-V are stored in the on-disk cache and read back. The
 * ShaderRecords fixture gives each test a fresh cache folder and opens the process-wide store over
 * it. StoreCompute registers a binary, then its description, flushes the queue and returns the
 * description's bytes; Loaded passes such bytes, intact or altered, to LoadShaderMeta and keeps
 * the verdict with the restored data. Offsets computed from the record layout let tests change a
 * single field. Writes and removals are queued, so a test must call Flush before a change can be
 * relied on to show on disk.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/temp_folder.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shader_recompiler/specialization.h"
#include "shader_recompiler/switches.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "record_bytes.h"

namespace {

namespace fs = std::filesystem;
using RecordBytes::Get;
using RecordBytes::Put;
using Serialization::Archive;
using Shader::HwStage;
using Shader::SwStage;
using Storage::BlobType;

constexpr const char* kShaderSerial = "CUSA00002";
constexpr u64 kHash = 0x0123456789ABCDEFull;
constexpr u64 kPermutation = 3;

// Offsets inside a version-14 description.
constexpr std::size_t kVersionAt = 0;
constexpr std::size_t kBinaryVersionAt = 4;
constexpr std::size_t kDigestAt = 24;
constexpr std::size_t kSpecAt = 32;
// The specialisation begins with 12 bytes, then 280, then the 64-bit length of the bitset text: 32
// + 12 + 280 + 8 = 332, so the length itself sits at 324. A size change in anything stored ahead
// of the text moves this offset and those computed from it.
constexpr std::size_t kBitsetTextAt = kSpecAt + 12 + 280 + 8;

// The Register functions take no store argument and use the process-wide one, so the fixture has
// to open and close this same instance around each test.
Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// A file that cannot be opened gives an empty vector rather than an error, so a caller that goes
// on to read fields at fixed offsets must check for that first.
std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Replaces whatever the file held. An ofstream creates no folders, so the target folder must
// already exist, and a failed write is not reported.
void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A compute program that reads and writes a buffer whose V# lies in a table
// named by user-data s[0:1], so its translation generates a resource-table
// walker, and its Info and specialisation as the pipeline cache builds them.
struct TranslatedCompute {
    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
    // user_data and table hold raw addresses of other members, so the object must stay where it
    // was built: a copy would still point into the arrays of the original.
    std::array<u32, 16> user_data{};
    std::array<u32, 4> table{};
    std::vector<u32> memory = std::vector<u32>(64);
    std::optional<Shader::StageSpecialization> spec;

    TranslatedCompute() {
        // Static, so that anything in info that refers to these words stays valid after the
        // constructor returns.
        static const std::vector<u32> code = RecompilerTest::AssembleGcn(
            "s_mov_b32 vcc_hi, 0x1234\n"
            "s_load_dwordx4 s[4:7], s[0:1], 0x0\n"
            "s_waitcnt lgkmcnt(0)\n"
            "buffer_load_dword v1, v0, s[4:7], 0 offen\n"
            "s_waitcnt vmcnt(0)\n"
            "buffer_store_dword v1, v0, s[4:7], 0 offen offset:64\n"
            "s_endpgm\n");
        // s[0:1] must hold the table's address, low half in s0 and high half in s1, because the
        // s_load_dwordx4 fetches the four descriptor words from there at offset 0.
        const auto table_address = reinterpret_cast<u64>(table.data());
        user_data[0] = static_cast<u32>(table_address);
        user_data[1] = static_cast<u32>(table_address >> 32);
        // The first two words of a V# carry a 48-bit base address, so the high half is cut to 16
        // bits, which leaves the stride above it at zero. Without a stride the third word counts
        // bytes: 64 words of 4 bytes give 256.
        const auto base = reinterpret_cast<u64>(memory.data());
        table[0] = static_cast<u32>(base);
        table[1] = static_cast<u32>(base >> 32) & 0xFFFF;
        table[2] = static_cast<u32>(memory.size() * sizeof(u32));
        // dst_sel xyzw, 32-bit float.
        table[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7 << 12) | (4 << 15);

        info = Shader::Info{HwStage::Compute, SwStage::Compute,
                            Shader::ShaderParams{user_data.data(), code, kHash}};
        runtime_info.sw_stage = SwStage::Compute;
        runtime_info.hw_stage = HwStage::Compute;
        // The two registers are the halves of the table address, s0 and s1.
        runtime_info.user_sgpr_count = 2;
        runtime_info.hw_info.compute.workgroup_size = {64, 1, 1};
        runtime_info.hw_info.compute.tgid_enable = {1, 0, 0};
        profile.support_float64 = 1;
        profile.subgroup_size = 64;
        profile.supported_spirv = 0x10600;
        profile.max_shared_memory_size = 65536;
        // Translation works on a copy, so the specialisation below is built from runtime_info
        // exactly as it was set above, whatever TranslateProgram changes in its argument.
        Shader::RuntimeInfo translation = runtime_info;
        Shader::TranslateProgram(code, pools, info, translation, profile);
        // Fills flat_buf by running the walker over user_data and the table. The walker exists
        // only after TranslateProgram, so this cannot move up.
        info.RefreshFlatBuf();
        // Three different non-zero bindings, so that a reader which swaps or drops one of them is
        // noticed in the round-trip test.
        spec.emplace(info, runtime_info, profile, Shader::Backend::Bindings{1, 2, 3});
    }
};

// Translated once, on first use, and shared by the tests. It is handed out as a const reference
// because the object holds addresses of its own members.
const TranslatedCompute& Compute() {
    static const TranslatedCompute compute;
    return compute;
}

// The two binaries have the same length and differ only in their last word, so a size comparison
// cannot tell them apart while a digest over the contents can.
const std::vector<u32> kSpirv{0x07230203u, 0x00010300u, 7u, 9u};
const std::vector<u32> kOtherSpirv{0x07230203u, 0x00010300u, 7u, 10u};

// The singleton store over a fresh cache folder below a temporary user folder.
class ShaderRecords : public testing::Test {
protected:
    // The cache path and the serial are both set before Open, since the store's files are expected
    // under cache/<serial>, the path that Folder() builds.
    void SetUp() override {
        saved_cache_dir = Common::FS::GetUserPath(Common::FS::PathType::CacheDir);
        fs::create_directories(root.Path() / "cache");
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root.Path() / "cache");
        Common::Singleton<Common::ElfInfo>::Instance()->Fill(kShaderSerial, "Title", 0, 0);
        Store().Open();
        // Taking a digest also removes it. This drops one that an earlier test in the same process
        // may have left under the shared key.
        Vulkan::TakeBinaryHash(Vulkan::StageKey(kHash, kPermutation));
    }
    // The store is closed while the cache path still points at the temporary folder; the user's
    // own path comes back only after that.
    void TearDown() override {
        Store().CloseFor(std::chrono::seconds{30});
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, saved_cache_dir);
    }

    // Runs every queued write and removal.
    static void Flush() {
        // Closing works off the queue, and reopening lets the test go on storing. Looking for a
        // file right after a Register call, without this step, could come too early.
        Store().CloseFor(std::chrono::seconds{30});
        Store().Open();
    }
    fs::path Folder() const {
        return root.Path() / "cache" / kShaderSerial;
    }
    // The width of 18 includes the 0x prefix, so the key is padded with zeros to sixteen hex
    // digits.
    static std::string MetaName(u64 hash, u64 permutation) {
        return fmt::format("{:#018x}.meta", Vulkan::StageKey(hash, permutation));
    }
    static std::string SpirvName(u64 hash, u64 permutation) {
        return Serialization::ShaderBinaryName(hash, permutation, true) + ".spv";
    }
    // Stores the translated compute program as the pipeline cache does and
    // returns its description's bytes.
    std::vector<u8> StoreCompute(const std::vector<u32>& spirv = kSpirv) {
        // The order matters: registering the binary leaves its digest under the stage key, and
        // registering the description takes it from there. Swapped, the description would be
        // written without this binary's digest.
        const TranslatedCompute& compute = Compute();
        Vulkan::RegisterShaderBinary(spirv, kHash, kPermutation, true);
        Vulkan::RegisterShaderMeta(compute.info, compute.spec->fetch_shader_data, *compute.spec,
                                   Vulkan::StageKey(kHash, kPermutation), kPermutation);
        Flush();
        return ReadBytes(Folder() / MetaName(kHash, kPermutation));
    }

    ::Test::TempFolder root{"shader_records"};
    fs::path saved_cache_dir;
};

// What a reader gets back from a description's bytes.
struct Loaded {
    // An accepted spec points at the info beside it, so a Loaded must be used where it was
    // constructed: in a copy, spec.info would still refer to the source object.
    Shader::Info info;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization spec;
    // Both start with all bits set, so a value that the reader never filled in cannot pass for the
    // expected permutation or digest.
    u64 permutation = ~0ull;
    u64 digest = ~0ull;
    bool accepted = false;

    explicit Loaded(std::vector<u8> bytes) {
        Archive archive{std::move(bytes)};
        accepted = Vulkan::LoadShaderMeta(archive, info, fetch, spec, permutation, digest);
    }
};

// The offset of the shader information inside a description of `spec`.
std::size_t InfoOffset(const Shader::StageSpecialization& spec) {
    // The 8 bytes after the 128 characters are there with or without fetch data. Five lists
    // follow, each with a 64-bit count ahead of its elements. With one buffer, no fetch data and
    // the other lists empty, the result is 332 + 128 + 8 + 40 + 12 = 520.
    std::size_t offset = kBitsetTextAt + 128 + 8;
    if (spec.fetch_shader_data) {
        offset += 4 + 2 + 8 + 9 * spec.fetch_shader_data->attributes.size();
    }
    offset += 8 * 5 + 12 * spec.vs_attribs.size() + 12 * spec.buffers.size() +
              24 * spec.images.size() + 8 * spec.fmasks.size() + spec.samplers.size();
    return offset;
}

TEST(ShaderRecordNames, StageKeys) {
    struct Case {
        u64 hash;
        u64 permutation;
        u64 key;
    };
    // The rows fit (permutation + 0x9E3779B9 + (hash << 12) + (hash >> 4)) ^ hash in wrapping
    // 64-bit arithmetic. For hash 1 the left shift adds 4096 and the right shift nothing; the row
    // with all bits set makes the sum overflow. Existing file names depend on this result, so a
    // changed formula would no longer find them.
    const Case cases[] = {
        {0, 0, 0x9E3779B9ull},
        {0, 1, 0x9E3779BAull},
        {1, 0, (0x9E3779B9ull + 4096) ^ 1},
        {0xFFFFFFFFFFFFFFFFull, 0,
         (0x0FFFFFFFFFFFFFFFull + 0xFFFFFFFFFFFFF000ull + 0x9E3779B9ull) ^ 0xFFFFFFFFFFFFFFFFull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::StageKey(c.hash, c.permutation), c.key) << c.hash << " " << c.permutation;
    }
}

TEST(ShaderRecordNames, BinaryNamesComeFromTheHashAndTheFixes) {
    EXPECT_EQ(Serialization::ShaderBinaryName(0x1234, 7, false), "0x0000000000001234_7");
    EXPECT_EQ(Serialization::ShaderBinaryName(0xABCDEF0123456789ull, 12, false),
              "0xabcdef0123456789_12");

    // The split switch is shared by the whole process, so its value is saved here and put back
    // before the checks. The tag needs both the switch and the right hash: 0x7D7E7207 goes without
    // it even while the switch is on.
    const bool split = Shader::WorkgroupSplitOn();
    Shader::SetWorkgroupSplit(true);
    const std::string on = Serialization::ShaderBinaryName(0x7D7E7206, 0, true);
    const std::string other = Serialization::ShaderBinaryName(0x7D7E7207, 0, true);
    Shader::SetWorkgroupSplit(false);
    const std::string off = Serialization::ShaderBinaryName(0x7D7E7206, 0, true);
    Shader::SetWorkgroupSplit(split);
    EXPECT_NE(on.find("_ws256"), std::string::npos) << on;
    EXPECT_EQ(off.find("_ws256"), std::string::npos) << off;
    EXPECT_EQ(other.find("_ws256"), std::string::npos) << other;
}

TEST_F(ShaderRecords, FilesAreNamedByStageKeyAndBinaryName) {
    const std::vector<u8> meta = StoreCompute();
    // Fatal on purpose: Get does no bounds check, so reading fields from an empty vector would run
    // past its end.
    ASSERT_FALSE(meta.empty());
    // A compute binary carries the tags of the fixes that apply to compute.
    const std::string spirv_name = SpirvName(kHash, kPermutation);
    // Only the start is compared, because tags may follow the permutation.
    EXPECT_TRUE(spirv_name.starts_with("0x0123456789abcdef_3")) << spirv_name;
    EXPECT_TRUE(fs::exists(Folder() / spirv_name));
    EXPECT_EQ(MetaName(kHash, kPermutation),
              fmt::format("{:#018x}.meta", Vulkan::StageKey(kHash, kPermutation)));
    EXPECT_EQ(Get<u32>(meta, kVersionAt), 14u);
    EXPECT_EQ(Get<u32>(meta, kBinaryVersionAt), 11u);
    EXPECT_EQ(Get<u64>(meta, 8), Vulkan::StageKey(kHash, kPermutation));
    EXPECT_EQ(Get<u64>(meta, 16), kPermutation);
    // The digest covers the SPIR-V as bytes, here 4 words or 16 bytes, while the vector's size
    // counts words.
    EXPECT_EQ(Get<u64>(meta, kDigestAt), XXH3_64bits(kSpirv.data(), kSpirv.size() * 4));
    EXPECT_EQ(Get<u64>(meta, kBitsetTextAt - 8), 128u);
}

// With the store closed, registering must leave nothing in memory either: a digest remembered
// without its file would end up in a later description of the same stage.
TEST_F(ShaderRecords, ClosedStoreKeepsNothing) {
    Store().CloseFor(std::chrono::seconds{30});
    Vulkan::RegisterShaderBinary(kSpirv, kHash, kPermutation, true);
    Vulkan::RegisterShaderMeta(Compute().info, std::nullopt, *Compute().spec,
                               Vulkan::StageKey(kHash, kPermutation), kPermutation);
    EXPECT_EQ(Vulkan::TakeBinaryHash(Vulkan::StageKey(kHash, kPermutation)), 0u);
    // Opened again so that TearDown finds the store in the state SetUp left it in.
    Store().Open();
    EXPECT_FALSE(fs::exists(Folder() / MetaName(kHash, kPermutation)));
}

TEST_F(ShaderRecords, StoringSpirvTwiceKeepsTheLaterDigest) {
    // Digests are kept per stage key, so a second binary under the same key replaces the first.
    // Taking one clears the entry, and 0 stands for no digest.
    const u64 key = Vulkan::StageKey(kHash, kPermutation);
    Vulkan::RegisterShaderBinary(kSpirv, kHash, kPermutation, true);
    Vulkan::RegisterShaderBinary(kOtherSpirv, kHash, kPermutation, true);
    EXPECT_EQ(Vulkan::TakeBinaryHash(key), XXH3_64bits(kOtherSpirv.data(), kOtherSpirv.size() * 4));
    EXPECT_EQ(Vulkan::TakeBinaryHash(key), 0u);

    // The description takes the digest: none is left behind.
    const std::vector<u8> meta = StoreCompute(kOtherSpirv);
    EXPECT_EQ(Get<u64>(meta, kDigestAt), XXH3_64bits(kOtherSpirv.data(), kOtherSpirv.size() * 4));
    EXPECT_EQ(Vulkan::TakeBinaryHash(key), 0u);
}

TEST_F(ShaderRecords, DescriptionRoundTripReproducesInfoAndSpecialisation) {
    const TranslatedCompute& compute = Compute();
    // These are conditions for the checks below to mean anything: without a walker, a buffer and a
    // set bit, the round trip could succeed by comparing empty values.
    ASSERT_NE(compute.info.srt_state.walker_func, nullptr);
    ASSERT_GT(compute.info.srt_state.walker_code_size, 0u);
    ASSERT_EQ(compute.info.buffers.size(), 1u);
    ASSERT_TRUE(compute.spec->TestBit(0));

    Loaded loaded{StoreCompute()};
    ASSERT_TRUE(loaded.accepted);
    EXPECT_EQ(loaded.permutation, kPermutation);
    EXPECT_EQ(loaded.digest, XXH3_64bits(kSpirv.data(), kSpirv.size() * 4));
    EXPECT_FALSE(loaded.fetch.has_value());

    // The references select the base part of Info, which the record holds as one raw block. It is
    // therefore compared as bytes, padding included.
    const Shader::InfoPersistent& original = compute.info;
    const Shader::InfoPersistent& restored = loaded.info;
    EXPECT_EQ(std::memcmp(&original, &restored, sizeof(Shader::InfoPersistent)), 0);
    EXPECT_EQ(loaded.info.flat_buf, compute.info.flat_buf);
    EXPECT_EQ(loaded.info.srt_state.flat_dwords, compute.info.srt_state.flat_dwords);
    ASSERT_EQ(loaded.info.srt_state.walker_code_size, compute.info.srt_state.walker_code_size);
    ASSERT_NE(loaded.info.srt_state.walker_func, nullptr);
    // The restored walker is generated again from the stored plan, so equal bytes show that the
    // plan alone is enough to reproduce the code made during translation.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(loaded.info.srt_state.walker_func),
                          reinterpret_cast<const void*>(compute.info.srt_state.walker_func),
                          compute.info.srt_state.walker_code_size),
              0);

    const Shader::StageSpecialization& spec = loaded.spec;
    // The pointer must lead to the reader's own Info; the writer's address would mean nothing in
    // another process.
    EXPECT_EQ(spec.info, &loaded.info);
    EXPECT_EQ(std::memcmp(&spec.runtime_info, &compute.spec->runtime_info,
                          sizeof(Shader::RuntimeInfo)),
              0);
    EXPECT_EQ(spec.bitset, compute.spec->bitset);
    EXPECT_EQ(spec.bindings.unified, 1u);
    EXPECT_EQ(spec.bindings.buffer, 2u);
    EXPECT_EQ(spec.bindings.user_data, 3u);
    EXPECT_EQ(spec.buffers.size(), compute.spec->buffers.size());
    // Compared both ways round, since a member operator== may treat its two sides differently.
    EXPECT_TRUE(spec == *compute.spec);
    EXPECT_TRUE(*compute.spec == spec);

    // The restored walker flattens the same user data into the same words.
    loaded.info.ud_words = std::span<const u32>{compute.user_data};
    loaded.info.RefreshFlatBuf();
    EXPECT_EQ(loaded.info.flat_buf, compute.info.flat_buf);
}

TEST_F(ShaderRecords, FetchShaderDataRoundTrips) {
    Shader::Info info;
    info.hw_stage = HwStage::Vertex;
    info.sw_stage = SwStage::Vertex;
    info.calls_fetch_shader = 1;
    info.fetch_shader_reg = 2;
    Shader::StageSpecialization spec;
    spec.info = &info;
    spec.runtime_info.hw_stage = HwStage::Vertex;
    Shader::Gcn::FetchShaderData& fetch = spec.fetch_shader_data.emplace();
    fetch.code_bytes = 48;
    fetch.vertex_offset_sgpr = 6;
    // A negative register number checks that the sign survives the narrow stored field.
    fetch.instance_offset_sgpr = -1;
    // Nine values for each attribute, matching the 9 bytes an attribute takes in InfoOffset. The
    // second one has no zeros, so a skipped field would show.
    fetch.attributes = {{0, 4, 3, 2, 0, 0, 0, 0, 0}, {1, 8, 4, 104, 4, 3, 16, 10, 7}};
    spec.vs_attribs.resize(2);
    spec.vs_attribs[1].divisor = 5;
    spec.vs_attribs[1].num_conversion = static_cast<u8>(AmdGpu::NumberConversion::Uint32AsUnorm);
    // The separate fetch argument is empty while spec carries the data, and the loaded fetch must
    // equal the one in spec. The record thus takes its fetch data from the specialisation.
    Vulkan::RegisterShaderMeta(info, std::nullopt, spec, Vulkan::StageKey(kHash, 0), 0);
    Flush();

    Loaded loaded{ReadBytes(Folder() / MetaName(kHash, 0))};
    ASSERT_TRUE(loaded.accepted);
    ASSERT_TRUE(loaded.fetch.has_value());
    EXPECT_TRUE(*loaded.fetch == fetch);
    EXPECT_EQ(loaded.fetch->vertex_offset_sgpr, 6);
    EXPECT_EQ(loaded.fetch->instance_offset_sgpr, -1);
    ASSERT_EQ(loaded.spec.vs_attribs.size(), 2u);
    EXPECT_EQ(loaded.spec.vs_attribs[1].divisor, 5u);
    EXPECT_TRUE(loaded.spec.vs_attribs[1] == spec.vs_attribs[1]);
    // This Info was filled in by hand and never translated, so it has no walker. Such a
    // description is still valid and must load with a null function.
    EXPECT_EQ(loaded.info.srt_state.walker_func, nullptr);
}

TEST_F(ShaderRecords, EveryTruncationIsRefused) {
    const std::vector<u8> meta = StoreCompute();
    // Goes through each length from 0 to one byte short of the whole, so a cut falls inside every
    // field and between all neighbouring ones. A single read without a length check could let a
    // shortened record through.
    for (std::size_t size = 0; size < meta.size(); ++size) {
        Loaded loaded{{meta.begin(), meta.begin() + static_cast<std::ptrdiff_t>(size)}};
        EXPECT_FALSE(loaded.accepted) << "cut at " << size << " of " << meta.size();
    }
}

TEST_F(ShaderRecords, RandomByteChangesNeverEndTheProcess) {
    const std::vector<u8> meta = StoreCompute();
    // A fixed seed gives the same damage on each run with the same library, so a failure can be
    // repeated.
    std::mt19937 random{40};
    std::uniform_int_distribution<std::size_t> position{0, meta.size() - 1};
    std::uniform_int_distribution<int> byte{0, 255};
    for (int trial = 0; trial < 1500; ++trial) {
        std::vector<u8> damaged = meta;
        // One to four bytes per trial: trial 0 changes one, trial 3 four, trial 4 one again. A
        // position may be drawn twice and a byte may be replaced by its own value, so some damaged
        // records can still be valid.
        const int changes = 1 + trial % 4;
        for (int i = 0; i < changes; ++i) {
            damaged[position(random)] = static_cast<u8>(byte(random));
        }
        Loaded loaded{std::move(damaged)};
        // Acceptance is not an error here. What has to hold then is that the counts stay within
        // their arrays and that the specialisation agrees with its own Info, since later code
        // indexes by them.
        if (loaded.accepted) {
            EXPECT_LE(loaded.info.buffers.count, Shader::InfoPersistent::kMaxBuffers);
            EXPECT_LE(loaded.info.images.count, Shader::InfoPersistent::kMaxImages);
            EXPECT_EQ(loaded.spec.buffers.size(), loaded.info.buffers.size());
            EXPECT_EQ(loaded.spec.info, &loaded.info);
        }
    }
}

// Descriptions of 12 and 13 keyed vertex attributes without their number
// conversion: only version 14 is read.
TEST_F(ShaderRecords, OnlyVersionFourteenIsRead) {
    const std::vector<u8> meta = StoreCompute();
    // Version 12 had no digest field.
    std::vector<u8> without_digest = meta;
    // Removes bytes 24 to 31, so the specialisation moves up to offset 24, as in records without
    // the field. Rows with digest_field false then have the shape that goes with their version
    // number.
    without_digest.erase(without_digest.begin() + kDigestAt,
                         without_digest.begin() + kDigestAt + 8);
    struct Case {
        u32 version;
        u32 binary_version;
        bool digest_field;
        bool accepted;
    };
    // Both numbers must match exactly: 14 with 11 is accepted, while a neighbour on either side of
    // either number is refused.
    const Case cases[] = {
        {11, 11, false, false}, {12, 11, false, false}, {13, 11, true, false},
        {14, 11, true, true},   {15, 11, true, false},  {14, 10, true, false},
        {14, 12, true, false},  {12, 12, false, false},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = c.digest_field ? meta : without_digest;
        Put(bytes, kVersionAt, c.version);
        Put(bytes, kBinaryVersionAt, c.binary_version);
        Loaded loaded{std::move(bytes)};
        EXPECT_EQ(loaded.accepted, c.accepted) << c.version << "/" << c.binary_version;
        if (loaded.accepted) {
            EXPECT_EQ(loaded.permutation, kPermutation);
            EXPECT_EQ(loaded.digest, Get<u64>(meta, kDigestAt));
            EXPECT_TRUE(loaded.spec == *Compute().spec);
        }
    }
}

TEST_F(ShaderRecords, SpirvWithoutDigestIsCheckedByWriteTimes) {
    StoreCompute();
    const fs::path spirv = Folder() / SpirvName(kHash, kPermutation);
    const fs::path meta = Folder() / MetaName(kHash, kPermutation);
    // A digest of 0 means that none was stored, so the contents are not compared: even the other
    // binary passes, because the two files were written close together.
    EXPECT_TRUE(Vulkan::BinaryMatchesMeta(kOtherSpirv, 0, kHash, kPermutation, true));
    EXPECT_TRUE(fs::exists(meta));

    // Now the contents are right but the SPIR-V is 31 seconds newer than its description, which is
    // enough for the pair to be refused.
    fs::last_write_time(spirv, fs::last_write_time(meta) + std::chrono::seconds{31});
    EXPECT_FALSE(Vulkan::BinaryMatchesMeta(kSpirv, 0, kHash, kPermutation, true));
    // A refusal only queues the removal of both files, so the queue has to run before the disk is
    // checked.
    Flush();
    EXPECT_FALSE(fs::exists(meta));
    EXPECT_FALSE(fs::exists(spirv));
}

TEST_F(ShaderRecords, SwappedSpirvRemovesBothFiles) {
    const std::vector<u8> bytes = StoreCompute();
    const u64 digest = Get<u64>(bytes, kDigestAt);
    // With a digest the words themselves decide: the stored binary matches, and the other one, of
    // equal length, is refused and has both files queued for removal.
    EXPECT_TRUE(Vulkan::BinaryMatchesMeta(kSpirv, digest, kHash, kPermutation, true));
    EXPECT_FALSE(Vulkan::BinaryMatchesMeta(kOtherSpirv, digest, kHash, kPermutation, true));
    Flush();
    EXPECT_FALSE(fs::exists(Folder() / MetaName(kHash, kPermutation)));
    EXPECT_FALSE(fs::exists(Folder() / SpirvName(kHash, kPermutation)));
}

TEST_F(ShaderRecords, CrowdedShadersAreRemovedFromAHundredVersions) {
    constexpr u64 kFew = 0xAAAA;
    constexpr u64 kMany = 0xBBBB;
    // Writes straight into the store's folder, past its queue, so the files are there before the
    // scan starts. Their four bytes are arbitrary; the test relies on the names.
    const auto touch = [&](const std::string& name) { WriteBytes(Folder() / name, {1, 2, 3, 4}); };
    // Permutations 0 to 98 give each shader 99 files, one short of the limit. The tagged file
    // below brings kMany to 100 and leaves kFew at 99.
    for (u64 p = 0; p < 99; ++p) {
        touch(fmt::format("{:#018x}_{}.spv", kFew, p));
        touch(fmt::format("{:#018x}_{}.spv", kMany, p));
    }
    touch(fmt::format("{:#018x}_99_lds4.spv", kMany));
    touch(MetaName(kFew, 5));
    // This description and the c_ key below are named by the stage key of permutation 5, so they
    // belong to the file ending in _5.spv and must go together with it.
    touch(MetaName(kMany, 5));
    touch(fmt::format("c_{:#018x}.key", Vulkan::StageKey(kMany, 5)));
    // A name without a hash has to be passed over, neither counted nor removed.
    touch("notahash.spv");

    // The scan marks the crowded shaders and queues the removals, which Flush then carries out.
    Vulkan::FindCrowdedShaders();
    Flush();
    EXPECT_FALSE(Vulkan::IsCrowdedShader(kFew));
    EXPECT_TRUE(Vulkan::IsCrowdedShader(kMany));
    EXPECT_TRUE(fs::exists(Folder() / fmt::format("{:#018x}_98.spv", kFew)));
    EXPECT_TRUE(fs::exists(Folder() / MetaName(kFew, 5)));
    EXPECT_FALSE(fs::exists(Folder() / fmt::format("{:#018x}_0.spv", kMany)));
    EXPECT_FALSE(fs::exists(Folder() / fmt::format("{:#018x}_98.spv", kMany)));
    EXPECT_FALSE(fs::exists(Folder() / MetaName(kMany, 5)));
    EXPECT_FALSE(fs::exists(Folder() / fmt::format("c_{:#018x}.key", Vulkan::StageKey(kMany, 5))));
    // A name with a tag counts towards its group but is not one permutation's file.
    EXPECT_TRUE(fs::exists(Folder() / fmt::format("{:#018x}_99_lds4.spv", kMany)));
    EXPECT_TRUE(fs::exists(Folder() / "notahash.spv"));

    // The set is rebuilt at each start.
    Vulkan::FindCrowdedShaders();
    // After the first pass a single tagged file is left for kMany, so a fresh count finds 1. The
    // mark would still be set if the scan added to the earlier set instead of replacing it.
    EXPECT_FALSE(Vulkan::IsCrowdedShader(kMany));
}

TEST_F(ShaderRecords, ObjectMotionVariantsAreRefused) {
    struct Case {
        HwStage stage;
        bool vertex_flag;
        bool fragment_flag;
        bool accepted;
        bool fragment_rejected;
    };
    // A flag counts for its own stage: the compute row sets both and is accepted. Only the refused
    // fragment row is expected to raise the rejection flag as well.
    const Case cases[] = {
        {HwStage::Vertex, true, false, false, false},
        {HwStage::Vertex, false, false, true, false},
        {HwStage::Fragment, false, true, false, true},
        {HwStage::Fragment, false, false, true, false},
        {HwStage::Compute, true, true, true, false},
    };
    for (const Case& c : cases) {
        Shader::Info info;
        info.hw_stage = c.stage;
        Shader::StageSpecialization spec;
        spec.runtime_info.hw_stage = c.stage;
        spec.runtime_info.hw_info.vertex.extra_flag = c.vertex_flag;
        spec.runtime_info.hw_info.fragment.selection_flag = c.fragment_flag;
        // Each row is stored under the same key and replaces the file of the row before, so the
        // flush must finish before the file is read.
        Vulkan::RegisterShaderMeta(info, std::nullopt, spec, Vulkan::StageKey(kHash, 1), 1);
        Flush();
        // Cleared before each load, so that a rejection in one row cannot show up in the next.
        Vulkan::t_motion_fragment_rejected = false;
        Loaded loaded{ReadBytes(Folder() / MetaName(kHash, 1))};
        EXPECT_EQ(loaded.accepted, c.accepted) << static_cast<int>(c.stage);
        EXPECT_EQ(Vulkan::t_motion_fragment_rejected, c.fragment_rejected)
            << static_cast<int>(c.stage);
    }
    Vulkan::t_motion_fragment_rejected = false;
}

// Values from disk that would index past an array or a list, or that name
// user-data registers outside the user data, refuse the description.
TEST_F(ShaderRecords, OutOfRangeStoredValuesAreRefused) {
    const std::vector<u8> meta = StoreCompute();
    const Shader::StageSpecialization& spec = *Compute().spec;
    const std::size_t info_at = InfoOffset(spec);
    // The specialisation's lists begin here, as the compute program has no fetch data. The count
    // of vertex attributes comes first, so the buffer count follows after 8 bytes plus 12 for each
    // attribute.
    const std::size_t lists_at = kBitsetTextAt + 128 + 8;
    const std::size_t buffers_at = lists_at + 8 + 12 * spec.vs_attribs.size();
    // Behind the raw Info come the count of flat words, the words themselves and the walker's
    // address, 8 bytes; then the walker's size. The number of flat dwords follows 8 bytes later,
    // and the plan after that.
    const std::size_t walker_size_at = info_at + sizeof(Shader::InfoPersistent) + 8 +
                                       4 * Compute().info.flat_buf.size() + 8;
    // Finding the program hash at its place proves info_at. With a wrong offset the patches below
    // would hit other fields, and the refusals would say nothing about the ones named.
    ASSERT_EQ(Get<u64>(meta, info_at + offsetof(Shader::InfoPersistent, program_hash)), kHash);

    struct Case {
        const char* name;
        std::size_t offset;
        u64 value;
        std::size_t size;
    };
    // Some counts lie just past a limit, others are huge to catch sizes that wrap. For the huge
    // buffer list, ~0 / 12 + 2 elements of 12 bytes come to 20 in 64-bit arithmetic, which would
    // look as if it fitted.
    const Case cases[] = {
        {"buffer count", info_at + 1760, 41, 8},
        {"image count", info_at + 5864, 65, 8},
        {"sampler count", info_at + 6448, 17, 8},
        {"fmask count", info_at + 6472, 9, 8},
        {"buffer count huge", info_at + 1760, 1ull << 62, 8},
        {"hardware stage", info_at + offsetof(Shader::InfoPersistent, hw_stage), 7, 4},
        {"software stage", info_at + offsetof(Shader::InfoPersistent, sw_stage), 6, 4},
        {"user data used", info_at + offsetof(Shader::InfoPersistent, user_data_used), 1u << 16,
         4},
        {"tessellation table", info_at + offsetof(Shader::InfoPersistent, tess_consts_table), 15,
         4},
        {"tessellation index", info_at + offsetof(Shader::InfoPersistent, tess_consts_index),
         static_cast<u32>(-2), 4},
        {"buffer kind", info_at + 32, 7, 1},
        {"runtime stage", kSpecAt + 12 + 4, 9, 4},
        {"bitset character", kBitsetTextAt + 5, '2', 1},
        {"bitset length", kBitsetTextAt - 8, 1ull << 63, 8},
        {"spec buffers above the Info's", buffers_at, 2, 8},
        {"spec buffers huge", buffers_at, ~0ull / 12 + 2, 8},
        {"flat words huge", info_at + sizeof(Shader::InfoPersistent), 1ull << 61, 8},
        {"walker size past the end", walker_size_at, 1ull << 40, 8},
        {"walker plan one short", walker_size_at, Compute().info.srt_walk_plan.size() - 1, 8},
        {"flat dwords", walker_size_at + 8, 1ull << 20, 8},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = meta;
        ASSERT_LE(c.offset + c.size, bytes.size()) << c.name;
        // Copies the low c.size bytes of the value, which come first in memory on a little-endian
        // machine. A 4-byte case therefore leaves the field after it untouched.
        std::memcpy(bytes.data() + c.offset, &c.value, c.size);
        Loaded loaded{std::move(bytes)};
        EXPECT_FALSE(loaded.accepted) << c.name;
    }
    // The stored walker address belongs to the process that wrote it: the
    // reader's walker is its own, generated from the stored plan.
    std::vector<u8> moved = meta;
    // The address field lies directly ahead of the size. Its value must neither be used nor cause
    // a refusal.
    Put<u64>(moved, walker_size_at - 8, 0x1234);
    Loaded relocated{std::move(moved)};
    ASSERT_TRUE(relocated.accepted);
    EXPECT_NE(reinterpret_cast<uintptr_t>(relocated.info.srt_state.walker_func), 0x1234u);
    EXPECT_NE(relocated.info.srt_state.walker_func, nullptr);
}

// A description whose walker field holds machine code (as an older cache
// stored it, or as a crafted folder does) or random bytes is refused: the
// field is a plan, and a reader only ever runs the walker it generates.
TEST_F(ShaderRecords, MachineCodeInTheWalkerFieldIsNeverRun) {
    const std::vector<u8> meta = StoreCompute();
    const std::size_t walker_size_at = InfoOffset(*Compute().spec) +
                                       sizeof(Shader::InfoPersistent) + 8 +
                                       4 * Compute().info.flat_buf.size() + 8;
    // Confirms the computed offset before anything is built on it: the size stored there must be
    // that of the plan.
    ASSERT_EQ(Get<u64>(meta, walker_size_at), Compute().info.srt_walk_plan.size());
    // Builds a record that is intact up to the walker field: cut after the two 64-bit numbers,
    // given a matching size, then the new bytes. The plan is the last thing in a record, so
    // nothing behind it is lost.
    const auto with_field = [&](const std::vector<u8>& field, u64 flat_dwords) {
        std::vector<u8> bytes = meta;
        bytes.resize(walker_size_at + 16);
        Put<u64>(bytes, walker_size_at, field.size());
        Put<u64>(bytes, walker_size_at + 8, flat_dwords);
        bytes.insert(bytes.end(), field.begin(), field.end());
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<u8> code;
    };
    const Case cases[] = {
        {"return to a chosen address",
         {0x48, 0xB9, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0x51, 0x8F, 0x04, 0x24, 0xC3}},
        {"a store far below the frame",
         {0x48, 0x81, 0xEC, 0x00, 0x00, 0x10, 0x00, 0x48, 0x89, 0x0C, 0x24, 0xC3}},
        {"a far return", {0xCB}},
        {"a plain ret", {0xC3}},
    };
    for (const Case& c : cases) {
        // Two different slot counts, so that a refusal does not hang on one particular number.
        for (const u64 flat_dwords : {16ull, 0x401ull}) {
            EXPECT_FALSE(Loaded{with_field(c.code, flat_dwords)}.accepted) << c.name;
        }
    }
    std::mt19937 random{65};
    std::uniform_int_distribution<int> byte{0, 255};
    for (int trial = 0; trial < 500; ++trial) {
        // Starts from the real plan, so the field keeps a plausible length. Even trials leave its
        // first four bytes alone and so get past the magic to the decoding behind it; odd trials
        // replace those too.
        std::vector<u8> field = Compute().info.srt_walk_plan;
        // Random bytes after the plan's magic, or in place of the whole plan.
        for (std::size_t i = trial % 2 == 0 ? 4 : 0; i < field.size(); ++i) {
            field[i] = static_cast<u8>(byte(random));
        }
        // The true slot count is kept, so a refusal here comes from the plan itself.
        Loaded loaded{with_field(field, Compute().info.srt_state.flat_dwords)};
        if (loaded.accepted) {
            // Only a plan that decodes is accepted, and its walker is generated.
            EXPECT_TRUE(Shader::Optimization::IsWalkerCode(
                reinterpret_cast<const u8*>(loaded.info.srt_state.walker_func),
                loaded.info.srt_state.walker_code_size));
        }
    }
    // The stored plan decides the walker's slots: a description whose slot
    // count disagrees with its plan is refused.
    EXPECT_TRUE(Loaded{with_field(Compute().info.srt_walk_plan,
                                  Compute().info.srt_state.flat_dwords)}
                    .accepted);
    EXPECT_FALSE(Loaded{with_field(Compute().info.srt_walk_plan,
                                   Compute().info.srt_state.flat_dwords + 1)}
                     .accepted);
}

} // namespace
