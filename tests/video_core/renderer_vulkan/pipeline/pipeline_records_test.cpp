/*
 * These tests check the byte layout of stored pipeline records and how the readers treat damaged
 * ones. Records are registered through the process-wide store, flushed by closing it, and read
 * back as raw bytes, which are compared at fixed offsets and parsed again by the helpers below.
 * Other tests skip the store and run the support block or the stage prints through an in-memory
 * archive, with chosen or random bytes changed. The last two exercise the table of stage prints,
 * which is shared by the whole process, so what one test notes stays visible to later ones.
 */
#include <array>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/temp_folder.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "record_bytes.h"

namespace {

namespace fs = std::filesystem;
using RecordBytes::Get;
using RecordBytes::Put;
using Serialization::Archive;
using Serialization::CorruptRecord;
using Serialization::Reader;
using Serialization::Writer;
using Support = Vulkan::GraphicsPipeline::SerializationSupport;

// The store is opened under this serial, so record files land in a subfolder of the cache folder
// with this name.
constexpr const char* kPipelineSerial = "CUSA00002";

// Offsets of the graphics record with no auxiliary SPIR-V.
constexpr std::size_t kKeyOffset = 8;
// The key fills bytes 8 to 359 and the support block starts here. The attribute table has room for
// 32 entries of 16 bytes whatever the number in use, followed by a u64 count, so the next table
// starts at 360 + 512 + 8 = 880.
constexpr std::size_t kAttributesOffset = 360;
// 32 entries of 12 bytes and a u64 count: 880 + 384 + 8 = 1272.
constexpr std::size_t kBindingsOffset = 880;
// 32 entries of 8 bytes and a u64 count: 1272 + 256 + 8 = 1536.
constexpr std::size_t kDivisorsOffset = 1272;
// The Vulkan structure is stored whole, pointers included as zeros, and takes 48 bytes on a 64-bit
// build: 1536 + 48 = 1584.
constexpr std::size_t kMultisampleOffset = 1536;
// Each SPIR-V word count is followed directly by its words, so this is the last offset that holds
// for any record. Three words here move everything after them by 12 bytes.
constexpr std::size_t kTcsCountOffset = 1584;
constexpr std::size_t kTesCountOffset = 1592;
constexpr std::size_t kTagOffset = 1600;
constexpr std::size_t kPrintsOffset = 1604;
// The prints are six u64 values, so the record ends at 1604 + 48 = 1652.
constexpr std::size_t kGraphicsRecordSize = 1652;

// Fills each list with at least one entry and uses two attributes and two bindings, so that a test
// can look at entry 1 and catch a wrong stride. The auxiliary SPIR-V stays empty, which is what
// the offsets above assume.
Support MakeSupport() {
    Support support{};
    support.vertex_attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    support.vertex_attributes.push_back({1, 1, vk::Format::eR8G8B8A8Unorm, 16});
    support.vertex_bindings.push_back({0, 32, vk::VertexInputRate::eVertex});
    support.vertex_bindings.push_back({1, 4, vk::VertexInputRate::eInstance});
    support.binding_divisors.push_back({1, 3});
    support.multisample_state = vk::PipelineMultisampleStateCreateInfo{
        .rasterizationSamples = vk::SampleCountFlagBits::e4,
        .sampleShadingEnable = VK_TRUE,
        .minSampleShading = 0.5f,
    };
    return support;
}

// Yields the support block without the version, kind and key in front of it, so a record offset
// has to be reduced by kAttributesOffset before it is used on these bytes.
std::vector<u8> SupportBytes(const Support& support) {
    Archive archive;
    Writer writer{archive};
    Vulkan::SerializeSupport(writer, support);
    return archive.data;
}

// The four-iterator form of std::equal is false for ranges of different length, so lists of
// unequal size fail here too. discard_fs_spirv is left out because it is not carried by the
// serialized bytes.
void ExpectSameSupport(const Support& a, const Support& b) {
    EXPECT_EQ(a.vertex_attributes.size(), b.vertex_attributes.size());
    EXPECT_TRUE(std::equal(a.vertex_attributes.begin(), a.vertex_attributes.end(),
                           b.vertex_attributes.begin(), b.vertex_attributes.end()));
    EXPECT_TRUE(std::equal(a.vertex_bindings.begin(), a.vertex_bindings.end(),
                           b.vertex_bindings.begin(), b.vertex_bindings.end()));
    EXPECT_TRUE(std::equal(a.binding_divisors.begin(), a.binding_divisors.end(),
                           b.binding_divisors.begin(), b.binding_divisors.end()));
    EXPECT_EQ(a.multisample_state, b.multisample_state);
    EXPECT_EQ(a.aux_tcs_spirv, b.aux_tcs_spirv);
    EXPECT_EQ(a.aux_tes_spirv, b.aux_tes_spirv);
}

// Entry i of prints belongs to stage i of the key's stage_keys.
struct ParsedGraphics {
    Vulkan::GraphicsPipelineKey key;
    Support support;
    std::array<u64, 6> prints;
};

// Reads a graphics record the way the warm-up does: nothing of it is kept
// unless every field reads.
std::optional<ParsedGraphics> ParseGraphics(std::vector<u8> bytes) {
    Archive archive{std::move(bytes)};
    Reader reader{archive};
    ParsedGraphics parsed{};
    try {
        // The version is read first, and the kind only when the version matches. Kind 0 marks a
        // graphics record.
        if (reader.Read<u32>() != Serialization::PipelineKeyVersion || reader.Read<u32>() != 0) {
            return std::nullopt;
        }
        reader.Read(parsed.key);
        if (!Vulkan::DeserializeSupport(reader, parsed.support)) {
            return std::nullopt;
        }
        // The prints are read from the archive itself, continuing where the reader stopped after
        // the support, so this has to come last. An archive that ends exactly there gives six
        // zeros rather than a refusal.
        parsed.prints = Vulkan::ReadStagePrints(archive);
    } catch (const CorruptRecord&) {
        return std::nullopt;
    }
    return parsed;
}

// Takes any non-zero kind as a compute record, the reverse of the check for graphics, so neither
// parser accepts the other's records.
std::optional<u64> ParseCompute(std::vector<u8> bytes) {
    Archive archive{std::move(bytes)};
    Reader reader{archive};
    try {
        if (reader.Read<u32>() != Serialization::PipelineKeyVersion || reader.Read<u32>() == 0) {
            return std::nullopt;
        }
        return reader.Read<u64>();
    } catch (const CorruptRecord&) {
        return std::nullopt;
    }
}

// Pipeline records written through the process's store, opened on a cache
// folder below a temporary user folder.
class PipelineRecords : public testing::Test {
protected:
    void SetUp() override {
        saved_cache_dir = Common::FS::GetUserPath(Common::FS::PathType::CacheDir);
        fs::create_directories(root.Path() / "cache");
        // The folder and the serial have to be in place before the store opens, because together
        // they decide where its files go.
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root.Path() / "cache");
        Common::Singleton<Common::ElfInfo>::Instance()->Fill(kPipelineSerial, "Title", 0, 0);
        store->Open();
        ASSERT_TRUE(store->IsOpened());
    }
    void TearDown() override {
        // The store outlives the test, so it is closed while the temporary folder still exists and
        // before the old cache path comes back.
        store->Close();
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, saved_cache_dir);
    }

    // Runs the queued writes, then reads one record file.
    std::vector<u8> Saved(const std::string& file) {
        // This leaves the store closed, and records registered afterwards are not written. A test
        // therefore registers everything first. Calling Saved again for another file is fine,
        // since closing a closed store also reports success.
        EXPECT_TRUE(store->CloseFor(std::chrono::seconds{30}));
        std::ifstream in{root.Path() / "cache" / kPipelineSerial / file, std::ios::binary};
        // A file that cannot be opened gives an empty vector, which the callers catch with their
        // size checks.
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    // Stages 0 and 3 are the ones in use, so a print noted for either has to turn up in the same
    // slot of the record while unused stages store 0.
    Vulkan::GraphicsPipelineKey MakeKey() const {
        Vulkan::GraphicsPipelineKey key{};
        key.stage_keys = {0x5A5A000000000001, 0, 0, 0x5A5A000000000003, 0, 0};
        key.vertex_formats[0] = 77;
        key.num_samples = 4;
        return key;
    }

    Storage::DataBase* const store = Common::Singleton<Storage::DataBase>::Instance();
    ::Test::TempFolder root{"pipeline_records"};
    fs::path saved_cache_dir;
};

