// The display library's entry points, called as a game calls them.

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "video_out_fixture.h"

namespace VideoOutTest {
namespace {

using LiverpoolTest::High;
using LiverpoolTest::Low;
using LiverpoolTest::Stream;
using LiverpoolTest::WaitFor;
using AmdGpu::PM4ItOpcode;

// Each test starts from the fixture's open port, a fresh driver and a presenter that counts calls,
// then checks result codes, status records, buffer labels and events. Flips enter in two ways:
// directly through sceVideoOutSubmitFlip, or through sceVideoOutSubmitEopFlip paired with a
// command stream that writes the buffer's label and then carries the flip request. Completion
// happens on other threads, so the tests wait on the flip count, an event queue, a label or a
// presenter counter before they check results. Tests that need flips to stay pending close the
// gate before submitting and open it before waiting.
template <typename T>
T Load(u64 address) {
    // Labels and fences are written by other threads while a test polls them, so a plain read
    // would be a data race. The address must be aligned for T: labels are read as eight bytes, the
    // fence as four.
    return std::atomic_ref{*reinterpret_cast<T*>(address)}.load();
}

// The fixture's SetUp has already registered the library, so the lookup works before the test
// calls anything. Comparing addresses catches an identifier bound to the wrong function, which a
// check for non-zero would miss.
TEST_F(VideoOutFixture, EveryEntryPointResolvesByItsIdentifier) {
    const std::pair<const char*, u64> expected[] = {
        {"SbU3dwp80lQ", reinterpret_cast<u64>(sceVideoOutGetFlipStatus)},
        {"8XGijEoThE0", reinterpret_cast<u64>(sceVideoOutGetResolutionStatus)},
        {"Ek+VR4lcJQI", reinterpret_cast<u64>(sceVideoOutAddVblankEvent)},
        {"d1AjT2uZJn0", reinterpret_cast<u64>(sceVideoOutGetVblankStatus)},
        {"IOdgHlCGU-k", reinterpret_cast<u64>(sceVideoOutSubmitChangeBufferAttribute)},
    };
    for (const auto& [nid, address] : expected) {
        EXPECT_EQ(Core::Loader::ResolveSymbol(nid), address) << nid;
    }
}

TEST_F(VideoOutFixture, PortOpensOnceUntilClosed) {
    // SetUp already holds the port open, so this is the second open and must be refused.
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
    // The port is still open here, yet the answer is the invalid value and not busy: the arguments
    // are checked before the port's state.
    EXPECT_EQ(sceVideoOutOpen(0, 0, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutClose(handle), ORBIS_OK);
    // Reopening gives 1 again, so the handle saved by SetUp stays usable for the rest of the test.
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);

    SceVideoOutResolutionStatus resolution{};
    EXPECT_EQ(sceVideoOutGetResolutionStatus(handle, &resolution), ORBIS_OK);
    // 1920 by 1080 is the size reported when the internal size switches are not set.
    EXPECT_EQ(resolution.full_width, 1920u);
    EXPECT_EQ(resolution.pane_height, 1080u);
    EXPECT_EQ(resolution.refresh_rate, 3u);
    EXPECT_EQ(resolution.screen_size_in_inch, 50.0f);
    EXPECT_EQ(sceVideoOutGetResolutionStatus(2, &resolution), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
}

TEST_F(VideoOutFixture, RegistrationChecksInOrderAndChangesNothingOnFailure) {
    // The cases build on each other: each runs on the slots and groups the earlier ones left, so
    // their order matters. A result of zero or more is the index of the new group.
    struct Case {
        s32 start;
        s32 count;
        s32 result;
    };
    // Start plus count may reach 16 but not pass it: 0+17 and 16+1 fail, while 16+0 is accepted
    // and claims a group with no slots. The fourth case takes group 0 and all sixteen slots, so
    // slot 3 is then occupied. That failure claims no group, since the next registration still
    // gets 1. Groups 2 and 3 follow, and a fifth registration finds none left.
    const Case cases[] = {
        {0, 17, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {16, 1, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {-1, 1, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {0, 16, 0},
        {3, 1, ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED},
        {16, 0, 1},
        {16, 0, 2},
        {16, 0, 3},
        {16, 0, ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(RegisterDisplayBuffers(test.count, test.start), test.result)
            << test.start << "+" << test.count;
    }
    // Just the sixteen buffers of the one full registration reach the presenter; the refused calls
    // and the empty groups add none.
    EXPECT_EQ(presenter.surfaces.load(), 16u);

    // Freeing group 1 makes it the first free one again; the slots keep group 0.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 1), ORBIS_OK);
    // A group that is already free cannot be freed again, and 4 is one past the last group index.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 1), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 4), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    // Dropping group 0 also empties its slots, so a flip to slot 15, valid until now, is refused.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 0), ORBIS_OK);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 15, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    // Groups 0 and 1 are both free here and the lowest is taken. Slot 4 being accepted shows that
    // it was emptied with its group.
    EXPECT_EQ(RegisterDisplayBuffers(1, 4), 0);
}

TEST_F(VideoOutFixture, AttributesAreCheckedBeforeAGroupIsClaimed) {
    struct Case {
        const char* name;
        void (*change)(BufferAttribute&);
        s32 result;
    };
    // The aspect and pitch cases change the tiling mode as well, and the result must still name
    // the aspect ratio or the pitch: those checks come before the one on tiling. The pitch case
    // uses 1279 for a width of 1280, one pixel too few.
    const Case cases[] = {
        {"reserved", [](BufferAttribute& a) { a.reserved1 = 1; }, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
        {"aspect", [](BufferAttribute& a) { a.aspect_ratio = 1; a.tiling_mode = 5; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO},
        {"pitch", [](BufferAttribute& a) { a.pitch_in_pixel = a.width - 1; a.tiling_mode = 2; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH},
        {"tiling", [](BufferAttribute& a) { a.tiling_mode = -1; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE},
    };
    const BufferAttribute good = attribute;
    for (const Case& test : cases) {
        // RegisterDisplayBuffers passes the fixture's own attribute, so it is restored for each
        // case; otherwise the faults would pile up and an earlier one could decide the result.
        attribute = good;
        test.change(attribute);
        EXPECT_EQ(RegisterDisplayBuffers(1), test.result) << test.name;
        // No group exists yet, so the change is refused with the same code whatever is wrong with
        // the attribute: the group is checked first.
        EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(handle, 0, &attribute),
                  ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE)
            << test.name;
    }
    attribute = good;
    // Getting group 0 shows that none of the refused registrations kept a group.
    EXPECT_EQ(RegisterDisplayBuffers(1), 0);
    // With group 0 registered, the same faults now give their own codes, the same ones
    // registration gives.
    for (const Case& test : cases) {
        BufferAttribute changed = good;
        test.change(changed);
        EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(handle, 0, &changed), test.result);
    }
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(handle, 0, &good), ORBIS_OK);

    BufferAttribute filled{};
    // The width, height and pitch all differ, so a pitch taken from the wrong argument would show.
    sceVideoOutSetBufferAttribute(&filled, PixelFormat::A2R10G10B10, 1, 0, 640, 480, 704);
    EXPECT_EQ(filled.pixel_format, PixelFormat::A2R10G10B10);
    EXPECT_EQ(filled.tiling_mode, 1);
    EXPECT_EQ(filled.pitch_in_pixel, 704u);
}

TEST_F(VideoOutFixture, FlipStatusFollowsAFlipFromPendingToPerformed) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    FlipStatus status = Status();
    // Before the first flip the count is 0, while the argument and the buffer read -1, which sets
    // them apart from a flip of buffer 0 with argument 0.
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(status.flip_arg, -1);
    EXPECT_EQ(status.current_buffer, -1);

    // With the command thread held, the flip cannot finish between the submission and the checks
    // of its pending state.
    gate.Close(*liverpool);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 100), ORBIS_OK);
    status = Status();
    EXPECT_EQ(status.flip_pending_num, 1);
    // A flip submitted directly counts as pending but not in gc_queue_num. The submission time is
    // already set, while the count waits until the flip is performed.
    EXPECT_EQ(status.gc_queue_num, 0);
    EXPECT_NE(status.submit_tsc, 0u);
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 1);

    gate.Open();
    ASSERT_TRUE(WaitForFlips(1));
    status = Status();
    EXPECT_EQ(status.flip_arg, 100);
    EXPECT_EQ(status.current_buffer, 1);
    EXPECT_EQ(status.flip_pending_num, 0);
    EXPECT_GE(status.tsc, status.submit_tsc);
    EXPECT_EQ(presenter.prepared.load(), 1u);
    // The count can rise before the swap thread has called the presenter, so this is waited for,
    // while the prepared frame can be checked at once.
    EXPECT_TRUE(WaitFor([&] { return presenter.presented.load() >= 1; }));
    EXPECT_EQ(presenter.waited_until_rendered.load(), 0u) << "flips do not wait for the GPU";
    // The presenter stores the thread's name before it raises its presented counter, so the wait
    // above makes this read valid.
    EXPECT_EQ(presenter.PresentThread(), "quarn:Present");

    // A blank flip needs no registered slot and shows no buffer.
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 101), ORBIS_OK);
    ASSERT_TRUE(WaitForFlips(2));
    // The blank flip puts -1 back as the current buffer, so -1 does not mean that no flip has
    // happened yet.
    EXPECT_EQ(Status().current_buffer, -1);
    EXPECT_EQ(presenter.prepared_blank.load(), 1u);
    // Slot 16 is out of range and slot 2 is in range but unregistered; both give the same code.
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 16, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 2, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(7, 0, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
}

TEST_F(VideoOutFixture, TheEighteenthPendingFlipIsRefusedWhileBlankFlipsPass) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    // Nothing may drain while the queue is being filled, or the refusal below would depend on
    // timing.
    gate.Close(*liverpool);
    for (s32 flip = 0; flip < kMaxPendingFlips; ++flip) {
        ASSERT_EQ(sceVideoOutSubmitFlip(handle, flip % 2, 1, flip), ORBIS_OK) << flip;
    }
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 99), ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL);
    // A blank flip is accepted even at the limit, so the number pending can exceed
    // kMaxPendingFlips by one.
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 17), ORBIS_OK);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), kMaxPendingFlips + 1);

    gate.Open();
    // The refused flip, argument 99, must leave no trace: the total is the accepted flips plus the
    // blank one, and the last argument is the blank flip's 17.
    ASSERT_TRUE(WaitForFlips(kMaxPendingFlips + 1));
    const FlipStatus status = Status();
    EXPECT_EQ(status.flip_pending_num, 0);
    EXPECT_EQ(status.flip_arg, 17);
    // Once the queue has drained, flips to buffers are accepted again.
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 18), ORBIS_OK);
}

