// The first-fault program: a game thread that has never called the runtime
// writes into guest memory the GPU has read, so that its first contact with
// the runtime is the write fault. The runtime's handler on that thread must
// hand the fault over without allocating: the thread may have been stopped
// inside the allocator, holding its lock. Its copy of the runtime's
// thread-local variables, which the C library would allocate at the thread's
// first use of one, must not come into being either.

#include "guest_first_fault.h"

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "allocation_count.h"
#include "demo_title.h"

namespace Host {
namespace {

// The protection /proc/self/maps shows for the address ("rw", "r-", "--").
std::string Protection(std::uint64_t address) {
    std::ifstream maps{"/proc/self/maps"};
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields{line};
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        char dash = 0;
        std::string perms;
        if (fields >> std::hex >> start >> dash >> end >> perms && address >= start &&
            address < end) {
            return perms.substr(0, 2);
        }
    }
    return "unmapped";
}

struct FreshThreadWrite {
    std::uint32_t allocations = 0;
    bool thread_locals_made = false;
};

// Writes the word at `address` back from a fresh thread, counting its
// allocations during the write, and asks the C library afterwards whether
// the thread has its block of the runtime's thread-local variables.
FreshThreadWrite WriteFromAFreshThread(void* library, std::uint64_t address) {
    FreshThreadWrite result;
    std::thread writer{[&] {
        auto* const word = reinterpret_cast<volatile std::uint32_t*>(address);
        const std::uint32_t value = *word;
        result.allocations = AllocationsDuring([&] { *word = value; });
        void* block = nullptr;
        result.thread_locals_made =
            dlinfo(library, RTLD_DI_TLS_DATA, &block) == 0 && block != nullptr;
    }};
    writer.join();
    return result;
}

bool CheckFirstFault(const GuestContext& context, const DemoResources& resources) {
    // The frame sampled the texture, whose memory the texture cache watches
    // for writes; with its pipelines compiled at once (QUARN_ASYNC_SHADERS=0)
    // already the first frame does.
    const std::uint64_t address = resources.texels;
    if (const std::string before = Protection(address); before != "r-") {
        std::printf("First fault: the texture's page is %s, not watched (QUARN_ASYNC_SHADERS=0 "
                    "draws the first frame whole)\n",
                    before.c_str());
        return false;
    }
    const bool counting = CanCountAllocations();
    const FreshThreadWrite write = WriteFromAFreshThread(context.library, address);
    const std::string now = Protection(address);
    std::printf("First fault: a fresh thread's write into the watched texture %s\n",
                now == "rw" ? "was taken" : "was not taken");
    if (counting) {
        std::printf("First fault: allocations during the write: %u\n", write.allocations);
    } else {
        std::printf("First fault: allocations not counted (no sanitizer in this build)\n");
    }
    std::printf("First fault: the thread's copy of the runtime's thread-local variables: %s\n",
                write.thread_locals_made ? "made" : "not made");
    return now == "rw" && write.allocations == 0 && !write.thread_locals_made;
}

} // namespace

int FirstFaultProgram(GuestContext& context) {
    GuestContext demo = context;
    demo.frame_limit = 1;
    return PlayDemo(demo, [&context](const DemoResources& resources) {
        return CheckFirstFault(context, resources);
    });
}

} // namespace Host
