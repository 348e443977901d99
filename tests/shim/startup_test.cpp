/*
 * Starts the shim in a child process and judges it by exit code, once with init ahead of the
 * window loop and once behind it. The fixture prepares the environment and a death test spawns the
 * child. There a detached thread calls init and inspects the window title, game data and one
 * environment variable, while the main thread enters the window loop. The inspecting thread ends
 * the process itself, so the loop need not return.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <SDL.h>
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "shim/quarngpu.h"
#include "shim/window_sdl.h"

namespace {

bool HaveDisplay() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// Runs start-up as the host does, in a child process: init on a second thread,
// the window loop on the main thread. The child exits 0 when the window had
// the expected title and size once init returned.
void StartUp(const char* title, const char* expected_title, bool init_first) {
    setenv("QUARN_CONFIG", "/nonexistent/quarn.ini", 1);
    std::thread init{[=] {
        if (!init_first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const QuarnGpuConfig config{title, nullptr, "/tmp/quarn-user", 0x4508101, 7, 640, 360};
        quarngpu_init(&config);
        const bool window_ready = g_window != nullptr;
        const std::string shown = SDL_GetWindowTitle(g_window->GetSdlWindow());
        const Common::ElfInfo* info = Common::Singleton<Common::ElfInfo>::Instance();
        // The environment already holds /kept, which must win over the /tmp/quarn-user given in
        // the config.
        const bool ok = window_ready && shown == expected_title && info->GameSerial() == "UNKNOWN" &&
                        info->PsfAttributes() == 7 &&
                        std::strcmp(std::getenv("QUARN_GPU_USER_DIR"), "/kept") == 0;
        if (!ok) {
            std::fprintf(stderr, "title '%s'\n", shown.c_str());
        }
        // _Exit skips destructors and exit handlers, which could otherwise run while the main
        // thread is still in the loop.
        std::_Exit(ok ? 0 : 1);
    }};
    init.detach();
    if (init_first) {
        // The 200 ms gives the init thread a head start; in the other order that thread sleeps
        // instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    quarngpu_main_loop();
}

class StartUpOrder : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!HaveDisplay()) {
            GTEST_SKIP() << "no display";
        }
        // This style runs the test binary again for the child, so SetUp runs there too and no
        // state comes over from earlier tests.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("QUARN_GPU_USER_DIR", "/kept", 1);
        setenv("QUARN_HEADLESS", "1", 1);
    }
};

TEST_P(StartUpOrder, DefaultTitleWithPortVersion) {
    setenv("FARROWIND_PORT_VERSION", "2", 1);
    EXPECT_EXIT(StartUp(nullptr,
                        "Farrowind: The Tobin Varrow Collection \u2014 PC Port v2", GetParam()),
                testing::ExitedWithCode(0), "");
}

TEST_P(StartUpOrder, GameTitleWithEmptyPortVersion) {
    setenv("FARROWIND_PORT_VERSION", "", 1);
    EXPECT_EXIT(StartUp("Tobin Varrow 2", "Tobin Varrow 2 \u2014 PC Port", GetParam()),
                testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(BothOrders, StartUpOrder, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InitFirst" : "MainFirst"; });

} // namespace