TEST_F(VideoOutFixture, TheNextFlipClearsALabelAndReleasesTheGpuWaitingOnIt) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    uintptr_t labels = 0;
    // The call returns the number of labels, 16, and stores the address of the first. Each label
    // takes eight bytes, so buffer n has its label at labels + 8 * n.
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(handle, &labels), 16);
    const u64 label0 = labels;
    const u64 label1 = labels + 8;
    const u64 fence = Host::AllocateGuest(8);

    // As the graphics driver rewrites a flip request: the label write, then the flip.
    const auto eop_flip = [&](Stream& dcb, u64 label) {
        // The label is set to 1 before the flip request is reached, so the buffer is already
        // marked in use when its flip is performed. The packet writes one 32-bit value, the low
        // half of the label.
        dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(label), High(label), 1})
            .Packet(PM4ItOpcode::Nop, {AmdGpu::kNopFlipRequest, 0});
    };
    // The flip is announced before its commands are submitted, because the request in the stream
    // completes a flip the driver must already know.
    ASSERT_EQ(sceVideoOutSubmitEopFlip(handle, 0, 1, 10, nullptr), ORBIS_OK);
    Stream first;
    eop_flip(first, label0);
    liverpool->SubmitGfx(first.ToGuest(), {});
    ASSERT_TRUE(WaitForFlips(1));
    EXPECT_EQ(Status().gc_queue_num, 0);
    // Buffer 0 is now on screen, so its label stays 1 until another flip replaces it.
    EXPECT_EQ(Load<u64>(label0), 1u);

    // The next frame flips buffer 1, then waits until buffer 0 is free again.
    ASSERT_EQ(sceVideoOutSubmitEopFlip(handle, 1, 1, 11, nullptr), ORBIS_OK);
    Stream second;
    eop_flip(second, label1);
    // The wait ends when label0 reads 0, and the fence is written after it. A fence of 7 therefore
    // proves that the flip to buffer 1 cleared label0 and that the command processor went on.
    second
        .Packet(PM4ItOpcode::WaitRegMem, {0x13, Low(label0), High(label0), 0, 0xFFFFFFFF, 10})
        .Packet(PM4ItOpcode::WriteData, {5u << 8, Low(fence), High(fence), 7});
    liverpool->SubmitGfx(second.ToGuest(), {});
    ASSERT_TRUE(WaitFor([&] { return Load<u32>(fence) == 7; }));
    // The status is read without a further wait: by the time the GPU has been released by label0,
    // the flip that cleared it should be counted.
    const FlipStatus status = Status();
    EXPECT_EQ(status.count, 2u);
    EXPECT_EQ(status.flip_arg, 11);
    EXPECT_EQ(Load<u64>(label0), 0u);
    EXPECT_EQ(Load<u64>(label1), 1u);
}

