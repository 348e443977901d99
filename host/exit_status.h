#pragma once

// The statuses quarn-host ends with and what each means: the host returns
// these constants, and --help lists the table.
namespace Host {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRefused = 2;
// Chosen by the runtime, which ends the process itself.
inline constexpr int kExitGpuThreadFault = 3;
inline constexpr int kExitAssertion = 23;
// What the stand-in does when the runtime asks its host for a restart.
inline constexpr int kExitRestart = 75;

struct ExitStatusMeaning {
    int status;
    const char* meaning;
};

inline constexpr ExitStatusMeaning kExitStatuses[] = {
    {kExitDone, "the program ran to its end, or the window was closed"},
    {kExitFailed, "the run failed: the runtime could not be loaded or started (a windowed run "
                  "without a display), or the guest program failed (a frame not submitted or "
                  "not flipped in time, a frame file not written whole)"},
    {kExitRefused, "refused before the run: an option, an output path (the line names its "
                   "option) or a malformed scene (a line \"quarn-host: scene: ...\")"},
    {kExitGpuThreadFault, "the runtime's GPU command thread failed (a line \"Fault: ...\")"},
    {kExitAssertion, "the runtime stopped on a failed assertion (\"STOP: GPU library assertion "
                     "failed\"), as it does on commands the console could not run either; a "
                     "scene's command bytes are not checked before the replay"},
    {kExitRestart, "the runtime asked its host for a restart"},
};

// The ends that are signals rather than statuses.
struct SignalMeaning {
    const char* signal;
    const char* meaning;
};

inline constexpr SignalMeaning kSignalEnds[] = {
    {"SIGSEGV", "a guest memory fault that the runtime does not take"},
    {"SIGABRT", "a stop inside the runtime's fiber or video decoder library"},
};

} // namespace Host
