#pragma once

#include <optional>

#include "shader_recompiler/frontend/fetch_shader.h"

namespace Shader {
struct Info;
}

// Guest reads a draw-preparation worker makes on a stage's behalf, tried in
// a frame that holds nothing but the reads: a fault there returns to the
// frame through the host's fault recovery and reports false. Whatever the
// worker builds afterwards (and allocates for) then reads memory known to be
// there.
namespace Vulkan {

// Notes the calling thread's signal mask for its guarded reads, which then
// no longer save it one system call at a time: for a thread that never
// changes its mask (nothing it runs blocks or unblocks a signal, and it has
// no alternate signal stack), so that the noted mask is the one every read
// would have saved.
void KeepSignalMaskSteady();

// The fetch shader's code, up to its return (at most 4 KiB); false also when
// the readable memory ends before a return.
bool ProbeFetchShaderCode(const Shader::Info& info);
// Every attribute's V# and, for tessellation stages, the constant buffer.
bool ProbeStageDescriptors(const Shader::Info& info,
                           const std::optional<Shader::Gcn::FetchShaderData>& fetch);

} // namespace Vulkan
