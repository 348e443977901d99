/*
 * Collects relative mouse motion, button states and wheel steps from window events and hands them
 * to the host through exported C functions. Update turns capture on or off, OnEvent adds to the
 * gathered state while captured, and the two take functions drain it. Motion is summed twice, so a
 * look poll and a general poll each receive the full amount without stealing from the other. The
 * gathered state is shared between threads under g_mutex.
 */
#include "shim/quarn_mouse.h"

#include <mutex>

#include <SDL.h>

#include "common/types.h"
#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"

namespace QuarnMouse {
namespace {

// A wheel step has no release event, so it is reported as a button held for this long, which gives
// a poll time to see it.
constexpr auto kWheelHold = std::chrono::milliseconds{100};
constexpr auto kLookGap = std::chrono::milliseconds{250};
constexpr auto kLookRecent = std::chrono::milliseconds{200};
// The two wheel bits follow the five mouse button bits, 0 to 4, in the same word.
constexpr u32 kWheelUpBit = 1u << 5;
constexpr u32 kWheelDownBit = 1u << 6;

Clock::time_point DefaultNow() {
    return Clock::now();
}

bool DefaultFocus(SDL_Window* window) {
    return window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

Clock::time_point (*g_now)() = DefaultNow;
bool (*g_focus)(SDL_Window*) = DefaultFocus;

std::mutex g_mutex;
// Main thread only.
bool g_paused = false;
// Written on the main thread; the polls read it under the mutex.
bool g_captured = false;
// quarngpu_mouse_take drains the first pair and quarngpu_mouse_take_look the second.
float g_acc_x = 0.0f;
float g_acc_y = 0.0f;
float g_look_x = 0.0f;
float g_look_y = 0.0f;
u32 g_held = 0;
Clock::time_point g_wheel_up_until{};
Clock::time_point g_wheel_down_until{};
Clock::time_point g_look_taken{};
u32 g_look_calls = 0;
bool g_look_paused = false;
bool g_injected = false;

// Callers hold g_mutex. The wheel deadlines are kept, as they run out by themselves.
void ClearGathered() {
    g_acc_x = g_acc_y = 0.0f;
    g_look_x = g_look_y = 0.0f;
    g_held = 0;
}

} // namespace

bool Enabled() {
    return QuarnSettings::Get().mouse.load();
}

void SetClock(Clock::time_point (*now)()) {
    g_now = now != nullptr ? now : DefaultNow;
}

void SetFocusQuery(bool (*has_focus)(SDL_Window*)) {
    g_focus = has_focus != nullptr ? has_focus : DefaultFocus;
}

void Reset() {
    std::lock_guard lock{g_mutex};
    g_paused = false;
    g_captured = false;
    ClearGathered();
    g_wheel_up_until = g_wheel_down_until = g_look_taken = Clock::time_point{};
    g_look_calls = 0;
    g_look_paused = false;
    g_injected = false;
}

void Update(SDL_Window* window, bool capture_allowed) {
    const bool wanted = g_focus(window) && capture_allowed && Enabled() && !g_paused;
    if (wanted != g_captured) {
        if (wanted) {
            // Raw device motion: the game applies its own sensitivity.
            SDL_SetHintWithPriority("SDL_MOUSE_RELATIVE_SYSTEM_SCALE", "0", SDL_HINT_OVERRIDE);
            SDL_SetHintWithPriority("SDL_MOUSE_RELATIVE_SPEED_SCALE", "1", SDL_HINT_OVERRIDE);
            SDL_SetHintWithPriority("SDL_MOUSE_RELATIVE_WARP_MOTION", "0", SDL_HINT_OVERRIDE);
        }
        // A display without relative mode support still counts as captured:
        // the motion events carry relative amounts either way.
        SDL_SetRelativeMouseMode(wanted ? SDL_TRUE : SDL_FALSE);
        std::lock_guard lock{g_mutex};
        g_captured = wanted;
        // Nothing gathered before the switch may reach the game.
        ClearGathered();
    }
    if (g_paused) {
        SDL_ShowCursor(SDL_ENABLE);
    } else if (g_captured) {
        SDL_ShowCursor(SDL_DISABLE);
    }
}

bool OnEvent(const SDL_Event& event) {
    // F10 flips the pause flag alone; the next Update releases or takes back the mouse. Repeats
    // are skipped so that a held key toggles once.
    if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_F10 && event.key.repeat == 0) {
        g_paused = !g_paused;
        return true;
    }
    if (g_paused) {
        // A click ends the pause but is not consumed, and capture resumes with the next Update.
        if (event.type == SDL_MOUSEBUTTONDOWN) {
            g_paused = false;
        }
        return false;
    }
    if (!g_captured) {
        return false;
    }
    std::lock_guard lock{g_mutex};
    switch (event.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const u8 button = event.button.button;
        if (button >= 1 && button <= 5) {
            // SDL numbers buttons from 1, so button 3 sets bit 2, the value 4.
            const u32 bit = 1u << (button - 1);
            if (event.type == SDL_MOUSEBUTTONDOWN) {
                g_held |= bit;
            } else {
                g_held &= ~bit;
            }
        }
        return true;
    }
    case SDL_MOUSEWHEEL:
        if (event.wheel.y != 0) {
            (event.wheel.y > 0 ? g_wheel_up_until : g_wheel_down_until) = g_now() + kWheelHold;
        }
        return true;
    case SDL_MOUSEMOTION:
        g_acc_x += static_cast<float>(event.motion.xrel);
        g_acc_y += static_cast<float>(event.motion.yrel);
        g_look_x += static_cast<float>(event.motion.xrel);
        g_look_y += static_cast<float>(event.motion.yrel);
        return true;
    default:
        return false;
    }
}

