/*
 * Writes and reads the pipeline records of the on-disk cache and keeps an in-memory table of stage
 * prints. A graphics record holds version, kind, key, support state, tag and prints in that order;
 * a compute record stops after the key. Values are stored as raw bytes without field names, so the
 * readers must consume them in exactly the order the writers used. Prints noted through
 * NoteStagePrint go into later graphics records, and StageMatchesPrint compares a recorded print
 * with a current one. The print table is shared between threads under one mutex.
 */
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/singleton.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"

namespace Vulkan {

namespace {

using Serialization::CorruptRecord;

// These values are stored in each record, so renumbering them would change the meaning of records
// already on disk.
constexpr u32 kGraphicsKind = 0;
constexpr u32 kComputeKind = 1;

// Each vertex-input list is stored as the image of all its slots, then the
// count of slots in use.
template <typename T>
using VertexInputSlots = std::array<T, kMaxVertexInputs>;
// The structures go to disk as memory images, so a layout change must stop the build rather than
// shift every later field. For example, 32 attribute slots of 16 bytes plus an 8-byte count make
// 520.
static_assert(sizeof(VertexInputSlots<vk::VertexInputAttributeDescription>) + sizeof(u64) == 520);
static_assert(sizeof(VertexInputSlots<vk::VertexInputBindingDescription>) + sizeof(u64) == 392);
static_assert(sizeof(VertexInputSlots<vk::VertexInputBindingDivisorDescriptionEXT>) +
                  sizeof(u64) ==
              264);
static_assert(sizeof(vk::PipelineMultisampleStateCreateInfo) == 48);
static_assert(offsetof(VkPipelineMultisampleStateCreateInfo, pNext) == 8);
static_assert(offsetof(VkPipelineMultisampleStateCreateInfo, pSampleMask) == 32);
static_assert(sizeof(GraphicsPipelineKey) == 352);
static_assert(sizeof(ComputePipelineKey) == 8);

// Guards g_stage_prints; StagePrint and NoteStagePrint hold it for their whole lookup or update.
std::mutex g_stage_print_mutex;
// Maps a stage key to its print. A print of 0 is never stored, so 0 can stand for "not known".
std::unordered_map<u64, u64> g_stage_prints;

template <typename T>
void WriteSlots(Serialization::Writer& writer, const VertexInputList<T>& list) {
    // Unused slots are written as zeros, never as whatever memory held.
    VertexInputSlots<T> slots{};
    // The copy has no bound of its own: the list must hold at most kMaxVertexInputs entries.
    std::copy(list.begin(), list.end(), slots.begin());
    writer.Write(slots);
    writer.Write(static_cast<u64>(list.size()));
}

template <typename T>
void ReadSlots(Serialization::Reader& reader, VertexInputList<T>& list) {
    VertexInputSlots<T> slots;
    reader.Read(slots);
    const u64 count = reader.Read<u64>();
    // Checked before the count is used as an offset: 32 takes the whole array, 33 would form a
    // range past its end.
    if (count > kMaxVertexInputs) {
        throw CorruptRecord{};
    }
    list.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count));
}

void WriteWords(Serialization::Writer& writer, const std::vector<u32>& words) {
    writer.Write(static_cast<u64>(words.size()));
    writer.Write(words.data(), words.size() * sizeof(u32));
}

void ReadWords(Serialization::Reader& reader, std::vector<u32>& words) {
    // The count is in words, not bytes: three words are stored as the count followed by 12 bytes.
    const u64 count = reader.ReadCount(sizeof(u32), std::numeric_limits<u64>::max());
    words.resize(static_cast<std::size_t>(count));
    reader.Read(words.data(), count * sizeof(u32));
}

// A Bool32 is a full 32-bit integer, so bytes read from disk can hold values other than 0 and 1.
bool IsBool32(vk::Bool32 value) {
    return value == VK_FALSE || value == VK_TRUE;
}

