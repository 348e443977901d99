#include "guest_overlay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "demo_title.h"
#include "frame_png.h"

namespace Host {
namespace {

using Clock = std::chrono::steady_clock;

// How long a state may take to show: frames of the sanitized build on the
// software device take up to a second each on a busy machine. A test that
// wants a check to fail sets QUARN_TEST_OVERLAY_TIMEOUT (seconds) lower.
Clock::duration ShowTimeout() {
    static const Clock::duration timeout = [] {
        const char* text = std::getenv("QUARN_TEST_OVERLAY_TIMEOUT");
        const double seconds = text != nullptr ? std::atof(text) : 0.0;
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(seconds > 0.0 ? seconds : 120.0));
    }();
    return timeout;
}
// Flips between a frame and its picture in the window: the swapchain's
// images ahead of the one shown.
constexpr std::uint32_t kFlipsToScreen = 3;

// Waits for the demo title's flip count to reach `count`; the count it saw.
std::uint32_t AwaitFlips(std::atomic<std::uint32_t>& flipped, std::uint32_t count) {
    std::uint32_t seen = flipped.load();
    while (seen < count) {
        flipped.wait(seen);
        seen = flipped.load();
    }
    return seen;
}

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;

    const std::uint8_t* At(std::uint32_t x, std::uint32_t y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

// The runtime's window, read through its own X connection.
class WindowReader {
public:
    ~WindowReader() {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }

    bool Open(const GuestContext& context, std::string& problem) {
        auto from_id = reinterpret_cast<SDL_Window* (*)(Uint32)>(context.Symbol("SDL_GetWindowFromID"));
        auto wm_info =
            reinterpret_cast<SDL_bool (*)(SDL_Window*, SDL_SysWMinfo*)>(context.Symbol("SDL_GetWindowWMInfo"));
        if (from_id == nullptr || wm_info == nullptr) {
            problem = "no window calls";
            return false;
        }
        SDL_Window* sdl_window = from_id(1);
        SDL_SysWMinfo info{};
        SDL_VERSION(&info.version);
        if (sdl_window == nullptr || !wm_info(sdl_window, &info) || info.subsystem != SDL_SYSWM_X11) {
            problem = "the window is not an X11 window";
            return false;
        }
        window = info.info.x11.window;
        display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            problem = "cannot open the X display";
            return false;
        }
        return true;
    }

    bool Read(Picture& picture) const {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) == 0) {
            return false;
        }
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        picture.width = static_cast<std::uint32_t>(attributes.width);
        picture.height = static_cast<std::uint32_t>(attributes.height);
        picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
        std::uint8_t* out = picture.rgb.data();
        for (int y = 0; y < attributes.height; ++y) {
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                *out++ = static_cast<std::uint8_t>((pixel & image->red_mask) >> 16);
                *out++ = static_cast<std::uint8_t>((pixel & image->green_mask) >> 8);
                *out++ = static_cast<std::uint8_t>(pixel & image->blue_mask);
            }
        }
        XDestroyImage(image);
        return true;
    }

private:
    ::Display* display = nullptr;
    ::Window window = 0;
};

// Share of the pixels showing the demo title's blue background.
double BackgroundShare(const Picture& picture) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < picture.rgb.size(); i += 3) {
        count += picture.rgb[i] < 40 && picture.rgb[i + 1] < 40 && picture.rgb[i + 2] > 120;
    }
    return picture.rgb.empty() ? 0.0 : static_cast<double>(count) / static_cast<double>(picture.rgb.size() / 3);
}

// The share of the window under the overlay's dark grey panels (the menu's
// window, a dialog), which the demo's scene never shows: a measure of an open
// menu that holds at any window size, where the menu covers a third of a
// large window and all of a small one. Black is no panel: a window that
// shows nothing yet is all black.
double PanelShare(const Picture& picture) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < picture.rgb.size(); i += 3) {
        const auto [low, high] = std::minmax({picture.rgb[i], picture.rgb[i + 1], picture.rgb[i + 2]});
        count += high >= 8 && high < 70 && high - low < 25;
    }
    return picture.rgb.empty() ? 0.0 : static_cast<double>(count) / static_cast<double>(picture.rgb.size() / 3);
}

std::size_t CountColour(const Picture& picture, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < picture.rgb.size(); i += 3) {
        count += picture.rgb[i] == r && picture.rgb[i + 1] == g && picture.rgb[i + 2] == b;
    }
    return count;
}

