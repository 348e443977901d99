#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

struct SDL_Window;
union SDL_Event;

namespace Frontend {

enum class WindowSystemType : u8 {
    Headless = 0,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

struct WindowSystemInfo {
    void* display_connection = nullptr;
    void* render_surface = nullptr;
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

struct Rect {
    s32 x = 0;
    s32 y = 0;
    s32 w = 0;
    s32 h = 0;
};

// A fixed place for the window from QUARN_WINDOW_HALF or QUARN_WINDOW_RECT.
struct WindowPlacement {
    bool borderless = false;
    s32 x = 0;
    s32 y = 0;
    s32 width = 0;
    s32 height = 0;
    const char* source = "";
};

// Wanted size fitted to 85% of the display's usable area, keeping 16:9.
std::pair<s32, s32> FitWindowSize(s32 width, s32 height, s32 usable_width, s32 usable_height);

// Placement rules for the two switches (null when unset); usable is the
// primary display's usable area when known.
std::optional<WindowPlacement> ParseWindowPlacement(const char* half, const char* rect,
                                                    std::optional<Rect> usable);

// Removes the last UTF-8 character of text (its lead byte and continuation bytes).
void RemoveLastUtf8Character(std::string& text);

// Whole-hertz display rate as the present thread uses it: at least 60 below 61.
u32 RefreshHzFromRate(double rate, u32* printed_hz = nullptr);

class WindowSDL {
public:
    WindowSDL(s32 width, s32 height, std::string_view title);
    ~WindowSDL();

    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    // One pass of the event pump on the main thread; false when the window should close.
    bool PollEvents();

    void ApplyDisplayMode(s32 mode);

    // Text entry for the host's text dialog; callable from any thread.
    void BeginTextInput(std::string_view text, std::string_view prompt);
    s32 PollTextInput(std::string& text);

    s32 GetWidth() const {
        return width.load(std::memory_order_relaxed);
    }
    s32 GetHeight() const {
        return height.load(std::memory_order_relaxed);
    }
    bool IsOpen() const {
        return open.load(std::memory_order_relaxed);
    }
    SDL_Window* GetSdlWindow() const {
        return window;
    }
    const WindowSystemInfo& GetWindowInfo() const {
        return window_info;
    }
    s32 GetDisplayMode() const {
        return display_mode;
    }
    std::string_view GetTitle() const {
        return title;
    }

private:
    void UpdateTextTitle();
    void ReadPixelSize();
    void HandleFullscreenShortcut();
    bool HandleTextEntryEvent(const SDL_Event& event);
    void FinishTextEntry(s32 result);
    void FillWindowSystemInfo();

    std::atomic<s32> width;
    std::atomic<s32> height;
    std::atomic<bool> open{true};

    std::mutex text_mutex;
    bool text_requested = false;
    bool text_active = false;
    s32 display_mode = -1;
    s32 window_width = 0;
    s32 window_height = 0;
    s32 text_result = 0;
    std::string text;
    std::string prompt;
    std::string title;
    SDL_Window* window = nullptr;
    WindowSystemInfo window_info;

    s32 mode_before_fullscreen = 0;
    bool cursor_captured = false;
    std::optional<WindowPlacement> placement;
};

// Refresh rate of the primary display, or 0 when unknown; read once.
double QuarnDisplayRefreshRate();

// The rate in whole hertz as the present thread paces it; read once.
u32 QuarnDisplayRefreshHz();

// QUARN_HEADLESS turns headless on only when it is exactly "1" (null when unset).
bool HeadlessFromValue(const char* value);

bool IsHeadless();
bool IsBackgroundWindow();

} // namespace Frontend

// The window, published by the main loop once it exists; null before.
extern "C" Frontend::WindowSDL* g_window;
