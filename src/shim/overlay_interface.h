#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shim/quarn_png.h"

union SDL_Event;
struct SDL_Window;

// What the window and the host dialogs ask of the in-game overlay. The overlay
// installs its implementation when it starts; until then the window runs with
// no overlay: nothing captures input and no event is taken.
namespace QuarnOverlay {

class Interface {
public:
    virtual ~Interface() = default;
    virtual bool CapturesInput() = 0;
    virtual void UpdateTextInput(SDL_Window* window) = 0;
    virtual bool HandleEvent(const SDL_Event& event) = 0;
    virtual void SetTextEntry(bool active, std::string_view prompt, std::string_view text) = 0;
    virtual void BeginChoice(std::string title, std::vector<std::string> labels,
                             std::vector<QuarnPng::Image> pictures, int initial,
                             int first_deletable) = 0;
    virtual int PollChoice() = 0;
    virtual void SetMatchLoading(bool show, std::string title, std::string map, std::string rules,
                                 QuarnPng::Image picture) = 0;
    virtual void ShowTrophy(QuarnPng::Image picture, std::string title, std::string text) = 0;
};

// Installs the overlay (null removes it). The overlay outlives every caller.
void Install(Interface* overlay);

bool CapturesInput();
void UpdateTextInput(SDL_Window* window);
bool HandleEvent(const SDL_Event& event);
void SetTextEntry(bool active, std::string_view prompt, std::string_view text);
void BeginChoice(std::string title, std::vector<std::string> labels,
                 std::vector<QuarnPng::Image> pictures, int initial, int first_deletable);
// Without an overlay no list can be shown, so the dialog reads as cancelled.
int PollChoice();
void SetMatchLoading(bool show, std::string title, std::string map, std::string rules,
                     QuarnPng::Image picture);
void ShowTrophy(QuarnPng::Image picture, std::string title, std::string text);

} // namespace QuarnOverlay
