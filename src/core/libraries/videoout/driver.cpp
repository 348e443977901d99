/*
 * Runs the one display port: it registers the game's buffers, carries flips to the presenter and
 * reports back through labels, flip status and event queues. SubmitFlip counts a flip as pending,
 * SubmitFlipInternal prepares its frame, and QueueRequest lines it up, at once or after
 * outstanding GPU work. Flip then presents the frame, frees the buffer shown before, updates the
 * status and triggers the events, in that order. The port guards its labels, its status and its
 * event lists with separate mutexes, and presenter calls made through RunPresenter go to a thread
 * of their own when that is switched on.
 */
#include "core/libraries/videoout/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "common/thread.h"
#include "core/host_imports.h"
#include "core/libraries/kernel/equeue.h"
#include "common/quarn_stats.h"
#include "core/libraries/videoout/frame_stats.h"
#include "shim/kernel_time.h"
#include "video_core/amdgpu/gpu_clock.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::VideoOut {

namespace {

// A bit of runtime_disabled_optimizations. When it is set, QueueFlipInOrder skips its non-blocking
// path; SubmitFlipInternal also passes it to RunInOrder as a mask, 1 << 41.
constexpr u32 kInOrderFlipsRunNowBit = 41;

// On unless the value begins with '0'.
bool OnUnlessZero(const char* name) {
    // An unset variable counts as on, and so does an empty one, whose first character is the
    // terminator and not '0'.
    const char* value = std::getenv(name);
    return value == nullptr || value[0] != '0';
}

bool PresentThreadOn() {
    // Read once, at the first call; later changes to the environment have no effect. The other
    // switches below work the same way.
    static const bool on = OnUnlessZero("QUARN_PRESENT_THREAD");
    return on;
}

bool DeferFlips() {
    static const bool on = OnUnlessZero("QUARN_DEFER_FLIPS");
    return on;
}

bool FinishAtFlip() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FINISH_AT_FLIP");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

bool FlipAfterGpu() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FLIP_AFTER_GPU");
        // Unlike FinishAtFlip, which wants a leading '1', this accepts any non-empty value that
        // does not begin with '0'. The message is printed once, since it is part of initialising
        // the static.
        const bool enabled = value != nullptr && value[0] != '\0' && value[0] != '0';
        std::printf("VideoOut: flips complete after the frame's GPU work: %s (QUARN_FLIP_AFTER_GPU)\n",
                    enabled ? "on" : "off");
        std::fflush(stdout);
        return enabled;
    }();
    return on;
}

// A set bit means the optimisation is turned off. The bit number must be smaller than the width of
// the mask, or the shift is undefined.
bool HostMaskBit(u32 bit) {
    return ((runtime_disabled_optimizations >> bit) & 1) != 0;
}

// Sixteen labels in backed guest memory, or null when the host has none.
u64* MapGuestLabels() {
    constexpr u64 kBytes = sizeof(u64) * kMaxDisplayBuffers;
    void* memory = runtime_map_guest_memory(kBytes);
    const auto address = reinterpret_cast<std::uint64_t>(memory);
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t backed = 0;
    // The labels are used through atomic_ref, which needs 8-byte alignment, and all 128 bytes must
    // lie in one backed region. A block that starts 64 bytes before the region's end is refused by
    // the last test.
    if (memory == nullptr || (address & 7) != 0 ||
        runtime_memory_region(address, &start, &end, &backed) == 0 || backed == 0 ||
        address + kBytes > end) {
        return nullptr;
    }
    return static_cast<u64*>(memory);
}

// The attribute checks of registration and attribute changes, in order.
s32 CheckAttribute(const BufferAttribute& attribute) {
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(kLogClass, "Invalid reserved members");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (attribute.aspect_ratio != 0) {
        LOG_ERROR(kLogClass, "Invalid aspect ratio = {}", attribute.aspect_ratio);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO;
    }
    if (attribute.width > attribute.pitch_in_pixel) {
        LOG_ERROR(kLogClass, "Buffer width {} is larger than pitch {}", attribute.width,
                  attribute.pitch_in_pixel);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH;
    }
    // As an unsigned number a negative mode becomes very large, so this one comparison lets just 0
    // and 1 through.
    if (static_cast<u32>(attribute.tiling_mode) >= 2) {
        LOG_ERROR(kLogClass, "Invalid tilingMode = {}", attribute.tiling_mode);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE;
    }
    return ORBIS_OK;
}

