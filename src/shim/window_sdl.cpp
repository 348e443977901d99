/*
 * Opens the SDL window and runs its event pump. The constructor settles on a video driver, or ends
 * the run when a needed display is missing, then creates the window, records its native handles
 * and applies the stored display mode. From then on PollEvents does the work, one pass per call:
 * it starts requested text entries, shows or hides the cursor for the overlay, follows display
 * mode changes and routes events. Text entry state is shared between threads under text_mutex,
 * while the pixel size and the open flag are atomics that can be read without it.
 */
#include "shim/window_sdl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <SDL.h>
#include <SDL_metal.h>
#include <SDL_syswm.h>

#include "common/assert.h"
#include "shim/library_hooks.h"
#include "shim/overlay_interface.h"
#include "shim/quarn_mouse.h"
#include "shim/quarn_settings.h"

namespace Frontend {
namespace {

// Follows the typed text directly, so the underscore stands where the next character will go: a
// prompt "Name" with "Bob" typed shows as "Name: Bob_  (Enter = OK, Esc = cancel)".
constexpr const char* kTextEntryHint = "_  (Enter = OK, Esc = cancel)";

// Points the Vulkan loader at the driver manifest beside the executable when
// no driver was chosen in the environment.
void SelectDriverManifest() {
    // Either variable counts as a choice, even when it is set but empty.
    if (std::getenv("VK_DRIVER_FILES") != nullptr || std::getenv("VK_ICD_FILENAMES") != nullptr) {
        return;
    }
    char path[1025] = {};
    // readlink adds no terminator. The limit of 1024 leaves the last of the 1025 bytes free, so
    // the terminator written at path[length] always fits.
    const ssize_t length = readlink("/proc/self/exe", path, 1024);
    if (length <= 0) {
        return;
    }
    path[length] = '\0';
    if (char* slash = std::strrchr(path, '/')) {
        *slash = '\0';
    }
    // The vulkan subdirectory is tried before the executable's own directory, and the first
    // readable manifest wins. If neither is there, the environment stays as it was.
    for (const char* pattern : {"%s/vulkan/kosmickrisp_mesa_icd.json", "%s/kosmickrisp_mesa_icd.json"}) {
        char manifest[1200];
        std::snprintf(manifest, sizeof(manifest), pattern, path);
        if (access(manifest, R_OK) == 0) {
            setenv("VK_DRIVER_FILES", manifest, 0);
            return;
        }
    }
}

// SDL2 gives an X11 window its title through the locale's encoding, which in
// the C locale leaves WM_NAME as raw UTF-8 bytes and no _NET_WM_NAME: the
// title is set again here as UTF-8, as window managers read it.
void SetUtf8Title(const WindowSystemInfo& info, const std::string& text) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.type != WindowSystemType::X11 || info.display_connection == nullptr) {
        return;
    }
    auto* display = static_cast<Display*>(info.display_connection);
    // The X11 window is an integer id that FillWindowSystemInfo stored in a pointer field, so it
    // is turned back into a number here and never dereferenced.
    const auto window = static_cast<::Window>(reinterpret_cast<std::uintptr_t>(info.render_surface));
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const int length = static_cast<int>(text.size());
    for (const char* name : {"_NET_WM_NAME", "WM_NAME", "_NET_WM_ICON_NAME", "WM_ICON_NAME"}) {
        // With format 8 the length counts bytes, which is why text.size() fits and no terminator
        // is sent.
        XChangeProperty(display, window, XInternAtom(display, name, False), utf8, 8,
                        PropModeReplace, bytes, length);
    }
    // Xlib buffers property changes, and nothing here waits for a reply, so without the flush the
    // new title could stay unsent for a while.
    XFlush(display);
#else
    (void)info;
    (void)text;
#endif
}

// True when a display variable has a value; an empty one counts as unset. It does not tell whether
// that display can be opened, which only SDL_Init finds out.
bool DisplayNamed() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// SDL's drivers that show windows, as opposed to its offscreen and dummy ones.
bool HasWindowSystem(const char* driver) {
    // A null driver name becomes an empty string, which matches none of the three, so having no
    // driver counts as having no window system.
    const std::string_view name = driver != nullptr ? driver : "";
    return name == "x11" || name == "wayland" || name == "cocoa";
}