class Player {
public:
    Player(GuestContext& context, WindowReader& reader, std::atomic<std::uint32_t>& flipped)
        : context{context}, reader{reader}, flipped{flipped} {
        push = reinterpret_cast<int (*)(SDL_Event*)>(context.Symbol("SDL_PushEvent"));
        scancode = reinterpret_cast<SDL_Scancode (*)(SDL_Keycode)>(
            context.Symbol("SDL_GetScancodeFromKey"));
    }

    bool Ready() const {
        return push != nullptr && scancode != nullptr;
    }

    void Key(Uint32 type, SDL_Keycode key, Uint8 repeat = 0) const {
        SDL_Event event{};
        event.type = type;
        event.key.keysym.sym = key;
        event.key.keysym.scancode = scancode(key);
        event.key.repeat = repeat;
        push(&event);
    }
    void Press(SDL_Keycode key) const {
        Key(SDL_KEYDOWN, key);
        Key(SDL_KEYUP, key);
    }

    // Reads the window at each flip until `shown` holds for what it shows,
    // and still holds once that frame has settled (windows that size
    // themselves show their content a frame late), then writes it as
    // `name`.png into the output folder.
    // `seen`, when given, gets the time it was first read, and `unseen` the
    // time of the read before it: what it shows came to the window between
    // the two.
    bool Await(const char* name, const std::function<bool(const Picture&)>& shown, Picture& picture,
               Clock::time_point* seen = nullptr, Clock::time_point* unseen = nullptr) {
        const auto deadline = Clock::now() + ShowTimeout();
        std::uint32_t flip = flipped.load();
        std::uint32_t held_since = 0;
        while (Clock::now() < deadline && flip != kDemoEnded) {
            const Clock::time_point before = last_read;
            const bool read = reader.Read(picture);
            last_read = Clock::now();
            if (!read || !shown(picture)) {
                held_since = 0;
            } else if (held_since == 0) {
                held_since = flip;
                if (seen != nullptr) {
                    *seen = last_read;
                }
                if (unseen != nullptr) {
                    *unseen = before;
                }
            } else if (flip >= held_since + kFlipsToScreen) {
                return Save(name, picture);
            }
            flip = AwaitFlips(flipped, flip + 1);
        }
        std::printf("Overlay check: %s never showed\n", name);
        return false;
    }

    // Counts the window as read now, as when what it shows has just been
    // asked for.
    void MarkRead() {
        last_read = Clock::now();
    }

    // Returns after the demo title's next flip.
    void AwaitFlip() const {
        AwaitFlips(flipped, flipped.load() + 1);
    }

    static constexpr std::uint32_t kDemoEnded = ~std::uint32_t{0};

private:
    bool Save(const char* name, const Picture& picture) const {
        const std::string path = std::string{context.frames_out} + "/" + name + ".png";
        std::string problem;
        if (!WritePng(path.c_str(), picture.rgb.data(), picture.width, picture.height, 3, problem)) {
            std::printf("Overlay check: cannot write %s: %s\n", path.c_str(), problem.c_str());
            return false;
        }
        return true;
    }

    GuestContext& context;
    WindowReader& reader;
    std::atomic<std::uint32_t>& flipped;
    int (*push)(SDL_Event*) = nullptr;
    SDL_Scancode (*scancode)(SDL_Keycode) = nullptr;
    Clock::time_point last_read = Clock::now();
};

// Insert with the key held (repeats) opens the menu once, which takes the
// input; Escape closes it and gives the input back to the game.
bool CheckMenu(const GuestContext& context, Player& player) {
    auto captures = reinterpret_cast<int (*)()>(context.Symbol("quarngpu_overlay_captures_input"));
    if (captures == nullptr) {
        return false;
    }
    Picture picture;
    player.Key(SDL_KEYDOWN, SDLK_INSERT);
    player.Key(SDL_KEYDOWN, SDLK_INSERT, 1);
    player.Key(SDL_KEYDOWN, SDLK_INSERT, 1);
    player.Key(SDL_KEYUP, SDLK_INSERT);
    // The game still shows around the menu, or through it where the menu
    // fills a small window.
    if (!player.Await("menu-open",
                      [](const Picture& p) { return PanelShare(p) > 0.15 && BackgroundShare(p) > 0.1; },
                      picture)) {
        return false;
    }
    std::printf("Overlay check: menu open, input taken %d\n", captures());
    player.Press(SDLK_ESCAPE);
    if (!player.Await("menu-closed",
                      [](const Picture& p) { return PanelShare(p) < 0.02 && BackgroundShare(p) > 0.6; },
                      picture)) {
        return false;
    }
    std::printf("Overlay check: menu closed, input taken %d\n", captures());
    return true;
}

