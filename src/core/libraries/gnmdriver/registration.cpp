// The driver's start-up and the entry points the system does not provide:
// those log a line and return the console driver's fixed answer, so that a
// game links and runs past debugger, counter, capture and validation calls.

#include <array>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "core/libraries/gnmdriver/registration.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "core/platform.h"
#include "shim/kernel_time.h"
#include "shim/window_sdl.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

// Owns the current presenter. RegisterLib creates it through the factory, and the video-out
// services hold only a raw pointer to it, so that pointer has to be cleared before this one is
// reset.
std::unique_ptr<VideoOut::FramePresenter> presenter;

namespace {

// Log category shared by the stub calls and the registration itself, so one filter covers both.
constexpr const char* kLogClass = "Lib.GnmDriver";
// The module name is the same for each symbol added here. What varies between entries is the
// library, which is a separate argument to the resolver even where the two are spelt alike.
constexpr const char* kModule = "libSceGnmDriver";

using Level = Common::Log::Level;

// What an entry point that the system does not provide says and answers.
struct Reply {
    // Written after the stub's name in the log call. It is a literal with static storage, so a
    // Reply can be a compile-time constant that holds only the pointer.
    const char* text;
    // Decides whether the call shows up at all, since LogStubCall asks the logger about this level
    // before it writes.
    Level level;
    // False marks an entry point without a result. StubAddress then generates a function returning
    // void, and value is not used.
    bool returns;
    // Kept unsigned so that codes with the top bit set can be written in braces without a
    // narrowing error. A game that reads the result as signed sees the same bits as a negative
    // number.
    u32 value;
};

// Answers 0 just as kZero does, but logs at Error with a different text. Calls whose result merely
// looks like success therefore stand out in a log that hides Trace lines.
constexpr Reply kStubbed{"(STUBBED) called", Level::Error, true, 0};
// The same bits as ORBIS_GNM_ERROR_FAILURE. That constant is signed and negative, so using it here
// in braces would be a narrowing error without a cast.
constexpr Reply kNotProvided{"called", Level::Trace, true, 0x8EEE00FF};
// Zero serves several meanings among the stubs that use it: "no" for questions such as
// sceRazorIsLoaded, and plain success for calls such as sceGnmPaHeartbeat.
constexpr Reply kZero{"called", Level::Trace, true, 0};
// Only the top bit is set, so the result is neither zero nor positive when read as a signed
// number: it is -2147483648.
constexpr Reply kNoInterface{"called", Level::Trace, true, 0x80000000};
constexpr Reply kNoValidation{"called", Level::Trace, true, 0x80D13FFF};
// Shared by the four sceRazorCapture stubs. The driver's own trigger call has a separate code,
// kNoCaptureTrigger, and the two must not be merged, because a game can tell 0x80D1500F from
// 0x80D15001.
constexpr Reply kNoCapture{"called", Level::Trace, true, 0x80D1500F};
constexpr Reply kNoCaptureTrigger{"called", Level::Trace, true, 0x80D15001};
// All bits set, which a caller reading a signed result sees as -1. Zero would not do the same job,
// since it could not be told from a call that succeeded.
constexpr Reply kNoDebugHandle{"called", Level::Trace, true, 0xFFFFFFFF};
// The GPU core clock in Hz of the base console model, the only one reported.
constexpr Reply kGpuCoreClock{"called", Level::Trace, true, 800'000'000};
// A size, not a status: 0x800000 is 8,388,608 bytes, or 8 MiB. A game may use it to size its own
// allocation, so zero or an error code here would be taken for a length.
constexpr Reply kOffChipTessellation{"called", Level::Trace, true, 0x800000};
// The 0 is only a filler for the aggregate. With returns false, no generated function delivers it.
constexpr Reply kNothing{"called", Level::Trace, false, 0};
// Differs from kNothing in its text alone. Unlike kStubbed it logs at Trace, so the "(STUBBED)"
// line does not appear at the Error level.
constexpr Reply kStubbedNothing{"(STUBBED) called", Level::Trace, false, 0};

// One row of the stub table. Rows point at shared Reply objects instead of holding copies, so
// changing one Reply changes the answer of every stub that names it.
struct Stub {
    // Used twice: as the key AddressOf searches for, and as the name written to the log. A
    // misspelling breaks the lookup instead of only spoiling the log line.
    const char* name;
    // Must point to a Reply with static storage, as the constants above have. The address of a
    // local object is not a constant expression, and the table would no longer compile as
    // constexpr.
    const Reply* reply;
};

// A row's position is the template argument of its generated function and also its index in
// AddressOf's address array. Rows can be moved freely, because both are derived from this one
// table. A new row becomes visible to games only with a matching row in kEntryPoints. A name that
// is also in kFunctions would not be reached here, since AddressOf searches that table first. When
// a stub gains a real implementation, its row can therefore go and a Bind line take its place.
constexpr Stub kStubs[] = {
    {"sceGnmComputeWaitSemaphore", &kStubbed},
    {"sceGnmDebugHardwareStatus", &kStubbed},
    {"sceGnmDestroyWorkloadStream", &kStubbed},
    {"sceGnmDisableMipStatsReport", &kStubbed},
    {"sceGnmDrawOpaqueAuto", &kStubbed},
    {"sceGnmGetCoredumpAddress", &kStubbed},
    {"sceGnmGetCoredumpMode", &kStubbed},
    {"sceGnmGetCoredumpProtectionFaultTimestamp", &kStubbed},
    {"sceGnmGetDebugTimestamp", &kStubbed},
    {"sceGnmGetEqTimeStamp", &kStubbed},
    {"sceGnmGetNumTcaUnits", &kStubbed},
    {"sceGnmInsertSetColorMarker", &kStubbed},
    {"sceGnmIsCoredumpValid", &kStubbed},
    {"sceGnmLogicalTcaUnitToPhysical", &kStubbed},
    {"sceGnmRequestFlipAndSubmitDone", &kStubbed},
    {"sceGnmRequestFlipAndSubmitDoneForWorkload", &kStubbed},
    {"sceGnmRequestMipStatsReportAndReset", &kStubbed},
    {"sceGnmSetGsRingSizes", &kStubbed},
    {"sceGnmSetupMipStatsReport", &kStubbed},
    {"sceGnmSetWaveLimitMultiplier", &kStubbed},
    {"sceGnmSetWaveLimitMultipliers", &kStubbed},
    {"Func_063D065A2D6359C3", &kStubbed},
    {"Func_0CABACAFB258429D", &kStubbed},
    {"Func_150CF336FC2E99A3", &kStubbed},
    {"Func_17CA687F9EE52D49", &kStubbed},
    {"Func_1870B89F759C6B45", &kStubbed},
    {"Func_26F9029EF68A955E", &kStubbed},
    {"Func_301E3DBBAB092DB0", &kStubbed},
    {"Func_30BAFE172AF17FEF", &kStubbed},
    {"Func_3E6A3E8203D95317", &kStubbed},
    {"Func_40FEEF0C6534C434", &kStubbed},
    {"Func_416B9079DE4CBACE", &kStubbed},
    {"Func_4774D83BB4DDBF9A", &kStubbed},
    {"Func_50678F1CCEEB9A00", &kStubbed},
    {"Func_54A2EC5FA4C62413", &kStubbed},
    {"Func_5A9C52C83138AE6B", &kStubbed},
    {"Func_5D22193A31EA1142", &kStubbed},
    {"Func_725A36DEBB60948D", &kStubbed},
    {"Func_8021A502FA61B9BB", &kStubbed},
    {"Func_9D002FE0FA40F0E6", &kStubbed},
    {"Func_9D297F36A7028B71", &kStubbed},
    {"Func_A2D7EC7A7BCF79B3", &kStubbed},
    {"Func_AA12A3CB8990854A", &kStubbed},
    {"Func_ADC8DDC005020BC6", &kStubbed},
    {"Func_B0A8688B679CB42D", &kStubbed},
    {"Func_B489020B5157A5FF", &kStubbed},
    {"Func_BADE7B4C199140DD", &kStubbed},
    {"Func_D1511B9DCFFB3DD9", &kStubbed},
    {"Func_D53446649B02E58E", &kStubbed},
    {"Func_D8B6E8E28E1EF0A3", &kStubbed},
    {"Func_D93D733A19DD7454", &kStubbed},
    {"Func_DE995443BC2A8317", &kStubbed},
    {"Func_DF6E9528150C23FF", &kStubbed},
    {"Func_ECB4C6BA41FE3350", &kStubbed},
    {"Func_C4C328B7CF3B4171", &kStubbed},
    {"Func_1C43886B16EE5530", &kStubbed},
    {"Func_81037019ECCD0E01", &kStubbed},
    {"Func_BFB41C057478F0BF", &kStubbed},
    {"Func_E51D44DB8151238C", &kStubbed},
    {"Func_F916890425496553", &kStubbed},
    {"sceGnmDebuggerGetAddressWatch", &kNotProvided},
    {"sceGnmDebuggerHaltWavefront", &kNotProvided},
    {"sceGnmDebuggerReadGds", &kNotProvided},
    {"sceGnmDebuggerReadSqIndirectRegister", &kNotProvided},
    {"sceGnmDebuggerResumeWavefront", &kNotProvided},
    {"sceGnmDebuggerResumeWavefrontCreation", &kNotProvided},
    {"sceGnmDebuggerSetAddressWatch", &kNotProvided},
    {"sceGnmDebuggerWriteGds", &kNotProvided},
    {"sceGnmDebuggerWriteSqIndirectRegister", &kNotProvided},
    {"sceGnmFindResourcesPublic", &kNotProvided},
    {"sceGnmGetOwnerName", &kNotProvided},
    {"sceGnmGetPhysicalCounterFromVirtualized", &kNotProvided},
    {"sceGnmGetResourceBaseAddressAndSizeInBytes", &kNotProvided},
    {"sceGnmGetResourceName", &kNotProvided},
    {"sceGnmGetResourceShaderGuid", &kNotProvided},
    {"sceGnmGetResourceType", &kNotProvided},
    {"sceGnmGetResourceUserData", &kNotProvided},
    {"sceGnmQueryResourceRegistrationUserMemoryRequirements", &kNotProvided},
    {"sceGnmRegisterGdsResource", &kNotProvided},
    {"sceGnmRegisterOwner", &kNotProvided},
    {"sceGnmRegisterResource", &kNotProvided},
    {"sceGnmSdmaClose", &kNotProvided},
    {"sceGnmSdmaConstFill", &kNotProvided},
    {"sceGnmSdmaCopyLinear", &kNotProvided},
    {"sceGnmSdmaCopyTiled", &kNotProvided},
    {"sceGnmSdmaCopyWindow", &kNotProvided},
    {"sceGnmSdmaFlush", &kNotProvided},
    {"sceGnmSdmaGetMinCmdSize", &kNotProvided},
    {"sceGnmSdmaOpen", &kNotProvided},
    {"sceGnmSetResourceRegistrationUserMemory", &kNotProvided},
    {"sceGnmSetResourceUserData", &kNotProvided},
    {"sceGnmSetSpiEnableSqCounters", &kNotProvided},
    {"sceGnmSetSpiEnableSqCountersForUnitInstance", &kNotProvided},
    {"sceGnmSpmEndSpm", &kNotProvided},
    {"sceGnmSpmInit", &kNotProvided},
    {"sceGnmSpmInit2", &kNotProvided},
    {"sceGnmSpmSetDelay", &kNotProvided},
    {"sceGnmSpmSetMuxRam", &kNotProvided},
    {"sceGnmSpmSetMuxRam2", &kNotProvided},
    {"sceGnmSpmSetSelectCounter", &kNotProvided},
    {"sceGnmSpmSetSpmSelects", &kNotProvided},
    {"sceGnmSpmSetSpmSelects2", &kNotProvided},
    {"sceGnmSpmStartSpm", &kNotProvided},
    {"sceGnmSqttFini", &kNotProvided},
    {"sceGnmSqttFinishTrace", &kNotProvided},
    {"sceGnmSqttGetBcInfo", &kNotProvided},
    {"sceGnmSqttGetGpuClocks", &kNotProvided},
    {"sceGnmSqttGetHiWater", &kNotProvided},
    {"sceGnmSqttGetStatus", &kNotProvided},
    {"sceGnmSqttGetTraceCounter", &kNotProvided},
    {"sceGnmSqttGetTraceWptr", &kNotProvided},
    {"sceGnmSqttGetWrapCounts", &kNotProvided},
    {"sceGnmSqttGetWrapCounts2", &kNotProvided},
    {"sceGnmSqttGetWritebackLabels", &kNotProvided},
    {"sceGnmSqttInit", &kNotProvided},
    {"sceGnmSqttSelectMode", &kNotProvided},
    {"sceGnmSqttSelectTarget", &kNotProvided},
    {"sceGnmSqttSelectTokens", &kNotProvided},
    {"sceGnmSqttSetCuPerfMask", &kNotProvided},
    {"sceGnmSqttSetDceEventWrite", &kNotProvided},
    {"sceGnmSqttSetHiWater", &kNotProvided},
    {"sceGnmSqttSetTraceBuffer2", &kNotProvided},
    {"sceGnmSqttSetTraceBuffers", &kNotProvided},
    {"sceGnmSqttSetUserData", &kNotProvided},
    {"sceGnmSqttSetUserdataTimer", &kNotProvided},
    {"sceGnmSqttStartTrace", &kNotProvided},
    {"sceGnmSqttStopTrace", &kNotProvided},
    {"sceGnmSqttSwitchTraceBuffer", &kNotProvided},
    {"sceGnmSqttSwitchTraceBuffer2", &kNotProvided},
    {"sceGnmSqttWaitForEvent", &kNotProvided},
    {"sceGnmUnregisterAllResourcesForOwner", &kNotProvided},
    {"sceGnmUnregisterOwnerAndResources", &kNotProvided},
    {"sceGnmUnregisterResource", &kNotProvided},
    {"sceGnmDebugModuleReset", &kNotProvided},
    {"sceGnmDebugReset", &kNotProvided},
    {"sceGnmFindResources", &kNotProvided},
    {"sceGnmGetResourceRegistrationBuffers", &kNotProvided},
    {"sceGnmRegisterOwnerForSystem", &kNotProvided},
    {"sceGnmDriverCaptureInProgress", &kZero},
    {"sceGnmDriverInternalVirtualQuery", &kZero},
    {"sceGnmDriverTraceInProgress", &kZero},
    {"sceGnmGetGpuBlockStatus", &kZero},
    {"sceGnmGetGpuInfoStatus", &kZero},
    {"sceGnmGetLastWaitedAddress", &kZero},
    {"sceGnmGetProtectionFaultTimeStamp", &kZero},
    {"sceGnmGetShaderProgramBaseAddress", &kZero},
    {"sceGnmGetShaderStatus", &kZero},
    {"sceGnmInsertThreadTraceMarker", &kZero},
    {"sceGnmIsUserPaEnabled", &kZero},
    {"sceGnmLogicalCuIndexToPhysicalCuIndex", &kZero},
    {"sceGnmPaDisableFlipCallbacks", &kZero},
    {"sceGnmPaEnableFlipCallbacks", &kZero},
    {"sceGnmPaHeartbeat", &kZero},
    {"sceGnmRaiseUserExceptionEvent", &kZero},
    {"sceGnmValidateGetVersion", &kZero},
    {"sceGnmValidateOnSubmitEnabled", &kZero},
    {"sceRazorIsLoaded", &kZero},
    {"sceGnmDriverInternalRetrieveGnmInterface", &kNoInterface},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger", &kNoInterface},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuException", &kNoInterface},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes", &kNoInterface},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForReplay", &kNoInterface},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration", &kNoInterface},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForValidation", &kNoInterface},
    {"sceGnmValidateCommandBuffers", &kNoValidation},
    {"sceGnmValidateDisableDiagnostics", &kNoValidation},
    {"sceGnmValidateDisableDiagnostics2", &kNoValidation},
    {"sceGnmValidateDispatchCommandBuffers", &kNoValidation},
    {"sceGnmValidateDrawCommandBuffers", &kNoValidation},
    {"sceGnmValidateGetDiagnosticInfo", &kNoValidation},
    {"sceGnmValidateGetDiagnostics", &kNoValidation},
    {"sceGnmValidateResetState", &kNoValidation},
    {"sceGnmValidationRegisterMemoryCheckCallback", &kNoValidation},
    {"sceRazorCaptureCommandBuffersOnlyImmediate", &kNoCapture},
    {"sceRazorCaptureCommandBuffersOnlySinceLastFlip", &kNoCapture},
    {"sceRazorCaptureImmediate", &kNoCapture},
    {"sceRazorCaptureSinceLastFlip", &kNoCapture},
    {"sceGnmDriverTriggerCapture", &kNoCaptureTrigger},
    {"sceGnmGetDbgGcHandle", &kNoDebugHandle},
    {"sceGnmGetGpuCoreClockFrequency", &kGpuCoreClock},
    {"sceGnmGetOffChipTessellationBufferSize", &kOffChipTessellation},
    {"sceGnmGpuPaDebugEnter", &kNothing},
    {"sceGnmGpuPaDebugLeave", &kNothing},
    {"sceGnmRegisterGnmLiveCallbackConfig", &kNothing},
    {"sceGnmFlushGarlic", &kStubbedNothing},
};

