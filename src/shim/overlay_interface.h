#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shim/quarn_png.h"

union SDL_Event;
struct SDL_Window;
struct VkCommandBuffer_T;
struct VkImageView_T;

namespace Vulkan {
class Instance;
}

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

    // The presenter's side: set up for the swapchain's format (a VkFormat) and
    // image count, draw into a swapchain image in COLOR_ATTACHMENT_OPTIMAL,
    // show or hide the loading panel with its progress, and say whether there
    // is anything to draw this frame. An overlay that draws nothing keeps these.
    virtual void Init(const Vulkan::Instance&, u32 /*format*/, u32 /*image_count*/) {}
    // The presenter's device is about to go: release everything made on it.
    // A later Init starts again on the next device.
    virtual void Shutdown() {}
    // The view's format (a VkFormat) may differ from the one given to Init
    // (an HDR swapchain hands 10-bit views).
    virtual void Render(VkCommandBuffer_T*, VkImageView_T*, u32 /*width*/, u32 /*height*/,
                        u32 /*format*/) {}
    virtual void SetLoading(bool /*show*/, u32 /*done*/, u32 /*total*/) {}
    // Progress of pipelines restored while the game runs; (0, 0) hides it.
    virtual void SetBackgroundLoading(u32 /*done*/, u32 /*total*/) {}
    virtual bool Visible() {
        return false;
    }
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

// Without an overlay nothing is set up and nothing is drawn.
void Init(const Vulkan::Instance& instance, u32 format, u32 image_count);
void Shutdown();
void Render(VkCommandBuffer_T* cmdbuf, VkImageView_T* view, u32 width, u32 height, u32 format);
void SetLoading(bool show, u32 done, u32 total);
void SetBackgroundLoading(u32 done, u32 total);
bool Visible();

} // namespace QuarnOverlay
