#include <atomic>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/fifo_guard.h"
#include "common/forked_child.h"
#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"

namespace {

namespace fs = std::filesystem;

// Each test runs in a process of its own, so the settings record starts at
// its defaults; the fixture points the settings file into a fresh folder.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("quarn-settings-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
        path = (folder / "quarn.ini").string();
        setenv("QUARN_CONFIG", path.c_str(), 1);
    }
    void TearDown() override {
        fs::remove_all(folder);
    }

    void WriteFile(const std::string& text) const {
        std::ofstream{path} << text;
    }
    std::string ReadFile() const {
        std::ifstream in{path};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Two savers and a thread that changes and lists the settings, started together.
    void CheckOneRoundOfConcurrentSaves(int round) const;
    ::Test::ForkedChild SaveAChangeInAChild(const std::function<bool()>& prepare) const;

    // Loads the file and swallows the "Settings:" line.
    void LoadQuietly() const {
        testing::internal::CaptureStdout();
        QuarnSettings::Load();
        ::Test::CapturedStdout();
    }

    fs::path folder;
    std::string path;
};

TEST_F(SettingsFile, ReadRulesClampAndFallBack) {
    WriteFile("# a comment\n"
              "upscaler = fsr4\n"
              "upscaler=FSR4\n"
              "preset=9\n"
              "overlay_scale=10\n"
              "fade_distance=50\n"
              "mouse_sens=0.05\n"
              "mouse_aim_sens=25\n"
              "mouse_vertical=0\n"
              "stick_speed=0.1\n"
              "rcas_strength=\n"
              "frames_queued=0\n"
              "fps_limit=35\n"
              "output_res=2560x1440\n"
              "sharpness=nan\n"
              "reactive_max=-4\n"
              "menu_pad=\n"
              "pad_map=first\n"
              "pad_map=\n"
              "key_map=k=v\n"
              "display_mode=fullscreen\n"
              "overlay_gpu=1\n"
              "overlay_fps=0\n"
              "live_resolution=auto\n"
              "prompts=gamepad\n"
              "overlay_corner=7\n"
              "render_resolution=1440p\n"
              "engine_fps=90\n"
              "red_orb_multiplier=inf\n"
              "damage_taken=500\n"
              "no equals sign here\n"
              "preset =3\n"
              "unknown_key=1\n"
              "unknown key = 1\n");
    // A line ignored only for the spaces around its '=' and each value the
    // rules changed are named once, in file order; unknown keys stay silent.
    testing::internal::CaptureStdout();
    QuarnSettings::Load();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Settings: \"upscaler = fsr4\" is ignored: write upscaler=fsr4, without spaces "
              "around '='\n"
              "Settings: upscaler=FSR4 is not a value it takes; using fsr3\n"
              "Settings: preset=9 is not a value it takes; using 4\n"
              "Settings: overlay_scale=10 is not a value it takes; using 50\n"
              "Settings: fade_distance=50 is not a value it takes; using 100\n"
              "Settings: mouse_sens=0.05 is not a value it takes; using 0.10\n"
              "Settings: mouse_aim_sens=25 is not a value it takes; using 10.00\n"
              "Settings: mouse_vertical=0 is not a value it takes; using 1.00\n"
              "Settings: stick_speed=0.1 is not a value it takes; using 0.25\n"
              "Settings: rcas_strength= is not a whole number; using 75\n"
              "Settings: fps_limit=35 is not a value it takes; using 60\n"
              "Settings: sharpness=nan is not a value it takes; using 2.00\n"
              "Settings: reactive_max=-4 is not a value it takes; using 0.00\n"
              "Settings: menu_pad= is empty; using lefttrigger+rightstick\n"
              "Settings: overlay_corner=7 is not a value it takes; using 1\n"
              "Settings: engine_fps=90 is not a value it takes; using 120\n"
              "Settings: red_orb_multiplier=inf is not a value it takes; using 1.00\n"
              "Settings: damage_taken=500 is not a value it takes; using 100.00\n"
              "Settings: \"preset =3\" is ignored: write preset=3, without spaces around '='\n"
              "Settings: " + path + "\n");

    const QuarnSettings::Values& v = QuarnSettings::Get();
    EXPECT_EQ(v.upscaler.load(), QuarnSettings::Fsr3);
    EXPECT_EQ(v.preset.load(), 4);
    EXPECT_EQ(v.overlay_scale.load(), 50);
    EXPECT_EQ(v.fade_distance.load(), 100);
    EXPECT_FLOAT_EQ(v.mouse_sens.load(), 0.1f);
    EXPECT_FLOAT_EQ(v.mouse_aim_sens.load(), 10.0f);
    EXPECT_FLOAT_EQ(v.mouse_vertical.load(), 1.0f);
    EXPECT_FLOAT_EQ(v.stick_speed.load(), 0.25f);
    EXPECT_EQ(v.rcas_strength.load(), 75);
    EXPECT_EQ(v.frames_queued.load(), 0);
    EXPECT_EQ(v.fps_limit.load(), 60);
    EXPECT_EQ(v.output_res.load(), 2);
    EXPECT_FLOAT_EQ(v.sharpness.load(), 2.0f);
    EXPECT_FLOAT_EQ(v.reactive_max.load(), 0.0f);
    EXPECT_EQ(v.display_mode.load(), 2);
    EXPECT_EQ(v.overlay_mask.load(), 0b1110u);
    EXPECT_EQ(v.live_resolution.load(), -1);
    EXPECT_EQ(v.prompts.load(), 3);
    EXPECT_EQ(v.overlay_corner.load(), 1);
    EXPECT_EQ(v.render_resolution.load(), 3);
    EXPECT_EQ(v.engine_fps.load(), 120);
    EXPECT_FLOAT_EQ(v.red_orb_multiplier.load(), 1.0f);
    EXPECT_FLOAT_EQ(v.damage_taken.load(), 100.0f);
    EXPECT_EQ(v.menu_pad, "lefttrigger+rightstick");
    EXPECT_EQ(v.pad_map, "");
    EXPECT_EQ(v.key_map, "k=v");
    EXPECT_EQ(quarngpu_controls_generation(), 1u);
}

