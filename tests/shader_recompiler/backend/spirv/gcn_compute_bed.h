#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute_runner.h"
#include "lavapipe_profile.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

namespace GcnTestEval {
struct MemoryModel;
}

namespace SpirvTest {

// The lanes of one wave, and of the default workgroup below.
inline constexpr u32 kLanes = 64;

// Guest memory of the test bed: one mapping at a fixed address below 2^40,
// where the V#s and table pointers the tests write into user data point, as
// the host's guest memory lies at guest addresses. Allocation bumps and never
// frees; Reset starts again with zeroed memory.
class GuestArena {
public:
    static constexpr u64 kSize = 4u << 20;

    GuestArena();
    ~GuestArena();
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    // `size` bytes aligned to 256, zeroed.
    u64 Allocate(u64 size);
    void Reset();

    u64 Base() const {
        return base;
    }
    // The bytes handed out so far, from Base().
    u64 Used() const {
        return used;
    }
    bool Contains(u64 address, u64 size) const {
        return address >= base && address + size <= base + used;
    }
    template <typename T>
    std::span<T> At(u64 address, u64 count) const {
        return {reinterpret_cast<T*>(address), count};
    }

private:
    u64 base = 0;
    u64 used = 0;
};

// How a compute program is set up and run.
struct ComputeOptions {
    std::array<u32, 3> workgroup_size{64, 1, 1};
    std::array<u32, 3> groups{1, 1, 1};
    // The SGPRs the user data fill, and which workgroup ids follow them.
    u32 user_sgprs = 16;
    std::array<u8, 3> workgroup_id_sgprs{};
    u32 lds_bytes = 0;
    // Lanes the evaluator runs as one wave: 64 as the console does, or
    // lavapipe's subgroup width (8) for programs whose results depend on it
    // (ballots, lane reads, scalar branches on lane values).
    u32 eval_wave_size = 64;
    // The hash the program is known by: passes for particular shaders key
    // on it.
    u64 program_hash = 0xbed;
};

// The end-to-end road of one GCN compute program: assembled by llvm-mc,
// translated, emitted, validated in-process, compiled on lavapipe and
// dispatched with set 0 in binding order and the push data; the same
// translated program runs on the IR evaluator over a copy of guest memory,
// and the guest memory the two leave behind is compared dword by dword.
class GcnComputeTest : public LavapipeSuite {
protected:
    void SetUp() override;

    // Guest memory: a zeroed block and typed views of it.
    u64 Allocate(u64 size) {
        return arena->Allocate(size);
    }
    template <typename T>
    std::span<T> Guest(u64 address, u64 count) {
        return arena->At<T>(address, count);
    }

    // User data: the 16 registers the program finds in s0 to s15.
    std::array<u32, 16> user_data{};
    void SetSharp(u32 sgpr, const AmdGpu::Buffer& sharp);
    void SetPointer(u32 sgpr, u64 address);
    // A V# of `num_records` records of `stride` bytes (0: bytes) at address,
    // with the given formats for typed accesses.
    static AmdGpu::Buffer BufferSharp(u64 address, u32 num_records, u32 stride = 0,
                                      u32 data_format = 4, u32 num_format = 7);

    // Runs `body` (GCN assembly ending in s_endpgm) on both and expects the
    // guest memory to agree; false when it could not run or disagreed.
    bool Run(std::string_view body, const ComputeOptions& options = {});

    // Guest memory after the last run: as the GPU left it and as the
    // evaluator did.
    u32 GpuWord(u64 address) const;
    u32 EvalWord(u64 address) const;

    // The last run's translated program and module.
    const Shader::IR::Program& Program() const {
        return *program;
    }
    const std::vector<u32>& Spirv() const {
        return spirv;
    }
    const Shader::Info& ProgramInfo() const {
        return *info;
    }

    // Images and samplers: appends the descriptors of the program's images
    // and then its samplers, in binding order after the buffers, and sets up
    // the evaluator's texels. The image helpers override this; a program
    // with images fails here.
    virtual void AddImageDescriptors(const Shader::Info& info, std::vector<Descriptor>& out);
    // Called before each evaluator run, on its freshly cleared memory: the
    // image helpers put the texels of the images there.
    virtual void SetEvaluatorImages(GcnTestEval::MemoryModel&) {}

    static inline std::unique_ptr<GuestArena> arena;

private:
    void Translate(std::string_view body, const ComputeOptions& options);
    std::vector<Descriptor> MakeDescriptors();
    void RunEvaluator(const ComputeOptions& options);
    bool Compare() const;

    std::vector<u32> code;
    std::unique_ptr<Shader::Pools> pools;
    std::unique_ptr<Shader::Info> info;
    Shader::RuntimeInfo runtime_info{};
    std::optional<Shader::IR::Program> program;
    // The evaluator's own translation, when it differs from the device's.
    std::unique_ptr<Shader::Pools> eval_pools;
    std::unique_ptr<Shader::Info> eval_info;
    std::optional<Shader::IR::Program> eval_program;
    std::vector<u32> spirv;
    std::unique_ptr<StorageBuffer> gpu_memory;
    std::vector<std::unique_ptr<StorageBuffer>> internal_buffers;
    std::vector<u32> eval_words;
};

} // namespace SpirvTest