// A game that waits for a flip's event and then flips the buffer shown before
// it must find that buffer's label free: the command processor writes 1 into
// it before the flip interrupt checks it.
TEST_F(VideoOutFixture, TheShownBeforeBufferIsFreeWhenTheFlipEventArrives) {
    // The event must not be sent until the label of the buffer shown before is cleared, because
    // the game may reuse that buffer as soon as it wakes.
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    uintptr_t labels = 0;
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(handle, &labels), 16);
    OrbisKernelEqueue queue = 0;
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&queue, "game"), ORBIS_OK);
    // The game's queue is listed before the others, so it can wake while the present thread still
    // has thousands of events to trigger. A label cleared only after the events would then be seen
    // as 1.
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, handle, nullptr), ORBIS_OK);
    // Many more listeners after the game's queue keep the present thread
    // triggering events long after the game has woken.
    OrbisKernelEqueue others = 0;
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&others, "others"), ORBIS_OK);
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(sceVideoOutAddFlipEvent(others, handle, nullptr), ORBIS_OK);
    }

    // Submits one flip to the buffer and returns true once the event with its argument arrives, or
    // false when a wait passes five seconds without an event.
    const auto flip_and_wait = [&](u32 index, s64 argument) {
        const u64 label = labels + 8 * index;
        EXPECT_EQ(sceVideoOutSubmitEopFlip(handle, index, 1, argument, nullptr), ORBIS_OK);
        Stream dcb;
        dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(label), High(label), 1})
            .Packet(PM4ItOpcode::Nop, {AmdGpu::kNopFlipRequest, 0});
        liverpool->SubmitGfx(dcb.ToGuest(), {});
        for (;;) {
            OrbisKernelEvent event{};
            s32 delivered = 0;
            const u32 timeout_us = 5'000'000;
            if (Libraries::Kernel::sceKernelWaitEqueue(queue, &event, 1, &delivered,
                                                       &timeout_us) != ORBIS_OK) {
                return false;
            }
            s64 data = 0;
            sceVideoOutGetEventData(&event, &data);
            // Events with another argument are skipped. The arguments start at 1, so the initial 0
            // in data cannot pass for a match.
            if (data == argument) {
                return true;
            }
        }
    };
    for (s64 frame = 0; frame < 6; ++frame) {
        const u32 index = static_cast<u32>(frame % 2);
        ASSERT_TRUE(flip_and_wait(index, frame + 1)) << "frame " << frame;
        // The first frame replaces no earlier buffer. After that the two alternate: frame 3 flips
        // buffer 1 and checks the label of buffer 0.
        if (frame > 0) {
            EXPECT_EQ(Load<u64>(labels + 8 * (1 - index)), 0u) << "frame " << frame;
        }
    }
    Libraries::Kernel::sceKernelDeleteEqueue(others);
    Libraries::Kernel::sceKernelDeleteEqueue(queue);
}

