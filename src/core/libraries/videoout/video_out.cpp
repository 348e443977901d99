/*
 * Receives the game's video out calls and carries them out on one shared driver object.
 * RegisterLib creates that driver and then gives the symbol resolver the address of each entry
 * point, so it has to run before any of them is called. A typical call turns the handle into a
 * port, checks its arguments, and either returns an error code or passes the work on. Flips are
 * submitted directly or from a GPU interrupt handler, and both ways end in the driver's
 * SubmitFlip. Flip status and buffer slots are read under the port's status_mutex, the vertical
 * blank status under its label_mutex.
 */
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue.h"
#include "core/loader/symbols_resolver.h"
#include "core/platform.h"

namespace Libraries::VideoOut {

// Null until RegisterLib runs. The entry points use it without a check, and ports found through it
// are reached by plain pointers, so it has to outlive their use.
std::unique_ptr<VideoOutDriver> driver;

namespace {

constexpr u32 kPsfHdrBit = 0x20;

// Bit 0x20 of the fourth byte of the game's attributes: the game supports HDR output.
bool GameSupportsHdr() {
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    // IsFilled is tested first, so the answer is no until the game's information is loaded.
    // Attributes of 0x20000000 shifted right by 24 give 0x20, which means HDR is supported.
    return info->IsFilled() && ((info->GetPSFAttributes() >> 24) & kPsfHdrBit) != 0;
}

// The port for a handle, or null; with `must_be_open`, only the open port.
VideoOutPort* PortFor(s32 handle, bool must_be_open = false) {
    // Without must_be_open the open flag is not looked at here. Callers that register or change
    // buffers ask for an open port, while the status, event and flip calls do not.
    VideoOutPort* port = driver->GetPort(handle);
    if (port == nullptr || (must_be_open && !port->is_open.load())) {
        return nullptr;
    }
    return port;
}

bool IsVideoOutEvent(const Kernel::OrbisKernelEvent& event) {
    return event.filter == Kernel::OrbisKernelEvent::VideoOut;
}

// Shared by the flip and vertical blank events, which differ only in ident. The handle is checked
// here so that the driver gets a real port.
s32 AddEvent(Kernel::OrbisKernelEqueue eq, s32 handle, void* udata, u64 ident) {
    LOG_INFO(kLogClass, "handle = {}", handle);
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return driver->AddPortEvent(port, eq, ident, udata);
}

s32 DeleteEvent(Kernel::OrbisKernelEqueue eq, s32 handle, u64 ident) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return driver->DeletePortEvent(port, eq, ident);
}

} // namespace

// One object for the whole process, built at the first call. It can be reached before the driver
// exists, and RegisterLib passes it to the driver's constructor.
Services& GetServices() {
    static Services services;
    return services;
}

