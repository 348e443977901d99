/*
 * Loads the table of contents of a trophy pack, keeps it with four words of earned bits behind one
 * mutex, and turns an earned id into a popup and a sound. SetList comes first: until it has read a
 * table, Picture finds nothing and List returns an empty summary. Earned sets a bit and composes
 * its text under the lock, then releases it before calling Picture, which takes the same mutex.
 * Picture bytes are not cached; each call reads them from the pack file again.
 */
#include "shim/quarn_trophies.h"

#include <bit>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <SDL.h>

#include "shim/overlay_interface.h"
#include "shim/quarngpu.h"

namespace QuarnTrophies {
namespace {

constexpr u8 kMagic[4] = {0xDC, 0xA2, 0x4D, 0x00};
constexpr std::size_t kHeaderSize = 96;
// The check in ReadPack is strict, so 4095 is the largest count it accepts.
constexpr u32 kMaxEntries = 4096;
// A 32-byte name, an 8-byte offset and an 8-byte size make 48 bytes. ReadPack relies on this
// minimum, because it reads up to byte 47 of each entry.
constexpr u32 kMinEntrySize = 48;
constexpr u32 kMaxEntrySize = 256;
constexpr u64 kMaxPicture = 16u << 20;
// Four words of 32 bits in g_flags; raising this needs a larger array there and in SetList.
constexpr s32 kIdCount = 128;

struct Entry {
    u64 offset = 0;
    u64 size = 0;
};

std::mutex g_mutex;
std::string g_pack;
std::map<std::string, Entry> g_entries;
u32 g_flags[4] = {};
s32 g_list_number = 0;

u32 ReadBe32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}
u64 ReadBe64(const u8* p) {
    return (u64{ReadBe32(p)} << 32) | ReadBe32(p + 4);
}

const char* Title(s32 game) {
    switch (game) {
    case 1:
        return "Farrowind: The Salt Crown";
    case 2:
        return "Farrowind 2: The Glass Pass";
    case 3:
        return "Farrowind 3: The Ash Veil";
    default:
        return "Farrowind";
    }
}

bool IsEarned(u32 id) {
    // The word is id / 32 and the bit id % 32, so id 37 is bit 5 of word 1. An id of 128 or more,
    // which a three-digit file name can carry, counts as not earned.
    return id < kIdCount && (g_flags[id / 32] >> (id % 32) & 1u) != 0;
}

// Caller holds the mutex.
std::vector<u32> IdsLocked() {
    std::vector<u32> ids;
    // The map is sorted by name and the digits have a fixed width, so the ids come out ascending
    // and without duplicates.
    for (const auto& [name, entry] : g_entries) {
        // Exactly "TROP", three digits, ".PNG".
        if (name.size() != 11 || name.compare(0, 4, "TROP") != 0 || name.compare(7, 4, ".PNG") != 0) {
            continue;
        }
        u32 id = 0;
        bool digits = true;
        for (std::size_t i = 4; i < 7; ++i) {
            if (name[i] < '0' || name[i] > '9') {
                digits = false;
                break;
            }
            id = id * 10 + static_cast<u32>(name[i] - '0');
        }
        if (digits) {
            ids.push_back(id);
        }
    }
    return ids;
}

// Caller holds the mutex.
void ReadPack(const std::string& path) {
    // Cleared before the file is opened, so a failed load leaves nothing from the previous pack.
    // SetList also takes an empty table as its cue to read again.
    g_entries.clear();
    bool present = false;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        u8 header[kHeaderSize];
        if (std::fread(header, 1, kHeaderSize, file) == kHeaderSize &&
            std::equal(std::begin(kMagic), std::end(kMagic), header)) {
            const u32 count = ReadBe32(header + 16);
            const u32 entry_size = ReadBe32(header + 20);
            const bool usable =
                count < kMaxEntries && entry_size >= kMinEntrySize && entry_size <= kMaxEntrySize;
            bool complete = usable;
            if (usable) {
                std::vector<u8> entry(entry_size);
                for (u32 i = 0; i < count; ++i) {
                    if (std::fread(entry.data(), 1, entry_size, file) != entry_size) {
                        complete = false;
                        break;
                    }
                    std::size_t length = 0;
                    // A name that fills all 32 bytes has no terminator, hence the bound on length.
                    while (length < 32 && entry[length] != 0) {
                        ++length;
                    }
                    const std::string name(reinterpret_cast<const char*>(entry.data()), length);
                    // If a name occurs twice, the later entry replaces the earlier one.
                    g_entries[name] = Entry{ReadBe64(entry.data() + 32), ReadBe64(entry.data() + 40)};
                }
            }
            present = complete && !g_entries.empty();
        }
        std::fclose(file);
    }
    if (!present) {
        std::printf("Trophies: no trophy pack at %s\n", path.c_str());
    }
}

std::once_flag g_audio_once;
SDL_AudioDeviceID g_audio_device = 0;

void Chime() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_TROPHY_SOUND");
        return value == nullptr || value[0] != '0';
    }();
    // Checked ahead of call_once: if SDL audio is not up yet, this chime is dropped but a later
    // one can still open the device. A failed open, in contrast, is not tried again.
    if (!on || SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        return;
    }
    std::call_once(g_audio_once, [] {
        SDL_AudioSpec wanted{};
        wanted.freq = 48000;
        wanted.format = AUDIO_F32SYS;
        wanted.channels = 2;
        wanted.samples = 1024;
        g_audio_device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
        if (g_audio_device != 0) {
            // SDL opens a device paused; without this the queued samples would never play.
            SDL_PauseAudioDevice(g_audio_device, 0);
        }
    });
    if (g_audio_device == 0) {
        return;
    }
    const std::vector<float> samples = ChimeSamples();
    // SDL copies the samples into its queue, so the vector may go away on return. The length is in
    // bytes: 105600 floats are 422400 bytes.
    SDL_QueueAudio(g_audio_device, samples.data(),
                   static_cast<Uint32>(samples.size() * sizeof(float)));
}

} // namespace

