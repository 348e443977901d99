/*
 * Puts text entry, list choice and the match loading screen behind a C interface and passes the
 * requests on to the window or the overlay. Text entry and lists work in two steps: begin returns
 * 1 when the request is taken, and poll fetches the outcome later. Strings for the overlay are
 * copied first, with null turned into empty text. For tests, QUARN_TEST_CHOICE answers a list
 * without showing it, and g_test_pick carries that answer from begin to the next poll.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "shim/overlay_interface.h"
#include "shim/quarn_png.h"
#include "shim/quarn_thumbnail.h"
#include "shim/quarngpu.h"
#include "shim/window_sdl.h"
#include "shim/window_wake.h"

namespace {

// A pick waiting for the next list poll (-1: none).
std::atomic<int> g_test_pick{-1};

// Read once, so later changes to the variable have no effect. Negative numbers count as no choice,
// while text without a number parses as 0 and picks the first entry.
int TestChoice() {
    static const int pick = [] {
        const char* value = std::getenv("QUARN_TEST_CHOICE");
        if (value == nullptr || value[0] == '\0') {
            return -1;
        }
        return static_cast<int>(std::strtol(value, nullptr, 10));
    }();
    return pick;
}

std::string OrEmpty(const char* text) {
    return text != nullptr ? std::string{text} : std::string{};
}

} // namespace

extern "C" {

int quarngpu_overlay_captures_input() {
    return QuarnOverlay::CapturesInput() ? 1 : 0;
}

int quarngpu_text_input_begin(const char* text, const char* title) {
    if (g_window == nullptr) {
        return 0;
    }
    g_window->BeginTextInput(text != nullptr ? text : "", title != nullptr ? title : "Text");
    // An idle window loop would otherwise start the entry only at its next poll.
    Shim::WakeWindow();
    return 1;
}

// Without a window the result is 2 and the buffer stays untouched. Otherwise the text is cut to
// size - 1 bytes and ended with a zero: a size of 4 turns "hello" into "hel".
int quarngpu_text_input_poll(char* buffer, size_t size) {
    if (g_window == nullptr) {
        return 2;
    }
    std::string text;
    const int result = g_window->PollTextInput(text);
    if (buffer != nullptr && size > 0) {
        const std::size_t length = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
    }
    return result;
}

int quarngpu_choice_begin(const char* title, const char* const* labels, const char* const* pictures,
                          uint32_t count, int initial, int first_deletable) {
    // The signed cast also refuses counts of 2^31 and more, which would turn negative in the int
    // arithmetic below.
    if (static_cast<int32_t>(count) < 1 || labels == nullptr || g_window == nullptr) {
        return 0;
    }
    const int pick = TestChoice();
    if (pick >= 0) {
        // A pick past the end takes the last entry: 9 in a list of 3 gives index 2.
        const int index = std::min(static_cast<int>(count) - 1, pick);
        g_test_pick.store(index);
        std::printf("Test: list dialog \"%s\": entry %d (%s) chosen (QUARN_TEST_CHOICE)\n",
                    title != nullptr ? title : "", index,
                    labels[index] != nullptr ? labels[index] : "");
        std::fflush(stdout);
        return 1;
    }
    // One image per entry, so that pictures and labels share their indices; an entry whose picture
    // is absent or fails to load stays in the list.
    std::vector<QuarnPng::Image> images(count);
    if (pictures != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            if (pictures[i] != nullptr && !QuarnPng::LoadRgba(pictures[i], images[i])) {
                LOG_WARNING("Lib.SaveDataDialog", "save list: no picture from {}", pictures[i]);
            }
        }
    }
    const std::string heading = OrEmpty(title);
    if (heading == "Save game") {
        QuarnThumbnail::NoteSaveList();
    }
    std::vector<std::string> copies;
    copies.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        copies.push_back(OrEmpty(labels[i]));
    }
    QuarnOverlay::BeginChoice(heading, std::move(copies), std::move(images), initial,
                              first_deletable);
    return 1;
}

int quarngpu_choice_poll() {
    // The exchange takes the pick out, so it is reported once and the next poll asks the overlay
    // again.
    const int pick = g_test_pick.exchange(-1);
    if (pick >= 0) {
        return pick;
    }
    return QuarnOverlay::PollChoice();
}

// The picture is read only when showing. If it cannot be loaded, a warning is logged and the
// screen still gets its texts.
void quarngpu_match_loading(int show, const char* title, const char* map, const char* rules,
                            const char* picture) {
    QuarnPng::Image image;
    if (show != 0 && picture != nullptr && !QuarnPng::LoadRgba(picture, image)) {
        LOG_WARNING("Render", "match loading: no picture from {}", picture);
    }
    QuarnOverlay::SetMatchLoading(show != 0, OrEmpty(title), OrEmpty(map), OrEmpty(rules),
                                  std::move(image));
}

} // extern "C"
