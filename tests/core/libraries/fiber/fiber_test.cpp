// The fiber entry points as a game calls them: bound by identifier through
// runtime_fiber_resolve, with records and stacks in the stand-in host's
// guest memory.

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "common/stop_cleanup.h"
#include "common/stop_cleanup_probe.h"
#include "core/host_imports.h"
#include "core/libraries/fiber/fiber.h"
#include "guest_memory.h"

namespace {

using namespace Libraries::Fiber;

// Runs fibers through the public fiber calls and checks what reaches the fiber, what comes back to
// the thread and which state is left behind. A test keeps a Script on its own stack and passes its
// address to NewFiber as the initialise argument; the entry function casts it back and records
// what it saw, and the test reads it once run has returned. An entry must not simply return,
// because that ends the process, which the FiberStops tests provoke in child processes. Some
// entries reuse Script fields for other values, so read a field together with the entry that
// writes it.
constexpr u64 kStackSize = 64 * 1024;
// Fibers initialised with kOldSdk start with the control bits of the thread that runs them, while
// kNewSdk gives them a default floating-point state. NewFiber uses kOldSdk unless told otherwise.
constexpr u32 kOldSdk = 0x1000000;
constexpr u32 kNewSdk = 0x3500000;

// The entry points, typed as the game declares them.
struct FiberCalls {
    // Keep this struct to function pointers only: the resolver test walks it as an array of
    // pointers, so a member of another kind would be read as an entry point.
    decltype(&sceFiberInitialize) initialize;
    decltype(&sceFiberInitializeImpl) initialize_impl;
    decltype(&sceFiberOptParamInitialize) opt_param_initialize;
    decltype(&sceFiberFinalize) finalize;
    decltype(&sceFiberRun) run;
    decltype(&sceFiberSwitch) switch_to;
    decltype(&sceFiberGetSelf) get_self;
    decltype(&sceFiberReturnToThread) return_to_thread;
    decltype(&sceFiberRunImpl) run_impl;
    decltype(&sceFiberSwitchImpl) switch_impl;
    decltype(&sceFiberGetInfo) get_info;
    decltype(&sceFiberStartContextSizeCheck) start_size_check;
    decltype(&sceFiberStopContextSizeCheck) stop_size_check;
    decltype(&sceFiberRename) rename;
    decltype(&sceFiberGetThreadFramePointerAddress) get_frame_pointer;
};

// The pointer type is deduced from the member, so the compiler cannot tell when an identifier is
// paired with the wrong member. An identifier the resolver does not know leaves the member null.
template <typename Function>
void Bind(Function& function, const char* id) {
    function = reinterpret_cast<Function>(runtime_fiber_resolve(id));
}

FiberCalls ResolveCalls() {
    FiberCalls calls{};
    Bind(calls.initialize, "hVYD7Ou2pCQ#libSceFiber");
    Bind(calls.initialize_impl, "7+OJIpko9RY#libSceFiber");
    Bind(calls.opt_param_initialize, "asjUJJ+aa8s#libSceFiber");
    Bind(calls.finalize, "JeNX5F-NzQU#libSceFiber");
    Bind(calls.run, "a0LLrZWac0M#libSceFiber");
    Bind(calls.switch_to, "PFT2S-tJ7Uk#libSceFiber");
    Bind(calls.get_self, "p+zLIOg27zU#libSceFiber");
    Bind(calls.return_to_thread, "B0ZX2hx9DMw#libSceFiber");
    Bind(calls.run_impl, "avfGJ94g36Q#libSceFiber");
    Bind(calls.switch_impl, "ZqhZFuzKT6U#libSceFiber");
    Bind(calls.get_info, "uq2Y5BFz0PE#libSceFiber");
    Bind(calls.start_size_check, "Lcqty+QNWFc#libSceFiber");
    Bind(calls.stop_size_check, "Kj4nXMpnM8Y#libSceFiber");
    Bind(calls.rename, "JzyT91ucGDc#libSceFiber");
    Bind(calls.get_frame_pointer, "0dy4JtMUcMQ#libSceFiber");
    return calls;
}

// The table is resolved on first use and then shared. Initialisation of a local static is
// thread-safe, which matters because some tests call this from several threads and from inside
// fibers.
const FiberCalls& Calls() {
    static const FiberCalls calls = ResolveCalls();
    return calls;
}

template <typename T>
T* GuestNew(u64 size = sizeof(T), u64 alignment = 16) {
    // Called before each allocation so that a test works alone or in any order; it therefore has
    // to succeed again when the memory is already mapped.
    EXPECT_TRUE(Host::MapGuestMemory());
    const u64 address = Host::AllocateGuest(size, alignment);
    EXPECT_NE(address, 0u);
    // Tests rely on the zero fill: a record has no magic until the runtime writes one, so a magic
    // found later was put there by the call under test.
    std::memset(reinterpret_cast<void*>(address), 0, size);
    return reinterpret_cast<T*>(address);
}

void* GuestStack(u64 size = kStackSize) {
    return GuestNew<u8>(size, 0x1000);
}

// The state is a plain field that another thread's run may change, so it is read through
// atomic_ref instead of directly.
u32 StateOf(OrbisFiber* fiber) {
    return std::atomic_ref<u32>(fiber->state).load();
}

// What the entry functions below saw and do; one per test, through the
// argument on initialise.
struct Script {
    u64 arg_on_initialize = 0;
    u64 arg_on_run = 0;
    u64 resumed_with = 0;
    // Starts at -1 so that a test expecting 0 also proves that the call was made and came back.
    s32 result = -1;
    // Usually the state of another fiber, but RunInsideRun keeps the error from finalize here and
    // RecordFloatState the x87 control word.
    u32 other_state = 0;
    // Not always the fiber that owns the script: for ReturnAtOnce it is the fiber that switched to
    // it.
    OrbisFiber* self = nullptr;
    OrbisFiber* other = nullptr;
    std::thread::id thread;
    int entries = 0;
};

// Reverses the cast made in NewFiber. The script lives in the test's frame, so it has to outlive
// each run of the fiber that points to it.
Script* ScriptOf(u64 arg) {
    return reinterpret_cast<Script*>(arg);
}

// The stack pointer a fiber entry starts with, taken before any push.
extern "C" u64 g_probe_stack_pointer;
// C linkage keeps the symbol name unmangled, so the assembly below can refer to it by this name.
u64 g_probe_stack_pointer = 0;
extern "C" void FiberStackProbe(u64, u64);
extern "C" void FiberStackProbeBody(u64 arg_on_initialize, u64 arg_on_run) {
    Script* script = ScriptOf(arg_on_initialize);
    script->arg_on_initialize = arg_on_initialize;
    script->arg_on_run = arg_on_run;
    // Leaves the fiber for good in these tests, as nobody runs it again. Falling off the end
    // instead would return from the entry and stop the process.
    Calls().return_to_thread(0, nullptr);
}
// Stores the stack pointer before anything is pushed, then jumps instead of calling. A call would
// push a return address and move the stack, whereas the jump leaves both argument registers and
// the stack just as the entry received them for the body.
asm(R"(
    .text
    .globl FiberStackProbe
    .type FiberStackProbe, @function
FiberStackProbe:
    movq %rsp, g_probe_stack_pointer(%rip)
    jmp FiberStackProbeBody
    .size FiberStackProbe, . - FiberStackProbe
)");

// Returns to the thread with 5, then once more with the argument it was
// resumed with plus one.
void YieldTwice(u64 arg, u64 arg_on_run) {
    Script* script = ScriptOf(arg);
    script->arg_on_run = arg_on_run;
    ++script->entries;
    u64 resumed = 0;
    // Suspends here. The call returns, and resumed is filled, only when the fiber is run again: a
    // second run with 9 puts 9 in resumed, and the last line then returns 10.
    script->result = Calls().return_to_thread(5, &resumed);
    script->resumed_with = resumed;
    // Read after the resume, so it names the thread of the second run, not the one that started
    // the fiber.
    script->thread = std::this_thread::get_id();
    Calls().return_to_thread(resumed + 1, nullptr);
}

// Switches to the script's other fiber, then returns to the thread with what
// it was resumed with.
void SwitchToOther(u64 arg, u64 arg_on_run) {
    Script* script = ScriptOf(arg);
    ++script->entries;
    script->arg_on_run = arg_on_run;
    u64 resumed = 0;
    // The switch stays pending until someone runs or switches to this fiber again. A fiber without
    // its own stack never gets past this line, since its next run starts at the entry.
    script->result = Calls().switch_to(script->other, 3, &resumed);
    script->resumed_with = resumed;
    Calls().return_to_thread(resumed, nullptr);
}

// The target of SwitchToOther: records the switching fiber's state once it
// runs, then returns to the thread.
void ReturnAtOnce(u64 arg, u64 arg_on_run) {
    Script* script = ScriptOf(arg);
    ++script->entries;
    script->arg_on_run = arg_on_run;
    script->other_state = StateOf(script->self);
    // The factor of ten shows which fiber answered: the 3 sent by SwitchToOther reaches the thread
    // as 30.
    Calls().return_to_thread(arg_on_run * 10, nullptr);
}

class Fibers : public testing::Test {
protected:
    // Initialises a zeroed record whose argument is the script's address. Without an own stack it
    // passes a null base together with size 0, because giving only one of the two is refused. A
    // failed initialise is reported but the fiber is still returned.
    OrbisFiber* NewFiber(OrbisFiberEntry entry, Script& script, bool own_stack,
                         u32 sdk_version = kOldSdk, const char* name = "fiber") {
        OrbisFiber* fiber = GuestNew<OrbisFiber>();
        void* stack = own_stack ? GuestStack() : nullptr;
        EXPECT_EQ(Calls().initialize(fiber, name, entry, reinterpret_cast<u64>(&script), stack,
                                     own_stack ? kStackSize : 0, nullptr, sdk_version),
                  0);
        return fiber;
    }
};

TEST_F(Fibers, ResolverKnowsEveryEntryPointByItsWholeName) {
    const FiberCalls calls = ResolveCalls();
    // Views the struct as an array of pointers: 15 members of 8 bytes make 120 bytes and so 15
    // checks. A failure prints the index, which counts members in declaration order.
    const void* const* pointers = reinterpret_cast<const void* const*>(&calls);
    for (std::size_t index = 0; index < sizeof(calls) / sizeof(void*); ++index) {
        EXPECT_NE(pointers[index], nullptr) << index;
    }
    // The identifier alone is not enough, and neither is a library name that merely begins with
    // the right one. A null name gives null instead of a crash.
    EXPECT_EQ(runtime_fiber_resolve("hVYD7Ou2pCQ"), nullptr);
    EXPECT_EQ(runtime_fiber_resolve("hVYD7Ou2pCQ#libSceFiberX"), nullptr);
    EXPECT_EQ(runtime_fiber_resolve(nullptr), nullptr);
    EXPECT_EQ(runtime_fiber_resolve("a0LLrZWac0M#libSceFiber"),
              reinterpret_cast<const void*>(&sceFiberRun));
}

TEST_F(Fibers, EntryStartsAtTheStackTopWithBothArguments) {
    Script script;
    OrbisFiber* fiber = NewFiber(FiberStackProbe, script, true);
    ASSERT_EQ(Calls().run(fiber, 7, nullptr), 0);
    EXPECT_EQ(script.arg_on_initialize, reinterpret_cast<u64>(&script));
    EXPECT_EQ(script.arg_on_run, 7u);
    // The entry sees the stack as if it had been called: under the x86-64 System V convention the
    // stack pointer is 8 below a 16-byte boundary there, where the return address would lie.
    EXPECT_EQ(g_probe_stack_pointer, reinterpret_cast<u64>(fiber->stack_high) - 8);
    EXPECT_EQ(StateOf(fiber), kFiberStateIdle);
}

TEST_F(Fibers, ArgumentsTravelBothWaysThroughRunAndReturn) {
    Script script;
    OrbisFiber* fiber = NewFiber(YieldTwice, script, true);
    u64 returned = 0;
    ASSERT_EQ(Calls().run(fiber, 1, &returned), 0);
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(StateOf(fiber), kFiberStateIdle);
    // Resumes inside return_to_thread instead of entering again, which is why entries stays at 1
    // and the thread gets 9 + 1 = 10.
    ASSERT_EQ(Calls().run(fiber, 9, &returned), 0);
    EXPECT_EQ(script.result, 0);
    EXPECT_EQ(script.resumed_with, 9u);
    EXPECT_EQ(returned, 10u);
    EXPECT_EQ(script.entries, 1);
}

TEST_F(Fibers, FiberWithoutAStackStartsAgainAtItsEntry) {
    Script script;
    OrbisFiber* fiber = NewFiber(YieldTwice, script, false);
    u64 returned = 0;
    ASSERT_EQ(Calls().run(fiber, 1, &returned), 0);
    EXPECT_EQ(returned, 5u);
    ASSERT_EQ(Calls().run(fiber, 2, &returned), 0);
    // A resumed fiber would have answered 2 + 1 = 3. Getting 5 again shows that the entry ran from
    // its beginning, with the new argument 2.
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(script.entries, 2);
    EXPECT_EQ(script.arg_on_run, 2u);
}

// A runs and switches to B; B returns to the thread. A became idle when B
// started, B when the thread took over; A continues after its switch.
TEST_F(Fibers, SwitchedAwayFiberContinuesAfterItsSwitch) {
    for (const bool own_stacks : {true, false}) {
        SCOPED_TRACE(own_stacks ? "own stacks" : "thread stack");
        Script a_script;
        Script b_script;
        OrbisFiber* a = NewFiber(SwitchToOther, a_script, own_stacks);
        OrbisFiber* b = NewFiber(ReturnAtOnce, b_script, own_stacks);
        a_script.other = b;
        b_script.self = a;
        u64 returned = 0;
        // A receives 1 and hands 3 to B, and B's return ends the run that the thread began with A.
        // The thread therefore gets B's 30, although it never ran B itself.
        ASSERT_EQ(Calls().run(a, 1, &returned), 0);
        EXPECT_EQ(b_script.arg_on_run, 3u);
        EXPECT_EQ(b_script.other_state, kFiberStateIdle);
        EXPECT_EQ(returned, 30u);
        EXPECT_EQ(StateOf(a), kFiberStateIdle);
        EXPECT_EQ(StateOf(b), kFiberStateIdle);

        // With its own stack A comes back from its pending switch holding 8 and returns that to
        // the thread; B is not involved this time.
        ASSERT_EQ(Calls().run(a, 8, &returned), 0);
        if (own_stacks) {
            EXPECT_EQ(a_script.entries, 1);
            EXPECT_EQ(a_script.result, 0);
            EXPECT_EQ(a_script.resumed_with, 8u);
            EXPECT_EQ(returned, 8u);
        } else {
            // Without a stack A cannot be resumed: it starts again and
            // switches to B once more.
            EXPECT_EQ(a_script.entries, 2);
            EXPECT_EQ(a_script.arg_on_run, 8u);
            // The 8 only reaches A's entry. A again hands 3 to B, so the thread sees 30 as before.
            EXPECT_EQ(returned, 30u);
        }
    }
}

// Switching back to a suspended fiber resumes it inside its pending switch.
void PingPong(u64 arg, u64 arg_on_run) {
    Script* script = ScriptOf(arg);
    u64 value = arg_on_run;
    for (int round = 0; round < 3; ++round) {
        ++script->entries;
        // The argument value + 1 is computed before the call, and the same variable is overwritten
        // on resume with what the other fiber sent, so each hand-over raises the number by one.
        script->result = Calls().switch_to(script->other, value + 1, &value);
        // A refused switch returns at once with an error. Leaving the loop keeps that error in
        // result instead of letting a later round overwrite it.
        if (script->result != 0) {
            break;
        }
    }
    Calls().return_to_thread(value, nullptr);
}

TEST_F(Fibers, TwoFibersSwitchBackAndForthHandingArguments) {
    Script a_script;
    Script b_script;
    OrbisFiber* a = NewFiber(PingPong, a_script, true);
    OrbisFiber* b = NewFiber(PingPong, b_script, true);
    a_script.other = b;
    b_script.other = a;
    u64 returned = 0;
    ASSERT_EQ(Calls().run(a, 0, &returned), 0);
    // a: 0 -> b gets 1 -> a gets 2 -> b 3 -> a 4 -> b 5 -> a 6; a leaves with 6.
    EXPECT_EQ(a_script.result, 0);
    // Set by the first two switches of b. Its third one, which handed 6 to a, has not returned, so
    // this says nothing about that call.
    EXPECT_EQ(b_script.result, 0);
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(a_script.entries, 3);
    EXPECT_EQ(b_script.entries, 3);
    EXPECT_EQ(StateOf(a), kFiberStateIdle);
    // b is still suspended in its switch: idle, resumable.
    EXPECT_EQ(StateOf(b), kFiberStateIdle);
}

TEST_F(Fibers, AFiberCarriesOnOnAnotherThread) {
    Script script;
    OrbisFiber* fiber = NewFiber(YieldTwice, script, true);
    u64 returned = 0;
    ASSERT_EQ(Calls().run(fiber, 1, &returned), 0);
    // The lambda writes returned from the other thread; the join below makes it safe for this
    // thread to read the value afterwards.
    std::thread other([&] { EXPECT_EQ(Calls().run(fiber, 20, &returned), 0); });
    // Has to be taken before the join, because a joined std::thread no longer has an id to compare
    // with.
    const std::thread::id other_id = other.get_id();
    other.join();
    EXPECT_EQ(script.thread, other_id);
    EXPECT_EQ(script.resumed_with, 20u);
    EXPECT_EQ(returned, 21u);
}

TEST_F(Fibers, RunOnAStackGivenAtRunTime) {
    Script script;
    OrbisFiber* fiber = NewFiber(FiberStackProbe, script, false);
    void* stack = GuestStack();
    // The sizes reach different checks: 256 is too small, while 520 passes the range check and
    // fails a later one. 520 is not a multiple of 16. None of the refused calls attaches a stack,
    // so the valid run below still works.
    EXPECT_EQ(Calls().run_impl(fiber, stack, 256, 0, nullptr), ORBIS_FIBER_ERROR_RANGE);
    EXPECT_EQ(Calls().run_impl(fiber, stack, 520, 0, nullptr), ORBIS_FIBER_ERROR_INVALID);
    EXPECT_EQ(Calls().run_impl(fiber, nullptr, kStackSize, 0, nullptr), ORBIS_FIBER_ERROR_INVALID);
    ASSERT_EQ(Calls().run_impl(fiber, stack, kStackSize, 4, nullptr), 0);
    EXPECT_EQ(g_probe_stack_pointer, reinterpret_cast<u64>(stack) + kStackSize - 8);
    // The stack given at run time is stored in the record and stays with the fiber after the run,
    // which is why a second stack is then refused.
    EXPECT_EQ(fiber->context_base, stack);
    // A fiber has one stack only.
    EXPECT_EQ(Calls().run_impl(fiber, GuestStack(), kStackSize, 0, nullptr),
              ORBIS_FIBER_ERROR_INVALID);
}

// One call to initialize. The offsets are bytes added to correctly aligned addresses, so 0 means
// aligned, and an expected value of 0 means the record must also carry its start magic afterwards.
struct InitCase {
    const char* label;
    bool null_fiber;
    bool null_name;
    bool null_entry;
    u64 fiber_offset;
    u64 base_offset;
    bool has_base;
    u64 size;
    s32 expected;
};

// Entry for fibers that are only initialised or must be refused. Its address also serves as a
// known value for the entry field in the information record.
void NeverRuns(u64, u64) {
    ADD_FAILURE() << "entry ran";
}

TEST_F(Fibers, InitialisationChecksInOrder) {
    // Some cases break two rules to pin the order of the checks. The null entry comes with a
    // misaligned fiber and must give the null error; the misaligned base comes with size 256 and
    // must give the alignment error, not the range error. Sizes 520 and 4112 differ in that 4112 =
    // 257 * 16.
    const InitCase cases[] = {
        {"null fiber", true, false, false, 0, 0, true, 4096, ORBIS_FIBER_ERROR_NULL},
        {"null name", false, true, false, 0, 0, true, 4096, ORBIS_FIBER_ERROR_NULL},
        {"null entry", false, false, true, 4, 0, true, 4096, ORBIS_FIBER_ERROR_NULL},
        {"fiber misaligned", false, false, false, 4, 0, true, 4096, ORBIS_FIBER_ERROR_ALIGNMENT},
        {"base misaligned", false, false, false, 0, 8, true, 256, ORBIS_FIBER_ERROR_ALIGNMENT},
        {"size 256", false, false, false, 0, 0, true, 256, ORBIS_FIBER_ERROR_RANGE},
        {"size 520", false, false, false, 0, 0, true, 520, ORBIS_FIBER_ERROR_INVALID},
        {"base without size", false, false, false, 0, 0, true, 0, ORBIS_FIBER_ERROR_INVALID},
        {"size without base", false, false, false, 0, 0, false, 4096, ORBIS_FIBER_ERROR_INVALID},
        {"size 4112", false, false, false, 0, 0, true, 4112, 0},
    };
    for (const InitCase& test : cases) {
        SCOPED_TRACE(test.label);
        // The 16 spare bytes keep the whole record inside the allocation when the case shifts it
        // by 4.
        u8* record = GuestNew<u8>(sizeof(OrbisFiber) + 16);
        auto* fiber = reinterpret_cast<OrbisFiber*>(record + test.fiber_offset);
        u8* stack = static_cast<u8*>(GuestStack());
        EXPECT_EQ(Calls().initialize(test.null_fiber ? nullptr : fiber,
                                     test.null_name ? nullptr : "name",
                                     test.null_entry ? nullptr : NeverRuns, 0,
                                     test.has_base ? stack + test.base_offset : nullptr, test.size,
                                     nullptr, kOldSdk),
                  test.expected);
        // Copied as bytes, because the shifted record is not a properly aligned OrbisFiber. The
        // null fiber case reads the untouched record here.
        u32 magic = 0;
        std::memcpy(&magic, record + test.fiber_offset, sizeof(magic));
        // A refused call must not leave a record that looks initialised. The memory was zeroed, so
        // a magic can only come from this call.
        EXPECT_EQ(magic == kFiberMagicStart, test.expected == 0);
    }
}

TEST_F(Fibers, SmallStackIsNotedAndAccepted) {
    for (const u64 size : {u64{4096}, u64{4112}}) {
        OrbisFiber* fiber = GuestNew<OrbisFiber>();
        // Capturing must end before the next round starts it again, so the captured text is
        // fetched before anything else is checked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Calls().initialize(fiber, "small", NeverRuns, 0, GuestStack(), size, nullptr,
                                     kOldSdk),
                  0);
        const std::string err = testing::internal::GetCapturedStderr();
        const bool noted = err.find("Runtime: fiber initialized with small stack\n") !=
                           std::string::npos;
        // Pins the limit of the note: 4096 bytes still count as small, and 4112, the next multiple
        // of 16, no longer do.
        EXPECT_EQ(noted, size == 4096) << size;
        // Initialise writes the guard into the lowest word of the stack. The stack grows
        // downwards, so an overflow reaches this word before it leaves the area.
        EXPECT_EQ(*static_cast<u64*>(fiber->context_base), kFiberStackGuard);
    }
}