// The window needs a display; without one the run ends here with one line
// that says how to run without it.
// The line names the display variables as they were, so that a stale one
// (as an ssh session leaves) shows.
[[noreturn]] void NoDisplay() {
    const auto value = [](const char* name) {
        const char* text = std::getenv(name);
        return text != nullptr && text[0] != '\0' ? text : "unset";
    };
    std::fprintf(stderr,
                 "No display found: the game window needs an X11 or Wayland display and could "
                 "not open one (DISPLAY=%s, WAYLAND_DISPLAY=%s). --headless, or QUARN_HEADLESS=1, "
                 "runs without one.\n",
                 value("DISPLAY"), value("WAYLAND_DISPLAY"));
    Shim::QuitProcess(1);
}

std::optional<Rect> PrimaryUsableBounds() {
    SDL_Rect rect{};
    if (SDL_GetDisplayUsableBounds(0, &rect) != 0) {
        return std::nullopt;
    }
    return Rect{rect.x, rect.y, rect.w, rect.h};
}

// Read once, on first need, after SDL's video subsystem is up.
const std::optional<WindowPlacement>& Placement() {
    static const std::optional<WindowPlacement> placement = [] {
        auto result = ParseWindowPlacement(std::getenv("QUARN_WINDOW_HALF"),
                                           std::getenv("QUARN_WINDOW_RECT"), PrimaryUsableBounds());
        if (result) {
            std::printf("Window: placed at %d,%d, %dx%d%s (QUARN_WINDOW_%s)\n", result->x,
                        result->y, result->width, result->height,
                        result->borderless ? ", borderless" : "", result->source);
            std::fflush(stdout);
        }
        return result;
    }();
    return placement;
}

// Lets the window system catch up with size and mode changes.
void SyncWindow() {
    SDL_PumpEvents();
}

// Ctrl+GUI+F without Shift or Alt, with the left or right modifier keys. Repeats are refused,
// since holding the keys would otherwise flip the mode back and forth. F is matched by symbol or
// by physical position, so the shortcut also works where the layout puts another letter on that
// key.
bool IsFullscreenShortcut(const SDL_KeyboardEvent& key) {
    if (key.repeat != 0) {
        return false;
    }
    const bool f_key = key.keysym.sym == SDLK_f || key.keysym.scancode == SDL_SCANCODE_F;
    const u16 mods = key.keysym.mod;
    return f_key && (mods & KMOD_CTRL) != 0 && (mods & KMOD_GUI) != 0 &&
           (mods & KMOD_SHIFT) == 0 && (mods & KMOD_ALT) == 0;
}

} // namespace

// Integer arithmetic throughout, rounding down. Wanting 1920x1080 on a usable 1920x1040 gives
// limits of 1632x884; the height is the tighter one, so the width becomes 884 * 16 / 9 = 1571 and
// the height 1571 * 9 / 16 = 883. A size that already fits is returned unchanged, whatever its
// shape, and so is any size when the usable area is unknown or empty.
std::pair<s32, s32> FitWindowSize(s32 width, s32 height, s32 usable_width, s32 usable_height) {
    if (usable_width <= 0 || usable_height <= 0) {
        return {width, height};
    }
    const s32 aw = usable_width * 85 / 100;
    const s32 ah = usable_height * 85 / 100;
    if (width <= aw && height <= ah) {
        return {width, height};
    }
    const s32 fitted_width = std::min(ah * 16 / 9, aw);
    return {fitted_width, fitted_width * 9 / 16};
}

std::optional<WindowPlacement> ParseWindowPlacement(const char* half, const char* rect,
                                                    std::optional<Rect> usable) {
    // A valid half takes precedence over the rectangle. Any other word, or a usable area that is
    // unknown or too small to split, falls through to the rectangle instead of failing.
    if (half != nullptr && (std::strcmp(half, "left") == 0 || std::strcmp(half, "right") == 0)) {
        if (usable && usable->w >= 2 && usable->h >= 1) {
            const bool right = std::strcmp(half, "right") == 0;
            const s32 half_width = usable->w / 2;
            // The right half is measured from the right edge, so an odd width still ends flush
            // with it: 1367 columns give halves of 683, the right one starting at 684 and leaving
            // one column between them.
            return WindowPlacement{true, usable->x + (right ? usable->w - half_width : 0),
                                   usable->y, half_width, usable->h, "HALF"};
        }
    }
    if (rect != nullptr) {
        int x = 0;
        int y = 0;
        int w = 0;
        int h = 0;
        // All four numbers must parse and the size must be at least 160x90. Negative positions are
        // accepted, as a display left of or above the primary one needs them.
        if (std::sscanf(rect, "%d,%d,%d,%d", &x, &y, &w, &h) == 4 && w >= 160 && h >= 90) {
            return WindowPlacement{false, x, y, w, h, "RECT"};
        }
    }
    return std::nullopt;
}

