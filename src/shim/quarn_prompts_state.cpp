/*
 * Swaps the button images a game uploads for ones that show the player's own bindings. Labels
 * arrive through quarngpu_prompts_set_labels, which paints them on a canvas and publishes both as
 * one of two sets; the device selects a set, or none. InstallPrompts registers Replace, which
 * hashes an incoming image, looks it up and answers with texels cached per set and hash, or null
 * when it has no replacement. The sets and the list of seen images share one mutex, while the
 * device is an atomic. InvalidateSeen must run after new labels or a new device are stored, so
 * that a fresh upload picks them up.
 */
#include "shim/quarn_prompts_state.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xxhash.h>

#include "core/memory.h"
#include "shim/quarn_prompts_picture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace QuarnPrompts {

// Each row holds the XXH3 hash of the image's level 0 guest bytes, its kind, the index of the
// label it shows and a name for the log. Atlas rows carry -1 because they draw many labels through
// the plans instead.
const std::array<KnownTexture, 20> known_textures{{
    {0xad5ada34fd34c76bULL, Kind::Atlas, -1, "Farrowind 1 button atlas"},
    {0x97779d0906f16551ULL, Kind::Atlas, -1, "Farrowind 2 button atlas"},
    {0x8d03f2ff457f032dULL, Kind::ThirdAtlas, -1, "Farrowind 3 button atlas (colour)"},
    {0xae0c06306763d424ULL, Kind::ThirdAlpha, -1, "Farrowind 3 button atlas (alpha)"},
    {0x5db884aa1bae54f9ULL, Kind::FaceButton, 3, "Triangle picture"},
    {0x7af1abf688d8c824ULL, Kind::FaceButton, 1, "Circle picture"},
    {0x9edd4f2f0f64f6e5ULL, Kind::FaceButton, 2, "Square picture"},
    {0x2bf5d90eb864162fULL, Kind::FaceButton, 0, "Farrowind 1/2 Cross picture"},
    {0x305c2c731ec227e6ULL, Kind::FaceButton, 0, "Farrowind 3 Cross picture"},
    {0x25d954ce23a8f5e2ULL, Kind::FaceButton, 3, "Farrowind 1/2 HOLD Triangle picture"},
    {0xc96e34fbb203279eULL, Kind::FaceButton, 3, "Farrowind 1/2 HOLD Triangle picture (pressed)"},
    {0x4181f3ae6bd1efffULL, Kind::FaceButton, 3, "Farrowind 3 HOLD Triangle picture"},
    {0x07ff3d0e4090be85ULL, Kind::FaceButton, 3, "Farrowind 3 HOLD Triangle picture (pressed)"},
    {0x94d741f6b51815eeULL, Kind::FaceButton, 1, "Farrowind 3 HOLD Circle picture"},
    {0x93b46ba81469882cULL, Kind::FaceButton, 1, "Farrowind 3 HOLD Circle picture (pressed)"},
    {0x6c3fc301ede4114aULL, Kind::ShoulderButton, 4, "Farrowind 3 L1 picture"},
    {0x2e8ae3386e2a91ddULL, Kind::ShoulderButton, 6, "Farrowind 3 L2 picture"},
    {0xbd74a617a879f120ULL, Kind::ShoulderButton, 5, "Farrowind 3 R1 picture"},
    {0x784278339a5a55bfULL, Kind::ShoulderButton, 7, "Farrowind 3 R2 picture"},
    {0xe8a2f49b992621fcULL, Kind::DpadUp, 12, "Farrowind 3 d-pad up picture"},
}};

// Id, left, top, width and height in atlas texels. Plans refer to the id, which has gaps and is
// not the array index. Cells 14, 29 and 49 have no plan of their own.
const std::array<Cell, 32> cells{{
    {1, 0, 0, 75, 75},      {2, 0, 75, 64, 64},     {3, 64, 75, 64, 64},    {4, 128, 75, 64, 64},
    {5, 192, 75, 64, 64},   {6, 84, 252, 77, 46},   {7, 0, 139, 64, 60},    {8, 161, 243, 77, 46},
    {9, 64, 139, 64, 60},   {10, 128, 139, 74, 53}, {11, 148, 192, 64, 51}, {12, 75, 0, 75, 75},
    {13, 150, 0, 75, 75},   {14, 0, 252, 84, 50},   {15, 0, 199, 74, 53},   {16, 74, 199, 74, 53},
    {18, 238, 216, 86, 86}, {21, 0, 355, 75, 75},   {24, 0, 302, 74, 53},   {25, 74, 302, 74, 53},
    {29, 148, 298, 64, 51}, {30, 0, 252, 77, 51},   {40, 340, 113, 77, 46}, {41, 256, 0, 64, 60},
    {42, 417, 104, 77, 46}, {43, 320, 0, 64, 60},   {44, 404, 53, 64, 51},  {45, 256, 60, 74, 53},
    {46, 330, 60, 74, 53},  {47, 256, 163, 74, 53}, {48, 330, 163, 74, 53}, {49, 404, 159, 64, 51},
}};