TEST_F(Fibers, OptionRecordNeedsItsMagic) {
    auto* opt = GuestNew<OrbisFiberOptParam>();
    OrbisFiber* fiber = GuestNew<OrbisFiber>();
    EXPECT_EQ(Calls().opt_param_initialize(nullptr), ORBIS_FIBER_ERROR_NULL);
    EXPECT_EQ(Calls().opt_param_initialize(reinterpret_cast<OrbisFiberOptParam*>(
                  reinterpret_cast<u8*>(opt) + 4)),
              ORBIS_FIBER_ERROR_ALIGNMENT);
    // A wrong magic is refused even though the rest of the call is valid. The refusal does not
    // spoil the fiber record, as the same one is initialised once the option record is right.
    opt->magic = 0x12345678;
    EXPECT_EQ(Calls().initialize(fiber, "opt", NeverRuns, 0, nullptr, 0, opt, kOldSdk),
              ORBIS_FIBER_ERROR_INVALID);
    ASSERT_EQ(Calls().opt_param_initialize(opt), 0);
    EXPECT_EQ(opt->magic, kFiberOptMagic);
    EXPECT_EQ(Calls().initialize(fiber, "opt", NeverRuns, 0, nullptr, 0, opt, kOldSdk), 0);
}

TEST_F(Fibers, NamesKeepThirtyOneCharacters) {
    const std::string name31(31, 'n');
    // Built in place: GCC 12 misreads the move out of a temporary string's
    // concatenation as an overread of the temporary.
    const std::string name40 = std::string(31, 'm').append("123456789");
    Script script;
    OrbisFiber* fiber = NewFiber(NeverRuns, script, false, kOldSdk, name40.c_str());
    auto* info = GuestNew<OrbisFiberInfo>();
    // The caller has to fill in the size before get_info; the call refuses a record with a wrong
    // one.
    info->size = sizeof(OrbisFiberInfo);
    ASSERT_EQ(Calls().get_info(fiber, info), 0);
    // The name of 40 characters is cut after 31, so the nine digits disappear and no error is
    // given.
    EXPECT_EQ(std::string(info->name), name40.substr(0, 31));
    ASSERT_EQ(Calls().rename(fiber, name31.c_str()), 0);
    EXPECT_EQ(std::string(fiber->name), name31);
    EXPECT_EQ(fiber->name[31], '\0');
    EXPECT_EQ(Calls().rename(fiber, nullptr), ORBIS_FIBER_ERROR_NULL);
    // Breaks only the end magic, the sign of a record overwritten from behind. Both calls must
    // notice it although the start magic is intact.
    fiber->magic_end = 0;
    EXPECT_EQ(Calls().rename(fiber, "x"), ORBIS_FIBER_ERROR_INVALID);
    EXPECT_EQ(Calls().get_info(fiber, info), ORBIS_FIBER_ERROR_INVALID);
}