// The exported functions, in the namespace so that they see its names only.
extern "C" {

// Takes the look motion since the previous call; 1 means mouse look is active. Two calls 300 ms
// apart exceed kLookGap, so the second yields 0, 0 but still returns 1 while captured.
int quarngpu_mouse_take_look(float* dx, float* dy) {
    std::lock_guard lock{g_mutex};
    const Clock::time_point now = g_now();
    ++g_look_calls;
    const Clock::time_point previous = g_look_taken;
    g_look_taken = now;
    float x = 0.0f;
    float y = 0.0f;
    int result = 0;
    if (!g_look_paused) {
        // Motion gathered across a long gap (a menu, a loading screen) is stale.
        if (now - previous < kLookGap) {
            x = g_look_x;
            y = g_look_y;
        }
        result = (g_injected || g_captured) ? 1 : 0;
    }
    // Cleared on each call, even when paused or stale, so that old motion cannot show up as a jump
    // later.
    g_look_x = g_look_y = 0.0f;
    if (dx != nullptr) {
        *dx = x;
    }
    if (dy != nullptr) {
        *dy = y;
    }
    return result;
}

// Adds motion without a window event. g_injected stays set until Reset and makes both take
// functions report an active mouse without capture.
void quarngpu_mouse_inject(float dx, float dy) {
    std::lock_guard lock{g_mutex};
    g_acc_x += dx;
    g_acc_y += dy;
    g_look_x += dx;
    g_look_y += dy;
    g_injected = true;
}

uint32_t quarngpu_mouse_look_calls() {
    std::lock_guard lock{g_mutex};
    return g_look_calls;
}

void quarngpu_mouse_look_pause(int paused) {
    std::lock_guard lock{g_mutex};
    g_look_paused = paused != 0;
}

int quarngpu_mouse_look_recent() {
    std::lock_guard lock{g_mutex};
    return g_now() - g_look_taken < kLookRecent ? 1 : 0;
}

// Drains the general motion sums, while held buttons stay set until their release. Null outputs
// are skipped, but the motion is cleared all the same.
int quarngpu_mouse_take(float* dx, float* dy, uint32_t* buttons) {
    std::lock_guard lock{g_mutex};
    if (dx != nullptr) {
        *dx = g_acc_x;
    }
    if (dy != nullptr) {
        *dy = g_acc_y;
    }
    g_acc_x = g_acc_y = 0.0f;
    u32 word = g_held;
    int result = 1;
    // Wheel bits come from the clock, so they are left out once motion has been injected; the word
    // then holds the button bits alone.
    if (!g_injected) {
        const Clock::time_point now = g_now();
        if (now < g_wheel_up_until) {
            word |= kWheelUpBit;
        }
        if (now < g_wheel_down_until) {
            word |= kWheelDownBit;
        }
        result = g_captured ? 1 : 0;
    }
    if (buttons != nullptr) {
        *buttons = word;
    }
    return result;
}

} // extern "C"

} // namespace QuarnMouse