// A game that polls the flip status instead of waiting for the event, and
// flips the buffer shown before as soon as the status names its flip, must
// find that buffer's label free too. A second game thread reading the
// vertical-blank status, which shares the labels' lock, holds up the present
// thread wherever it takes that lock.
TEST_F(VideoOutFixture, TheShownBeforeBufferIsFreeWhenTheFlipStatusNamesTheFlip) {
    ASSERT_EQ(RegisterDisplayBuffers(2), 0);
    uintptr_t labels = 0;
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(handle, &labels), 16);
    // The thread is stopped and joined when the test body ends, a failed assertion included, so it
    // no longer calls the driver when TearDown destroys it.
    std::jthread contender{[this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            SceVideoOutVblankStatus vblank{};
            sceVideoOutGetVblankStatus(handle, &vblank);
        }
    }};
    // The gap between status and label can be very short, so many frames are run to give it a
    // chance to show.
    for (s64 frame = 0; frame < 200; ++frame) {
        const u32 index = static_cast<u32>(frame % 2);
        const u64 label = labels + 8 * index;
        ASSERT_EQ(sceVideoOutSubmitEopFlip(handle, index, 1, frame + 1, nullptr), ORBIS_OK);
        Stream dcb;
        dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(label), High(label), 1})
            .Packet(PM4ItOpcode::Nop, {AmdGpu::kNopFlipRequest, 0});
        liverpool->SubmitGfx(dcb.ToGuest(), {});
        // Polled as such a game polls it, without pausing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        // As soon as the status names this flip, the other buffer's label must read 0, so the
        // label has to be cleared no later than the status becomes visible.
        while (Status().flip_arg != frame + 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frame " << frame;
        }
        if (frame > 0) {
            ASSERT_EQ(Load<u64>(labels + 8 * (1 - index)), 0u) << "frame " << frame;
        }
    }
}