// The body that the generated functions have in common. The stub is chosen by a compile-time index
// instead of an argument, because the game calls the generated functions directly and passes
// nothing that would identify the stub.
template <std::size_t I>
void LogStubCall() {
    // Resolved while compiling, so the table is not searched or indexed when a game makes the
    // call.
    constexpr Stub stub = kStubs[I];
    // Tests the level first, so a stub called many times a frame costs little more than this check
    // while Trace is off.
    if (Common::Log::ShouldLog(stub.reply->level)) {
        // Calls Write directly because the level and the name come from the table. The file and
        // line are the same for every stub, which leaves the name as the only thing that tells one
        // call from another.
        Common::Log::Write(kLogClass, stub.reply->level, __FILE__, __LINE__, stub.name,
                           stub.reply->text);
    }
}

// One function per stub, so that each logs under its own name.
template <std::size_t I>
u64 StubAddress() {
    // Has to be constexpr for two reasons: the if constexpr below needs a constant condition, and
    // the lambda may read reply.value without capturing it. A lambda with a capture could not be
    // turned into a plain function pointer.
    constexpr Reply reply = *kStubs[I].reply;
    // Only the chosen branch is instantiated. For sceGnmFlushGarlic, whose Reply has returns set
    // to false, the void lambda is built and the u32 one is discarded.
    if constexpr (reply.returns) {
        // The unary plus converts the lambda to a function pointer, which reinterpret_cast can
        // turn into an integer; the closure object itself could not be cast. The lambda declares
        // no parameters and reads none, so one shape serves stubs whatever arguments the game
        // passes.
        return reinterpret_cast<u64>(+[]() -> u32 {
            LogStubCall<I>();
            return reply.value;
        });
    } else {
        // The form for calls without a result. It logs and comes back, and leaves no defined value
        // for the caller to read.
        return reinterpret_cast<u64>(+[] { LogStubCall<I>(); });
    }
}

