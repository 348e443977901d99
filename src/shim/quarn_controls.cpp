// Control settings and game hooks the host reads through the C interface.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"

// The host shares this layout, so a moved or resized field has to fail the build. The offsets
// leave 1024, 2048 and 512 bytes for the three maps and put stick_speed in the last 4 bytes, 3600
// to 3603.
static_assert(sizeof(QuarnControls) == 3604);
static_assert(offsetof(QuarnControls, key_map) == 1024);
static_assert(offsetof(QuarnControls, mouse_map) == 3072);
static_assert(offsetof(QuarnControls, mouse) == 3584);
static_assert(offsetof(QuarnControls, stick_speed) == 3600);

// The host's hooks read these fields through plain pointers.
static_assert(sizeof(std::atomic<bool>) == 1 && std::atomic<bool>::is_always_lock_free);
static_assert(sizeof(std::atomic<float>) == sizeof(float) && std::atomic<float>::is_always_lock_free);

namespace {

QuarnSettings::Values& Settings() {
    return QuarnSettings::Get();
}

constexpr int kOrbsCheat = 4;
constexpr std::size_t kOrbCountOffset = 0x1E8;

// Works only while an atomic float has the size of a float and needs no lock, as asserted above:
// the field's address is then also that of the plain value.
float* FloatAddress(std::atomic<float>& field) {
    return reinterpret_cast<float*>(&field);
}

} // namespace

extern "C" {

// Host-owned scratch area for the game hooks; the runtime never touches it.
alignas(16) unsigned char quarn_actor_slots[64] = {};

uint32_t quarngpu_controls_generation() {
    return Settings().controls_generation.load();
}

// Only the three strings need the mutex. The other values are atomics read after it is released,
// so they can be newer than the maps. snprintf cuts a map that is too long for its buffer and
// still ends it with a zero.
void quarngpu_controls_get(QuarnControls* out) {
    if (out == nullptr) {
        return;
    }
    QuarnSettings::Values& v = Settings();
    {
        std::lock_guard lock{QuarnSettings::ControlsMutex()};
        std::snprintf(out->pad_map, sizeof(out->pad_map), "%s", v.pad_map.c_str());
        std::snprintf(out->key_map, sizeof(out->key_map), "%s", v.key_map.c_str());
        std::snprintf(out->mouse_map, sizeof(out->mouse_map), "%s", v.mouse_map.c_str());
    }
    out->mouse = v.mouse.load() ? 1 : 0;
    out->mouse_invert = v.mouse_invert.load() ? 1 : 0;
    out->prompts = v.prompts.load();
    out->mouse_sensitivity = v.mouse_sens.load();
    out->stick_speed = v.stick_speed.load();
}

// This getter and those below it load one atomic without ControlsMutex, so the host can poll a
// single value without waiting for a map change or copying the strings.
float quarngpu_controls_mouse_sens() {
    return Settings().mouse_sens.load();
}
int quarngpu_controls_mouse_invert() {
    return Settings().mouse_invert.load() ? 1 : 0;
}
float quarngpu_controls_mouse_aim_sens() {
    return Settings().mouse_aim_sens.load();
}
float quarngpu_controls_mouse_vertical() {
    return Settings().mouse_vertical.load();
}
int quarngpu_controls_mouse_invert_x() {
    return Settings().mouse_invert_x.load() ? 1 : 0;
}
int quarngpu_controls_vibration() {
    return Settings().vibration.load() ? 1 : 0;
}
float quarngpu_controls_stick_speed() {
    return Settings().stick_speed.load();
}
int quarngpu_settings_fade_distance() {
    return Settings().fade_distance.load();
}
int quarngpu_settings_sun_shadow_distance() {
    return Settings().sun_shadow_distance.load();
}
int quarngpu_settings_light_shadow_distance() {
    return Settings().light_shadow_distance.load();
}

void* quarn_actor_slots_address() {
    return quarn_actor_slots;
}

void quarn_actor_status(int flag) {
    Settings().actor_status.store(flag != 0);
}

// Hands out the address of the live flag, so the caller sees later changes without asking again.
// An index outside 0 to kCheatCount - 1 gives null, which the caller has to check for.
uint8_t* quarn_cheat_flag(int index) {
    if (index < 0 || index >= QuarnSettings::kCheatCount) {
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(&Settings().cheats[static_cast<std::size_t>(index)]);
}

// Sets this cheat's bit and keeps the others: index 4 sets 16, the bit that quarn_orbs_gain tests.
// Nothing here clears a bit again.
void quarn_cheat_status(int index) {
    if (index < 0 || index >= QuarnSettings::kCheatCount) {
        return;
    }
    Settings().cheat_available_mask.fetch_or(1u << index);
}

void quarn_orbs_status(int flag) {
    Settings().orbs_available.store(flag != 0);
}

void quarn_stat_multipliers_status(int first, int second) {
    Settings().stat_multipliers_first.store(first != 0);
    Settings().stat_multipliers_second.store(second != 0);
}

float* quarn_damage_multiplier(int which) {
    return FloatAddress(which == 0 ? Settings().damage_dealt : Settings().damage_taken);
}

// Values other than 0 and 1 select the gold orbs, so the result is not null for a bad selector.
float* quarn_orb_pickup_multiplier(int which) {
    QuarnSettings::Values& v = Settings();
    if (which == 0) {
        return FloatAddress(v.green_orb_multiplier);
    }
    return FloatAddress(which == 1 ? v.blue_orb_multiplier : v.gold_orb_multiplier);
}

// Scales only the growth of the count: the old value is read from the object and its difference to
// new_value is multiplied. Going from 100 to 110 with a multiplier of 2.5 gives 125. An active
// orbs cheat, a null object, a loss or a non-finite count returns new_value as it is.
float quarn_orbs_gain(const void* object, float new_value) {
    QuarnSettings::Values& v = Settings();
    const bool cheat_available = (v.cheat_available_mask.load() & (1u << kOrbsCheat)) != 0;
    if (cheat_available && v.cheats[kOrbsCheat].load()) {
        return new_value;
    }
    if (object == nullptr) {
        return new_value;
    }
    float old_value = 0.0f;
    std::memcpy(&old_value, static_cast<const unsigned char*>(object) + kOrbCountOffset,
                sizeof(old_value));
    if (!std::isfinite(old_value) || !std::isfinite(new_value) || !(new_value > old_value)) {
        return new_value;
    }
    float multiplier = v.red_orb_multiplier.load();
    // Tested before the limits because comparisons with NaN are false and would let it through. A
    // setting of 0 becomes 0.1, so a gain of 10 still adds 1.
    if (!std::isfinite(multiplier)) {
        multiplier = 1.0f;
    } else if (multiplier < 0.1f) {
        multiplier = 0.1f;
    } else if (multiplier > 100.0f) {
        multiplier = 100.0f;
    }
    const double gained = static_cast<double>(old_value) +
                          (static_cast<double>(new_value) - old_value) * multiplier;
    return static_cast<float>(gained);
}

} // extern "C"