TEST_F(VideoOutFixture, FlipAndVblankEventsReachTheQueueUntilClose) {
    ASSERT_EQ(RegisterDisplayBuffers(1), 0);
    OrbisKernelEqueue queue = 0;
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&queue, "video"), ORBIS_OK);
    // An arbitrary mark that must come back unchanged with the flip event.
    auto* udata = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue, handle, udata), ORBIS_OK);
    EXPECT_EQ(sceVideoOutAddVblankEvent(queue, handle, nullptr), ORBIS_OK);
    // An identifier that belongs to no created queue; the port handle is valid, so the queue is
    // what gets refused.
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue + 100, handle, udata),
              ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue, 2, udata), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 5), ORBIS_OK);

    bool flipped = false;
    bool vblank = false;
    const u32 timeout_us = 2'000'000;
    // Vertical blanks keep coming and may be delivered several times before the flip, or in the
    // same batch, so the loop runs until both kinds have been seen.
    while (!flipped || !vblank) {
        OrbisKernelEvent events[2]{};
        s32 delivered = 0;
        ASSERT_EQ(Libraries::Kernel::sceKernelWaitEqueue(queue, events, 2, &delivered, &timeout_us),
                  ORBIS_OK);
        for (s32 i = 0; i < delivered; ++i) {
            s64 data = 0;
            ASSERT_EQ(sceVideoOutGetEventData(&events[i], &data), ORBIS_OK);
            // Identifier 0 is a flip and 1 a vertical blank. One flip was submitted, so its data
            // can only be 5.
            if (sceVideoOutGetEventId(&events[i]) == 0) {
                flipped = true;
                EXPECT_EQ(data, 5);
                EXPECT_EQ(events[i].udata, 0x1234u);
            } else {
                vblank = true;
                EXPECT_EQ(sceVideoOutGetEventId(&events[i]), 1);
                EXPECT_GE(data, 0);
            }
        }
    }

    EXPECT_EQ(sceVideoOutClose(handle), ORBIS_OK);
    // Whatever fired before the close has been delivered or is dropped with the events.
    OrbisKernelEvent event{};
    s32 delivered = 0;
    // At sixty vertical blanks a second, 60 ms spans about three of them, so a listing that
    // survived the close would deliver an event before the timeout.
    const u32 short_timeout_us = 60'000;
    EXPECT_EQ(Libraries::Kernel::sceKernelWaitEqueue(queue, &event, 1, &delivered,
                                                     &short_timeout_us),
              Libraries::Kernel::ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_EQ(delivered, 0);
    Libraries::Kernel::sceKernelDeleteEqueue(queue);
}

