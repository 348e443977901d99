#include "shim/overlay_interface.h"

#include <atomic>

namespace QuarnOverlay {
namespace {

std::atomic<Interface*> g_overlay{nullptr};

} // namespace

void Install(Interface* overlay) {
    g_overlay.store(overlay, std::memory_order_release);
}

bool CapturesInput() {
    Interface* overlay = g_overlay.load(std::memory_order_acquire);
    return overlay != nullptr && overlay->CapturesInput();
}

void UpdateTextInput(SDL_Window* window) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->UpdateTextInput(window);
    }
}

bool HandleEvent(const SDL_Event& event) {
    Interface* overlay = g_overlay.load(std::memory_order_acquire);
    return overlay != nullptr && overlay->HandleEvent(event);
}

void SetTextEntry(bool active, std::string_view prompt, std::string_view text) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->SetTextEntry(active, prompt, text);
    }
}

} // namespace QuarnOverlay