TEST_F(Fibers, InformationRecordIsChecked) {
    Script script;
    OrbisFiber* fiber = NewFiber(NeverRuns, script, true);
    auto* info = GuestNew<OrbisFiberInfo>();
    EXPECT_EQ(Calls().get_info(nullptr, info), ORBIS_FIBER_ERROR_NULL);
    EXPECT_EQ(Calls().get_info(fiber, nullptr), ORBIS_FIBER_ERROR_NULL);
    info->size = 64;
    EXPECT_EQ(Calls().get_info(fiber, info), ORBIS_FIBER_ERROR_INVALID);
    info->size = sizeof(OrbisFiberInfo);
    // A pattern in the reserved bytes shows that get_info leaves them alone; zeros would not
    // reveal a write of zeros.
    std::memset(info->reserved, 0xab, sizeof(info->reserved));
    ASSERT_EQ(Calls().get_info(fiber, info), 0);
    EXPECT_EQ(info->entry, &NeverRuns);
    EXPECT_EQ(info->arg_on_initialize, reinterpret_cast<u64>(&script));
    EXPECT_EQ(info->context_base, fiber->context_base);
    EXPECT_EQ(info->context_size, kStackSize);
    // All bits set means that no margin was measured, because the size check was off when this
    // fiber was initialised.
    EXPECT_EQ(info->context_size_margin, ~0ULL);
    EXPECT_EQ(info->reserved[0], 0xab);
}

