#pragma once

#include <array>
#include <span>
#include <string_view>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/builder/spirv_module.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/stage.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

namespace AmdGpu {
struct Image;
}

namespace Shader {
struct Info;
struct Profile;
struct RuntimeInfo;
namespace IR {
class Value;
struct Program;
} // namespace IR
} // namespace Shader

namespace Shader::Backend::SPIRV {

using SpirvBuilder::Id;

// The emission state of one stage: the module being built and the ids that
// every emitter shares.
class EmitContext final : public SpirvBuilder::Module {
public:
    // Declares types, constants, push data, the stage's interface, its
    // resources (numbered from `bindings`) and the helper functions the
    // program calls.
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, const IR::Program& program,
                Bindings& bindings);
    ~EmitContext() override;

    Id Def(const IR::Value& value);

    // The push-data block, the inputs and the outputs, in this order.
    void DefineInterfaces();

    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                      spv::StorageClass storage_class, std::optional<Id> initializer = {});
    void DefineWorkgroupIndex();
    void DefineAmdPerVertexAttribs();
    void DefineBufferProperties();
    Id GetBufferSize(u32 sharp_index);
    // One dword of the flattened resource-table buffer.
    Id EmitFlatbufferLoad(Id dword_index);

    // Guest memory or the object-motion buffers are reached through device
    // addresses.
    bool UsesDeviceAddresses() const;
    // The vertex stage records its positions in the motion history.
    bool WritesMotionHistory() const;
    // A hardware vertex stage's clip distances go to the attribute at
    // location 0 (the profile asks for it), not to the built-in.
    bool ClipDistancesAsAttribute() const;

    const Profile& profile;
    const RuntimeInfo& runtime_info;
    Info& info;
    const HwStage hw_stage;
    const SwStage sw_stage;
    Bindings& bindings;

    Id current_block{};

    Id void_id{};
    Id u8_id{};
    Id i8_id{};
    Id u16_id{};
    Id i16_id{};
    Id u64_id{};
    std::array<Id, 4> f16_id{};
    std::array<Id, 4> f32_id{};
    std::array<Id, 4> f64_id{};
    std::array<Id, 4> i32_id{};
    std::array<Id, 4> u32_id{};
    std::array<Id, 4> bool_id{};

    Id full_result_i32x2{};
    Id full_result_u32x2{};
    Id frexp_result_f32{};
    Id frexp_result_f64{};

    Id f32_two_pi_value{};
    Id true_value{};
    Id false_value{};
    Id u8_one_value{};
    Id u8_zero_value{};
    Id u16_zero_value{};
    Id u32_one_value{};
    Id u32_zero_value{};
    Id f32_zero_value{};
    Id u64_one_value{};
    Id u64_zero_value{};

    Id input_f32{};
    Id input_u32{};
    Id input_s32{};
    Id output_f32{};
    Id output_u32{};
    Id output_s32{};
    Id physical_u32_pointer_type{};

    boost::container::small_vector<Id, 16> interfaces;
    Id push_data_block{};
    Id push_data{};

    // Stage inputs.
    Id subgroup_local_invocation_id{};
    Id subgroup_mask_lt{};
    Id frag_coord{};
    Id front_facing{};
    Id layer{};
    Id sample_index{};
    Id helper_invocation{};
    Id input_sample_mask{};
    Id invocation_id{};
    Id patch_vertices{};
    Id primitive_id{};
    Id tess_coord{};
    Id vertex_index{};
    Id instance_index{};
    Id base_vertex{};
    Id base_instance{};
    Id workgroup_id{};
    Id num_workgroups{};
    Id local_invocation_id{};
    Id local_invocation_index{};
    Id workgroup_index{};
    Id bary_coord_smooth{};
    Id bary_coord_pull_model{};
    Id bary_coord_smooth_centroid{};
    Id bary_coord_smooth_sample{};
    Id bary_coord{};
    Id bary_coord_nopersp{};
    Id bary_coord_nopersp_sample{};

    // Stage outputs.
    Id output_position{};
    Id clip_distances{};
    Id cull_distances{};
    Id point_size{};
    Id output_layer{};
    Id viewport_index{};
    Id frag_depth{};
    Id output_sample_mask{};
    Id frag_stencil_ref{};
    Id tess_level_outer{};
    Id tess_level_inner{};

    Id in_attrs{};
    Id out_attrs{};
    Id gl_in{};
    Id motion_cur{};
    Id motion_prev{};
    Id motion_cur_input{};
    Id motion_prev_input{};
    Id motion_vector{};
    // The object-motion buffers as this module sees them; 0 unless this is
    // a vertex stage asked to export object motion.
    u64 motion_positions_address = 0;
    u64 motion_params_address = 0;
    u32 workgroup_split = 1;

    struct AttributeInfo {
        std::array<Id, 3> id{};
        Id pointer_type{};
        Id component_type{};
        u32 num_components = 0;
        bool is_integer = false;
        bool is_loaded = false;
        bool is_per_vertex = false;
    };
    std::array<AttributeInfo, 32> input_params{};
    std::array<AttributeInfo, 32> output_params{};
    std::array<AttributeInfo, 8> frag_outputs{};
    std::array<Id, 30> patches{};

    struct BufferView {
        Id id{};
        Id pointer_type{};
    };
    struct BufferDefinition {
        u32 buffer_index = 0;
        BufferType buffer_type{};
        Id offset{};
        Id offset_words{};
        Id offset_dwords{};
        Id offset_qwords{};
        BufferView u8_view{};
        BufferView u16_view{};
        BufferView u32_view{};
        BufferView f32_view{};
        BufferView u64_view{};
    };
    struct TextureDefinition {
        const std::array<Id, 4>* data_types = nullptr;
        Id id{};
        Id sampled_type{};
        Id image_type{};
        AmdGpu::ImageType view_type{};
        bool is_integer = false;
        bool is_storage = false;
        std::array<u8, 2> per_level_flags{};
    };
    struct SharedMemoryView {
        Id variable{};
        Id pointer_type{};
        Id whole_pointer_type{};
    };

    boost::container::small_vector<BufferDefinition, 16> buffers;
    u32 flatbuf_index = UINT32_MAX;
    u32 bda_pagetable_index = UINT32_MAX;
    u32 fault_buffer_index = UINT32_MAX;
    boost::container::small_vector<TextureDefinition, 8> images;
    boost::container::small_vector<Id, 4> samplers;
    Id sampler_type{};
    Id sampler_pointer_type{};
    Id image_u32_pointer_type{};
    Id image_f32_pointer_type{};
    SharedMemoryView shared_u16{};
    SharedMemoryView shared_u32{};
    SharedMemoryView shared_u64{};
    boost::container::small_vector<Id, 16> strided_arrays;

    Id uf11_to_f32{};
    Id f32_to_uf11{};
    Id uf10_to_f32{};
    Id f32_to_uf10{};
    Id get_bda_pointer{};
    Id read_const{};
    Id read_const_dynamic{};

    // For each IR block's label, the label of the SPIR-V block that ends it.
    std::unordered_map<u32, Id> block_exit_labels;

