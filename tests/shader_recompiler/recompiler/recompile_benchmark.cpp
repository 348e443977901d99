// The whole recompile of a shader, GCN code words to SPIR-V words, against
// glslang's library compiling an equivalent GLSL shader to SPIR-V in the same
// run, per shader: a vertex shader with its fetch shader, a textured and lit
// pixel shader and a compute shader reducing through LDS. Prints the ratios;
// asserts no time. Both sides' modules are validated once before they are
// timed; a shader that does not recompile reports the recompiler's message
// and fails the run. glslang's one-time set-up of its built-in symbols
// happens before any timing, so the first compile measures no more than the
// others.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glslang/Public/ShaderLang.h>

#include "common/benchmark_main.h"
#include "common/benchmark_ratio.h"
#include "common/assert.h"
#include "common/glsl_compiler.h"
#include "guest_memory.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/backend/spirv/lavapipe_profile.h"
#include "shader_recompiler/backend/spirv/spirv_check.h"
#include "shader_recompiler/frontend/gcn_code.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

using namespace Shader;

// Length of the user data array in words. A buffer descriptor takes four of them and a pointer
// two, so a descriptor can start at word 12 at the latest.
constexpr u32 kUserSgprs = 16;

// --- The guest side of each shader: code, user data and the memory it
// points at, kept alive for the whole run.

AmdGpu::Buffer BufferSharp(const void* base, u32 stride, u32 records, AmdGpu::DataFormat format,
                           AmdGpu::NumberFormat number_format) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = reinterpret_cast<std::uintptr_t>(base);
    sharp.stride = stride;
    sharp.num_records = records;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.data_format = static_cast<u32>(format);
    sharp.num_format = static_cast<u32>(number_format);
    return sharp;
}

