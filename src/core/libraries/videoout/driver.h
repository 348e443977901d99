#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "core/libraries/kernel/event_records.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "core/libraries/videoout/video_out_records.h"
#include "video_core/amdgpu/renderer_interface.h"

namespace AmdGpu {
class Liverpool;
}

namespace Common {
class PacingClock;
}

namespace Libraries::VideoOut {

// The log class of the video-out library.
inline constexpr const char* kLogClass = "Lib.VideoOut";

class FrameStats;
class FrameStatsSources;
class PresentPacer;

// What video out reaches of the rest of the renderer. Start-up fills these
// before video out registers; a part left empty is one this runtime does not
// have: without a command processor flips are prepared on the caller, without
// a presenter nothing is shown, and the hooks do nothing.
struct Services {
    AmdGpu::Liverpool* liverpool = nullptr;
    FramePresenter* presenter = nullptr;
    FrameStatsSources* frame_stats = nullptr;
    // Frame capture: a display buffer was registered, a buffer (0 for blank) was flipped.
    void (*add_display_buffer)(VAddr address) = nullptr;
    void (*on_flip)(VAddr address) = nullptr;
    // Steady-clock nanoseconds of the last decoded movie frame, 0 before any.
    s64 (*last_movie_frame_ns)() = nullptr;
    // The present thread's time and sleeps; the steady clock when null.
    const Common::PacingClock* pacing_clock = nullptr;
};

struct DisplayBufferSlot {
    s32 group_index = -1;
    VAddr address_left = 0;
    VAddr address_right = 0;
};

// The one display port. Its sixteen buffer labels live in guest memory when
// the host gives some, so that the game's GPU work can write and wait on them.
struct VideoOutPort final : AmdGpu::VideoOutLabels {
    VideoOutPort();

    VAddr FirstLabelAddress() const override;
    VAddr LastLabelAddress() const override;
    void WaitLabels(const std::function<bool()>& passed) override;

    u64 Label(u32 index) const;
    // Under label_mutex.
    void SetLabel(u32 index, u64 value);

    SceVideoOutResolutionStatus resolution{};

    // Guarded by status_mutex: slots, groups, flip status.
    std::array<DisplayBufferSlot, kMaxDisplayBuffers> buffer_slots{};
    std::array<BufferAttributeGroup, kMaxAttributeGroups> groups{};
    FlipStatus flip_status{};
    std::mutex status_mutex;

    // Guarded by label_mutex: labels, vertical-blank status, previous index.
    u64* buffer_labels = nullptr;
    SceVideoOutVblankStatus vblank_status{};
    s32 prev_index = -1;
    std::mutex label_mutex;
    std::condition_variable label_cv;
    std::condition_variable vblank_cv;

    // Guarded by event_mutex: the queues flips and vertical blanks trigger.
    std::vector<Kernel::OrbisKernelEqueue> flip_events;
    std::vector<Kernel::OrbisKernelEqueue> vblank_events;
    std::mutex event_mutex;

    std::atomic<s32> flip_rate{0};
    std::atomic<bool> is_open{false};
    std::atomic<bool> hdr_output{false};

private:
    std::array<u64, kMaxDisplayBuffers> own_labels{};
};

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame = nullptr;
        VideoOutPort* port = nullptr;
        s64 flip_arg = 0;
        s32 index = -1;
        bool eop = false;
    };

    VideoOutDriver(u32 width, u32 height, const Services& services);
    ~VideoOutDriver();

    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    VideoOutPort* GetPort(s32 handle);
    s32 Open();
    void Close(s32 handle);

    s32 RegisterBuffers(VideoOutPort* port, s32 start_index, const void* const* addresses,
                        s32 count, const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                              const BufferAttribute* attribute);

    // False when the flip queue is full.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);
    void Flip(const Request& request);

    void DrawBlankFrame();
    void DrawLastFrame();

    // Adds or removes a queue's flip (ident 6) or vertical-blank (ident 7) event.
    s32 AddPortEvent(VideoOutPort* port, Kernel::OrbisKernelEqueue queue, u64 ident, void* udata);
    s32 DeletePortEvent(VideoOutPort* port, Kernel::OrbisKernelEqueue queue, u64 ident);

    FramePresenter& Presenter() {
        return presenter;
    }

private:
    friend class PresentPacer;

    // The job that queues a prepared flip, held while earlier GPU work finishes.
    using FlipJob = Common::UniqueFunction<void>;

    static void QueueFlipInOrder(AmdGpu::Rasterizer& rasterizer, const void* payload);
    void QueueRequest(const Request& request);
    std::optional<Request> TakeRequest();
    void RunPresenter(Common::UniqueFunction<void> job, bool skip_if_busy);
    void SwapThread(std::stop_token stop);
    void PresentThread(std::stop_token stop);
    void VerticalBlank();
    void TriggerPortEvents(const std::vector<Kernel::OrbisKernelEqueue>& queues, u64 ident,
                           s64 data);

    const Services services;
    NullPresenter null_presenter;
    FramePresenter& presenter;
    std::unique_ptr<FrameStats> frame_stats;

    std::mutex swap_mutex;
    std::condition_variable_any swap_cv;
    std::deque<Common::UniqueFunction<void>> swap_jobs;
    bool swap_busy = false;
    bool swap_thread_on = false;
    std::jthread swap_thread;

    std::mutex request_mutex;
    std::condition_variable_any request_cv;

    VideoOutPort main_port;
    std::deque<Request> requests;

    // Last: stops first, before the state it paces goes away.
    std::jthread present_thread;
};

// Name of a pixel format for log lines; any other value is a failed assertion.
const char* GetPixelFormatString(PixelFormat format);

// Appends a line to the QUARN_FRAME_LOG file: 'S' submit, 'P' flip,
// 'V' vertical blank, 'E' end-of-pipe interrupt.
void LogFrameEvent(char kind);

// Whether flips print the frame statistics: by the same rule as the
// statistics counters' switch, so a report prints exactly when its counters
// are measured.
bool FrameStatsOn();

// Writes out the lines the frame log still buffers; the driver calls it when it closes.
void FlushFrameLog();

} // namespace Libraries::VideoOut