// Cell id, way of drawing and label indices. Only Two reads the second index. Stick names the
// first of four consecutive labels, so 16 covers 16 to 19, while Dpad ignores both and uses the
// kDpad constants. One label may fill several cells, as label 4 does for cells 8 and 42.
const std::array<Plan, 29> plans{{
    {5, PlanType::One, 0, 0},     {2, PlanType::One, 1, 0},     {3, PlanType::One, 2, 0},
    {4, PlanType::One, 3, 0},     {8, PlanType::One, 4, 0},     {42, PlanType::One, 4, 0},
    {6, PlanType::One, 5, 0},     {40, PlanType::One, 5, 0},    {9, PlanType::One, 6, 0},
    {43, PlanType::One, 6, 0},    {7, PlanType::One, 7, 0},     {41, PlanType::One, 7, 0},
    {24, PlanType::One, 8, 0},    {47, PlanType::One, 8, 0},    {25, PlanType::One, 9, 0},
    {48, PlanType::One, 9, 0},    {11, PlanType::One, 10, 0},   {44, PlanType::One, 10, 0},
    {30, PlanType::One, 11, 0},   {18, PlanType::One, 12, 0},   {21, PlanType::One, 13, 0},
    {12, PlanType::Two, 14, 15},  {13, PlanType::Two, 12, 13},  {1, PlanType::Dpad, 0, 0},
    {10, PlanType::Stick, 16, 0}, {15, PlanType::Stick, 16, 0}, {45, PlanType::Stick, 16, 0},
    {16, PlanType::Stick, 20, 0}, {46, PlanType::Stick, 20, 0},
}};

