#pragma once

#include <array>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace AmdGpu {
struct Buffer;
struct Image;
enum class NumberConversion : u32;
} // namespace AmdGpu

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Shader::IR {
class Block;
class IREmitter;
struct Program;
} // namespace Shader::IR

namespace Shader::Optimization {

// How a game modifies a descriptor dword before use; the host repeats the
// modification whenever it reads the descriptor.
enum class SharpPatch : u8 {
    None = 0,
    StridePatch = 1,
    InlineCbuf = 2,
    CubeTo2DArray = 3,
    DisableAnisoLod0 = 4,
    ForceClampToWrap = 5,
    ForceClampToLastTexel = 6,
    ClearAnisoRatioAndThreshold = 7,
};

// The IR values that supply each dword of one descriptor.
struct SharpReference {
    std::array<IR::Value, 8> dwords{};
    u32 num_dwords = 0;
    SharpPatch patch = SharpPatch::None;
    IR::Value patch_arg{};
};

// One resource access: the instruction (owned by the program, which must
// outlive the list) and its descriptors.
struct ResourceDiscovery {
    IR::Inst* inst = nullptr;
    SharpReference sharp;
    SharpReference sampler;
};

using ResourceDiscoveryList = boost::container::small_vector<ResourceDiscovery, 32>;

// Records, in program order, every buffer, image and data-ring access with
// the sources of its descriptors. A descriptor computed by anything but a
// user-data read, a constant read or a recognised patch pattern stops.
ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile& profile);
void DiscoverBufferSharp(IR::Block& block, IR::Inst& inst, ResourceDiscoveryList& list);
void DiscoverImageSharp(IR::Block& block, IR::Inst& inst, ResourceDiscoveryList& list);

bool IsBufferInstruction(const IR::Inst& inst);
bool IsImageInstruction(const IR::Inst& inst);
// An image atomic operation (they read and write their texel).
bool IsImageAtomic(IR::Opcode op);
bool IsDataRingInstruction(const IR::Inst& inst);

// The pattern checks: the replacement value, the pattern argument where there
// is one, and whether the pattern matched (else the input comes back).
struct PatternMatch {
    IR::Value value;
    IR::Value arg;
    bool matched = false;
};
PatternMatch CheckStridePatchPattern(const IR::Value& value);
PatternMatch CheckInlineCbufPattern(const IR::Value& value);
// On T# dwords 3 and 4: value and arg are the dwords before the game's change.
PatternMatch CheckCubeTo2DArrayPattern(const IR::Value& dword3, const IR::Value& dword4);
PatternMatch CheckDisableAnisoLod0Pattern(const IR::Value& value);
PatternMatch CheckForceClampToWrapPattern(const IR::Value& value);
PatternMatch CheckForceClampToLastTexelPattern(const IR::Value& value);
PatternMatch CheckClearAnisoRatioAndThresholdPattern(const IR::Value& value);

// Validates every instruction dword of a descriptor and marks the constant
// buffer reads among them as descriptor sources.
void MarkReadConstBufferSharpSources(const SharpReference& sharp);
IR::Inst* FindSharpSource(IR::Inst* inst);

// The mark a constant buffer read carries in its flags once it feeds a
// descriptor; the flattening gives it a location in bits 48 to 63.
inline constexpr u64 kSharpSourceFlag = u64{1} << 24;

// Turns the discovered accesses into the bindings of info and rewrites each
// access onto its binding: buffers get a binding index and one element
// address, images a binding handle and shaped coordinates, raw samples their
// specific opcode, and global data share accesses the one GDS buffer.
void ResourcePatchingPass(IR::Program& program, Info& info, ResourceDiscoveryList& list,
                          const Profile& profile);
// The flattened-buffer location of a descriptor source; kMissingDwordIndex
// for a constant read the flattening gave no location.
u16 SharpLocationFromSource(const IR::Inst* source);
// The address of a buffer access in units of its element (bytes for byte
// and constant-buffer accesses).
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride);
// Cube faces sampled as a 2D array: the layer of a face register.
std::array<IR::Value, 3> FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image,
                                       const IR::Value& x, const IR::Value& y,
                                       const IR::Value& face);
// The running value of a lane count over a ballot's half (for the low half,
// a ballot of exec); empty when value is no such count.
IR::Value IsMbcntWithExec(const IR::Value& value, bool high, const IR::Value& exec);

// The conversion a read of the number and data format needs (a write the
// inverse).
AmdGpu::NumberConversion ReadNumberConversion(u32 number_format, u32 data_format);

extern thread_local u64 patching_shader_hash;

} // namespace Shader::Optimization
