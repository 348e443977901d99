/*
 * Feeds Dear ImGui 1.86 from an event queue and keeps the list of textures to draw with. The Add
 * functions only append to the queue; NewFrame then makes the context current, moves the due
 * events into ImGui's input arrays, derives the gamepad navigation inputs and starts the frame.
 * IsKeyPressed and IsKeyDown read the key state that this step left behind, so they are meant for
 * use after NewFrame.
 */
#include "shim/quarn_overlay_gui.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"

namespace QuarnGui {
namespace {

constexpr std::size_t Index(Key key) {
    return static_cast<std::size_t>(key);
}

// The size of ImGuiIO::MouseDown.
constexpr int kMouseButtons = 5;

} // namespace

// The literal pins the library's version; the macro also compares the struct sizes of the headers
// with those of the linked library.
bool CheckVersion() {
    return std::strcmp(ImGui::GetVersion(), "1.86") == 0 && IMGUI_CHECKVERSION();
}

Context::Context(const u8* font_data, std::size_t font_size, float pixels) {
    context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    const std::pair<ImGuiKey, Key> key_map[] = {
        {ImGuiKey_Tab, Key::Tab},           {ImGuiKey_LeftArrow, Key::LeftArrow},
        {ImGuiKey_RightArrow, Key::RightArrow}, {ImGuiKey_UpArrow, Key::UpArrow},
        {ImGuiKey_DownArrow, Key::DownArrow}, {ImGuiKey_PageUp, Key::PageUp},
        {ImGuiKey_PageDown, Key::PageDown}, {ImGuiKey_Home, Key::Home},
        {ImGuiKey_End, Key::End},           {ImGuiKey_Delete, Key::Delete},
        {ImGuiKey_Backspace, Key::Backspace}, {ImGuiKey_Space, Key::Space},
        {ImGuiKey_Enter, Key::Enter},       {ImGuiKey_Escape, Key::Escape},
        {ImGuiKey_KeyPadEnter, Key::KeypadEnter},
    };
    // ImGui takes -1 as unmapped, so keys absent from the table, such as the letters of the
    // clipboard shortcuts, do nothing.
    for (int& slot : io.KeyMap) {
        slot = -1;
    }
    for (const auto& [gui_key, key] : key_map) {
        io.KeyMap[gui_key] = static_cast<int>(Index(key));
    }

    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    // The atlas reads the data only; the flag above keeps it from freeing it.
    io.Fonts->AddFontFromMemoryTTF(const_cast<u8*>(font_data), static_cast<int>(font_size),
                                   pixels, &config);
    unsigned char* atlas = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&atlas, &width, &height);
    font_texture.width = width;
    font_texture.height = height;
    // The atlas owns these pixels, so they are copied before ClearTexData frees them. Four bytes a
    // pixel: 512 x 64 gives 131072. The cast comes first to keep the product out of int.
    font_texture.pixels.assign(atlas, atlas + static_cast<std::size_t>(width) * height * 4);
    io.Fonts->ClearTexData();
    // The ID is the address of a member, so the Context must stay where it was built; its copy
    // operations are deleted.
    io.Fonts->SetTexID(font_texture.Id());
    textures.push_back(&font_texture);
}

Context::~Context() {
    ImGui::DestroyContext(context);
}

void Context::MakeCurrent() {
    ImGui::SetCurrentContext(context);
}

// The key is not checked here and must be below Key::Count, as ApplyQueued uses it as an array
// index.
void Context::AddKeyEvent(Key key, bool is_down) {
    queue.push_back({.kind = Event::Kind::Key, .index = static_cast<int>(key), .down = is_down});
}

void Context::AddMousePosEvent(float x, float y) {
    queue.push_back({.kind = Event::Kind::MousePos, .x = x, .y = y});
}

void Context::AddMouseButtonEvent(int button, bool is_down) {
    if (button < 0 || button >= kMouseButtons) {
        return;
    }
    queue.push_back({.kind = Event::Kind::MouseButton, .index = button, .down = is_down});
}

void Context::AddMouseWheelEvent(float x, float y) {
    queue.push_back({.kind = Event::Kind::MouseWheel, .x = x, .y = y});
}

void Context::AddInputCharactersUTF8(const char* text) {
    // Keeps its own copy of the text, so the caller's buffer may go away before the next frame.
    queue.push_back({.kind = Event::Kind::Text, .text = text != nullptr ? text : ""});
}

