#pragma once

#include <algorithm>
#include <memory>

#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "shim/quarngpu.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"

namespace Vulkan {

using PendingWrite = Rasterizer::PendingWrite;
using RingBinding = Rasterizer::RingBinding;
using RingBindings = Rasterizer::RingBindings;

// The rasterizer with a constant ring and pipe positions the test feeds, and
// access to its ring copies, pending GPU writes and buffer binding.
class RasterizerRingTest : public RasterizerTest {
protected:
    void SetUp() override {
        // The ring alone, with the pipe positions the cases feed: recorded on
        // the command thread, whatever the machine.
        setenv("QUARN_DRAW_PIPE", "0", 1);
        RasterizerTest::SetUp();
        unsetenv("QUARN_DRAW_PIPE");
        Host::InstallFaultHandler(quarngpu_handle_fault);
        if (rasterizer->constant_ring == nullptr) {
            rasterizer->constant_ring = std::make_unique<ConstantRing>(*instance, *scheduler);
        }
        rasterizer->fed_positions = &positions;
    }
    void TearDown() override {
        if (rasterizer != nullptr) {
            rasterizer->fed_positions = nullptr;
        }
        RasterizerTest::TearDown();
    }

    ConstantRing& Ring() {
        return *rasterizer->constant_ring;
    }
    u64 Alignment() const {
        const auto& limits = instance->GetProperties().limits;
        return std::max<u64>(limits.minUniformBufferOffsetAlignment,
                             limits.minStorageBufferOffsetAlignment);
    }
    static u64 Allocate(u64 bytes) {
        return Host::AllocateGuest(bytes + 0x1000, 0x10000);
    }
    const u8* RingBytes(u64 offset) {
        return Ring().GetBuffer().MappedData() + offset;
    }

    RingBindings Collect(const Shader::Info& info, const PreparedDraw* prepared = nullptr) {
        RingBindings out;
        Collecting() = 1;
        rasterizer->CollectRingBindings(info, prepared, out);
        Collecting() = 0;
        return out;
    }

    std::vector<PendingWrite>& Pending() {
        return rasterizer->pending_writes;
    }
    std::vector<PendingWrite>& CopyPending() {
        return rasterizer->pending_copy_writes;
    }
    void ClearPending() {
        rasterizer->pending_writes.clear();
        rasterizer->pending_low = ~0ull;
        rasterizer->pending_high = 0;
    }
    std::pair<u64, u64> Bounds() const {
        return {rasterizer->pending_low, rasterizer->pending_high};
    }
    u32& Checks() {
        return rasterizer->pending_checks;
    }
    u8& Collecting() {
        return rasterizer->collecting;
    }
    u8& DrainShader() {
        return rasterizer->pending_drain_shader;
    }
    bool& WriteEnd() {
        return rasterizer->pipe_write_end;
    }
    void FeedPositions(bool on) {
        rasterizer->fed_positions = on ? &positions : nullptr;
    }
    // What RunDrawPacket does for the packet it runs: the stage's bindings.
    void RunWithRingTable(const Shader::Info* info, const RingBindings* out) {
        rasterizer->pipe_ring_tables[0] = {info, out != nullptr ? out->data() : nullptr,
                                           out != nullptr ? static_cast<u32>(out->size()) : 0};
        rasterizer->pipe_ring_count = out != nullptr ? 1 : 0;
    }
    const Shader::Info* ComputeInfo() {
        return rasterizer->GetPipelineCache().Selection().infos[0];
    }
    // Binds the stage's buffer resource `slot` as a draw recorded directly
    // does, on the command thread, and forgets the binding.
    void BindGuest(const Shader::Info& info, u32 slot) {
        liverpool->SendCommand<true>([&] { BindGuestHere(info, slot); });
        WaitIdle();
    }
    void BindGuestHere(const Shader::Info& info, u32 slot) {
        Shader::PushData push_data{};
        rasterizer->BindGuestBuffer(info, info.buffers[slot], slot, nullptr, 0, push_data);
        rasterizer->draw->num_bound_buffers = 0;
    }
    // Binds every buffer of the stage as a draw's binding does, with the
    // stage's ring copies in `out` (none when null) and the G-buffer pass
    // flag given, on the command thread; then forgets the bindings.
    void BindStage(const Shader::Info& info, const RingBindings* out, bool gbuffer_pass) {
        liverpool->SendCommand<true>([&] {
            Rasterizer::DrawState& state = *rasterizer->draw;
            if (state.set_writes.size() < info.buffers.size()) {
                state.set_writes.resize(info.buffers.size());
            }
            RunWithRingTable(out != nullptr ? &info : nullptr, out);
            state.gbuffer_pass = gbuffer_pass;
            Shader::Backend::Bindings bindings{};
            Shader::PushData push_data{};
            u32 write_index = 0;
            rasterizer->BindBuffers(info, nullptr, bindings, push_data, write_index);
            state.gbuffer_pass = false;
            state.num_buffer_infos = 0;
            state.num_bound_buffers = 0;
            RunWithRingTable(nullptr, nullptr);
        });
        WaitIdle();
    }

    Rasterizer::FedPositions positions;
};

} // namespace Vulkan
