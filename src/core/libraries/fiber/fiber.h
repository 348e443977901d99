#pragma once

#include <cstddef>

#include "common/types.h"

// The console's fiber library: cooperative user-mode threads that the game
// runs on its own threads, entered and left directly on the calling thread.
namespace Libraries::Fiber {

constexpr s32 ORBIS_FIBER_ERROR_NULL = static_cast<s32>(0x80590001);
constexpr s32 ORBIS_FIBER_ERROR_ALIGNMENT = static_cast<s32>(0x80590002);
constexpr s32 ORBIS_FIBER_ERROR_RANGE = static_cast<s32>(0x80590003);
constexpr s32 ORBIS_FIBER_ERROR_INVALID = static_cast<s32>(0x80590004);
constexpr s32 ORBIS_FIBER_ERROR_PERMISSION = static_cast<s32>(0x80590005);
constexpr s32 ORBIS_FIBER_ERROR_STATE = static_cast<s32>(0x80590006);

constexpr u32 kFiberMagicStart = 0xdef1649c;
constexpr u32 kFiberMagicEnd = 0xb37592a0;
constexpr u32 kFiberOptMagic = 0xbb40e64d;

constexpr u32 kFiberStateRunning = 1;
constexpr u32 kFiberStateIdle = 2;
constexpr u32 kFiberStateFinalized = 3;

// Fiber flags.
constexpr u32 kFiberFlagContextSizeCheck = 0x10;
constexpr u32 kFiberFlagDefaultFloatState = 0x100;

constexpr std::size_t kFiberNameLength = 32;
constexpr u64 kFiberStackGuard = 0x7149f2ca7149f2caULL;
constexpr u64 kFiberStackFill = 0xdeadbeefdeadbeefULL;

using OrbisFiberEntry = void (*)(u64 arg_on_initialize, u64 arg_on_run);

struct FiberJmpBuf;

// The game's fiber record, in guest memory.
struct OrbisFiber {
    u32 magic_start;
    u32 state;
    OrbisFiberEntry entry;
    u64 arg_on_initialize;
    void* context_base;
    u64 context_size;
    char name[kFiberNameLength];
    FiberJmpBuf* resume_point;
    u32 flags;
    u32 pad;
    void* stack_low;
    void* stack_high;
    u32 magic_end;
    u32 pad_end;
};
static_assert(offsetof(OrbisFiber, state) == 0x04);
static_assert(offsetof(OrbisFiber, entry) == 0x08);
static_assert(offsetof(OrbisFiber, arg_on_initialize) == 0x10);
static_assert(offsetof(OrbisFiber, context_base) == 0x18);
static_assert(offsetof(OrbisFiber, context_size) == 0x20);
static_assert(offsetof(OrbisFiber, name) == 0x28);
static_assert(offsetof(OrbisFiber, resume_point) == 0x48);
static_assert(offsetof(OrbisFiber, flags) == 0x50);
static_assert(offsetof(OrbisFiber, stack_low) == 0x58);
static_assert(offsetof(OrbisFiber, stack_high) == 0x60);
static_assert(offsetof(OrbisFiber, magic_end) == 0x68);

struct OrbisFiberOptParam {
    u32 magic;
    u32 reserved[31];
};

struct OrbisFiberInfo {
    u64 size;
    OrbisFiberEntry entry;
    u64 arg_on_initialize;
    void* context_base;
    u64 context_size;
    char name[kFiberNameLength];
    u64 context_size_margin;
    u8 reserved[48];
};
static_assert(offsetof(OrbisFiberInfo, name) == 0x28);
static_assert(offsetof(OrbisFiberInfo, context_size_margin) == 0x48);
static_assert(sizeof(OrbisFiberInfo) == 128);

// The registers sceFiberSetJmp saves and sceFiberLongJmp restores.
struct FiberJmpBuf {
    u64 rax;
    u64 rcx;
    u64 return_address;
    u64 rbx;
    u64 rsp;
    u64 rbp;
    u64 r8_to_r15[8];
    u16 fpu_control;
    u16 pad;
    u32 mxcsr;
};
static_assert(offsetof(FiberJmpBuf, rsp) == 0x20);
static_assert(offsetof(FiberJmpBuf, fpu_control) == 0x70);
static_assert(offsetof(FiberJmpBuf, mxcsr) == 0x74);
static_assert(sizeof(FiberJmpBuf) == 120);

// What the address sanitizer needs to follow a thread between stacks.
struct FiberSanitizerState {
    const void* thread_stack_bottom;
    std::size_t thread_stack_size;
    u32 switching;
    u32 from_thread_stack;
};

// One per thread while a run is in progress: a local of sceFiberRunImpl that
// the thread's fiber slot points at.
struct OrbisFiberContext {
    FiberJmpBuf thread_jmp;
    OrbisFiber* current;
    OrbisFiber* previous;
    u64 arg_on_run_to;
    u64 arg_on_return;
    u64 force_quit;
    FiberSanitizerState sanitizer;
};
static_assert(offsetof(OrbisFiberContext, current) == 0x78);
static_assert(offsetof(OrbisFiberContext, previous) == 0x80);
static_assert(offsetof(OrbisFiberContext, arg_on_run_to) == 0x88);
static_assert(offsetof(OrbisFiberContext, arg_on_return) == 0x90);
static_assert(offsetof(OrbisFiberContext, force_quit) == 0x98);

// What sceFiberSwitchEntry needs to start a fiber.
struct FiberEntryRecord {
    OrbisFiberEntry entry;
    u64 arg_on_initialize;
    u64 arg_on_run;
    u64 stack_pointer;
    u32* state_word;
    u16 fpu_control;
    u16 pad;
    u32 mxcsr;
};
static_assert(offsetof(FiberEntryRecord, fpu_control) == 0x28);
static_assert(offsetof(FiberEntryRecord, mxcsr) == 0x2c);
static_assert(sizeof(FiberEntryRecord) == 48);

s32 sceFiberInitialize(OrbisFiber* fiber, const char* name, OrbisFiberEntry entry,
                       u64 arg_on_initialize, void* context_base, u64 context_size,
                       const OrbisFiberOptParam* opt_param, u32 sdk_version);
s32 sceFiberInitializeImpl(OrbisFiber* fiber, const char* name, OrbisFiberEntry entry,
                           u64 arg_on_initialize, void* context_base, u64 context_size,
                           const OrbisFiberOptParam* opt_param, u32 flags, u32 sdk_version);
s32 sceFiberOptParamInitialize(OrbisFiberOptParam* opt_param);
s32 sceFiberFinalize(OrbisFiber* fiber);
s32 sceFiberRun(OrbisFiber* fiber, u64 arg_on_run, u64* arg_on_return);
s32 sceFiberSwitch(OrbisFiber* fiber, u64 arg_on_run, u64* arg_on_run_out);
s32 sceFiberGetSelf(OrbisFiber** fiber);
s32 sceFiberReturnToThread(u64 arg_on_return, u64* arg_on_run);
s32 sceFiberRunImpl(OrbisFiber* fiber, void* context_base, u64 context_size, u64 arg_on_run,
                    u64* arg_on_return);
s32 sceFiberSwitchImpl(OrbisFiber* fiber, void* context_base, u64 context_size, u64 arg_on_run,
                       u64* arg_on_run_out);
s32 sceFiberGetInfo(OrbisFiber* fiber, OrbisFiberInfo* info);
s32 sceFiberStartContextSizeCheck(u32 flags);
s32 sceFiberStopContextSizeCheck();
s32 sceFiberRename(OrbisFiber* fiber, const char* name);
s32 sceFiberGetThreadFramePointerAddress(u64* address);

// Jumps back to the thread that runs the context, handing it value as its
// argument on return; a context that is not the calling thread's run is
// refused with an error line. Nothing in the runtime calls it.
void _sceFiberTerminate(OrbisFiber* fiber, u64 value, OrbisFiberContext* context);

} // namespace Libraries::Fiber

// The register-level routines, in assembly.
extern "C" {
__attribute__((returns_twice)) int sceFiberSetJmp(Libraries::Fiber::FiberJmpBuf* buffer);
[[noreturn]] void sceFiberLongJmp(Libraries::Fiber::FiberJmpBuf* buffer);
[[noreturn]] void sceFiberSwitchEntry(const Libraries::Fiber::FiberEntryRecord* record,
                                      int load_float_state);
// Does not return inside a run; outside one it logs the refusal and returns.
void sceFiberForceQuit(u64 value);

// The fiber entry point with the given identifier, or null.
const void* runtime_fiber_resolve(const char* name);
}