// The caller holds status_mutex, since is_occupied is read here. The range tests come first, so an
// index out of range does not reach the array.
bool ValidGroupIndex(const VideoOutPort& port, s32 index) {
    return index >= 0 && index < static_cast<s32>(kMaxAttributeGroups) &&
           port.groups[index].is_occupied;
}

} // namespace

// The labels live in guest memory if possible, otherwise in own_labels. In the second case
// buffer_labels points into this object, so the port must stay at its address.
VideoOutPort::VideoOutPort() : buffer_labels{MapGuestLabels()} {
    if (buffer_labels == nullptr) {
        buffer_labels = own_labels.data();
    }
    for (u32 index = 0; index < kMaxDisplayBuffers; ++index) {
        std::atomic_ref{buffer_labels[index]}.store(0);
    }
}

bool FrameStatsOn() {
    return QuarnStats::enabled;
}

VAddr VideoOutPort::FirstLabelAddress() const {
    return reinterpret_cast<VAddr>(buffer_labels);
}

// The address of the last label itself, not one past it: with sixteen labels, 15 * 8 = 120 bytes
// after the first.
VAddr VideoOutPort::LastLabelAddress() const {
    return reinterpret_cast<VAddr>(buffer_labels + kMaxDisplayBuffers - 1);
}

// The condition is tested with label_mutex held, so it must not lock that mutex itself. There is
// no timeout: the wait ends when the condition holds, and it is tested again after label_cv is
// notified.
void VideoOutPort::WaitLabels(const std::function<bool()>& passed) {
    std::unique_lock lock{label_mutex};
    label_cv.wait(lock, passed);
}

u64 VideoOutPort::Label(u32 index) const {
    return std::atomic_ref{buffer_labels[index]}.load();
}

// Neither locks nor wakes anyone. To change a label that others may wait on, hold label_mutex
// around the call and notify label_cv afterwards, as Close, RegisterBuffers and Flip do; otherwise
// a waiter can sleep through the change.
void VideoOutPort::SetLabel(u32 index, u64 value) {
    std::atomic_ref{buffer_labels[index]}.store(value);
}

// Without a presenter service the reference binds to null_presenter, so the rest of the class uses
// it with no null test. The threads start last, when the port's fields are set.
VideoOutDriver::VideoOutDriver(u32 width, u32 height, const Services& services_)
    : services{services_},
      presenter{services_.presenter != nullptr ? *services_.presenter : null_presenter} {
    static FrameStatsSources no_sources;
    if (FrameStatsOn()) {
        frame_stats = std::make_unique<FrameStats>(
            services.frame_stats != nullptr ? *services.frame_stats : no_sources, presenter);
    }
    main_port.resolution.full_width = width;
    main_port.resolution.full_height = height;
    main_port.resolution.pane_width = width;
    main_port.resolution.pane_height = height;
    main_port.resolution.refresh_rate = 3;
    main_port.resolution.screen_size_in_inch = 50.0f;
    // Here and in current_buffer, -1 says that nothing has been flipped yet; Close puts the same
    // values back.
    main_port.flip_status.flip_arg = -1;
    main_port.flip_status.current_buffer = -1;

    // Set before either thread starts, because RunPresenter reads it without a lock.
    swap_thread_on = PresentThreadOn();
    if (swap_thread_on) {
        swap_thread = std::jthread{[this](std::stop_token stop) { SwapThread(stop); }};
    }
    present_thread = std::jthread{[this](std::stop_token stop) { PresentThread(stop); }};
}

VideoOutDriver::~VideoOutDriver() {
    present_thread.request_stop();
    request_cv.notify_all();
    if (present_thread.joinable()) {
        present_thread.join();
    }
    // Stopped after the present thread, so that jobs handed over by flips can still run. No notify
    // is needed because the wait in SwapThread takes the stop token. The thread is not joinable if
    // it was never started.
    if (swap_thread.joinable()) {
        swap_thread.request_stop();
        swap_thread.join();
    }
    // Flips already posted to the command processor name this driver: let them
    // run, and take the port's labels away from the graphics stream.
    if (AmdGpu::Liverpool* liverpool = services.liverpool) {
        liverpool->SendCommand<true>([liverpool, port = &main_port] {
            // The pointer is cleared just when it still names this driver's port, so a port set by
            // someone else stays.
            if (liverpool->video_out_port == port) {
                liverpool->video_out_port = nullptr;
            }
        });
    }
    // The run's last vertical blanks and flips reach the file whole.
    FlushFrameLog();
}

