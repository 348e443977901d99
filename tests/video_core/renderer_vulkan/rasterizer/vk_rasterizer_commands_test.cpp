// The draw and dispatch commands the rasterizer leaves with the draw
// scheduler, replayed from a record chunk with their Vulkan commands logged,
// and the release of a recorded draw's bindings.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/memory.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_commands.h"

namespace Vulkan {
namespace {

// The Vulkan commands replayed, as text, in order. The logging entry points
// replace the dispatcher's while a case runs and record nothing into the
// command buffer.
std::vector<std::string>* g_log = nullptr;

// Turns a handle or pointer into its plain number, so the logged text can be compared with handles
// made up from small numbers. The text is decimal: Pipeline(0x10) logs as 16 and Handle(0x30) as
// 48.
u64 Id(const void* handle) {
    return reinterpret_cast<u64>(handle);
}

// Like the other loggers, this has the exact signature and calling convention of the Vulkan
// command it stands in for, as its address is assigned to the dispatcher's function pointer. It
// dereferences g_log unchecked, so it may run only between HookCommands and UnhookCommands. A bind
// point other than compute is logged as graphics.
VKAPI_ATTR void VKAPI_CALL LogBind(VkCommandBuffer, VkPipelineBindPoint point, VkPipeline pipeline) {
    g_log->push_back(fmt::format("bind {} {}",
                                 point == VK_PIPELINE_BIND_POINT_COMPUTE ? "compute" : "graphics",
                                 Id(pipeline)));
}
// The numbers follow Vulkan's argument order, so "draw 3 2 7 1" is 3 vertices, 2 instances, first
// vertex 7 and first instance 1.
VKAPI_ATTR void VKAPI_CALL LogDraw(VkCommandBuffer, u32 count, u32 instances, u32 first,
                                   u32 first_instance) {
    g_log->push_back(fmt::format("draw {} {} {} {}", count, instances, first, first_instance));
}
// The third number is the first index and the fourth the vertex offset: "indexed 6 1 0 5 4" starts
// at index 0, adds 5 to each index and begins at instance 4.
VKAPI_ATTR void VKAPI_CALL LogDrawIndexed(VkCommandBuffer, u32 count, u32 instances, u32 first,
                                          s32 vertex_offset, u32 first_instance) {
    g_log->push_back(fmt::format("indexed {} {} {} {} {}", count, instances, first, vertex_offset,
                                 first_instance));
}
// The third number is the draw count passed to Vulkan directly; the count-buffer variants log
// under names of their own, so a replay that picks the wrong entry point fails the comparison.
VKAPI_ATTR void VKAPI_CALL LogIndirect(VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                       u32 draws, u32 stride) {
    g_log->push_back(fmt::format("indirect {} {} {} {}", Id(buffer), offset, draws, stride));
}
VKAPI_ATTR void VKAPI_CALL LogIndexedIndirect(VkCommandBuffer, VkBuffer buffer,
                                              VkDeviceSize offset, u32 draws, u32 stride) {
    g_log->push_back(
        fmt::format("indexed indirect {} {} {} {}", Id(buffer), offset, draws, stride));
}
// Two buffers appear, each followed by its offset: first the arguments, then the counts. In
// "indirect count 48 64 64 8 5 32" the first 64 is the argument offset and the second is the count
// buffer 0x40.
VKAPI_ATTR void VKAPI_CALL LogIndirectCount(VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                            VkBuffer counts, VkDeviceSize count_offset,
                                            u32 max_draws, u32 stride) {
    g_log->push_back(fmt::format("indirect count {} {} {} {} {} {}", Id(buffer), offset,
                                 Id(counts), count_offset, max_draws, stride));
}
VKAPI_ATTR void VKAPI_CALL LogIndexedIndirectCount(VkCommandBuffer, VkBuffer buffer,
                                                   VkDeviceSize offset, VkBuffer counts,
                                                   VkDeviceSize count_offset, u32 max_draws,
                                                   u32 stride) {
    g_log->push_back(fmt::format("indexed indirect count {} {} {} {} {} {}", Id(buffer), offset,
                                 Id(counts), count_offset, max_draws, stride));
}
// The type is logged as the index width in bits. A type other than UINT32 reads as 16.
VKAPI_ATTR void VKAPI_CALL LogBindIndexBuffer(VkCommandBuffer, VkBuffer buffer,
                                              VkDeviceSize offset, VkIndexType type) {
    g_log->push_back(fmt::format("index buffer {} {} {}", Id(buffer), offset,
                                 type == VK_INDEX_TYPE_UINT32 ? 32 : 16));
}
VKAPI_ATTR void VKAPI_CALL LogDispatch(VkCommandBuffer, u32 x, u32 y, u32 z) {
    g_log->push_back(fmt::format("dispatch {} {} {}", x, y, z));
}
VKAPI_ATTR void VKAPI_CALL LogDispatchIndirect(VkCommandBuffer, VkBuffer buffer,
                                               VkDeviceSize offset) {
    g_log->push_back(fmt::format("dispatch indirect {} {}", Id(buffer), offset));
}
// Every field of the dependency: only the full barrier's shape logs as
// "full barrier".
VKAPI_ATTR void VKAPI_CALL LogBarrier(VkCommandBuffer, const VkDependencyInfo* info) {
    constexpr VkAccessFlags2 kAll = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // May point at nothing when the dependency holds no memory barrier. The condition below reads
    // through it only after memoryBarrierCount == 1 has held, so the order of its terms matters.
    const VkMemoryBarrier2* memory = info->pMemoryBarriers;
    const bool full = info->pNext == nullptr && info->dependencyFlags == 0 &&
                      info->memoryBarrierCount == 1 && info->bufferMemoryBarrierCount == 0 &&
                      info->imageMemoryBarrierCount == 0 && memory->pNext == nullptr &&
                      memory->srcStageMask == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT &&
                      memory->srcAccessMask == kAll &&
                      memory->dstStageMask == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT &&
                      memory->dstAccessMask == kAll;
    // A barrier of a different shape is still logged, so an unexpected one shows up as an extra
    // entry instead of passing unnoticed.
    g_log->push_back(full ? "full barrier" : "other barrier");
}

// Makes a handle out of a bare number, with no Vulkan object behind it. It must reach only the
// logging entry points, which print it; the real commands would treat it as a live pipeline.
vk::Pipeline Pipeline(u64 id) {
    return vk::Pipeline{reinterpret_cast<VkPipeline>(id)};
}
// The same for buffers: valid only while the commands that take it are hooked.
vk::Buffer Handle(u64 id) {
    return vk::Buffer{reinterpret_cast<VkBuffer>(id)};
}

// Buffers only compared, never reached.
const VideoCore::Buffer* NumberedBuffer(u32 index) {
    // Consecutive indices give addresses one apart, so subtracting NumberedBuffer(0) gives the
    // index back. The base keeps index 0 from being a null pointer.
    return reinterpret_cast<const VideoCore::Buffer*>(u64{0x1000} + index);
}

// One command and its complete log. The whole list is compared, so a surplus, missing or reordered
// Vulkan command fails the case.
struct CommandCase {
    const char* name;
    std::function<void(Scheduler&)> record;
    std::vector<std::string> expected;
};

} // namespace

// The rasterizer on the real command processor, with access to its draw
// state.
class RasterizerCommandsTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        // Copied after the base set-up, so that the copy holds the dispatcher as the set-up left
        // it, and before a test can hook anything. UnhookCommands puts this copy back whole.
        saved = VULKAN_HPP_DEFAULT_DISPATCHER;
    }
    void TearDown() override {
        // Covers a test that ends before its own UnhookCommands, so the base teardown runs with
        // the real commands. Unhooking twice is harmless, as the same copy is assigned again.
        UnhookCommands();
        RasterizerTest::TearDown();
    }

    // Replaces just the entry points listed here; other commands still go to the device. The
    // dispatcher is global, so the hooks affect every caller of it until UnhookCommands, and real
    // work must not be submitted in between.
    void HookCommands() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdBindPipeline = LogBind;
        d.vkCmdDraw = LogDraw;
        d.vkCmdDrawIndexed = LogDrawIndexed;
        d.vkCmdDrawIndirect = LogIndirect;
        d.vkCmdDrawIndexedIndirect = LogIndexedIndirect;
        d.vkCmdDrawIndirectCount = LogIndirectCount;
        d.vkCmdDrawIndexedIndirectCount = LogIndexedIndirectCount;
        d.vkCmdDispatch = LogDispatch;
        d.vkCmdDispatchIndirect = LogDispatchIndirect;
        d.vkCmdPipelineBarrier2 = LogBarrier;
        d.vkCmdBindIndexBuffer = LogBindIndexBuffer;
        g_log = &log;
    }
    // Restores the whole dispatcher from the copy, not single entries, so an entry point newly
    // hooked above needs no line here.
    void UnhookCommands() {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        g_log = nullptr;
    }

    using DrawState = Rasterizer::DrawState;

    // Test bodies are classes derived from this fixture and would not inherit access granted to
    // it, so they reach the rasterizer's state through this and the forwarding members below.
    DrawState& State() {
        return *rasterizer->draw;
    }
    void ResetBindings(bool compute) {
        rasterizer->ResetBindings(compute);
    }
    void MergeBoundBuffers() {
        rasterizer->MergeBoundBuffers();
    }
    // Takes its input from State().index_state, which the caller must set first.
    void EmitIndexBuffer() {
        rasterizer->EmitIndexBuffer();
    }

    // The dispatcher as it was before hooking; valid once SetUp has run.
    vk::DispatchLoaderDynamic saved;
    // g_log points here while the commands are hooked. Tests clear it before each case, so each
    // expectation covers that case alone.
    std::vector<std::string> log;
};