// Only bus 0 and index 0 are accepted: another bus type fails the assertion, while another index
// gives the game an error code.
s32 sceVideoOutOpen(s32, s32 bus_type, s32 index, const void*) {
    LOG_INFO(kLogClass, "called");
    ASSERT(bus_type == 0);
    if (index != 0) {
        LOG_ERROR(kLogClass, "Index != 0");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    const s32 handle = driver->Open();
    // A negative handle is the driver's error code, and it is returned to the game unchanged.
    if (handle < 0) {
        LOG_ERROR(kLogClass, "All available handles are open");
    }
    return handle;
}

// Reports success for any handle, since the driver's Close gives nothing back that is checked
// here.
s32 sceVideoOutClose(s32 handle) {
    driver->Close(handle);
    return ORBIS_OK;
}

s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute) {
    // Pointers are checked before the handle, so a call with both wrong reports the address.
    // sceVideoOutSubmitChangeBufferAttribute checks in the opposite order, and the order decides
    // which code the game sees.
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(kLogClass, "Addresses are null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle, true);
    if (port == nullptr) {
        LOG_ERROR(kLogClass, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return driver->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = PortFor(handle, true);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return driver->UnregisterBuffers(port, attribute_index);
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute) {
    // The handle comes first here: a bad handle together with a null attribute reports the handle.
    VideoOutPort* port = PortFor(handle, true);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (attribute == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return driver->ChangeBufferAttribute(port, attribute_index, attribute);
}

void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel) {
    LOG_INFO(kLogClass,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    // The log above uses only the arguments, so a null attribute is still logged and then ignored,
    // as there is no return value to report it with. Otherwise the whole record is replaced, with
    // its last three fields set to 0.
    if (attribute == nullptr) {
        return;
    }
    *attribute = {pixel_format,
                  static_cast<s32>(tiling_mode),
                  static_cast<s32>(aspect_ratio),
                  width,
                  height,
                  pitch_in_pixel,
                  0,
                  0,
                  0};
}

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, u32 flip_mode, s64 flip_arg) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        LOG_ERROR(kLogClass, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Another flip mode is only logged; the flip goes ahead as if the mode were 1.
    if (flip_mode != 1) {
        LOG_WARNING(kLogClass, "flipmode = {}", flip_mode);
    }
    // -1 is a valid index that names no buffer, so it passes this check and skips the slot test
    // below. Otherwise the index must be below kMaxDisplayBuffers, which keeps the slot access in
    // range.
    if (buffer_index < -1 || buffer_index >= static_cast<s32>(kMaxDisplayBuffers)) {
        LOG_ERROR(kLogClass, "Invalid bufferIndex = {}", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    if (buffer_index != -1) {
        // Slots are read under status_mutex, and a negative group_index marks one without a
        // registered buffer. The lock ends with this block, so it is not held while the driver
        // queues the flip.
        std::scoped_lock lock{port->status_mutex};
        if (port->buffer_slots[buffer_index].group_index < 0) {
            LOG_ERROR(kLogClass, "Slot in bufferIndex = {} is not registered", buffer_index);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
        }
    }
    LOG_DEBUG(kLogClass, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index, flip_mode,
              flip_arg);
    // The last argument tells the driver where the flip comes from: false for a direct call, true
    // from the interrupt handler in sceVideoOutSubmitEopFlip. A refusal means the queue is full,
    // and the game can try again.
    if (!driver->SubmitFlip(port, buffer_index, flip_arg, false)) {
        LOG_ERROR(kLogClass, "Flip queue is full");
        return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
    }
    return ORBIS_OK;
}

// Only arranges the flip: success here means that the handler was added, and the flip is submitted
// when the GfxFlip interrupt arrives.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32, s64 flip_arg, void**) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The index is unsigned, so -1 arrives as 4,294,967,295 and is refused. Unlike
    // sceVideoOutSubmitFlip, this call has no way to flip without a buffer.
    if (buffer_index >= kMaxDisplayBuffers) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // The handler runs after this function has returned, so it captures copies of the pointers and
    // values instead of references to locals. The driver and its port must still exist at that
    // time.
    VideoOutDriver* flip_driver = driver.get();
    const auto index = static_cast<s32>(buffer_index);
    Common::Singleton<Platform::IrqController>::Instance()->AddOneShotHandler(
        Platform::InterruptId::GfxFlip,
        [flip_driver, port, index, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // The buffer's label has to be 1 when the interrupt comes; another value means that
            // flips and interrupts have got out of step.
            ASSERT_MSG(port->Label(static_cast<u32>(index)) == 1, "Out of order flip IRQ");
            const bool submitted = flip_driver->SubmitFlip(port, index, flip_arg, true);
            // The game already has its ORBIS_OK by now, so a refused submission cannot be returned
            // as an error and is asserted instead.
            ASSERT_MSG(submitted, "EOP flip submission failed");
        });
    return ORBIS_OK;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR(kLogClass, "Flip status is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        LOG_ERROR(kLogClass, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    {
        // Copying under the lock keeps the fields from one moment together. The trace below reads
        // the game's copy, so it needs no lock.
        std::scoped_lock lock{port->status_mutex};
        *status = port->flip_status;
    }
    LOG_TRACE(kLogClass,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = "
              "{}, flipPendingNum = {}, currentBuffer = {}",
              status->count, status->process_time, status->tsc, status->submit_tsc,
              status->flip_arg, status->gc_queue_num, status->flip_pending_num,
              status->current_buffer);
    return ORBIS_OK;
}

s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (status == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        LOG_ERROR(kLogClass, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The blank count belongs to label_mutex, not to the status_mutex used for flip status.
    // sceVideoOutWaitVblank and the present thread read it under the same lock.
    std::scoped_lock lock{port->label_mutex};
    *status = port->vblank_status;
    return ORBIS_OK;
}

s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(kLogClass, "called");
    // Needs an open port, unlike the flip and vertical blank status calls, and checks the handle
    // before the pointer.
    VideoOutPort* port = PortFor(handle, true);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (status == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    *status = port->resolution;
    return ORBIS_OK;
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(kLogClass, "called");
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock{port->status_mutex};
    // On success this is the number of flips still pending, not just 0 or 1.
    return port->flip_status.flip_pending_num;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(kLogClass, "called");
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Flips happen at every rate + 1-th vertical blank: a negative rate names no interval.
    if (rate < 0) {
        LOG_ERROR(kLogClass, "Invalid flip rate {}", rate);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // The present thread reads the rate again in its passes and uses rate + 1 as a divisor, so 1
    // flips at every second blank and -1 would divide by zero. A rate above 0 also turns off flips
    // between blanks.
    port->flip_rate = rate;
    return ORBIS_OK;
}

s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::unique_lock lock{port->label_mutex};
    const u64 count = port->vblank_status.count;
    // Waits for the count to move on from its value at entry, so a blank that has already happened
    // does not satisfy the call. Reading the count and starting to wait under one lock means no
    // blank is missed in between, and the condition filters out spurious wake-ups.
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
    return ORBIS_OK;
}

s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_address) {
    if (label_address == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_address = static_cast<uintptr_t>(port->FirstLabelAddress());
    // Success returns the number of labels instead of ORBIS_OK, with the address of the first one
    // stored through the pointer.
    return static_cast<s32>(kMaxDisplayBuffers);
}

s32 sceVideoOutAddFlipEvent(Kernel::OrbisKernelEqueue eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, kFlipEventId);
}

s32 sceVideoOutAddVblankEvent(Kernel::OrbisKernelEqueue eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, kVblankEventId);
}

s32 sceVideoOutDeleteFlipEvent(Kernel::OrbisKernelEqueue eq, s32 handle) {
    return DeleteEvent(eq, handle, kFlipEventId);
}

s32 sceVideoOutDeleteVblankEvent(Kernel::OrbisKernelEqueue eq, s32 handle) {
    return DeleteEvent(eq, handle, kVblankEventId);
}

s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* event) {
    if (event == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The filter is checked before ident, since the numbers below have their meaning only among
    // video out events.
    if (!IsVideoOutEvent(*event)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    struct Translation {
        u64 ident;
        s32 id;
    };
    // Pairs the ident carried by the event with the id given to the game: 6 becomes 0, and both 7
    // and 99 become 1. An ident without an entry ends in the invalid event error.
    constexpr Translation kEventIds[] = {{6, 0}, {7, 1}, {99, 1}, {81, 8}, {88, 12}, {89, 2}};
    for (const Translation& entry : kEventIds) {
        if (entry.ident == event->ident) {
            return entry.id;
        }
    }
    return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
}

s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* event, s64* data) {
    if (event == nullptr || data == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (!IsVideoOutEvent(*event)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    *data = event->data >> 16;
    return ORBIS_OK;
}

s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* event) {
    if (event == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (!IsVideoOutEvent(*event)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    return ORBIS_OK;
}

s32 sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (info == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Cleared first because the HDR bit is only added with |=, which would keep whatever the
    // game's memory held before.
    info->capability = 0;
    // HDR needs both sides, the presenter and the game's own attributes. With NullPresenter the
    // capability is therefore 0.
    if (driver->Presenter().HdrSupported() && GameSupportsHdr()) {
        info->capability |= kCapabilityHdr;
    }
    return ORBIS_OK;
}

s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void*, u32,
                                    void*) {
    VideoOutPort* port = PortFor(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (reserved != 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (mode == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Only records the choice in the port; the presenter is not called from here. An unknown range
    // is refused and leaves the flag as it was.
    switch (mode->dynamic_range) {
    case kModeAny:
        port->hdr_output = false;
        return ORBIS_OK;
    case kModeHdr:
        // A game whose attributes lack HDR support still gets ORBIS_OK, but its request does not
        // change the flag.
        if (GameSupportsHdr()) {
            port->hdr_output = true;
        }
        return ORBIS_OK;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
}

void sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    if (mode == nullptr) {
        return;
    }
    // The fill covers the size field too, so the size has to be written after it. The caller's
    // record must have room for size bytes.
    std::memset(mode, 0xFF, size);
    // A record too short for its size field keeps only the fill.
    if (size >= sizeof(mode->size)) {
        std::memcpy(&mode->size, &size, sizeof(size));
    }
}

s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma) {
    if (settings == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused along with values outside 0.1 to 2.0.
    if (!(gamma >= 0.1f && gamma <= 2.0f)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Only stores the value in the game's record; it takes effect when that record is passed to
    // sceVideoOutAdjustColor.
    settings->gamma = gamma;
    return ORBIS_OK;
}

s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (settings == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The port is looked up only to validate the handle, because the gamma goes to the presenter
    // as a whole and not to one port.
    if (PortFor(handle) == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    driver->Presenter().SetGamma(settings->gamma);
    return ORBIS_OK;
}

// The margins are logged and have no effect; success is returned so that the game carries on.
s32 sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    LOG_ERROR(kLogClass, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return ORBIS_OK;
}

void RegisterLib(Core::Loader::SymbolsResolver* resolver) {
    // The driver is built before any address is handed out, because the entry points use it
    // without a null check. Calling this again would replace the driver and leave earlier port
    // pointers dangling.
    driver = std::make_unique<VideoOutDriver>(EmulatorSettingsImpl::GetInternalScreenWidth(),
                                              EmulatorSettingsImpl::GetInternalScreenHeight(),
                                              GetServices());
    struct EntryPoint {
        const char* nid;
        u64 address;
    };
    // The resolver takes addresses as integers, so function pointers of differing signatures are
    // converted through one generic helper.
    const auto address = [](auto* function) { return reinterpret_cast<u64>(function); };
    // A function may stand under more than one identifier: the resolution status, vertical blank
    // status and add vertical blank event functions each have two. A new entry point can be found
    // by the game only once it is listed here.
    const EntryPoint entry_points[] = {
        {"SbU3dwp80lQ", address(sceVideoOutGetFlipStatus)},
        {"U46NwOiJpys", address(sceVideoOutSubmitFlip)},
        {"w3BY+tAEiQY", address(sceVideoOutRegisterBuffers)},
        {"HXzjK9yI30k", address(sceVideoOutAddFlipEvent)},
        {"Xru92wHJRmg", address(sceVideoOutAddVblankEvent)},
        {"CBiu4mCE1DA", address(sceVideoOutSetFlipRate)},
        {"i6-sR91Wt-4", address(sceVideoOutSetBufferAttribute)},
        {"6kPnj51T62Y", address(sceVideoOutGetResolutionStatus)},
        {"8XGijEoThE0", address(sceVideoOutGetResolutionStatus)},
        {"Ek+VR4lcJQI", address(sceVideoOutAddVblankEvent)},
        {"Up36PTk687E", address(sceVideoOutOpen)},
        {"zgXifHT9ErY", address(sceVideoOutIsFlipPending)},
        {"N5KDtkIjjJ4", address(sceVideoOutUnregisterBuffers)},
        {"OcQybQejHEY", address(sceVideoOutGetBufferLabelAddress)},
        {"uquVH4-Du78", address(sceVideoOutClose)},
        {"1FZBKy8HeNU", address(sceVideoOutGetVblankStatus)},
        {"d1AjT2uZJn0", address(sceVideoOutGetVblankStatus)},
        {"kGVLc3htQE8", address(sceVideoOutGetDeviceCapabilityInfo)},
        {"j6RaAUlaLv0", address(sceVideoOutWaitVblank)},
        {"U2JJtSqNKZI", address(sceVideoOutGetEventId)},
        {"rWUTcKdkUzQ", address(sceVideoOutGetEventData)},
        {"Mt4QHHkxkOc", address(sceVideoOutGetEventCount)},
        {"DYhhWbJSeRg", address(sceVideoOutColorSettingsSetGamma)},
        {"pv9CI5VC+R0", address(sceVideoOutAdjustColor)},
        {"-Ozn0F1AFRg", address(sceVideoOutDeleteFlipEvent)},
        {"oNOQn3knW6s", address(sceVideoOutDeleteVblankEvent)},
        {"pjkDsgxli6c", address(sceVideoOutModeSetAny_)},
        {"N1bEoJ4SRw4", address(sceVideoOutConfigureOutputMode_)},
        {"MTxxrOCeSig", address(sceVideoOutSetWindowModeMargins)},
        {"IOdgHlCGU-k", address(sceVideoOutSubmitChangeBufferAttribute)},
    };
    for (const EntryPoint& entry : entry_points) {
        resolver->AddSymbol(entry.nid, "libSceVideoOut", "libSceVideoOut",
                            Core::Loader::SymbolType::Function, entry.address);
    }
}

} // namespace Libraries::VideoOut
