// quarn-host: the stand-in game host. It maps guest memory, loads the
// runtime as a real host does, forwards guest-memory faults to it, runs the
// runtime's window loop on the main thread and a guest program on another.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "exit_status.h"
#include "guest_memory.h"
#include "guest_programs.h"
#include "guest_replay.h"
#include "shim/quarngpu.h"

namespace {

struct Options {
    std::string library = QUARN_DEFAULT_LIBRARY;
    std::string program = "demo";
    std::string title;
    bool has_title = false;
    bool headless = false;
    bool init_first = false;
    double seconds = 2.0;
    unsigned frames = 0;
    // The demo's frame file (--save-frame).
    std::string save_frame;
    int width = 1280;
    int height = 720;
    // The replay program's scene folder and where its frames go.
    std::string scene_dir;
    std::string frames_out;
    // Where the replay's presented pictures go (headless).
    std::string presented_out;
};

constexpr std::size_t kHelpIndent = 20;
constexpr std::size_t kHelpWidth = 80;

// One entry of the help: `lead` in the first columns, then the words of
// `text` wrapped at the help's width under its indent.
std::string HelpEntry(std::string_view lead, std::string_view text) {
    std::string entry{lead};
    entry.resize(std::max(entry.size(), kHelpIndent - 1), ' ');
    std::size_t line_start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, end - at);
        if (entry.size() - line_start + 1 + word.size() > kHelpWidth) {
            entry += '\n';
            line_start = entry.size();
            entry.append(kHelpIndent - 1, ' ');
        }
        entry += ' ';
        entry += word;
        at = end + 1;
    }
    entry += '\n';
    return entry;
}

// The registered programs' names, each after a blank, separated by commas.
std::string ProgramNames() {
    std::string text;
    const std::vector<std::string_view> names = Host::GuestProgramNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += ' ';
        text += names[i];
        if (i + 1 < names.size()) {
            text += ',';
        }
    }
    return text;
}

// What each status the host can end with means.
std::string ExitStatusList() {
    std::string text = "exit status:\n";
    for (const Host::ExitStatusMeaning& entry : Host::kExitStatuses) {
        text += HelpEntry("  " + std::to_string(entry.status), entry.meaning);
    }
    text += "ended by a signal:\n";
    for (const Host::SignalMeaning& entry : Host::kSignalEnds) {
        text += HelpEntry(std::string{"  "} + entry.signal, entry.meaning);
    }
    return text;
}

void PrintUsage() {
    std::fputs("usage: quarn-host [options]\n"
               "  --library PATH    the runtime to load\n",
               stdout);
    std::fputs(HelpEntry("  --program NAME", "guest program (default demo):" + ProgramNames()).c_str(),
               stdout);
    std::fputs("  --seconds S       how long the demo runs (default 2; scripts/run_demo.sh\n"
               "                    passes 5)\n"
               "  --frames N        how many frames the demo runs (overrides --seconds)\n"
               "  --headless        hidden window\n"
               "  --title TEXT      game title of the start-up record (default none)\n"
               "  --size WxH        wanted window size (default 1280x720)\n"
               "  --init-first      start the runtime before the window loop is entered\n"
               "  --save-frame FILE write the demo's last flipped frame as PNG\n"
               "  --program replay DIR [--frames-out OUT] [--presented-out OUT]\n"
               "                    replay the scene DIR/scene.json, each flipped frame\n"
               "                    written to OUT/frame-NNNN.png; --presented-out runs\n"
               "                    headless and writes what the presenter showed of\n"
               "                    each flip to OUT/frame-NNNN.png\n"
               "  --program overlay|overlay-trophies --frames-out OUT\n"
               "                    play the in-game overlay over the demo, each checked\n"
               "                    window picture written to OUT/NAME.png\n"
               "  --help            this text\n\n",
               stdout);
    std::fputs(ExitStatusList().c_str(), stdout);
}

// A whole number from 1 to max, written in decimal and nothing else.
std::optional<unsigned long> PositiveCount(const char* text, unsigned long max) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value == 0 || value > max) {
        return std::nullopt;
    }
    return value;
}

// A number of seconds above 0, finite, and nothing after it.
std::optional<double> PositiveSeconds(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || !(value > 0.0)) {
        return std::nullopt;
    }
    return value;
}

// The output options and the programs that write there: given to any other
// program, an output would stay empty without a word.
struct OutputOption {
    const char* option;
    std::string Options::*value;
    std::vector<std::string_view> programs;
};
const OutputOption kOutputOptions[] = {
    {"--save-frame", &Options::save_frame, {"demo"}},
    {"--frames-out", &Options::frames_out, {"replay", "overlay", "overlay-trophies"}},
    {"--presented-out", &Options::presented_out, {"replay"}},
};

