/*
 * Sets values by name through QuarnSettings::Set and checks that the C functions called by the
 * game and the library's users report them. The settings are process-wide, so a value set in one
 * test stays for later tests in the same process unless it is put back. Several hooks return the
 * address of a live value, so a pointer fetched once shows later changes without asking again.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"

extern "C" size_t quarn_c_controls_offsets[9];

namespace {

TEST(ControlsRecord, CAndCppAgreeOnTheLayout) {
    // The order must match the initialiser of quarn_c_controls_offsets, as entries are compared by
    // index. The first and last are whole sizes, the others offsets.
    const size_t expected[9] = {sizeof(QuarnControls),
                                offsetof(QuarnControls, key_map),
                                offsetof(QuarnControls, mouse_map),
                                offsetof(QuarnControls, mouse),
                                offsetof(QuarnControls, mouse_invert),
                                offsetof(QuarnControls, prompts),
                                offsetof(QuarnControls, mouse_sensitivity),
                                offsetof(QuarnControls, stick_speed),
                                sizeof(QuarnGpuConfig)};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(quarn_c_controls_offsets[i], expected[i]) << i;
    }
}

TEST(ControlsRecord, TextsAreCutToTheirFields) {
    // pad_map has 1024 bytes, so of these 1500 characters 1023 fit beside the terminator.
    QuarnSettings::Set("pad_map", std::string(1500, 'p'));
    QuarnSettings::Set("key_map", "space=cross");
    QuarnSettings::Set("mouse_sens", "2.5");
    QuarnSettings::Set("prompts", "xbox");
    QuarnSettings::Set("mouse_invert", "1");
    QuarnControls controls;
    // With no byte left at zero, a string ends inside its field only if the call writes the
    // terminator itself.
    std::memset(&controls, 0x7F, sizeof(controls));
    quarngpu_controls_get(&controls);
    EXPECT_EQ(std::strlen(controls.pad_map), 1023u);
    EXPECT_STREQ(controls.key_map, "space=cross");
    // This test does not set mouse_map, mouse or stick_speed, so their expected values are the
    // defaults.
    EXPECT_STREQ(controls.mouse_map, "");
    EXPECT_EQ(controls.mouse, 1);
    EXPECT_EQ(controls.mouse_invert, 1);
    EXPECT_EQ(controls.prompts, 2);
    EXPECT_FLOAT_EQ(controls.mouse_sensitivity, 2.5f);
    EXPECT_FLOAT_EQ(controls.stick_speed, 1.0f);
    // A null record must be accepted; returning at all is the check.
    quarngpu_controls_get(nullptr);
}

TEST(ControlsGetters, ReadTheLiveValues) {
    QuarnSettings::Set("fade_distance", "250");
    QuarnSettings::Set("vibration", "0");
    QuarnSettings::Set("mouse_invert_x", "1");
    EXPECT_EQ(quarngpu_settings_fade_distance(), 250);
    EXPECT_EQ(quarngpu_settings_sun_shadow_distance(), 100);
    EXPECT_EQ(quarngpu_controls_vibration(), 0);
    EXPECT_EQ(quarngpu_controls_mouse_invert_x(), 1);
    // Compared with its own earlier value, so changes counted before this test do not matter.
    const uint32_t generation = quarngpu_controls_generation();
    QuarnSettings::ControlsChanged();
    EXPECT_EQ(quarngpu_controls_generation(), generation + 1);
}

TEST(GameHooks, AddressesAndAvailability) {
    // Valid flags are 0 to 6; an index on either side gives null.
    EXPECT_EQ(quarn_cheat_flag(7), nullptr);
    EXPECT_EQ(quarn_cheat_flag(-1), nullptr);
    uint8_t* health = quarn_cheat_flag(0);
    ASSERT_NE(health, nullptr);
    EXPECT_EQ(*health, 0);
    QuarnSettings::Set("cheat_health", "1");
    EXPECT_EQ(*health, 1);

    // Indexes out of range must leave the mask at 0, while index 3 sets bit 3, which is 0b1000.
    // The zero holds only if no valid index was reported earlier in the process.
    quarn_cheat_status(7);
    quarn_cheat_status(-2);
    EXPECT_EQ(QuarnSettings::Get().cheat_available_mask.load(), 0u);
    quarn_cheat_status(3);
    EXPECT_EQ(QuarnSettings::Get().cheat_available_mask.load(), 0b1000u);

    EXPECT_EQ(quarn_damage_multiplier(0), quarn_damage_multiplier(0));
    EXPECT_NE(quarn_damage_multiplier(0), quarn_damage_multiplier(5));
    QuarnSettings::Set("damage_taken", "3");
    EXPECT_FLOAT_EQ(*quarn_damage_multiplier(5), 3.0f);
    QuarnSettings::Set("gold_orb_multiplier", "4");
    EXPECT_FLOAT_EQ(*quarn_orb_pickup_multiplier(2), 4.0f);
    // An unknown orb kind falls back to the address of kind 2, the gold multiplier set above.
    EXPECT_EQ(quarn_orb_pickup_multiplier(-1), quarn_orb_pickup_multiplier(2));
    EXPECT_NE(quarn_orb_pickup_multiplier(0), quarn_orb_pickup_multiplier(1));

    unsigned char* slots = static_cast<unsigned char*>(quarn_actor_slots_address());
    ASSERT_NE(slots, nullptr);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(slots[i], 0);
    }
    quarn_stat_multipliers_status(1, 0);
    EXPECT_TRUE(QuarnSettings::Get().stat_multipliers_first.load());
    EXPECT_FALSE(QuarnSettings::Get().stat_multipliers_second.load());
}

TEST(GameHooks, OrbGainScalesIncreasesOnly) {
    // The count is a float at 0x1E8, so it ends at 0x1EC, inside the 0x200 bytes.
    alignas(4) unsigned char object[0x200] = {};
    const float old_count = 100.0f;
    std::memcpy(object + 0x1E8, &old_count, sizeof(old_count));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The result is the old count plus the increase times the multiplier: 100 + 10 * 2 = 120. The
    // multiplier is held between 0.1 and 100, so 0.05 gives 100 + 10 * 0.1 = 101 and 500 gives 100
    // + 1 * 100 = 200. NaN, a decrease and no change return the new value as it is.
    const struct {
        float multiplier;
        float new_value;
        float expected;
    } cases[] = {
        {2.0f, 110.0f, 120.0f}, {2.0f, 90.0f, 90.0f},   {0.05f, 110.0f, 101.0f},
        {500.0f, 101.0f, 200.0f}, {nan, 110.0f, 110.0f}, {2.0f, 100.0f, 100.0f},
    };
    for (const auto& c : cases) {
        // Stored directly, past Set, so the limits seen here are those of the hook.
        QuarnSettings::Get().red_orb_multiplier.store(c.multiplier);
        EXPECT_FLOAT_EQ(quarn_orbs_gain(object, c.new_value), c.expected) << c.multiplier;
    }
    EXPECT_FLOAT_EQ(quarn_orbs_gain(nullptr, 110.0f), 110.0f);

    QuarnSettings::Get().red_orb_multiplier.store(2.0f);
    // Reporting the cheat as available leaves the scaling on; once cheat_orbs is also switched on,
    // the new value passes through unscaled.
    quarn_cheat_status(4);
    EXPECT_FLOAT_EQ(quarn_orbs_gain(object, 110.0f), 120.0f);
    QuarnSettings::Set("cheat_orbs", "1");
    EXPECT_FLOAT_EQ(quarn_orbs_gain(object, 110.0f), 110.0f);
}

TEST(GameHooks, EveryGameKeyReachesItsHook) {
    // The flag is read when the hook is called, after Set, not when the table is built.
    const auto cheat = [](int index) { return [index] { return float(*quarn_cheat_flag(index)); }; };
    // Two rows ask for values out of range: 0.05 is raised to 0.1 and 500 is lowered to 300.
    const struct {
        const char* key;
        const char* value;
        const char* restore;
        std::function<float()> hook;
        float expected;
    } rows[] = {
        {"cheat_health", "1", "0", cheat(0), 1.0f},
        {"cheat_magic", "1", "0", cheat(1), 1.0f},
        {"cheat_item", "1", "0", cheat(2), 1.0f},
        {"cheat_rage", "1", "0", cheat(3), 1.0f},
        {"cheat_orbs", "1", "0", cheat(4), 1.0f},
        {"cheat_very_hard", "1", "0", cheat(5), 1.0f},
        {"cheat_double_jumps", "1", "0", cheat(6), 1.0f},
        {"damage_dealt", "2.5", "1", [] { return *quarn_damage_multiplier(0); }, 2.5f},
        {"green_orb_multiplier", "3", "1", [] { return *quarn_orb_pickup_multiplier(0); }, 3.0f},
        {"blue_orb_multiplier", "0.05", "1", [] { return *quarn_orb_pickup_multiplier(1); }, 0.1f},
        {"sun_shadow_distance", "250", "100",
         [] { return float(quarngpu_settings_sun_shadow_distance()); }, 250.0f},
        {"light_shadow_distance", "500", "100",
         [] { return float(quarngpu_settings_light_shadow_distance()); }, 300.0f},
    };
    for (const auto& row : rows) {
        QuarnSettings::Set(row.key, row.value);
        EXPECT_FLOAT_EQ(row.hook(), row.expected) << row.key << "=" << row.value;
        QuarnSettings::Set(row.key, row.restore);
        // A hook stuck at the expected value would pass the first check, so the restored value
        // must read differently. Restoring also keeps the rows from affecting later tests.
        EXPECT_NE(row.hook(), row.expected) << row.key << "=" << row.restore;
    }
}

} // namespace
