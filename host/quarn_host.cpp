// quarn-host: the stand-in game host. It maps guest memory, loads the
// runtime as a real host does, forwards guest-memory faults to it, runs the
// runtime's window loop on the main thread and a guest program on another.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>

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
};

void PrintUsage() {
    std::puts("usage: quarn-host [options]\n"
              "  --library PATH    the runtime to load\n"
              "  --program NAME    guest program: demo, symbols, assert, assert-throws, fault,\n"
              "                    event-queues, event-queue-stress, av-player, fibers,\n"
              "                    fiber-overflow, fiber-entry-returns\n"
              "  --seconds S       how long the demo runs (default 2)\n"
              "  --frames N        how many frames the demo runs (overrides --seconds)\n"
              "  --headless        hidden window\n"
              "  --title TEXT      game title of the start-up record (default none)\n"
              "  --size WxH        wanted window size (default 1280x720)\n"
              "  --init-first      start the runtime before the window loop is entered\n"
              "  --save-frame FILE write the demo's last flipped frame as PNG\n"
              "  --program replay DIR [--frames-out OUT]\n"
              "                    replay the scene DIR/scene.json, each flipped frame\n"
              "                    written to OUT/frame-NNNN.png");
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--library" && has_value) {
            options.library = argv[++i];
        } else if (arg == "--program" && has_value) {
            options.program = argv[++i];
            if (options.program == "replay") {
                if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
                    return false;
                }
                options.scene_dir = argv[++i];
            }
        } else if (arg == "--frames-out" && has_value) {
            options.frames_out = argv[++i];
        } else if (arg == "--seconds" && has_value) {
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--frames" && has_value) {
            if (std::sscanf(argv[++i], "%u", &options.frames) != 1) {
                return false;
            }
        } else if (arg == "--title" && has_value) {
            options.title = argv[++i];
            options.has_title = true;
        } else if (arg == "--size" && has_value) {
            if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) {
                return false;
            }
        } else if (arg == "--save-frame" && has_value) {
            options.save_frame = argv[++i];
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--init-first") {
            options.init_first = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

// The software Vulkan driver hands memory and work between its own threads
// with synchronisation the thread sanitizer does not see (it is not built
// with it); races it reports with the driver on a stack are the driver's.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libvulkan_lvp.so\n";
}

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage();
        return 2;
    }
    const Host::GuestProgram program = Host::FindGuestProgram(options.program);
    if (program == nullptr) {
        std::fprintf(stderr, "quarn-host: no guest program %s\n", options.program.c_str());
        return 2;
    }
    if (options.headless) {
        setenv("QUARN_HEADLESS", "1", 1);
    }
    if (!options.save_frame.empty()) {
        // The frame is read from guest memory: the runtime copies what the GPU
        // drew into linear images back there, as it does for a game that reads them.
        setenv("QUARN_READBACK_LINEAR", "1", 0);
    }
    if (!Host::MapGuestMemory()) {
        return 1;
    }
    // A scene is read and laid out in guest memory before the runtime starts.
    if (!options.scene_dir.empty()) {
        std::string problem;
        if (!Host::PrepareReplay(options.scene_dir, options.frames_out, problem)) {
            std::fprintf(stderr, "quarn-host: scene: %s\n", problem.c_str());
            return Host::kSceneRefused;
        }
    }
    void* library = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "quarn-host: cannot load %s: %s\n", options.library.c_str(), dlerror());
        return 1;
    }
    Host::GuestContext context{library, options.seconds, options.frames,
                               options.save_frame.empty() ? nullptr : options.save_frame.c_str()};
    auto init = reinterpret_cast<int (*)(const QuarnGpuConfig*)>(context.Symbol("quarngpu_init"));
    auto main_loop = reinterpret_cast<void (*)()>(context.Symbol("quarngpu_main_loop"));
    auto register_kernel =
        reinterpret_cast<void (*)()>(context.Symbol("quarngpu_register_kernel"));
    auto handle_fault =
        reinterpret_cast<Host::FaultHandler>(context.Symbol("quarngpu_handle_fault"));
    auto quit = reinterpret_cast<void (*)(int)>(context.Symbol("quarngpu_quit"));
    if (init == nullptr || main_loop == nullptr || register_kernel == nullptr ||
        handle_fault == nullptr || quit == nullptr) {
        return 1;
    }
    Host::InstallFaultHandler(handle_fault);

    std::thread guest{[&] {
        const QuarnGpuConfig config{options.has_title ? options.title.c_str() : nullptr,
                                    "CUSA00000", nullptr, 0x4508101u, 0, options.width,
                                    options.height};
        init(&config);
        register_kernel();
        const int status = program(context);
        if (status != 0) {
            quit(status);
        }
    }};
    guest.detach();
    if (options.init_first) {
        // Let the runtime reach its wait for the window before the loop starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    main_loop();
    return 0;
}
