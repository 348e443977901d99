// The prompt painter on CPU canvases: pad buttons, keys, the mouse, glyph
// text, and the halos' reach.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "shim/quarn_prompts_painter.h"
#include "shim/quarn_prompts_state.h"

namespace QuarnPrompts {
namespace {

const float* TexelOf(const Canvas& canvas, int x, int y) {
    return &canvas.rgba[(static_cast<std::size_t>(y) * canvas.width + x) * 4];
}

// The colour of a texel, unpremultiplied.
Rgb ColourOf(const Canvas& canvas, int x, int y) {
    const float* t = TexelOf(canvas, x, y);
    return t[3] > 0.0f ? Rgb{t[0] / t[3], t[1] / t[3], t[2] / t[3]} : Rgb{0, 0, 0};
}

bool Near(Rgb a, Rgb b, float tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// Opaque texels of about the colour.
int CountColour(const Canvas& canvas, Rgb colour, float tolerance = 0.02f) {
    int count = 0;
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            count +=
                TexelOf(canvas, x, y)[3] > 0.99f && Near(ColourOf(canvas, x, y), colour, tolerance);
        }
    }
    return count;
}

Canvas Binding(int w, int h, const std::string& label, bool halo = true) {
    Canvas canvas(w, h);
    Painter painter(canvas, 0, 0, w, h);
    if (halo) {
        DrawBinding(painter, Pass::Halo, w / 2.0f, h / 2.0f, w, h, label);
    }
    DrawBinding(painter, Pass::Body, w / 2.0f, h / 2.0f, w, h, label);
    return canvas;
}

// Columns of the row with any coverage.
int CoveredWidth(const Canvas& canvas, int row) {
    int first = canvas.width, last = -1;
    for (int x = 0; x < canvas.width; ++x) {
        if (TexelOf(canvas, x, row)[3] > 0.0f) {
            first = std::min(first, x);
            last = std::max(last, x);
        }
    }
    return last < first ? 0 : last - first + 1;
}

bool AllFinite(const Canvas& canvas) {
    return std::all_of(canvas.rgba.begin(), canvas.rgba.end(), [](float v) {
        return std::isfinite(v) && v >= 0.0f && v <= 1.0001f;
    });
}

bool Untouched(const Canvas& canvas) {
    return std::all_of(canvas.rgba.begin(), canvas.rgba.end(), [](float v) {
        return v == 0.0f;
    });
}

constexpr Rgb kGreen{0.45f, 0.82f, 0.3f};
constexpr Rgb kYellow{0.99f, 0.8f, 0.22f};
constexpr Rgb kAccent{1.0f, 0.68f, 0.3f};
constexpr Rgb kInk{0.98f, 0.97f, 0.93f};

TEST(PromptPainter, FontIsEmbedded) {
    EXPECT_TRUE(FontReady());
}

TEST(PromptPainter, FaceButtonDiscBodyAndLetter) {
    const Canvas canvas = Binding(56, 56, "#A", false);
    // The rim's edge has coverage 0.5 at 0.47 x 56 from the centre: at the
    // partly covered texel of the centre row (and column), coverage is
    // 0.5 - (distance - radius).
    const auto radius = [&](auto alpha_at) {
        for (int i = 28; i < 56; ++i) {
            const float a = alpha_at(i);
            if (a > 0.0f && a < 1.0f) {
                return std::hypot(i + 0.5f - 28.0f, 0.5f) + a - 0.5f;
            }
        }
        return 0.0f;
    };
    EXPECT_NEAR(radius([&](int x) {
                    return TexelOf(canvas, x, 27)[3];
                }),
                26.32f, 0.01f);
    EXPECT_NEAR(radius([&](int y) {
                    return TexelOf(canvas, 27, y)[3];
                }),
                26.32f, 0.01f);
    // Below the letter: the dark body, opaque.
    const Rgb body = ColourOf(canvas, 28, 46);
    EXPECT_FLOAT_EQ(TexelOf(canvas, 28, 46)[3], 1.0f);
    EXPECT_LT(std::max({body.r, body.g, body.b}), 0.3f);
    // The letter in the button's colour.
    EXPECT_GT(CountColour(canvas, kGreen), 20);
}

TEST(PromptPainter, PadNames) {
    // A single character is a face button; Q takes the yellow of the
    // buttons without a colour of their own.
    const Canvas q = Binding(56, 56, "#Q");
    EXPECT_GT(CountColour(q, kYellow), 20);
    EXPECT_EQ(CountColour(q, kGreen), 0);
    // A Q is not an O: its tail reaches below the O's bottom.
    const Canvas o = Binding(56, 56, "#O");
    const auto lowest = [](const Canvas& canvas) {
        int bottom = 0;
        for (int y = 0; y < canvas.height; ++y) {
            for (int x = 0; x < canvas.width; ++x) {
                if (TexelOf(canvas, x, y)[3] > 0.99f &&
                    Near(ColourOf(canvas, x, y), kYellow, 0.05f)) {
                    bottom = y;
                }
            }
        }
        return bottom;
    };
    EXPECT_GT(lowest(q), lowest(o));
    // Three letters that name no button draw nothing, in either pass.
    EXPECT_TRUE(Untouched(Binding(56, 56, "#XYZ")));
    for (const char* known : {"#LB", "#RT", "#LS", "#MENU", "#VIEW"}) {
        SCOPED_TRACE(known);
        EXPECT_FALSE(Untouched(Binding(80, 56, known)));
    }
}

TEST(PromptPainter, KeyWidthFollowsItsName) {
    const Canvas space = Binding(200, 40, "Space", false);
    EXPECT_LT(CoveredWidth(space, 20), 200);
    EXPECT_GT(CoveredWidth(space, 20), 40);
    EXPECT_EQ(CoveredWidth(Binding(200, 40, "E", false), 20), 40);
    EXPECT_EQ(CoveredWidth(Binding(40, 200, "E", false), 100), 40);
}

TEST(PromptPainter, WheelDownLightsTheWheelWithADownArrow) {
    const float size = 60.0f;
    const Canvas mouse = Binding(140, 60, "@WHEELDOWN");
    const int wheel_y = static_cast<int>(30.0f - 0.3f * size);
    EXPECT_TRUE(Near(ColourOf(mouse, 70, wheel_y), kAccent, 0.02f));
    // The arrow beside the mouse: ink rows narrow towards the bottom.
    int first = -1, last = -1, first_width = 0, last_width = 0;
    for (int y = 0; y < 60; ++y) {
        int width = 0;
        for (int x = 70 + 19; x < 140; ++x) {
            width += TexelOf(mouse, x, y)[3] > 0.99f && Near(ColourOf(mouse, x, y), kInk, 0.03f);
        }
        if (width > 0) {
            if (first < 0) {
                first = y;
                first_width = width;
            }
            last = y;
            last_width = width;
        }
    }
    ASSERT_GE(first, 0);
    EXPECT_GT(last - first, 4);
    EXPECT_GT(first_width, last_width);
    // In lower case it is a key's name.
    const Canvas key = Binding(140, 60, "@wheeldown");
    EXPECT_EQ(CountColour(key, kAccent, 0.05f), 0);
    EXPECT_GT(CountColour(key, kInk, 0.03f), 0);
}

TEST(PromptPainter, OverWideTextShrinksUniformly) {
    const auto height = [](const Text& text) {
        float top = 1e9f, bottom = -1e9f;
        for (const Text::Glyph& glyph : text.glyphs) {
            top = std::min(top, glyph.top);
            bottom = std::max(bottom, glyph.top + glyph.height);
        }
        return bottom - top;
    };
    const Text free("WWWW", 100, 50, 20, 1000, 1.0f);
    const Text narrow("WWWW", 100, 50, 20, 30, 1.0f);
    EXPECT_LT(height(narrow), height(free) - 4.0f);
    // Within its limit after the squeeze (the glyph fields carry 8 texels of
    // padding on each side).
    const float left = narrow.glyphs.front().left + 8.0f;
    const float right = narrow.glyphs.back().left + narrow.glyphs.back().width - 8.0f;
    EXPECT_LE(right - left, 31.0f);
}

TEST(PromptPainter, HaloEndsAtItsWidth) {
    // A key of 20 x 20 in the middle of 100 x 100: its halo is 2 texels wide.
    Canvas canvas(100, 100);
    Painter painter(canvas, 0, 0, 100, 100);
    DrawKey(painter, Pass::Halo, 50, 50, 20, 20, "E");
    EXPECT_GT(TexelOf(canvas, 50, 41)[3], 0.0f);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x) {
            const float outside =
                std::max(std::abs(x + 0.5f - 50.0f), std::abs(y + 0.5f - 50.0f)) - 10.0f;
            if (outside >= 2.0f) {
                ASSERT_EQ(TexelOf(canvas, x, y)[3], 0.0f) << x << "," << y;
            }
        }
    }
}

