#pragma once

#include <chrono>

union SDL_Event;
struct SDL_Window;

// Mouse look as the window feeds it: capture follows focus, settings and the
// F10 release; motion, buttons and wheel steps wait for the host's polls.
namespace QuarnMouse {

using Clock = std::chrono::steady_clock;

// The settings' mouse switch.
bool Enabled();

// Once per window poll, before the events: whether the mouse may be captured now.
void Update(SDL_Window* window, bool capture_allowed);

// Offers one window event; true when mouse look took it.
bool OnEvent(const SDL_Event& event);

// Seams for tests: the time source of the timing rules and the focus query
// (a test display gives a hidden window no focus). Null restores the default.
void SetClock(Clock::time_point (*now)());
void SetFocusQuery(bool (*has_focus)(SDL_Window*));

// Back to the starting state (tests).
void Reset();

} // namespace QuarnMouse
