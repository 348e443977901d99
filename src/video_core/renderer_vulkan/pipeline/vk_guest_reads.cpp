#include "video_core/renderer_vulkan/pipeline/vk_guest_reads.h"

#include <algorithm>
#include <csetjmp>
#include <csignal>

#include <pthread.h>

#include "core/host_imports.h"
#include "shader_recompiler/info.h"

namespace Vulkan {

namespace {

constexpr u32 kSetPcMask = 0xFF80FF00;
constexpr u32 kSetPcWord = 0xBE802000;

// Restores the thread's previous recovery point however the frame is left.
class RecoveryPoint {
public:
    explicit RecoveryPoint(sigjmp_buf& buffer) : previous{runtime_fault_recover} {
        runtime_fault_recover = &buffer;
    }
    ~RecoveryPoint() {
        runtime_fault_recover = previous;
    }
    RecoveryPoint(const RecoveryPoint&) = delete;
    RecoveryPoint& operator=(const RecoveryPoint&) = delete;

private:
    void* previous;
};

// The signal mask of a thread that keeps one for its whole life, noted by
// KeepSignalMaskSteady; null on every other thread.
thread_local const sigset_t* t_steady_mask = nullptr;

// Runs `read`, which must only read (no allocation, no lock), with the
// fault recovery armed. An assertion inside still throws through.
template <typename Read>
bool GuardedRead(const Read& read) {
    sigjmp_buf buffer;
    void* const previous = runtime_fault_recover;
    const sigset_t* const steady = t_steady_mask;
    // A fault comes back here from the host's signal handler, with the
    // handler's mask (the fault's signal and whatever else the host blocks
    // while handling) still in force: the thread's own mask must be put back.
    // sigsetjmp saves it for that with a system call each time; a thread of
    // one steady mask has it noted already and puts it back itself.
    if (sigsetjmp(buffer, steady == nullptr ? 1 : 0) != 0) {
        if (steady != nullptr) {
            pthread_sigmask(SIG_SETMASK, steady, nullptr);
        }
        runtime_fault_recover = previous;
        return false;
    }
    const RecoveryPoint point{buffer};
    read();
    return true;
}

} // namespace

void KeepSignalMaskSteady() {
    thread_local sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    t_steady_mask = &mask;
}

bool ProbeFetchShaderCode(const Shader::Info& info) {
    if (!info.calls_fetch_shader) {
        return true;
    }
    const std::span<const u32> readable =
        Shader::Gcn::GetFetchShaderCode(info, info.fetch_shader_reg);
    if (readable.empty()) {
        return false;
    }
    // The memory may still go away while it is read.
    const volatile u32* const code = readable.data();
    const std::size_t words = readable.size();
    bool returns = false;
    const bool read = GuardedRead([code, words, &returns] {
        for (std::size_t i = 0; i < words && !returns; ++i) {
            returns = (code[i] & kSetPcMask) == kSetPcWord;
        }
    });
    // Code that runs on to the end of readable memory is the command
    // thread's to refuse, with its line.
    return read && (returns || words == Shader::Gcn::kMaxFetchShaderDwords);
}

bool ProbeStageDescriptors(const Shader::Info& info,
                           const std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    // A table outside readable guest memory is the command thread's to
    // refuse, with its line.
    if (fetch && std::ranges::any_of(fetch->attributes, [&info](const auto& attribute) {
            return !attribute.SharpReadable(info);
        })) {
        return false;
    }
    if (fetch && !GuardedRead([&info, &fetch] {
            for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
                [[maybe_unused]] const volatile AmdGpu::Buffer sharp = attribute.GetSharp(info);
            }
        })) {
        return false;
    }
    const bool tessellation = info.sw_stage == Shader::SwStage::TessellationControl ||
                              info.sw_stage == Shader::SwStage::TessellationEval;
    if (!tessellation) {
        return true;
    }
    return GuardedRead([&info] {
        Shader::TessellationDataConstantBuffer constants{};
        info.ReadTessConstantBuffer(constants);
    });
}

} // namespace Vulkan
