#pragma once

union SDL_Event;
struct SDL_Window;

// Mouse look as the window feeds it.
namespace QuarnMouse {

// Once per window poll: whether the mouse may be captured now.
void Update(SDL_Window* window, bool capture_allowed);

// Offers one window event; true when mouse look took it.
bool OnEvent(const SDL_Event& event);

} // namespace QuarnMouse
