#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {
struct Info;
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::IR {
class IREmitter;
struct Program;
struct RegTag;
} // namespace Shader::IR

// The IR passes of the translation driver. Each is a free function over one
// program; a pass that does not apply to the program returns without change.
namespace Shader::Optimization {

// Replaces every register, goto-variable and virtual-register read by the
// value that reaches it, with phis where definitions meet; the writes stay.
void SsaRewritePass(IR::Program& program);
// Turns every phi back into a register read (phis of guest registers) or a
// virtual register written at the end of each predecessor (any other phi).
void LowerPhisToRegsPass(IR::Program& program);
// Routes every value whose definition no longer dominates a use through a
// fresh virtual register.
void SsaRepairPass(IR::Program& program);
// The instruction that makes an undefined value of a variable's kind.
IR::Opcode UndefOpcode(const IR::RegTag& tag);

// Sinks an operation every input of a group of phis applies below the group,
// and merges structurally identical groups.
void PhiSimplificationPass(IR::Program& program);

// Runs 64-bit float arithmetic in 32 bits.
void LowerFp64ToFp32(IR::Program& program);
// The packed 64-bit form of a 32-bit float.
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value);
// Expands masked bit counts, ancillary-input extracts and float class tests.
void LowerHardwareIntrinsics(IR::Program& program);
// Nudges interpolated fragment inputs up before they are truncated.
void InterpolatedIntegerPass(IR::Program& program);

// Records the features the finished program uses in its Info.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);
void Visit(Info& info, const IR::Inst& inst);

// Folds instructions whose result is known, visiting the post-order list from
// its last block to its first.
void ConstantPropagationPass(std::vector<IR::Block*>& blocks);
void ConstantPropagation(IR::Block& block, IR::Inst& inst);

// Replaces every typed buffer load and store by raw accesses of the width
// its data format needs plus the packing, number conversion and component
// swizzle of its formats; runs on patched buffer accesses.
void LowerBufferFormatToRaw(IR::Program& program);

// Gives every constant load reached through the shader resource table a slot
// of the flattened buffer and generates the walker that fills those slots
// from guest memory; then refreshes the Info's flattened buffer.
void FlattenExtendedUserdataPass(IR::Program& program);
// The flattened-buffer slot of a ReadConst or ReadConstBuffer (0: none).
void SetFlatbufOffset(IR::Inst* inst, u16 slot);
u16 GetFlatbufOffset(const IR::Inst* inst);

// Removes every instruction that cannot influence a side effect.
void DeadCodeEliminationPass(IR::Program& program);

// Shared memory the passes reserve for themselves lies after the guest's LDS
// and earlier reservations; once the guest's LDS lives in a storage buffer
// it starts at 0. GuestSharedBytes is the part of the declared shared memory
// that belongs to the guest.
u32 GuestSharedBytes(const Info& info, const RuntimeInfo& runtime_info);
u32 SharedScratchBase(const Info& info, const RuntimeInfo& runtime_info, u32 alignment);
void ReserveSharedScratch(Info& info, const RuntimeInfo& runtime_info, u32 end);

// Lane and ballot passes.
void ReadLaneEliminationPass(IR::Program& program);
IR::Value GetRealValue(std::unordered_map<IR::Inst*, IR::Value>& phi_map, IR::Inst* inst,
                       u32 lane);
void InverseBallotEliminationPass(IR::Program& program);
void FoldCompositeConstruct(IR::Inst& inst, IR::Opcode extract);
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);
// The blocks every invocation of the group reaches: outside loops and ifs
// whose condition differs between lanes.
std::vector<IR::Block*> FindUniformBlocks(const IR::Program& program);