// Turns a list of indices into a list of addresses. The array's length is the number of indices,
// so it follows the table when stubs are added or removed.
template <std::size_t... I>
std::array<u64, sizeof...(I)> StubAddresses(std::index_sequence<I...>) {
    // The pack expands in order: indices 0, 1, 2 give StubAddress<0>(), StubAddress<1>(),
    // StubAddress<2>(). Element i is therefore the address for kStubs[i], and the lookup in
    // AddressOf depends on that pairing.
    return {StubAddress<I>()...};
}

// One row of the table of implemented calls. Once the address is an integer, functions of
// different signatures can share a single array.
struct Function {
    // A view, not a copy, so it needs text that outlives the table. The rows pass string literals,
    // which last as long as the program.
    std::string_view name;
    u64 address;
};

// F is deduced as the whole function type, so any signature is accepted. Name and function are
// given separately and nothing checks that they agree: a wrong pairing compiles and sends the game
// into the wrong call.
template <typename F>
Function Bind(std::string_view name, F* function) {
    // The cast drops the signature for good. It is also not allowed in a constant expression,
    // which is why kFunctions is const and filled in as the program starts, whereas kStubs can be
    // constexpr.
    return {name, reinterpret_cast<u64>(function)};
}

// The entry points built by the driver, by name.
const std::array kFunctions{
    Bind("sceGnmAddEqEvent", sceGnmAddEqEvent),
    Bind("sceGnmAreSubmitsAllowed", sceGnmAreSubmitsAllowed),
    Bind("sceGnmBeginWorkload", sceGnmBeginWorkload),
    Bind("sceGnmComputeWaitOnAddress", sceGnmComputeWaitOnAddress),
    Bind("sceGnmCreateWorkloadStream", sceGnmCreateWorkloadStream),
    Bind("sceGnmDeleteEqEvent", sceGnmDeleteEqEvent),
    Bind("sceGnmDingDong", sceGnmDingDong),
    Bind("sceGnmDingDongForWorkload", sceGnmDingDongForWorkload),
    Bind("sceGnmDispatchDirect", sceGnmDispatchDirect),
    Bind("sceGnmDispatchIndirect", sceGnmDispatchIndirect),
    Bind("sceGnmDispatchIndirectOnMec", sceGnmDispatchIndirectOnMec),
    Bind("sceGnmDispatchInitDefaultHardwareState", sceGnmDispatchInitDefaultHardwareState),
    Bind("sceGnmDrawIndex", sceGnmDrawIndex),
    Bind("sceGnmDrawIndexAuto", sceGnmDrawIndexAuto),
    Bind("sceGnmDrawIndexIndirect", sceGnmDrawIndexIndirect),
    Bind("sceGnmDrawIndexIndirectCountMulti", sceGnmDrawIndexIndirectCountMulti),
    Bind("sceGnmDrawIndexIndirectMulti", sceGnmDrawIndexIndirectMulti),
    Bind("sceGnmDrawIndexMultiInstanced", sceGnmDrawIndexMultiInstanced),
    Bind("sceGnmDrawIndexOffset", sceGnmDrawIndexOffset),
    Bind("sceGnmDrawIndirect", sceGnmDrawIndirect),
    Bind("sceGnmDrawIndirectCountMulti", sceGnmDrawIndirectCountMulti),
    Bind("sceGnmDrawIndirectMulti", sceGnmDrawIndirectMulti),
    Bind("sceGnmDrawInitDefaultHardwareState", sceGnmDrawInitDefaultHardwareState),
    Bind("sceGnmDrawInitDefaultHardwareState175", sceGnmDrawInitDefaultHardwareState175),
    Bind("sceGnmDrawInitDefaultHardwareState200", sceGnmDrawInitDefaultHardwareState200),
    Bind("sceGnmDrawInitDefaultHardwareState350", sceGnmDrawInitDefaultHardwareState350),
    Bind("sceGnmDrawInitToDefaultContextState", sceGnmDrawInitToDefaultContextState),
    Bind("sceGnmDrawInitToDefaultContextState400", sceGnmDrawInitToDefaultContextState400),
    Bind("sceGnmDrawInitToDefaultContextStateInternalCommand", sceGnmDrawInitToDefaultContextStateInternalCommand),
    Bind("sceGnmDrawInitToDefaultContextStateInternalSize", sceGnmDrawInitToDefaultContextStateInternalSize),
    Bind("sceGnmEndWorkload", sceGnmEndWorkload),
    Bind("sceGnmGetEqEventType", sceGnmGetEqEventType),
    Bind("sceGnmGetTheTessellationFactorRingBufferBaseAddress", sceGnmGetTheTessellationFactorRingBufferBaseAddress),
    Bind("sceGnmInsertDingDongMarker", sceGnmInsertDingDongMarker),
    Bind("sceGnmInsertPopMarker", sceGnmInsertPopMarker),
    Bind("sceGnmInsertPushColorMarker", sceGnmInsertPushColorMarker),
    Bind("sceGnmInsertPushMarker", sceGnmInsertPushMarker),
    Bind("sceGnmInsertSetMarker", sceGnmInsertSetMarker),
    Bind("sceGnmInsertWaitFlipDone", sceGnmInsertWaitFlipDone),
    Bind("sceGnmLogicalCuMaskToPhysicalCuMask", sceGnmLogicalCuMaskToPhysicalCuMask),
    Bind("sceGnmMapComputeQueue", sceGnmMapComputeQueue),
    Bind("sceGnmMapComputeQueueWithPriority", sceGnmMapComputeQueueWithPriority),
    Bind("sceGnmResetVgtControl", sceGnmResetVgtControl),
    Bind("sceGnmSetCsShader", sceGnmSetCsShader),
    Bind("sceGnmSetCsShaderWithModifier", sceGnmSetCsShaderWithModifier),
    Bind("sceGnmSetEmbeddedPsShader", sceGnmSetEmbeddedPsShader),
    Bind("sceGnmSetEmbeddedVsShader", sceGnmSetEmbeddedVsShader),
    Bind("sceGnmSetEsShader", sceGnmSetEsShader),
    Bind("sceGnmSetGsShader", sceGnmSetGsShader),
    Bind("sceGnmSetHsShader", sceGnmSetHsShader),
    Bind("sceGnmSetLsShader", sceGnmSetLsShader),
    Bind("sceGnmSetPsShader", sceGnmSetPsShader),
    Bind("sceGnmSetPsShader350", sceGnmSetPsShader350),
    Bind("sceGnmSetVgtControl", sceGnmSetVgtControl),
    Bind("sceGnmSetVsShader", sceGnmSetVsShader),
    Bind("sceGnmSubmitAndFlipCommandBuffers", sceGnmSubmitAndFlipCommandBuffers),
    Bind("sceGnmSubmitAndFlipCommandBuffersForWorkload", sceGnmSubmitAndFlipCommandBuffersForWorkload),
    Bind("sceGnmSubmitCommandBuffers", sceGnmSubmitCommandBuffers),
    Bind("sceGnmSubmitCommandBuffersForWorkload", sceGnmSubmitCommandBuffersForWorkload),
    Bind("sceGnmSubmitDone", sceGnmSubmitDone),
    Bind("sceGnmUnmapComputeQueue", sceGnmUnmapComputeQueue),
    Bind("sceGnmUpdateGsShader", sceGnmUpdateGsShader),
    Bind("sceGnmUpdateHsShader", sceGnmUpdateHsShader),
    Bind("sceGnmUpdatePsShader", sceGnmUpdatePsShader),
    Bind("sceGnmUpdatePsShader350", sceGnmUpdatePsShader350),
    Bind("sceGnmUpdateVsShader", sceGnmUpdateVsShader),
};

