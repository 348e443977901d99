#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "common/assert.h"
#include "core/host_imports.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest_access.h"

namespace Shader::Gcn {

namespace {

// Host-mask bit that makes every parse decode the code again.
constexpr u64 kNoParseCache = u64{1} << 1;
constexpr std::size_t kMaxCachedParses = 4096;
constexpr u32 kScalarRegs = 104;
constexpr u32 kMaxRefusalReports = 32;

thread_local const FetchShaderSnapshot* compiler_snapshot = nullptr;

struct CachedParse {
    std::vector<u32> code_words;
    FetchShaderData data;
};

std::unordered_map<VAddr, CachedParse>& ParseCache() {
    thread_local std::unordered_map<VAddr, CachedParse> cache;
    return cache;
}

const FetchShaderSnapshot* SnapshotFor(const Info& info) {
    return compiler_snapshot != nullptr && compiler_snapshot->info == &info ? compiler_snapshot
                                                                           : nullptr;
}

u64 ReadUserDataPair(std::span<const u32> user_data, u32 reg) {
    ASSERT_MSG(reg + 1 < user_data.size(), "User-data pair {} is outside the user data", reg);
    return user_data[reg] | (u64{user_data[reg + 1]} << 32);
}

// Where a scalar load put a descriptor table's dwords: the table's user-data
// pair and the dword offset within it.
struct TableEntry {
    u32 dword_offset = 0;
    u32 base_sgpr = 0;
};

bool IsTypedLoad(Opcode opcode) {
    return opcode >= Opcode::TBUFFER_LOAD_FORMAT_X && opcode <= Opcode::TBUFFER_LOAD_FORMAT_XYZW;
}

// Why the V# a load names cannot be found through the user data (nothing
// when it can), so that no reader of the attribute's V# looks past them.
std::optional<std::string> OutsideUserData(const TableEntry& table) {
    VertexAttribute located{};
    located.table_sgpr = static_cast<u8>(table.base_sgpr);
    located.table_dword = static_cast<u8>(table.dword_offset);
    if (located.LocatedInUserData()) {
        return std::nullopt;
    }
    if (table.base_sgpr == VertexAttribute::kTableInUserData) {
        return fmt::format("reads a V# from user-data dwords {} to {}, past the user data",
                           table.dword_offset, table.dword_offset + 3);
    }
    return fmt::format("reads its V# table address from s[{}:{}], outside the user data",
                       table.base_sgpr, table.base_sgpr + 1);
}

// The most words one instruction takes: a 32-bit encoding, its SDWA word and
// a literal.
constexpr std::size_t kLongestInstructionDwords = 3;

// Why a draw's fetch shader, or the table it loads from, is refused.
struct Refusal {
    const char* what;
    VAddr address;
    std::string why;
};

// The fetch shader's address, its code and the V# table it loads from are
// all the game's: what leads elsewhere or is no fetch shader refuses the draw.
[[noreturn]] void Refuse(const Refusal& refusal) {
    static std::atomic<u32> reports{0};
    if (reports.fetch_add(1, std::memory_order_relaxed) < kMaxRefusalReports) {
        LOG_ERROR("Render.Vulkan", "Draw: {} at {:#x} {}; draw skipped", refusal.what,
                  refusal.address, refusal.why);
    }
    throw FetchShaderRefused{refusal.address, refusal.why};
}

// The instruction at the start of `rest`, absent when the decoder refuses its
// words (after the decoder's own report of why). Near the end of `rest` it is decoded from a copy padded with zeros,
// so that the decoder never reads past `rest`: the caller compares the
// instruction's length with what is left.
std::optional<GcnInst> DecodeAt(GcnDecodeContext& decoder, std::span<const u32> rest) {
    std::array<u32, kLongestInstructionDwords> padded{};
    if (rest.size() < padded.size()) {
        std::ranges::copy(rest, padded.begin());
        rest = padded;
    }
    GcnCodeSlice slice{rest};
    const Common::ScopedAssertThrows throwing;
    try {
        return decoder.decodeInstruction(slice);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Parses the code into `data`; `code` is all the readable memory the parse
// may look at. Returns why the code is refused, nothing when it parsed.
std::optional<std::string> ParseFetchShader(std::span<const u32> code, FetchShaderData& data) {
    std::array<TableEntry, kScalarRegs> tables{};
    u8 next_input = 0;
    GcnDecodeContext decoder;
    // Why code ends before its return: at the end of readable memory when
    // that comes first, else at the bound.
    const auto past_end = [&code] {
        return code.size() < kMaxFetchShaderDwords
                   ? std::string{"runs past readable guest memory"}
                   : fmt::format("has no return in its first {} bytes",
                                 kMaxFetchShaderDwords * 4);
    };
    std::size_t position = 0;
    while (true) {
        if (position == code.size()) {
            return past_end();
        }
        const std::span<const u32> rest = code.subspan(position);
        if (GetInstructionEncoding(rest[0]) == InstEncoding::ILLEGAL) {
            return fmt::format("holds the illegal word {:#010x} at byte {}", rest[0],
                               position * 4);
        }
        const std::optional<GcnInst> decoded = DecodeAt(decoder, rest);
        if (!decoded) {
            return fmt::format("does not decode at byte {}", position * 4);
        }
        const GcnInst& inst = *decoded;
        if (inst.byte_length / sizeof(u32) > rest.size()) {
            return past_end();
        }
        position += inst.byte_length / sizeof(u32);
        data.code_bytes += inst.byte_length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            return std::nullopt;
        }
        if (inst.class_id == InstClass::ScalarMemRd) {
            // A load past the table cannot hold a descriptor a buffer load names.
            const u32 first_dest = inst.dests[0].raw;
            if (first_dest < kScalarRegs) {
                tables[first_dest] = {static_cast<u32>(inst.control.smrd.offset),
                                      inst.sources[0].raw * 2};
            }
            continue;
        }
        if (inst.opcode == Opcode::V_ADD_I32) {
            const auto offset_sgpr = static_cast<s8>(inst.sources[0].raw);
            switch (inst.dests[0].raw) {
            case 0:
                data.vertex_offset_sgpr = offset_sgpr;
                break;
            case 3:
                data.instance_offset_sgpr = offset_sgpr;
                break;
            default:
                // Only the vertex index (v0) and the instance index (v3) take one.
                return fmt::format("adds an offset into v{}", inst.dests[0].raw);
            }
            continue;
        }
        if (inst.class_id != InstClass::VectorMemBufFmt) {
            continue;
        }
        const u32 resource_sgpr = inst.sources[2].raw * 4;
        if (resource_sgpr >= kScalarRegs) {
            return fmt::format("reads a V# from s{}", resource_sgpr);
        }
        const TableEntry& table = tables[resource_sgpr];
        if (std::optional<std::string> why = OutsideUserData(table)) {
            return why;
        }
        VertexAttribute& attribute = data.attributes.emplace_back();
        attribute.input_index = next_input++;
        attribute.first_vgpr = static_cast<u8>(inst.sources[1].raw);
        attribute.component_count = static_cast<u8>((inst.control.raw >> 56) & 7);
        attribute.table_sgpr = static_cast<u8>(table.base_sgpr);
        attribute.table_dword = static_cast<u8>(table.dword_offset);
        attribute.index_vgpr = static_cast<u8>(inst.sources[0].raw);
        attribute.offset_bytes = static_cast<u8>(inst.control.raw & 0xFF);
        attribute.dfmt_override = 0;
        attribute.nfmt_override = 0;
        if (IsTypedLoad(inst.opcode)) {
            attribute.dfmt_override = static_cast<u8>(inst.control.mtbuf.dfmt);
            attribute.nfmt_override = static_cast<u8>(inst.control.mtbuf.nfmt);
        }
    }
}

// The parse every public entry shares; returns why it refused, nothing when
// `out` holds the parse.
std::optional<Refusal> ParseInto(const Info& info, std::optional<FetchShaderData>& out) {
    if (const FetchShaderSnapshot* snapshot = SnapshotFor(info)) {
        out = snapshot->data;
        return std::nullopt;
    }
    if (!info.calls_fetch_shader) {
        out.reset();
        return std::nullopt;
    }
    const VAddr address = GetFetchShaderAddress(info, info.fetch_shader_reg);
    const std::span<const u32> code = GetFetchShaderCode(info, info.fetch_shader_reg);
    if (code.empty()) {
        return Refusal{"fetch shader", address, "is not in readable guest memory"};
    }

    auto& cache = ParseCache();
    if ((runtime_disabled_optimizations & kNoParseCache) == 0) {
        const auto it = cache.find(address);
        if (it != cache.end()) {
            const std::vector<u32>& words = it->second.code_words;
            if (words.size() <= code.size() &&
                std::memcmp(words.data(), code.data(), words.size() * sizeof(u32)) == 0) {
                out = it->second.data;
                return std::nullopt;
            }
        }
    }
    FetchShaderData data;
    if (std::optional<std::string> why = ParseFetchShader(code, data)) {
        return Refusal{"fetch shader", address, std::move(*why)};
    }
    if (cache.size() >= kMaxCachedParses) {
        cache.clear();
    }
    const std::span<const u32> parsed = code.first(data.code_bytes / sizeof(u32));
    cache.insert_or_assign(address, CachedParse{{parsed.begin(), parsed.end()}, data});
    out = std::move(data);
    return std::nullopt;
}

// The attribute's V# dwords: in the user data, or in the table the user data
// point at (`table`), null when the table is not in readable guest memory.
// Attributes come from a parse or from stored fetch data, and both refuse
// one that is not located in the user data.
const u32* SharpWords(const VertexAttribute& attribute, const Info& info, u64& table) {
    const std::span<const u32> user_data = info.CurrentUserData();
    if (attribute.table_sgpr == VertexAttribute::kTableInUserData) {
        ASSERT_MSG(attribute.table_dword + 4u <= user_data.size(),
                   "V# at user-data dword {} is cut off", attribute.table_dword);
        return user_data.data() + attribute.table_dword;
    }
    // Scalar loads ignore the address's two low bits.
    table = ReadUserDataPair(user_data, attribute.table_sgpr) & kPointerMask48 & ~u64{3};
    const VAddr address = table + u64{attribute.table_dword} * sizeof(u32);
    const std::span<const u32> readable = AmdGpu::GuestAccess::ReadableDwords(address, 4);
    return table != 0 && readable.size() == 4 ? readable.data() : nullptr;
}

} // namespace

bool VertexAttribute::SharpReadable(const Info& info) const {
    u64 table = 0;
    return SharpWords(*this, info, table) != nullptr;
}

bool VertexAttribute::IsSameAttribute(const VertexAttribute& other) const {
    return std::memcmp(this, &other, 6) == 0;
}

bool VertexAttribute::LocatedInUserData() const {
    if (table_sgpr == kTableInUserData) {
        return table_dword + 4u <= Info::kNumUserData;
    }
    return table_sgpr + 1u < Info::kNumUserData;
}

bool FetchShaderData::operator==(const FetchShaderData& other) const {
    return code_bytes == other.code_bytes && vertex_offset_sgpr == other.vertex_offset_sgpr &&
           instance_offset_sgpr == other.instance_offset_sgpr &&
           std::ranges::equal(attributes, other.attributes,
                              [](const VertexAttribute& left, const VertexAttribute& right) {
                                  return std::memcmp(&left, &right, sizeof(left)) == 0;
                              });
}

FetchShaderRefused::FetchShaderRefused(VAddr address_, const std::string& reason)
    : std::runtime_error{fmt::format("fetch shader refused: {}", reason)}, address{address_} {}

VAddr GetFetchShaderAddress(const Info& info, u32 reg) {
    return ReadUserDataPair(info.CurrentUserData(), reg);
}

std::span<const u32> GetFetchShaderCode(const Info& info, u32 reg) {
    return AmdGpu::GuestAccess::ReadableDwords(GetFetchShaderAddress(info, reg),
                                               kMaxFetchShaderDwords);
}

std::optional<FetchShaderData> ParseFetchShader(const Info& info) {
    std::optional<FetchShaderData> data;
    ParseFetchShaderInto(info, data);
    return data;
}

void ParseFetchShaderInto(const Info& info, std::optional<FetchShaderData>& out) {
    if (const std::optional<Refusal> refusal = ParseInto(info, out)) {
        Refuse(*refusal);
    }
}

bool TryParseFetchShaderInto(const Info& info, std::optional<FetchShaderData>& out) {
    return !ParseInto(info, out).has_value();
}

AmdGpu::Buffer VertexAttribute::GetSharp(const Info& info) const {
    const FetchShaderSnapshot* const snapshot = SnapshotFor(info);
    if (snapshot != nullptr && snapshot->data) {
        const std::vector<VertexAttribute>& attributes = snapshot->data->attributes;
        for (size_t i = 0; i < attributes.size(); ++i) {
            if (attributes[i].IsSameAttribute(*this)) {
                ASSERT_MSG(i < snapshot->sharps.size(), "Snapshot holds {} of {} V#s",
                           snapshot->sharps.size(), attributes.size());
                return snapshot->sharps[i];
            }
        }
        UNREACHABLE_MSG("Fetch attribute missing from compiler snapshot");
    }
    u64 table = 0;
    const u32* const words = SharpWords(*this, info, table);
    if (words == nullptr) {
        Refuse({"vertex buffer table", table, "is not in readable guest memory"});
    }
    AmdGpu::Buffer sharp;
    std::memcpy(&sharp, words, sizeof(sharp));
    sharp.base_address = (sharp.base_address + offset_bytes) & kAddressMask40;
    if (dfmt_override != 0) {
        sharp.data_format = dfmt_override & 0xF;
        sharp.num_format = nfmt_override & 0x7;
    }
    return sharp;
}

void FetchShaderSnapshot::Capture(const Info& info_) {
    info = &info_;
    data = ParseFetchShader(info_);
    sharps.clear();
    if (!data) {
        return;
    }
    sharps.reserve(data->attributes.size());
    for (const VertexAttribute& attribute : data->attributes) {
        sharps.push_back(attribute.GetSharp(info_));
    }
}

ScopedFetchShaderSnapshot::ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot)
    : previous{compiler_snapshot} {
    compiler_snapshot = &snapshot;
}

ScopedFetchShaderSnapshot::~ScopedFetchShaderSnapshot() {
    compiler_snapshot = previous;
}

} // namespace Shader::Gcn
