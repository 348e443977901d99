/*
 * Runs a compute program written in GCN assembly twice, as recompiled SPIR-V on the GPU and as
 * translated IR in a CPU evaluator, and compares the guest memory the two leave behind. A test
 * first allocates guest memory from the arena and puts V#s and pointers into the user data, then
 * calls Run, since translation already reads that user data. The GPU works on a copy of the arena,
 * and the evaluator on a byte map filled from the arena afterwards, so both start from the same
 * contents. Run keeps both results, which single-word lookups can read once it has returned.
 */
#include "gcn_compute_bed.h"

#include <cstring>
#include <stdexcept>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shader_recompiler/resource.h"
#include "spirv_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace SpirvTest {

namespace {

// Guest addresses the arena tries, low enough to stay clear of the address
// sanitizer's shadow.
constexpr std::array<u64, 4> kArenaHints{0x4000'0000, 0x4800'0000, 0x5000'0000, 0x5800'0000};

// The bytes a V# reaches from its base, as the runtime sizes a binding.
u64 SharpBytes(const AmdGpu::Buffer& sharp) {
    // With a stride of zero num_records counts bytes, otherwise elements: 16 records of stride 4
    // reach 64 bytes. Widening to 64 bits before the multiplication keeps a large V# from
    // wrapping.
    const u64 stride = sharp.Stride();
    return stride == 0 ? u64{sharp.NumRecords()} : u64{sharp.NumRecords()} * stride;
}

} // namespace

GuestArena::GuestArena() {
    for (const u64 hint : kArenaHints) {
        // MAP_FIXED_NOREPLACE makes mmap fail where the range is already taken instead of
        // unmapping what is there, so a collision just moves on to the next hint.
        void* const place = mmap(reinterpret_cast<void*>(hint), kSize, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (place != MAP_FAILED) {
            base = reinterpret_cast<u64>(place);
            return;
        }
    }
    throw std::runtime_error("no room for the guest arena below 2^40");
}

GuestArena::~GuestArena() {
    munmap(reinterpret_cast<void*>(base), kSize);
}

u64 GuestArena::Allocate(u64 size) {
    // Starts are rounded up to 256 bytes: with 4 bytes used the next block begins at 256, and with
    // 256 used it also begins at 256. Vulkan lets no device ask for a storage buffer offset
    // alignment above 256, so the start of a block can always be bound.
    const u64 start = (used + 255) & ~u64{255};
    if (start + size > kSize) {
        throw std::runtime_error("the guest arena is full");
    }
    used = start + size;
    std::memset(reinterpret_cast<void*>(base + start), 0, size);
    return base + start;
}

void GuestArena::Reset() {
    // Only the part handed out is cleared; the rest of the anonymous mapping is still zero as long
    // as nothing wrote past its block. Addresses given out earlier are reused after this, because
    // the next block starts at the base again.
    std::memset(reinterpret_cast<void*>(base), 0, used);
    used = 0;
}

void GcnComputeTest::SetUp() {
    // The arena is created by the first test and kept for later ones, which reset it, so equal
    // allocations give equal addresses from test to test.
    if (!arena) {
        arena = std::make_unique<GuestArena>();
    }
    arena->Reset();
    user_data.fill(0);
}

// Copies the 16 bytes of the V# into four consecutive user data registers. std::copy does no
// bounds check, so sgpr + 4 must not exceed the size of user_data.
void GcnComputeTest::SetSharp(u32 sgpr, const AmdGpu::Buffer& sharp) {
    std::array<u32, 4> words;
    std::memcpy(words.data(), &sharp, sizeof(words));
    std::copy(words.begin(), words.end(), user_data.begin() + sgpr);
}

// Stores the low half first: 0x4000'0100 becomes 0x4000'0100 in sgpr and 0 in sgpr + 1. A register
// past the end throws.
void GcnComputeTest::SetPointer(u32 sgpr, u64 address) {
    user_data.at(sgpr) = static_cast<u32>(address);
    user_data.at(sgpr + 1) = static_cast<u32>(address >> 32);
}

AmdGpu::Buffer GcnComputeTest::BufferSharp(u64 address, u32 num_records, u32 stride,
                                            u32 data_format, u32 num_format) {
    // Fields not assigned below stay zero.
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = num_records;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.data_format = data_format;
    sharp.num_format = num_format;
    return sharp;
}

void GcnComputeTest::AddImageDescriptors(const Shader::Info& program_info,
                                         std::vector<Descriptor>&) {
    // Throwing here keeps a program that needs images or samplers from being dispatched with a
    // descriptor list shorter than its bindings.
    if (!program_info.images.empty() || !program_info.samplers.empty()) {
        throw std::runtime_error("this test bed binds no images or samplers");
    }
}

void GcnComputeTest::Translate(std::string_view body, const ComputeOptions& options) {
    // The body begins with vcc_hi holding 0x1234 and has to write it before relying on any other
    // value.
    code = RecompilerTest::AssembleGcn("s_mov_b32 vcc_hi, 0x1234\n" + std::string{body});
    pools = std::make_unique<Shader::Pools>();
    const Shader::ShaderParams params{.user_data = user_data.data(), .code = code, .hash = options.program_hash};
    info = std::make_unique<Shader::Info>(Shader::HwStage::Compute, Shader::SwStage::Compute,
                                          params);
    runtime_info = {};
    runtime_info.sw_stage = Shader::SwStage::Compute;
    runtime_info.hw_stage = Shader::HwStage::Compute;
    runtime_info.user_sgpr_count = options.user_sgprs;
    auto& compute = runtime_info.hw_info.compute;
    compute.workgroup_size = options.workgroup_size;
    compute.tgid_enable = options.workgroup_id_sgprs;
    compute.lds_bytes = options.lds_bytes;
    program.reset();
    program.emplace(Shader::TranslateProgram(code, *pools, *info, runtime_info, profile));
    // Has to follow translation and precede MakeDescriptors, which uploads flat_buf as it stands
    // then.
    info->RefreshFlatBuf();
    Shader::Backend::Bindings bindings{};
    spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, *program, bindings);

    // A 64-lane evaluator runs the program as translated for 64-lane
    // subgroups: what the narrower device's translation adds to stand in for
    // a 64-lane wave is what the comparison checks.
    eval_program.reset();
    // RunEvaluator picks the wide program whenever these are set, so leftovers of an earlier call
    // must go even if no wide translation follows.
    eval_info.reset();
    if (options.eval_wave_size >= 64 && profile.subgroup_size < 64) {
        Shader::Profile wide = profile;
        wide.subgroup_size = 64;
        eval_pools = std::make_unique<Shader::Pools>();
        eval_info = std::make_unique<Shader::Info>(Shader::HwStage::Compute,
                                                   Shader::SwStage::Compute, params);
        Shader::RuntimeInfo eval_runtime = runtime_info;
        eval_runtime.hw_info.compute.lds_bytes = options.lds_bytes;
        eval_program.emplace(
            Shader::TranslateProgram(code, *eval_pools, *eval_info, eval_runtime, wide));
        eval_info->RefreshFlatBuf();
    }
}