// The library half of a symbol's identity; the nid is the other half. One module publishes under
// seven library names, and the same nid may appear under more than one of them. A row with the
// wrong library here would register the function where the importing game does not look for it.
constexpr const char* kDriver = "libSceGnmDriver";
constexpr const char* kDebugModuleReset = "libSceGnmDebugModuleReset";
constexpr const char* kDebugReset = "libSceGnmDebugReset";
// Both entries of this library are built by the driver, not stubbed, so their addresses come from
// kFunctions.
constexpr const char* kDriverCompat = "libSceGnmDriverCompat";
// The entries under this name are all stubs. Other resource calls, such as sceGnmRegisterResource,
// belong to the main driver library instead, so the subject of a call does not tell which library
// it goes in.
constexpr const char* kResourceRegistration = "libSceGnmDriverResourceRegistration";
// Publishes a second time what the main library already has: nid Fwvh++m9IQI is listed under both,
// and both rows resolve to the same stub address.
constexpr const char* kGetGpuCoreClockFrequency = "libSceGnmGetGpuCoreClockFrequency";
// Its two rows repeat nids and functions of the main library, so a game gets the same address
// whichever of the two libraries it imports from.
constexpr const char* kWaitFreeSubmit = "libSceGnmWaitFreeSubmit";

// The console's symbol identifiers, by library, in the order they are added.
struct EntryPoint {
    // The identifier passed to the resolver. The readable function name is not passed on, so a
    // mistake in this string is not caught here: the symbol is simply added under an identifier
    // that no game asks for.
    const char* nid;
    const char* library;
    // Links the row to an implementation and must equal a name in kFunctions or kStubs exactly.
    // The compiler does not check this; a mismatch appears only when RegisterLib reaches the row.
    std::string_view function;
};

