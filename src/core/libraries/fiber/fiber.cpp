/*
 * Implements cooperative fibers that are entered and left directly on the calling thread. A run
 * keeps its context in a local, publishes it through the thread's fiber slot and saves the
 * thread's registers; switches and returns find that context through the slot, and it outlives
 * every fiber change within the run. A fiber with its own stack suspends by saving a jump buffer
 * on that stack and continues there later, possibly on another thread, while one without a stack
 * borrows the thread's and starts at its entry each time. Ownership rests on the atomic state
 * word: a fiber is claimed from idle before it is entered and becomes idle again only after its
 * stack has been left.
 */
#include "core/libraries/fiber/fiber.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/stop_cleanup.h"
#include "core/host_imports.h"
#include "core/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace Libraries::Fiber {

namespace {

constexpr u32 kSdkVersionDefaultFloatState = 0x3500000;
// The x87 control word and MXCSR given to fibers with the default float flag. The MXCSR value is
// the masks for all exceptions (0x1f80) plus flush-to-zero (0x8000) and denormals-are-zero (0x40).
constexpr u16 kDefaultFpuControl = 0x37f;
constexpr u32 kDefaultMxcsr = 0x9fc0;
constexpr u64 kMinContextSize = 512;
constexpr u64 kSmallContextSize = 4096;
// Reported when no margin was measured, which keeps that case apart from 0, the answer for an
// overwritten guard word.
constexpr u64 kNoMargin = ~0ULL;

// Whether fibers initialised from now on fill their stacks so that their
// margin can be measured.
std::atomic<u32> g_context_size_check{0};

OrbisFiberContext* ThreadContext() {
    return static_cast<OrbisFiberContext*>(*runtime_thread_fiber_slot());
}

void SetThreadContext(OrbisFiberContext* context) {
    *runtime_thread_fiber_slot() = context;
}

// The alignment must be a power of two for the mask to work: 0x1008 against 16 leaves 8 and fails.
// Null counts as aligned, so a missing context_base passes this check.
bool IsAligned(const void* pointer, uintptr_t alignment) {
    return (reinterpret_cast<uintptr_t>(pointer) & (alignment - 1)) == 0;
}

bool HasValidMagic(const OrbisFiber* fiber) {
    return fiber->magic_start == kFiberMagicStart && fiber->magic_end == kFiberMagicEnd;
}

// The record is a plain structure in guest memory with a fixed layout, so atomicity comes from the
// access and not from the field's type.
std::atomic_ref<u32> State(OrbisFiber* fiber) {
    return std::atomic_ref<u32>(fiber->state);
}

// Moves an idle fiber to running; false when it was in any other state.
bool TakeIdle(OrbisFiber* fiber) {
    // Test and claim are one atomic step: when two threads go for the same idle fiber, one wins
    // and the other's call ends in ORBIS_FIBER_ERROR_STATE.
    u32 expected = kFiberStateIdle;
    return State(fiber).compare_exchange_strong(expected, kFiberStateRunning);
}

// Gives the fiber up to any thread. Call it only when nothing executes on the fiber's stack any
// more, since another thread may take it at once.
void MakeIdle(OrbisFiber* fiber) {
    State(fiber).exchange(kFiberStateIdle);
}

// Names longer than the field are cut; the last byte always ends the name.
void CopyName(char (&destination)[kFiberNameLength], const char* name) {
    // The copy below brings no terminator, and a shorter name would leave the tail of an older one
    // behind, so the whole field is cleared first. A name of 40 characters keeps its first 31.
    std::memset(destination, 0, sizeof(destination));
    std::memcpy(destination, name, strnlen(name, kFiberNameLength - 1));
}

u64* StackWords(const OrbisFiber* fiber) {
    return static_cast<u64*>(fiber->context_base);
}

// The fiber's frames leave the sanitizer's marks on its stack; the stack as
// a whole belongs to the game, so it is read and filled unchecked.
__attribute__((no_sanitize("address"))) void FillStack(const OrbisFiber* fiber) {
    u64* words = StackWords(fiber);
    // Word 0 is left out because it holds the guard.
    for (u64 index = 1; index < fiber->context_size / sizeof(u64); ++index) {
        words[index] = kFiberStackFill;
    }
}

// The stack grows down towards word 0, so an overflow that writes through the bottom of the stack
// changes the guard.
__attribute__((no_sanitize("address"))) bool GuardIntact(const OrbisFiber* fiber) {
    return StackWords(fiber)[0] == kFiberStackGuard;
}

__attribute__((no_sanitize("address"))) u64 UnusedStackBytes(const OrbisFiber* fiber) {
    const u64* words = StackWords(fiber);
    const u64 count = fiber->context_size / sizeof(u64);
    // Counts pattern words from the low end, where a stack growing down arrives last. With words 1
    // to 10 still filled, the scan stops at 11 and gives 10 * 8 = 80 bytes; an untouched 512-byte
    // stack gives 63 * 8 = 504.
    u64 index = 1;
    while (index < count && words[index] == kFiberStackFill) {
        ++index;
    }
    return (index - 1) * sizeof(u64);
}

// Stores a stack for the fiber: it stays writable whatever the runtime does
// to the pages' protection, starts with the guard word and, when the fiber's
// margin is measured, is filled with the pattern.
__attribute__((no_sanitize("address"))) void SetUpStack(OrbisFiber* fiber, void* base, u64 size) {
    fiber->context_base = base;
    fiber->context_size = size;
    fiber->stack_low = base;
    fiber->stack_high = static_cast<u8*>(base) + size;
    QuarnKeepWritable(base, size, true);
    StackWords(fiber)[0] = kFiberStackGuard;
    // The flag was fixed when the fiber was initialised, so a stack attached later by a run or
    // switch follows that choice and not the current global setting.
    if ((fiber->flags & kFiberFlagContextSizeCheck) != 0) {
        FillStack(fiber);
    }
}

// A context handed to a run or switch of a fiber that has none yet.
s32 AttachContext(OrbisFiber* fiber, void* base, u64 size) {
    // Size 0 is let through here so that it is reported as invalid below. A size of 256 is a range
    // error, 520 is invalid because it is no multiple of 16, and 528 is accepted.
    if (size != 0 && size < kMinContextSize) {
        return ORBIS_FIBER_ERROR_RANGE;
    }
    // A fiber that already has a stack refuses a second one; suspended frames and its resume point
    // may live on the first.
    if (base == nullptr || size == 0 || size % 16 != 0 || fiber->context_base != nullptr) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    SetUpStack(fiber, base, size);
    return 0;
}

[[noreturn]] void Stop(const char* message) {
    // The message is flushed and the cleanup is called explicitly because abort runs no exit
    // handlers.
    std::fputs(message, stderr);
    std::fflush(stderr);
    Common::RunStopCleanup();
    std::abort();
}

// Called before a fiber with its own stack suspends itself.
void CheckStackGuard(const OrbisFiber* fiber) {
    // Memory below the stack may already be overwritten, so the process stops instead of returning
    // an error. An overflow is noticed at the next suspension, not when it happens.
    if (!GuardIntact(fiber)) {
        std::fprintf(stderr, "STOP: fiber stack overflow, size=%llu\n",
                     static_cast<unsigned long long>(fiber->context_size));
        std::fflush(stderr);
        Common::RunStopCleanup();
        std::abort();
    }
}

// The address sanitizer keeps one stack per thread; it is told when the
// thread moves between its own stack and a fiber's. A move within the
// thread's stack (a fiber without a stack of its own) is no move for it.
void BeginStackSwitch([[maybe_unused]] OrbisFiberContext* context,
                      [[maybe_unused]] void** fake_stack, [[maybe_unused]] bool from_thread_stack,
                      [[maybe_unused]] const OrbisFiber* target) {
#if defined(__SANITIZE_ADDRESS__)
    // A null target stands for the thread itself, and a fiber without a stack counts the same.
    const bool to_thread_stack = target == nullptr || target->context_base == nullptr;
    if (from_thread_stack && to_thread_stack) {
        return;
    }
    // Tells the arriving side that a switch was announced, so that EndStackSwitch finishes exactly
    // those that were started.
    context->sanitizer.switching = 1;
    context->sanitizer.from_thread_stack = from_thread_stack ? 1 : 0;
    if (to_thread_stack) {
        // EndStackSwitch recorded these bounds when the run first left the thread's stack, which
        // must happen before any move back to it.
        __sanitizer_start_switch_fiber(fake_stack, context->sanitizer.thread_stack_bottom,
                                       context->sanitizer.thread_stack_size);
    } else {
        __sanitizer_start_switch_fiber(fake_stack, target->stack_low, target->context_size);
    }
#endif
}

// Runs on the stack just arrived at. fake_stack is what that stack saved when it was left, or null
// on a first entry.
void EndStackSwitch([[maybe_unused]] void* fake_stack) {
#if defined(__SANITIZE_ADDRESS__)
    OrbisFiberContext* context = ThreadContext();
    if (context == nullptr || context->sanitizer.switching == 0) {
        return;
    }
    context->sanitizer.switching = 0;
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    // The sanitizer reports the bounds of the stack that was left. They are kept only when that
    // was the thread's, as they are needed for the way back.
    if (context->sanitizer.from_thread_stack != 0) {
        context->sanitizer.thread_stack_bottom = bottom;
        context->sanitizer.thread_stack_size = size;
    }
#endif
}

// Calls the fiber's entry function on a new stack; state_word, when set, is
// the fiber that switched here, made idle once this one runs.
[[noreturn]] void EnterFiber(const OrbisFiber* fiber, u64 arg_on_run, u64 stack_pointer,
                             u32* state_word) {
    // Without the flag both control values are zero and the second argument of sceFiberSwitchEntry
    // is 0, so the zeros are not meant to be loaded.
    const bool default_float = (fiber->flags & kFiberFlagDefaultFloatState) != 0;
    const FiberEntryRecord record{
        .entry = fiber->entry,
        .arg_on_initialize = fiber->arg_on_initialize,
        .arg_on_run = arg_on_run,
        .stack_pointer = stack_pointer,
        .state_word = state_word,
        .fpu_control = default_float ? kDefaultFpuControl : u16{0},
        .pad = 0,
        .mxcsr = default_float ? kDefaultMxcsr : 0u,
    };
    sceFiberSwitchEntry(&record, default_float ? 1 : 0);
}

// The top of the thread's stack below the run's frame: where fibers without
// a stack of their own run.
u64 ThreadStackPointer(const OrbisFiberContext* context) {
    // Rounds down, so the new stack never reaches into the saved frame: an rsp ending in 0x38
    // becomes one ending in 0x30.
    return context->thread_jmp.rsp & ~u64{15};
}

// Continues or starts a fiber that has its own stack.
[[noreturn]] void SwitchToStackFiber(OrbisFiberContext* context, OrbisFiber* target,
                                     u64 arg_on_run, void** fake_stack, bool from_thread_stack) {
    BeginStackSwitch(context, fake_stack, from_thread_stack, target);
    // A resume point means the fiber suspended itself earlier. The jump makes its sceFiberSetJmp
    // return a second time, and Resumed then picks the argument up from the context.
    if (target->resume_point != nullptr) {
        context->arg_on_run_to = arg_on_run;
        sceFiberLongJmp(target->resume_point);
    }
    // A first entry does not pass through Resumed, so the fiber being left is handed over as a
    // state word. Clearing previous keeps a later Resumed from making it idle a second time, when
    // another thread may already be running it.
    u32* state_word = nullptr;
    if (context->previous != nullptr) {
        state_word = &context->previous->state;
        context->previous = nullptr;
    }
    // stack_high is one past the last byte, and 16-byte aligned because base and size are both
    // multiples of 16.
    EnterFiber(target, arg_on_run, reinterpret_cast<u64>(target->stack_high), state_word);
}

// The end of a suspension: the fiber that switched here becomes idle and the
// argument on run is handed over. The fiber may now run on another thread.
s32 Resumed(u64* arg_on_run, void* fake_stack) {
    EndStackSwitch(fake_stack);
    // The slot is read afresh: a context pointer held from before the suspension could belong to
    // another thread's run that has since ended.
    OrbisFiberContext* context = ThreadContext();
    // previous is null when a run, not another fiber, continued this one. Only now has the thread
    // left the previous fiber's stack, so it may be offered to others.
    if (context->previous != nullptr) {
        MakeIdle(context->previous);
        context->previous = nullptr;
    }
    if (arg_on_run != nullptr) {
        *arg_on_run = context->arg_on_run_to;
    }
    return 0;
}

} // namespace