std::vector<Descriptor> GcnComputeTest::MakeDescriptors() {
    const u64 alignment = instance->GetProperties().limits.minStorageBufferOffsetAlignment;
    internal_buffers.clear();
    // Copies words into a host-filled buffer that internal_buffers owns. The descriptor carries
    // only the handle, so those buffers must live until the dispatch is done; the next
    // MakeDescriptors call frees them. The 256-byte minimum covers empty input, as Vulkan allows
    // no buffer of size zero.
    const auto internal = [&](std::span<const u32> words) {
        const VkDeviceSize size = std::max<VkDeviceSize>(256, words.size_bytes());
        auto buffer = std::make_unique<StorageBuffer>(*instance, size);
        std::ranges::copy(words, buffer->As<u32>().begin());
        const vk::DescriptorBufferInfo range{
            .buffer = buffer->Handle(), .offset = 0, .range = VK_WHOLE_SIZE};
        internal_buffers.push_back(std::move(buffer));
        return Descriptor{.buffer = range};
    };
    // Bindings in the order the emit context numbers them: buffers, then
    // images, then samplers.
    std::vector<Descriptor> descriptors;
    for (const Shader::BufferResource& resource : info->buffers) {
        switch (resource.binding_kind) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer sharp = resource.GetSharp(*info);
            const u64 address = sharp.BaseAddress();
            // A V# with no records reaches zero bytes; asking for at least one still requires its
            // base to lie inside the arena.
            if (!arena->Contains(address, std::max<u64>(1, SharpBytes(sharp)))) {
                ADD_FAILURE() << "a V# at " << std::hex << address
                              << " lies outside the guest memory the test allocated";
                // A placeholder keeps the descriptors after it at the positions the shader
                // expects.
                descriptors.push_back(internal({}));
                break;
            }
            // The GPU buffer mirrors the arena from its base, so a guest address becomes an
            // offset: 0x4000'0300 with a base of 0x4000'0000 gives 0x300. The range runs to the
            // end of the copy, not of the V#, so the descriptor does not cut accesses off at the
            // last record.
            const u64 offset = address - arena->Base();
            EXPECT_EQ(offset % alignment, 0u) << "V# base not aligned for a storage buffer";
            descriptors.push_back({.buffer = {.buffer = gpu_memory->Handle(),
                                              .offset = offset,
                                              .range = VK_WHOLE_SIZE}});
            break;
        }
        case Shader::BufferType::Flatbuf:
            descriptors.push_back(internal(info->flat_buf));
            break;
        case Shader::BufferType::BdaPagetable:
        case Shader::BufferType::FaultBuffer:
            throw std::runtime_error("the test bed runs without direct memory access");
        default: {
            // Every remaining kind gets zeros, at least 64 KiB of them: 1024 bytes of LDS still
            // make 16384 dwords. This matches the zeroed memory the evaluator gives shared memory.
            const std::vector<u32> zeros(std::max<u32>(runtime_info.hw_info.compute.lds_bytes,
                                                       64u << 10) /
                                         4);
            descriptors.push_back(internal(zeros));
            break;
        }
        }
    }
    AddImageDescriptors(*info, descriptors);
    return descriptors;
}