// True, with the problem named, when an output option is given to a program
// that writes nothing there.
bool RefusesUnusedOutputs(const Options& options, std::string& problem) {
    for (const OutputOption& output : kOutputOptions) {
        if ((options.*output.value).empty() ||
            std::ranges::find(output.programs, options.program) != output.programs.end()) {
            continue;
        }
        problem = std::string{output.option} + " needs --program ";
        std::size_t left = output.programs.size();
        for (const std::string_view program : output.programs) {
            problem += program;
            --left;
            problem += left > 1 ? ", " : left == 1 ? " or " : "";
        }
        return true;
    }
    return false;
}

enum class Parsed { Run, Help, Refused };

// Reads the command line; a refused one leaves a message that names the
// option in `problem`.
Parsed ParseOptions(int argc, char** argv, Options& options, std::string& problem) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return Parsed::Help;
        }
        if (arg == "--headless") {
            options.headless = true;
            continue;
        }
        if (arg == "--init-first") {
            options.init_first = true;
            continue;
        }
        constexpr std::array kWithValue{"--library", "--program",   "--frames-out",
                                        "--seconds", "--frames",    "--title",
                                        "--size",    "--save-frame", "--presented-out"};
        if (std::ranges::find(kWithValue, arg) == kWithValue.end()) {
            problem = "unknown option " + arg;
            return Parsed::Refused;
        }
        if (i + 1 >= argc) {
            problem = arg + " needs a value";
            return Parsed::Refused;
        }
        const char* value = argv[++i];
        // An empty value is a mistake (an unset shell variable, say), never
        // a way to leave the option out.
        if (value[0] == '\0' && arg != "--title") {
            problem = arg + " needs a value, not an empty one";
            return Parsed::Refused;
        }
        if (arg == "--library") {
            options.library = value;
        } else if (arg == "--program") {
            options.program = value;
            if (options.program == "replay") {
                if (i + 1 >= argc || argv[i + 1][0] == '\0' ||
                    std::strncmp(argv[i + 1], "--", 2) == 0) {
                    problem = "--program replay needs a scene folder";
                    return Parsed::Refused;
                }
                options.scene_dir = argv[++i];
            }
        } else if (arg == "--frames-out") {
            options.frames_out = value;
        } else if (arg == "--presented-out") {
            options.presented_out = value;
            options.headless = true;
        } else if (arg == "--seconds") {
            const std::optional<double> seconds = PositiveSeconds(value);
            if (!seconds) {
                problem = std::string{"--seconds "} + value + ": not a number of seconds above 0";
                return Parsed::Refused;
            }
            options.seconds = *seconds;
        } else if (arg == "--frames") {
            const std::optional<unsigned long> frames =
                PositiveCount(value, std::numeric_limits<unsigned>::max());
            if (!frames) {
                problem = std::string{"--frames "} + value + ": not a whole number of frames from 1 to " +
                          std::to_string(std::numeric_limits<unsigned>::max());
                return Parsed::Refused;
            }
            options.frames = static_cast<unsigned>(*frames);
        } else if (arg == "--title") {
            options.title = value;
            options.has_title = true;
        } else if (arg == "--size") {
            const char* x = std::strchr(value, 'x');
            const std::string width{value, x != nullptr ? static_cast<std::size_t>(x - value) : 0};
            const auto w = PositiveCount(width.c_str(), 16384);
            const auto h = x != nullptr ? PositiveCount(x + 1, 16384) : std::nullopt;
            if (!w || !h) {
                problem = std::string{"--size "} + value + ": not WIDTHxHEIGHT, each from 1 to 16384";
                return Parsed::Refused;
            }
            options.width = static_cast<int>(*w);
            options.height = static_cast<int>(*h);
        } else if (arg == "--save-frame") {
            options.save_frame = value;
        }
    }
    if (Host::FindGuestProgram(options.program) == nullptr) {
        problem = "no guest program " + options.program + "; the programs are" + ProgramNames();
        return Parsed::Refused;
    }
    return RefusesUnusedOutputs(options, problem) ? Parsed::Refused : Parsed::Run;
}

// Why the frame file could not be written after the run, found now: an
// existing file must open for writing, and otherwise a file with some bytes
// in it must be possible in its folder (not on a read-only or full file
// system). Empty when it can be written.
std::string CannotWriteFileIn(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        const int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return std::string{"cannot be written: "} + std::strerror(errno);
        }
        close(fd);
        return {};
    }
    std::string probe = (folder / ".quarn-host-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        return "no file can be made in " + folder.string() + ": " + std::strerror(errno);
    }
    const std::vector<char> bytes(4096, 0);
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         fsync(fd) == 0;
    const int write_error = errno;
    close(fd);
    unlink(probe.c_str());
    if (!written) {
        return "no file can be written in " + folder.string() + ": " + std::strerror(write_error);
    }
    return {};
}