// Calls that need a run from a plain thread, and a run inside a run.
void RunInsideRun(u64 arg, u64) {
    Script* script = ScriptOf(arg);
    // A run within a run is refused, so the call returns here and the other fiber's entry is never
    // entered.
    script->result = Calls().run(script->other, 0, nullptr);
    OrbisFiber* self = nullptr;
    EXPECT_EQ(Calls().get_self(&self), 0);
    script->self = self;
    // The error is stored through a cast to u32 and cast back by the test before it is compared.
    script->other_state = static_cast<u32>(Calls().finalize(self));
    Calls().return_to_thread(0, nullptr);
}

TEST_F(Fibers, CallsNeedTheRightSideOfARun) {
    Script script;
    OrbisFiber* fiber = NewFiber(RunInsideRun, script, true);
    Script other_script;
    script.other = NewFiber(NeverRuns, other_script, false);
    OrbisFiber* self = nullptr;
    u64 frame = 0;
    EXPECT_EQ(Calls().switch_to(fiber, 0, nullptr), ORBIS_FIBER_ERROR_PERMISSION);
    EXPECT_EQ(Calls().get_self(&self), ORBIS_FIBER_ERROR_PERMISSION);
    // The null check comes first: outside a run a valid pointer gives the permission error, but a
    // null one gives the null error.
    EXPECT_EQ(Calls().get_self(nullptr), ORBIS_FIBER_ERROR_NULL);
    EXPECT_EQ(Calls().return_to_thread(0, nullptr), ORBIS_FIBER_ERROR_PERMISSION);
    EXPECT_EQ(Calls().get_frame_pointer(&frame), ORBIS_FIBER_ERROR_PERMISSION);
    EXPECT_EQ(Calls().get_frame_pointer(nullptr), ORBIS_FIBER_ERROR_NULL);

    ASSERT_EQ(Calls().run(fiber, 0, nullptr), 0);
    EXPECT_EQ(script.result, ORBIS_FIBER_ERROR_PERMISSION);
    EXPECT_EQ(script.self, fiber);
    // Finalising a running fiber is refused.
    EXPECT_EQ(static_cast<s32>(script.other_state), ORBIS_FIBER_ERROR_STATE);
    // The refused nested run must not have claimed its target; a fiber left marked as running
    // could not be run again.
    EXPECT_EQ(StateOf(script.other), kFiberStateIdle);
}

