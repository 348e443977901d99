/*
 * Passes calls from the window, the dialogs and the presenter on to whichever overlay is
 * installed. One atomic pointer is the only state, and each forwarding function loads it once and
 * calls the method of the same name. With no overlay the calls do nothing or return a fixed
 * answer, so callers need no test of their own. The pointer is not owned here.
 */
#include "shim/overlay_interface.h"

#include <atomic>
#include <utility>

namespace QuarnOverlay {
namespace {

std::atomic<Interface*> g_overlay{nullptr};

} // namespace

void Install(Interface* overlay) {
    // The release store pairs with the acquire loads below: a thread that sees the pointer also
    // sees the overlay as it was set up before this call.
    g_overlay.store(overlay, std::memory_order_release);
}

bool CapturesInput() {
    // The test and the call use the same loaded pointer, so an Install(nullptr) in between cannot
    // turn the call into a null one. The object itself must still be alive.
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
    // False tells the caller that the event was not taken.
    return overlay != nullptr && overlay->HandleEvent(event);
}

void SetTextEntry(bool active, std::string_view prompt, std::string_view text) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->SetTextEntry(active, prompt, text);
    }
}

void BeginChoice(std::string title, std::vector<std::string> labels,
                 std::vector<QuarnPng::Image> pictures, int initial, int first_deletable) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        // The arguments arrive by value and are moved on, so the lists and pictures are not copied
        // a second time here.
        overlay->BeginChoice(std::move(title), std::move(labels), std::move(pictures), initial,
                             first_deletable);
    }
}

int PollChoice() {
    Interface* overlay = g_overlay.load(std::memory_order_acquire);
    // The -2 reads as a cancelled dialog, so a caller that keeps polling gets an end to its wait.
    return overlay != nullptr ? overlay->PollChoice() : -2;
}

void SetMatchLoading(bool show, std::string title, std::string map, std::string rules,
                     QuarnPng::Image picture) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->SetMatchLoading(show, std::move(title), std::move(map), std::move(rules),
                                 std::move(picture));
    }
}

void ShowTrophy(QuarnPng::Image picture, std::string title, std::string text) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->ShowTrophy(std::move(picture), std::move(title), std::move(text));
    }
}

void Init(const Vulkan::Instance& instance, u32 format, u32 image_count) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->Init(instance, format, image_count);
    }
}

// The overlay stays installed after this, so a later Init reaches the same object.
void Shutdown() {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->Shutdown();
    }
}

void Render(VkCommandBuffer_T* cmdbuf, VkImageView_T* view, u32 width, u32 height, u32 format) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->Render(cmdbuf, view, width, height, format);
    }
}

void SetLoading(bool show, u32 done, u32 total) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->SetLoading(show, done, total);
    }
}

void SetBackgroundLoading(u32 done, u32 total) {
    if (Interface* overlay = g_overlay.load(std::memory_order_acquire)) {
        overlay->SetBackgroundLoading(done, total);
    }
}

bool Visible() {
    Interface* overlay = g_overlay.load(std::memory_order_acquire);
    // False without an overlay: there is nothing to draw this frame.
    return overlay != nullptr && overlay->Visible();
}

} // namespace QuarnOverlay