// Takes events from the front until a key or button would change a second time. With E down and E
// up queued together, this frame sees the press and the next one the release; whatever follows the
// release waits with it, which keeps the order.
void Context::ApplyQueued() {
    ImGuiIO& io = ImGui::GetIO();
    std::array<bool, static_cast<std::size_t>(Key::Count)> key_changed{};
    std::array<bool, kMouseButtons> button_changed{};
    std::size_t taken = 0;
    for (; taken < queue.size(); ++taken) {
        const Event& event = queue[taken];
        if (event.kind == Event::Kind::Key) {
            const std::size_t index = static_cast<std::size_t>(event.index);
            // A repeat of the present state is consumed without counting as a change.
            if (down[index] == event.down) {
                continue;
            }
            if (key_changed[index]) {
                break;
            }
            key_changed[index] = true;
            down[index] = event.down;
        } else if (event.kind == Event::Kind::MouseButton) {
            if (io.MouseDown[event.index] == event.down) {
                continue;
            }
            if (button_changed[event.index]) {
                break;
            }
            button_changed[event.index] = true;
            io.MouseDown[event.index] = event.down;
        } else if (event.kind == Event::Kind::MousePos) {
            io.MousePos = ImVec2{event.x, event.y};
        } else if (event.kind == Event::Kind::MouseWheel) {
            // Wheel steps of one frame add up, while for the mouse position the last one wins.
            io.MouseWheelH += event.x;
            io.MouseWheel += event.y;
        } else {
            io.AddInputCharactersUTF8(event.text.c_str());
        }
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));

    for (std::size_t i = 0; i < down.size(); ++i) {
        // Pressed means down now but not on the frame before, so a held key reports once.
        pressed[i] = down[i] && !was_down[i];
        was_down[i] = down[i];
        io.KeysDown[i] = down[i];
    }
    // The modifier flags come from the Mod keys alone; LeftCtrl or RightCtrl by itself does not
    // set them.
    io.KeyCtrl = down[Index(Key::ModCtrl)];
    io.KeyShift = down[Index(Key::ModShift)];
    io.KeyAlt = down[Index(Key::ModAlt)];
}

// Runs after ApplyQueued, whose key state it reads. L1 and R1 drive two inputs each: focus
// switching and slow or fast adjusting.
void Context::ApplyGamepad() {
    ImGuiIO& io = ImGui::GetIO();
    const std::pair<ImGuiNavInput, Key> nav_map[] = {
        {ImGuiNavInput_Activate, Key::GamepadFaceDown},
        {ImGuiNavInput_Cancel, Key::GamepadFaceRight},
        {ImGuiNavInput_Input, Key::GamepadFaceUp},
        {ImGuiNavInput_Menu, Key::GamepadFaceLeft},
        {ImGuiNavInput_DpadLeft, Key::GamepadDpadLeft},
        {ImGuiNavInput_DpadRight, Key::GamepadDpadRight},
        {ImGuiNavInput_DpadUp, Key::GamepadDpadUp},
        {ImGuiNavInput_DpadDown, Key::GamepadDpadDown},
        {ImGuiNavInput_FocusPrev, Key::GamepadL1},
        {ImGuiNavInput_FocusNext, Key::GamepadR1},
        {ImGuiNavInput_TweakSlow, Key::GamepadL1},
        {ImGuiNavInput_TweakFast, Key::GamepadR1},
    };
    if ((io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad) == 0) {
        return;
    }
    for (const auto& [nav, key] : nav_map) {
        io.NavInputs[nav] = down[Index(key)] ? 1.0f : 0.0f;
    }
}

void Context::NewFrame(float width, float height, float delta_seconds) {
    MakeCurrent();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2{width, height};
    io.DeltaTime = delta_seconds;
    // The input has to be in place before ImGui::NewFrame, which works out clicks and navigation
    // from it.
    ApplyQueued();
    ApplyGamepad();
    ImGui::NewFrame();
}

bool Context::IsKeyPressed(Key key, bool repeat) const {
    if (repeat) {
        // Repeats use ImGui's own hold timing and so need this context to be current.
        return ImGui::IsKeyPressed(static_cast<int>(Index(key)), true);
    }
    return pressed[Index(key)];
}

bool Context::IsKeyDown(Key key) const {
    return down[Index(key)];
}

// Stores the pointer without owning it: the texture must live until it is unregistered.
void Context::RegisterUserTexture(Texture* texture) {
    textures.push_back(texture);
}

void Context::UnregisterUserTexture(Texture* texture) {
    std::erase(textures, texture);
}

void SeparatorText(const char* label) {
    ImGui::TextUnformatted(label);
    ImGui::Separator();
}

} // namespace QuarnGui