TEST_F(PipelineRecords, ComputeRecordIsVersionKindAndKey) {
    constexpr Vulkan::ComputePipelineKey key = 0x0123456789abcdef;
    Vulkan::RegisterPipelineData(key, {});
    // The file name is the kind's prefix and the key as 16 hex digits with leading zeros. Graphics
    // records use the hash passed at registration instead of the key.
    const std::vector<u8> bytes = Saved("c_0x0123456789abcdef.key");
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(Get<u32>(bytes, 0), 5u);
    EXPECT_EQ(Get<u32>(bytes, 4), 1u);
    EXPECT_EQ(Get<u64>(bytes, 8), key);
    EXPECT_EQ(ParseCompute(bytes), key);
}

TEST_F(PipelineRecords, ClosedStoreWritesNoRecord) {
    store->Close();
    Vulkan::RegisterPipelineData(Vulkan::ComputePipelineKey{7}, {});
    Vulkan::RegisterPipelineData(MakeKey(), 7, MakeSupport());
    // Opening and closing once more would flush a record that had been queued while the store was
    // closed, so the checks below also rule out a delayed write.
    store->Open();
    store->Close();
    EXPECT_FALSE(fs::exists(root.Path() / "cache" / kPipelineSerial / "c_0x0000000000000007.key"));
    EXPECT_FALSE(fs::exists(root.Path() / "cache" / kPipelineSerial / "g_0x0000000000000007.key"));
}