// Several rows may name one function. R3TYO7Tdv5o, for example, appears under kDriver and again
// under kWaitFreeSubmit, both times for Func_4774D83BB4DDBF9A. A function listed in the tables
// above but not here is never offered to a game.
constexpr EntryPoint kEntryPoints[] = {
    {"b0xyllnVY-I", kDriver, "sceGnmAddEqEvent"},
    {"b08AgtPlHPg", kDriver, "sceGnmAreSubmitsAllowed"},
    {"ihxrbsoSKWc", kDriver, "sceGnmBeginWorkload"},
    {"ffrNQOshows", kDriver, "sceGnmComputeWaitOnAddress"},
    {"EJapNl2+pgU", kDriver, "sceGnmComputeWaitSemaphore"},
    {"5udAm+6boVg", kDriver, "sceGnmCreateWorkloadStream"},
    {"jwCEzr7uEP4", kDriver, "sceGnmDebuggerGetAddressWatch"},
    {"PNf0G7gvFHQ", kDriver, "sceGnmDebuggerHaltWavefront"},
    {"nO-tMnaxJiE", kDriver, "sceGnmDebuggerReadGds"},
    {"t0HIQWnvK9E", kDriver, "sceGnmDebuggerReadSqIndirectRegister"},
    {"HsLtF4jKe48", kDriver, "sceGnmDebuggerResumeWavefront"},
    {"JRKSSV0YzwA", kDriver, "sceGnmDebuggerResumeWavefrontCreation"},
    {"jpTMyYB8UBI", kDriver, "sceGnmDebuggerSetAddressWatch"},
    {"MJG69Q7ti+s", kDriver, "sceGnmDebuggerWriteGds"},
    {"PaFw9w6f808", kDriver, "sceGnmDebuggerWriteSqIndirectRegister"},
    {"qpGITzPE+Zc", kDriver, "sceGnmDebugHardwareStatus"},
    {"PVT+fuoS9gU", kDriver, "sceGnmDeleteEqEvent"},
    {"UtObDRQiGbs", kDriver, "sceGnmDestroyWorkloadStream"},
    {"bX5IbRvECXk", kDriver, "sceGnmDingDong"},
    {"byXlqupd8cE", kDriver, "sceGnmDingDongForWorkload"},
    {"HHo1BAljZO8", kDriver, "sceGnmDisableMipStatsReport"},
    {"0BzLGljcwBo", kDriver, "sceGnmDispatchDirect"},
    {"Z43vKp5k7r0", kDriver, "sceGnmDispatchIndirect"},
    {"wED4ZXCFJT0", kDriver, "sceGnmDispatchIndirectOnMec"},
    {"nF6bFRUBRAU", kDriver, "sceGnmDispatchInitDefaultHardwareState"},
    {"HlTPoZ-oY7Y", kDriver, "sceGnmDrawIndex"},
    {"GGsn7jMTxw4", kDriver, "sceGnmDrawIndexAuto"},
    {"ED9-Fjr8Ta4", kDriver, "sceGnmDrawIndexIndirect"},
    {"thbPcG7E7qk", kDriver, "sceGnmDrawIndexIndirectCountMulti"},
    {"5q95ravnueg", kDriver, "sceGnmDrawIndexIndirectMulti"},
    {"jHdPvIzlpKc", kDriver, "sceGnmDrawIndexMultiInstanced"},
    {"oYM+YzfCm2Y", kDriver, "sceGnmDrawIndexOffset"},
    {"4v+otIIdjqg", kDriver, "sceGnmDrawIndirect"},
    {"cUCo8OvArrw", kDriver, "sceGnmDrawIndirectCountMulti"},
    {"f5QQLp9rzGk", kDriver, "sceGnmDrawIndirectMulti"},
    {"Idffwf3yh8s", kDriver, "sceGnmDrawInitDefaultHardwareState"},
    {"QhnyReteJ1M", kDriver, "sceGnmDrawInitDefaultHardwareState175"},
    {"0H2vBYbTLHI", kDriver, "sceGnmDrawInitDefaultHardwareState200"},
    {"yb2cRhagD1I", kDriver, "sceGnmDrawInitDefaultHardwareState350"},
    {"8lH54sfjfmU", kDriver, "sceGnmDrawInitToDefaultContextState"},
    {"im2ZuItabu4", kDriver, "sceGnmDrawInitToDefaultContextState400"},
    {"stDSYW2SBVM", kDriver, "sceGnmDrawOpaqueAuto"},
    {"TLV4mswiZ4A", kDriver, "sceGnmDriverCaptureInProgress"},
    {"ODEeJ1GfDtE", kDriver, "sceGnmDriverInternalRetrieveGnmInterface"},
    {"4LSXsEKPTsE", kDriver, "sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger"},
    {"MpncRjHNYRE", kDriver, "sceGnmDriverInternalRetrieveGnmInterfaceForGpuException"},
    {"EwjWGcIOgeM", kDriver, "sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes"},
    {"3EXdrVC7WFk", kDriver, "sceGnmDriverInternalRetrieveGnmInterfaceForReplay"},
    {"P9iKqxAGeck", kDriver, "sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration"},
    {"t-vIc5cTEzg", kDriver, "sceGnmDriverInternalRetrieveGnmInterfaceForValidation"},
    {"BvvO8Up88Zc", kDriver, "sceGnmDriverInternalVirtualQuery"},
    {"R6z1xM3pW-w", kDriver, "sceGnmDriverTraceInProgress"},
    {"d88anrgNoKY", kDriver, "sceGnmDriverTriggerCapture"},
    {"Fa3x75OOLRA", kDriver, "sceGnmEndWorkload"},
    {"4Mv9OXypBG8", kDriver, "sceGnmFindResourcesPublic"},
    {"iBt3Oe00Kvc", kDriver, "sceGnmFlushGarlic"},
    {"GviyYfFQIkc", kDriver, "sceGnmGetCoredumpAddress"},
    {"meiO-5ZCVIE", kDriver, "sceGnmGetCoredumpMode"},
    {"O-7nHKgcNSQ", kDriver, "sceGnmGetCoredumpProtectionFaultTimestamp"},
    {"bSJFzejYrJI", kDriver, "sceGnmGetDbgGcHandle"},
    {"pd4C7da6sEg", kDriver, "sceGnmGetDebugTimestamp"},
    {"UoYY0DWMC0U", kDriver, "sceGnmGetEqEventType"},
    {"H7-fgvEutM0", kDriver, "sceGnmGetEqTimeStamp"},
    {"oL4hGI1PMpw", kDriver, "sceGnmGetGpuBlockStatus"},
    {"Fwvh++m9IQI", kDriver, "sceGnmGetGpuCoreClockFrequency"},
    {"tZCSL5ulnB4", kDriver, "sceGnmGetGpuInfoStatus"},
    {"iFirFzgYsvw", kDriver, "sceGnmGetLastWaitedAddress"},
    {"KnldROUkWJY", kDriver, "sceGnmGetNumTcaUnits"},
    {"FFVZcCu3zWU", kDriver, "sceGnmGetOffChipTessellationBufferSize"},
    {"QJjPjlmPAL0", kDriver, "sceGnmGetOwnerName"},
    {"dewXw5roLs0", kDriver, "sceGnmGetPhysicalCounterFromVirtualized"},
    {"fzJdEihTFV4", kDriver, "sceGnmGetProtectionFaultTimeStamp"},
    {"4PKnYXOhcx4", kDriver, "sceGnmGetResourceBaseAddressAndSizeInBytes"},
    {"O0S96YnD04U", kDriver, "sceGnmGetResourceName"},
    {"UBv7FkVfzcQ", kDriver, "sceGnmGetResourceShaderGuid"},
    {"bdqdvIkLPIU", kDriver, "sceGnmGetResourceType"},
    {"UoBuWAhKk7U", kDriver, "sceGnmGetResourceUserData"},
    {"nEyFbYUloIM", kDriver, "sceGnmGetShaderProgramBaseAddress"},
    {"k7iGTvDQPLQ", kDriver, "sceGnmGetShaderStatus"},
    {"ln33zjBrfjk", kDriver, "sceGnmGetTheTessellationFactorRingBufferBaseAddress"},
    {"QLdG7G-PBZo", kDriver, "sceGnmGpuPaDebugEnter"},
    {"tVEdZe3wlbY", kDriver, "sceGnmGpuPaDebugLeave"},
    {"NfvOrNzy6sk", kDriver, "sceGnmInsertDingDongMarker"},
    {"7qZVNgEu+SY", kDriver, "sceGnmInsertPopMarker"},
    {"aPIZJTXC+cU", kDriver, "sceGnmInsertPushColorMarker"},
    {"W1Etj-jlW7Y", kDriver, "sceGnmInsertPushMarker"},
    {"aj3L-iaFmyk", kDriver, "sceGnmInsertSetColorMarker"},
    {"jiItzS6+22g", kDriver, "sceGnmInsertSetMarker"},
    {"URDgJcXhQOs", kDriver, "sceGnmInsertThreadTraceMarker"},
    {"1qXLHIpROPE", kDriver, "sceGnmInsertWaitFlipDone"},
    {"HRyNHoAjb6E", kDriver, "sceGnmIsCoredumpValid"},
    {"jg33rEKLfVs", kDriver, "sceGnmIsUserPaEnabled"},
    {"26PM5Mzl8zc", kDriver, "sceGnmLogicalCuIndexToPhysicalCuIndex"},
    {"RU74kek-N0c", kDriver, "sceGnmLogicalCuMaskToPhysicalCuMask"},
    {"Kl0Z3LH07QI", kDriver, "sceGnmLogicalTcaUnitToPhysical"},
    {"29oKvKXzEZo", kDriver, "sceGnmMapComputeQueue"},
    {"A+uGq+3KFtQ", kDriver, "sceGnmMapComputeQueueWithPriority"},
    {"+N+wrSYBLIw", kDriver, "sceGnmPaDisableFlipCallbacks"},
    {"8WDA9RiXLaw", kDriver, "sceGnmPaEnableFlipCallbacks"},
    {"tNuT48mApTc", kDriver, "sceGnmPaHeartbeat"},
    {"6IMbpR7nTzA", kDriver, "sceGnmQueryResourceRegistrationUserMemoryRequirements"},
    {"+rJnw2e9O+0", kDriver, "sceGnmRaiseUserExceptionEvent"},
    {"9Mv61HaMhfA", kDriver, "sceGnmRegisterGdsResource"},
    {"t7-VbMosbR4", kDriver, "sceGnmRegisterGnmLiveCallbackConfig"},
    {"ZFqKFl23aMc", kDriver, "sceGnmRegisterOwner"},
    {"nvEwfYAImTs", kDriver, "sceGnmRegisterResource"},
    {"gObODli-OH8", kDriver, "sceGnmRequestFlipAndSubmitDone"},
    {"6YRHhh5mHCs", kDriver, "sceGnmRequestFlipAndSubmitDoneForWorkload"},
    {"f85orjx7qts", kDriver, "sceGnmRequestMipStatsReportAndReset"},
    {"MYRtYhojKdA", kDriver, "sceGnmResetVgtControl"},
    {"hS0MKPRdNr0", kDriver, "sceGnmSdmaClose"},
    {"31G6PB2oRYQ", kDriver, "sceGnmSdmaConstFill"},
    {"Lg2isla2XeQ", kDriver, "sceGnmSdmaCopyLinear"},
    {"-Se2FY+UTsI", kDriver, "sceGnmSdmaCopyTiled"},
    {"OlFgKnBsALE", kDriver, "sceGnmSdmaCopyWindow"},
    {"LQQN0SwQv8c", kDriver, "sceGnmSdmaFlush"},
    {"suUlSjWr7CE", kDriver, "sceGnmSdmaGetMinCmdSize"},
    {"5AtqyMgO7fM", kDriver, "sceGnmSdmaOpen"},
    {"KXltnCwEJHQ", kDriver, "sceGnmSetCsShader"},
    {"Kx-h-nWQJ8A", kDriver, "sceGnmSetCsShaderWithModifier"},
    {"X9Omw9dwv5M", kDriver, "sceGnmSetEmbeddedPsShader"},
    {"+AFvOEXrKJk", kDriver, "sceGnmSetEmbeddedVsShader"},
    {"FUHG8sQ3R58", kDriver, "sceGnmSetEsShader"},
    {"jtkqXpAOY6w", kDriver, "sceGnmSetGsRingSizes"},
    {"UJwNuMBcUAk", kDriver, "sceGnmSetGsShader"},
    {"VJNjFtqiF5w", kDriver, "sceGnmSetHsShader"},
    {"vckdzbQ46SI", kDriver, "sceGnmSetLsShader"},
    {"bQVd5YzCal0", kDriver, "sceGnmSetPsShader"},
    {"5uFKckiJYRM", kDriver, "sceGnmSetPsShader350"},
    {"q-qhDxP67Hg", kDriver, "sceGnmSetResourceRegistrationUserMemory"},
    {"K3BKBBYKUSE", kDriver, "sceGnmSetResourceUserData"},
    {"0O3xxFaiObw", kDriver, "sceGnmSetSpiEnableSqCounters"},
    {"lN7Gk-p9u78", kDriver, "sceGnmSetSpiEnableSqCountersForUnitInstance"},
    {"+xuDhxlWRPg", kDriver, "sceGnmSetupMipStatsReport"},
    {"cFCp0NX8wf0", kDriver, "sceGnmSetVgtControl"},
    {"gAhCn6UiU4Y", kDriver, "sceGnmSetVsShader"},
    {"y+iI2lkX+qI", kDriver, "sceGnmSetWaveLimitMultiplier"},
    {"XiyzNZ9J4nQ", kDriver, "sceGnmSetWaveLimitMultipliers"},
    {"kkn+iy-mhyg", kDriver, "sceGnmSpmEndSpm"},
    {"aqhuK2Mj4X4", kDriver, "sceGnmSpmInit"},
    {"KHpZ9hJo1c0", kDriver, "sceGnmSpmInit2"},
    {"QEsMC+M3yjE", kDriver, "sceGnmSpmSetDelay"},
    {"hljMAxTLNF0", kDriver, "sceGnmSpmSetMuxRam"},
    {"bioGsp74SLM", kDriver, "sceGnmSpmSetMuxRam2"},
    {"cMWWYeqQQlM", kDriver, "sceGnmSpmSetSelectCounter"},
    {"-zJi8Vb4Du4", kDriver, "sceGnmSpmSetSpmSelects"},
    {"xTsOqp-1bE4", kDriver, "sceGnmSpmSetSpmSelects2"},
    {"AmmYLcJGTl0", kDriver, "sceGnmSpmStartSpm"},
    {"UHDiSFDxNao", kDriver, "sceGnmSqttFini"},
    {"a3tLC56vwug", kDriver, "sceGnmSqttFinishTrace"},
    {"L-owl1dSKKg", kDriver, "sceGnmSqttGetBcInfo"},
    {"LQtzqghKQm4", kDriver, "sceGnmSqttGetGpuClocks"},
    {"wYN5mmv6Ya8", kDriver, "sceGnmSqttGetHiWater"},
    {"9X4SkENMS0M", kDriver, "sceGnmSqttGetStatus"},
    {"lbMccQM2iqc", kDriver, "sceGnmSqttGetTraceCounter"},
    {"DYAC6JUeZvM", kDriver, "sceGnmSqttGetTraceWptr"},
    {"pS2tjBxzJr4", kDriver, "sceGnmSqttGetWrapCounts"},
    {"rXV8az6X+fM", kDriver, "sceGnmSqttGetWrapCounts2"},
    {"ARS+TNLopyk", kDriver, "sceGnmSqttGetWritebackLabels"},
    {"X6yCBYPP7HA", kDriver, "sceGnmSqttInit"},
    {"2IJhUyK8moE", kDriver, "sceGnmSqttSelectMode"},
    {"QA5h6Gh3r60", kDriver, "sceGnmSqttSelectTarget"},
    {"F5XJY1XHa3Y", kDriver, "sceGnmSqttSelectTokens"},
    {"wJtaTpNZfH4", kDriver, "sceGnmSqttSetCuPerfMask"},
    {"kY4dsQh+SH4", kDriver, "sceGnmSqttSetDceEventWrite"},
    {"7XRH1CIfNpI", kDriver, "sceGnmSqttSetHiWater"},
    {"05YzC2r3hHo", kDriver, "sceGnmSqttSetTraceBuffer2"},
    {"ASUric-2EnI", kDriver, "sceGnmSqttSetTraceBuffers"},
    {"gPxYzPp2wlo", kDriver, "sceGnmSqttSetUserData"},
    {"d-YcZX7SIQA", kDriver, "sceGnmSqttSetUserdataTimer"},
    {"ru8cb4he6O8", kDriver, "sceGnmSqttStartTrace"},
    {"gVuGo1nBnG8", kDriver, "sceGnmSqttStopTrace"},
    {"OpyolX6RwS0", kDriver, "sceGnmSqttSwitchTraceBuffer"},
    {"dl5u5eGBgNk", kDriver, "sceGnmSqttSwitchTraceBuffer2"},
    {"QLzOwOF0t+A", kDriver, "sceGnmSqttWaitForEvent"},
    {"xbxNatawohc", kDriver, "sceGnmSubmitAndFlipCommandBuffers"},
    {"Ga6r7H6Y0RI", kDriver, "sceGnmSubmitAndFlipCommandBuffersForWorkload"},
    {"zwY0YV91TTI", kDriver, "sceGnmSubmitCommandBuffers"},
    {"jRcI8VcgTz4", kDriver, "sceGnmSubmitCommandBuffersForWorkload"},
    {"yvZ73uQUqrk", kDriver, "sceGnmSubmitDone"},
    {"ArSg-TGinhk", kDriver, "sceGnmUnmapComputeQueue"},
    {"yhFCnaz5daw", kDriver, "sceGnmUnregisterAllResourcesForOwner"},
    {"fhKwCVVj9nk", kDriver, "sceGnmUnregisterOwnerAndResources"},
    {"k8EXkhIP+lM", kDriver, "sceGnmUnregisterResource"},
    {"nLM2i2+65hA", kDriver, "sceGnmUpdateGsShader"},
    {"GNlx+y7xPdE", kDriver, "sceGnmUpdateHsShader"},
    {"4MgRw-bVNQU", kDriver, "sceGnmUpdatePsShader"},
    {"mLVL7N7BVBg", kDriver, "sceGnmUpdatePsShader350"},
    {"V31V01UiScY", kDriver, "sceGnmUpdateVsShader"},
    {"iCO804ZgzdA", kDriver, "sceGnmValidateCommandBuffers"},
    {"SXw4dZEkgpA", kDriver, "sceGnmValidateDisableDiagnostics"},
    {"BgM3t3LvcNk", kDriver, "sceGnmValidateDisableDiagnostics2"},
    {"qGP74T5OWJc", kDriver, "sceGnmValidateDispatchCommandBuffers"},
    {"hsZPf1lON7E", kDriver, "sceGnmValidateDrawCommandBuffers"},
    {"RX7XCNSaL6I", kDriver, "sceGnmValidateGetDiagnosticInfo"},
    {"5SHGNwLXBV4", kDriver, "sceGnmValidateGetDiagnostics"},
    {"HzMN7ANqYEc", kDriver, "sceGnmValidateGetVersion"},
    {"rTIV11nMQuM", kDriver, "sceGnmValidateOnSubmitEnabled"},
    {"MBMa6EFu4Ko", kDriver, "sceGnmValidateResetState"},
    {"Q7t4VEYLafI", kDriver, "sceGnmValidationRegisterMemoryCheckCallback"},
    {"xeTLfxVIQO4", kDriver, "sceRazorCaptureCommandBuffersOnlyImmediate"},
    {"9thMn+uB1is", kDriver, "sceRazorCaptureCommandBuffersOnlySinceLastFlip"},
    {"u9YKpRRHe-M", kDriver, "sceRazorCaptureImmediate"},
    {"4UFagYlfuAM", kDriver, "sceRazorCaptureSinceLastFlip"},
    {"f33OrruQYbM", kDriver, "sceRazorIsLoaded"},
    {"Bj0GWi1jWcM", kDriver, "Func_063D065A2D6359C3"},
    {"DKusr7JYQp0", kDriver, "Func_0CABACAFB258429D"},
    {"FQzzNvwumaM", kDriver, "Func_150CF336FC2E99A3"},
    {"F8pof57lLUk", kDriver, "Func_17CA687F9EE52D49"},
    {"GHC4n3Wca0U", kDriver, "Func_1870B89F759C6B45"},
    {"JvkCnvaKlV4", kDriver, "Func_26F9029EF68A955E"},
    {"MB49u6sJLbA", kDriver, "Func_301E3DBBAB092DB0"},
    {"MLr+Fyrxf+8", kDriver, "Func_30BAFE172AF17FEF"},
    {"Pmo+ggPZUxc", kDriver, "Func_3E6A3E8203D95317"},
    {"QP7vDGU0xDQ", kDriver, "Func_40FEEF0C6534C434"},
    {"QWuQed5Mus4", kDriver, "Func_416B9079DE4CBACE"},
    {"R3TYO7Tdv5o", kDriver, "Func_4774D83BB4DDBF9A"},
    {"UGePHM7rmgA", kDriver, "Func_50678F1CCEEB9A00"},
    {"VKLsX6TGJBM", kDriver, "Func_54A2EC5FA4C62413"},
    {"WpxSyDE4rms", kDriver, "Func_5A9C52C83138AE6B"},
    {"XSIZOjHqEUI", kDriver, "Func_5D22193A31EA1142"},
    {"clo23rtglI0", kDriver, "Func_725A36DEBB60948D"},
    {"gCGlAvphubs", kDriver, "Func_8021A502FA61B9BB"},
    {"nQAv4PpA8OY", kDriver, "Func_9D002FE0FA40F0E6"},
    {"nSl-NqcCi3E", kDriver, "Func_9D297F36A7028B71"},
    {"otfsenvPebM", kDriver, "Func_A2D7EC7A7BCF79B3"},
    {"qhKjy4mQhUo", kDriver, "Func_AA12A3CB8990854A"},
    {"rcjdwAUCC8Y", kDriver, "Func_ADC8DDC005020BC6"},
    {"sKhoi2ectC0", kDriver, "Func_B0A8688B679CB42D"},
    {"tIkCC1FXpf8", kDriver, "Func_B489020B5157A5FF"},
    {"ut57TBmRQN0", kDriver, "Func_BADE7B4C199140DD"},
    {"0VEbnc-7Pdk", kDriver, "Func_D1511B9DCFFB3DD9"},
    {"1TRGZJsC5Y4", kDriver, "Func_D53446649B02E58E"},
    {"2Lbo4o4e8KM", kDriver, "Func_D8B6E8E28E1EF0A3"},
    {"2T1zOhnddFQ", kDriver, "Func_D93D733A19DD7454"},
    {"3plUQ7wqgxc", kDriver, "Func_DE995443BC2A8317"},
    {"326VKBUMI-8", kDriver, "Func_DF6E9528150C23FF"},
    {"7LTGukH+M1A", kDriver, "Func_ECB4C6BA41FE3350"},
    {"dqPBvjFVpTA", kDebugModuleReset, "sceGnmDebugModuleReset"},
    {"RNPAItiMLIg", kDebugReset, "sceGnmDebugReset"},
    {"xMMot887QXE", kDebugReset, "Func_C4C328B7CF3B4171"},
    {"pF1HQjbmQJ0", kDriverCompat, "sceGnmDrawInitToDefaultContextStateInternalCommand"},
    {"jajhf-Gi3AI", kDriverCompat, "sceGnmDrawInitToDefaultContextStateInternalSize"},
    {"vbcR4Ken6AA", kResourceRegistration, "sceGnmFindResources"},
    {"eLQbNsKeTkU", kResourceRegistration, "sceGnmGetResourceRegistrationBuffers"},
    {"j6mSQs3UgaY", kResourceRegistration, "sceGnmRegisterOwnerForSystem"},
    {"HEOIaxbuVTA", kResourceRegistration, "Func_1C43886B16EE5530"},
    {"gQNwGezNDgE", kResourceRegistration, "Func_81037019ECCD0E01"},
    {"v7QcBXR48L8", kResourceRegistration, "Func_BFB41C057478F0BF"},
    {"5R1E24FRI4w", kResourceRegistration, "Func_E51D44DB8151238C"},
    {"+RaJBCVJZVM", kResourceRegistration, "Func_F916890425496553"},
    {"Fwvh++m9IQI", kGetGpuCoreClockFrequency, "sceGnmGetGpuCoreClockFrequency"},
    {"R3TYO7Tdv5o", kWaitFreeSubmit, "Func_4774D83BB4DDBF9A"},
    {"ut57TBmRQN0", kWaitFreeSubmit, "Func_BADE7B4C199140DD"},
};