// The list dialog with two pictures, one red and one green: drawn, then
// answered by Down and Enter; then two Deletes on the deletable entry 2.
bool CheckList(const GuestContext& context, Player& player) {
    auto begin = reinterpret_cast<int (*)(const char*, const char* const*, const char* const*,
                                          std::uint32_t, int, int)>(context.Symbol("quarngpu_choice_begin"));
    auto poll = reinterpret_cast<int (*)()>(context.Symbol("quarngpu_choice_poll"));
    if (begin == nullptr || poll == nullptr) {
        return false;
    }
    const std::string red = std::string{context.frames_out} + "/red.png";
    const std::string green = std::string{context.frames_out} + "/green.png";
    std::string problem;
    const std::vector<std::uint8_t> red_pixels = {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};
    const std::vector<std::uint8_t> green_pixels = {0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0};
    if (!WritePng(red.c_str(), red_pixels.data(), 2, 2, 3, problem) ||
        !WritePng(green.c_str(), green_pixels.data(), 2, 2, 3, problem)) {
        std::printf("Overlay check: pictures: %s\n", problem.c_str());
        return false;
    }
    const char* labels[] = {"First", "Second", "Third"};
    const char* pictures[] = {red.c_str(), green.c_str(), nullptr};
    if (begin("Load game", labels, pictures, 3, 0, 2) != 1) {
        std::printf("Overlay check: the list was refused\n");
        return false;
    }
    Picture list;
    const auto both_pictures = [](const Picture& p) {
        return CountColour(p, 255, 0, 0) > 1000 && CountColour(p, 0, 255, 0) > 1000;
    };
    if (!player.Await("list", both_pictures, list)) {
        return false;
    }
    std::printf("Overlay check: list drawn\n");
    player.Press(SDLK_DOWN);
    player.Press(SDLK_RETURN);
    const auto answer = [&] {
        const auto deadline = Clock::now() + ShowTimeout();
        int result = poll();
        while (result == -1 && Clock::now() < deadline) {
            player.AwaitFlip();
            result = poll();
        }
        return result;
    };
    std::printf("Overlay check: list answered %d\n", answer());

    if (begin("Load game", labels, pictures, 3, 2, 2) != 1) {
        return false;
    }
    player.Press(SDLK_DELETE);
    player.Press(SDLK_DELETE);
    std::printf("Overlay check: deletion answered %d\n", answer());
    std::fflush(stdout);
    return true;
}

void PutBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
    }
}

// A trophy pack as the console lays it out: header, table, members.
std::string TrophyPack(const std::vector<std::pair<std::string, std::string>>& members) {
    constexpr std::uint32_t kEntrySize = 64;
    std::string pack{"\xDC\xA2\x4D\x00", 4};
    pack.append(12, '\0');
    PutBigEndian(pack, members.size(), 4);
    PutBigEndian(pack, kEntrySize, 4);
    pack.append(72, '\0');
    std::uint64_t offset = 96 + members.size() * kEntrySize;
    for (const auto& [name, data] : members) {
        std::string field = name;
        field.resize(32, '\0');
        pack += field;
        PutBigEndian(pack, offset, 8);
        PutBigEndian(pack, data.size(), 8);
        pack.append(kEntrySize - 48, '\0');
        offset += data.size();
    }
    for (const auto& member : members) {
        pack += member.second;
    }
    return pack;
}