TEST_F(PipelineRecords, GraphicsRecordLayout) {
    const Vulkan::GraphicsPipelineKey key = MakeKey();
    // The print is noted before the pipeline is registered, so that the record can carry it in
    // slot 0.
    Vulkan::NoteStagePrint(key.stage_keys[0], 0xF00D, true);
    Support support = MakeSupport();
    // Pointers of this run never reach the file.
    const u32 mask = 0xF;
    // Both pointers are set to a real address, so the zeros expected at offsets 8 and 32 of the
    // stored structure show that the writer clears them.
    support.multisample_state.pSampleMask = &mask;
    support.multisample_state.pNext = &mask;
    Vulkan::RegisterPipelineData(key, 0xfeed, support);

    const std::vector<u8> bytes = Saved("g_0x000000000000feed.key");
    ASSERT_EQ(bytes.size(), kGraphicsRecordSize);
    EXPECT_EQ(Get<u32>(bytes, 0), 5u);
    EXPECT_EQ(Get<u32>(bytes, 4), 0u);
    EXPECT_EQ(std::memcmp(bytes.data() + kKeyOffset, &key, sizeof(key)), 0);

    // Entry 1 is read at one element's stride, 16 bytes, and the count sits after the full
    // 32-entry table, not after the two entries in use.
    EXPECT_EQ(Get<vk::VertexInputAttributeDescription>(bytes, kAttributesOffset + 16),
              support.vertex_attributes[1]);
    EXPECT_EQ(Get<u64>(bytes, kAttributesOffset + 512), 2u);
    EXPECT_EQ(Get<vk::VertexInputBindingDescription>(bytes, kBindingsOffset + 12),
              support.vertex_bindings[1]);
    EXPECT_EQ(Get<u64>(bytes, kBindingsOffset + 384), 2u);
    EXPECT_EQ(Get<vk::VertexInputBindingDivisorDescriptionEXT>(bytes, kDivisorsOffset),
              support.binding_divisors[0]);
    EXPECT_EQ(Get<u64>(bytes, kDivisorsOffset + 256), 1u);

    EXPECT_EQ(Get<vk::StructureType>(bytes, kMultisampleOffset),
              vk::StructureType::ePipelineMultisampleStateCreateInfo);
    EXPECT_EQ(Get<u64>(bytes, kMultisampleOffset + 8), 0u) << "pNext";
    // Within the structure sType is at 0, pNext at 8, flags at 16 and rasterizationSamples at 20,
    // with 4 bytes of padding after sType.
    EXPECT_EQ(Get<u32>(bytes, kMultisampleOffset + 20), 4u) << "rasterizationSamples";
    EXPECT_EQ(Get<u64>(bytes, kMultisampleOffset + 32), 0u) << "pSampleMask";
    EXPECT_EQ(Get<u64>(bytes, kTcsCountOffset), 0u);
    EXPECT_EQ(Get<u64>(bytes, kTesCountOffset), 0u);

    EXPECT_EQ(std::memcmp(bytes.data() + kTagOffset, "SPRT", 4), 0);
    const std::array<u64, 6> expected_prints{0xF00D, 0, 0, 0, 0, 0};
    EXPECT_EQ((Get<std::array<u64, 6>>(bytes, kPrintsOffset)), expected_prints);

    const std::optional<ParsedGraphics> parsed = ParseGraphics(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::memcmp(&parsed->key, &key, sizeof(key)), 0);
    EXPECT_EQ(parsed->prints, expected_prints);
}