bool IsSingleSampleCount(vk::SampleCountFlagBits samples) {
    // Clearing the lowest set bit leaves zero only for a single bit: 4 & 3 is 0 and passes, 6 & 5
    // is 4 and fails. Zero would pass that test too, hence the separate check.
    const u32 bits = static_cast<u32>(samples);
    return bits != 0 && bits <= static_cast<u32>(vk::SampleCountFlagBits::e64) &&
           (bits & (bits - 1)) == 0;
}

// The stored state is handed to the driver as it is: its pointers cannot
// survive a run, and every value must be one the driver accepts.
void ReadMultisampleState(Serialization::Reader& reader,
                          vk::PipelineMultisampleStateCreateInfo& state) {
    reader.Read(&state, sizeof(state));
    state.pNext = nullptr;
    state.pSampleMask = nullptr;
    // The range test is written so that a NaN minSampleShading is refused as well, since both
    // comparisons are false for it.
    const bool valid = state.sType == vk::StructureType::ePipelineMultisampleStateCreateInfo &&
                       !state.flags && IsSingleSampleCount(state.rasterizationSamples) &&
                       IsBool32(state.sampleShadingEnable) &&
                       IsBool32(state.alphaToCoverageEnable) &&
                       IsBool32(state.alphaToOneEnable) && state.minSampleShading >= 0.0f &&
                       state.minSampleShading <= 1.0f;
    if (!valid) {
        throw CorruptRecord{};
    }
}

std::string GraphicsRecordName(u64 key_hash) {
    // The width of 18 includes the "0x", so a hash of 0x1f gives "g_0x000000000000001f" and all
    // names have equal length.
    return fmt::format("g_{:#018x}", key_hash);
}

std::string ComputeRecordName(ComputePipelineKey key) {
    return fmt::format("c_{:#018x}", key);
}

} // namespace

std::atomic<u32> g_stale_stage_pipelines{0};
std::atomic<u32> g_motion_fragment_pipelines{0};
std::atomic<u32> g_motion_fragment_pairs{0};

// The key_hash passed in has to equal key.Hash(), because RemovePipelineRecord recomputes the hash
// to find the same name.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipeline::SerializationSupport& support) {
    auto* const store = Common::Singleton<Storage::DataBase>::Instance();
    if (!store->IsOpened()) {
        return;
    }
    Serialization::Archive archive;
    Serialization::Writer writer{archive};
    writer.Write(Serialization::PipelineKeyVersion);
    writer.Write(kGraphicsKind);
    writer.Write(key);
    SerializeSupport(writer, support);

    std::array<u64, GraphicsPipelineKey::kNumStages> prints{};
    for (std::size_t slot = 0; slot < prints.size(); ++slot) {
        const u64 stage_key = key.stage_keys[slot];
        // An empty slot and a stage without a noted print both store 0, which StageMatchesPrint
        // later accepts. A stage's print must therefore be noted before this call to be of any use
        // in the record.
        prints[slot] = stage_key != 0 ? StagePrint(stage_key) : 0;
    }
    writer.Write(StagePrintsMagic);
    writer.Write(prints);
    store->Save(Storage::BlobType::PipelineKey, GraphicsRecordName(key_hash), archive.data);
}

// The support argument is unused, as the key alone describes a compute pipeline here.
void RegisterPipelineData(ComputePipelineKey key, const ComputePipeline::SerializationSupport&) {
    auto* const store = Common::Singleton<Storage::DataBase>::Instance();
    if (!store->IsOpened()) {
        return;
    }
    Serialization::Archive archive;
    Serialization::Writer writer{archive};
    writer.Write(Serialization::PipelineKeyVersion);
    writer.Write(kComputeKind);
    writer.Write(key);
    store->Save(Storage::BlobType::PipelineKey, ComputeRecordName(key), archive.data);
}

void RemovePipelineRecord(const GraphicsPipelineKey& key) {
    Common::Singleton<Storage::DataBase>::Instance()->Remove(Storage::BlobType::PipelineKey,
                                                             GraphicsRecordName(key.Hash()));
}

