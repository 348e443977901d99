#pragma once

#include <string_view>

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
};

// Installs the overlay (null removes it). The overlay outlives every caller.
void Install(Interface* overlay);

bool CapturesInput();
void UpdateTextInput(SDL_Window* window);
bool HandleEvent(const SDL_Event& event);
void SetTextEntry(bool active, std::string_view prompt, std::string_view text);

} // namespace QuarnOverlay
