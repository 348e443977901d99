#include "shim/quarn_mouse.h"

namespace QuarnMouse {

// Mouse look is not built yet: the window runs without capture and every
// event goes on to the overlay and the window itself.
void Update(SDL_Window*, bool) {}

bool OnEvent(const SDL_Event&) {
    return false;
}

} // namespace QuarnMouse