TEST(PipelineRecordSupport, RoundTripKeepsEveryFieldAndNullsPointers) {
    Support written = MakeSupport();
    written.aux_tcs_spirv = {0x07230203, 1, 2, 3};
    written.aux_tes_spirv = {0x07230203, 9};
    std::vector<u8> bytes = SupportBytes(written);
    // 1224 bytes of tables and multisample state, then a count of 8 with four words (16 bytes) and
    // a count of 8 with two words (8 bytes).
    ASSERT_EQ(bytes.size(), 1224u + 8 + 16 + 8 + 8);

    // A record whose pointer fields are not zero still reads with null pointers.
    Put<u64>(bytes, kMultisampleOffset - kAttributesOffset + 8, 0xDEADBEEF);
    Put<u64>(bytes, kMultisampleOffset - kAttributesOffset + 32, 0xDEADBEEF);

    Archive archive{std::move(bytes)};
    Reader reader{archive};
    Support read{};
    // This field is not part of the block, so reading must leave the value it already had.
    read.discard_fs_spirv = {42};
    ASSERT_TRUE(Vulkan::DeserializeSupport(reader, read));
    EXPECT_TRUE(archive.IsEof());
    ExpectSameSupport(read, written);
    EXPECT_EQ(read.multisample_state.pNext, nullptr);
    EXPECT_EQ(read.multisample_state.pSampleMask, nullptr);
    EXPECT_EQ(read.discard_fs_spirv, std::vector<u32>{42});
}

TEST(PipelineRecordSupport, RefusesValuesTheDriverCannotTake) {
    constexpr std::size_t kMs = kMultisampleOffset - kAttributesOffset;
    constexpr std::size_t kTcs = kTcsCountOffset - kAttributesOffset;
    struct Case {
        const char* name;
        std::size_t offset;
        u64 value;
        std::size_t width;
    };
    // Offsets count from the start of the support block: 520 is the binding table and 520 + 392
    // the divisor table. Among the sample counts, 6 sets two bits and 128 is a single bit above
    // the limit of 64. 0xBF800000 is -1.0f. With both word lists empty only 8 bytes follow the
    // first count, so 3 words (12 bytes) do not fit. The wrapping count times 4 is 2^64 + 4, which
    // would pass as 4 bytes if the size were multiplied in 64 bits.
    const Case cases[] = {
        {"33 attributes", 512, 33, 8},
        {"33 bindings", 520 + 384, 33, 8},
        {"huge divisor count", 520 + 392 + 256, u64{1} << 63, 8},
        {"no samples", kMs + 20, 0, 4},
        {"three samples", kMs + 20, 3, 4},
        {"128 samples", kMs + 20, 128, 4},
        {"two sample bits", kMs + 20, 6, 4},
        {"another structure", kMs, 0, 4},
        {"reserved flags", kMs + 16, 1, 4},
        {"boolean of 2", kMs + 24, 2, 4},
        {"negative shading", kMs + 28, 0xBF800000, 4},
        {"word count past the end", kTcs, 3, 8},
        {"word count wrapping", kTcs, (u64{1} << 62) + 1, 8},
        {"word count of all ones", kTcs, ~u64{0}, 8},
    };
    const std::vector<u8> good = SupportBytes(MakeSupport());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes = good;
        // For a width of 4 this copies the low half of the value, which relies on little-endian
        // order.
        std::memcpy(bytes.data() + c.offset, &c.value, c.width);
        Archive archive{std::move(bytes)};
        Reader reader{archive};
        Support kept{};
        kept.aux_tcs_spirv = {1};
        EXPECT_FALSE(Vulkan::DeserializeSupport(reader, kept));
        // A refused block must leave the target as it was, even when the bad value comes after
        // tables that read correctly.
        EXPECT_TRUE(kept.vertex_attributes.empty());
        EXPECT_EQ(kept.aux_tcs_spirv, std::vector<u32>{1});
    }
}