void RemoveLastUtf8Character(std::string& text) {
    if (text.empty()) {
        return;
    }
    // Steps back from the last byte over continuation bytes (10xxxxxx) to the lead byte and cuts
    // there. For "a€", bytes 61 E2 82 AC, length goes 3, 2, 1 and only "a" is left. The check for
    // zero ends the loop on text made of continuation bytes alone.
    std::size_t length = text.size() - 1;
    while (length > 0 && (static_cast<u8>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    text.resize(length);
}

u32 RefreshHzFromRate(double rate, u32* printed_hz) {
    // Rounds to the nearest hertz, and an unknown rate counts as 60. So 59.94 gives 60 and 143.9
    // gives 144, while a 30 Hz display is printed as 30 but returned as 60.
    const u32 whole = rate > 0.0 ? static_cast<u32>(rate + 0.5) : 60;
    if (printed_hz != nullptr) {
        *printed_hz = whole;
    }
    return whole < 61 ? 60 : whole;
}

bool HeadlessFromValue(const char* value) {
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool IsHeadless() {
    // Decided on the first call and kept, so a later change to the environment has no effect and
    // all callers see the same answer for the whole run.
    static const bool headless = HeadlessFromValue(std::getenv("QUARN_HEADLESS"));
    return headless;
}

bool IsBackgroundWindow() {
    static const bool background = [] {
        const char* value = std::getenv("QUARN_WINDOW_BACKGROUND");
        // Only the first character is looked at, so "10" turns this on too, unlike the headless
        // switch, which must be exactly "1".
        return value != nullptr && value[0] == '1';
    }();
    return background;
}

WindowSDL::WindowSDL(s32 width_, s32 height_, std::string_view title_)
    : width{width_}, height{height_} {
    SelectDriverManifest();

    // Hints are set before SDL_Init and window creation, because SDL reads some of them only at
    // those points.
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    SDL_SetHint("SDL_VIDEO_MAC_FULLSCREEN_SPACES", "0");
    if (IsBackgroundWindow()) {
        SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
    }
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");

    // A headless run needs no display server: without one, SDL's offscreen
    // driver holds the window, which then has no surface (the presenter
    // renders into its own images).
    if (IsHeadless() && !DisplayNamed()) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    }
    bool started = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0;
    if (!started && !IsHeadless()) {
        // A display that is named but cannot be opened is no display either.
        NoDisplay();
    }
    // Reached only in a headless run, as NoDisplay does not return. The second attempt covers a
    // display variable that is set but names a display that cannot be opened.
    if (!started) {
        // Nor does a headless run need the display it could not open.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        started = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0;
    }
    if (!started) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
    }
    // SDL_Init can succeed with a driver that shows nothing, so the driver in use is checked as
    // well. Only a headless run may go on with one.
    const bool offscreen = !HasWindowSystem(SDL_GetCurrentVideoDriver());
    if (offscreen && !IsHeadless()) {
        NoDisplay();
    }

    // Must come after SDL_Init, since placing a half window asks SDL for the display's usable
    // area.
    placement = Placement();
    s32 x = SDL_WINDOWPOS_CENTERED;
    s32 y = SDL_WINDOWPOS_CENTERED;
    // These two fields keep the starting size, which ApplyDisplayMode returns to after fullscreen.
    // They are not updated when the user resizes the window.
    window_width = width_;
    window_height = height_;
    if (placement) {
        x = placement->x;
        y = placement->y;
        window_width = placement->width;
        window_height = placement->height;
    } else if (!IsHeadless()) {
        if (const auto usable = PrimaryUsableBounds()) {
            std::tie(window_width, window_height) =
                FitWindowSize(width_, height_, usable->w, usable->h);
        }
    }

    // An offscreen window never gets a Vulkan surface, so it is created without the Vulkan flag. A
    // headless run on a real display keeps the flag but hides the window.
    Uint32 flags = offscreen ? 0 : SDL_WINDOW_VULKAN;
    flags |= IsHeadless() ? SDL_WINDOW_HIDDEN : SDL_WINDOW_RESIZABLE;
    if (placement && placement->borderless) {
        flags |= SDL_WINDOW_BORDERLESS;
    }
    title = std::string{title_};
    window = SDL_CreateWindow(title.c_str(), x, y, window_width, window_height, flags);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());

    if (const char* icon_path = std::getenv("QUARN_WINDOW_ICON")) {
        if (SDL_Surface* icon = SDL_LoadBMP(icon_path)) {
            SDL_SetWindowIcon(window, icon);
            SDL_FreeSurface(icon);
        }
    }

    // The handles come first: SetUtf8Title needs the X11 display and window recorded here.
    FillWindowSystemInfo();
    SetUtf8Title(window_info, title);

    QuarnSettings::Values& settings = QuarnSettings::Get();
    const char* fullscreen = std::getenv("QUARN_FULLSCREEN");
    // The switch only lifts a stored windowed mode (0) to mode 1; a stored fullscreen mode stands.
    // It changes the live setting without saving it here.
    if (fullscreen != nullptr && fullscreen[0] == '1' && !IsHeadless() &&
        settings.display_mode.load() == 0) {
        settings.display_mode.store(1);
    }
    ApplyDisplayMode(settings.display_mode.load());

    if (!IsHeadless()) {
        SDL_ShowCursor(SDL_DISABLE);
    }
    // Replaces the requested size with the real one in pixels, after the display mode has had its
    // effect on it.
    ReadPixelSize();
    const char* driver = SDL_GetCurrentVideoDriver();
    LOG_INFO("Frontend", "Window {}x{} on {}", GetWidth(), GetHeight(),
             driver != nullptr ? driver : "(none)");
}