// Gives null for any handle but the main port's, so callers must test the result.
VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == kMainPortHandle ? &main_port : nullptr;
}

s32 VideoOutDriver::Open() {
    bool expected = false;
    // The test and the set are one atomic step: of two simultaneous calls one gets the handle and
    // the other the busy error. The port can be opened again after Close.
    if (!main_port.is_open.compare_exchange_strong(expected, true)) {
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    if (AmdGpu::Liverpool* liverpool = services.liverpool) {
        liverpool->SendCommand<true>(
            [liverpool, port = &main_port] { liverpool->video_out_port = port; });
    }
    return kMainPortHandle;
}

void VideoOutDriver::Close(s32) {
    std::vector<Kernel::OrbisKernelEqueue> flip_queues;
    std::vector<Kernel::OrbisKernelEqueue> vblank_queues;
    {
        // Held through the whole reset, so QueueRequest and TakeRequest wait until it is finished.
        std::scoped_lock request_lock{request_mutex};
        VideoOutPort& port = main_port;
        port.is_open = false;
        port.flip_rate = 0;
        {
            std::scoped_lock lock{port.label_mutex};
            // Reset together with the labels, so that the first flip after reopening does not
            // clear the label of a buffer from the earlier session.
            port.prev_index = -1;
            port.vblank_status = {};
            for (u32 index = 0; index < kMaxDisplayBuffers; ++index) {
                port.SetLabel(index, 0);
            }
        }
        port.label_cv.notify_all();
        {
            std::scoped_lock lock{port.status_mutex};
            port.groups = {};
            port.flip_status = {};
            port.flip_status.flip_arg = -1;
            port.flip_status.current_buffer = -1;
            port.buffer_slots = {};
        }
        {
            // The lists are emptied under the lock but worked through after it, so event_mutex is
            // not held while the queues are called.
            std::scoped_lock lock{port.event_mutex};
            flip_queues.swap(port.flip_events);
            vblank_queues.swap(port.vblank_events);
        }
        for (const auto& [queues, ident] :
             {std::pair{&flip_queues, kFlipEventId}, std::pair{&vblank_queues, kVblankEventId}}) {
            for (const Kernel::OrbisKernelEqueue handle : *queues) {
                // A queue that no longer exists gives null and is passed over.
                if (const auto queue = Kernel::GetEqueue(handle)) {
                    queue->RemoveEvent(ident, Kernel::OrbisKernelEvent::VideoOut);
                }
            }
        }
    }
}

s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index,
                                    const void* const* addresses, s32 count,
                                    const BufferAttribute* attribute) {
    s32 group_index = -1;
    {
        std::scoped_lock lock{port->status_mutex};
        // The checks run in a fixed order, and the first that fails decides the error: a full
        // group table is reported even when the arguments are bad too.
        const auto free_group = std::find_if(port->groups.begin(), port->groups.end(),
                                             [](const auto& group) { return !group.is_occupied; });
        if (free_group == port->groups.end()) {
            return ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT;
        }
        const u32 start = static_cast<u32>(start_index);
        const u32 number = static_cast<u32>(count);
        // Both values are tested before their sum, which could otherwise wrap: a start index of -1
        // becomes 0xffffffff, and adding 1 would give 0. With sixteen slots, start 14 and count 4
        // fail on the sum, 18.
        if (number > kMaxDisplayBuffers || start > kMaxDisplayBuffers ||
            start + number > kMaxDisplayBuffers) {
            LOG_ERROR(kLogClass,
                      "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                      start_index, count);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
        }
        // Nothing is written until all slots and the attribute have passed, so a refused call
        // leaves the port as it was.
        for (u32 slot = start; slot < start + number; ++slot) {
            if (port->buffer_slots[slot].group_index >= 0) {
                return ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED;
            }
        }
        if (const s32 result = CheckAttribute(*attribute); result != ORBIS_OK) {
            return result;
        }
        LOG_INFO(kLogClass,
                 "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, "
                 "tilingMode = {}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
                 start_index, count, GetPixelFormatString(attribute->pixel_format),
                 attribute->aspect_ratio, attribute->tiling_mode, attribute->width,
                 attribute->height, attribute->pitch_in_pixel, attribute->option);
        group_index = static_cast<s32>(free_group - port->groups.begin());
        free_group->attrib = *attribute;
        free_group->is_occupied = true;
        for (u32 i = 0; i < number; ++i) {
            port->buffer_slots[start + i] = {group_index, reinterpret_cast<VAddr>(addresses[i]), 0};
        }
    }
    // A local copy, because status_mutex has been released by now and the group in the port may
    // change while the presenter is called.
    const BufferAttributeGroup group{true, *attribute};
    for (s32 i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<VAddr>(addresses[i]);
        if (services.add_display_buffer != nullptr) {
            services.add_display_buffer(address);
        }
        {
            std::scoped_lock lock{port->label_mutex};
            // A newly registered buffer counts as free, whatever its slot's label held before.
            port->SetLabel(static_cast<u32>(start_index + i), 0);
        }
        port->label_cv.notify_all();
        presenter.RegisterVideoOutSurface(group, address);
        LOG_INFO(kLogClass, "buffers[{}] = {:#x}", start_index + i, address);
    }
    return group_index;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    std::scoped_lock lock{port->status_mutex};
    if (!ValidGroupIndex(*port, attribute_index)) {
        LOG_ERROR(kLogClass, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    port->groups[attribute_index].is_occupied = false;
    for (DisplayBufferSlot& slot : port->buffer_slots) {
        if (slot.group_index == attribute_index) {
            // Just the link to the group is cut, which frees the slot for RegisterBuffers. The
            // address stays, so a flip already queued for this slot can still read it in Flip.
            slot.group_index = -1;
        }
    }
    return ORBIS_OK;
}

s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    {
        // Checked before the attribute, so a bad index is the error reported when both are wrong.
        // The lock is dropped for the checks and the logging, hence the second test below.
        std::scoped_lock lock{port->status_mutex};
        if (!ValidGroupIndex(*port, attribute_index)) {
            LOG_ERROR(kLogClass, "Invalid attribute index {}", attribute_index);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
        }
    }
    if (const s32 result = CheckAttribute(*attribute); result != ORBIS_OK) {
        return result;
    }
    LOG_INFO(kLogClass,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, "
             "height = {}, pitchInPixel = {}, option = {:#x}",
             attribute_index, GetPixelFormatString(attribute->pixel_format),
             attribute->aspect_ratio, attribute->tiling_mode, attribute->width, attribute->height,
             attribute->pitch_in_pixel, attribute->option);
    std::scoped_lock lock{port->status_mutex};
    // Unregistered meanwhile: nothing left to change.
    if (!ValidGroupIndex(*port, attribute_index)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Takes effect with the next frame prepared from this group; SubmitFlipInternal copied the old
    // attributes for frames made earlier.
    port->groups[attribute_index].attrib = *attribute;
    return ORBIS_OK;
}

// Returns false when the queue is full, and then no counter has changed. Otherwise the counters
// raised here are lowered again by Flip once the request is handled.
bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    LogFrameEvent('S');
    {
        std::scoped_lock lock{port->status_mutex};
        // A blank flip, index -1, is let through even when the queue is full, though it is counted
        // like the others.
        if (index != -1 && port->flip_status.flip_pending_num >= kMaxPendingFlips) {
            LOG_ERROR(kLogClass, "Flip queue is full");
            return false;
        }
        if (eop) {
            ++port->flip_status.gc_queue_num;
        }
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = Kernel::sceKernelReadTsc();
    }
    AmdGpu::Liverpool* liverpool = services.liverpool;
    // An eop flip, or any flip without a command processor, is prepared on the calling thread. The
    // rest are posted as commands; those run later, so the lambda holds copies of its arguments.
    if (eop || liverpool == nullptr) {
        SubmitFlipInternal(port, index, flip_arg, eop);
        return true;
    }
    liverpool->SendCommand([this, port, index, flip_arg] {
        SubmitFlipInternal(port, index, flip_arg, false);
    });
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    AmdGpu::Liverpool* liverpool = services.liverpool;
    AmdGpu::Rasterizer* rasterizer = liverpool != nullptr ? liverpool->attached_rasterizer : nullptr;
    if (FinishAtFlip() && rasterizer != nullptr) {
        rasterizer->Finish();
    }
    AmdGpu::g_quarn_flips.fetch_add(1);

    Vulkan::Frame* frame = nullptr;
    if (index == -1) {
        frame = presenter.PrepareBlankFrame(false);
    } else {
        BufferAttributeGroup group;
        DisplayBufferSlot slot;
        {
            // Slot and group are copied under one lock, so they match each other and PrepareFrame
            // can run without it. The index must be a slot number below kMaxDisplayBuffers.
            std::scoped_lock lock{port->status_mutex};
            slot = port->buffer_slots[index];
            ASSERT_MSG(slot.group_index >= 0, "Trying to flip an unregistered buffer!");
            group = port->groups[slot.group_index];
        }
        frame = presenter.PrepareFrame(group, slot.address_left);
    }
    const Request request{frame, port, flip_arg, index, eop};

    if (DeferFlips() && rasterizer != nullptr) {
        if (rasterizer->UseDrawPipe()) {
            // RunInOrder gets the bytes of this pointer, not the job itself, so sizeof(job) is the
            // size of a pointer. QueueFlipInOrder takes over the object and deletes it.
            auto* job = new FlipJob{[this, request] { QueueRequest(request); }};
            rasterizer->RunInOrder(QueueFlipInOrder, &job, sizeof(job),
                                   u64{1} << kInOrderFlipsRunNowBit);
            return;
        }
        FlipJob job{[this, request] { QueueRequest(request); }};
        // Without the draw pipe, a flip waits for readbacks still in flight. With none in flight,
        // or when the deferral is turned down, it is queued directly below.
        if (rasterizer->Readbacks().ReadbacksInFlight() != 0 &&
            rasterizer->Readbacks().DeferUntilLastReadback(job, 0, 0, 0)) {
            return;
        }
    }
    QueueRequest(request);
}

void VideoOutDriver::QueueFlipInOrder(AmdGpu::Rasterizer& rasterizer, const void* payload) {
    FlipJob* job = nullptr;
    std::memcpy(&job, payload, sizeof(job));
    // Takes ownership at once, so the job object is freed on each way out of this function.
    std::unique_ptr<FlipJob> owned{job};
    AmdGpu::ReadbackCache& readbacks = rasterizer.Readbacks();
    // The path that does not block: the job is left with the scheduler to run after the host
    // copies. It needs the draw pipe's own thread, no readbacks in flight and the switch bit
    // clear.
    if (rasterizer.OnDrawPipeThread() && !HostMaskBit(kInOrderFlipsRunNowBit) &&
        readbacks.ReadbacksInFlight() == 0) {
        rasterizer.Scheduler().SignalAfterHostCopies(std::move(*owned));
        return;
    }
    // The blocking path finishes the earlier work first, so that the flip cannot overtake it. The
    // readbacks are counted again after the waits, and the job runs here if they are done or
    // cannot take it.
    rasterizer.DrainDrawPipe(0, 0, "WaitHostCopies");
    rasterizer.Scheduler().WaitHostCopies();
    rasterizer.Scheduler().WaitDeferredSignals();
    if (readbacks.ReadbacksInFlight() != 0 && readbacks.DeferUntilLastReadback(*owned, 0, 0, 0)) {
        return;
    }
    (*owned)();
}

void VideoOutDriver::QueueRequest(const Request& request) {
    {
        std::scoped_lock lock{request_mutex};
        requests.push_back(request);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    request_cv.notify_one();
}

// Hands out requests in the order they were queued and returns at once with nullopt when there are
// none.
std::optional<VideoOutDriver::Request> VideoOutDriver::TakeRequest() {
    std::scoped_lock lock{request_mutex};
    if (requests.empty()) {
        return std::nullopt;
    }
    const Request request = requests.front();
    requests.pop_front();
    return request;
}

void VideoOutDriver::Flip(const Request& request) {
    LogFrameEvent('P');
    VideoOutPort* port = request.port;
    // A game's flip must not be dropped, so skip_if_busy is false. With the swap thread on, this
    // returns before the picture is presented. HDR output is set in the same job, so that it
    // applies to this frame.
    RunPresenter(
        [this, port, frame = request.frame] {
            if (presenter.HdrSupported()) {
                presenter.SetHdrOutput(port->hdr_output.load());
            }
            presenter.Present(frame, false, true);
        },
        false);

    // Stays 0 for a blank flip, which has no buffer.
    VAddr address = 0;
    if (request.index != -1) {
        std::scoped_lock lock{port->status_mutex};
        address = port->buffer_slots[request.index].address_left;
    }
    if (services.on_flip != nullptr) {
        services.on_flip(address);
    }
    if (frame_stats) {
        frame_stats->OnFlip();
    }
    // Placed before the label and the status change, so the game does not learn of the flip while
    // its frame is still being rendered. The wait is limited to two seconds.
    if (FlipAfterGpu()) {
        presenter.WaitUntilRendered(request.frame, std::chrono::seconds{2});
    }
    // The buffer shown until now is free before the game can learn of the
    // flip, by its event or by polling the flip status: a game that flips it
    // again at once has its GPU write 1 into the label, which the flip
    // interrupt then checks, and a clear arriving after that write would fail
    // the check.
    {
        std::scoped_lock lock{port->label_mutex};
        // After flips of buffers 0 and 1, the second clears label 0 and remembers 1; label 1 is
        // cleared by the flip after that. There is nothing to clear after a blank flip or before
        // the first one.
        if (port->prev_index != -1) {
            port->SetLabel(static_cast<u32>(port->prev_index), 0);
        }
        port->prev_index = request.index;
    }
    port->label_cv.notify_all();
    {
        // The fields change under one lock, so a reader that takes it sees the count, the argument
        // and the pending numbers of the same flip.
        std::scoped_lock lock{port->status_mutex};
        FlipStatus& status = port->flip_status;
        ++status.count;
        status.process_time = Kernel::sceKernelGetProcessTime();
        status.tsc = Kernel::sceKernelReadTsc();
        status.flip_arg = request.flip_arg;
        status.current_buffer = request.index;
        if (request.eop) {
            --status.gc_queue_num;
        }
        --status.flip_pending_num;
    }
    std::vector<Kernel::OrbisKernelEqueue> queues;
    {
        std::scoped_lock lock{port->event_mutex};
        // Copied so that the queues are triggered without event_mutex held.
        queues = port->flip_events;
    }
    TriggerPortEvents(queues, kFlipEventId, request.flip_arg);
}

void VideoOutDriver::TriggerPortEvents(const std::vector<Kernel::OrbisKernelEqueue>& queues,
                                       u64 ident, s64 data) {
    // The identifier takes the low 16 bits and the data the bits above: data 5 gives 0x50000 |
    // ident. The top 16 bits of the data are lost, and an identifier wider than 16 bits would run
    // into it.
    const u64 argument = (static_cast<u64>(data) << 16) | ident;
    for (const Kernel::OrbisKernelEqueue handle : queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->TriggerEvent(ident, Kernel::OrbisKernelEvent::VideoOut,
                                reinterpret_cast<void*>(argument));
        }
    }
}

void VideoOutDriver::VerticalBlank() {
    VideoOutPort& port = main_port;
    {
        // This mutex guards vblank_status as well as the labels. The event lock is taken inside
        // it, so code that needs both must lock them in this order.
        std::scoped_lock lock{port.label_mutex};
        LogFrameEvent('V');
        std::vector<Kernel::OrbisKernelEqueue> queues;
        {
            std::scoped_lock event_lock{port.event_mutex};
            queues = port.vblank_events;
        }
        // Sent before the count goes up: the first blank after opening carries 0.
        TriggerPortEvents(queues, kVblankEventId, static_cast<s64>(port.vblank_status.count));
        ++port.vblank_status.count;
        port.vblank_status.process_time = Kernel::sceKernelGetProcessTime();
        port.vblank_status.tsc = Kernel::sceKernelReadTsc();
    }
    port.vblank_cv.notify_all();
}

s32 VideoOutDriver::AddPortEvent(VideoOutPort* port, Kernel::OrbisKernelEqueue handle, u64 ident,
                                 void* udata) {
    const auto queue = Kernel::GetEqueue(handle);
    if (queue == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    Kernel::OrbisKernelEvent event{};
    event.ident = ident;
    event.filter = Kernel::OrbisKernelEvent::VideoOut;
    event.flags = Kernel::OrbisKernelEvent::Add;
    event.udata = reinterpret_cast<u64>(udata);
    // The queue gets its event before the handle is listed, so a trigger does not find a listed
    // queue that lacks it.
    queue->AddEvent(Kernel::EqueueEvent{event, port});
    // Identifiers other than kFlipEventId go to the vertical blank list. Duplicates are not
    // filtered: adding a queue twice lists it twice.
    std::scoped_lock lock{port->event_mutex};
    (ident == kFlipEventId ? port->flip_events : port->vblank_events).push_back(handle);
    return ORBIS_OK;
}

s32 VideoOutDriver::DeletePortEvent(VideoOutPort* port, Kernel::OrbisKernelEqueue handle,
                                    u64 ident) {
    const auto queue = Kernel::GetEqueue(handle);
    if (queue == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    std::scoped_lock lock{port->event_mutex};
    auto& list = ident == kFlipEventId ? port->flip_events : port->vblank_events;
    // Takes out one listing per call, so a queue added twice has to be deleted twice. Deleting one
    // that is not listed succeeds and changes nothing.
    const auto entry = std::find(list.begin(), list.end(), handle);
    if (entry == list.end()) {
        return ORBIS_OK;
    }
    list.erase(entry);
    // The queue's event goes with its last listing, so that nothing triggers
    // it afterwards and a listing that remains keeps working.
    if (std::find(list.begin(), list.end(), handle) == list.end()) {
        queue->RemoveEvent(ident, Kernel::OrbisKernelEvent::VideoOut);
    }
    return ORBIS_OK;
}

// Without the swap thread the job runs here, before the return, and skip_if_busy plays no part.
void VideoOutDriver::RunPresenter(Common::UniqueFunction<void> job, bool skip_if_busy) {
    if (!swap_thread_on) {
        job();
        return;
    }
    {
        std::scoped_lock lock{swap_mutex};
        // Busy means a job is running or waiting. The new job is then dropped without being run,
        // which suits redraws that a newer picture replaces anyway.
        if (skip_if_busy && (swap_busy || !swap_jobs.empty())) {
            return;
        }
        swap_jobs.push_back(std::move(job));
    }
    swap_cv.notify_one();
}

void VideoOutDriver::SwapThread(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:Present");
    while (true) {
        // Declared inside the loop, so a finished job and what it captured are destroyed before
        // the next wait.
        Common::UniqueFunction<void> job;
        {
            std::unique_lock lock{swap_mutex};
            // Cleared when the thread comes back for more work, so the flag stays true for as long
            // as a job runs outside the lock.
            swap_busy = false;
            swap_cv.wait(lock, stop, [this] { return !swap_jobs.empty(); });
            // The wait returns with an empty queue just when a stop was requested. Jobs still
            // queued at that moment are run first.
            if (swap_jobs.empty()) {
                return;
            }
            job = std::move(swap_jobs.front());
            swap_jobs.pop_front();
            swap_busy = true;
        }
        job();
    }
}

void VideoOutDriver::DrawBlankFrame() {
    // The frame is prepared inside the job, so a skipped redraw does not take a frame that nobody
    // presents.
    RunPresenter(
        [this] { presenter.Present(presenter.PrepareBlankFrame(true), false, false); }, true);
}

void VideoOutDriver::DrawLastFrame() {
    RunPresenter(
        [this] {
            // Null means there is no last frame to repeat, and the screen is left alone.
            if (Vulkan::Frame* frame = presenter.PrepareLastFrame()) {
                presenter.Present(frame, true, true);
            }
        },
        true);
}

const char* GetPixelFormatString(PixelFormat format) {
    // There is no default case, so a value outside the list falls through to the failure below; a
    // new format needs its own case here.
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case PixelFormat::A8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case PixelFormat::A2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case PixelFormat::A2R10G10B10:
        return "A2R10G10B10";
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case PixelFormat::A16R16G16B16Float:
        return "A16R16G16B16Float";
    }
    UNREACHABLE_MSG("Unknown pixel format {}", static_cast<u32>(format));
}

} // namespace Libraries::VideoOut