TEST_F(VideoOutFixture, AQueueListedTwiceStaysListedUntilBothAreDeleted) {
    OrbisKernelEqueue queue = 0;
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&queue, "twice"), ORBIS_OK);
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, handle, nullptr), ORBIS_OK);
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, handle, nullptr), ORBIS_OK);

    // Performs one blank flip, which needs no registered buffers, and returns the raw data of the
    // event it left in the queue, or -1 when there is none. The arguments used are positive, so -1
    // cannot be mistaken for data.
    const auto flip_delivered = [&](s64 argument) {
        const u64 before = Status().count;
        EXPECT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, argument), ORBIS_OK);
        EXPECT_TRUE(WaitForFlips(before + 1));
        // The present thread finishes the flip, events included, before its next vertical blank.
        EXPECT_EQ(sceVideoOutWaitVblank(handle), ORBIS_OK);
        OrbisKernelEvent event{};
        s32 delivered = 0;
        // A timeout of zero only polls: an event that is due is already in the queue, and a
        // missing one must not block.
        const u32 poll = 0;
        Libraries::Kernel::sceKernelWaitEqueue(queue, &event, 1, &delivered, &poll);
        return delivered == 1 ? event.data : -1;
    };
    // Two triggers per flip: the second only raises the count in bits 12 to 15.
    const s64 twice = flip_delivered(3);
    // The flip's argument sits from bit 16 upwards and the trigger count in bits 12 to 15, so
    // argument 3 triggered twice reads as 3 and 2.
    EXPECT_EQ(twice >> 16, 3);
    EXPECT_EQ((twice >> 12) & 0xF, 2);

    // The first delete removes one of the two listings, so flip 4 still arrives; after the second,
    // flip 5 does not.
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(queue, handle), ORBIS_OK);
    EXPECT_EQ(flip_delivered(4) >> 16, 4);
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(queue, handle), ORBIS_OK);
    EXPECT_EQ(flip_delivered(5), -1);
    // Deleting from a queue that is no longer listed succeeds, while a queue that does not exist
    // is an error.
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(queue, handle), ORBIS_OK);
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(queue + 100, handle),
              ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    Libraries::Kernel::sceKernelDeleteEqueue(queue);
}