void GcnComputeTest::RunEvaluator(const ComputeOptions& options) {
    using namespace GcnTestEval;
    MemoryModel& memory = Memory();
    memory.Clear();
    SetEvaluatorImages(memory);
    const std::span<const u8> initial = arena->At<const u8>(arena->Base(), arena->Used());
    for (u64 i = 0; i < initial.size(); ++i) {
        // Only nonzero bytes are stored, which relies on the memory model reading an absent byte
        // as zero.
        if (initial[i] != 0) {
            memory.bytes.emplace(arena->Base() + i, initial[i]);
        }
    }
    const Shader::Info& run_info = eval_info ? *eval_info : *info;
    const Shader::IR::Program& run_program = eval_program ? *eval_program : *program;
    // Bases are keyed by index in the buffer list of the program being evaluated, so info and
    // program have to come from the same translation.
    for (u32 i = 0; i < run_info.buffers.size(); ++i) {
        if (run_info.buffers[i].binding_kind == Shader::BufferType::Guest) {
            memory.binding_bases[i] = run_info.buffers[i].GetSharp(run_info).BaseAddress();
        } else if (run_info.buffers[i].binding_kind == Shader::BufferType::SharedMemory) {
            // LDS moved to a buffer: zeroed memory of its own, past the
            // guest memory that is compared.
            memory.binding_bases[i] = u64{1} << 40;
        }
    }
    const auto& size = options.workgroup_size;
    const u32 group_size = size[0] * size[1] * size[2];
    const u32 width = std::min<u32>(options.eval_wave_size, GcnTestEval::kLanes);
    for (u32 gz = 0; gz < options.groups[2]; ++gz) {
        for (u32 gy = 0; gy < options.groups[1]; ++gy) {
            for (u32 gx = 0; gx < options.groups[0]; ++gx) {
                // Splits the workgroup into waves: 100 invocations at width 64 give one wave of 64
                // lanes and one of 36. Each wave runs to its end before the next starts, so a wave
                // cannot see what a later one writes.
                for (u32 first = 0; first < group_size; first += width) {
                    Wave wave;
                    std::copy(user_data.begin(), user_data.end(), wave.user_data.begin());
                    const u32 lanes = std::min(width, group_size - first);
                    // A full wave is handled apart because shifting a 64-bit value by 64 is
                    // undefined; 36 lanes set the low 36 bits.
                    wave.launched = lanes >= 64 ? ~u64{0} : (u64{1} << lanes) - 1;
                    std::array<Lanes, 3> ids{};
                    Lanes index{};
                    for (u32 l = 0; l < lanes; ++l) {
                        const u32 flat = first + l;
                        index[l] = flat;
                        // X varies fastest. In an 8x4x2 workgroup, flat index 45 gives x = 5, y =
                        // 5 % 4 = 1 and z = 45 / 32 = 1.
                        ids[0][l] = flat % size[0];
                        ids[1][l] = (flat / size[0]) % size[1];
                        ids[2][l] = flat / (size[0] * size[1]);
                    }
                    const std::array<u32, 3> group{gx, gy, gz};
                    wave.lane_attributes[Wave::AttributeKey(
                        Shader::IR::Attribute::LocalInvocationIndex, 0)] = index;
                    for (u32 c = 0; c < 3; ++c) {
                        using Shader::IR::Attribute;
                        wave.lane_attributes[Wave::AttributeKey(Attribute::LocalInvocationId, c)] =
                            ids[c];
                        wave.attributes[Wave::AttributeKey(Attribute::WorkgroupId, c)] = group[c];
                    }
                    // Numbers the groups with x fastest: group (1, 2, 1) of a 4x3x2 dispatch is 1
                    // + 4 * (2 + 3 * 1) = 21.
                    wave.attributes[Wave::AttributeKey(Shader::IR::Attribute::WorkgroupIndex,
                                                       0)] =
                        gx + options.groups[0] * (gy + options.groups[1] * gz);
                    // Constants come from the arena rather than the memory model, so they keep
                    // their values from before the dispatch whatever the program stores. Run turns
                    // the exception into a test failure.
                    wave.read_const_memory = [](u64 address) {
                        if (!arena->Contains(address, 4)) {
                            throw std::runtime_error("a constant read outside guest memory");
                        }
                        return arena->At<const u32>(address, 1)[0];
                    };
                    RunProgram(wave, run_program);
                }
            }
        }
    }
    // Covers whole dwords from the arena base, including the padding between blocks, so a stray
    // write into a gap is compared too.
    eval_words.resize(arena->Used() / 4);
    for (u64 i = 0; i < eval_words.size(); ++i) {
        eval_words[i] = memory.Read32(arena->Base() + 4 * i);
    }
}