s32 sceFiberInitializeImpl(OrbisFiber* fiber, const char* name, OrbisFiberEntry entry,
                           u64 arg_on_initialize, void* context_base, u64 context_size,
                           const OrbisFiberOptParam* opt_param, u32 flags, u32 sdk_version) {
    // All checks come before the first write, so a refused call leaves the record as it was.
    if (fiber == nullptr || name == nullptr || entry == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    if (!IsAligned(fiber, 8) || !IsAligned(context_base, 16)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    if (opt_param != nullptr && !IsAligned(opt_param, 8)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    if (context_size != 0 && context_size < kMinContextSize) {
        return ORBIS_FIBER_ERROR_RANGE;
    }
    // Base and size must be given together or not at all; neither means a fiber that runs on the
    // thread's stack.
    if (context_size % 16 != 0 || (context_base == nullptr) != (context_size == 0)) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    if (opt_param != nullptr && opt_param->magic != kFiberOptMagic) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    if (sdk_version >= kSdkVersionDefaultFloatState) {
        flags |= kFiberFlagDefaultFloatState;
    }
    // Relaxed order is enough because the switch guards no other data.
    if (g_context_size_check.load(std::memory_order_relaxed) != 0) {
        flags |= kFiberFlagContextSizeCheck;
    }

    CopyName(fiber->name, name);
    fiber->entry = entry;
    fiber->arg_on_initialize = arg_on_initialize;
    fiber->context_base = context_base;
    fiber->context_size = context_size;
    // Makes the first run start at the entry function instead of jumping.
    fiber->resume_point = nullptr;
    fiber->flags = flags;
    if (context_size != 0 && context_size <= kSmallContextSize) {
        std::fputs("Runtime: fiber initialized with small stack\n", stderr);
    }
    fiber->magic_start = kFiberMagicStart;
    fiber->magic_end = kFiberMagicEnd;
    // SetUpStack reads fiber->flags to decide on the fill, so the flags must be stored before
    // this.
    if (context_base != nullptr) {
        SetUpStack(fiber, context_base, context_size);
    } else {
        fiber->stack_low = nullptr;
        fiber->stack_high = nullptr;
    }
    // Comes last so that a thread which takes the fiber finds the other fields written.
    MakeIdle(fiber);
    return 0;
}

s32 sceFiberInitialize(OrbisFiber* fiber, const char* name, OrbisFiberEntry entry,
                       u64 arg_on_initialize, void* context_base, u64 context_size,
                       const OrbisFiberOptParam* opt_param, u32 sdk_version) {
    return sceFiberInitializeImpl(fiber, name, entry, arg_on_initialize, context_base,
                                  context_size, opt_param, 0, sdk_version);
}

s32 sceFiberOptParamInitialize(OrbisFiberOptParam* opt_param) {
    if (opt_param == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    if (!IsAligned(opt_param, 8)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    opt_param->magic = kFiberOptMagic;
    return 0;
}

s32 sceFiberFinalize(OrbisFiber* fiber) {
    if (fiber == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    if (!IsAligned(fiber, 8)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    if (!HasValidMagic(fiber)) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    u32 expected = kFiberStateIdle;
    // Only an idle fiber can be finalized; a running or already finalized one gives the state
    // error. The magic values stay, so a later run fails on the state and not as invalid.
    if (!State(fiber).compare_exchange_strong(expected, kFiberStateFinalized)) {
        return ORBIS_FIBER_ERROR_STATE;
    }
    // Undoes the mark set by SetUpStack, after the state change has ruled out a new run on this
    // stack.
    if (fiber->context_base != nullptr) {
        QuarnKeepWritable(fiber->context_base, fiber->context_size, false);
    }
    return 0;
}

s32 sceFiberRunImpl(OrbisFiber* fiber, void* context_base, u64 context_size, u64 arg_on_run,
                    u64* arg_on_return) {
    if (fiber == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    if (!IsAligned(fiber, 8) || !IsAligned(context_base, 16)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    if (!HasValidMagic(fiber)) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    // A thread has one run at a time; code inside a fiber has to switch instead.
    if (ThreadContext() != nullptr) {
        return ORBIS_FIBER_ERROR_PERMISSION;
    }
    // Either argument alone also goes to AttachContext, so a size without a base is refused and
    // not ignored.
    if (context_base != nullptr || context_size != 0) {
        if (const s32 result = AttachContext(fiber, context_base, context_size); result != 0) {
            return result;
        }
    }
    if (!TakeIdle(fiber)) {
        return ORBIS_FIBER_ERROR_STATE;
    }

    OrbisFiberContext context{};
    void* fake_stack = nullptr;
    context.current = fiber;
    SetThreadContext(&context);
    // Returns 0 when the registers are saved and again, non-zero, when a fiber jumps back to the
    // thread. Both ways out of the block are noreturn, so the code below runs only after such a
    // jump.
    if (sceFiberSetJmp(&context.thread_jmp) == 0) {
        if (fiber->context_base != nullptr) {
            SwitchToStackFiber(&context, fiber, arg_on_run, &fake_stack, true);
        }
        EnterFiber(fiber, arg_on_run, ThreadStackPointer(&context), nullptr);
    }

    // Back on the thread: a fiber returned to it (or its entry returned).
    EndStackSwitch(fake_stack);
    // This need not be the fiber the run began with: if A runs and switches to B, and B returns, B
    // is made idle here while A became idle at the switch.
    OrbisFiber* const returned = context.current;
    context.current = nullptr;
    MakeIdle(returned);
    if (context.force_quit != 0) {
        Stop("STOP: fiber entry returned without yielding\n");
    }
    if (arg_on_return != nullptr) {
        *arg_on_return = context.arg_on_return;
    }
    // The context dies with this frame, and a slot left set would make the thread's next run fail
    // with the permission error.
    SetThreadContext(nullptr);
    return 0;
}

s32 sceFiberRun(OrbisFiber* fiber, u64 arg_on_run, u64* arg_on_return) {
    return sceFiberRunImpl(fiber, nullptr, 0, arg_on_run, arg_on_return);
}

s32 sceFiberSwitchImpl(OrbisFiber* fiber, void* context_base, u64 context_size, u64 arg_on_run,
                       u64* arg_on_run_out) {
    if (fiber == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    if (!IsAligned(fiber, 8) || !IsAligned(context_base, 16)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    if (!HasValidMagic(fiber)) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    OrbisFiberContext* context = ThreadContext();
    if (context == nullptr) {
        return ORBIS_FIBER_ERROR_PERMISSION;
    }
    if (context_base != nullptr || context_size != 0) {
        if (const s32 result = AttachContext(fiber, context_base, context_size); result != 0) {
            return result;
        }
    }
    // A fiber that switches to itself fails here, since its own state is running.
    if (!TakeIdle(fiber)) {
        return ORBIS_FIBER_ERROR_STATE;
    }

    OrbisFiber* const self = context->current;
    const bool self_has_stack = self->context_base != nullptr;
    FiberJmpBuf resume{};
    void* fake_stack = nullptr;
    // A fiber on the thread's stack cannot keep its frames, because the next user of that stack
    // overwrites them. It gets no resume point, this call never returns to it, and its next run
    // begins at its entry.
    if (self_has_stack) {
        if (sceFiberSetJmp(&resume) != 0) {
            return Resumed(arg_on_run_out, fake_stack);
        }
        // The buffer is a local on the fiber's own stack and stays valid while it is suspended. It
        // is stored while the fiber still counts as running, so no other thread can use it early.
        self->resume_point = &resume;
        CheckStackGuard(self);
    }

    // self is only noted here, not made idle: this code still executes on its stack.
    context->previous = self;
    context->current = fiber;
    if (fiber->context_base != nullptr) {
        SwitchToStackFiber(context, fiber, arg_on_run, &fake_stack, !self_has_stack);
    }
    // A target without a stack is always entered afresh, so self's state word goes along directly
    // and previous must not name it as well.
    context->previous = nullptr;
    BeginStackSwitch(context, &fake_stack, !self_has_stack, nullptr);
    EnterFiber(fiber, arg_on_run, ThreadStackPointer(context), &self->state);
}

s32 sceFiberSwitch(OrbisFiber* fiber, u64 arg_on_run, u64* arg_on_run_out) {
    return sceFiberSwitchImpl(fiber, nullptr, 0, arg_on_run, arg_on_run_out);
}

s32 sceFiberReturnToThread(u64 arg_on_return, u64* arg_on_run) {
    OrbisFiberContext* context = ThreadContext();
    if (context == nullptr) {
        return ORBIS_FIBER_ERROR_PERMISSION;
    }
    OrbisFiber* const self = context->current;
    const bool self_has_stack = self->context_base != nullptr;
    FiberJmpBuf resume{};
    void* fake_stack = nullptr;
    // Only a fiber with its own stack can continue after this call; another one starts over when
    // it is next run.
    if (self_has_stack) {
        if (sceFiberSetJmp(&resume) != 0) {
            return Resumed(arg_on_run, fake_stack);
        }
        self->resume_point = &resume;
        CheckStackGuard(self);
    }
    context->arg_on_return = arg_on_return;
    BeginStackSwitch(context, &fake_stack, !self_has_stack, nullptr);
    // Lands behind sceFiberSetJmp in sceFiberRunImpl, which makes this fiber idle from the
    // thread's stack.
    sceFiberLongJmp(&context->thread_jmp);
}

s32 sceFiberGetSelf(OrbisFiber** fiber) {
    if (fiber == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    const OrbisFiberContext* context = ThreadContext();
    if (context == nullptr) {
        return ORBIS_FIBER_ERROR_PERMISSION;
    }
    *fiber = context->current;
    return 0;
}

s32 sceFiberGetInfo(OrbisFiber* fiber, OrbisFiberInfo* info) {
    if (fiber == nullptr || info == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    if (!IsAligned(fiber, 8) || !IsAligned(info, 8)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    // The caller sets size to 128, the size of the structure, before the call.
    if (info->size != sizeof(OrbisFiberInfo) || !HasValidMagic(fiber)) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    info->entry = fiber->entry;
    info->arg_on_initialize = fiber->arg_on_initialize;
    info->context_base = fiber->context_base;
    info->context_size = fiber->context_size;
    CopyName(info->name, fiber->name);
    info->context_size_margin = kNoMargin;
    if ((fiber->flags & kFiberFlagContextSizeCheck) != 0 && fiber->context_base != nullptr) {
        info->context_size_margin = GuardIntact(fiber) ? UnusedStackBytes(fiber) : 0;
    }
    return 0;
}

s32 sceFiberStartContextSizeCheck(u32 flags) {
    if (flags != 0) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    u32 expected = 0;
    // Starting twice without a stop between gives the state error.
    if (!g_context_size_check.compare_exchange_strong(expected, 1)) {
        return ORBIS_FIBER_ERROR_STATE;
    }
    return 0;
}

s32 sceFiberStopContextSizeCheck() {
    u32 expected = 1;
    // Affects later initialisations only; fibers already marked keep reporting a margin.
    if (!g_context_size_check.compare_exchange_strong(expected, 0)) {
        return ORBIS_FIBER_ERROR_STATE;
    }
    return 0;
}

s32 sceFiberRename(OrbisFiber* fiber, const char* name) {
    if (fiber == nullptr || name == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    if (!IsAligned(fiber, 8)) {
        return ORBIS_FIBER_ERROR_ALIGNMENT;
    }
    if (!HasValidMagic(fiber)) {
        return ORBIS_FIBER_ERROR_INVALID;
    }
    CopyName(fiber->name, name);
    return 0;
}

s32 sceFiberGetThreadFramePointerAddress(u64* address) {
    if (address == nullptr) {
        return ORBIS_FIBER_ERROR_NULL;
    }
    const OrbisFiberContext* context = ThreadContext();
    if (context == nullptr) {
        return ORBIS_FIBER_ERROR_PERMISSION;
    }
    *address = context->thread_jmp.rbp;
    return 0;
}

void _sceFiberTerminate(OrbisFiber* fiber, u64 value, OrbisFiberContext* context) {
    // Only the context of the run on this thread has a jump buffer to go back
    // to; whatever else the game hands over is never followed.
    if (context == nullptr || context != ThreadContext()) {
        LOG_ERROR("Lib.Fiber", "context {} is not this thread's run, ignored",
                  fmt::ptr(context));
        return;
    }
    (void)fiber;
    // The fiber is left without a new resume point, and the null fake stack below tells the
    // sanitizer that its frames are given up for good.
    const OrbisFiber* const current = context->current;
    context->arg_on_return = value;
    BeginStackSwitch(context, nullptr, current == nullptr || current->context_base == nullptr,
                     nullptr);
    sceFiberLongJmp(&context->thread_jmp);
}

} // namespace Libraries::Fiber

using namespace Libraries::Fiber;

namespace {

struct FiberExport {
    const char* name;
    const void* address;
};

template <typename Function>
FiberExport Export(const char* name, Function function) {
    return {name, reinterpret_cast<const void*>(function)};
}

} // namespace

// The sanitizer learns of a fiber's first entry from here (sceFiberSwitchEntry
// calls it on the new stack when the runtime is built with it).
extern "C" __attribute__((visibility("hidden"))) void quarn_fiber_entered() {
    // A stack entered for the first time has no saved fake stack to restore, hence null.
    Libraries::Fiber::EndStackSwitch(nullptr);
}

// sceFiberForceQuit comes here instead of jumping when the thread runs no
// fiber: there is no thread jump buffer to continue at, so the call does nothing.
extern "C" __attribute__((visibility("hidden"))) void quarn_fiber_force_quit_outside_run(
    u64 value) {
    LOG_ERROR("Lib.Fiber", "sceFiberForceQuit({:#x}) outside a fiber run, ignored", value);
}

extern "C" const void* runtime_fiber_resolve(const char* name) {
    static const std::array<FiberExport, 15> kExports{
        Export("hVYD7Ou2pCQ#libSceFiber", sceFiberInitialize),
        Export("7+OJIpko9RY#libSceFiber", sceFiberInitializeImpl),
        Export("asjUJJ+aa8s#libSceFiber", sceFiberOptParamInitialize),
        Export("JeNX5F-NzQU#libSceFiber", sceFiberFinalize),
        Export("a0LLrZWac0M#libSceFiber", sceFiberRun),
        Export("PFT2S-tJ7Uk#libSceFiber", sceFiberSwitch),
        Export("p+zLIOg27zU#libSceFiber", sceFiberGetSelf),
        Export("B0ZX2hx9DMw#libSceFiber", sceFiberReturnToThread),
        Export("avfGJ94g36Q#libSceFiber", sceFiberRunImpl),
        Export("ZqhZFuzKT6U#libSceFiber", sceFiberSwitchImpl),
        Export("uq2Y5BFz0PE#libSceFiber", sceFiberGetInfo),
        Export("Lcqty+QNWFc#libSceFiber", sceFiberStartContextSizeCheck),
        Export("Kj4nXMpnM8Y#libSceFiber", sceFiberStopContextSizeCheck),
        Export("JzyT91ucGDc#libSceFiber", sceFiberRename),
        Export("0dy4JtMUcMQ#libSceFiber", sceFiberGetThreadFramePointerAddress),
    };
    if (name == nullptr) {
        return nullptr;
    }
    // The whole string has to match, including the part after '#'; an unknown name gives null.
    for (const FiberExport& entry : kExports) {
        if (std::strcmp(name, entry.name) == 0) {
            return entry.address;
        }
    }
    return nullptr;
}