TEST_F(PipelineRecords, EveryTruncationIsRefusedButTheOneAfterTheSupport) {
    const Vulkan::GraphicsPipelineKey key = MakeKey();
    Vulkan::NoteStagePrint(key.stage_keys[3], 0xBEEF, true);
    Support support = MakeSupport();
    support.aux_tcs_spirv = {0x07230203, 5, 6};
    support.aux_tes_spirv = {0x07230203};
    Vulkan::RegisterPipelineData(key, 0x1234, support);
    Vulkan::RegisterPipelineData(Vulkan::ComputePipelineKey{0x1234}, {});
    const std::vector<u8> graphics = Saved("g_0x0000000000001234.key");
    const std::vector<u8> compute = Saved("c_0x0000000000001234.key");
    // Three and one auxiliary words add 12 + 4 = 16 bytes to the fixed size.
    ASSERT_EQ(graphics.size(), kGraphicsRecordSize + 16);
    ASSERT_EQ(compute.size(), 16u);

    const std::optional<ParsedGraphics> whole = ParseGraphics(graphics);
    ASSERT_TRUE(whole);
    ExpectSameSupport(whole->support, support);
    EXPECT_EQ(whole->prints[3], 0xBEEFu);

    // The tag moves by the same 16 bytes, to 1616. A record cut exactly there has a complete
    // support and no prints section, which is valid and reads as six zero prints. One byte more
    // leaves a partial section, which is refused.
    const std::size_t support_end = kTagOffset + 16;
    for (std::size_t size = 0; size < graphics.size(); ++size) {
        SCOPED_TRACE(size);
        const std::optional<ParsedGraphics> cut =
            ParseGraphics({graphics.begin(), graphics.begin() + size});
        if (size == support_end) {
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->prints, (std::array<u64, 6>{}));
        } else {
            EXPECT_FALSE(cut);
        }
    }
    for (std::size_t size = 0; size < compute.size(); ++size) {
        EXPECT_FALSE(ParseCompute({compute.begin(), compute.begin() + size})) << size;
    }
}

TEST(PipelineRecordPrints, OtherTagReadsAsNoPrints) {
    Archive archive;
    Writer writer{archive};
    // Differs from the real tag in its lowest byte alone: in memory it reads "TPRT" where the
    // record has "SPRT".
    writer.Write(u32{0x54525054});
    writer.Write(std::array<u64, 6>{1, 2, 3, 4, 5, 6});
    // Writing moved the offset to the end, so it is rewound before reading. Otherwise the archive
    // would look like a record without prints and the tag would not be tested.
    archive.offset = 0;
    EXPECT_EQ(Vulkan::ReadStagePrints(archive), (std::array<u64, 6>{}));
}