namespace {

// Each command recorded into a chunk of the scheduler's recorder and
// replayed from there.
TEST_F(RasterizerCommandsTest, CommandsReplayTheirExactVulkanWork) {
    // Fields a case leaves out show the command's defaults in the expected text: one instance, and
    // zero for offsets and first elements.
    const CommandCase cases[] = {
        {"draw",
         [](Scheduler& s) {
             s.Record(DrawCommand{.count = 3,
                                  .instances = 2,
                                  .first_vertex = 7,
                                  .first_instance = 1,
                                  .pipeline = Pipeline(0x10)});
         },
         {"bind graphics 16", "draw 3 2 7 1"}},
        {"indexed draw: first index 0, the vertex offset added to each index",
         [](Scheduler& s) {
             // For an indexed draw first_vertex becomes Vulkan's vertex offset, the 5 in fourth
             // place, while the first index stays 0.
             s.Record(DrawCommand{.indexed = 1,
                                  .count = 6,
                                  .instances = 1,
                                  .first_vertex = 5,
                                  .first_instance = 4,
                                  .pipeline = Pipeline(0x10)});
         },
         {"bind graphics 16", "indexed 6 1 0 5 4"}},
        {"the squaring pipeline repeats the draw",
         [](Scheduler& s) {
             // With a second pipeline the same draw is issued twice, each time after its own bind:
             // 0x10 logs as 16, then 0x20 as 32.
             s.Record(DrawCommand{.indexed = 1,
                                  .count = 6,
                                  .instances = 2,
                                  .first_vertex = 5,
                                  .pipeline = Pipeline(0x10),
                                  .second_pipeline = Pipeline(0x20)});
         },
         {"bind graphics 16", "indexed 6 2 0 5 0", "bind graphics 32", "indexed 6 2 0 5 0"}},
        {"a draw keeping the bound pipeline binds nothing",
         [](Scheduler& s) {
             s.Record(DrawCommand{.keep_bound = 1, .count = 3, .pipeline = Pipeline(0x10)});
         },
         {"draw 3 1 0 0"}},
        {"kept, the squaring pipeline still binds",
         [](Scheduler& s) {
             // keep_bound spares only the first bind. The second pipeline differs from the one
             // left bound, so its bind has to be recorded before the repeated draw.
             s.Record(DrawCommand{.keep_bound = 1,
                                  .count = 3,
                                  .pipeline = Pipeline(0x10),
                                  .second_pipeline = Pipeline(0x20)});
         },
         {"draw 3 1 0 0", "bind graphics 32", "draw 3 1 0 0"}},
        {"indirect draw without a pipeline",
         [](Scheduler& s) {
             // The missing first pipeline suppresses the whole command, including the pass of the
             // second pipeline, so the expected log is empty.
             s.Record(IndirectDrawCommand{.second_pipeline = Pipeline(0x20),
                                          .argument_buffer = Handle(0x30),
                                          .max_count = 1,
                                          .stride = 16});
         },
         {}},
        {"indirect draw with a count buffer",
         [](Scheduler& s) {
             s.Record(IndirectDrawCommand{.pipeline = Pipeline(0x10),
                                          .count_buffer = Handle(0x40),
                                          .argument_buffer = Handle(0x30),
                                          .argument_offset = 64,
                                          .count_offset = 8,
                                          .max_count = 5,
                                          .stride = 32});
         },
         {"bind graphics 16", "indirect count 48 64 64 8 5 32"}},
        {"indexed indirect draw with a count buffer",
         [](Scheduler& s) {
             // Same numbers as the case above but for the stride of 20, the size of Vulkan's
             // indexed indirect arguments (five 32-bit words); the non-indexed ones take 16.
             s.Record(IndirectDrawCommand{.pipeline = Pipeline(0x10),
                                          .indexed = 1,
                                          .count_buffer = Handle(0x40),
                                          .argument_buffer = Handle(0x30),
                                          .argument_offset = 64,
                                          .count_offset = 8,
                                          .max_count = 5,
                                          .stride = 20});
         },
         {"bind graphics 16", "indexed indirect count 48 64 64 8 5 20"}},
        {"indirect draw without a count buffer draws the maximum count",
         [](Scheduler& s) {
             // Without a count buffer max_count is passed as the draw count, the 3 in "indirect 48
             // 16 3 16", and count_offset has no effect: its 8 appears nowhere.
             s.Record(IndirectDrawCommand{.pipeline = Pipeline(0x10),
                                          .argument_buffer = Handle(0x30),
                                          .argument_offset = 16,
                                          .count_offset = 8,
                                          .max_count = 3,
                                          .stride = 16});
         },
         {"bind graphics 16", "indirect 48 16 3 16"}},
        {"indexed indirect draw without a count buffer, squared",
         [](Scheduler& s) {
             s.Record(IndirectDrawCommand{.pipeline = Pipeline(0x10),
                                          .second_pipeline = Pipeline(0x20),
                                          .indexed = 1,
                                          .argument_buffer = Handle(0x30),
                                          .max_count = 1,
                                          .stride = 20});
         },
         {"bind graphics 16", "indexed indirect 48 0 1 20", "bind graphics 32",
          "indexed indirect 48 0 1 20"}},
        {"dispatch",
         [](Scheduler& s) {
             s.Record(DispatchCommand{.pipeline = Pipeline(0x50), .x = 4, .y = 2, .z = 1});
         },
         {"bind compute 80", "dispatch 4 2 1"}},
        {"dispatch keeping the bound pipeline",
         [](Scheduler& s) {
             s.Record(DispatchCommand{
                 .keep_bound = 1, .pipeline = Pipeline(0x50), .x = 4, .y = 2, .z = 1});
         },
         {"dispatch 4 2 1"}},
        {"dispatch between full barriers",
         [](Scheduler& s) {
             // The first barrier precedes the bind and the second follows the dispatch, so the
             // work is ordered against both what came before and what comes after.
             s.Record(DispatchCommand{
                 .full_barriers = 1, .pipeline = Pipeline(0x50), .x = 1, .y = 1, .z = 3});
         },
         {"full barrier", "bind compute 80", "dispatch 1 1 3", "full barrier"}},
        {"indirect dispatch always binds",
         [](Scheduler& s) {
             s.Record(IndirectDispatchCommand{
                 .pipeline = Pipeline(0x50), .argument_buffer = Handle(0x30), .argument_offset = 12});
         },
         {"bind compute 80", "dispatch indirect 48 12"}},
        {"indirect dispatch between full barriers",
         [](Scheduler& s) {
             s.Record(IndirectDispatchCommand{.full_barriers = 1,
                                              .pipeline = Pipeline(0x50),
                                              .argument_buffer = Handle(0x30)});
         },
         {"full barrier", "bind compute 80", "dispatch indirect 48 0", "full barrier"}},
    };
    // Whatever the set-up wrote directly is handed on; from here commands
    // go into record chunks.
    scheduler->SyncRecording();
    // Were the scheduler still recording directly, the cases would not pass through a record chunk
    // and the replay would go untested. Hooking waits until after the sync so that no set-up
    // command lands in the log.
    ASSERT_FALSE(scheduler->RecordsDirectly());
    HookCommands();
    for (const CommandCase& c : cases) {
        log.clear();
        c.record(*scheduler);
        // The chunk is replayed by this sync, and the log is complete only after it; comparing
        // earlier could find it empty.
        scheduler->SyncRecording();
        EXPECT_EQ(log, c.expected) << c.name;
    }
    UnhookCommands();
}

// A draw's index buffer is bound unless the draw before bound the same
// buffer, offset and index type into the same command buffer.
TEST_F(RasterizerCommandsTest, AnIndexBufferIsBoundAgainOnlyWhenItDiffers) {
    // The steps are not independent: each is judged against the index buffer the step before it
    // left bound, so reordering or removing one changes what the next should log.
    struct Step {
        const char* name;
        // Buffer, offset and index type, where 0 logs as 16-bit indices and 1 as 32-bit ones.
        DrawState::IndexState index;
        bool new_command_buffer;
        std::vector<std::string> expected;
    };
    // From the second step on, each changes one thing at most, so a bind can be traced to the
    // buffer, the offset, the type or the new command buffer.
    const Step steps[] = {
        {"the first", {Handle(0x30), 64, 0}, false, {"index buffer 48 64 16"}},
        {"the same", {Handle(0x30), 64, 0}, false, {}},
        {"another offset", {Handle(0x30), 128, 0}, false, {"index buffer 48 128 16"}},
        {"32-bit indices", {Handle(0x30), 128, 1}, false, {"index buffer 48 128 32"}},
        {"another buffer", {Handle(0x40), 128, 1}, false, {"index buffer 64 128 32"}},
        {"the same in the next command buffer", {Handle(0x40), 128, 1}, true,
         {"index buffer 64 128 32"}},
    };
    scheduler->SyncRecording();
    HookCommands();
    for (const Step& step : steps) {
        if (step.new_command_buffer) {
            // Submitted with the real commands back: the next command
            // buffer starts with nothing bound.
            UnhookCommands();
            // Ends the current command buffer. The last step repeats the state of the one before
            // it, so its bind can come only from this change.
            scheduler->Finish();
            HookCommands();
        }
        log.clear();
        State().index_state = step.index;
        EmitIndexBuffer();
        scheduler->SyncRecording();
        EXPECT_EQ(log, step.expected) << step.name;
    }
    UnhookCommands();
}

// Ranges as (buffer index, offset, size, written) tuples before and after the merge; the order of
// the result is compared too.
struct RangeMergeCase {
    const char* name;
    // Buffer index, offset, size, written.
    std::vector<std::tuple<u32, u64, u64, bool>> bound;
    std::vector<std::tuple<u32, u64, u64, bool>> expected;
};

// A dispatch's ranges of one buffer and one written flag that overlap or
// touch are noted as one.
TEST_F(RasterizerCommandsTest, DispatchRangesOfOneBufferMerge) {
    // A range ends at offset + size, so 0x100 + 0x40 touches 0x140 and merges, while a start at
    // 0x141 leaves a one-byte gap and stays apart. In the chain, 0..0x30 and 0x20..0x40 join to
    // 0..0x40, and only that grown end reaches 0x38, giving 0..0x48.
    const RangeMergeCase cases[] = {
        {"touching end to start", {{0, 0x100, 0x40, false}, {0, 0x140, 0x40, false}},
         {{0, 0x100, 0x80, false}}},
        {"out of order and overlapping", {{0, 0x180, 0x40, true}, {0, 0x100, 0x100, true}},
         {{0, 0x100, 0x100, true}}},
        {"a gap keeps both", {{0, 0x100, 0x40, false}, {0, 0x141, 0x40, false}},
         {{0, 0x100, 0x40, false}, {0, 0x141, 0x40, false}}},
        {"read and written stay apart, reads first",
         {{0, 0x100, 0x40, true}, {0, 0x140, 0x40, false}},
         {{0, 0x140, 0x40, false}, {0, 0x100, 0x40, true}}},
        {"a chain of three", {{0, 0x20, 0x20, false}, {0, 0, 0x30, false}, {0, 0x38, 0x10, false}},
         {{0, 0, 0x48, false}}},
    };
    for (const RangeMergeCase& c : cases) {
        DrawState& state = State();
        // Only the count decides which entries are live, so resetting it drops the previous case's
        // ranges without clearing the array.
        state.num_bound_buffers = 0;
        for (const auto& [index, offset, size, written] : c.bound) {
            state.bound_buffers[state.num_bound_buffers++] = {NumberedBuffer(index), offset, size,
                                                              written};
        }
        // Works in place: the merged ranges replace the list and num_bound_buffers shrinks to
        // match, so both are read again below.
        MergeBoundBuffers();
        std::vector<std::tuple<u32, u64, u64, bool>> merged;
        for (u32 i = 0; i < state.num_bound_buffers; ++i) {
            const auto& bound = state.bound_buffers[i];
            merged.emplace_back(static_cast<u32>(Id(bound.buffer) - Id(NumberedBuffer(0))),
                                bound.offset, bound.size, bound.written);
        }
        EXPECT_EQ(merged, c.expected) << c.name;
    }
    // The list still holds made-up buffer pointers; emptying it keeps later code, teardown
    // included, from following them.
    State().num_bound_buffers = 0;
}

// Releasing the bindings notes the whole-buffer reads with the runtime and
// empties every list; the batched barriers are not asked for again.
TEST_F(RasterizerCommandsTest, ResetBindingsNotesWholeBufferReadsAndClearsTheDraw) {
    const u64 guest = Host::AllocateGuest(0x1000, 0x1000);
    Core::Memory()->InvalidateMemory(guest, 0x1000);
    const auto [buffer, offset] =
        rasterizer->GetBufferCache().ObtainBuffer(guest, 0x100, false, false);
    // Graphics and compute releases must behave alike, and both rounds use the same buffer, so the
    // second depends on the first's notes being flushed.
    for (const bool compute : {false, true}) {
        // Drops accesses noted earlier. Without it the read noted in the first round would still
        // be reported in the second, and the check after ResetBindings would prove nothing.
        runtime->FlushBarriers();
        ASSERT_FALSE(runtime->IsBufferAccessed(buffer, 0, buffer->SizeBytes(), true));
        DrawState& state = State();
        // Fills the state by hand as a recorded draw would leave it: one buffer read as a whole,
        // and a barrier already asked for.
        state.whole_buffer_reads.push_back(buffer);
        state.barrier_needed = true;
        ResetBindings(compute);
        // The last argument tells the two queries apart: with true the noted read is reported,
        // with false it is not. This fits a read noted as a read, since a write after it needs a
        // barrier and another read does not.
        EXPECT_TRUE(runtime->IsBufferAccessed(buffer, 0, buffer->SizeBytes(), true)) << compute;
        EXPECT_FALSE(runtime->IsBufferAccessed(buffer, 0, buffer->SizeBytes(), false)) << compute;
        EXPECT_TRUE(state.whole_buffer_reads.empty()) << compute;
        EXPECT_FALSE(state.barrier_needed) << compute;
    }
    // Leaves no noted access on the buffer behind for the teardown.
    runtime->FlushBarriers();
}

} // namespace
} // namespace Vulkan