// Each fiber reports the thread's frame pointer, then hands over to the next.
void ReportFramePointer(u64 arg, u64) {
    Script* script = ScriptOf(arg);
    // The frame pointer is stored in resumed_with, which this entry does not need for its usual
    // purpose.
    script->result = Calls().get_frame_pointer(&script->resumed_with);
    if (script->other != nullptr) {
        // The last fiber in the chain returns straight to the thread, so a fiber that switched
        // away here stays suspended in this call.
        Calls().switch_to(script->other, 0, nullptr);
    }
    Calls().return_to_thread(0, nullptr);
}

TEST_F(Fibers, ThreadFramePointerIsTheOneOfTheRunsStart) {
    Script first;
    Script second;
    OrbisFiber* a = NewFiber(ReportFramePointer, first, true);
    first.other = NewFiber(ReportFramePointer, second, true);
    ASSERT_EQ(Calls().run(a, 0, nullptr), 0);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(second.result, 0);
    // Saved when the run began, not where each fiber stands.
    EXPECT_EQ(first.resumed_with, second.resumed_with);
    // The pointer belongs to the thread that called run, so it must lie outside the range from
    // stack_low up to, but not including, stack_high.
    EXPECT_FALSE(first.resumed_with >= reinterpret_cast<u64>(a->stack_low) &&
                 first.resumed_with < reinterpret_cast<u64>(a->stack_high));
}