// A PNG file of one colour, as bytes.
std::string ColourPng(const std::string& path, std::array<std::uint8_t, 3> colour) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 16; ++i) {
        pixels.insert(pixels.end(), colour.begin(), colour.end());
    }
    std::string problem;
    if (!WritePng(path.c_str(), pixels.data(), 4, 4, 3, problem)) {
        return {};
    }
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Two trophies earned from a pack, magenta and cyan pictures: the first
// popup shows, then the second in its place, then none.
bool CheckTrophies(const GuestContext& context, Player& player) {
    auto set_list = reinterpret_cast<void (*)(const char*, int, const std::uint32_t*)>(
        context.Symbol("quarngpu_trophy_list"));
    auto earned = reinterpret_cast<void (*)(int)>(context.Symbol("quarngpu_trophy_earned"));
    if (set_list == nullptr || earned == nullptr) {
        return false;
    }
    const std::string folder = context.frames_out;
    const std::string magenta = ColourPng(folder + "/magenta.png", {255, 0, 255});
    const std::string cyan = ColourPng(folder + "/cyan.png", {0, 255, 255});
    const std::string pack_path = folder + "/trophies.trp";
    std::ofstream{pack_path, std::ios::binary}
        << TrophyPack({{"TROP000.PNG", magenta}, {"TROP001.PNG", cyan}});
    const std::uint32_t none[4] = {};
    set_list(pack_path.c_str(), 1, none);
    earned(0);
    earned(1);
    // Nothing of either popup can be on the window before they are earned.
    player.MarkRead();
    Picture picture;
    std::array<Clock::time_point, 3> seen{};
    std::array<Clock::time_point, 3> unseen{};
    const auto only = [](std::size_t shown, std::size_t hidden) { return shown > 100 && hidden == 0; };
    if (!player.Await("trophy-first", [&](const Picture& p) {
            return only(CountColour(p, 255, 0, 255), CountColour(p, 0, 255, 255));
        }, picture, &seen[0], &unseen[0])) {
        return false;
    }
    std::printf("Overlay check: first trophy shown\n");
    if (!player.Await("trophy-second", [&](const Picture& p) {
            return only(CountColour(p, 0, 255, 255), CountColour(p, 255, 0, 255));
        }, picture, &seen[1], &unseen[1])) {
        return false;
    }
    std::printf("Overlay check: second trophy shown\n");
    if (!player.Await("trophies-gone", [&](const Picture& p) {
            return CountColour(p, 0, 255, 255) == 0 && CountColour(p, 255, 0, 255) == 0;
        }, picture, &seen[2], &unseen[2])) {
        return false;
    }
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // Each change is read at most this long after it reached the window: on a
    // busy machine frames, and so reads, can be seconds apart.
    double late = 0.0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        late = std::max(late, seconds(seen[i] - unseen[i]));
    }
    std::printf("Overlay check: trophies gone; the first showed %.2f s, the second %.2f s, "
                "each change read within %.2f s\n",
                seconds(seen[1] - seen[0]), seconds(seen[2] - seen[1]), late);
    return true;
}

// Runs `checks` while the demo title flips frames, then ends the demo.
int PlayOverDemo(GuestContext& context, bool (*checks)(const GuestContext&, Player&)) {
    if (context.frames_out == nullptr) {
        std::printf("Overlay check: no output folder (--frames-out)\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    GuestContext demo_context = context;
    demo_context.seconds_limit = 3600.0;
    demo_context.frame_limit = 0;
    demo_context.stop = &stop;
    // The window closes only when every check passed: a failed check ends
    // the process with its own status, never raced by the window's close.
    demo_context.close_window = false;
    std::atomic<std::uint32_t> flipped{0};
    demo_context.flipped = &flipped;
    int demo_status = 0;
    std::thread demo{[&] {
        demo_status = DemoProgram(demo_context);
        flipped.store(Player::kDemoEnded);
        flipped.notify_all();
    }};
    // The demo's first frames have made the window.
    AwaitFlips(flipped, kFlipsToScreen);

    WindowReader reader;
    std::string problem;
    Player player{context, reader, flipped};
    bool passed = reader.Open(context, problem) && player.Ready();
    if (!passed) {
        std::printf("Overlay check: %s\n", problem.c_str());
    }
    Picture game;
    passed = passed &&
             player.Await("game", [](const Picture& p) { return BackgroundShare(p) > 0.6; }, game) &&
             checks(context, player);
    std::fflush(stdout);
    stop.store(true);
    demo.join();
    if (!passed || demo_status != 0) {
        return 1;
    }
    CloseWindow(context);
    return 0;
}

} // namespace

int OverlayProgram(GuestContext& context) {
    return PlayOverDemo(context, [](const GuestContext& c, Player& player) {
        return CheckMenu(c, player) && CheckList(c, player);
    });
}

int OverlayTrophiesProgram(GuestContext& context) {
    return PlayOverDemo(context, CheckTrophies);
}

} // namespace Host
