#pragma once

#include <array>
#include <mutex>

#include "video_core/amdgpu/renderer_interface.h"

// The renderer as the command processor sees it while no GPU renderer is
// attached: no draw pipe, no readbacks, host copies that are always done.
// In-order work runs at once, so fences, DMA and interrupts still reach guest
// memory and their handlers; draws and dispatches record nothing.
namespace AmdGpu {

class NullScheduler : public DrawScheduler {
public:
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void> callable) override {
        callable();
    }
    // Nothing is ever submitted, so every tick has already been reached.
    void DeferPriorityOperationAt(u64, Common::UniqueFunction<void> callable) override {
        callable();
    }
    u64 CurrentTick() const override {
        return 1;
    }
};

class NullReadbacks : public ReadbackCache {
public:
    u32 ReadbacksInFlight() const override {
        return 0;
    }
    std::optional<u64> OldestReadbackTick() const override {
        return std::nullopt;
    }
    void PollReadbacksNow() override {}
    bool HasUnsubmittedReadback() const override {
        return false;
    }
    bool IsRangeGpuWritten(VAddr, u64) const override {
        return false;
    }
    u64 PendingReadbackTick(VAddr, u64, bool) const override {
        return 0;
    }
    void NoteCpuWrite(VAddr, u64) override {}
    bool DeferUntilLastReadback(Common::UniqueFunction<void>&, VAddr, u64, u32) override {
        return false;
    }
    u32 DeferredFenceCount() const override {
        return 0;
    }
    bool DeferredFenceTick(VAddr, u64&, u32*) const override {
        return false;
    }
    void LandReadbacks(u64) override {}
    void AfterCopies(Common::UniqueFunction<void> callable) override {
        callable();
    }
};

class NullRasterizer : public Rasterizer {
public:
    static constexpr u32 kGdsBytes = 64 * 1024;

    void Draw(bool, u32, const Vulkan::PreparedDraw*) override {}
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) override {}
    void DispatchDirect() override {}
    void DispatchIndirect(VAddr, u32, u32) override {}

    bool RunInOrder(InOrderHandler handler, const void* payload, u32 payload_bytes,
                    u64 host_mask_bits) override;
    void DrainDrawPipe(u32, u32, std::string_view) override {}
    void OnSubmit() override {}
    u64 Flush() override {
        return scheduler.CurrentTick();
    }
    void Finish() override {}
    void RetireSubmission() override {}
    void NotePendingGpuWrite(VAddr, u64) override {}

    void ProcessDownloadImages() override {}
    bool ReadBackEopResults() override {
        return false;
    }
    // The emulated GDS and guest memory, served on the CPU; ranges outside
    // the GDS or guest memory are cut or skipped with an error line.
    u32 ReadDataFromGds(u32 gds_offset) override;
    void FillBuffer(VAddr address, u32 bytes, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr destination, VAddr source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override;

    bool DebugMarkersEnabled() const override {
        return false;
    }
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}

    bool UseDrawPipe() const override {
        return false;
    }
    u64 DrawPipeWritePosition() const override {
        return 0;
    }
    u64 DrawPipeReadPosition() const override {
        return 0;
    }
    bool OnDrawPipeThread() const override {
        return false;
    }

    DrawPreparation* Preparation() override {
        return nullptr;
    }
    DrawScheduler& Scheduler() override {
        return scheduler;
    }
    ReadbackCache& Readbacks() override {
        return readbacks;
    }

private:
    NullScheduler scheduler;
    NullReadbacks readbacks;
    std::mutex gds_mutex;
    std::array<u8, kGdsBytes> gds{};
};

} // namespace AmdGpu
