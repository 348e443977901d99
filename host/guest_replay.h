#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "guest_memory.h"
#include "guest_programs.h"

// The replay program: a scene kept as data (guest memory contents, display
// buffers and the command buffers of each frame) submitted through the
// graphics driver's entry points as a game would, each flipped display buffer
// written out as a PNG file.
namespace Host {

// Where a scene's regions must end: the top 16 MiB of backed guest memory is
// what the host and the runtime map for themselves (the flip request, the
// fence, video out's labels) above the regions a scene claims.
inline constexpr std::uint64_t kSceneMemoryEnd = 0x2B00'0000ULL;

struct SceneRegion {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    // Host path of the bytes that fill the region from its start; empty for zeros.
    std::string file;
    // What the game lets the CPU and the GPU write there.
    GameProtection protection;
};

struct SceneDisplayBuffer {
    std::uint64_t address = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::uint32_t pixel_format = 0;
    std::uint32_t tiling = 0;
};

struct SceneCommandBuffer {
    std::uint64_t address = 0;
    std::uint32_t dwords = 0;
};

struct SceneSubmission {
    SceneCommandBuffer dcb;
    std::optional<SceneCommandBuffer> ccb;
};

struct SceneFrame {
    std::vector<SceneSubmission> submissions;
    std::uint32_t flip = 0;
};

struct Scene {
    std::vector<SceneRegion> regions;
    std::vector<SceneDisplayBuffer> display_buffers;
    std::vector<SceneFrame> frames;
    // The mechanisms the runtime runs the scene without (its mask of
    // switched-off optimisations); absent leaves the host's mask as it is.
    std::optional<std::uint64_t> host_mask;
};

// Reads and checks DIR/scene.json; on failure `problem` names what is wrong in one line.
std::optional<Scene> LoadScene(const std::string& dir, std::string& problem);

// Loads the scene, claims its regions in guest memory and fills them, and
// keeps it for the replay program, whose frames go to `frames_out` and the
// presenter's pictures of them to `presented_out`, each when it is not empty
// (folders the host has made). Guest memory must be mapped and the runtime
// not yet started.
bool PrepareReplay(const std::string& dir, const std::string& frames_out,
                   const std::string& presented_out, std::string& problem);

// Exit status of a scene the host or the runtime refuses.
inline constexpr int kSceneRefused = kExitRefused;

int ReplayProgram(GuestContext& context);

} // namespace Host
