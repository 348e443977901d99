// Guarded guest reads over the stand-in host's real guest memory, with a
// fault handler that blocks signals while it handles, as a host may.

#include <array>
#include <csetjmp>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include "guest_memory.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline/vk_guest_reads.h"

extern "C" thread_local void* runtime_fault_recover;

namespace Vulkan {
namespace {

// Returns every fault to the thread's recovery point, with the faulting
// signal and SIGUSR2 blocked for as long as the handler runs.
void JumpBack(int, siginfo_t*, void*) {
    if (runtime_fault_recover == nullptr) {
        std::abort();
    }
    siglongjmp(*static_cast<sigjmp_buf*>(runtime_fault_recover), 1);
}

bool Blocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// A read that faults comes back reporting false with the thread's signal mask
// as it was, so that the next fault comes back too, whether the thread saves
// its mask at every read or keeps one steady mask.
TEST(GuardedGuestReads, AFaultReturnsWithTheThreadsSignalMask) {
    ASSERT_TRUE(Host::MapGuestMemory());
    const u64 page = Host::AllocateGuest(0x1000);
    ASSERT_NE(page, 0u);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 0x1000, PROT_NONE), 0);
    struct sigaction action {};
    action.sa_sigaction = JumpBack;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGUSR2);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);

    std::array<u32, Shader::Info::kNumUserData> user_data{static_cast<u32>(page),
                                                          static_cast<u32>(page >> 32)};
    Shader::Info info;
    info.calls_fetch_shader = 1;
    info.fetch_shader_reg = 0;
    info.ud_words = user_data;
    for (const bool steady : {false, true}) {
        SCOPED_TRACE(steady ? "steady mask" : "mask saved at every read");
        std::thread{[&] {
            if (steady) {
                KeepSignalMaskSteady();
            }
            ASSERT_FALSE(Blocked(SIGSEGV));
            EXPECT_FALSE(ProbeFetchShaderCode(info));
            EXPECT_EQ(runtime_fault_recover, nullptr);
            // With SIGSEGV left blocked the next fault would end the process.
            ASSERT_FALSE(Blocked(SIGSEGV));
            EXPECT_FALSE(Blocked(SIGUSR2));
            EXPECT_FALSE(ProbeFetchShaderCode(info));
        }}.join();
    }
    sigaction(SIGSEGV, &previous, nullptr);
    mprotect(reinterpret_cast<void*>(page), 0x1000, PROT_READ | PROT_WRITE);
}

} // namespace
} // namespace Vulkan