TEST_F(Fibers, FinalisedFibersNoLongerRun) {
    Script script;
    OrbisFiber* fiber = NewFiber(YieldTwice, script, true);
    EXPECT_EQ(Calls().finalize(nullptr), ORBIS_FIBER_ERROR_NULL);
    ASSERT_EQ(Calls().finalize(fiber), 0);
    EXPECT_EQ(StateOf(fiber), kFiberStateFinalized);
    EXPECT_EQ(Calls().run(fiber, 0, nullptr), ORBIS_FIBER_ERROR_STATE);
    EXPECT_EQ(Calls().finalize(fiber), ORBIS_FIBER_ERROR_STATE);
    // The record is now both finalised and broken. The answer changes from the state error to the
    // invalid error, so the magic is checked before the state.
    fiber->magic_start = 0;
    EXPECT_EQ(Calls().run(fiber, 0, nullptr), ORBIS_FIBER_ERROR_INVALID);
}

// Two threads run the same idle fiber at once: one wins, the other finds it
// running. The winner's fiber returns only once the loser has its answer.
std::atomic<int> g_race_answers{0};

void WaitForRaceAnswer(u64, u64) {
    // Keeps the fiber running until the loser has been refused. Without this wait the winner could
    // finish before the other thread calls run, and both calls would succeed.
    while (g_race_answers.load() == 0) {
        std::this_thread::yield();
    }
    Calls().return_to_thread(0, nullptr);
}

TEST_F(Fibers, TwoThreadsRacingForOneFiberOneLoses) {
    for (int round = 0; round < 20; ++round) {
        Script script;
        // Even rounds use a stack of the fiber's own, odd rounds the thread's, so both ways of
        // starting are raced.
        OrbisFiber* fiber = NewFiber(WaitForRaceAnswer, script, round % 2 == 0);
        // Has to be reset before the threads start, or the answer left by the previous round would
        // let the fiber return at once.
        g_race_answers = 0;
        // Releases both threads together to make the two calls overlap as closely as possible.
        std::barrier start{2};
        s32 results[2] = {-1, -1};
        auto runner = [&](int index) {
            start.arrive_and_wait();
            results[index] = Calls().run(fiber, 0, nullptr);
            if (results[index] != 0) {
                g_race_answers = 1;
            }
        };
        std::thread first(runner, 0);
        std::thread second(runner, 1);
        first.join();
        second.join();
        // The error codes are negative as s32, so the smaller result is the loser's error and the
        // larger is the winner's 0, whichever thread won.
        EXPECT_EQ(std::min(results[0], results[1]), ORBIS_FIBER_ERROR_STATE);
        EXPECT_EQ(std::max(results[0], results[1]), 0);
        EXPECT_EQ(StateOf(fiber), kFiberStateIdle);
    }
}

TEST_F(Fibers, ContextSizeCheckSwitch) {
    // A refused start does not switch the check on, since the start that follows succeeds. The
    // test ends with the check off again, so fibers initialised by later tests are not affected.
    EXPECT_EQ(Calls().start_size_check(1), ORBIS_FIBER_ERROR_INVALID);
    EXPECT_EQ(Calls().start_size_check(0), 0);
    EXPECT_EQ(Calls().start_size_check(0), ORBIS_FIBER_ERROR_STATE);
    EXPECT_EQ(Calls().stop_size_check(), 0);
    EXPECT_EQ(Calls().stop_size_check(), ORBIS_FIBER_ERROR_STATE);
}

// Uses about half a kilobyte of its stack, then returns to the thread.
void UseSomeStack(u64 arg, u64) {
    volatile u8 buffer[512];
    for (u8& byte : const_cast<u8(&)[512]>(buffer)) {
        byte = 1;
    }
    Calls().return_to_thread(buffer[0], nullptr);
}