std::vector<float> ChimeSamples() {
    // 52800 frames last 1.1 s, and the second note enters at 6720 frames, or 0.14 s.
    constexpr int kFrames = 52800;
    constexpr int kSecondStart = 6720;
    constexpr double kRate = 48000.0;
    std::vector<float> samples(static_cast<std::size_t>(kFrames) * 2, 0.0f);
    // w is in radians per second, so 8284.38 is about 1318.5 Hz. The 4 ms ramp avoids a click at
    // the start, and the exponential lets the note die away. One note stays within 1.25 * 0.09 =
    // 0.1125, so the two added together remain far below full scale.
    const auto add_note = [&](int first, double w) {
        for (int frame = first; frame < kFrames; ++frame) {
            const double t = (frame - first) / kRate;
            const double value = (std::sin(w * t) + 0.25 * std::sin(2.0 * w * t)) *
                                 std::min(1.0, t / 0.004) * std::exp(-t / 0.22) * 0.09;
            samples[static_cast<std::size_t>(frame) * 2] += static_cast<float>(value);
            samples[static_cast<std::size_t>(frame) * 2 + 1] += static_cast<float>(value);
        }
    };
    add_note(0, 8284.38);
    add_note(kSecondStart, 12412.433);
    return samples;
}

void SetList(const char* path, s32 game, const u32 earned[4]) {
    const std::string pack = path != nullptr ? path : "";
    std::lock_guard lock{g_mutex};
    // The same path with a loaded table is not read again; only the game number and the flags
    // below are refreshed.
    if (pack != g_pack || g_entries.empty()) {
        g_pack = pack;
        ReadPack(pack);
    }
    g_list_number = game;
    int earned_count = 0;
    for (int i = 0; i < 4; ++i) {
        // The given words replace the old ones outright, and a null array clears every bit.
        g_flags[i] = earned != nullptr ? earned[i] : 0;
        earned_count += std::popcount(g_flags[i]);
    }
    std::printf("Trophies: %s, %zu trophies, %d earned\n", Title(game), IdsLocked().size(),
                earned_count);
    std::fflush(stdout);
}

void Earned(s32 id) {
    if (id < 0 || id >= kIdCount) {
        return;
    }
    char text[160];
    {
        std::lock_guard lock{g_mutex};
        g_flags[id / 32] |= 1u << (id % 32);
        // Only ids listed in the pack are counted, so the first number in the text cannot exceed
        // the second. Earning the same id twice leaves the count alone but shows the popup again.
        const std::vector<u32> ids = IdsLocked();
        int count = 0;
        for (const u32 trophy : ids) {
            count += IsEarned(trophy) ? 1 : 0;
        }
        std::snprintf(text, sizeof(text), "%s\n%d of %zu trophies", Title(g_list_number), count,
                      ids.size());
    }
    QuarnPng::Image picture;
    // The result is not checked: with no matching entry the popup still goes up, with an empty
    // image.
    Picture(id, picture);
    QuarnOverlay::ShowTrophy(std::move(picture), "Trophy earned", text);
    Chime();
}

bool Picture(s32 id, QuarnPng::Image& image) {
    image = QuarnPng::Image{};
    char name[32];
    // Pads to three digits to match the pack's names: id 7 looks up "TROP007.PNG".
    std::snprintf(name, sizeof(name), "TROP%03d.PNG", id);
    std::string pack;
    Entry entry;
    {
        std::lock_guard lock{g_mutex};
        const auto found = g_entries.find(name);
        if (found == g_entries.end()) {
            return false;
        }
        // Path and entry are copied under one lock so that they belong to the same pack, and the
        // file is then read without holding up other callers.
        pack = g_pack;
        entry = found->second;
    }
    // Bounds the allocation below to 16 MiB and keeps the offset within the long that fseek takes.
    if (entry.size == 0 || entry.size > kMaxPicture || entry.offset > static_cast<u64>(LONG_MAX)) {
        return false;
    }
    std::FILE* file = std::fopen(pack.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<u8> bytes(entry.size);
    const bool read = std::fseek(file, static_cast<long>(entry.offset), SEEK_SET) == 0 &&
                      std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    return read && QuarnPng::DecodeRgba(bytes.data(), bytes.size(), image);
}

Summary List() {
    std::lock_guard lock{g_mutex};
    Summary summary;
    if (g_entries.empty()) {
        return summary;
    }
    summary.title = Title(g_list_number);
    summary.game = g_list_number;
    summary.ids = IdsLocked();
    for (const u32 id : summary.ids) {
        // Runs parallel to ids: earned[i] belongs to ids[i].
        summary.earned.push_back(IsEarned(id));
    }
    return summary;
}

std::vector<u32> Ids() {
    std::lock_guard lock{g_mutex};
    return IdsLocked();
}

} // namespace QuarnTrophies

extern "C" {

// earned is either null or points to four 32-bit words.
void quarngpu_trophy_list(const char* path, int game, const uint32_t* earned) {
    QuarnTrophies::SetList(path, game, earned);
}

void quarngpu_trophy_earned(int id) {
    QuarnTrophies::Earned(id);
}

} // extern "C"