AmdGpu::Buffer RawBufferSharp(const void* base, u32 bytes) {
    // With a stride of zero the record count is a count of bytes: 64 here covers 16 floats.
    return BufferSharp(base, 0, bytes, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
}

struct GuestShader {
    // Built on the heap and passed by unique_ptr, because user_data holds raw addresses into this
    // same object. A copy or a move would leave the address of texture_table pointing into the old
    // one.
    std::string name;
    SwStage stage;
    std::vector<u32> code;
    std::array<u32, kUserSgprs> user_data{};
    RuntimeInfo runtime_info{};
    // What the user data points at: fetch code, descriptor tables, buffers.
    std::vector<u32> fetch_code;
    std::vector<AmdGpu::Buffer> vertex_sharps;
    // Elements 0 to 3 hold the image descriptor and elements 4 and 5 the sampler.
    std::array<u64, 6> texture_table{};
    // 256 floats are 1024 bytes, just what the compute shader's two ranges of 512 bytes need.
    // Shrinking this vector would put the second range outside it.
    std::vector<float> memory = std::vector<float>(256, 1.0f);

    void SetSharp(u32 first, const AmdGpu::Buffer& sharp) {
        // The index counts words, not descriptors: a first of 8 fills words 8 to 11.
        std::memcpy(&user_data[first], &sharp, sizeof(sharp));
    }
    void SetPointer(u32 first, const void* pointer) {
        const auto address = reinterpret_cast<std::uintptr_t>(pointer);
        // The low half goes first: 0x123456780 is stored as 0x23456780 and then 0x1.
        user_data[first] = static_cast<u32>(address);
        user_data[first + 1] = static_cast<u32>(static_cast<u64>(address) >> 32);
    }
};

// The fetch shader and the vertex-buffer table it loads its V#s from are read
// only from the host's guest memory: a copy goes there, kept for the process.
template <typename T>
const T* PlaceInGuest(const std::vector<T>& values) {
    // Each element type has its own static here, so the mapping is requested once for the
    // descriptors and once for the code words.
    static const bool mapped = Host::MapGuestMemory();
    const std::size_t bytes = values.size() * sizeof(T);
    // A failed mapping and a failed allocation both end up as address zero, so the one check below
    // covers both.
    const u64 address = mapped ? Host::AllocateGuest(bytes, 0x100) : 0;
    if (address == 0) {
        throw std::runtime_error("no guest memory for the fetch shader");
    }
    std::memcpy(reinterpret_cast<void*>(address), values.data(), bytes);
    return reinterpret_cast<const T*>(address);
}

std::unique_ptr<GuestShader> MakeShader(std::string name, SwStage stage) {
    auto shader = std::make_unique<GuestShader>();
    // The name also selects the code to load, so it has to match the test data.
    shader->name = name;
    shader->stage = stage;
    shader->code = GcnTestData::LoadGcnCode(name);
    RuntimeInfo& info = shader->runtime_info;
    info.sw_stage = stage;
    // Stages other than compute and fragment run as hardware vertex shaders.
    info.hw_stage = stage == SwStage::Compute    ? HwStage::Compute
                    : stage == SwStage::Fragment ? HwStage::Fragment
                                                 : HwStage::Vertex;
    // The default is the whole array; ComputeShader lowers it afterwards.
    info.user_sgpr_count = kUserSgprs;
    return shader;
}

// Words 2 and 3 point at the vertex-buffer table, words 4 and 5 at the fetch shader, and words 8
// to 11 describe the constants. The vectors are filled before PlaceInGuest is called, since it
// copies what they hold at that moment and later changes would not reach the guest copy.
std::unique_ptr<GuestShader> VertexShader() {
    auto shader = MakeShader("bench_vertex", SwStage::Vertex);
    shader->fetch_code = GcnTestData::LoadGcnCode("bench_fetch");
    // One entry per GLSL input: four floats with a stride of 16 bytes for the position, two floats
    // with a stride of 8 for the texture coordinate. Both read the same memory, and eight records
    // of 16 bytes need only 128 of its 1024 bytes.
    shader->vertex_sharps = {
        BufferSharp(shader->memory.data(), 16, 8, AmdGpu::DataFormat::Format32_32_32_32,
                    AmdGpu::NumberFormat::Float),
        BufferSharp(shader->memory.data(), 8, 8, AmdGpu::DataFormat::Format32_32,
                    AmdGpu::NumberFormat::Float),
    };
    shader->SetPointer(2, PlaceInGuest(shader->vertex_sharps));
    shader->SetPointer(4, PlaceInGuest(shader->fetch_code));
    // 64 bytes are the 16 floats of one mat4, the size of the GLSL Constants block.
    shader->SetSharp(8, RawBufferSharp(shader->memory.data(), 64));
    HwVertexRuntimeInfo& vertex = shader->runtime_info.hw_info.vertex;
    vertex.num_outputs = 1;
    for (auto& slot : vertex.outputs) {
        slot.fill(Output::None);
    }
    return shader;
}

// Builds an image and a sampler in one table, and passes the table's address in words 0 and 1 and
// the light's buffer in words 4 to 7.
std::unique_ptr<GuestShader> PixelShader() {
    auto shader = MakeShader("bench_pixel", SwStage::Fragment);
    AmdGpu::Image image{};
    // The descriptor stores the address in units of 256 bytes: 0x12345600 becomes 0x123456.
    image.base_address = reinterpret_cast<std::uintptr_t>(shader->memory.data()) >> 8;
    image.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8);
    image.num_format = static_cast<u64>(AmdGpu::NumberFormat::Unorm);
    // Sizes are stored less one, so 15 describes an image of 16 by 16 texels.
    image.width = 15;
    image.height = 15;
    image.pitch = 15;
    image.dst_sel_x = 4;
    image.dst_sel_y = 5;
    image.dst_sel_z = 6;
    image.dst_sel_w = 7;
    image.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    std::memcpy(shader->texture_table.data(), &image, sizeof(image));
    AmdGpu::Sampler sampler{};
    sampler.xy_mag_filter = AmdGpu::Filter::Bilinear;
    sampler.xy_min_filter = AmdGpu::Filter::Bilinear;
    sampler.max_lod = 0xFFF;
    // Goes right behind the 32 bytes of the image, which end at element 4.
    std::memcpy(&shader->texture_table[4], &sampler, sizeof(sampler));
    shader->SetPointer(0, shader->texture_table.data());
    // 16 bytes are the one vec4 of the GLSL Light block.
    shader->SetSharp(4, RawBufferSharp(shader->memory.data(), 16));
    HwFragmentRuntimeInfo& fragment = shader->runtime_info.hw_info.fragment;
    fragment.input_enable = 0x2;
    fragment.input_address = 0x2;
    // Two inputs with semantics 0 and 1, as the GLSL shader has locations 0 and 1.
    fragment.input_count = 2;
    fragment.input_semantics[0] = 0;
    fragment.input_semantics[1] = 1;
    fragment.targets[0].data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    fragment.targets[0].num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    fragment.targets[0].export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    fragment.targets[0].swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                   AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    fragment.sample_count = 1;
    return shader;
}