WindowSDL::~WindowSDL() {
    SDL_DestroyWindow(window);
}

void WindowSDL::FillWindowSystemInfo() {
    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string_view name = driver != nullptr ? driver : "(none)";
    // A headless run that did get a real window system goes on below and records its handles like
    // any other run.
    if (IsHeadless() && !HasWindowSystem(driver)) {
        window_info.type = WindowSystemType::Headless;
        return;
    }
    if (name == "cocoa") {
        SDL_MetalView view = SDL_Metal_CreateView(window);
        window_info.render_surface = SDL_Metal_GetLayer(view);
        window_info.type = WindowSystemType::Metal;
        return;
    }
    SDL_SysWMinfo info;
    // SDL checks this version to know which layout of the struct the caller was built with, so it
    // has to be filled in before the query.
    SDL_VERSION(&info.version);
    const bool have_info = SDL_GetWindowWMInfo(window, &info) == SDL_TRUE;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (name == "x11" && have_info) {
        window_info.display_connection = info.info.x11.display;
        window_info.render_surface = reinterpret_cast<void*>(info.info.x11.window);
        window_info.type = WindowSystemType::X11;
        return;
    }
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    if (name == "wayland" && have_info) {
        window_info.display_connection = info.info.wl.display;
        window_info.render_surface = info.info.wl.surface;
        window_info.type = WindowSystemType::Wayland;
        return;
    }
#endif
    (void)have_info;
    UNREACHABLE_MSG("Unsupported SDL video driver {}", name);
}

// Pixels can differ from window units on a high-density display, so the size is asked for in
// pixels rather than taken from the resize event.
void WindowSDL::ReadPixelSize() {
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    width.store(w, std::memory_order_relaxed);
    height.store(h, std::memory_order_relaxed);
}