void RemovePipelineRecord(ComputePipelineKey key) {
    Common::Singleton<Storage::DataBase>::Instance()->Remove(Storage::BlobType::PipelineKey,
                                                             ComputeRecordName(key));
}

void SerializeSupport(Serialization::Writer& writer,
                      const GraphicsPipeline::SerializationSupport& support) {
    WriteSlots(writer, support.vertex_attributes);
    WriteSlots(writer, support.vertex_bindings);
    WriteSlots(writer, support.binding_divisors);
    // Cleared in a copy so that the caller's state keeps its pointers while no address from this
    // run reaches the disk.
    vk::PipelineMultisampleStateCreateInfo multisample = support.multisample_state;
    multisample.pNext = nullptr;
    multisample.pSampleMask = nullptr;
    writer.Write(&multisample, sizeof(multisample));
    WriteWords(writer, support.aux_tcs_spirv);
    WriteWords(writer, support.aux_tes_spirv);
}

// Reads the fields in the order SerializeSupport wrote them. Any CorruptRecord thrown on the way
// becomes a false result.
bool DeserializeSupport(Serialization::Reader& reader,
                        GraphicsPipeline::SerializationSupport& support) {
    // Read into a copy so that a refused record leaves nothing behind.
    GraphicsPipeline::SerializationSupport read{};
    try {
        ReadSlots(reader, read.vertex_attributes);
        ReadSlots(reader, read.vertex_bindings);
        ReadSlots(reader, read.binding_divisors);
        ReadMultisampleState(reader, read.multisample_state);
        ReadWords(reader, read.aux_tcs_spirv);
        ReadWords(reader, read.aux_tes_spirv);
    } catch (const CorruptRecord&) {
        return false;
    }
    // This SPIR-V is not part of the record, so the caller's copy is carried over before the
    // assignment would overwrite it.
    read.discard_fs_spirv = std::move(support.discard_fs_spirv);
    support = std::move(read);
    return true;
}

u64 StagePrint(u64 stage_key) {
    std::scoped_lock lock{g_stage_print_mutex};
    const auto it = g_stage_prints.find(stage_key);
    return it != g_stage_prints.end() ? it->second : 0;
}

// With replace false, the first print noted for a key stays; with replace true, the newest one
// wins.
void NoteStagePrint(u64 stage_key, u64 print, bool replace) {
    if (print == 0) {
        return;
    }
    std::scoped_lock lock{g_stage_print_mutex};
    if (replace) {
        g_stage_prints.insert_or_assign(stage_key, print);
    } else {
        g_stage_prints.try_emplace(stage_key, print);
    }
}

// The end of the archive is tested before the tag is read, so a record without prints gives zeros
// instead of an exception.
std::array<u64, 6> ReadStagePrints(Serialization::Archive& archive) {
    std::array<u64, 6> prints{};
    if (archive.IsEof()) {
        return prints;
    }
    Serialization::Reader reader{archive};
    if (reader.Read<u32>() != StagePrintsMagic) {
        return prints;
    }
    reader.Read(prints);
    return prints;
}

// Zero on either side means the print is unknown, and that counts as a match; only two different
// known prints make a pipeline stale.
bool StageMatchesPrint(u64 recorded, u64 current) {
    if (recorded == 0 || current == 0 || recorded == current) {
        return true;
    }
    constexpr u32 kReportedMismatches = 8;
    // fetch_add returns the value before the addition, so counts 0 to 7 print and later ones only
    // add to the counter. Relaxed order is enough because no other data depends on the counter.
    if (g_stale_stage_pipelines.fetch_add(1, std::memory_order_relaxed) < kReportedMismatches) {
        std::printf("Pipeline cache: a cached pipeline names a shader stage that was replaced "
                    "since (binary %#llx, now %#llx); it compiles when used\n",
                    static_cast<unsigned long long>(recorded),
                    static_cast<unsigned long long>(current));
        std::fflush(stdout);
    }
    return false;
}

} // namespace Vulkan
