#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "common/types.h"

// The overlay's one adapter over Dear ImGui 1.86: the calls the overlay makes
// that the library only has in later versions (key events, user textures,
// separator texts) are built here on the 1.86 input arrays and draw lists.
namespace QuarnGui {

// The keys the overlay feeds, in the later library's naming. The value is the
// index into the 1.86 key array.
enum class Key : int {
    None,
    Tab,
    LeftArrow,
    RightArrow,
    UpArrow,
    DownArrow,
    PageUp,
    PageDown,
    Home,
    End,
    Delete,
    Backspace,
    Space,
    Enter,
    Escape,
    KeypadEnter,
    E,
    Q,
    LeftCtrl,
    LeftShift,
    LeftAlt,
    RightCtrl,
    RightShift,
    RightAlt,
    ModCtrl,
    ModShift,
    ModAlt,
    GamepadStart,
    GamepadBack,
    GamepadFaceLeft,
    GamepadFaceRight,
    GamepadFaceUp,
    GamepadFaceDown,
    GamepadDpadLeft,
    GamepadDpadRight,
    GamepadDpadUp,
    GamepadDpadDown,
    GamepadL1,
    GamepadR1,
    Count,
};

enum class TextureStatus { WantCreate, Ok, Destroyed };

// An RGBA8 user texture. The renderer uploads it the first frame it is
// registered, and once its destroy flag is set releases it after the last
// frame that drew it has completed, then reports it destroyed.
struct Texture {
    s32 width = 0;
    s32 height = 0;
    std::vector<u8> pixels{};
    TextureStatus status = TextureStatus::WantCreate;
    bool want_destroy_next_frame = false;
    // The renderer's record of the uploaded image; null while none exists.
    void* backend = nullptr;

    ImTextureID Id() {
        return static_cast<ImTextureID>(this);
    }
};

// True when the linked library is the version and data layout these headers
// describe (1.86).
bool CheckVersion();

// One GUI context with its queued input and its registered textures.
class Context {
public:
    // Creates the context with the font (TrueType data in memory that stays
    // owned by the caller) at the size in pixels; makes it current.
    Context(const u8* font_data, std::size_t font_size, float pixels);
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void MakeCurrent();

    // Input, queued in order: a key or button that changes twice between two
    // frames shows its first change on one frame and its second on the next.
    void AddKeyEvent(Key key, bool down);
    void AddMousePosEvent(float x, float y);
    void AddMouseButtonEvent(int button, bool down);
    void AddMouseWheelEvent(float x, float y);
    void AddInputCharactersUTF8(const char* text);

    // Applies the queued input due this frame and starts a GUI frame.
    void NewFrame(float width, float height, float delta_seconds);

    // The key went down on the current frame (a held key repeats only when
    // repeat is asked for).
    bool IsKeyPressed(Key key, bool repeat = false) const;
    bool IsKeyDown(Key key) const;
    // Events still queued for later frames.
    std::size_t QueuedEvents() const {
        return queue.size();
    }

    void RegisterUserTexture(Texture* texture);
    void UnregisterUserTexture(Texture* texture);
    // Every registered texture, the font atlas first.
    const std::vector<Texture*>& Textures() const {
        return textures;
    }

private:
    struct Event {
        enum class Kind { Key, MousePos, MouseButton, MouseWheel, Text } kind{};
        int index = 0;
        bool down = false;
        float x = 0.0f;
        float y = 0.0f;
        std::string text{};
    };

    void ApplyQueued();
    void ApplyGamepad();

    ImGuiContext* context = nullptr;
    Texture font_texture;
    std::vector<Texture*> textures;
    std::vector<Event> queue;
    std::array<bool, static_cast<std::size_t>(Key::Count)> down{};
    std::array<bool, static_cast<std::size_t>(Key::Count)> pressed{};
    std::array<bool, static_cast<std::size_t>(Key::Count)> was_down{};
};

// A label with a horizontal line after it, as a section heading.
void SeparatorText(const char* label);

} // namespace QuarnGui

namespace QuarnOverlay {

// The colour of headings and notices in the overlay's windows.
inline const ImVec4 kHeadingColour{0.85f, 0.72f, 0.45f, 1.0f};
// The menu's tabs: Image, Performance, Overlay, Controls, Trophies.
inline constexpr int kTabCount = 5;

} // namespace QuarnOverlay