namespace {

// Serves both as the level 0 size an atlas must have to be considered and as the size of the
// buffer Compose returns.
constexpr u32 kAtlasBytes = kAtlasSize * kAtlasSize * 4;
constexpr u32 kPictureTileMode = 13;
// Colour for cleared texels the painter left transparent. Texture filtering mixes neighbouring
// colours even at zero alpha, so black here could darken the edges of the icons.
constexpr Rgb kUncoveredColour{0.95f, 0.92f, 0.85f};
// The d-pad's labels in the set.
constexpr int kDpadUp = 12, kDpadDown = 13, kDpadLeft = 14, kDpadRight = 15;

// The environment is read once, on the first call; later changes to the variable have no effect.
bool LoggingOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_PROMPTS_LOG");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// A picture row a tester points at any BC1 picture; hash 0 while unused.
const KnownTexture& TestTexture() {
    static const KnownTexture slot = [] {
        KnownTexture made{0, Kind::FaceButton, 3, "test picture"};
        const char* value = std::getenv("QUARN_PROMPTS_TEST_HASH");
        if (value == nullptr) {
            return made;
        }
        unsigned long long hash = 0;
        char word[16] = {};
        int index = 3;
        // Only the hash is required; a missing word gives a face button and a missing index keeps
        // 3. For example, "1a2b:shoulder:4" yields hash 0x1a2b, a shoulder button and label 4. The
        // width of 15 leaves room for the terminator in word.
        if (std::sscanf(value, "%llx:%15[a-z]:%d", &hash, word, &index) < 1) {
            return made;
        }
        made.hash = hash;
        made.kind = std::strcmp(word, "shoulder") == 0 ? Kind::ShoulderButton : Kind::FaceButton;
        // Keeps the index within the label array whatever number was typed.
        made.button = std::clamp(index, 0, static_cast<int>(kLabelCount) - 1);
        return made;
    }();
    return slot;
}

// Separates the kinds that show one label on a BC1 image from the atlas kinds, which are
// uncompressed. Recognise relies on this split.
bool IsPicture(Kind kind) {
    return kind == Kind::FaceButton || kind == Kind::ShoulderButton || kind == Kind::DpadUp;
}

const char* DeviceName(u32 device) {
    return device == 0 ? "PlayStation" : device == 1 ? "keyboard and mouse" : "controller";
}

// The label set the device draws with, or -1.
int SetOf(u32 device) {
    return device == 1 ? 0 : device == 2 ? 1 : -1;
}

// The guest bytes, read as the texture cache reads them for its own upload.
std::span<const u8> ReadGuest(u64 address, u32 size) {
    // The buffer is per thread and only grows, so the returned span is valid until the next call
    // on the same thread, which may overwrite or reallocate it.
    thread_local std::vector<u8> scratch;
    if (scratch.size() < size) {
        scratch.resize(size);
    }
    Core::Memory()->CopySparseMemory(address, scratch.data(), size);
    return {scratch.data(), size};
}

// Byte offset of a texel in the tiled atlas. Tiles are 8x8 texels of 4 bytes, thus 256 bytes, with
// 64 tiles to a row, which fixes the width at 512. Inside a tile the low three bits of x and y
// alternate, x first. For x = 9, y = 2 the tile is 1 and the interleaved index 1 + 8 = 9, giving
// 256 + 36 = 292.
u32 TiledOffset(int x, int y) {
    u32 interleaved = 0;
    for (u32 bit = 0; bit < 3; ++bit) {
        interleaved |= ((static_cast<u32>(x) >> bit) & 1u) << (2 * bit);
        interleaved |= ((static_cast<u32>(y) >> bit) & 1u) << (2 * bit + 1);
    }
    return ((static_cast<u32>(y) / 8) * 64 + static_cast<u32>(x) / 8) * 256 + 4 * interleaved;
}

// The right and bottom edges are exclusive, and the rectangle is clipped to the canvas. Setting
// the mask to 1 is what makes Compose overwrite the game's texels there, even where nothing is
// painted afterwards.
void ClearRect(Canvas& canvas, int x0, int y0, int x1, int y1) {
    for (int y = std::max(y0, 0); y < std::min(y1, canvas.height); ++y) {
        for (int x = std::max(x0, 0); x < std::min(x1, canvas.width); ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * canvas.width + x;
            std::fill_n(&canvas.rgba[at * 4], 4, 0.0f);
            canvas.mask[at] = 1;
        }
    }
}

// Decides whether a cell is touched at all: BuildCanvas skips a plan that fails here, so the cell
// is not cleared for it. Stick is judged by its first label alone because a mouse binding needs no
// more; DrawCell checks the other three.
bool LabelsPresent(const Labels& labels, const Plan& plan) {
    const auto has = [&labels](int index) {
        return index >= 0 && index < static_cast<int>(kLabelCount) && !labels[index].empty();
    };
    switch (plan.type) {
    case PlanType::One:
    case PlanType::Stick:
        return has(plan.label_a);
    case PlanType::Two:
        return has(plan.label_a) && has(plan.label_b);
    case PlanType::Dpad:
        return has(kDpadUp) && has(kDpadLeft) && has(kDpadDown) && has(kDpadRight);
    }
    return false;
}

// Four keys: top, left, middle, right, in a box of w x h around (cx, cy).
void DrawFourKeys(Painter& painter, float cx, float cy, float w, float h,
                  const std::array<const std::string*, 4>& keys) {
    // The largest square key that fits two rows and three columns with gaps of 1.5. In a 67 x 67
    // box the height allows 32.75 and the width 21.33, so the width decides.
    const float s = std::min((h - 1.5f) / 2.0f, (w - 3.0f) / 3.0f);
    const float step = s + 1.5f, half = step / 2.0f;
    const float places[4][2] = {
        {cx, cy - half}, {cx - step, cy + half}, {cx, cy + half}, {cx + step, cy + half}};
    // All halos go down before the first body, otherwise the halo of a later key could cover the
    // edge of its neighbour.
    for (const Pass pass : {Pass::Halo, Pass::Body}) {
        for (int i = 0; i < 4; ++i) {
            DrawKey(painter, pass, places[i][0], places[i][1], s, s, *keys[i]);
        }
    }
}

void DrawCell(Canvas& canvas, const Labels& labels, const Plan& plan, Cell cell) {
    // Cell 30 shares its top left corner with the wider cell 14, so the full 84 columns are
    // cleared to leave no remains of the old icon beside the new one. The height of 50 ends the
    // painter's area at row 302, where cell 24 begins. The cell is a local copy, so the table
    // stays unchanged.
    if (cell.id == 30) {
        ClearRect(canvas, 0, 252, 84, 303);
        cell.w = 77;
        cell.h = 50;
    }
    ClearRect(canvas, cell.x, cell.y, cell.x + cell.w, cell.y + cell.h);
    Painter painter(canvas, cell.x, cell.y, cell.x + cell.w, cell.y + cell.h);
    const float cx = cell.x + cell.w / 2.0f, cy = cell.y + cell.h / 2.0f;
    // Leaves a margin of 4 texels on each side of the cell.
    const float w = cell.w - 8.0f, h = cell.h - 8.0f;
    const auto one = [&](const std::string& label) {
        DrawBinding(painter, Pass::Halo, cx, cy, w, h, label);
        DrawBinding(painter, Pass::Body, cx, cy, w, h, label);
    };
    switch (plan.type) {
    case PlanType::One:
        one(labels[plan.label_a]);
        return;
    case PlanType::Two: {
        // Two squares side by side with a gap of 2. For a 75 x 75 cell, w and h are 67, so k is
        // 32.5 and j is 17.25; the left square then spans cx - 33.5 to cx - 1.
        const float k = std::min(h, (w - 2.0f) / 2.0f), j = (k + 2.0f) / 2.0f;
        for (const Pass pass : {Pass::Halo, Pass::Body}) {
            DrawBinding(painter, pass, cx - j, cy, k, k, labels[plan.label_a]);
            DrawBinding(painter, pass, cx + j, cy, k, k, labels[plan.label_b]);
        }
        return;
    }
    case PlanType::Dpad:
        DrawFourKeys(
            painter, cx, cy, w, h,
            {&labels[kDpadUp], &labels[kDpadLeft], &labels[kDpadDown], &labels[kDpadRight]});
        return;
    case PlanType::Stick: {
        const int a = plan.label_a;
        // A stick bound to the mouse is drawn as one binding; otherwise its four directions are
        // drawn as keys, in the order top, left, middle, right.
        if (MousePartOf(labels[a]) != MousePart::None) {
            one(labels[a]);
        } else if (a + 3 < static_cast<int>(kLabelCount) && !labels[a + 1].empty() &&
                   !labels[a + 2].empty() && !labels[a + 3].empty()) {
            DrawFourKeys(painter, cx, cy, w, h,
                         {&labels[a], &labels[a + 1], &labels[a + 2], &labels[a + 3]});
        }
        return;
    }
    }
}

// Flushes after each message so that it shows at once even when stdout is a pipe or a file. The
// attribute lets the compiler check arguments against the format.
[[gnu::format(printf, 1, 2)]] void PrintFlushed(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

} // namespace

// A row matches only when its kind agrees with the format, so an atlas hash is not accepted for a
// BC1 image or the reverse. Should two rows match, the later one wins; null means no match.
const KnownTexture* Recognise(std::span<const KnownTexture> known, u64 hash, bool bc1) {
    const KnownTexture* found = nullptr;
    for (const KnownTexture& row : known) {
        if (row.hash == hash && IsPicture(row.kind) == bc1) {
            found = &row;
        }
    }
    return found;
}

State& GetState() {
    static State state;
    return state;
}

// Starts at 0, for which SetOf gives -1, so nothing is replaced until a device is set.
std::atomic<u32>& Device() {
    static std::atomic<u32> device{0};
    return device;
}

// Touches no shared state, so it can run without the lock. Plans are drawn in table order, and a
// later one overwrites any texels it shares with an earlier one.
std::shared_ptr<const Canvas> BuildCanvas(const Labels& labels) {
    auto canvas = std::make_shared<Canvas>(kAtlasSize, kAtlasSize);
    for (const Plan& plan : plans) {
        if (!LabelsPresent(labels, plan)) {
            continue;
        }
        for (const Cell& cell : cells) {
            if (cell.id == plan.cell) {
                DrawCell(*canvas, labels, plan, cell);
            }
        }
    }
    return canvas;
}

// Lays the canvas over the game's atlas, reading tiled guest texels and writing them row by row.
// Texels whose mask is not 1 keep the game's value.
std::vector<u8> Compose(const Canvas& canvas, std::span<const u8> guest, Kind kind) {
    std::vector<u8> out(kAtlasBytes, 0);
    for (int y = 0; y < kAtlasSize; ++y) {
        for (int x = 0; x < kAtlasSize; ++x) {
            u8* texel = &out[(static_cast<std::size_t>(y) * kAtlasSize + x) * 4];
            const u32 from = TiledOffset(x, y);
            // Texels past the end of a short guest buffer stay zero instead of being read out of
            // bounds.
            if (from + 4 <= guest.size()) {
                std::memcpy(texel, guest.data() + from, 4);
            }
            const std::size_t at = static_cast<std::size_t>(y) * canvas.width + x;
            if (x >= canvas.width || y >= canvas.height || canvas.mask[at] != 1) {
                continue;
            }
            const float* painted = &canvas.rgba[at * 4];
            const float a = painted[3];
            // Canvas colours are premultiplied by alpha, so they are divided back: 0.4 red at
            // alpha 0.5 becomes 0.8. The threshold avoids dividing by zero.
            const Rgb colour = a > 0.0001f ? Rgb{painted[0] / a, painted[1] / a, painted[2] / a}
                                           : kUncoveredColour;
            // ThirdAlpha stores coverage in its three colour channels. Its own alpha byte, like
            // that of ThirdAtlas, is kept from the game; only Atlas has alpha rewritten below.
            if (kind == Kind::ThirdAlpha) {
                texel[0] = texel[1] = texel[2] = ToByte(a);
                continue;
            }
            texel[0] = ToByte(colour.r);
            texel[1] = ToByte(colour.g);
            texel[2] = ToByte(colour.b);
            if (kind == Kind::Atlas) {
                texel[3] = ToByte(a);
            }
        }
    }
    return out;
}

std::shared_ptr<const Texels> Replace(std::span<const KnownTexture> known, u64 address,
                                      u32 guest_size, u32 mip0_size, u32 width, u32 height,
                                      u32 mips, bool is_bc1, u32 tile_mode) {
    // These size and format tests come first because they are cheap; only an image that passes one
    // is read and hashed. The two classes exclude each other through is_bc1.
    const bool atlas_class =
        mip0_size == kAtlasBytes && mips == 1 && width == 512 && height == 512 && !is_bc1;
    const auto sized = [](u32 side) {
        return side >= 64 && side <= 512 && (side & (side - 1)) == 0;
    };
    // BC1 takes half a byte per texel, so a 128 x 64 picture must have a level 0 of 4096 bytes.
    const bool picture_class =
        is_bc1 && sized(width) && sized(height) && u64{mip0_size} == u64{width} * height / 2;
    if (!atlas_class && !picture_class) {
        return nullptr;
    }
    const std::span<const u8> guest = ReadGuest(address, mip0_size);
    const u64 hash = XXH3_64bits(guest.data(), guest.size());
    const KnownTexture* row = Recognise(known, hash, picture_class);
    const KnownTexture& test = TestTexture();
    if (row == nullptr && picture_class && test.hash != 0 && test.hash == hash) {
        row = &test;
    }

    State& state = GetState();
    // Held to the end, since label points into the set and the cache entry is filled in place.
    // Reading and hashing are done before it to keep the wait shorter.
    std::lock_guard lock{state.mutex};
    // Logs before unknown images are rejected, so their hashes can be found this way. Each pairing
    // of address and contents is printed once, not on each upload.
    if (LoggingOn() && state.logged.insert(address ^ hash).second) {
        PrintFlushed("Prompts: %ux%u %s image (tile mode %u) at 0x%llx, hash %016llx%s%s\n", width,
                     height, picture_class ? "BC1" : "RGBA8", tile_mode,
                     static_cast<unsigned long long>(address),
                     static_cast<unsigned long long>(hash), row != nullptr ? ": " : "",
                     row != nullptr ? row->name : "");
    }
    if (row == nullptr || (picture_class && tile_mode != kPictureTileMode)) {
        return nullptr;
    }
    const std::pair<u64, u32> place{address, guest_size};
    // Recorded before the device and labels are checked: an image left alone now must still be
    // invalidated when a later change makes it replaceable.
    if (std::find(state.seen.begin(), state.seen.end(), place) == state.seen.end()) {
        state.seen.push_back(place);
    }
    const u32 device = Device().load(std::memory_order_acquire);
    const int set_index = SetOf(device);
    if (set_index < 0) {
        return nullptr;
    }
    State::LabelSet& set = state.sets[set_index];
    // The canvas is null until labels are first published for the set. The d-pad up picture is
    // replaced only for keyboard and mouse.
    if (set.canvas == nullptr || (row->kind == Kind::DpadUp && device != 1)) {
        return nullptr;
    }
    const std::string* label = nullptr;
    if (picture_class) {
        if (row->button < 0 || row->button >= static_cast<s32>(kLabelCount)) {
            return nullptr;
        }
        label = &set.labels[static_cast<std::size_t>(row->button)];
        if (label->empty()) {
            return nullptr;
        }
    }
    // Identical images at different addresses share one entry. An entry from an older generation
    // was made with earlier labels and is rebuilt; holders of the old texels keep them through
    // their shared pointer.
    State::Output& output = set.cache[hash];
    if (output.texels != nullptr && output.generation == set.generation) {
        return output.texels;
    }
    if (picture_class) {
        output.texels = MakePicture(*row, guest, static_cast<int>(width), static_cast<int>(height),
                                    mips, *label, device == 2);
    } else {
        auto texels = std::make_shared<Texels>();
        texels->data = Compose(*set.canvas, guest, row->kind);
        texels->mips = {{0, kAtlasSize, kAtlasSize}};
        output.texels = std::move(texels);
    }
    output.generation = set.generation;
    PrintFlushed("Prompts: %s icons in the %s\n", DeviceName(device), row->name);
    return output.texels;
}

void InvalidateSeen() {
    std::vector<std::pair<u64, u32>> seen;
    {
        State& state = GetState();
        std::lock_guard lock{state.mutex};
        // Works on a copy so that the mutex is free during the calls into the texture cache and
        // does not hold up Replace on another thread.
        seen = state.seen;
    }
    auto* const rasterizer = dynamic_cast<Vulkan::Rasterizer*>(Core::Memory()->Rasterizer());
    if (rasterizer == nullptr) {
        return;
    }
    VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
    for (const auto& [address, size] : seen) {
        textures.InvalidateMemory(address, size);
    }
}

void InstallPrompts() {
    SetProvider([](u64 address, u32 guest_size, u32 mip0_size, u32 width, u32 height, u32 mips,
                   bool is_bc1, u32 tile_mode) {
        return Replace(known_textures, address, guest_size, mip0_size, width, height, mips, is_bc1,
                       tile_mode);
    });
}

} // namespace QuarnPrompts

