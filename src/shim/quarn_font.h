#pragma once

#include <cstddef>

// DejaVu Sans, the TrueType font the overlay and the button prompts draw
// their text with, embedded in the library as a constant byte array.
extern "C" const unsigned char quarn_font_ttf[];
extern "C" const unsigned char quarn_font_ttf_end[];

namespace QuarnFont {

inline const unsigned char* Data() {
    return quarn_font_ttf;
}

inline std::size_t Size() {
    return static_cast<std::size_t>(quarn_font_ttf_end - quarn_font_ttf);
}

} // namespace QuarnFont