TEST_F(VideoOutFixture, WaitVblankReturnsAtTheNextVerticalBlank) {
    SceVideoOutVblankStatus before{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(handle, &before), ORBIS_OK);
    EXPECT_EQ(sceVideoOutWaitVblank(handle), ORBIS_OK);
    SceVideoOutVblankStatus after{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(handle, &after), ORBIS_OK);
    // More than one vertical blank may pass between the two reads, so the count is required to
    // grow, not to grow by exactly one.
    EXPECT_GT(after.count, before.count);
    EXPECT_EQ(sceVideoOutWaitVblank(3), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
}

TEST_F(VideoOutFixture, EventRecordsAndSettingsAreCheckedAsTheGameGivesThem) {
    struct IdCase {
        u64 ident;
        s16 filter;
        s32 result;
    };
    // The event's ident is translated, not returned as it is: 6 becomes 0, and both 7 and 99
    // become 1. An unknown ident is refused, and so is the known ident 6 under another filter.
    const IdCase ids[] = {{6, -13, 0}, {7, -13, 1}, {99, -13, 1}, {81, -13, 8}, {88, -13, 12},
                          {89, -13, 2}, {5, -13, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT},
                          {6, -11, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT}};
    for (const IdCase& test : ids) {
        OrbisKernelEvent event{};
        event.ident = test.ident;
        event.filter = test.filter;
        EXPECT_EQ(sceVideoOutGetEventId(&event), test.result) << test.ident;
    }
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    OrbisKernelEvent flip{};
    flip.filter = OrbisKernelEvent::VideoOut;
    // The low 16 bits are filled with 0xF123 to show that they are dropped: shifting the data
    // right by 16 leaves 5.
    flip.data = (s64{5} << 16) | 0xF123;
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventData(&flip, &data), ORBIS_OK);
    EXPECT_EQ(data, 5);
    EXPECT_EQ(sceVideoOutGetEventData(&flip, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(sceVideoOutGetEventCount(&flip), ORBIS_OK);

    struct GammaCase {
        f32 gamma;
        s32 result;
    };
    // Both limits, 0.1 and 2.0, are accepted. NaN compares false with every number, so it is
    // refused only if the check asks whether the value lies inside the range, not whether it lies
    // outside.
    const GammaCase gammas[] = {{0.1f, ORBIS_OK}, {2.0f, ORBIS_OK}, {0.09f, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
                                {2.01f, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
                                {std::nanf(""), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE}};
    for (const GammaCase& test : gammas) {
        SceVideoOutColorSettings settings{1.0f};
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, test.gamma), test.result) << test.gamma;
    }
    const SceVideoOutColorSettings settings{1.5f};
    EXPECT_EQ(sceVideoOutAdjustColor(handle, &settings), ORBIS_OK);
    // The gamma goes straight through to the presenter, without a flip in between.
    EXPECT_EQ(presenter.gamma.load(), 1.5f);

    EXPECT_EQ(sceVideoOutSetFlipRate(handle, -1), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutSetFlipRate(handle, 1), ORBIS_OK);

    Mode mode{};
    sceVideoOutModeSetAny_(&mode, sizeof(mode));
    EXPECT_EQ(mode.size, sizeof(mode));
    EXPECT_EQ(mode.dynamic_range, kModeAny);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(handle, 0, &mode, nullptr, 0, nullptr), ORBIS_OK);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(handle, 1, &mode, nullptr, 0, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    // A dynamic range of 3 is refused on a mode that was accepted just before, so this field alone
    // decides the result.
    mode.dynamic_range = 3;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(handle, 0, &mode, nullptr, 0, nullptr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    // With a size of two bytes the fill must still reach the last one. The alignment is there
    // because the bytes are passed as a Mode pointer.
    alignas(4) u8 tiny[2] = {0, 0};
    sceVideoOutModeSetAny_(reinterpret_cast<Mode*>(tiny), sizeof(tiny));
    EXPECT_EQ(tiny[1], 0xFF);

    // Starting with all bits set shows that the call really writes the 0 and does not leave the
    // field alone.
    SceVideoOutDeviceCapabilityInfo info{~u64{0}};
    EXPECT_EQ(sceVideoOutGetDeviceCapabilityInfo(handle, &info), ORBIS_OK);
    EXPECT_EQ(info.capability, 0u);
}

} // namespace
} // namespace VideoOutTest