TEST(PromptPainter, LargePictureLabelsHaveNoHalo) {
    // Text size 0.42 x 250 = 105: pushed out by 7.35 texels, the halo width
    // 7 - 7.35 is negative.
    Canvas canvas(600, 300);
    Painter painter(canvas, 0, 0, 600, 300);
    DrawPictureLabel(painter, "AB", 300, 150, 250, 500, {0.9f, 0.5f, 0.2f});
    EXPECT_TRUE(AllFinite(canvas));
    EXPECT_GT(CountColour(canvas, {0.9f, 0.5f, 0.2f}), 100);
    for (const auto& [x, y] :
         {std::pair{5, 5}, std::pair{594, 5}, std::pair{5, 294}, std::pair{594, 294}}) {
        EXPECT_EQ(TexelOf(canvas, x, y)[3], 0.0f);
    }
}

// Every label form, in every cell of the atlas and on pictures of every size.
const std::vector<std::string> kLabelForms = {
    "#A",
    "#B",
    "#X",
    "#Y",
    "#Q",
    "#LB",
    "#RB",
    "#LT",
    "#RT",
    "#LS",
    "#RS",
    "#MENU",
    "#VIEW",
    "#XYZ",
    "#",
    "@LMB",
    "@RMB",
    "@MMB",
    "@WHEELUP",
    "@WHEELDOWN",
    "@X1",
    "@X2",
    "@MOUSE",
    "@wheeldown",
    "@",
    "E",
    "Tab",
    "Space",
    "Backspace and more",
    "\xC3\x84",
    "\xE2\x86\x92",
    "\xF0\x9F\x98\x80",
    "\xE2\x86",
    " ",
    "W W",
};