TEST_F(Fibers, MarginsShowTheStackNeverUsed) {
    Script script;
    OrbisFiber* unchecked = NewFiber(UseSomeStack, script, true);
    // The check applies to fibers initialised while it is on. The order here is therefore the
    // test: unchecked is made before the start, the other two between start and stop, and checked
    // keeps its flag after the stop.
    ASSERT_EQ(Calls().start_size_check(0), 0);
    OrbisFiber* checked = NewFiber(UseSomeStack, script, true);
    OrbisFiber* stackless = NewFiber(UseSomeStack, script, false);
    ASSERT_EQ(Calls().stop_size_check(), 0);
    EXPECT_NE(checked->flags & kFiberFlagContextSizeCheck, 0u);
    EXPECT_EQ(unchecked->flags & kFiberFlagContextSizeCheck, 0u);

    auto* info = GuestNew<OrbisFiberInfo>();
    info->size = sizeof(OrbisFiberInfo);
    ASSERT_EQ(Calls().get_info(checked, info), 0);
    // Before the first run the whole stack counts as unused except the 8-byte guard: 65536 - 8 =
    // 65528.
    EXPECT_EQ(info->context_size_margin, kStackSize - 8);
    for (OrbisFiber* fiber : {checked, unchecked, stackless}) {
        ASSERT_EQ(Calls().run(fiber, 0, nullptr), 0);
    }
    ASSERT_EQ(Calls().get_info(checked, info), 0);
    // The 512-byte buffer must show in the margin, which falls below 65024. The lower bound of
    // 57344 allows up to 8 KiB for the buffer, call frames and whatever else the run puts on the
    // stack.
    EXPECT_LT(info->context_size_margin, kStackSize - 512);
    EXPECT_GT(info->context_size_margin, kStackSize - 8 * 1024);
    // The margin is counted in whole 8-byte words.
    EXPECT_EQ(info->context_size_margin % 8, 0u);
    for (OrbisFiber* fiber : {unchecked, stackless}) {
        ASSERT_EQ(Calls().get_info(fiber, info), 0);
        EXPECT_EQ(info->context_size_margin, ~0ULL);
    }
    *static_cast<u64*>(checked->context_base) = 0;
    ASSERT_EQ(Calls().get_info(checked, info), 0);
    // With the guard word overwritten the stack counts as used down to its end, whatever lies
    // above it.
    EXPECT_EQ(info->context_size_margin, 0u);
}

// Floating-point state: the default state with newer SDKs, and the status
// flags that survive a resume while the control bits come from the context.
constexpr u32 kMxcsrFlags = 0x3f;
// Both rounding-control bits of MXCSR, 13 and 14. Added to the default 0x1f80 they give 0x7f80.
constexpr u32 kRoundTowardZero = 0x6000;

void RecordFloatState(u64 arg, u64) {
    Script* script = ScriptOf(arg);
    u16 control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    // MXCSR is kept in arg_on_run and the x87 control word in other_state, so the test can read
    // both after the run.
    script->arg_on_run = _mm_getcsr();
    script->other_state = control;
    Calls().return_to_thread(0, nullptr);
}

TEST_F(Fibers, NewerSdkFibersStartWithTheDefaultFloatState) {
    const u32 saved = _mm_getcsr();
    for (const u32 sdk : {kOldSdk, kNewSdk}) {
        Script script;
        OrbisFiber* fiber = NewFiber(RecordFloatState, script, true, sdk);
        // The thread gets a rounding mode that is not the default, so a fiber that inherits it can
        // be told from one that starts with a fresh state.
        _mm_setcsr(0x1f80 | kRoundTowardZero);
        ASSERT_EQ(Calls().run(fiber, 0, nullptr), 0);
        // Taken before the saved value is put back, because the restore would hide what run left
        // in the register.
        const u32 thread_mxcsr = _mm_getcsr();
        _mm_setcsr(saved);
        if (sdk == kNewSdk) {
            EXPECT_NE(fiber->flags & kFiberFlagDefaultFloatState, 0u);
            // This is 0x1f80 with flush-to-zero (0x8000) and denormals-are-zero (0x40) added, and
            // rounding to nearest. The x87 word 0x37f masks all exceptions and selects extended
            // precision.
            EXPECT_EQ(script.arg_on_run, 0x9fc0u);
            EXPECT_EQ(script.other_state, 0x37fu);
        } else {
            EXPECT_EQ(script.arg_on_run & ~kMxcsrFlags, 0x1f80u | kRoundTowardZero);
        }
        // The thread gets its own control bits back.
        EXPECT_EQ(thread_mxcsr & ~kMxcsrFlags, 0x1f80u | kRoundTowardZero);
    }
}

void RoundTowardZeroAndYield(u64 arg, u64) {
    Script* script = ScriptOf(arg);
    // Clears the old status flags, then sets the rounding bits and raises the precision flag,
    // 0x20, by hand. From 0x1f80 this makes 0x7fa0.
    _mm_setcsr((_mm_getcsr() & ~kMxcsrFlags) | kRoundTowardZero | 0x20);
    Calls().return_to_thread(0, nullptr);
    // Read right after the resume, when the rounding bits come from this fiber's context and the
    // flags from whoever ran it.
    script->arg_on_run = _mm_getcsr();
    Calls().return_to_thread(0, nullptr);
}

TEST_F(Fibers, StatusFlagsSurviveAResumeControlBitsComeFromTheContext) {
    const u32 saved = _mm_getcsr();
    Script script;
    OrbisFiber* fiber = NewFiber(RoundTowardZeroAndYield, script, true);
    _mm_setcsr(0x1f80);
    ASSERT_EQ(Calls().run(fiber, 0, nullptr), 0);
    const u32 after_first = _mm_getcsr();
    // The fiber raised the precision flag; the thread keeps it and its own
    // rounding.
    EXPECT_EQ(after_first, 0x1f80u | 0x20);
    // The thread raises division by zero; the fiber sees it, with its own
    // rounding.
    _mm_setcsr(0x1f80 | 0x04);
    ASSERT_EQ(Calls().run(fiber, 0, nullptr), 0);
    _mm_setcsr(saved);
    // The result is 0x7f84. The 0x20 that the fiber had raised before it yielded is absent, so the
    // flags come from the live register and not from the saved context.
    EXPECT_EQ(script.arg_on_run, 0x1f80u | kRoundTowardZero | 0x04);
}