// Finds the address for a readable name: first among the implemented calls, then among the stubs.
// Both searches are linear and compare text, which is acceptable because RegisterLib calls this
// once per row and games then use the address directly.
u64 AddressOf(std::string_view function) {
    // Built on the first call and kept, so later lookups only read it. Naming the whole index
    // range here is also what causes a function to be generated for each stub.
    static const std::array stub_addresses =
        StubAddresses(std::make_index_sequence<std::size(kStubs)>{});
    // Searched before the stubs, so an implementation wins if a name is ever present in both
    // tables.
    for (const Function& built : kFunctions) {
        if (built.name == function) {
            return built.address;
        }
    }
    // Goes by index instead of by element because i is needed twice: for the name in kStubs and
    // for the address at the same position in stub_addresses.
    for (std::size_t i = 0; i < std::size(kStubs); ++i) {
        // The right-hand side is a string_view, so this compares characters. Two const char*
        // operands would compare pointers and could miss an equal name.
        if (kStubs[i].name == function) {
            return stub_addresses[i];
        }
    }
    // Reached only when a row of kEntryPoints names a function that neither table has. Nothing is
    // returned after it, so the macro must not come back. Stopping here reports the bad name at
    // registration instead of giving a game an address that leads nowhere.
    UNREACHABLE_MSG("No graphics-driver function {}", function);
}

