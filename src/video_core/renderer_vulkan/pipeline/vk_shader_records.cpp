/*
 * Stores each compiled shader permutation as two cache records, its SPIR-V and a description
 * holding its specialisation and Info, and restores the description later. RegisterShaderBinary
 * has to come before RegisterShaderMeta for the same stage key, because it leaves the SPIR-V's
 * digest in a shared map for the description to take. On the way back LoadShaderMeta parses and
 * checks the description, and BinaryMatchesMeta uses the digest to tie the binary to it. The write
 * and read helpers come in pairs that must keep one field order. FindCrowdedShaders clears out
 * shaders with too many stored binaries.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "common/singleton.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt_walk_plan.h"
#include "shader_recompiler/specialization.h"
#include "shader_recompiler/switches.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"

namespace Vulkan {

// Lets a caller tell this one refusal from the other reasons LoadShaderMeta returns false.
// LoadShaderMeta sets it and does not clear it, so it has to be reset before a load whose result
// is to be read from it.
thread_local bool t_motion_fragment_rejected = false;

// Digest of the SPIR-V last stored per stage key, until its description takes it.
std::mutex g_binary_hash_mutex;
std::unordered_map<u64, u64> g_binary_hashes;
// Shaders found with too many stored permutations at the last warm-up start.
std::unordered_set<u64> g_crowded_programs;

namespace {

using Serialization::CorruptRecord;
using Serialization::Reader;
using Serialization::Writer;

// The set's text holds this many characters when written.
constexpr u64 kBitsetTextLength = Shader::StageSpecialization::kMaxBitsetSize;
// The fetch-shader marker as written; any non-zero value means present.
constexpr u64 kFetchShaderPresent = 40;
// One attribute per vertex input, and the specialisation keeps one per attribute.
constexpr u64 kMaxFetchAttributes = 32;
// Flattened-buffer slots are 16-bit indices.
constexpr u64 kMaxFlatDwords = 0xFFFF;
constexpr u32 kUserDataDwords = Shader::Info::kNumUserData;
constexpr u32 kMaxMismatchReports = 32;
constexpr u32 kMaxCorruptReports = 32;
// Stored binaries at which a shader counts as crowded: 99 are kept, 100 are not.
constexpr std::size_t kCrowdedVersions = 100;

// Shaders whose workgroups the split switch divides.
constexpr std::array kWorkgroupSplitShaders{0x7D7E7206ull, 0x8F067540ull};

Storage::DataBase& RecordsStore() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// The width of 18 includes the 0x, so the stage key 0x1A2B becomes 0x0000000000001a2b. Lookups and
// removals build the name here too, so changing the format orphans the stored descriptions.
std::string MetaName(u64 stage_key) {
    return fmt::format("{:#018x}", stage_key);
}

u64 Digest(std::span<const u32> spirv) {
    return XXH3_64bits(spirv.data(), spirv.size_bytes());
}

// Leaves the parse by exception, so the nested readers need not pass a result back up;
// LoadShaderMeta turns it into a plain false.
void Refuse(bool ok) {
    if (!ok) {
        throw CorruptRecord{};
    }
}

// A user-data dword pair that lies inside the user data.
bool IsUserDataPair(u32 reg) {
    return reg + 1 < kUserDataDwords;
}

// Writes a 64-bit element count and then the elements' raw bytes. The layout of the element type
// is therefore part of the file format, and changing such a type calls for a new record version.
template <typename List>
void WriteList(Writer& writer, const List& list) {
    writer.Write(static_cast<u64>(list.size()));
    writer.Write(list.data(), list.size() * sizeof(typename List::value_type));
}

template <typename List>
void ReadList(Reader& reader, List& list, u64 max_count) {
    using T = typename List::value_type;
    static_assert(std::is_trivially_copyable_v<T>);
    // The count comes from disk, so the element size and the list's limit are handed over here,
    // before the resize allocates anything from it.
    const u64 count = reader.ReadCount(sizeof(T), max_count);
    list.resize(static_cast<std::size_t>(count));
    reader.Read(list.data(), count * sizeof(T));
}

// --- Fetch-shader data -------------------------------------------------------

void SerializeFetchShader(Writer& writer, const Shader::Gcn::FetchShaderData& data) {
    writer.Write(data.code_bytes);
    writer.Write(data.vertex_offset_sgpr);
    writer.Write(data.instance_offset_sgpr);
    WriteList(writer, data.attributes);
}

void DeserializeFetchShader(Reader& reader, Shader::Gcn::FetchShaderData& data) {
    reader.Read(data.code_bytes);
    reader.Read(data.vertex_offset_sgpr);
    reader.Read(data.instance_offset_sgpr);
    ReadList(reader, data.attributes, kMaxFetchAttributes);
    // One attribute that fails the test refuses the whole description, rather than being dropped
    // from the list, which would shift the ones after it.
    for (const Shader::Gcn::VertexAttribute& attribute : data.attributes) {
        Refuse(attribute.LocatedInUserData());
    }
}

// --- Stage specialisation ----------------------------------------------------

void WriteBitset(Writer& writer, const Shader::StageSpecialization& spec) {
    // The highest bit comes first, as in a written binary number: with 128 characters, bit 0 lands
    // at index 127 and bit 2 at index 125, so a set of just those two ends in 101.
    std::string text(kBitsetTextLength, '0');
    for (u64 bit = 0; bit < kBitsetTextLength; ++bit) {
        if (spec.TestBit(bit)) {
            text[kBitsetTextLength - 1 - bit] = '1';
        }
    }
    writer.Write(text);
}

// Any length is accepted; the first (at most 128) characters are the set,
// the last of them bit 0. Every character must be a binary digit.
void ReadBitset(Reader& reader, Shader::StageSpecialization& spec) {
    Serialization::Archive& archive = reader.GetArchive();
    // Limiting the length to the bytes left in the archive keeps the direct reads through the text
    // pointer below inside the buffer.
    const u64 length = reader.ReadCount(1, archive.Remaining());
    const u8* const text = archive.data.data() + archive.offset;
    const u64 taken = std::min(length, kBitsetTextLength);
    spec.bitset = {};
    for (u64 i = 0; i < length; ++i) {
        Refuse(text[i] == '0' || text[i] == '1');
        if (i < taken && text[i] == '1') {
            // For the text 101, taken is 3, so index 0 sets bit 2 and index 2 sets bit 0. In a
            // text of 130 characters the last two are checked as digits but set nothing.
            spec.SetBit(taken - 1 - i);
        }
    }
    // Skips the full length, not just the characters taken, so that the next field is read from
    // its own start.
    archive.Advance(length);
}

void SerializeSpecialization(Writer& writer, const Shader::StageSpecialization& spec) {
    writer.Write(spec.bindings);
    writer.Write(spec.runtime_info);
    WriteBitset(writer, spec);
    // The marker tells the reader whether fetch-shader data follows. Without the zero in the other
    // branch, the reader would take the count of the next list for it.
    if (spec.fetch_shader_data) {
        writer.Write(kFetchShaderPresent);
        SerializeFetchShader(writer, *spec.fetch_shader_data);
    } else {
        writer.Write(u64{0});
    }
    WriteList(writer, spec.vs_attribs);
    WriteList(writer, spec.buffers);
    WriteList(writer, spec.images);
    WriteList(writer, spec.fmasks);
    WriteList(writer, spec.samplers);
}

// An enum copied from disk can hold a number that has no enumerator. The comparison relies on
// Compute being the last enumerator of both enums; one added after it would be refused until this
// changes.
bool IsKnownStage(Shader::HwStage hw, Shader::SwStage sw) {
    return static_cast<u32>(hw) <= static_cast<u32>(Shader::HwStage::Compute) &&
           static_cast<u32>(sw) <= static_cast<u32>(Shader::SwStage::Compute);
}

void DeserializeSpecialization(Reader& reader, Shader::StageSpecialization& spec) {
    reader.Read(spec.bindings);
    reader.Read(spec.runtime_info);
    Refuse(IsKnownStage(spec.runtime_info.hw_stage, spec.runtime_info.sw_stage));
    ReadBitset(reader, spec);
    // The caller's object may hold data from an earlier load, and a zero marker must leave it with
    // none.
    spec.fetch_shader_data.reset();
    if (reader.Read<u64>() != 0) {
        DeserializeFetchShader(reader, spec.fetch_shader_data.emplace());
    }
    using Persistent = Shader::InfoPersistent;
    ReadList(reader, spec.vs_attribs, kMaxFetchAttributes);
    ReadList(reader, spec.buffers, Persistent::kMaxBuffers);
    ReadList(reader, spec.images, Persistent::kMaxImages);
    ReadList(reader, spec.fmasks, Persistent::kMaxFMasks);
    ReadList(reader, spec.samplers, Persistent::kMaxSamplers);
}

// --- Shader information ------------------------------------------------------

bool IsKnownBuffer(const Shader::BufferResource& buffer) {
    // Both tests take the named enumerator as the highest of its enum, so a kind or mode added
    // after it has to be reflected here, or descriptions using it are refused on load.
    return static_cast<u8>(buffer.binding_kind) <=
               static_cast<u8>(Shader::BufferType::UserClipPlanes) &&
           static_cast<u8>(buffer.address_mode) <=
               static_cast<u8>(Shader::AddressMode::ProgramRelative);
}

bool IsKnownSampler(const Shader::SamplerResource& sampler) {
    using Shader::SamplerPatch;
    // Patch kinds are listed one by one instead of compared with a last value. A new kind must be
    // added here, or descriptions that use it are stored but refused when read.
    switch (sampler.patch_kind) {
    case SamplerPatch::None:
    case SamplerPatch::ClearAnisoUnlessProbed:
    case SamplerPatch::ClampWrap:
    case SamplerPatch::ClampMirrorXY:
    case SamplerPatch::ClearAniso:
        return true;
    }
    return false;
}

// The plain part as read from disk: list counts within their arrays, enum
// values the code knows, and every user-data register it names inside the
// user data. Descriptor indices into the flattened words are checked where
// they are read.
bool IsUsablePersistent(const Shader::InfoPersistent& info) {
    // The counts come first because the loops over buffers and samplers further down depend on
    // them to stay inside the fixed arrays.
    if (info.buffers.count > info.buffers.entries.size() ||
        info.images.count > info.images.entries.size() ||
        info.samplers.count > info.samplers.entries.size() ||
        info.fmasks.count > info.fmasks.entries.size()) {
        return false;
    }
    if (!IsKnownStage(info.hw_stage, info.sw_stage)) {
        return false;
    }
    // One bit stands for one user-data dword, so a bit at position kUserDataDwords or above names
    // a register that does not exist.
    if ((info.user_data_used >> kUserDataDwords) != 0) {
        return false;
    }
    // The register is checked only when the shader calls a fetch shader; otherwise its value is
    // ignored and may be anything.
    if (info.calls_fetch_shader != 0 && !IsUserDataPair(info.fetch_shader_reg)) {
        return false;
    }
    // The one negative value let through is -1, and the register check below then skips it.
    if (info.tess_consts_index < -1) {
        return false;
    }
    // The table field decides what the index means. With the special value, the index is itself
    // the first of two user-data dwords, so index 4 needs dwords 4 and 5; with any other value,
    // the table field names that pair and the index is not checked against the user data.
    if (info.tess_consts_table == Shader::kTessConstsInUserData) {
        if (info.tess_consts_index >= 0 &&
            !IsUserDataPair(static_cast<u32>(info.tess_consts_index))) {
            return false;
        }
    } else if (!IsUserDataPair(info.tess_consts_table)) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (!IsKnownBuffer(buffer)) {
            return false;
        }
    }
    for (const Shader::SamplerResource& sampler : info.samplers) {
        if (!IsKnownSampler(sampler)) {
            return false;
        }
    }
    return true;
}

// Three 64-bit values, which DeserializeInfo reads back one at a time. The address means nothing
// to another process and just keeps its place in the layout.
void SerializeSrtInfo(Writer& writer, const Shader::PersistentSrtInfo& srt) {
    writer.Write(static_cast<u64>(reinterpret_cast<uintptr_t>(srt.walker_func)));
    writer.Write(srt.walker_code_size);
    writer.Write(static_cast<u64>(srt.flat_dwords));
}

// The walker is stored as the plan it was generated from, in the place of
// its code: a reader generates its own walker from the plan, so no byte of
// a cache file is ever run.
void SerializeInfo(Writer& writer, const Shader::Info& info) {
    writer.Write(static_cast<const Shader::InfoPersistent&>(info));
    WriteList(writer, info.flat_buf);
    const Shader::PersistentSrtInfo& srt = info.srt_state;
    // Both parts are needed: a walker without its plan could not be generated again, so it is
    // stored as if there were none.
    const bool has_walker = srt.walker_func != nullptr && !info.srt_walk_plan.empty();
    Shader::PersistentSrtInfo stored = srt;
    // In the file this field is the length of the plan bytes that follow, not the size of the
    // machine code. The change is made on a copy, so the live Info keeps its real code size.
    stored.walker_code_size = has_walker ? info.srt_walk_plan.size() : 0;
    SerializeSrtInfo(writer, stored);
    if (has_walker) {
        writer.Write(info.srt_walk_plan.data(), info.srt_walk_plan.size());
    }
}

void DeserializeInfo(Reader& reader, Shader::Info& info) {
    // Read into a local first, so that values which fail the check never reach the caller's Info.
    Shader::InfoPersistent persistent;
    reader.Read(persistent);
    Refuse(IsUsablePersistent(persistent));
    static_cast<Shader::InfoPersistent&>(info) = persistent;
    ReadList(reader, info.flat_buf, kMaxFlatDwords);

    reader.Read<u64>(); // The walker's address in the process that wrote it.
    Serialization::Archive& archive = reader.GetArchive();
    const u64 plan_size = reader.Read<u64>();
    const u64 flat_dwords = reader.Read<u64>();
    // Both limits must hold before the values are used: the plan's size before a span is made over
    // the archive's bytes, and the slot count before it is narrowed to 32 bits.
    Refuse(plan_size <= archive.Remaining() && flat_dwords <= kMaxFlatDwords);
    // Starts from an empty state, so with a plan size of 0 the Info ends up with its slot count
    // and nothing left of an earlier walker.
    info.srt_state = {};
    info.srt_state.flat_dwords = static_cast<u32>(flat_dwords);
    info.srt_walk_plan.clear();
    if (plan_size != 0) {
        const u8* const plan = archive.data.data() + archive.offset;
        archive.Advance(plan_size);
        Shader::PersistentSrtInfo generated;
        Refuse(Shader::GenerateStoredSrtWalker({plan, plan_size}, generated));
        // The plan decides how many slots its walker fills.
        Refuse(generated.flat_dwords == flat_dwords);
        info.srt_state = generated;
        // The plan is kept beside the generated walker because SerializeInfo needs it to store
        // this Info again.
        info.srt_walk_plan.assign(plan, plan + plan_size);
    }
}

// The specialisation's lists are one entry per binding of the Info (and at
// most one per fetched attribute): restored pipelines index one by the other.
bool MatchesInfo(const Shader::StageSpecialization& spec, const Shader::Info& info) {
    // Without fetch-shader data the limit is 0, so a specialisation that still lists vertex
    // attributes is refused.
    const std::size_t attributes =
        spec.fetch_shader_data ? spec.fetch_shader_data->attributes.size() : 0;
    return spec.buffers.size() == info.buffers.size() &&
           spec.images.size() == info.images.size() &&
           spec.fmasks.size() == info.fmasks.size() &&
           spec.samplers.size() == info.samplers.size() && spec.vs_attribs.size() <= attributes;
}

void ReportCorrupt(const std::exception& error) {
    // Counts over the whole process, so a badly damaged cache gives 32 warnings and not one per
    // record. Relaxed order is enough, as the counter guards no other data.
    static std::atomic<u32> reported{0};
    if (reported.fetch_add(1, std::memory_order_relaxed) < kMaxCorruptReports) {
        LOG_WARNING("Render", "Pipeline cache: shader description skipped: {}", error.what());
    }
}

// The tags name the code-generation choices in force for this shader. As part of the binary's file
// name, they keep a binary built under one choice from being found under another; when none
// applies the result adds nothing to the name.
std::string JoinedTags(u64 hash, bool compute) {
    const bool split = std::ranges::find(kWorkgroupSplitShaders, hash) !=
                           kWorkgroupSplitShaders.end() &&
                       Shader::WorkgroupSplitOn();
    return fmt::format("{}{}{}{}{}{}",
                       Shader::Optimization::MultiwaveLdsBarriers(hash) ? "_lds4" : "",
                       Shader::Optimization::EffectLoopClamp(hash) ? "_lc1" : "",
                       split ? "_ws256" : "", Shader::Optimization::SafeClothCacheTag(hash),
                       Shader::Optimization::SharedMemoryBoundsTag(hash, compute),
                       Shader::Optimization::UniformBarrierTag(hash, compute));
}

} // namespace

void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, u64 permutation, bool is_compute) {
    Storage::DataBase& store = RecordsStore();
    // Returning before the digest is noted keeps the map from gathering entries that no
    // description would come to take.
    if (!store.IsOpened()) {
        return;
    }
    {
        // The lock covers the map alone and is released before the save, so threads registering
        // other shaders do not wait on storage.
        std::scoped_lock lock{g_binary_hash_mutex};
        g_binary_hashes[StageKey(hash, permutation)] = Digest(spirv);
    }
    store.Save(Storage::BlobType::ShaderSpirv,
               Serialization::ShaderBinaryName(hash, permutation, is_compute),
               std::vector<u32>{spirv.begin(), spirv.end()});
}

// Hands the digest out once and forgets it. A result of 0 means none was noted, and
// BinaryMatchesMeta reads a stored 0 the same way.
u64 TakeBinaryHash(u64 stage_key) {
    std::scoped_lock lock{g_binary_hash_mutex};
    const auto it = g_binary_hashes.find(stage_key);
    if (it == g_binary_hashes.end()) {
        return 0;
    }
    const u64 digest = it->second;
    g_binary_hashes.erase(it);
    return digest;
}

void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>&,
                        const Shader::StageSpecialization& spec, u64 stage_key, u64 permutation) {
    Storage::DataBase& store = RecordsStore();
    if (!store.IsOpened()) {
        return;
    }
    Serialization::Archive archive;
    Writer writer{archive};
    // The versions lead the record so that LoadShaderMeta can turn down another layout before it
    // interprets any of the rest. Any change to the fields written below needs a new version.
    writer.Write(Serialization::ShaderMetaVersion);
    writer.Write(Serialization::ShaderBinaryVersion);
    writer.Write(stage_key);
    writer.Write(permutation);
    const u64 digest = TakeBinaryHash(stage_key);
    writer.Write(digest);
    if (digest != 0) {
        NoteStagePrint(stage_key, digest, true);
    }
    SerializeSpecialization(writer, spec);
    SerializeInfo(writer, info);
    store.Save(Storage::BlobType::ShaderMeta, MetaName(stage_key), archive.data);
}

// On false the output arguments may be partly filled and must not be used. A version mismatch
// returns quietly, as an outdated record is not a damaged one, while a failed check is logged.
bool LoadShaderMeta(Serialization::Archive& archive, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch,
                    Shader::StageSpecialization& spec, u64& permutation, u64& digest) {
    try {
        Reader reader{archive};
        if (reader.Read<u32>() != Serialization::ShaderMetaVersion) {
            return false;
        }
        if (reader.Read<u32>() != Serialization::ShaderBinaryVersion) {
            return false;
        }
        reader.Read<u64>(); // The stage key, which names the file.
        permutation = reader.Read<u64>();
        digest = reader.Read<u64>();
        DeserializeSpecialization(reader, spec);
        DeserializeInfo(reader, info);
        Refuse(MatchesInfo(spec, info));
    } catch (const std::exception& error) {
        ReportCorrupt(error);
        return false;
    }
    // The specialisation keeps a pointer to the caller's Info, so that Info must stay at its
    // address for as long as the specialisation uses it.
    spec.info = &info;
    const Shader::RuntimeInfo& runtime = spec.runtime_info;
    // From here on the record is well formed but can still be turned down, without a warning, for
    // the runtime state it was made with.
    if (info.hw_stage == Shader::HwStage::Vertex && runtime.hw_info.vertex.extra_flag != 0) {
        return false;
    }
    if (info.hw_stage == Shader::HwStage::Fragment &&
        runtime.hw_info.fragment.selection_flag != 0) {
        t_motion_fragment_rejected = true;
        return false;
    }
    fetch = spec.fetch_shader_data;
    return true;
}

// Checks that a stored binary belongs to the description it was loaded with. On a mismatch it
// deletes both records as well as returning false, so the caller has to compile the permutation
// again.
bool BinaryMatchesMeta(std::span<const u32> spirv, u64 digest, u64 hash, u64 permutation,
                       bool compute) {
    static std::atomic<u32> reported{0};
    Storage::DataBase& store = RecordsStore();
    const std::string meta_name = MetaName(StageKey(hash, permutation));
    const std::string binary_name = Serialization::ShaderBinaryName(hash, permutation, compute);
    // A stored digest settles the matter alone: if it differs, the write times are not consulted.
    // They serve only descriptions stored with digest 0.
    if (digest != 0) {
        if (Digest(spirv) == digest) {
            return true;
        }
    } else if (store.WrittenTogether(Storage::BlobType::ShaderMeta, meta_name,
                                     Storage::BlobType::ShaderSpirv, binary_name)) {
        return true;
    }
    // Both go, since neither record can be told to be the right one, and a new compilation then
    // writes a matching pair.
    store.Remove(Storage::BlobType::ShaderMeta, meta_name);
    store.Remove(Storage::BlobType::ShaderSpirv, binary_name);
    if (reported.fetch_add(1, std::memory_order_relaxed) < kMaxMismatchReports) {
        std::printf("Pipeline cache: shader %#llx permutation %zu: its binary is not the one its "
                    "description was written with (%s); compiled again\n",
                    static_cast<unsigned long long>(hash), static_cast<std::size_t>(permutation),
                    digest != 0 ? "hash differs" : "written at another time");
        std::fflush(stdout);
    }
    return false;
}

// Rebuilds the crowded set without a lock, so it must finish before another thread calls
// IsCrowdedShader.
void FindCrowdedShaders() {
    g_crowded_programs.clear();
    Storage::DataBase& store = RecordsStore();
    // Names are gathered first and removed afterwards, so the store is not changed while it is
    // being enumerated.
    std::map<u64, std::vector<std::string>> groups;
    store.ForEachBlobName(Storage::BlobType::ShaderSpirv, [&](std::string_view name) {
        const std::string text{name};
        unsigned long long hash = 0;
        // Reads the hash back from the front of the name, with or without its 0x, so all
        // permutations of one shader fall into one group whatever follows the hash.
        if (std::sscanf(text.c_str(), "%llx_", &hash) == 1) {
            groups[hash].push_back(text);
        }
    });
    for (const auto& [hash, names] : groups) {
        if (names.size() < kCrowdedVersions) {
            continue;
        }
        g_crowded_programs.insert(hash);
        for (const std::string& name : names) {
            unsigned long long name_hash = 0;
            std::size_t permutation = 0;
            int used = 0;
            // The %n stores how many characters were consumed and does not count towards the
            // result of 2. Comparing it with the length accepts only names that end after the
            // permutation: 0x000000007d7e7206_3 has 20 characters, and all 20 are consumed.
            if (std::sscanf(name.c_str(), "%llx_%zu%n", &name_hash, &permutation, &used) != 2 ||
                static_cast<std::size_t>(used) != name.size()) {
                continue;
            }
            // Descriptions are named by stage key and binaries by hash and permutation, so the key
            // is worked out again to find the records that go with this binary.
            const u64 stage_key = StageKey(hash, permutation);
            store.Remove(Storage::BlobType::ShaderSpirv, name);
            store.Remove(Storage::BlobType::ShaderMeta, MetaName(stage_key));
            store.Remove(Storage::BlobType::PipelineKey, "c_" + MetaName(stage_key));
        }
        std::printf("Pipeline cache: shader %#llx has %zu cached versions (left by a compile "
                    "storm): not warmed up, removed; the ones in use compile again\n",
                    static_cast<unsigned long long>(hash), names.size());
    }
    std::fflush(stdout);
}

// Answers from the last scan; before the first one the set is empty and no shader counts as
// crowded.
bool IsCrowdedShader(u64 hash) {
    return g_crowded_programs.contains(hash);
}

} // namespace Vulkan

namespace Serialization {

// The hash and permutation must stay in front, because FindCrowdedShaders parses them from there.
// Permutation 2 of hash 0x8F067540 starts as 0x000000008f067540_2, and the tags follow, with
// _ws256 among them when the split is on.
std::string ShaderBinaryName(u64 hash, u64 permutation, bool compute) {
    return fmt::format("{:#018x}_{}{}", hash, permutation, Vulkan::JoinedTags(hash, compute));
}

} // namespace Serialization
