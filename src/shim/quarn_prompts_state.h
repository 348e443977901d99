#pragma once

// Button-prompt texture replacement: the known prompt textures recognised by
// the XXH3-64 hash of their guest bytes, the label sets and atlas canvases the
// game host sends, what is drawn per input device, and the reload of every
// recognised texture when the device or the labels change.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shim/quarn_prompts.h"
#include "shim/quarn_prompts_painter.h"
#include "shim/quarngpu.h"

namespace QuarnPrompts {

enum class Kind : u32 {
    Atlas = 0,          // 512 x 512 atlas of the first or the second game
    ThirdAtlas = 1,     // the third game's colour atlas
    ThirdAlpha = 2,     // the third game's alpha atlas
    FaceButton = 3,     // BC1 picture of one face button
    ShoulderButton = 4, // BC1 picture of one shoulder button
    DpadUp = 5,         // BC1 picture of the d-pad up button
};

struct KnownTexture {
    u64 hash;
    Kind kind;
    s32 button; // index into the device's label set, -1 for atlases
    const char* name;
};

inline constexpr std::size_t kLabelCount = 24;
inline constexpr int kAtlasSize = 512;

extern const std::array<KnownTexture, 20> known_textures;

// One cell of the atlas, in texels.
struct Cell {
    int id;
    int x, y, w, h;
};
extern const std::array<Cell, 32> cells;

enum class PlanType : int { One = 0, Two = 1, Dpad = 2, Stick = 3 };
struct Plan {
    int cell;
    PlanType type;
    int label_a;
    int label_b;
};
extern const std::array<Plan, 29> plans;

using Labels = std::array<std::string, kLabelCount>;

// The last row of `known` with the hash whose kind suits the class (pictures
// for BC1, atlases otherwise), or null.
const KnownTexture* Recognise(std::span<const KnownTexture> known, u64 hash, bool bc1);

struct State {
    struct Output {
        u64 generation = 0;
        std::shared_ptr<const Texels> texels;
    };
    struct LabelSet {
        u64 generation = 0;
        std::shared_ptr<const Canvas> canvas;
        Labels labels;
        std::unordered_map<u64, Output> cache;
    };

    std::mutex mutex;
    std::array<LabelSet, 2> sets;
    std::vector<std::pair<u64, u32>> seen;
    std::unordered_set<u64> logged;
};

State& GetState();

// 0 PlayStation (nothing replaced), 1 keyboard and mouse, 2 controller.
std::atomic<u32>& Device();

// The atlas canvas of a label set, drawn without any lock.
std::shared_ptr<const Canvas> BuildCanvas(const Labels& labels);

// The new 512 x 512 RGBA8 atlas (linear rows) from the game's tiled one.
std::vector<u8> Compose(const Canvas& canvas, std::span<const u8> guest, Kind kind);

// The provider the texture cache asks through Replacement; answers from the
// table given (tests add rows for their own textures).
std::shared_ptr<const Texels> Replace(std::span<const KnownTexture> known, u64 address,
                                      u32 guest_size, u32 mip0_size, u32 width, u32 height,
                                      u32 mips, bool is_bc1, u32 tile_mode);

// Makes the texture cache reload every texture ever recognised.
void InvalidateSeen();

// Installs the prompts as the texture cache's provider.
void InstallPrompts();

} // namespace QuarnPrompts