TEST_F(SettingsFile, SmallRulesOneByOne) {
    const struct {
        const char* key;
        const char* value;
        int expected;
        std::atomic<s32> QuarnSettings::Values::*field;
        // Whether the value is named at start-up as changed by the key's rule.
        bool named;
    } cases[] = {
        {"fps_limit", "0", 120, &QuarnSettings::Values::fps_limit, true},
        {"fps_limit", "144", 120, &QuarnSettings::Values::fps_limit, true},
        {"fps_limit", "-3", 60, &QuarnSettings::Values::fps_limit, true},
        {"fps_limit", "75", 75, &QuarnSettings::Values::fps_limit, false},
        {"preset", "-3", 0, &QuarnSettings::Values::preset, true},
        {"rcas_strength", "101", 75, &QuarnSettings::Values::rcas_strength, true},
        {"rcas_strength", "0", 0, &QuarnSettings::Values::rcas_strength, false},
        {"frames_queued", "3", 1, &QuarnSettings::Values::frames_queued, true},
        {"frames_queued", "", 1, &QuarnSettings::Values::frames_queued, true},
        {"overlay_layout", "2", 0, &QuarnSettings::Values::overlay_layout, true},
        {"menu_tab", "3", 3, &QuarnSettings::Values::menu_tab, false},
        {"menu_tab", "4", 0, &QuarnSettings::Values::menu_tab, true},
        {"menu_shortcut", "keyboard", 2, &QuarnSettings::Values::menu_shortcut, false},
        {"menu_shortcut", "lt_r3", 0, &QuarnSettings::Values::menu_shortcut, false},
        {"live_resolution", "5", 1, &QuarnSettings::Values::live_resolution, true},
        {"live_resolution", "Auto", 0, &QuarnSettings::Values::live_resolution, true},
        {"display_mode", "Borderless", 0, &QuarnSettings::Values::display_mode, true},
        {"prompts", "1", 1, &QuarnSettings::Values::prompts, false},
        {"prompts", "nintendo", -1, &QuarnSettings::Values::prompts, true},
        {"engine_fps", "240", 240, &QuarnSettings::Values::engine_fps, false},
        {"overlay_opacity", "150", 100, &QuarnSettings::Values::overlay_opacity, true},
        {"overlay_opacity", "-5", 0, &QuarnSettings::Values::overlay_opacity, true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        QuarnSettings::Set(c.key, c.value);
        const std::string printed = ::Test::CapturedStdout();
        EXPECT_EQ((QuarnSettings::Get().*c.field).load(), c.expected) << c.key << "=" << c.value;
        if (c.named) {
            EXPECT_EQ(printed.rfind("Settings: " + std::string{c.key} + "=" + c.value + " is ", 0),
                      0u)
                << printed;
        } else {
            EXPECT_EQ(printed, "") << c.key << "=" << c.value;
        }
    }
    QuarnSettings::Set("output_res", "2560X1440");
    EXPECT_EQ(QuarnSettings::Get().output_res.load(), 1);
}

TEST_F(SettingsFile, EveryOverlayItemKeySetsAndClearsItsOwnBit) {
    const char* const keys[] = {"overlay_fps", "overlay_frametime", "overlay_upscaler",
                                "overlay_gpu", "overlay_cpu",       "overlay_ram",
                                "overlay_vram"};
    std::atomic<u32>& mask = QuarnSettings::Get().overlay_mask;
    for (u32 bit = 0; bit < std::size(keys); ++bit) {
        mask.store(0);
        QuarnSettings::Set(keys[bit], "1");
        EXPECT_EQ(mask.load(), 1u << bit) << keys[bit];
        mask.store(0x7f);
        QuarnSettings::Set(keys[bit], "0");
        EXPECT_EQ(mask.load(), 0x7fu & ~(1u << bit)) << keys[bit];
    }
}

TEST_F(SettingsFile, EnvironmentOverrides) {
    WriteFile("upscaler=taa\nengine_fps=60\nmouse_sens=2\n");
    setenv("QUARN_UPSCALER", "FSR4", 1);
    setenv("QUARN_ENGINE_FPS", "90", 1);
    setenv("QUARN_MOUSE_SENS", "3", 1);
    setenv("QUARN_RCAS", "", 1);
    LoadQuietly();
    const QuarnSettings::Values& v = QuarnSettings::Get();
    EXPECT_EQ(v.upscaler.load(), QuarnSettings::Off);
    EXPECT_EQ(v.engine_fps.load(), 60);
    EXPECT_EQ(v.engine_fps_in_force.load(), 120);
    EXPECT_FLOAT_EQ(v.mouse_sens.load(), 3.0f);
    EXPECT_TRUE(v.rcas.load());

    // An override the menu did not change is not written to the file.
    QuarnSettings::Save();
    EXPECT_NE(ReadFile().find("mouse_sens=2\n"), std::string::npos);
    EXPECT_NE(ReadFile().find("upscaler=taa\n"), std::string::npos);
}

TEST_F(SettingsFile, EveryOverrideVariableSetsItsOwnKeyByTheKeysRules) {
    // Each value differs from the default and from the file's, so a variable
    // that is not read, or reaches another key, shows.
    const struct {
        const char* variable;
        const char* value;
        const char* key;
        const char* shown;
    } rows[] = {
        {"QUARN_FSR_SHARPNESS", "1.5", "sharpness", "1.50"},
        {"QUARN_JITTER", "0", "jitter", "0"},
        {"QUARN_REACTIVE", "1", "reactive", "1"},
        {"QUARN_REACTIVE_SCALE", "20", "reactive_scale", "16.00"},
        {"QUARN_REACTIVE_THRESHOLD", "0.5", "reactive_threshold", "0.50"},
        {"QUARN_REACTIVE_MAX", "0.25", "reactive_max", "0.25"},
        {"QUARN_UPSCALE_PRESET", "9", "preset", "4"},
        {"QUARN_OBJECT_MOTION", "0", "object_motion", "0"},
        {"QUARN_ASYNC_SHADERS", "0", "async_shaders", "0"},
        {"QUARN_DEFERRED_READBACK", "0", "deferred_readback", "0"},
        {"QUARN_STALE_READBACK", "0", "stale_readback", "0"},
        {"QUARN_FSR1", "1", "fsr1", "1"},
        {"QUARN_RCAS", "0", "rcas", "0"},
        {"QUARN_FRAMES_AHEAD", "2", "frames_queued", "2"},
        {"QUARN_PAD_MAP", "cross=space", "pad_map", "cross=space"},
        {"QUARN_KEY_MAP", "w=up", "key_map", "w=up"},
        {"QUARN_MOUSE_MAP", "left=r2", "mouse_map", "left=r2"},
        {"QUARN_MOUSE", "0", "mouse", "0"},
        {"QUARN_MOUSE_SENS", "20", "mouse_sens", "10.00"},
        {"QUARN_MOUSE_INVERT", "1", "mouse_invert", "1"},
        {"QUARN_MOUSE_AIM_SENS", "2.5", "mouse_aim_sens", "2.50"},
        {"QUARN_MOUSE_VERTICAL", "0.5", "mouse_vertical", "0.50"},
        {"QUARN_MOUSE_INVERT_X", "1", "mouse_invert_x", "1"},
        {"QUARN_VIBRATION", "0", "vibration", "0"},
        {"QUARN_PROMPTS", "xbox", "prompts", "xbox"},
        {"QUARN_STICK_SPEED", "0.1", "stick_speed", "0.25"},
    };
    WriteFile("sharpness=0.7\npreset=2\nmouse_sens=2\nprompts=keyboard\n");
    for (const auto& row : rows) {
        setenv(row.variable, row.value, 1);
    }
    LoadQuietly();
    std::map<std::string, std::string> current;
    for (const auto& [key, value] : QuarnSettings::Current()) {
        current[key] = value;
    }
    for (const auto& row : rows) {
        EXPECT_EQ(current[row.key], row.shown) << row.variable << "=" << row.value;
        unsetenv(row.variable);
    }
}

TEST_F(SettingsFile, SaveKeepsTheFileTextOfUnchangedValuesAndUnknownKeys) {
    WriteFile("# old header\nsharpness=.5\ncheat_magic=1\nfoo=bar\n# note\nfoo=baz\n");
    LoadQuietly();
    QuarnSettings::Save();
    std::string text = ReadFile();
    EXPECT_EQ(text.rfind("# Farrowind settings (launcher and in-game menu: Insert / R3+L2)\n"
                         "# old header\nsharpness=.5\ncheat_magic=1\nfoo=bar\n# note\nfoo=baz\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nupscaler=fsr3\n"), std::string::npos);
    EXPECT_NE(text.find("\nmenu_key=Insert\n"), std::string::npos);
    EXPECT_LT(text.find("\nfoo=baz\n"), text.find("\nupscaler=fsr3\n"));

    QuarnSettings::Get().sharpness.store(0.7f);
    QuarnSettings::Save();
    text = ReadFile();
    EXPECT_NE(text.find("\n# old header\nsharpness=0.70\ncheat_magic=1\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("sharpness=.5"), std::string::npos);
}

// The window's fullscreen shortcut saves the file: the player's comments, a
// key map far longer than a line buffer, keys the runtime does not know and
// the line of a key given twice all stay as written; only the changed value's
// line changes.
TEST_F(SettingsFile, SaveChangesOnlyTheLineOfTheChangedValue) {
    std::string key_map;
    while (key_map.size() < 4508) {
        key_map += "w=move_forward;";
    }
    key_map.resize(4508);
    const std::string before = "# Farrowind settings (launcher and in-game menu: Insert / R3+L2)\n"
                               "# my keys, do not lose them\n"
                               "key_map=" + key_map + "\n"
                               "display_mode=windowed\n"
                               "\n"
                               "vsync=true   \n"
                               "my_own_key=kept\n"
                               "display_mode=borderless\n";
    WriteFile(before);
    LoadQuietly();
    {
        std::lock_guard lock{QuarnSettings::ControlsMutex()};
        EXPECT_EQ(QuarnSettings::Get().key_map, key_map);
    }
    EXPECT_EQ(QuarnSettings::Get().display_mode.load(), 1);

    QuarnSettings::Get().display_mode.store(2);
    QuarnSettings::Save();
    std::string expected = before;
    expected.replace(expected.rfind("display_mode=borderless"), 23, "display_mode=fullscreen");
    const std::string text = ReadFile();
    ASSERT_EQ(text.rfind(expected, 0), 0u) << text.substr(0, 200);
    // Every key the runtime writes is there once the file has been saved.
    EXPECT_NE(text.find("\nupscaler=fsr3\n", expected.size() - 1), std::string::npos);
    EXPECT_EQ(text.find("key_map=", expected.size()), std::string::npos);
}

// The usual spellings of a switch are read; a value that cannot be read is
// named in one line with the value kept in its place.
TEST_F(SettingsFile, ValuesAreReadStrictlyAndUnreadableOnesAreNamed) {
    const struct {
        const char* line;
        bool vsync;
    } cases[] = {
        {"vsync=true", true}, {"vsync=false", false}, {"vsync=Yes", true}, {"vsync=off", false},
        {"vsync=ON", true},   {"vsync=no", false},    {"vsync=1", true},   {"vsync=0", false},
        {"vsync= 2", true},   {"vsync=FALSE", false},
    };
    for (const auto& c : cases) {
        QuarnSettings::Get().vsync.store(!c.vsync);
        WriteFile(std::string{c.line} + "\n");
        testing::internal::CaptureStdout();
        QuarnSettings::Load();
        EXPECT_EQ(::Test::CapturedStdout(), "Settings: " + path + "\n") << c.line;
        EXPECT_EQ(QuarnSettings::Get().vsync.load(), c.vsync) << c.line;
    }

    const struct {
        const char* line;
        const char* printed;
    } unreadable[] = {
        {"vsync=maybe", "vsync=maybe is not 1/0, true/false, yes/no or on/off; using 1"},
        {"fps_limit=abc", "fps_limit=abc is not a whole number; using 60"},
        {"fps_limit=60fps", "fps_limit=60fps is not a whole number; using 60"},
        {"mouse_sens=fast", "mouse_sens=fast is not a number; using 1.00"},
        {"cheat_rage=sure", "cheat_rage=sure is not 1/0, true/false, yes/no or on/off; using 0"},
        {"damage_taken=x2", "damage_taken=x2 is not a number; using 1.00"},
        {"overlay_gpu=", "overlay_gpu= is not 1/0, true/false, yes/no or on/off; using 0"},
    };
    QuarnSettings::Get().vsync.store(true);
    for (const auto& c : unreadable) {
        WriteFile(std::string{c.line} + "\n");
        testing::internal::CaptureStdout();
        QuarnSettings::Load();
        EXPECT_EQ(::Test::CapturedStdout(),
                  "Settings: " + std::string{c.printed} + "\nSettings: " + path + "\n");
    }
    const QuarnSettings::Values& v = QuarnSettings::Get();
    EXPECT_TRUE(v.vsync.load());
    EXPECT_EQ(v.fps_limit.load(), 60);
    EXPECT_FLOAT_EQ(v.mouse_sens.load(), 1.0f);
    EXPECT_FALSE(v.cheats[3].load());
    EXPECT_EQ(v.overlay_mask.load(), 0x7u);
}

// A UTF-8 byte-order mark, which some editors put at the start of a file, is
// no part of the first key; a save keeps it at the start, before the header,
// and a file saved so reads back the same.
TEST_F(SettingsFile, AByteOrderMarkBeforeTheFirstKeyIsSkippedAndKept) {
    const std::string mark = "\xEF\xBB\xBF";
    WriteFile(mark + "fps_limit=30\nfoo=bar\n");
    testing::internal::CaptureStdout();
    QuarnSettings::Load();
    EXPECT_EQ(::Test::CapturedStdout(), "Settings: " + path + "\n");
    EXPECT_EQ(QuarnSettings::Get().fps_limit.load(), 30);

    QuarnSettings::Save();
    const std::string saved = ReadFile();
    EXPECT_EQ(saved.rfind(mark + "# Farrowind settings (launcher and in-game menu: Insert / "
                                 "R3+L2)\nfps_limit=30\nfoo=bar\n",
                          0),
              0u)
        << saved.substr(0, 200);
    EXPECT_EQ(saved.find(mark, mark.size()), std::string::npos);
    LoadQuietly();
    QuarnSettings::Save();
    EXPECT_EQ(ReadFile(), saved);
}

// A folder in the file's place, or a file of binary data, is said to be
// unusable instead of being reported as read, and a save does not replace it.
TEST_F(SettingsFile, AFolderOrBinaryDataIsNotReportedAsRead) {
    fs::create_directory(path);
    testing::internal::CaptureStdout();
    QuarnSettings::Load();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Settings: cannot read " + path + ": Is a directory; using the defaults\n");
    fs::remove(path);

    std::string bytes;
    for (int i = 0; i < 512; ++i) {
        bytes += static_cast<char>((i * 193 + 71) & 0xFF);
    }
    {
        std::ofstream{path, std::ios::binary} << bytes;
    }
    testing::internal::CaptureStdout();
    QuarnSettings::Load();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Settings: " + path + " is not a text file; using the defaults\n");
    testing::internal::CaptureStdout();
    QuarnSettings::Save();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Settings: cannot write " + path + ": it is not a readable text file\n");
    EXPECT_EQ(ReadFile(), bytes);
}

TEST_F(SettingsFile, CurrentListsEveryWrittenKeyInOrder) {
    const QuarnSettings::KeyValues current = QuarnSettings::Current();
    ASSERT_EQ(current.size(), 58u);
    EXPECT_EQ(current.front(), (std::pair<std::string, std::string>{"upscaler", "fsr3"}));
    EXPECT_EQ(current[3], (std::pair<std::string, std::string>{"sharpness", "0.30"}));
    EXPECT_EQ(current[14], (std::pair<std::string, std::string>{"output_res", "1920x1080"}));
    EXPECT_EQ(current.back(), (std::pair<std::string, std::string>{"menu_key", "Insert"}));
}

// A first start finds no quarn.ini in the working directory, which its first
// save makes: that is no news.
TEST_F(SettingsFile, MissingFileLeavesDefaultsAndPrintsNothing) {
    unsetenv("QUARN_CONFIG");
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    testing::internal::CaptureStdout();
    QuarnSettings::Load();
    EXPECT_EQ(::Test::CapturedStdout(), "");
    EXPECT_EQ(QuarnSettings::Get().upscaler.load(), QuarnSettings::Fsr3);
}

TEST_F(SettingsFile, EmptyConfigVariableMeansTheWorkingDirectory) {
    setenv("QUARN_CONFIG", "", 1);
    EXPECT_EQ(QuarnSettings::ConfigPath(), "quarn.ini");
    unsetenv("QUARN_CONFIG");
    EXPECT_EQ(QuarnSettings::ConfigPath(), "quarn.ini");
}

// A save that cannot write keeps the snapshot of the last load: a change it
// failed to write is still a change at the next save, not taken for the
// file's own text.
TEST_F(SettingsFile, UnwritableFileIsReportedAndKeepsTheSnapshot) {
    const float saved_sharpness = QuarnSettings::Get().sharpness.load();
    WriteFile("sharpness=.5\n");
    LoadQuietly();
    QuarnSettings::Get().sharpness.store(0.7f);
    const std::string missing = (folder / "no" / "such" / "quarn.ini").string();
    setenv("QUARN_CONFIG", missing.c_str(), 1);
    testing::internal::CaptureStdout();
    QuarnSettings::Save();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Settings: cannot write " + missing + ": No such file or directory\n");

    setenv("QUARN_CONFIG", path.c_str(), 1);
    QuarnSettings::Save();
    const std::string text = ReadFile();
    EXPECT_NE(text.find("\nsharpness=0.70\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("sharpness=.5"), std::string::npos) << text;
    QuarnSettings::Get().sharpness.store(saved_sharpness);
}

// A save keeps the file's permission bits, so that a private file stays
// private; a file the player made read-only is not rewritten, and its change
// waits for the next save that may write.
TEST_F(SettingsFile, SaveKeepsTheFilesModeAndLeavesAReadOnlyFile) {
    const float saved_sharpness = QuarnSettings::Get().sharpness.load();
    WriteFile("sharpness=.5\nfoo=bar\n");
    LoadQuietly();
    const auto mode = [this] {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    };

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    QuarnSettings::Get().sharpness.store(0.7f);
    testing::internal::CaptureStdout();
    QuarnSettings::Save();
    EXPECT_EQ(::Test::CapturedStdout(), "");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_NE(ReadFile().find("\nsharpness=0.70\n"), std::string::npos) << ReadFile();

    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    const std::string before = ReadFile();
    QuarnSettings::Get().sharpness.store(0.9f);
    testing::internal::CaptureStdout();
    QuarnSettings::Save();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Settings: " + path + " is read-only; the changes are not saved\n");
    EXPECT_EQ(mode(), 0400u);
    EXPECT_EQ(ReadFile(), before);

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    QuarnSettings::Save();
    EXPECT_EQ(mode(), 0640u);
    EXPECT_NE(ReadFile().find("\nsharpness=0.90\n"), std::string::npos) << ReadFile();
    QuarnSettings::Get().sharpness.store(saved_sharpness);
}

// Loads a file with an unknown key, changes a setting and saves it in a
// forked child after `prepare` ran there; what the save printed. The child
// ends with ::Test::kChildCannotRun when `prepare` fails.
::Test::ForkedChild SettingsFile::SaveAChangeInAChild(const std::function<bool()>& prepare) const {
    WriteFile("sharpness=.5\nfoo=bar\n");
    LoadQuietly();
    QuarnSettings::Get().sharpness.store(0.7f);
    return ::Test::RunForked([&] {
        if (!prepare()) {
            return ::Test::kChildCannotRun;
        }
        QuarnSettings::Save();
        return 0;
    });
}

// A settings file the player may write in a folder the player may not write
// (its permission bits apply: root runs the save as an unprivileged user)
// cannot be replaced, as no new file can be made beside it: it is written in
// place, with one line.
TEST_F(SettingsFile, AFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
    WriteFile("");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const ::Test::ForkedChild child = SaveAChangeInAChild(
        [this] { return ::Test::BecomeUnprivileged() && ::access(path.c_str(), W_OK) == 0; });
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (child.status == ::Test::kChildCannotRun) {
        GTEST_SKIP() << "no unprivileged user can write the test's file";
    }
    ASSERT_EQ(child.status, 0) << child.out;
    EXPECT_EQ(child.out,
              "Settings: " + path + " cannot be replaced (Permission denied); it was written in "
                                    "place\n");
    const std::string text = ReadFile();
    EXPECT_NE(text.find("\nsharpness=0.70\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nfoo=bar\n"), std::string::npos) << text;
}

// A settings file that is a mount of its own, as a container's bind mount of
// one file is, cannot be replaced (the system refuses to move a file over
// it): it is written in place, with one line, which writes the mounted file.
// The mount is made in a mount namespace of the child that saves, and ends
// with it.
TEST_F(SettingsFile, AFileThatIsAMountIsWrittenInPlace) {
    const fs::path mounted = folder / "mounted.ini";
    std::ofstream{mounted} << "sharpness=.5\nfoo=bar\n";
    const ::Test::ForkedChild child = SaveAChangeInAChild([&] {
        return ::Test::OwnMountNamespace() &&
               ::mount(mounted.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    if (child.status == ::Test::kChildCannotRun) {
        GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(child.status, 0) << child.out;
    EXPECT_EQ(child.out, "Settings: " + path +
                             " cannot be replaced (Device or resource busy); it was written in "
                             "place\n");
    std::ifstream in{mounted};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_NE(text.find("\nsharpness=0.70\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nfoo=bar\n"), std::string::npos) << text;
    EXPECT_EQ(ReadFile(), "sharpness=.5\nfoo=bar\n");
}

// A folder left where a save writes its new text does not stop saves: the
// save takes a free name beside the file and leaves the folder alone.
TEST_F(SettingsFile, AFolderAtTheTemporaryNameDoesNotStopASave) {
    const float saved_sharpness = QuarnSettings::Get().sharpness.load();
    WriteFile("sharpness=.5\n");
    LoadQuietly();
    fs::create_directory(path + ".saving");
    for (const float sharpness : {0.7f, 0.9f}) {
        QuarnSettings::Get().sharpness.store(sharpness);
        testing::internal::CaptureStdout();
        QuarnSettings::Save();
        EXPECT_EQ(::Test::CapturedStdout(), "");
    }
    EXPECT_NE(ReadFile().find("\nsharpness=0.90\n"), std::string::npos) << ReadFile();
    EXPECT_TRUE(fs::is_directory(path + ".saving"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{folder}) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
    QuarnSettings::Get().sharpness.store(saved_sharpness);
}

// An override from the environment lasts one run: a save writes, for a key
// the environment set and the menu did not change, the file's own line or,
// when the file has none, the default. A value the player then chooses in
// the menu is saved.
TEST_F(SettingsFile, AnOverrideIsSavedOnlyWhenTheMenuChangesIt) {
    WriteFile("foo=bar\nrcas_strength=40\n");
    setenv("QUARN_RCAS", "0", 1);
    setenv("QUARN_MOUSE_SENS", "3", 1);
    setenv("QUARN_UPSCALER", "taa", 1);
    setenv("QUARN_PAD_MAP", "a:b", 1);
    LoadQuietly();
    QuarnSettings::Values& v = QuarnSettings::Get();
    ASSERT_FALSE(v.rcas.load());
    ASSERT_EQ(v.upscaler.load(), QuarnSettings::Taa);

    QuarnSettings::Save();
    std::string text = ReadFile();
    for (const char* line : {"\nrcas=1\n", "\nmouse_sens=1.00\n", "\nupscaler=fsr3\n",
                             "\npad_map=\n", "\nrcas_strength=40\n", "\nfoo=bar\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    EXPECT_EQ(text.find("rcas=0"), std::string::npos) << text;

    v.mouse_sens.store(2.5f);
    QuarnSettings::Save();
    text = ReadFile();
    EXPECT_NE(text.find("\nmouse_sens=2.50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nrcas=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nupscaler=fsr3\n"), std::string::npos) << text;
    for (const char* variable : {"QUARN_RCAS", "QUARN_MOUSE_SENS", "QUARN_UPSCALER",
                                 "QUARN_PAD_MAP"}) {
        unsetenv(variable);
    }
}

// QUARN_CONFIG naming a FIFO, a device or a file far larger than any settings
// file: start-up neither waits nor reads without end; the defaults apply with
// one line, and a save leaves the thing alone. A link to a settings file is
// read as the file.
TEST_F(SettingsFile, OnlyARegularFileIsReadAsTheSettings) {
    const fs::path fifo = folder / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.ini");
    {
        std::ofstream large{folder / "large.ini"};
        const std::string comment = "# " + std::string(1000, 'x') + "\n";
        for (int i = 0; i < 1100; ++i) {
            large << comment;
        }
    }
    const struct {
        const char* name;
        const char* problem;
    } cases[] = {
        {"fifo.ini", "is a FIFO, not a regular file"},
        {"zero.ini", "is a device, not a regular file"},
        {"large.ini", "holds more than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = (folder / c.name).string();
        setenv("QUARN_CONFIG", config.c_str(), 1);
        std::string out;
        EXPECT_TRUE(::Test::EndsWithoutAWriter(fifo, [&] {
            testing::internal::CaptureStdout();
            QuarnSettings::Load();
            QuarnSettings::Save();
            out = ::Test::CapturedStdout();
        }));
        EXPECT_EQ(out, "Settings: cannot read " + config + ": " + c.problem +
                           "; using the defaults\nSettings: cannot write " + config +
                           ": it is not a readable text file\n");
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_symlink(folder / "zero.ini"));

    WriteFile("preset=3\n");
    const std::string link = (folder / "link.ini").string();
    fs::create_symlink(path, link);
    setenv("QUARN_CONFIG", link.c_str(), 1);
    testing::internal::CaptureStdout();
    QuarnSettings::Load();
    EXPECT_EQ(::Test::CapturedStdout(), "Settings: " + link + "\n");
    EXPECT_EQ(QuarnSettings::Get().preset.load(), 3);
    QuarnSettings::Get().preset.store(0);
}

// A save never writes a file that the next start would refuse for its size:
// a file a little under the bound, which a save would take past it, is left
// as it is, with one line.
TEST_F(SettingsFile, ASaveThatWouldPassTheBoundIsRefused) {
    constexpr std::size_t kBound = 1 << 20;
    std::string text = "sharpness=.5\n";
    const std::string comment = "# " + std::string(1000, 'x') + "\n";
    while (text.size() + comment.size() <= kBound) {
        text += comment;
    }
    WriteFile(text);
    testing::internal::CaptureStdout();
    QuarnSettings::Load();
    EXPECT_EQ(::Test::CapturedStdout(), "Settings: " + path + "\n");
    QuarnSettings::Get().sharpness.store(0.7f);
    testing::internal::CaptureStdout();
    QuarnSettings::Save();
    EXPECT_EQ(::Test::CapturedStdout(),
              "Settings: cannot write " + path +
                  ": the new text would hold more than 1048576 bytes, which a start does not "
                  "read; the changes are not saved\n");
    EXPECT_EQ(ReadFile(), text);
}

// A settings file that is a link to a file not made yet stays a link, as a
// link to an existing file does: a save makes the file it leads to.
TEST_F(SettingsFile, ASaveThroughALinkToAFileNotMadeYetMakesThatFile) {
    const std::string link = (folder / "link.ini").string();
    fs::create_symlink("quarn.ini", link);
    setenv("QUARN_CONFIG", link.c_str(), 1);
    LoadQuietly();
    testing::internal::CaptureStdout();
    QuarnSettings::Save();
    EXPECT_EQ(::Test::CapturedStdout(), "");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(ReadFile().find("\nupscaler=fsr3\n"), std::string::npos) << ReadFile();
}

// Whatever sits where a save writes its new text before moving it into place
// (a link left there by anyone) is replaced, never written through: the link's
// target keeps its text and the settings file stays a file of its own.
TEST_F(SettingsFile, SaveNeverWritesThroughALinkBesideTheFile) {
    WriteFile("sharpness=.5\n");
    LoadQuietly();
    const fs::path victim = folder / "victim.txt";
    std::ofstream{victim} << "not the settings\n";
    fs::create_symlink(victim, path + ".saving");
    QuarnSettings::Get().sharpness.store(0.7f);

    testing::internal::CaptureStdout();
    QuarnSettings::Save();
    EXPECT_EQ(::Test::CapturedStdout(), "");
    std::ifstream in{victim};
    std::stringstream victim_text;
    victim_text << in.rdbuf();
    EXPECT_EQ(victim_text.str(), "not the settings\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_NE(ReadFile().find("\nsharpness=0.70\n"), std::string::npos) << ReadFile();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".saving")));
    QuarnSettings::Get().sharpness.store(0.30f);
}

// Two threads save at once while a third changes and lists the settings: the
// file is always one whole save, each key once. The savers start together and
// end nearly together, so that the last saves of a round overlap.
TEST_F(SettingsFile, TwoThreadsSavingAtOnceLeaveAWholeFile) {
    QuarnSettings::Values& values = QuarnSettings::Get();
    const s32 saved_preset = values.preset.load();
    std::string saved_pad_map;
    {
        std::lock_guard lock{QuarnSettings::ControlsMutex()};
        saved_pad_map = values.pad_map;
    }
    WriteFile("foo=bar\n");
    LoadQuietly();
    for (int round = 0; round < 10 && !HasFatalFailure(); ++round) {
        CheckOneRoundOfConcurrentSaves(round);
    }
    values.preset.store(saved_preset);
    std::lock_guard lock{QuarnSettings::ControlsMutex()};
    values.pad_map = saved_pad_map;
}

void SettingsFile::CheckOneRoundOfConcurrentSaves(int round) const {
    std::atomic<int> ready{0};
    const auto start_together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 3) {
            std::this_thread::yield();
        }
    };
    const auto saver = [&](int offset) {
        start_together();
        for (int i = 0; i < 10; ++i) {
            QuarnSettings::Get().preset.store((i + offset) % 5);
            QuarnSettings::Save();
        }
    };
    std::thread first{saver, 0};
    std::thread second{saver, 2};
    std::thread changer{[&] {
        start_together();
        for (int i = 0; i < 20; ++i) {
            // Lines of changing length: saves that overlap would cut each other.
            QuarnSettings::Set("pad_map",
                               std::string(static_cast<std::size_t>((i * 7 + round) % 37), 'p'));
            EXPECT_EQ(QuarnSettings::Current().size(), 58u);
        }
    }};
    first.join();
    second.join();
    changer.join();

    std::istringstream text{ReadFile()};
    std::string line;
    ASSERT_TRUE(std::getline(text, line));
    ASSERT_EQ(line, "# Farrowind settings (launcher and in-game menu: Insert / R3+L2)");
    std::map<std::string, int> seen;
    while (std::getline(text, line)) {
        const std::size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << "round " << round << ": " << line;
        ++seen[line.substr(0, equals)];
    }
    for (const auto& [key, value] : QuarnSettings::Current()) {
        ASSERT_EQ(seen[key], 1) << "round " << round << ": " << key;
    }
    ASSERT_EQ(seen["foo"], 1) << "round " << round;
    ASSERT_EQ(seen.size(), 59u) << "round " << round;
}

TEST_F(SettingsFile, UpscalerSupportFallsBack) {
    QuarnSettings::Get().upscaler.store(QuarnSettings::Fsr411);
    testing::internal::CaptureStdout();
    QuarnSettings::ConfigureUpscalerSupport(true, false);
    EXPECT_EQ(::Test::CapturedStdout(),
              "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first "
              "frame\n");
    EXPECT_EQ(QuarnSettings::Get().upscaler.load(), QuarnSettings::Fsr3);
    EXPECT_STREQ(QuarnSettings::Get().upscaler_status.load(),
                 "GPU does not support the selected FSR 4 shaders; using FSR 3.1");

    QuarnSettings::Get().upscaler.store(QuarnSettings::Dlss);
    testing::internal::CaptureStdout();
    QuarnSettings::ConfigureDlssSupport(false, nullptr);
    EXPECT_EQ(::Test::CapturedStdout(),
              "Upscaler: DLSS unavailable (quarn_dlss.dll or nvngx_dlss.dll missing); falling "
              "back to FSR 3.1\n");
    EXPECT_EQ(QuarnSettings::Get().dlss_reason.load(), nullptr);
    QuarnSettings::ConfigureDlssSupport(false, "no runtime");
    EXPECT_STREQ(QuarnSettings::Get().dlss_reason.load(), "no runtime");
}

TEST_F(SettingsFile, RestartRules) {
    LoadQuietly();
    QuarnSettings::Values& v = QuarnSettings::Get();
    EXPECT_FALSE(QuarnSettings::GraphicsNeedRestart());
    v.stale_readback.store(false);
    EXPECT_TRUE(QuarnSettings::GraphicsNeedRestart());

    v.preset.store(2);
    EXPECT_FALSE(QuarnSettings::ResolutionNeedsRestart());
    EXPECT_EQ(QuarnSettings::RenderPreset(), 2);
    v.upscaler.store(QuarnSettings::Taa);
    EXPECT_EQ(QuarnSettings::RenderPreset(), 0);
    setenv("QUARN_RENDER_RES", "1280x720", 1);
    EXPECT_TRUE(QuarnSettings::FixedRenderSession());
    EXPECT_EQ(QuarnSettings::RenderPreset(), 0);
    EXPECT_TRUE(QuarnSettings::ResolutionNeedsRestart());
    unsetenv("QUARN_RENDER_RES");
}

TEST(SettingsNames, TablesClampTheirIndex) {
    EXPECT_STREQ(QuarnSettings::UpscalerName(9), "dlss");
    EXPECT_STREQ(QuarnSettings::UpscalerName(-1), "off");
    EXPECT_STREQ(QuarnSettings::PresetName(7), "Ultra Performance");
    EXPECT_FLOAT_EQ(QuarnSettings::PresetScale(2), 1.7f);
    EXPECT_STREQ(QuarnSettings::PromptsName(4), "auto");
    EXPECT_EQ(QuarnGraphics::IndexOf(QuarnGraphics::Resolutions, "4k", 9), 9);
}

} // namespace
