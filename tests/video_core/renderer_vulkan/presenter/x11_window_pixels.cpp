// Kept apart: the X11 headers define macros that clash with the runtime's names.

#include "x11_window_pixels.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace X11Test {

// Reads the window over an X connection of its own, opened and closed within the call, and unpacks
// the fetched image pixel by pixel.
std::vector<u8> ReadWindowPixels(SDL_Window* window, u32 width, u32 height) {
    SDL_SysWMinfo info;
    // SDL requires the version to be filled in before the query.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return {};
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return {};
    }
    XSync(display, False);
    XImage* image =
        XGetImage(display, info.info.x11.window, 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<u8> pixels;
    if (image != nullptr) {
        pixels.resize(static_cast<std::size_t>(width) * height * 4);
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                // Rows are packed without padding: at width 320, pixel (2, 1) starts at byte (320
                // + 2) * 4 = 1288.
                u8* out = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                // Red is taken from bits 16 to 23, so 0x0080FF becomes 0, 128, 255.
                out[0] = static_cast<u8>(pixel >> 16);
                out[1] = static_cast<u8>(pixel >> 8);
                out[2] = static_cast<u8>(pixel);
                out[3] = 0xFF;
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

} // namespace X11Test