// The run's output paths, checked before anything starts so that a wrong one
// costs no run: the frame file's folder must exist, and the output folders
// are made now. A refused one leaves a message that names its option.
bool CheckOutputPaths(const Options& options, std::string& problem) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!options.save_frame.empty()) {
        const fs::path file{options.save_frame};
        const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path{"."};
        if (fs::is_directory(file, error)) {
            problem = "--save-frame " + options.save_frame + ": is a folder, not a file";
            return false;
        }
        if (!fs::is_directory(folder, error)) {
            problem =
                "--save-frame " + options.save_frame + ": there is no folder " + folder.string();
            return false;
        }
        if (const std::string why = CannotWriteFileIn(file, folder); !why.empty()) {
            problem = "--save-frame " + options.save_frame + ": " + why;
            return false;
        }
    }
    const std::pair<const char*, const std::string*> folders[] = {
        {"--frames-out", &options.frames_out}, {"--presented-out", &options.presented_out}};
    for (const auto& [option, folder] : folders) {
        if (folder->empty()) {
            continue;
        }
        fs::create_directories(*folder, error);
        if (error || !fs::is_directory(*folder, error)) {
            problem = std::string{option} + " " + *folder + ": cannot be made a folder" +
                      (error ? ": " + error.message() : std::string{});
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::string problem;
    switch (ParseOptions(argc, argv, options, problem)) {
    case Parsed::Help:
        PrintUsage();
        return Host::kExitDone;
    case Parsed::Refused:
        std::fprintf(stderr, "quarn-host: %s (--help lists the options)\n", problem.c_str());
        return Host::kExitRefused;
    case Parsed::Run:
        break;
    }
    const Host::GuestProgram program = Host::FindGuestProgram(options.program);
    if (!CheckOutputPaths(options, problem)) {
        std::fprintf(stderr, "quarn-host: %s\n", problem.c_str());
        return Host::kExitRefused;
    }
    if (options.headless) {
        setenv("QUARN_HEADLESS", "1", 1);
    }
    if (options.program == "demo") {
        // Every frame of the demo title holds its whole picture, the first
        // one too: each pipeline is built before the first draw that needs
        // it, as behind a game's loading screen, rather than in the
        // background while that draw is skipped. The environment may still
        // ask for the background builds.
        const char* async_shaders = std::getenv("QUARN_ASYNC_SHADERS");
        if (async_shaders == nullptr || async_shaders[0] == '\0') {
            setenv("QUARN_ASYNC_SHADERS", "0", 1);
        }
    }
    if (!options.save_frame.empty()) {
        // The frame is read from guest memory: the runtime copies what the GPU
        // drew into linear images back there, as it does for a game that reads them.
        setenv("QUARN_READBACK_LINEAR", "1", 0);
    }
    if (!Host::MapGuestMemory()) {
        return Host::kExitFailed;
    }
    // A scene is read and laid out in guest memory before the runtime starts.
    if (!options.scene_dir.empty()) {
        if (!Host::PrepareReplay(options.scene_dir, options.frames_out, options.presented_out,
                                 problem)) {
            std::fprintf(stderr, "quarn-host: scene: %s\n", problem.c_str());
            return Host::kSceneRefused;
        }
    }
    void* library = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "quarn-host: cannot load %s: %s\n", options.library.c_str(), dlerror());
        return Host::kExitFailed;
    }
    Host::GuestContext context{library, options.seconds, options.frames,
                               options.save_frame.empty() ? nullptr : options.save_frame.c_str(),
                               options.frames_out.empty() ? nullptr : options.frames_out.c_str()};
    auto init = reinterpret_cast<int (*)(const QuarnGpuConfig*)>(context.Symbol("quarngpu_init"));
    auto main_loop = reinterpret_cast<void (*)()>(context.Symbol("quarngpu_main_loop"));
    auto register_kernel =
        reinterpret_cast<void (*)()>(context.Symbol("quarngpu_register_kernel"));
    auto handle_fault =
        reinterpret_cast<Host::FaultHandler>(context.Symbol("quarngpu_handle_fault"));
    auto quit = reinterpret_cast<void (*)(int)>(context.Symbol("quarngpu_quit"));
    if (init == nullptr || main_loop == nullptr || register_kernel == nullptr ||
        handle_fault == nullptr || quit == nullptr) {
        return Host::kExitFailed;
    }
    Host::InstallFaultHandler(handle_fault);

    std::thread guest{[&] {
        const QuarnGpuConfig config{options.has_title ? options.title.c_str() : nullptr,
                                    "CUSA00000", nullptr, 0x4508101u, 0, options.width,
                                    options.height};
        init(&config);
        register_kernel();
        const int status = program(context);
        if (status != Host::kExitDone) {
            quit(status);
        }
    }};
    guest.detach();
    if (options.init_first) {
        // Let the runtime reach its wait for the window before the loop starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    main_loop();
    return Host::kExitDone;
}