TEST(PromptPainter, EveryLabelFormLeavesFiniteTexels) {
    for (std::size_t shift = 0; shift < kLabelForms.size(); shift += 5) {
        Labels labels;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            labels[i] = kLabelForms[(i + shift) % kLabelForms.size()];
        }
        const auto canvas = BuildCanvas(labels);
        ASSERT_TRUE(AllFinite(*canvas)) << shift;
    }
    // Boxes too small for their text.
    for (const std::string& label : kLabelForms) {
        ASSERT_TRUE(AllFinite(Binding(6, 4, label))) << label;
    }
    for (const int size : {64, 128, 256, 512}) {
        for (const std::string& label : kLabelForms) {
            Canvas canvas(size, size);
            Painter painter(canvas, 0, 0, size, size);
            const float r = size * 0.4f;
            DrawPictureLabel(painter, label, size / 2.0f, size / 2.0f, r, 1.2f * r,
                             {0.9f, 0.9f, 0.8f});
            ASSERT_TRUE(AllFinite(canvas)) << size << " " << label;
        }
    }
}

TEST(PromptPainter, CodepointsDecodeUtf8AndKeepCutSequences) {
    struct Case {
        std::string text;
        std::vector<u32> codepoints;
    };
    const Case cases[] = {
        {"Ab", {'A', 'b'}},
        {"\xC3\x84", {0xC4}},
        {"\xE2\x86\x92", {0x2192}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xE2\x86", {(0x2u << 6) | 0x06}},
        {"\x80z", {0x80, 'z'}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Codepoints(c.text), c.codepoints) << c.text;
    }
}

TEST(PromptPainter, TriangleDistanceIsNegativeInside) {
    const float corners[3][2] = {{0, 0}, {10, 0}, {0, 10}};
    EXPECT_NEAR(Triangle(2, 2, corners), -2.0f, 1e-5f);
    EXPECT_NEAR(Triangle(-3, 5, corners), 3.0f, 1e-5f);
    EXPECT_NEAR(Triangle(10, 10, corners), std::sqrt(50.0f), 1e-4f);
}

} // namespace
} // namespace QuarnPrompts

namespace QuarnPrompts {
namespace {

// A few drawings against pictures kept beside the tests, compared loosely: a
// small share of texels may differ (font rasteriser, float rounding), the rest
// by a few units. A missing picture is written to the working folder, to be
// looked at and copied there.
void ExpectLooksLike(const Canvas& canvas, const std::string& name) {
    std::vector<u8> bytes(canvas.rgba.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = ToByte(canvas.rgba[i]);
    }
    const std::string path = std::string{PROMPTS_GOLDEN_DIR} + "/" + name + ".png";
    int width = 0, height = 0, channels = 0;
    u8* golden = stbi_load(path.c_str(), &width, &height, &channels, 4);
    if (golden == nullptr) {
        stbi_write_png((name + ".png").c_str(), canvas.width, canvas.height, 4, bytes.data(),
                       canvas.width * 4);
        ADD_FAILURE() << "no " << path << "; this drawing is in " << name << ".png";
        return;
    }
    ASSERT_EQ(width, canvas.width);
    ASSERT_EQ(height, canvas.height);
    std::size_t far = 0;
    double total = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int difference = std::abs(static_cast<int>(bytes[i]) - golden[i]);
        total += difference;
        far += difference > 32;
    }
    stbi_image_free(golden);
    EXPECT_LT(total / static_cast<double>(bytes.size()), 2.0) << name;
    EXPECT_LT(static_cast<double>(far) / static_cast<double>(bytes.size()), 0.01) << name;
}

TEST(PromptPainter, DrawingsLookAsBefore) {
    ExpectLooksLike(Binding(56, 56, "#A"), "face_a");
    ExpectLooksLike(Binding(200, 40, "Space"), "key_space");
    ExpectLooksLike(Binding(140, 60, "@WHEELDOWN"), "mouse_wheel_down");
    Labels labels;
    const char* texts[kLabelCount] = {"E",   "#B",   "Tab",    "#Y",    "#LB",   "#RB",
                                      "#LT", "#RT",  "F",      "@MMB",  "#VIEW", "#MENU",
                                      "Up",  "Down", "Left",   "Right", "W",     "A",
                                      "S",   "D",    "@MOUSE", "",      "",      ""};
    for (std::size_t i = 0; i < kLabelCount; ++i) {
        labels[i] = texts[i];
    }
    ExpectLooksLike(*BuildCanvas(labels), "atlas");
}

} // namespace
} // namespace QuarnPrompts