std::unique_ptr<GuestShader> ComputeShader() {
    auto shader = MakeShader("bench_compute_lds", SwStage::Compute);
    // The input takes floats 0 to 127 and the output starts at float 128, so the two ranges do not
    // overlap.
    shader->SetSharp(0, RawBufferSharp(shader->memory.data(), 512));
    shader->SetSharp(4, RawBufferSharp(shader->memory.data() + 128, 512));
    HwComputeRuntimeInfo& compute = shader->runtime_info.hw_info.compute;
    // 256 bytes are 64 floats, one per invocation of the group, like the shared array in the GLSL
    // shader.
    compute.lds_bytes = 256;
    compute.workgroup_size = {64, 1, 1};
    compute.tgid_enable = {1, 0, 0};
    // Words 0 to 7 hold the two descriptors and nothing follows them. This has to come after
    // MakeShader, which sets 16.
    shader->runtime_info.user_sgpr_count = 8;
    return shader;
}

// --- The equivalent GLSL shaders.

constexpr const char* kVertexGlsl = R"(#version 450
layout(location = 0) in vec4 position;
layout(location = 1) in vec2 texcoord;
layout(set = 0, binding = 0) uniform Constants { mat4 transform; };
layout(location = 0) out vec4 param0;
void main() {
    gl_Position = transform * position;
    param0 = vec4(texcoord, 0.0, 1.0);
}
)";

// Texture and sampler are declared apart and joined at the lookup, as the guest side also has a
// separate descriptor for each.
constexpr const char* kPixelGlsl = R"(#version 450
layout(location = 0) in vec2 texcoord;
layout(location = 1) in vec3 normal;
layout(set = 0, binding = 0) uniform Light { vec4 light; };
layout(set = 0, binding = 1) uniform texture2D albedo;
layout(set = 0, binding = 2) uniform sampler albedo_sampler;
layout(location = 0) out vec4 colour;
void main() {
    vec4 texel = texture(sampler2D(albedo, albedo_sampler), texcoord);
    vec3 n = normal * inversesqrt(dot(normal, normal));
    float lit = max(dot(light.xyz, n), 0.0) + light.w;
    colour = vec4(texel.rgb * lit, texel.a);
}
)";

// Each lane stores one product, then the strides 32, 16, 8, 4, 2 and 1 halve the number of partial
// sums until lane 0 holds the sum of all 64. The barrier after each round is needed because the
// next round reads what other lanes have just written. Group 0 reads values 0 to 127, which is the
// 512 bytes bound on the guest side.
constexpr const char* kComputeGlsl = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer Input { float values[]; };
layout(set = 0, binding = 1) writeonly buffer Output { float sums[]; };
shared float partial[64];
void main() {
    uint lane = gl_LocalInvocationID.x;
    uint first = gl_WorkGroupID.x * 64u;
    partial[lane] = values[first + lane] * values[first + lane + 64u];
    barrier();
    for (uint stride = 32u; stride != 0u; stride >>= 1) {
        if (lane < stride) {
            partial[lane] += partial[lane + stride];
        }
        barrier();
    }
    if (lane == 0u) {
        sums[gl_WorkGroupID.x] = partial[0];
    }
}
)";

// --- The two compilers.

Profile LavapipeProfile() {
    // Made on the first call and shared from then on. The Vulkan instance lives only while the
    // lambda runs, so creating it is never part of a timed compile.
    static const Profile profile = [] {
        const Vulkan::Instance instance{-1, false};
        return SpirvTest::ProfileFromInstance(instance);
    }();
    return profile;
}

class Recompiler {
public:
    // Keeps a reference, so the shader has to outlive this object.
    explicit Recompiler(const GuestShader& shader_) : shader{shader_}, profile{LavapipeProfile()} {}

    std::vector<u32> Compile() {
        // Info and the runtime info are made afresh for each compile because the translation may
        // write to them. The program refers to info, which therefore has to live until the SPIR-V
        // has been emitted.
        Info info;
        info.sw_stage = shader.stage;
        info.hw_stage = shader.runtime_info.hw_stage;
        info.ud_words = shader.user_data;
        info.program_base = reinterpret_cast<std::uintptr_t>(shader.code.data());
        RuntimeInfo runtime_info = shader.runtime_info;
        const IR::Program program =
            TranslateProgram(shader.code, pools, info, runtime_info, profile);
        Backend::Bindings bindings{};
        return Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    }