bool GcnComputeTest::Compare() const {
    const std::span<const u32> gpu = gpu_memory->As<const u32>();
    u32 mismatches = 0;
    for (u64 i = 0; i < eval_words.size(); ++i) {
        const u32 a = gpu[i];
        const u32 b = eval_words[i];
        if (a == b) {
            continue;
        }
        // Reports the first 16 differences one by one; with 20, those 16 are followed by the
        // total.
        if (++mismatches <= 16) {
            ADD_FAILURE() << std::hex << "guest dword at " << arena->Base() + 4 * i
                          << " (arena dword " << std::dec << i << std::hex << "): GPU " << a
                          << ", evaluator " << b;
        }
    }
    if (mismatches > 16) {
        ADD_FAILURE() << mismatches << " dwords differ in all";
    }
    return mismatches == 0;
}

// Returns false for an invalid module, a stopped evaluator or differing memory. A failure
// MakeDescriptors records marks the test as failed without changing the result by itself.
bool GcnComputeTest::Run(std::string_view body, const ComputeOptions& options) {
    Translate(body, options);
    const std::string invalid = Validate(spirv);
    if (!invalid.empty()) {
        ADD_FAILURE() << "invalid module:\n" << invalid;
        return false;
    }
    // The GPU's copy of guest memory, whole, so that bindings alias as the
    // guest's do.
    gpu_memory = std::make_unique<StorageBuffer>(*instance, std::max<u64>(256, arena->Used()));
    std::memcpy(gpu_memory->As<u8>().data(), reinterpret_cast<const void*>(arena->Base()),
                arena->Used());
    ComputeDispatch dispatch{.words = spirv, .descriptors = MakeDescriptors(),
                             .groups = options.groups};
    Shader::PushData push{};
    // Counts from fresh bindings, as Translate does when emitting the module, so both start from
    // the same numbering.
    Shader::Backend::Bindings push_bindings{};
    info->PushUd(push_bindings, push);
    std::memcpy(dispatch.push.data(), &push, sizeof(push));
    RunCompute(*instance, dispatch);
    try {
        RunEvaluator(options);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the evaluator stopped: " << error.what();
        return false;
    }
    return Compare();
}

// Reads the GPU's result and is meaningful only after Run has dispatched. The address must lie in
// the arena: 0x108 bytes past the base is dword 66.
u32 GcnComputeTest::GpuWord(u64 address) const {
    return gpu_memory->As<const u32>()[(address - arena->Base()) / 4];
}

u32 GcnComputeTest::EvalWord(u64 address) const {
    // An address beyond the compared dwords throws here.
    return eval_words.at((address - arena->Base()) / 4);
}

} // namespace SpirvTest