// Whatever the bytes of a stored record, reading it refuses it or yields
// values the driver can take; it never ends the process.
TEST(PipelineRecordSupport, RandomByteChangesNeverEndTheProcess) {
    Support support = MakeSupport();
    support.aux_tcs_spirv = {0x07230203, 5, 6};
    Archive whole;
    Writer writer{whole};
    writer.Write(Serialization::PipelineKeyVersion);
    writer.Write(u32{0});
    writer.Write(Vulkan::GraphicsPipelineKey{});
    Vulkan::SerializeSupport(writer, support);
    writer.Write(Vulkan::StagePrintsMagic);
    writer.Write(std::array<u64, 6>{1, 2, 3, 4, 5, 6});

    // Changes land on the counts, the multisample state and the tag far more
    // often than chance would put them there.
    const std::size_t hot[] = {kAttributesOffset + 512, kBindingsOffset + 384,
                               kDivisorsOffset + 256,   kMultisampleOffset,
                               kMultisampleOffset + 20, kTcsCountOffset,
                               kTcsCountOffset + 4 * 3 + 8, kTagOffset + 12};
    // The fixed seed gives the same sequence of changes on each run, so a failing round can be
    // reproduced.
    std::mt19937 random{1234};
    u32 accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<u8> bytes = whole.data;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            std::size_t at = random() % bytes.size();
            // About half of the changes hit one of the eight bytes starting at a hot offset. The
            // last two hot offsets include the 12 bytes taken by the three auxiliary words.
            if (random() % 2 == 0) {
                at = std::min(bytes.size() - 1, hot[random() % std::size(hot)] + random() % 8);
            }
            bytes[at] = static_cast<u8>(random());
        }
        // About one round in eight also cuts the record to a random shorter length, possibly zero.
        if (random() % 8 == 0) {
            bytes.resize(random() % bytes.size());
        }
        const std::optional<ParsedGraphics> parsed = ParseGraphics(std::move(bytes));
        if (!parsed) {
            continue;
        }
        ++accepted;
        const vk::PipelineMultisampleStateCreateInfo& ms = parsed->support.multisample_state;
        EXPECT_EQ(ms.pNext, nullptr);
        EXPECT_EQ(ms.pSampleMask, nullptr);
        const u32 samples = static_cast<u32>(ms.rasterizationSamples);
        // A power of two shares no bit with the number below it: 4 & 3 is 0, while 6 & 5 is 4.
        EXPECT_TRUE(samples >= 1 && samples <= 64 && (samples & (samples - 1)) == 0) << samples;
    }
    // Without this the test would also pass if the parser refused everything.
    EXPECT_GT(accepted, 0u);
}

// A zero print is ignored whichever flag comes with it, so it neither creates nor erases an entry.
// With false the first print stays (5, not 6), and with true a non-zero print replaces it (7). A
// stage never noted reads as 0.
TEST(PipelineRecordPrints, TableKeepsOrReplacesAsAsked) {
    constexpr u64 stage = 0x7E57000000000001;
    Vulkan::NoteStagePrint(stage, 0, true);
    EXPECT_EQ(Vulkan::StagePrint(stage), 0u);
    Vulkan::NoteStagePrint(stage, 5, false);
    EXPECT_EQ(Vulkan::StagePrint(stage), 5u);
    Vulkan::NoteStagePrint(stage, 6, false);
    EXPECT_EQ(Vulkan::StagePrint(stage), 5u);
    Vulkan::NoteStagePrint(stage, 0, true);
    EXPECT_EQ(Vulkan::StagePrint(stage), 5u);
    Vulkan::NoteStagePrint(stage, 7, true);
    EXPECT_EQ(Vulkan::StagePrint(stage), 7u);
    EXPECT_EQ(Vulkan::StagePrint(stage + 1), 0u);
}

TEST(PipelineRecordPrints, MismatchesAreCountedAndOnlyTheFirstEightPrinted) {
    // Zero on either side means the print is unknown, and that counts as a match.
    EXPECT_TRUE(Vulkan::StageMatchesPrint(0, 0x99));
    EXPECT_TRUE(Vulkan::StageMatchesPrint(0x99, 0));
    EXPECT_TRUE(Vulkan::StageMatchesPrint(0x99, 0x99));

    // The counter is shared by the whole process, so it is reset to make the total below exact.
    Vulkan::g_stale_stage_pipelines = 0;
    testing::internal::CaptureStdout();
    for (u64 i = 1; i <= 9; ++i) {
        EXPECT_FALSE(Vulkan::StageMatchesPrint(0x100 + i, 0x200));
    }
    const std::string out = ::Test::CapturedStdout();
    EXPECT_EQ(Vulkan::g_stale_stage_pipelines.load(), 9u);

    std::istringstream lines{out};
    std::vector<std::string> printed;
    for (std::string line; std::getline(lines, line);) {
        printed.push_back(line);
    }
    ASSERT_EQ(printed.size(), 8u);
    EXPECT_EQ(printed[0], "Pipeline cache: a cached pipeline names a shader stage that was "
                          "replaced since (binary 0x101, now 0x200); it compiles when used");
    // The ninth mismatch, 0x109, is counted but not printed, so the last line names 0x108.
    EXPECT_EQ(printed[7].find("binary 0x109"), std::string::npos);
    EXPECT_NE(printed[7].find("binary 0x108"), std::string::npos);
}

} // namespace
