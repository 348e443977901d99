#pragma once

#include <chrono>

#include "common/types.h"

namespace Vulkan {
// A host frame the presenter prepared; only the presenter looks inside.
struct Frame;
} // namespace Vulkan

namespace Libraries::VideoOut {

struct BufferAttributeGroup;
class FrameStatsSources;

// What video out needs of the presenter. Prepare calls run on the GPU command
// thread, Present and the blank and last-frame calls on the swap thread (or on
// the present thread when the swap thread is off).
class FramePresenter {
public:
    virtual ~FramePresenter() = default;

    // The displayed image of a display buffer after the presenter's passes; may
    // block while more frames are in flight than the settings allow.
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, VAddr address) = 0;
    // A free frame cleared to black, recorded on the present scheduler or the draw scheduler.
    virtual Vulkan::Frame* PrepareBlankFrame(bool on_present_scheduler) = 0;
    // The last presented frame made presentable again, or null when there is none.
    virtual Vulkan::Frame* PrepareLastFrame() = 0;
    virtual void Present(Vulkan::Frame* frame, bool reused, bool save_picture_allowed) = 0;
    // Makes sure the display buffer's image exists in the texture cache.
    virtual void RegisterVideoOutSurface(const BufferAttributeGroup& group, VAddr address) = 0;

    virtual bool HdrSupported() const = 0;
    // Switches the swapchain's HDR output and keeps the flag for post-processing.
    virtual void SetHdrOutput(bool enabled) = 0;
    virtual void SetGamma(float gamma) = 0;

    // Frame waits that took over 1 ms, and swapchain image acquisitions that took over 2 ms.
    virtual s32 SlowFrameWaits() const = 0;
    virtual s32 SlowAcquireWaits() const = 0;
    // Waits, at most the timeout, until the GPU has finished rendering the frame.
    virtual void WaitUntilRendered(Vulkan::Frame* frame, std::chrono::nanoseconds timeout) = 0;

    // What the flip statistics read of the renderer behind the presenter;
    // null when there is none. Lives as long as the presenter.
    virtual FrameStatsSources* StatsSources() {
        return nullptr;
    }
};

// Accepts every frame and presents nothing, for a runtime without a display:
// flips still go through the whole road of labels, status and events.
class NullPresenter : public FramePresenter {
public:
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup&, VAddr) override {
        return nullptr;
    }
    Vulkan::Frame* PrepareBlankFrame(bool) override {
        return nullptr;
    }
    Vulkan::Frame* PrepareLastFrame() override {
        return nullptr;
    }
    void Present(Vulkan::Frame*, bool, bool) override {}
    void RegisterVideoOutSurface(const BufferAttributeGroup&, VAddr) override {}
    bool HdrSupported() const override {
        return false;
    }
    void SetHdrOutput(bool) override {}
    void SetGamma(float) override {}
    s32 SlowFrameWaits() const override {
        return 0;
    }
    s32 SlowAcquireWaits() const override {
        return 0;
    }
    void WaitUntilRendered(Vulkan::Frame*, std::chrono::nanoseconds) override {}
};

} // namespace Libraries::VideoOut
