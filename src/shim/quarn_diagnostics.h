#pragma once

#include "core/libraries/videoout/frame_stats.h"

// What video out's flip statistics read: the process-wide counters of the
// scheduler and the pipeline cache, the wait report and the stall count, with
// the figures of the renderer behind the presenter (its compiler queues and
// device memory) asked of that renderer's own sources.
namespace QuarnDiagnostics {

class FrameSources final : public Libraries::VideoOut::FrameStatsSources {
public:
    // The renderer's own sources; null when there is none. Set before video
    // out builds the driver that reads these, so that both go together.
    void SetRenderer(Libraries::VideoOut::FrameStatsSources* sources) {
        renderer = sources;
    }

    Libraries::VideoOut::CompileCounters ReadCompileCounters() override;
    Libraries::VideoOut::CompileCounters TakeCompileCounters() override;
    u64 TakeDirectRecordings() override;
    bool DeviceMemory(u64& used_bytes, u64& budget_bytes) override;
    void ReportAllocatorMemory() override;
    void ReportCompilerStats() override;
    void ReportWaits() override;
    void NoteStall(double milliseconds) override;

private:
    Libraries::VideoOut::FrameStatsSources* renderer = nullptr;
};

// The process's one set, which start-up hands to video out.
FrameSources& ProcessFrameSources();

} // namespace QuarnDiagnostics
