#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/stage.h"

namespace Shader {

// The address bits of a resource descriptor's base and of a pointer in user data.
inline constexpr u64 kAddressMask40 = (u64{1} << 40) - 1;
inline constexpr u64 kPointerMask48 = (u64{1} << 48) - 1;

// What a geometry program's copy shader does with each ring offset it reads:
// the output attribute (the export target) and component it goes to.
struct CopyShaderData {
    std::map<u32, std::pair<IR::Attribute, u32>> slot_map;
    u32 param_count = 0;
    u32 slot_vertices = 0;
    u32 vertex_dwords = 0;
};

// The 36-byte tessellation constant buffer of a hull or domain program.
struct TessellationDataConstantBuffer {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 num_patches;
    u32 hs_output_base;
    u32 patch_const_size;
    u32 patch_const_base;
    u32 patch_output_size;
    f32 off_chip_tess_factor;
    u32 first_edge_tess_factor_index;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

// Copies the user-data words and walks the shader resource table into the
// flattened buffer after them.
using SrtWalker = void (*)(const u32* user_data, u32* flat_buffer);

struct PersistentSrtInfo {
    SrtWalker walker_func = nullptr;
    u64 walker_code_size = 0;
    u32 flat_dwords = 16;
};
static_assert(sizeof(PersistentSrtInfo) == 24);

// User-data dword that stands for "in the user data itself".
inline constexpr u32 kTessConstsInUserData = 104;

// The part of Info the pipeline cache stores raw.
struct InfoPersistent {
    static constexpr std::size_t kMaxBuffers = 40;
    static constexpr std::size_t kMaxImages = 64;
    static constexpr std::size_t kMaxSamplers = 16;
    static constexpr std::size_t kMaxFMasks = 8;

    BindingList<BufferResource, kMaxBuffers> buffers;
    BindingList<ImageResource, kMaxImages> images;
    BindingList<SamplerResource, kMaxSamplers> samplers;
    BindingList<FMaskResource, kMaxFMasks> fmasks;
    u32 user_data_used = 0;
    u32 fetch_shader_reg = 0;
    u32 extra_shared_bytes = 0;
    // Non-zero once the guest's LDS lives in a storage buffer: the shader's
    // shared memory then holds only the passes' own extra bytes.
    u32 lds_in_storage = 0;
    u64 program_hash = 0;
    s32 tess_consts_index = -1;
    u32 tess_consts_table = kTessConstsInUserData;
    HwStage hw_stage{};
    SwStage sw_stage{};
    u8 rt_mask = 0;
    u8 calls_fetch_shader = 0;
    u8 uses_xor32 = 0;
    u8 direct_memory = 0;
    u32 padding1 = 0;
};
static_assert(sizeof(InfoPersistent) == 6528);
static_assert(offsetof(InfoPersistent, buffers) == 0);
static_assert(offsetof(InfoPersistent, buffers.count) == 1760);
static_assert(offsetof(InfoPersistent, images) == 1768);
static_assert(offsetof(InfoPersistent, images.count) == 5864);
static_assert(offsetof(InfoPersistent, samplers) == 5872);
static_assert(offsetof(InfoPersistent, samplers.count) == 6448);
static_assert(offsetof(InfoPersistent, fmasks) == 6456);
static_assert(offsetof(InfoPersistent, fmasks.count) == 6472);
static_assert(offsetof(InfoPersistent, user_data_used) == 6480);
static_assert(offsetof(InfoPersistent, extra_shared_bytes) == 6488);
static_assert(offsetof(InfoPersistent, lds_in_storage) == 6492);
static_assert(offsetof(InfoPersistent, program_hash) == 6496);
static_assert(offsetof(InfoPersistent, tess_consts_index) == 6504);
static_assert(offsetof(InfoPersistent, tess_consts_table) == 6508);
static_assert(offsetof(InfoPersistent, hw_stage) == 6512);
static_assert(offsetof(InfoPersistent, sw_stage) == 6516);
static_assert(offsetof(InfoPersistent, rt_mask) == 6520);
static_assert(offsetof(InfoPersistent, direct_memory) == 6523);

// The part of Info that lives in memory only.
struct InfoRuntime {
    static constexpr std::size_t kNumAttributes = 101;