// Set 0 belongs to keyboard and mouse, set 1 to the controller; others are ignored. The strings
// are copied, so the caller may free them afterwards. Null entries and those beyond count end up
// empty, and labels past kLabelCount are dropped.
extern "C" void quarngpu_prompts_set_labels(u32 set, const char* const* labels, u32 count) {
    using namespace QuarnPrompts;
    if (set >= 2) {
        return;
    }
    Labels copied;
    // A null array stands for every label empty.
    const u32 taken = labels == nullptr ? 0 : std::min<u32>(count, kLabelCount);
    for (u32 i = 0; i < taken; ++i) {
        if (labels[i] != nullptr) {
            copied[i] = labels[i];
        }
    }
    // Painting is the slow part and happens before the lock is taken. It must also precede the
    // move of copied below.
    std::shared_ptr<const Canvas> canvas = BuildCanvas(copied);
    {
        State& state = GetState();
        std::lock_guard lock{state.mutex};
        State::LabelSet& published = state.sets[set];
        // Canvas, labels and generation change under one lock, so Replace cannot pair new labels
        // with an old canvas or take an outdated cache entry as current.
        published.canvas = std::move(canvas);
        published.labels = std::move(copied);
        ++published.generation;
    }
    // A set that is not in use needs no invalidation now, because switching to its device
    // invalidates the seen images anyway.
    if (SetOf(Device().load(std::memory_order_acquire)) == static_cast<int>(set)) {
        InvalidateSeen();
    }
}

extern "C" void quarngpu_prompts_set_device(u32 device) {
    using namespace QuarnPrompts;
    // The exchange stores the new device and fetches the old one in one step, so repeating the
    // current device costs no invalidation. The value is in place before InvalidateSeen runs,
    // which lets renewed uploads choose the right set.
    const u32 old = Device().exchange(device, std::memory_order_acq_rel);
    if (old == device) {
        return;
    }
    PrintFlushed("Prompts: %s icons\n", DeviceName(device));
    InvalidateSeen();
}
