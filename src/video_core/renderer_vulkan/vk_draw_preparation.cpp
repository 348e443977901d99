#include "video_core/renderer_vulkan/vk_draw_preparation.h"

namespace Vulkan {

// Without workers nothing is prepared: no submission is built and no draw
// has a record.
struct DrawPreparation::Impl {};

DrawPreparation::DrawPreparation(PipelineCache&) {}

DrawPreparation::~DrawPreparation() = default;

std::shared_ptr<DrawPreparation::Submission> DrawPreparation::Build(std::span<const u32>) {
    return {};
}

void DrawPreparation::Enqueue(u64, std::shared_ptr<Submission>) {}

void DrawPreparation::BeginSubmission(u64, const AmdGpu::Regs&, u64) {
    current.reset();
}

const PreparedDraw* DrawPreparation::NextDraw() {
    return nullptr;
}

void DrawPreparation::EndSubmission() {
    current.reset();
}

void DrawPreparation::Count(bool) {}

u64 DrawPreparation::Rebases() const {
    return 0;
}

} // namespace Vulkan