    // Empty when the shader recompiles to a valid module, else why not.
    std::string TryCompile() {
        // While this is set, a failed assertion throws and can be reported as text. It is cleared
        // on both paths, so the timed compiles run with it off.
        quarn_assert_throws = true;
        std::string failure;
        try {
            failure = SpirvTest::Validate(Compile());
        } catch (const std::exception& error) {
            failure = std::string{"does not recompile yet: "} + error.what();
        }
        quarn_assert_throws = false;
        return failure;
    }

private:
    const GuestShader& shader;
    const Profile profile;
    // Kept between compiles, so the timed ones reuse the storage that TryCompile's first compile
    // has already filled.
    Pools pools;
};


// --- The benchmarks, one pair per shader.

struct Pair {
    // A function rather than a finished shader, so nothing is loaded or placed in guest memory
    // until the benchmark runs.
    std::unique_ptr<GuestShader> (*make)();
    const char* name;
    EShLanguage glsl_stage;
    const char* glsl;
};

// The benchmarks are registered with pointers to these elements, which stay valid for the whole
// run because the array has static storage.
constexpr Pair kPairs[]{
    {VertexShader, "Vertex", EShLangVertex, kVertexGlsl},
    {PixelShader, "Pixel", EShLangFragment, kPixelGlsl},
    {ComputeShader, "Compute", EShLangCompute, kComputeGlsl},
};

void Recompile(benchmark::State& state, const Pair* pair) {
    // The library may call this function several times while it settles on an iteration count.
    // Building and checking the shader stay outside the timed loop each time.
    const std::unique_ptr<GuestShader> shader = pair->make();
    Recompiler recompiler{*shader};
    if (const std::string failure = recompiler.TryCompile(); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        // Once the error is set, this loop ends without an iteration, so nothing is timed.
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        const std::vector<u32> words = recompiler.Compile();
        // Marks the result as used, so that the compiler cannot drop the work that made it.
        benchmark::DoNotOptimize(words.data());
    }
}

void Glslang(benchmark::State& state, const Pair* pair) {
    if (const std::string failure = SpirvTest::Validate(Test::CompileGlsl(pair->glsl_stage, pair->glsl));
        !failure.empty()) {
        state.SkipWithError(failure.c_str());
        for (auto _ : state) {
        }
        return;
    }
    // The words are freed inside the loop, as in Recompile, so both sides pay for that alike.
    for (auto _ : state) {
        const std::vector<u32> words = Test::CompileGlsl(pair->glsl_stage, pair->glsl);
        benchmark::DoNotOptimize(words.data());
    }
}

// Keeps each repetition's time per iteration for the ratios, which pair the
// n-th repetitions of the two sides and take the median.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows such as mean and median, and runs that failed, are left out. With
            // three repetitions a name gets three times, in the order they were run.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            }
        }
        // The usual table is still printed by the base class.
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const std::string& shader) {
        // The names must be spelled as main registers them. A name with no recorded run yields an
        // empty list here, which ends in the message about a missing side.
        const auto ratio = BenchmarkRatio::MedianRatio(times["Glslang/" + shader],
                                                       times["Recompile/" + shader]);
        if (!ratio) {
            std::printf("%s: no ratio (a side did not run)\n", shader.c_str());
            return;
        }
        std::printf("%s: the recompile runs at %.2f times the speed of glslang\n",
                    shader.c_str(), *ratio);
    }

private:
    std::map<std::string, std::vector<double>> times;
};

} // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of the arguments before anything is registered.
    benchmark::Initialize(&argc, argv);
    glslang::InitializeProcess();
    for (const Pair& pair : kPairs) {
        benchmark::RegisterBenchmark(("Recompile/" + std::string{pair.name}).c_str(), Recompile,
                                     &pair);
        benchmark::RegisterBenchmark(("Glslang/" + std::string{pair.name}).c_str(), Glslang,
                                     &pair);
    }
    // Has to outlive the run, because the ratios are printed from the times it collected.
    RatioReporter reporter;
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    for (const Pair& pair : kPairs) {
        reporter.PrintRatio(pair.name);
    }
    glslang::FinalizeProcess();
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
