/*
 * Checks the settings record from its JSON text up to the model that keeps it on disk. The
 * PortSettings tests work on plain values: encoding, decoding and presets. The SettingsModel tests
 * change settings through the fixture's model and compare them with the settings file. A new start
 * is imitated by resetModel() followed by loadSettings(), so a file meant to be found at start-up
 * has to be written before that load.
 */
#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <unistd.h>

#include "fake_platform.h"
#include "port_settings.h"
#include "texts.h"

namespace LauncherTest {
namespace {

// The exact bytes for a default record, so a new field or a changed default has to be entered here
// too. "games" is missing because a default record has no map, and the revision is 0, not the
// current one.
const QByteArray kDefaultsJson =
    R"({"quality_preset":"medium","display_mode":"windowed","resolution":"1920x1080",)"
    R"("aspect":"16:9","upscaler":"off","upscale":"off","aa":"off","vsync":true,"rcas":true,)"
    R"("rcas_strength":"75","show_fps":false,"fps_limit":"60","frames_queued":"1",)"
    R"("async_shaders":true,"multithreaded":true,"job_sleep":"auto","anisotropy":"0",)"
    R"("hires_shadows":false,"full_res_textures":false,"no_dof":false,"movie_stretch":false,)"
    R"("language":"1","unlock":false,"cheats":[],"appearance":"system","show_log":false,)"
    R"("metal_hud":false,"log_level":"normal","per_game":false,"settings_revision":0})";

TEST(PortSettings, DefaultsEncodeCompactInKeyOrder) {
    EXPECT_EQ(EncodeSettings(PortSettings{}), kDefaultsJson);
}

TEST(PortSettings, GamesAndCheatsEncodeAndRoundTrip) {
    PortSettings settings;
    settings.cheats = {QStringLiteral("say \"hi\"\\"), QStringLiteral("x/y\u00e9\n")};
    // Taken before the revision is set to 1, so the game's record ends with revision 0 and the
    // outer one with 1.
    PortSettings game = settings.gameCopy();
    game.vsync = false;
    settings.games = std::map<QString, PortSettings>{{QStringLiteral("f1"), game}};
    settings.perGame = true;
    settings.settingsRevision = 1;

    const QByteArray json = EncodeSettings(settings);
    // The literal is split because a raw string would not turn \xc3\xa9 into bytes.
    EXPECT_TRUE(json.contains(R"("cheats":["say \"hi\"\\","x/y)" "\xc3\xa9" R"(\n"])"));
    EXPECT_TRUE(json.contains(R"("per_game":true,"games":{"f1":{"quality_preset")"));
    EXPECT_TRUE(json.endsWith(R"("settings_revision":0}},"settings_revision":1})"));
    EXPECT_EQ(DecodeSettings(json), settings);

    // An empty map is a state of its own and survives the round trip.
    settings.games = std::map<QString, PortSettings>{};
    EXPECT_TRUE(EncodeSettings(settings).contains(R"("games":{})"));
    EXPECT_EQ(DecodeSettings(EncodeSettings(settings)), settings);
}

struct DecodeCase {
    const char* json;
    std::function<bool(const PortSettings&)> expect; // null: the decode fails
};

// One value of a wrong type rejects the whole text, even beside good keys: with "vsync":"yes" the
// valid resolution is not returned either. A missing or null key keeps its default, and an unknown
// key is ignored. Names are case-sensitive, so "AA":5 does no harm to "aa":"taa". For the revision
// 3.0 counts as the whole number 3, while 1.5 is refused.
TEST(PortSettings, DecodingTable) {
    const PortSettings defaults;
    const DecodeCase cases[] = {
        {"{}", [&](const PortSettings& s) { return s == defaults; }},
        {R"({"vsync":"yes","resolution":"2560x1440"})", nullptr},
        {R"({"language":1})", nullptr},
        {R"({"cheats":[1]})", nullptr},
        {R"({"cheats":"x"})", nullptr},
        {R"({"settings_revision":1.5})", nullptr},
        {R"({"settings_revision":"1"})", nullptr},
        {R"({"games":[]})", nullptr},
        {R"({"games":{"f1":5}})", nullptr},
        {R"({"games":{"f1":{"vsync":0}}})", nullptr},
        {"[]", nullptr},
        {"not json", nullptr},
        {"", nullptr},
        {R"({"cheats":null,"games":null,"aa":null})",
         [&](const PortSettings& s) { return s == defaults && !s.games; }},
        {R"({"games":{}})", [](const PortSettings& s) { return s.games && s.games->empty(); }},
        {R"({"settings_revision":2})", [](const PortSettings& s) { return s.settingsRevision == 2; }},
        {R"({"settings_revision":3.0})", [](const PortSettings& s) { return s.settingsRevision == 3; }},
        {R"({"unknown":[1],"aa":"taa","AA":5})", [](const PortSettings& s) { return s.aa == "taa"; }},
        {R"({"cheats":["a","b"],"show_fps":true})",
         [](const PortSettings& s) {
             return s.cheats == QStringList{"a", "b"} && s.showFPS;
         }},
        {R"({"games":{"f2":{"vsync":false,"games":{"f1":{}}}}})",
         [](const PortSettings& s) {
             // The map is tested first, since reading an empty optional is undefined. The inner
             // "games" shows that a game's record goes through the same decoder.
             return s.games && !s.games->at("f2").vsync && s.games->at("f2").games;
         }},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = DecodeSettings(QByteArray(c.json));
        // An empty function marks input that must fail. The loop goes on before the call below,
        // which would throw on an empty function.
        if (!c.expect) {
            EXPECT_FALSE(decoded.has_value());
            continue;
        }
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(c.expect(*decoded));
    }
}

// A preset sets the picture fields in the table and also resets vsync, rcas, asyncShaders and
// framesQueued. It leaves multithreaded and aspect as the player set them.
TEST(PortSettings, Presets) {
    struct Case {
        const char* name;
        const char* stored;
        const char* resolution;
        const char* upscaler;
        const char* upscale;
        const char* aa;
        const char* fps;
        const char* strength;
    };
    // The names are matched exactly, so "High" and "custom" are unknown and give the medium values
    // under the stored name "medium".
    const Case cases[] = {
        {"low", "low", "1920x1080", "fsr1", "performance", "off", "60", "75"},
        {"medium", "medium", "1920x1080", "off", "off", "off", "60", "75"},
        {"high", "high", "2560x1440", "off", "off", "taa", "60", "50"},
        {"ultra", "ultra", "3840x2160", "off", "off", "taa", "120", "50"},
        {"High", "medium", "1920x1080", "off", "off", "off", "60", "75"},
        {"custom", "medium", "1920x1080", "off", "off", "off", "60", "75"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortSettings settings;
        // The starting values differ from the defaults, so a field that the preset forgets shows
        // up: framesQueued has to go from "3" to "1", while aspect has to stay "21:9".
        settings.aa = QStringLiteral("taa");
        settings.vsync = false;
        settings.rcas = false;
        settings.asyncShaders = false;
        settings.framesQueued = QStringLiteral("3");
        settings.multithreaded = false;
        settings.aspect = QStringLiteral("21:9");
        settings.applyPreset(QString::fromLatin1(c.name));
        EXPECT_EQ(settings.qualityPreset, c.stored);
        EXPECT_EQ(settings.resolution, c.resolution);
        EXPECT_EQ(settings.upscaler, c.upscaler);
        EXPECT_EQ(settings.upscale, c.upscale);
        EXPECT_EQ(settings.aa, c.aa);
        EXPECT_EQ(settings.fpsLimit, c.fps);
        EXPECT_EQ(settings.rcasStrength, c.strength);
        EXPECT_TRUE(settings.vsync && settings.rcas && settings.asyncShaders);
        EXPECT_EQ(settings.framesQueued, "1");
        EXPECT_FALSE(settings.multithreaded);
        EXPECT_EQ(settings.aspect, "21:9");
    }
    PortSettings settings;
    // This is how a record gets the name "custom"; applyPreset would store "medium" for it.
    settings.markCustom();
    EXPECT_EQ(settings.qualityPreset, "custom");
}

using SettingsModel = LauncherFixture;

// Follows one global record and one game's own copy through both modes. The global values, vsync
// off and revision 1, differ from the defaults, so it is visible later which record a copy came
// from.
TEST_F(SettingsModel, PerGameCopies) {
    PortSettings global = model().settings();
    global.settingsRevision = 1;
    global.vsync = false;
    model().setSettings(global);

    // Outside per-game mode every game sees the global record itself.
    EXPECT_EQ(model().settingsFor(QStringLiteral("f2")), global);

    PortSettings own;
    own.fpsLimit = QStringLiteral("30");
    // perGame and the revision belong to the global record. They are set here to show that only
    // own.gameCopy() is stored and that the global perGame stays false.
    own.perGame = true;
    own.settingsRevision = 7;
    model().setSettingsFor(own, QStringLiteral("f1"));
    ASSERT_TRUE(model().settings().games);
    EXPECT_EQ(model().settings().games->at("f1"), own.gameCopy());
    EXPECT_FALSE(model().settings().perGame);

    // In per-game mode a game without a copy gets the global record's copy,
    // and asking does not add one.
    PortSettings perGame = model().settings();
    perGame.perGame = true;
    model().setSettings(perGame);
    EXPECT_EQ(model().settingsFor(QStringLiteral("f2")), model().settings().gameCopy());
    // Still just "f1": reading the settings of "f2" must not create an entry.
    EXPECT_EQ(model().settings().games->size(), 1u);

    model().setPerGame(false);
    // Switching the mode on fills in the games without a copy and keeps existing ones. "f1" still
    // has its limit of "30", while "f2" and "f3" are made from the global record, with vsync off
    // and revision 0, which makes three entries.
    model().setPerGame(true);
    const auto& games = *model().settings().games;
    EXPECT_EQ(games.size(), 3u);
    EXPECT_EQ(games.at("f1").fpsLimit, "30");
    EXPECT_FALSE(games.at("f2").vsync);
    EXPECT_EQ(games.at("f3").settingsRevision, 0);
    EXPECT_TRUE(model().settings().perGame);

    // No save was asked for, so each change must have reached the file by itself.
    const auto stored = DecodeSettings(readFile(supportFile(Texts::kSettingsFile)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, model().settings());
}

// Merely starting leaves no file behind. The first change writes one with the current revision;
// with revision 0 the next load would migrate it and switch multithreaded back on, against the
// player's choice.
TEST_F(SettingsModel, FirstStartWritesNothingUntilAChangeThenTheCurrentRevision) {
    EXPECT_FALSE(model().loadSettings());
    EXPECT_FALSE(QFile::exists(supportFile(Texts::kSettingsFile)));

    PortSettings changed = model().settings();
    changed.multithreaded = false;
    model().setSettings(changed);
    const auto written = DecodeSettings(readFile(supportFile(Texts::kSettingsFile)));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->settingsRevision, PortSettings::kCurrentRevision);

    // The next start keeps the player's choice.
    resetModel();
    model().loadSettings();
    EXPECT_FALSE(model().settings().multithreaded);
}

// A file without a revision is migrated: multithreaded is switched on in the global record and in
// each game's copy, even where the file says false. With revision 1 the stored false is kept. In
// both cases the file is written again, which also drops the unknown key "x".
TEST_F(SettingsModel, MigrationAndWriteBack) {
    struct Case {
        const char* file;
        bool multithreaded;
        bool gameMultithreaded;
    };
    const Case cases[] = {
        {"{}", true, true},
        {R"({"multithreaded":false,"games":{"f1":{"multithreaded":false}}})", true, true},
        {R"({"multithreaded":false,"settings_revision":1,"games":{"f1":{"multithreaded":false}},"x":1})",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(supportFile(Texts::kSettingsFile), c.file);
        resetModel();
        EXPECT_FALSE(model().loadSettings());
        EXPECT_EQ(model().settings().multithreaded, c.multithreaded);
        EXPECT_EQ(model().settings().settingsRevision >= 1, true);
        // The "{}" case has no games, so its last column is not used.
        if (model().settings().games) {
            EXPECT_EQ(model().settings().games->at("f1").multithreaded, c.gameMultithreaded);
        }
        // Written back in the writer's form.
        EXPECT_EQ(readFile(supportFile(Texts::kSettingsFile)), EncodeSettings(model().settings()));
    }
}

TEST_F(SettingsModel, AnUnreadableFileIsKeptAsideAndTheNoticeStaysUntilThePlayerActs) {
    // A shell script that answers in place of the starter. With "--native-status" as second
    // argument it reports a ready engine, otherwise it lists three playable games, in
    // tab-separated fields.
    installInterpreter("case \"$2\" in\n"
                       "--native-status) printf 'native\\t/engine\\n' ;;\n"
                       "*) printf 'f1\\tx\\tyes\\nf2\\tx\\tyes\\nf3\\tx\\tyes\\n' ;;\n"
                       "esac\n");
    // Gives restore() a dump folder to inspect, which later brings the status to kChooseGame.
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + root.path().toUtf8());
    // Valid JSON with one wrong type, so decoding fails as a whole and the resolution falls back
    // to 1920x1080, not to the file's 2560x1440.
    const QByteArray players = R"({"vsync":"yes","resolution":"2560x1440"})";
    // Set aside at an earlier start: kept, not overwritten.
    const QString earlier = supportFile(Texts::kSettingsSetAsideFile);
    writeFile(earlier, "older");
    writeFile(supportFile(Texts::kSettingsFile), players);

    model().restore();
    EXPECT_EQ(model().settings().resolution, "1920x1080");
    // The usual name is taken by the older file, so this one gets the suffix ".2" and both
    // survive.
    const QString aside = earlier + QStringLiteral(".2");
    EXPECT_EQ(readFile(earlier), "older");
    EXPECT_EQ(readFile(aside), players);
    EXPECT_FALSE(QFile::exists(supportFile(Texts::kSettingsFile)));
    const QString notice = Texts::kSettingsSetAside.arg(aside);
    EXPECT_EQ(model().status(), notice);
    EXPECT_TRUE(model().log().contains(notice));

    // The inspection's status waits behind the notice until the player acts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().latestStatus() == Texts::kChooseGame; }, 5000));
    // latestStatus() already has the new text, while status() goes on returning the notice until
    // endNotice() is called.
    EXPECT_EQ(model().status(), notice);
    model().endNotice();
    EXPECT_EQ(model().status(), Texts::kChooseGame);

    // Defaults written by the next change carry the current revision.
    model().saveSettings();
    const auto written = DecodeSettings(readFile(supportFile(Texts::kSettingsFile)));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->settingsRevision, PortSettings::kCurrentRevision);
}

// Each case loads the settings, blocks the file, makes a change, collects the results and unblocks
// again. The change must stay in memory and be marked as unsaved, and an old file must keep its
// bytes.
TEST_F(SettingsModel, AFailedWriteSaysSoAndKeepsTheChangesAndTheOldFile) {
    const QString file = supportFile(Texts::kSettingsFile);
    PortSettings before;
    before.vsync = false;
    // With revision 1 and the writer's own encoding, loading leaves the file as it is, so it can
    // be compared with `old` byte for byte.
    before.settingsRevision = 1;
    const QByteArray old = EncodeSettings(before);
    struct Case {
        const char* name;
        bool oldFile;
        // False where root could write anyway; such a case is skipped for root, since no failure
        // would occur.
        bool blocksTheSuperuser;
        std::function<void()> block;
        std::function<void()> unblock;
    };
    rlimit sizeLimit{};
    ::getrlimit(RLIMIT_FSIZE, &sizeLimit);
    sighandler_t sizeSignal = SIG_DFL;
    const Case cases[] = {
        {"a directory in place of the file", false, true,
         [&] { writeFile(file + QStringLiteral("/inside"), "kept"); }, [] {}},
        // A full disk: the write stops short. Works for the superuser too.
        {"a file size limit", true, true,
         [&] {
             // By default this signal ends the process. When it is ignored, a write beyond the
             // limit fails with an error that the model can report.
             sizeSignal = ::signal(SIGXFSZ, SIG_IGN);
             rlimit tiny = sizeLimit;
             // Only the soft limit is lowered, to 16 bytes, far less than an encoded record. The
             // hard limit stays, so the old value can be set again without special rights.
             tiny.rlim_cur = 16;
             ::setrlimit(RLIMIT_FSIZE, &tiny);
         },
         [&] {
             ::setrlimit(RLIMIT_FSIZE, &sizeLimit);
             ::signal(SIGXFSZ, sizeSignal);
         }},
        // The superuser writes into read-only folders, so this one needs another user.
        {"a read-only folder", true, false,
         [&] { QFile::setPermissions(supportFile({}), QFile::ReadOwner | QFile::ExeOwner); },
         [&] {
             // The write right has to come back before the retry below and before the next case
             // clears the folder.
             QFile::setPermissions(supportFile({}),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.blocksTheSuperuser && ::geteuid() == 0) {
            continue;
        }
        QDir(supportFile({})).removeRecursively();
        if (c.oldFile) {
            writeFile(file, old);
        }
        resetModel();
        model().loadSettings();

        // Blocked only after the load, so that reading succeeds and just the write fails.
        c.block();
        PortSettings changed = model().settings();
        changed.fpsLimit = QStringLiteral("30");
        model().setSettings(changed);
        // The results are kept in variables and checked after unblock(), because the size limit
        // holds for the whole process and could also cut a test log written to a file.
        const bool noticed = model().hasNotice();
        const QString status = model().status();
        // A second start-up step keeps the changes instead of reading them away.
        model().loadSettings();
        const PortSettings kept = model().settings();
        c.unblock();

        EXPECT_TRUE(noticed);
        EXPECT_TRUE(status.contains(file)) << status.toStdString();
        EXPECT_TRUE(model().settingsUnsaved());
        EXPECT_EQ(kept.fpsLimit, "30");
        if (c.oldFile) {
            EXPECT_EQ(readFile(file), old);
        } else {
            EXPECT_EQ(readFile(file + QStringLiteral("/inside")), "kept");
            // unblock() does nothing in this case, so the directory is removed here to make room
            // for the file.
            QDir(file).removeRecursively();
        }

        // Once the file can be written, the next start-up step writes the changes.
        model().endNotice();
        model().loadSettings();
        EXPECT_FALSE(model().settingsUnsaved());
        EXPECT_FALSE(model().hasNotice());
        // If the file cannot be decoded, the default record is used, whose limit is "60", so the
        // check fails without reading an empty optional.
        EXPECT_EQ(DecodeSettings(readFile(file)).value_or(PortSettings{}).fpsLimit, "30");
    }
}

// A number is not accepted as a folder name, so 5 leads to the default folder; text is used as it
// stands.
TEST_F(SettingsModel, SupportFolderNameComesFromATextInfoValueOnly) {
    bundle->info.insert(Texts::kSupportFolderKey, 5);
    EXPECT_TRUE(model().supportFolder().endsWith(QStringLiteral("/data/TobinVarrowCollection")));
    resetModel();
    bundle->info.insert(Texts::kSupportFolderKey, QStringLiteral("OtherFolder"));
    EXPECT_EQ(model().supportFolder(), path(QStringLiteral("data/OtherFolder")));
}

// An empty version text counts as missing and gives "1.0". The model is not reset between the
// steps, so both versions have to be looked up at each call.
TEST_F(SettingsModel, Versions) {
    EXPECT_EQ(model().appVersion(), "1.0");
    bundle->info.insert(Texts::kVersionKey, QString());
    EXPECT_EQ(model().appVersion(), "1.0");
    bundle->info.insert(Texts::kVersionKey, QStringLiteral("2.3.4"));
    EXPECT_EQ(model().appVersion(), "2.3.4");

    EXPECT_FALSE(model().portVersion());
    // A file with nothing but white space counts as no version. In the next step the space around
    // "0.9.1" is cut off.
    writeFile(path(QStringLiteral("Resources/native/PORT_VERSION")), " \n\t\n");
    EXPECT_FALSE(model().portVersion());
    writeFile(path(QStringLiteral("Resources/native/PORT_VERSION")), "\n 0.9.1 \n");
    EXPECT_EQ(model().portVersion(), "0.9.1");
    // Without a resource folder there is no place to look, which also means no version.
    bundle->resources.reset();
    EXPECT_FALSE(model().portVersion());
}

} // namespace
} // namespace LauncherTest