// Broken invariants end the process with their STOP line.
void ReturnFromEntry(u64, u64) {}

void BreakGuardAndYield(u64, u64) {
    OrbisFiber* self = nullptr;
    // The fiber finds its own record through get_self, so this entry needs no script and the tests
    // can leave the argument unused.
    Calls().get_self(&self);
    *static_cast<u64*>(self->context_base) = 0;
    Calls().return_to_thread(0, nullptr);
}

// sceFiberForceQuit and _sceFiberTerminate are called with what the game has:
// outside a run, or with a context that is not the run on the calling thread,
// they refuse and return instead of jumping through it.
void TerminateWithContext(u64 arg, u64) {
    Script* script = ScriptOf(arg);
    // Here other does not point to a fiber: the test stores the address of a context pointer in
    // it, and this line reads that pointer back.
    OrbisFiberContext* const context = *reinterpret_cast<OrbisFiberContext**>(script->other);
    ++script->entries;
    _sceFiberTerminate(script->self, 0x77, context);
    // Reached only if the terminate call refused and returned. The thread then gets 0x55, which
    // tells the refusal from a run ended with 0x77.
    Calls().return_to_thread(0x55, nullptr);
}

TEST_F(Fibers, ForceQuitAndTerminateRefuseAContextThatIsNotThisRuns) {
    sceFiberForceQuit(1);
    OrbisFiberContext stranger{};
    const struct {
        const char* name;
        OrbisFiberContext* context;
        u64 expected_return;
    } cases[] = {
        {"null context", nullptr, 0x55},
        {"a context of no run", &stranger, 0x55},
        {"unmapped address", reinterpret_cast<OrbisFiberContext*>(0x10), 0x55},
    };
    for (const auto& [name, context, expected_return] : cases) {
        // First outside a run, where even a context that looks usable must be ignored. The
        // unmapped address shows that the pointer is not read before it has been recognised.
        _sceFiberTerminate(nullptr, 0x77, context);
        Script script;
        // A non-const copy is needed because the bound name is const, and reinterpret_cast cannot
        // drop that. It must stay alive until run returns, as the fiber reads it.
        OrbisFiberContext* given = context;
        script.other = reinterpret_cast<OrbisFiber*>(&given);
        OrbisFiber* fiber = NewFiber(TerminateWithContext, script, true);
        script.self = fiber;
        u64 returned = 0;
        ASSERT_EQ(Calls().run(fiber, 0, &returned), 0) << name;
        EXPECT_EQ(returned, expected_return) << name;
        EXPECT_EQ(script.entries, 1) << name;
        EXPECT_EQ(StateOf(fiber), kFiberStateIdle) << name;
    }
}

// The run's own context is followed: the run returns with the value.
void TerminateOwnRun(u64 arg, u64) {
    Script* script = ScriptOf(arg);
    // While a fiber runs, the calling thread's slot holds the context of that run, the one value
    // that terminate accepts.
    OrbisFiberContext* const context = static_cast<OrbisFiberContext*>(*runtime_thread_fiber_slot());
    // Does not come back when the context is accepted: the thread's run returns 0x66. The line
    // below would turn a refusal into 0x55.
    _sceFiberTerminate(script->self, 0x66, context);
    Calls().return_to_thread(0x55, nullptr);
}

TEST_F(Fibers, TerminateWithTheRunsContextEndsTheRun) {
    for (const bool own_stack : {true, false}) {
        Script script;
        OrbisFiber* fiber = NewFiber(TerminateOwnRun, script, own_stack);
        script.self = fiber;
        u64 returned = 0;
        ASSERT_EQ(Calls().run(fiber, 0, &returned), 0);
        EXPECT_EQ(returned, 0x66u);
        EXPECT_EQ(StateOf(fiber), kFiberStateIdle);
    }
}

class FiberStops : public Fibers {
protected:
    void SetUp() override {
        // In this style the child starts the test program afresh and runs up to the death
        // statement instead of carrying on from a bare fork, which suits a process that may have
        // other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(FiberStops, EntryThatReturnsStopsTheProcess) {
    for (const bool own_stack : {true, false}) {
        Script script;
        OrbisFiber* fiber = NewFiber(ReturnFromEntry, script, own_stack);
        // The run dies in a child process, so the parent's fiber is untouched and the loop can go
        // on to the next kind of stack.
        EXPECT_DEATH(Calls().run(fiber, 0, nullptr),
                     "STOP: fiber entry returned without yielding");
    }
}

TEST_F(FiberStops, OverwrittenGuardStopsTheProcessAtTheNextSwitch) {
    Script script;
    OrbisFiber* fiber = NewFiber(BreakGuardAndYield, script, true);
    // The overwritten guard is noticed when the fiber yields, not at the write itself. The size in
    // the message is the fiber's own, 64 * 1024 = 65536.
    EXPECT_DEATH(Calls().run(fiber, 0, nullptr), "STOP: fiber stack overflow, size=65536");
}

// After its line each stop runs the runtime's stop cleanup, which keeps the
// pipeline cache of a start that a guest library stopped.
TEST_F(FiberStops, StopsRunTheStopCleanupAfterTheirLine) {
    const struct {
        OrbisFiberEntry entry;
        const char* line;
    } cases[] = {
        {ReturnFromEntry, "STOP: fiber entry returned without yielding\n"},
        {BreakGuardAndYield, "STOP: fiber stack overflow, size=65536\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Script script;
        OrbisFiber* fiber = NewFiber(c.entry, script, true);
        // The cleanup is installed inside the death statement, so it exists only in the child.
        // Joining both lines into one expected text proves the order: the cleanup's line must
        // follow the STOP line directly.
        EXPECT_DEATH(
            {
                Common::SetStopCleanup(::Test::SayStopCleanupRan);
                Calls().run(fiber, 0, nullptr);
            },
            std::string{c.line} + ::Test::kStopCleanupLine);
    }
}

} // namespace