// Workgroup barriers where guest compute code relied on lockstep waves.
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);
bool MultiwaveLdsBarriers(u64 hash);
// Whether a condition can differ between the lanes of one wave (derives
// from the local invocation id; with the lane id too for the second), or
// between the waves of one group.
bool IsDivergent(const IR::U1& condition);
bool IsLaneDivergent(const IR::U1& condition);
bool IsGroupNonUniform(const IR::U1& condition);
std::unordered_set<const IR::Block*> FindDivergentLoops(
    const IR::AbstractSyntaxList& list, bool group,
    const std::unordered_set<const IR::Block*>* exclude);

// Ifs around a group barrier whose condition differs within the group run
// for every invocation. The pipeline cache sets the GPU default once and
// names stored binaries with the tag.
void SetUniformBarrierGpu(bool intel);
u32 UniformBarrierModeFor(bool gpu_default);
std::string UniformBarrierTag(u64 hash, bool compute);
void UniformBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                        const Profile& profile);

// LDS accesses of compute shaders checked against the group's LDS size.
bool SharedMemoryBounds(u64 hash);
std::string SharedMemoryBoundsTag(u64 hash, bool compute);
void SharedMemoryBoundsPass(IR::Program& program, const RuntimeInfo& runtime_info,
                            const Profile& profile);
// The largest value a U32 can take (all ones: unbounded).
u64 UpperBound(const IR::Value& value, const RuntimeInfo& runtime_info, u32 depth);

// Hull and domain stages: LDS control-point, patch-constant and factor-buffer
// traffic as tessellation attribute and patch accesses. The preprocessing
// finds the tessellation constant buffer, sets the strides and output base
// of the runtime info from it and tags each LDS access with its region.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info);
// Where the constant buffer's V# lies: user-data dword `base` holds a pointer
// to the table whose dword `offset` it starts at, or with `base` 104 it lies
// in user data at `offset`.
struct TessSharpLocation {
    u32 base;
    s32 offset;
};
std::optional<TessSharpLocation> FindTessConstantSharp(const IR::Inst* read);
enum class AttributeRegion : u32 { InputCP = 0, OutputCP = 1, PatchConst = 2 };
AttributeRegion GetAttributeRegionKind(const IR::Inst* inst, const Info& info,
                                       const RuntimeInfo& runtime_info);
// The F32 of control point address / stride at the offset address % stride
// (plus `dword` dwords), from the hull's outputs or the stage's inputs.
IR::F32 ReadTessControlPointAttribute(IR::U32 address, u32 stride, IR::IREmitter& ir, u32 dword,
                                      bool output);
// The address without its addends that are multiples of the stride, when it
// has one; the address itself otherwise.
IR::U32 TryOptimizeAddressModulo(const IR::U32& address, u32 stride, IR::IREmitter& ir);
bool IsDivisibleByStride(const IR::Value& value, u32 stride);

// Ring and LS-output traffic of the export, local and geometry stages as
// attribute reads and writes.
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

// Fixes for particular game shaders, known by their program hash: loop
// counts capped and the cloth solver's LDS-decided exits made one group
// decision. The pipeline cache names stored binaries with the tag.
u32 EnvU32(const char* name);
u32 TestEffectLoopCount();
bool SafeCloth(u64 hash);
std::string SafeClothCacheTag(u64 hash);
bool EffectLoopClamp(u64 hash);
bool ReadsShared(const IR::Value& value);
void EffectLoopClampPass(IR::Program& program);
void SafeClothExitPass(IR::Program& program, const RuntimeInfo& runtime_info,
                       const Profile& profile);

// Clip distances from the GPU's user clip planes, in the vertex stage.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);
// Where code that runs first goes: after the first instruction that follows
// the first block's Prologue.
IR::Block::iterator AfterPrologue(IR::Program& program);

// Shared memory adapted to the device: narrow and wide accesses split into
// 32-bit ones, or the whole LDS moved into a storage buffer.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);
u32 CalculateSpecialSharedAtomicTypes(const IR::Program& program);
u32 CalculateSharedMemoryTypes(const IR::Program& program);

} // namespace Shader::Optimization

namespace Shader {
// A fragment stage that emulates clip distances discards what they clip.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);
} // namespace Shader
