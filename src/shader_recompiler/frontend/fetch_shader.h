#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// One vertex input a fetch shader loads. The pipeline cache stores these
// nine bytes raw, so their order is a file format.
struct VertexAttribute {
    // The user-data dword that stands for "the descriptor lies in the user data".
    static constexpr u8 kTableInUserData = 104;

    u8 input_index{};     // vertex input Param0 + input_index, in order of appearance
    u8 first_vgpr{};      // first VGPR the load writes
    u8 component_count{}; // 1 to 4
    u8 table_sgpr{};      // user-data dword pair holding the descriptor table's address
    u8 table_dword{};     // dword of the V# within the table (or the user data)
    u8 index_vgpr{};      // 0 vertex index, 1 and 2 instance index by step rate, 3 instance index
    u8 offset_bytes{};    // added to the V#'s base address
    u8 dfmt_override{};   // typed loads: the instruction's data format; 0 keeps the V#'s
    u8 nfmt_override{};   // typed loads: the instruction's number format

    // Bytes 0-5 name the attribute; the rest describes how it is read.
    bool IsSameAttribute(const VertexAttribute& other) const;
    // Whether the V# is found through the user data alone: its table's
    // address in a user-data pair, or the V# itself in user-data dwords.
    // The parse refuses a fetch shader whose attribute is not, and so does
    // the reader of stored fetch data.
    bool LocatedInUserData() const;

    // The attribute's V# as the current draw sees it. Throws
    // FetchShaderRefused when its table is not in readable guest memory.
    AmdGpu::Buffer GetSharp(const Info& info) const;
    // Whether GetSharp can read the V# now, without a line.
    bool SharpReadable(const Info& info) const;
};
static_assert(sizeof(VertexAttribute) == 9);
static_assert(std::is_trivially_copyable_v<VertexAttribute>);

struct FetchShaderData {
    u32 code_bytes = 0; // up to and including the S_SETPC_B64
    std::vector<VertexAttribute> attributes;
    s8 vertex_offset_sgpr = -1;   // added to the vertex index; -1 when none
    s8 instance_offset_sgpr = -1; // added to the instance index; -1 when none

    bool operator==(const FetchShaderData& other) const;
};

// Fetch shaders load at most a few dozen attributes; code that runs on past
// this without returning is not a fetch shader.
inline constexpr u32 kMaxFetchShaderDwords = 1024;

// The address of a fetch shader, its code and the table it loads its V#s
// from all come from the game. A parse whose code is not all in readable
// guest memory or is not a fetch shader (no return within the bound, a word
// that does not decode, an offset added into a register other than v0 or v3,
// a V# from past the scalar registers, a V# or the address of its table
// from past the user data), or a V# read from a table outside readable
// memory, throws this after one error line (a capped number of
// them): the draw is refused, and a later draw with good code parses again.
class FetchShaderRefused : public std::runtime_error {
public:
    FetchShaderRefused(VAddr address, const std::string& reason);
    VAddr address;
};

// The fetch shader a program calls, parsed; absent when it calls none.
// Repeated parses of unchanged code come from this thread's cache.
// Throws FetchShaderRefused (see above); never stops the process.
std::optional<FetchShaderData> ParseFetchShader(const Info& info);
// The same parse into `out`, whose attribute list keeps its storage.
void ParseFetchShaderInto(const Info& info, std::optional<FetchShaderData>& out);
// The same parse without the line: false where the others throw, for a
// thread that leaves the refusal (and its line) to another.
bool TryParseFetchShaderInto(const Info& info, std::optional<FetchShaderData>& out);

// The fetch shader's address: user-data dwords reg and reg + 1.
VAddr GetFetchShaderAddress(const Info& info, u32 reg);
// Its code as far as it can be read in guest memory, at most the longest
// fetch shader taken; empty when the address is not in readable guest memory.
std::span<const u32> GetFetchShaderCode(const Info& info, u32 reg);

// The parse and every attribute's V#, taken while the draw's user data are
// current, so that a later compile on another thread sees the same inputs.
struct FetchShaderSnapshot {
    const Info* info = nullptr;
    std::optional<FetchShaderData> data;
    std::vector<AmdGpu::Buffer> sharps;

    void Capture(const Info& info);
};

// Installs a snapshot on this thread for its lifetime; scopes nest.
class ScopedFetchShaderSnapshot {
public:
    explicit ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot);
    ~ScopedFetchShaderSnapshot();

    ScopedFetchShaderSnapshot(const ScopedFetchShaderSnapshot&) = delete;
    ScopedFetchShaderSnapshot& operator=(const ScopedFetchShaderSnapshot&) = delete;

private:
    const FetchShaderSnapshot* previous;
};

} // namespace Shader::Gcn
