/*
 * Exercises the aids that show where GPU time and GPU progress went, and the command pool that
 * reuses buffers. Wait times go in through Add and come out as site records or a printed report
 * that empties the table. Address bindings are fed straight into the debug callback, then looked
 * up by address. Checkpoints recorded on a scheduler become a word the GPU writes, which the
 * report compares with the number recorded. Several of these stores are reached through free
 * functions or a shared instance rather than a test's own objects, so tests compare against a
 * count read beforehand or depend on starting empty.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "video_core/renderer_vulkan/vk_device_lost.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"
#include "vk_test_device.h"

namespace {

using Vulkan::Scheduler;

TEST(CheckpointMark, RebuildsTheHighWordOfTheLastBreadcrumb) {
    struct Case {
        u32 word;
        u64 total;
        u64 mark;
    };
    constexpr u64 k4G = 1ULL << 32;
    // The word is the low half of a mark that is at most the total. 5 is below the total's low
    // half 9, so the high half is kept; 0xFFFFFFF0 is above it, so one is borrowed, giving 4G -
    // 16. For 12 against a total of 9 there is no high half to borrow from and the word comes back
    // unchanged.
    for (const Case& c : {Case{5, k4G + 9, k4G + 5}, Case{0xFFFF'FFF0, k4G + 9, k4G - 16},
                          Case{7, 9, 7}, Case{12, 9, 12}}) {
        EXPECT_EQ(Vulkan::FinishedCheckpointMark(c.word, c.total), c.mark) << c.word;
    }
}

TEST(WaitDiagnostics, SitesBeyondTheTableShareTheLastSlot) {
    auto& diagnostics = Vulkan::WaitDiagnostics::Get();
    // Static storage keeps the characters alive after the test body, because the shared instance
    // outlives it and a site record exposes its name as pointer and length.
    static const std::array<std::string, 66> names = [] {
        std::array<std::string, 66> result;
        for (std::size_t i = 0; i < result.size(); ++i) {
            result[i] = "/src/site" + std::to_string(i) + ".cpp";
        }
        return result;
    }();
    for (const std::string& name : names) {
        diagnostics.Add(name, 7, 10, 100);
    }
    // The same name and line again must land in slot 0: 100 + 300 = 400 ns in all, with 300 as the
    // longest wait.
    diagnostics.Add(names[0], 7, 1, 300);
    const auto sites = diagnostics.TakeSites();
    EXPECT_EQ(sites[0].calls, 2u);
    EXPECT_EQ(sites[0].wait_ns, 400u);
    EXPECT_EQ(sites[0].max_wait_ns, 300u);
    EXPECT_EQ(std::string_view(sites[63].name, sites[63].name_length), "other wait sites");
    // Names 0 to 62 own a slot each, so names 63, 64 and 65 make the three calls in the last one.
    EXPECT_EQ(sites[63].calls, 3u);
    EXPECT_EQ(diagnostics.TakeSites()[0].calls, 0u);
}

// 70 call sites: 63 named lines and one for the rest, most waited first, with
// the file's last path component; the table is empty afterwards.
TEST(WaitDiagnostics, ReportPrintsTheSitesByTotalTimeAndClearsThem) {
    static const std::array<std::string, 70> names = [] {
        std::array<std::string, 70> result;
        for (std::size_t i = 0; i < result.size(); ++i) {
            result[i] = "/src/video_core/wait" + std::to_string(i) + ".cpp";
        }
        result[0] = "plain.cpp";
        result[1] = "C:\\src\\back.cpp";
        return result;
    }();
    Vulkan::WaitDiagnostics diagnostics;
    // Times are in nanoseconds, submit before semaphore wait. Site 0 gets 0.25 + 0.75 = 1 ms and
    // site 69 gets 0.25 + 69.75 = 70 ms.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Site i waits (i + 1) ms in all: later sites weigh more.
        diagnostics.Add(names[i], static_cast<u32>(i + 1), 250'000, i * 1'000'000 + 750'000);
    }
    testing::internal::CaptureStdout();
    diagnostics.PrintAndClear();
    const std::string out = ::Test::CapturedStdout();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    // The shared entry comes first with 7 x 0.25 = 1.75 ms of submits and (63 + ... + 69) + 7 x
    // 0.75 = 467.25 ms of waits.
    ASSERT_EQ(lines.size(), 64u) << out;
    // Sites 63 to 69 share the last entry: 7 calls, 64 + ... + 70 ms.
    EXPECT_EQ(lines[0], "Wait profile: other wait sites:0; 7 calls, CPU submit 1.750 ms, "
                        "semaphore wait 467.250 ms, max wait 69.750 ms");
    // Rank 1 is site 62 and rank 61 is site 2. Sites 1 and 0 have names of another shape and are
    // checked separately below.
    for (std::size_t rank = 1; rank < 62; ++rank) {
        const std::size_t site = 63 - rank;
        EXPECT_EQ(lines[rank], fmt::format("Wait profile: wait{}.cpp:{}; 1 calls, CPU submit 0.250 "
                                           "ms, semaphore wait {}.750 ms, max wait {}.750 ms",
                                           site, site + 1, site, site))
            << rank;
    }
    // A backslash ends a directory just as a slash does; the name without either, on the next
    // line, is printed whole.
    EXPECT_EQ(lines[62], "Wait profile: back.cpp:2; 1 calls, CPU submit 0.250 ms, semaphore "
                         "wait 1.750 ms, max wait 1.750 ms");
    EXPECT_EQ(lines[63], "Wait profile: plain.cpp:1; 1 calls, CPU submit 0.250 ms, semaphore "
                         "wait 0.750 ms, max wait 0.750 ms");

    testing::internal::CaptureStdout();
    diagnostics.PrintAndClear();
    EXPECT_EQ(::Test::CapturedStdout(), "");
}

// Plays the driver's part: the address range travels in the pNext chain and the object's type and
// handle in pObjects. All three structures live on this stack, so they are valid just for the
// length of the call.
void LogBinding(u64 base, u64 size, u64 object, VkObjectType type, bool bound) {
    const vk::DeviceAddressBindingCallbackDataEXT binding{
        .baseAddress = base,
        .size = size,
        .bindingType = bound ? vk::DeviceAddressBindingTypeEXT::eBind
                             : vk::DeviceAddressBindingTypeEXT::eUnbind,
    };
    const vk::DebugUtilsObjectNameInfoEXT object_info{
        .objectType = static_cast<vk::ObjectType>(type),
        .objectHandle = object,
    };
    const vk::DebugUtilsMessengerCallbackDataEXT data{
        .pNext = &binding,
        .objectCount = 1,
        .pObjects = &object_info,
    };
    Vulkan::AddressBindingLogCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                                      VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT,
                                      &static_cast<const VkDebugUtilsMessengerCallbackDataEXT&>(data),
                                      nullptr);
}

// GoogleTest allows one stderr capture at a time, so this must not be called while another is
// open.
std::string Describe(u64 address) {
    testing::internal::CaptureStderr();
    Vulkan::DescribeBoundAddress(address);
    return testing::internal::GetCapturedStderr();
}

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The first lookup expects zero events, so nothing else in the process may have logged a binding
// before this test runs.
TEST(AddressBindingLog, LookupsNameMatchesAndNeighbours) {
    EXPECT_EQ(Describe(0x5000), "GPU address 0x5000: no recorded binding (0 events)\n");
    u64 described_memory = 0;
    // The lambda has no captures and reaches the local through this static pointer.
    static u64* seen = &described_memory;
    Vulkan::g_describe_gpu_memory = [](u64 memory, u64) { *seen = memory; };

    LogBinding(0x1000, 0x100, 0xAA, VK_OBJECT_TYPE_DEVICE_MEMORY, true);
    // Each range starts at 0x4000 and is at least 0x2000 long, so all twenty cover 0x5000. Even
    // rounds bind and odd ones unbind, yet the lookup prints just 12 of them.
    for (u64 i = 0; i < 20; ++i) {
        LogBinding(0x4000, 0x2000 + i, 0x100 + i, VK_OBJECT_TYPE_BUFFER, i % 2 == 0);
    }
    LogBinding(0x9000, 0x100, 0xBB, VK_OBJECT_TYPE_IMAGE, true);
    const std::string text = Describe(0x5000);
    EXPECT_EQ(CountOf(text, "GPU address 0x5000: bound to Buffer") +
                  CountOf(text, "GPU address 0x5000: UNBOUND from Buffer"),
              12);
    // One memory event, twenty buffer events and one image event make 22. The newest that covers
    // the address is the last buffer event, number 21.
    EXPECT_NE(text.find("(event 21 of 22)"), std::string::npos) << "newest first";
    EXPECT_NE(text.find("nearest bound DeviceMemory 0xaa range 0x1000+0x100"), std::string::npos);
    EXPECT_NE(text.find("nearest bound Image 0xbb range 0x9000+0x100"), std::string::npos);
    // 0xAA is the one device memory object logged, and it reaches the hook although its range
    // merely lies near the address.
    EXPECT_EQ(described_memory, 0xAAu);
    EXPECT_EQ(text.find("no recorded binding"), std::string::npos);
}

// Gives each test a scheduler with breadcrumbs on. The variable is set before the scheduler is
// built, and the output of its construction is kept for the startup message. The scheduler is
// declared after the instance, so it is destroyed first.
class BreadcrumbTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("QUARN_GPU_BREADCRUMBS", "1", 1);
        instance = VulkanTest::MakeInstance();
        testing::internal::CaptureStdout();
        scheduler = std::make_unique<Scheduler>(*instance, true);
        startup = ::Test::CapturedStdout();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::string startup;
};

TEST_F(BreadcrumbTest, TheGpuWritesHowFarItGot) {
    ASSERT_TRUE(scheduler->HasBreadcrumbs());
    EXPECT_NE(startup.find("GPU breadcrumbs: on"), std::string::npos);
    scheduler->Checkpoint("dispatch", 0x1234, 0);
    // The count already includes the checkpoint just taken, so its own number is one less.
    const u64 first = Vulkan::CheckpointCount() - 1;
    scheduler->Finish();
    EXPECT_EQ(scheduler->BreadcrumbWord(), first);

    // Inside a pass only the last checkpoint's mark is written, at its end.
    Vulkan::RenderState pass{};
    pass.width = 1;
    pass.height = 1;
    pass.num_layers = 1;
    scheduler->BeginRendering(pass);
    for (int i = 0; i < 3; ++i) {
        scheduler->Checkpoint("draw", 0xD0 + i, 0xE0 + i);
    }
    const u64 last = Vulkan::CheckpointCount() - 1;
    scheduler->EndRendering();
    scheduler->Finish();
    // A word of N says that the checkpoints before N are finished. Outside a pass the mark is the
    // checkpoint's own number; at the end of a pass it is one higher, which covers the last draw
    // too.
    EXPECT_EQ(scheduler->BreadcrumbWord(), last + 1);

    // Recorded but not submitted, so it must show up in the report as the one unfinished
    // checkpoint, number last + 1.
    scheduler->Checkpoint("buffer", 0xF0, 0xF1);
    testing::internal::CaptureStdout();
    scheduler->ReportCheckpoints();
    scheduler->ReportCheckpoints();
    const std::string report = ::Test::CapturedStdout();
    EXPECT_NE(report.find("GPU breadcrumbs: every checkpoint before " + std::to_string(last + 1) +
                          " finished, " + std::to_string(last + 2) + " recorded"),
              std::string::npos);
    EXPECT_NE(report.find("GPU breadcrumbs:   " + std::to_string(last + 1) +
                          " buffer shaders 000000f0 000000f1"),
              std::string::npos);
    EXPECT_EQ(CountOf(report, "every checkpoint before"), 1) << "reported once";
    scheduler->Finish();
}

TEST(Checkpoints, WithoutMarkersOrBreadcrumbsNothingIsTaken) {
    auto instance = VulkanTest::MakeInstance();
    Scheduler scheduler{*instance, false};
    // The counter is shared by all schedulers, so the test compares it with its earlier value and
    // not with zero.
    const u64 before = Vulkan::CheckpointCount();
    scheduler.Checkpoint("draw", 1, 2);
    EXPECT_EQ(Vulkan::CheckpointCount(), before);
    testing::internal::CaptureStdout();
    Vulkan::DumpGpuCheckpoints(*instance);
    EXPECT_EQ(::Test::CapturedStdout(),
              "GPU checkpoint records: 0; markers recorded: 0\n");
}

TEST(CommandPool, GrowsByFourWhileEverySlotIsInFlight) {
    auto instance = VulkanTest::MakeInstance();
    Vulkan::Semaphore timeline{*instance};
    Vulkan::CommandPool pool{*instance, &timeline};
    std::vector<vk::CommandBuffer> buffers;
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(pool.Commit());
    }
    EXPECT_EQ(pool.Size(), 4u);
    // Nothing has been signalled on the timeline, so none of the four buffers may be handed out
    // again and the pool has to grow.
    const vk::CommandBuffer grown = pool.Commit();
    EXPECT_EQ(pool.Size(), 8u);
    EXPECT_EQ(std::count(buffers.begin(), buffers.end(), grown), 0);

    // Once the device has passed the tick, the oldest slots come back.
    ASSERT_EQ(instance->GetDevice().signalSemaphore(
                  vk::SemaphoreSignalInfo{.semaphore = timeline.Handle(), .value = 1}),
              vk::Result::eSuccess);
    timeline.ClaimTick();
    // Five of the eight slots were taken above. Three more commits use up the rest, and the next
    // one wraps round to the first slot without growing the pool.
    for (int i = 0; i < 3; ++i) {
        pool.Commit(); // the slots never used
    }
    EXPECT_EQ(pool.Commit(), buffers[0]);
    EXPECT_EQ(pool.Size(), 8u);
}

} // namespace