    std::span<const u32> ud_words;
    std::vector<u32> flat_buf;
    PersistentSrtInfo srt_state;
    // What the walker was generated from, as the shader cache stores it.
    std::vector<u8> srt_walk_plan;
    std::array<u8, kNumAttributes> attr_reads{};
    std::array<u8, kNumAttributes> attr_writes{};
    u32 readconst_variants = 0;
    CopyShaderData copy_shader;
    u32 patch_constants_used = 0;
    VAddr program_base = 0;

    u8 image_write = 0;
    u8 discard = 0;
    u8 image_gather = 0;
    u8 image_query = 0;
    u8 reads_const = 0;
    u8 buffer_float_minmax = 0;
    u8 image_float_minmax = 0;
    u8 lane_id = 0;
    u8 shader_clock = 0;
    u8 quad_broadcast = 0;
    u8 group_shuffle = 0;
    u8 group_ballot = 0;
    u32 workgroup_types = 0;
    u8 f16_ops = 0;
    u8 f64_ops = 0;
    u8 ufloat_pack = 0;
    u8 ufloat_unpack = 0;
    u8 buffer_atomics64 = 0;
    u8 workgroup_atomics64 = 0;
    u8 writes_tess_outer = 0;
    u8 writes_tess_inner = 0;
    u8 untranslated = 0;
    std::array<std::array<u8, 2>, 32> interp_modes{};
};

// A shader from its first sight by the pipeline cache to its last draw: its
// stages, bindings and the state of its flattened resource table.
struct Info : InfoPersistent, InfoRuntime {
    static constexpr u32 kNumUserData = 16;
    static constexpr std::size_t kMaxUdSnapshots = 6;

    // User data of one draw, restored by the draw path for this thread.
    struct UdSnapshot {
        const Info* info;
        const u32* ud_words;
        u32 ud_count;
        const u32* flat_words;
        u32 flat_count;
        u64 program_base;
    };

    static thread_local std::array<UdSnapshot, kMaxUdSnapshots> ud_snapshots;
    static thread_local u32 num_ud_snapshots;

    Info() = default;
    Info(HwStage hw, SwStage sw, const ShaderParams& params);
    // A list count beyond its capacity throws std::bad_alloc.
    Info(const Info& other);
    Info& operator=(const Info& other);

    // Adding a binding equal to one present merges into it; the index of
    // the binding either way. A full list throws std::bad_alloc.
    u32 AddBuffer(const BufferResource& buffer);
    u32 AddImage(const ImageResource& image);
    u32 AddSampler(const SamplerResource& sampler);
    u32 AddFMask(const FMaskResource& fmask);

    // Rebuilds flat_buf for the current user data, running the walker.
    void RefreshFlatBuf();
    // Copies the used user-data registers into the push data.
    void PushUd(Backend::Bindings& bindings, PushData& push) const;
    void ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const;

    // The words, flattened words and program base of this thread's snapshot
    // for this Info, else the Info's own.
    std::span<const u32> CurrentUserData() const;
    std::span<const u32> CurrentFlatWords() const;
    VAddr CurrentProgramBase() const;

private:
    const UdSnapshot* FindSnapshot() const;
};
static_assert(std::is_trivially_copyable_v<InfoPersistent>);

// Set by the rasterizer: bytes mapped from a guest address, up to a size.
extern std::function<u64(VAddr address, u64 size)> gpu_mapped_extent;
extern std::function<void(Info&)> g_srt_pre_walk;
extern std::function<void(Info&)> g_srt_fault_report;
extern std::function<void(Info&)> g_srt_post_walk;
// The Info whose walker runs on this thread, and whether it faulted.
extern thread_local const Info* g_srt_walking;
extern thread_local bool g_srt_walk_faulted;

} // namespace Shader