// Mode 1 is fullscreen at desktop resolution, mode 2 is exclusive fullscreen using the desktop's
// display mode, and otherwise the window is windowed. A headless run only records the mode.
void WindowSDL::ApplyDisplayMode(s32 mode) {
    if (IsHeadless()) {
        display_mode = mode;
        return;
    }
    const s32 previous = display_mode;
    // Records the mode asked for, not the one applied. With a fixed placement the two can differ,
    // and PollEvents would otherwise see a mismatch and apply the mode again on every pass.
    display_mode = mode;
    const s32 applied = placement ? 0 : mode;
    if (applied == 1 || applied == 2) {
        int result = 0;
        if (applied == 1) {
            result = SDL_SetWindowDisplayMode(window, nullptr);
        } else {
            SDL_DisplayMode desktop{};
            const int display = SDL_GetWindowDisplayIndex(window);
            result = SDL_GetDesktopDisplayMode(display < 0 ? 0 : display, &desktop);
            if (result == 0) {
                result = SDL_SetWindowDisplayMode(window, &desktop);
            }
        }
        if (result != 0) {
            LOG_WARNING("Frontend", "Fullscreen mode: {}", SDL_GetError());
        }
        SDL_SetWindowFullscreen(window, applied == 1 ? SDL_WINDOW_FULLSCREEN_DESKTOP
                                                     : SDL_WINDOW_FULLSCREEN);
    } else {
        // Fullscreen is left first and events are pumped before size and position are set, so that
        // these act on the windowed state.
        SDL_SetWindowFullscreen(window, 0);
        SyncWindow();
        if (placement) {
            SDL_SetWindowBordered(window, placement->borderless ? SDL_FALSE : SDL_TRUE);
            SDL_SetWindowSize(window, placement->width, placement->height);
            SDL_SetWindowPosition(window, placement->x, placement->y);
        } else if (previous == 1 || previous == 2) {
            SDL_SetWindowSize(window, window_width, window_height);
            SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
        }
    }
    SyncWindow();
    if (!IsBackgroundWindow()) {
        SDL_RaiseWindow(window);
    }
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    std::printf("Window: %s, %dx%d\n", QuarnGraphics::DisplayModeNames[static_cast<std::size_t>(applied)],
                w, h);
    std::fflush(stdout);
}

// Only records the request, which lets other threads call it; PollEvents does the SDL and title
// work on its next pass. A new request replaces the text, prompt and result of the one before.
void WindowSDL::BeginTextInput(std::string_view initial, std::string_view prompt_) {
    std::lock_guard lock{text_mutex};
    text = std::string{initial};
    prompt = std::string{prompt_};
    text_result = 0;
    text_requested = true;
}

s32 WindowSDL::PollTextInput(std::string& out) {
    std::lock_guard lock{text_mutex};
    // The text is copied out whatever the result: 0 while the entry is open, 1 once accepted, 2
    // once cancelled. The result stays readable until the next BeginTextInput.
    out = text;
    return text_result;
}

// The caller must hold text_mutex, as text, prompt and text_active are read here. Called after an
// entry has ended, it puts the plain title back and tells the overlay that the entry is over.
void WindowSDL::UpdateTextTitle() {
    const std::string shown =
        text_active ? title + " \u2014 " + prompt + ": " + text + kTextEntryHint : title;
    SDL_SetWindowTitle(window, shown.c_str());
    SetUtf8Title(window_info, shown);
    QuarnOverlay::SetTextEntry(text_active, prompt, text);
}

// Runs with text_mutex held and leaves text in place for PollTextInput. The caller follows it with
// UpdateTextTitle to clear the display.
void WindowSDL::FinishTextEntry(s32 result) {
    text_result = result;
    text_active = false;
    SDL_StopTextInput();
}

void WindowSDL::HandleFullscreenShortcut() {
    QuarnSettings::Values& settings = QuarnSettings::Get();
    const s32 current = settings.display_mode.load();
    // Toggles between mode 2 and the mode in use before it: from 1 the first press goes to 2 and
    // the next back to 1. A run that starts in mode 2 returns to 0, the initial value of
    // mode_before_fullscreen.
    s32 next = 2;
    if (current == 2) {
        next = mode_before_fullscreen;
    } else {
        mode_before_fullscreen = current;
    }
    settings.display_mode.store(next);
    QuarnSettings::Save();
    ApplyDisplayMode(next);
}