private:
    void DefineArithmeticTypes();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineFragmentInputs();
    void DefineFragmentOutputs();
    void DefineVertexInputs();
    void DefineVertexOutputs();
    void DefineGeometryInputs();
    void DefineComputeInputs();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImagesAndSamplers();
    void DefineFunctions(const IR::Program& program);

    Id DefineInterfaceVariable(spv::StorageClass storage_class, Id type,
                               std::optional<u32> location, std::string_view name);
    Id DefineInput(Id type, std::optional<u32> location, std::string_view name);
    Id DefineOutput(Id type, std::optional<u32> location, std::string_view name);
    BufferView DefineBuffer(bool is_written, bool is_coherent, u32 element_shift,
                            BufferType type, Id element_type);
    Id Float32ToUfloat(u32 mantissa_bits, std::string_view name);
    Id UfloatToFloat32(u32 mantissa_bits, std::string_view name);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
};

// The record of an attribute read or written as a number format.
EmitContext::AttributeInfo GetAttributeInfo(EmitContext& ctx, AmdGpu::NumberFormat format, Id id,
                                            u32 num_components, bool output, bool loaded,
                                            bool per_vertex);
// The component type family of an attribute of a number format.
const std::array<Id, 4>& GetAttributeType(EmitContext& ctx, AmdGpu::NumberFormat format);
// The storage-image format of an image descriptor.
spv::ImageFormat GetFormat(const AmdGpu::Image& image);

} // namespace Shader::Backend::SPIRV