// The factory used until another is set. It has the signature of a real one but leaves both
// parameters unnamed, since a null presenter needs neither a window nor a command processor.
std::unique_ptr<VideoOut::FramePresenter> MakeNullPresenter(Frontend::WindowSDL*,
                                                            AmdGpu::Liverpool*) {
    return std::make_unique<VideoOut::NullPresenter>();
}

// Kept from being null: it starts with the null presenter's factory, and SetPresenterFactory
// substitutes that same factory for a null argument. RegisterLib relies on this and calls it
// without a check.
PresenterFactory presenter_factory = MakeNullPresenter;

} // namespace

// Chooses the factory for the next RegisterLib call. A presenter that already exists is left
// alone, so this has to be called before the registration it is meant to affect.
void SetPresenterFactory(PresenterFactory factory) {
    // A null argument restores the default instead of being stored, which keeps the call in
    // RegisterLib valid.
    presenter_factory = factory != nullptr ? factory : MakeNullPresenter;
}

// Brings the driver up and may be called again, in which case it first takes the previous instance
// down. The order matters: the command processor comes before the presenter that is given it, then
// the SDK version and the idle handler, then the pointers in the video-out services. Symbols are
// added last, so a game cannot reach an entry point through the resolver before the state behind
// it is in place.
void RegisterLib(Core::Loader::SymbolsResolver* resolver) {
    LOG_INFO(kLogClass, "Initializing presenter");
    // An existing command processor is the sign of an earlier registration. On the first call
    // there is nothing to take down and the block is skipped.
    if (liverpool != nullptr) {
        // The video-out driver was built on the previous pair and the previous
        // presenter on the previous command processor: each goes before what
        // it uses. The old presenter also goes before the new one is made,
        // since both would hold the window's surface at once. Video out's own
        // registration builds its next driver.
        VideoOut::driver.reset();
        // The services hold raw pointers, so this one is cleared while the presenter still exists.
        // Code that looks in between then finds null and not the address of a destroyed object.
        VideoOut::GetServices().presenter = nullptr;
        // This value was obtained from the old presenter through StatsSources, so it is dropped
        // together with it.
        VideoOut::GetServices().frame_stats = nullptr;
        // Has to be an explicit reset. The assignment further down would run the factory first and
        // release the old presenter only afterwards, leaving both alive for a while.
        presenter.reset();
        // Resetting here, ahead of make_unique, means the old command processor's destructor has
        // finished before the new one is constructed.
        liverpool.reset();
    }
    // Must come before the factory call, which takes this object's address. Ownership stays here;
    // the presenter receives only a raw pointer and must not outlive what it points to.
    liverpool = std::make_unique<AmdGpu::Liverpool>();
    // Calls whichever factory was set last. The result may be null, which the services code below
    // allows for.
    presenter = presenter_factory(g_window, liverpool.get());

    // Starts at zero so that a defined value is passed on even if the call below writes nothing.
    s32 version = 0;
    Kernel::sceKernelGetCompiledSdkVersion(&version);
    // The kernel reports a signed number while the driver keeps the version unsigned, hence the
    // cast. It is set before the symbols are added, so a game's first call already finds it.
    SetSdkVersion(static_cast<u32>(version));
    // The static makes this a single read per process: a later registration reuses the first
    // answer, even if the setting has changed since.
    static const bool copy_gpu_buffers = EmulatorSettingsImpl::Flag("QUARN_COPY_GPU_BUFFERS", false);
    if (copy_gpu_buffers) {
        // Only the flag is remembered between registrations. The reservation belongs to the
        // command processor, so it is made again for each new one.
        liverpool->ReserveCopyBufferSpace();
    }
    // Before any entry point exists, so that the first frame's lock is released too.
    static std::once_flag bound;
    // The flag is static, so a second registration does not install the handler again. The binding
    // can stay in place across registrations because it refers to a free function and passes a
    // null argument, not to the command processor or presenter being replaced.
    std::call_once(bound, [] {
        // Connects the GPU-idle interrupt to ResetSubmissionLock, so the lock is released when
        // that interrupt is raised and no caller here has to do it.
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            Platform::InterruptId::GpuIdle, ResetSubmissionLock, nullptr);
    });

    // A reference, so the assignments below change the shared object. With a copy, video out would
    // keep the old pointers.
    VideoOut::Services& services = VideoOut::GetServices();
    // These are borrowed pointers; the unique_ptrs above remain the owners. They must be stored
    // anew on every registration, because the objects they refer to have just been replaced.
    services.liverpool = liverpool.get();
    services.presenter = presenter.get();
    // Guards against a factory that returned null. The presenter pointer and the statistics are
    // then both null, and a reader has to allow for that. The default factory does not lead here,
    // since NullPresenter is a real object.
    services.frame_stats = presenter != nullptr ? presenter->StatsSources() : nullptr;

    // Adds the rows in table order. A repeated registration adds them to whatever resolver it is
    // given, with unchanged addresses: the tables are fixed and the stub addresses are built only
    // once.
    for (const EntryPoint& entry : kEntryPoints) {
        // The nid and library come from the row, while the module and the symbol type are
        // constant. AddressOf runs as an argument, so a name it cannot find stops the process of
        // registration before this row is added.
        resolver->AddSymbol(entry.nid, entry.library, kModule, Core::Loader::SymbolType::Function,
                            AddressOf(entry.function));
    }
}

} // namespace Libraries::GnmDriver