// Key and text events while a text entry is active; true when the entry took the event.
bool WindowSDL::HandleTextEntryEvent(const SDL_Event& event) {
    std::lock_guard lock{text_mutex};
    if (!text_active) {
        return false;
    }
    switch (event.type) {
    case SDL_TEXTINPUT:
        text += event.text.text;
        break;
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_BACKSPACE:
            RemoveLastUtf8Character(text);
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            FinishTextEntry(1);
            break;
        case SDLK_ESCAPE:
            FinishTextEntry(2);
            break;
        // Other key presses change nothing but still count as taken, so that typing does not also
        // act on the overlay or mouse handling.
        default:
            break;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        if (event.cbutton.button == SDL_CONTROLLER_BUTTON_A) {
            FinishTextEntry(1);
        } else if (event.cbutton.button == SDL_CONTROLLER_BUTTON_B) {
            FinishTextEntry(2);
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    UpdateTextTitle();
    return true;
}

bool WindowSDL::PollEvents() {
    bool entry_active = false;
    {
        // The lock ends with this block because HandleTextEntryEvent takes the same non-recursive
        // mutex further down; holding it across the event loop would deadlock.
        std::lock_guard lock{text_mutex};
        if (text_requested) {
            text_requested = false;
            text_active = true;
            SDL_StartTextInput();
            UpdateTextTitle();
        }
        entry_active = text_active;
    }
    // An entry has started SDL text input for itself, so the overlay's own text input update waits
    // until the entry is over.
    if (!entry_active) {
        QuarnOverlay::UpdateTextInput(window);
    }
    const bool overlay_captures = QuarnOverlay::CapturesInput();
    QuarnMouse::Update(window, !entry_active && !overlay_captures && !IsBackgroundWindow());

    // Acts only when the overlay's capture state changes, so the pointer is centred once on
    // opening and the user can move it freely afterwards.
    if (!IsHeadless() && overlay_captures != cursor_captured) {
        cursor_captured = overlay_captures;
        if (cursor_captured) {
            SDL_WarpMouseInWindow(window, static_cast<int>(GetWidth() * 0.5),
                                  static_cast<int>(GetHeight() * 0.5));
            SDL_ShowCursor(SDL_ENABLE);
        } else {
            SDL_ShowCursor(SDL_DISABLE);
        }
    }

    // Picks up a mode stored in the settings elsewhere. The fullscreen shortcut applies its mode
    // itself, so the next pass finds no difference.
    const s32 wanted_mode = QuarnSettings::Get().display_mode.load();
    if (wanted_mode != display_mode) {
        ApplyDisplayMode(wanted_mode);
    }

    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        // The order decides who gets an event: the shortcut works even during a text entry, then
        // come the entry, the mouse, the overlay and last the window itself.
        if (event.type == SDL_KEYDOWN && IsFullscreenShortcut(event.key)) {
            HandleFullscreenShortcut();
            continue;
        }
        if (HandleTextEntryEvent(event)) {
            continue;
        }
        if (QuarnMouse::OnEvent(event) || QuarnOverlay::HandleEvent(event)) {
            continue;
        }
        if (event.type == SDL_WINDOWEVENT) {
            const u8 kind = event.window.event;
            if (kind == SDL_WINDOWEVENT_RESIZED || kind == SDL_WINDOWEVENT_SIZE_CHANGED) {
                ReadPixelSize();
            } else if (kind == SDL_WINDOWEVENT_CLOSE) {
                // Nothing sets open back to true, so once closed each later call returns false
                // too. The rest of the queue is still handled before returning.
                open.store(false);
            }
        } else if (event.type == SDL_QUIT) {
            open.store(false);
        }
    }
    return open.load();
}

double QuarnDisplayRefreshRate() {
    static const double rate = [] {
        SDL_DisplayMode mode{};
        // Asks about display 0, whichever one the window is on. A failed query or an unspecified
        // rate is kept as 0.0 for the rest of the run.
        if (SDL_GetCurrentDisplayMode(0, &mode) != 0 || mode.refresh_rate <= 0) {
            return 0.0;
        }
        return static_cast<double>(mode.refresh_rate);
    }();
    return rate;
}

u32 QuarnDisplayRefreshHz() {
    static const u32 hz = [] {
        // An unknown rate of 0.0 ends up as 60 for both values. The static also makes the line
        // print only once.
        u32 printed = 60;
        const u32 result = RefreshHzFromRate(QuarnDisplayRefreshRate(), &printed);
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n", printed);
        return result;
    }();
    return hz;
}

} // namespace Frontend

extern "C" int quarngpu_window_foreground() {
    return 1;
}
