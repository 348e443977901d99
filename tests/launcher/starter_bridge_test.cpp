/*
 * Drives the launcher's model through real child processes and checks what it sends to the starter
 * and what it makes of the replies. The first fixture installs shell scripts in place of the
 * interpreter, so a test can dictate the exact output bytes and exit code. The second runs the
 * shipped starter script before a small shell engine that records the settings file it receives.
 * Replies arrive through the event loop, so tests begin an operation, wait for a visible change
 * and only then compare; checks made without a wait show that a result is there at once.
 */
#include <map>
#include <QRegularExpression>

#include "fake_platform.h"
#include "texts.h"

namespace LauncherTest {
namespace {

// Runs the model against interpreters whose output each test writes itself. Its helpers turn the
// model's asynchronous calls into steps a test can wait for.
class StarterBridge : public LauncherFixture {
protected:
    struct Run {
        QStringList lines;
        std::optional<int> status;
    };

    Run runPort(const QStringList& arguments) {
        // Both callbacks share ownership of the result, so a line or an exit that arrives after
        // the five-second wait has given up still writes to live memory. In that case the returned
        // copy has no status.
        auto run = std::make_shared<Run>();
        model().runPort(
            arguments, [run](const QString& line) { run->lines.append(line); },
            [run](int status) { run->status = status; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return run->status.has_value(); }, 5000));
        return *run;
    }

    // Ends at the first status that differs from `from`, so `from` must be the status shown when
    // the operation begins; otherwise the wait is over at once and proves nothing. It also means
    // that an in-between status would be taken for the final one by the comparison that follows.
    void waitForStatusChange(const QString& from) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return model().status() != from; }, 5000));
    }
};

TEST_F(StarterBridge, CommandLineAndEnvironment) {
    installInterpreter("exit 0\n");
    qputenv("TVRC_TEST_INHERITED", "kept");
    // The variable already holds 0 here, so finding it as 1 below shows that the launcher replaces
    // an inherited value rather than only filling in a missing one.
    qputenv(Texts::kEnvNoBytecode.toLatin1(), "0");
    runPort({QStringLiteral("--native-status")});
    EXPECT_EQ(recorded(QStringLiteral("args")),
              (QStringList{path(QStringLiteral("Resources/engine/launch.py")), "--native-status"}));
    const QStringList environment = recorded(QStringLiteral("env"));
    EXPECT_TRUE(environment.contains("TVRC_TEST_INHERITED=kept"));
    EXPECT_TRUE(environment.contains("PYTHONDONTWRITEBYTECODE=1"));
    EXPECT_TRUE(environment.contains("FARROWIND_SUPPORT_DIR=" + model().supportFolder()));
    EXPECT_TRUE(environment.filter(QRegularExpression("^FARROWIND_NATIVE=")).isEmpty());

    // The native folder is passed only when an engine executable is there.
    const QString probe = path(QStringLiteral("Resources/native/quarn_pc/out/quarn-probe"));
    writeFile(probe, "#!/bin/sh\n");
    // The file exists but has no execute permission yet, so it does not count as an engine. Once
    // the permission is added, the value passed is the native folder, not the path of the
    // executable inside it.
    EXPECT_FALSE(model().portEnvironment().contains(Texts::kEnvNative));
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(model().portEnvironment().value(Texts::kEnvNative),
              path(QStringLiteral("Resources/native")));
}

TEST_F(StarterBridge, InterpreterFallsBackToTheSystemOne) {
    EXPECT_EQ(model().pythonPath(), "/usr/bin/python3");
    // A bundled interpreter that is present but not executable must not win over the system one;
    // only the executable installed next does.
    writeFile(path(QStringLiteral("Resources/python/bin/python3")), "not executable");
    EXPECT_EQ(model().pythonPath(), "/usr/bin/python3");
    installInterpreter("exit 0\n");
    EXPECT_EQ(model().pythonPath(), path(QStringLiteral("Resources/python/bin/python3")));
    // With no resources folder at all, the script is looked for under the current directory.
    bundle->resources.reset();
    EXPECT_EQ(model().scriptPath(), QDir::current().filePath(Texts::kStarterScript));
}

TEST_F(StarterBridge, LinesIncludingTheLastWithoutLineFeedAndASplitCharacter) {
    // The pieces cover trimming (' one ' becomes "one"), dropped blank lines, and a carriage
    // return before the line feed. Octal 303 and 251 are the two UTF-8 bytes of one accented
    // letter; the pause between them lets them arrive in separate reads, so decoding each read by
    // itself would spoil the letter. "last" has no line feed and is delivered when the process
    // ends.
    installInterpreter("printf ' one \\n\\n   \\n'\n"
                       "printf 'caf\\303'\n"
                       "sleep 0.2\n"
                       "printf '\\251\\r\\nlast'\n"
                       "exit 3\n");
    const Run run = runPort({});
    EXPECT_EQ(run.lines, (QStringList{"one", QStringLiteral("caf\u00e9"), "last"}));
    EXPECT_EQ(run.status, 3);
}

TEST_F(StarterBridge, AStartFailureIsReportedBeforeReturning) {
    installInterpreter("");
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would take it in as \x7fE.
    writeFile(path(QStringLiteral("Resources/python/bin/python3")), "\x7f" "ELF not a program");
    bool exited = false;
    model().runPort({}, [](const QString&) {}, [&](int status) {
        exited = true;
        EXPECT_EQ(status, 1);
    });
    // Nothing waits between runPort() and this check, so the exit callback must have run, with
    // status 1, before the call returned.
    EXPECT_TRUE(exited);
    EXPECT_TRUE(model().status().startsWith(Texts::kCannotStartLauncher));
}

TEST_F(StarterBridge, NativeProbe) {
    struct Case {
        const char* output;
        bool ready;
    };
    // The reply counts when its last line is exactly the word native, a tab and a path that is not
    // empty. Noise before it is accepted, and so is a missing final line feed, but a line after it
    // spoils the answer, as do an empty path and a longer word such as nativex.
    const Case cases[] = {
        {"native\\t/engine\\n", true},
        {"native\\t\\n", false},
        {"native\\t/engine\\nanything\\n", false},
        {"nativex\\t/engine\\n", false},
        {"noise\\nnative\\t/engine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        installInterpreter(QByteArray("printf '") + c.output + "'\n");
        // A fresh model keeps one case's nativeReady() from satisfying the next case.
        resetModel();
        model().setStatus(QStringLiteral("before"));
        model().detectNative();
        if (c.ready) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return model().nativeReady(); }, 5000));
            // Success leaves the status alone, so there is no change to wait for. The extra 50 ms
            // gives an unwanted status change time to show up.
            QTest::qWait(50);
            EXPECT_EQ(model().status(), "before");
        } else {
            waitForStatusChange(QStringLiteral("before"));
            EXPECT_EQ(model().status(), Texts::kMissingEngine);
            EXPECT_FALSE(model().nativeReady());
        }
    }
}

TEST_F(StarterBridge, InspectionReplies) {
    const QString suggested = path(QStringLiteral("suggested"));
    QDir().mkpath(suggested);
    // Fields are separated by tabs. f1 is available, so its note is ignored; f2 says no with an
    // empty note and f3 lacks the answer altogether, and both become "Missing files". F1 in
    // capitals, the unknown zz and a bare native without a path change nothing, which is why f1
    // and nativeReady() keep their earlier values.
    installInterpreter("printf 'version\\t01.00\\ntitle\\tCUSA00001\\nnative\\t/n\\n'\n"
                       "printf 'f1\\tany\\tyes\\tignored\\nf2\\tany\\tno\\t\\nf3\\tany\\n'\n"
                       "printf 'F1\\tany\\tyes\\nzz\\tq\\nnative\\n'\n"
                       "printf 'update\\t" + suggested.toUtf8() + "\\n'\n");
    model().adoptDump(path(QStringLiteral(".")), false);
    model().setStatus(QStringLiteral("before"));
    model().inspect();
    waitForStatusChange(QStringLiteral("before"));

    // The first recorded argument is the script's own path, so it is skipped.
    EXPECT_EQ(recorded(QStringLiteral("args")).mid(1),
              (QStringList{"--inspect", "--dump", path(QStringLiteral("."))}));
    EXPECT_EQ(model().gameVersion(), "01.00");
    EXPECT_EQ(model().titleID(), "CUSA00001");
    EXPECT_TRUE(model().nativeReady());
    const auto& games = model().games();
    EXPECT_EQ(games[0], (GameRow{"f1", "1. The Salt Crown", true, ""}));
    EXPECT_EQ(games[1], (GameRow{"f2", "2. The Glass Pass", false, "Missing files"}));
    EXPECT_EQ(games[2], (GameRow{"f3", "3. The Ash Veil", false, "Missing files"}));
    EXPECT_EQ(model().status(), Texts::kSomeFilesMissing);
    // A suggested update folder is adopted quietly and not remembered.
    EXPECT_EQ(model().updatePath(), suggested);
    EXPECT_TRUE(alerts->shown.isEmpty());
    EXPECT_FALSE(platform.defaults->value(Texts::kUpdateBookmark).isValid());

    // Rows no line mentions keep their state; the verdict counts them too.
    installInterpreter("printf 'f2\\tx\\tno\\teboot.bin, f2data\\nupdate\\t/elsewhere\\n'\n");
    // Without this, the arguments read below could be those of the first inspection.
    clearRecords();
    model().setStatus(QStringLiteral("before"));
    model().inspect();
    waitForStatusChange(QStringLiteral("before"));
    // Script, --inspect, --dump and the dump's path are the first four arguments, so the update's
    // pair begins at index 4. The folder adopted from the first reply is passed on, and it stays
    // when this reply names /elsewhere.
    EXPECT_EQ(recorded(QStringLiteral("args")).mid(4), (QStringList{"--update", suggested}));
    EXPECT_EQ(model().games()[0].available, true);
    EXPECT_EQ(model().games()[1].note, "Missing eboot.bin, f2data");
    EXPECT_EQ(model().updatePath(), suggested);
    EXPECT_EQ(model().status(), Texts::kSomeFilesMissing);
}

TEST_F(StarterBridge, InspectionVerdicts) {
    // All three games available gives one verdict and none of them the other; the mixed result is
    // covered by the test above.
    const std::pair<const char*, QString> cases[] = {
        {"f1\\ta\\tyes\\nf2\\ta\\tyes\\nf3\\ta\\tyes\\n", Texts::kChooseGame},
        {"f1\\ta\\tno\\nf2\\ta\\tno\\nf3\\ta\\tno\\n", Texts::kNotCollectionDump},
    };
    for (const auto& [output, verdict] : cases) {
        installInterpreter(QByteArray("printf '") + output + "'\n");
        resetModel();
        model().adoptDump(path(QStringLiteral(".")), false);
        model().inspect();
        waitForStatusChange(Texts::kChooseDumpFolder);
        EXPECT_EQ(model().status(), verdict);
    }
}

TEST_F(StarterBridge, AnUpdateLineIsIgnoredAfterThePlayerRemovedTheUpdate) {
    installInterpreter("printf 'update\\t/suggested\\nupdate\\t\\n'\n");
    model().adoptDump(path(QStringLiteral(".")), false);
    // The update is cleared before the wait below lets the reply in, so the reply's suggestion
    // arrives after the player's decision and must not undo it.
    model().clearUpdate();
    waitForStatusChange(Texts::kChooseDumpFolder);
    EXPECT_FALSE(model().updatePath());
}

TEST_F(StarterBridge, WithoutADumpTheRowsResetAtOnce) {
    installInterpreter("exit 0\n");
    model().inspect();
    // There is no wait here: without a dump the status and rows are settled inside inspect(). The
    // missing record folder shows that the interpreter was not started.
    EXPECT_EQ(model().status(), Texts::kChooseDumpFolder);
    for (const GameRow& row : model().games()) {
        EXPECT_FALSE(row.available);
        EXPECT_TRUE(row.note.isEmpty());
    }
    EXPECT_FALSE(QDir(path(QStringLiteral("record"))).exists());
}

// A parameter file with text entries, as a dump's sce_sys/param.sfo holds.
QByteArray ParamSfo(const QList<std::pair<QByteArray, QByteArray>>& entries) {
    // The three parts grow side by side because each index entry holds offsets into the other two.
    // For APP_VER "01.00" followed by TITLE_ID, the second entry has key offset 8 and value offset
    // 6, both counting the closing zero byte.
    QByteArray keys, values, index;
    // Numbers are copied as they lie in memory, so they take the byte order of the machine running
    // the test.
    auto u16 = [](QByteArray& out, quint16 v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [](QByteArray& out, quint32 v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    for (const auto& [key, value] : entries) {
        const QByteArray text = value + '\0';
        u16(index, quint16(keys.size()));
        u16(index, 0x0204);
        u32(index, quint32(text.size()));
        u32(index, quint32(text.size()));
        u32(index, quint32(values.size()));
        keys += key + '\0';
        values += text;
    }
    // The explicit length is needed because the text begins with a zero byte, where a plain C
    // string would end.
    QByteArray out("\0PSF", 4);
    u32(out, 0x101);
    // The header is five fields of four bytes, 20 in all, and each index entry takes 16. With the
    // two entries used below the keys start at 20 + 32 = 52, and their 8 + 9 bytes put the values
    // at 69.
    u32(out, quint32(20 + index.size()));
    u32(out, quint32(20 + index.size() + keys.size()));
    u32(out, quint32(entries.size()));
    return out + index + keys + values;
}

TEST_F(StarterBridge, TheShippedStarterAnswersFromTheDump) {
    bundle->resources = QStringLiteral(TVRC_BUILD_RESOURCES);
    const QString dump = path(QStringLiteral("dump"));
    writeFile(dump + QStringLiteral("/eboot.bin"), "x");
    writeFile(dump + QStringLiteral("/sce_sys/param.sfo"),
              ParamSfo({{"APP_VER", "01.00"}, {"TITLE_ID", "CUSA00002"}}));
    QDir().mkpath(dump + QStringLiteral("/f1data"));
    QDir().mkpath(dump + QStringLiteral("/f3data"));
    // A folder beside the dump with the same name plus "-patch" is what the starter is expected to
    // suggest as the update.
    writeFile(dump + QStringLiteral("-patch/eboot.bin"), "x");

    model().adoptDump(dump, false);
    model().inspect();
    waitForStatusChange(Texts::kChooseDumpFolder);
    EXPECT_EQ(model().status(), Texts::kSomeFilesMissing);
    EXPECT_EQ(model().gameVersion(), "01.00");
    EXPECT_EQ(model().titleID(), "CUSA00002");
    EXPECT_TRUE(model().games()[0].available);
    EXPECT_EQ(model().games()[1].note, "Missing f2data");
    EXPECT_TRUE(model().games()[2].available);
    EXPECT_EQ(model().updatePath(), dump + QStringLiteral("-patch"));
    EXPECT_TRUE(model().nativeReady());
}

// The shipped starter script before an engine that records which settings
// file it was handed and what that file held when it started.
class ShippedStarter : public LauncherFixture {
protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        const QString script = path(QStringLiteral("Resources/engine/launch.py"));
        // QFile::copy does not create folders, so the target's folder has to be there first.
        QDir().mkpath(QFileInfo(script).path());
        ASSERT_TRUE(QFile::copy(QStringLiteral(TVRC_BUILD_RESOURCES "/engine/launch.py"), script));
        const QString engine = path(QStringLiteral("Resources/native/quarn_pc/out/quarn-probe"));
        // The engine copies the settings file while it runs, so the record shows the contents at
        // that moment, whatever happens to the file later. The path is printed without a line feed
        // so that it can be compared exactly.
        writeFile(engine, "#!/bin/sh\n"
                          "record='" + path(QStringLiteral("record")).toUtf8() + "'\n"
                          "mkdir -p \"$record\"\n"
                          "printf '%s' \"$QUARN_CONFIG\" > \"$record/config\"\n"
                          "cat \"$QUARN_CONFIG\" > \"$record/quarn.ini\"\n");
        QFile::setPermissions(engine, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString dump = path(QStringLiteral("dump"));
        writeFile(dump + QStringLiteral("/eboot.bin"), "x");
        for (const char* data : {"/f1data", "/f2data", "/f3data"}) {
            QDir().mkpath(dump + QLatin1String(data));
        }
        model().adoptDump(dump, false);
        model().inspect();
        // This status needs all three data folders above; a missing one would give a different
        // verdict and end the test here.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model().status() == Texts::kChooseGame; }, 5000));
        ASSERT_TRUE(model().nativeReady());
    }

    // Plays the game of row `index` to its end; the settings file's text as
    // the engine found it.
    QByteArray play(int index) {
        // Removes the previous play's record, so an engine that did not run cannot pass off old
        // contents as new.
        clearRecords();
        model().play(model().games()[index]);
        EXPECT_TRUE(model().running());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model().running(); }, 10000));
        return readFile(path(QStringLiteral("record/quarn.ini")));
    }
    QString handedConfig() { return QString::fromUtf8(readFile(path(QStringLiteral("record/config")))); }

    // The values as the runtime reads them: the last line of a key wins.
    static std::map<QByteArray, QByteArray> Values(const QByteArray& ini) {
        std::map<QByteArray, QByteArray> values;
        for (const QByteArray& line : ini.split('\n')) {
            const qsizetype at = line.indexOf('=');
            // Position -1 means no equals sign and 0 an empty key; both are skipped. Keys are not
            // trimmed, so "vsync = 0" is stored under "vsync " with its space, apart from "vsync".
            if (!line.startsWith('#') && at > 0) {
                values[line.left(at)] = line.mid(at + 1);
            }
        }
        return values;
    }
};

// The launcher's values the runtime reads reach the engine's settings file
// in the support folder; the player's other lines stay as written.
TEST_F(ShippedStarter, CarriesTheGameSettingsIntoTheEnginesSettingsFile) {
    const QString ini = supportFile(QStringLiteral("quarn.ini"));
    writeFile(ini, "# my notes\n"
                   "upscaler=fsr3\n"
                   "mouse_sens=2.5\n"
                   "vsync = 0\n"
                   "fps_limit=30\n"
                   "upscaler=fsr4\n");
    PortSettings settings = model().settings();
    settings.showFPS = true;
    settings.fpsLimit = QStringLiteral("120");
    settings.displayMode = QStringLiteral("borderless");
    settings.vsync = false;
    model().setSettings(settings);

    // Known keys are rewritten where they first stood: fps_limit goes from 30 to 120 in place, and
    // the two upscaler lines become one. "vsync = 0" with spaces is not taken for the launcher's
    // key, so it stays and a separate vsync=0 joins the missing keys at the end.
    EXPECT_EQ(play(0), QByteArray("# Farrowind settings (launcher and in-game menu: Insert / R3+L2)\n"
                                  "# my notes\n"
                                  "upscaler=off\n"
                                  "mouse_sens=2.5\n"
                                  "vsync = 0\n"
                                  "fps_limit=120\n"
                                  "fsr1=0\n"
                                  "preset=0\n"
                                  "output_res=1920x1080\n"
                                  "display_mode=borderless\n"
                                  "vsync=0\n"
                                  "rcas=1\n"
                                  "show_fps=1\n"
                                  "async_shaders=1\n"
                                  "rcas_strength=75\n"
                                  "frames_queued=1\n"));
    EXPECT_EQ(handedConfig(), ini);
    EXPECT_EQ(readFile(ini), readFile(path(QStringLiteral("record/quarn.ini"))));
}

TEST_F(ShippedStarter, UpscalingAntiAliasingAndResolutionBecomeTheRuntimesChoices) {
    struct Case {
        const char* upscaler;
        const char* aa;
        const char* upscale;
        const char* resolution;
        std::map<QByteArray, QByteArray> expected;
    };
    // With fsr1 the scaler moves to its own switch and the upscaler key carries the anti-aliasing
    // choice: fsr1, taa and performance give upscaler=taa, fsr1=1 and preset=3. The presets run
    // from off as 0 through quality, balanced and performance to ultra as 4.
    const Case cases[] = {
        {"off", "off", "off", "1920x1080",
         {{"upscaler", "off"}, {"fsr1", "0"}, {"preset", "0"}, {"output_res", "1920x1080"}}},
        {"off", "taa", "quality", "3840x2160",
         {{"upscaler", "taa"}, {"fsr1", "0"}, {"preset", "1"}, {"output_res", "3840x2160"}}},
        {"fsr1", "taa", "performance", "1280x720",
         {{"upscaler", "taa"}, {"fsr1", "1"}, {"preset", "3"}, {"output_res", "1280x720"}}},
        {"fsr1", "off", "balanced", "2560x1440",
         {{"upscaler", "off"}, {"fsr1", "1"}, {"preset", "2"}, {"output_res", "2560x1440"}}},
        // Anti-aliasing is hidden under FSR 3.1 and keeps no say.
        {"fsr3", "taa", "ultra", "1920x1080",
         {{"upscaler", "fsr3"}, {"fsr1", "0"}, {"preset", "4"}, {"output_res", "1920x1080"}}},
        // A size the runtime does not offer leaves the player's line.
        {"fsr3", "off", "off", "960x540",
         {{"upscaler", "fsr3"}, {"fsr1", "0"}, {"preset", "0"}, {"output_res", "2560x1440"}}},
    };
    const QString ini = supportFile(QStringLiteral("quarn.ini"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.upscaler) + " " + c.aa + " " + c.upscale + " " + c.resolution);
        // Written anew for each case, so nothing carries over from the one before, and the 960x540
        // case has a known 2560x1440 line to keep.
        writeFile(ini, "upscaler=dlss\nfsr1=1\npreset=4\noutput_res=2560x1440\n");
        PortSettings settings = model().settings();
        settings.upscaler = QString::fromLatin1(c.upscaler);
        settings.aa = QString::fromLatin1(c.aa);
        settings.upscale = QString::fromLatin1(c.upscale);
        settings.resolution = QString::fromLatin1(c.resolution);
        model().setSettings(settings);
        const std::map<QByteArray, QByteArray> values = Values(play(0));
        for (const auto& [key, value] : c.expected) {
            SCOPED_TRACE(key.toStdString());
            // Stops before at(), which throws when the key is absent.
            ASSERT_TRUE(values.contains(key));
            EXPECT_EQ(values.at(key), value);
        }
    }
}

TEST_F(ShippedStarter, EachGamePlaysWithItsOwnSettingsInPerGameMode) {
    PortSettings global = model().settings();
    global.upscaler = QStringLiteral("fsr1");
    model().setSettings(global);
    model().setPerGame(true);
    PortSettings second = model().settingsFor(QStringLiteral("f2"));
    second.upscaler = QStringLiteral("fsr3");
    second.fpsLimit = QStringLiteral("30");
    model().setSettingsFor(second, QStringLiteral("f2"));

    // Row 1 is f2. It plays first, so the run of row 0 also shows that f2's limit of 30 does not
    // linger in the settings file: f1 falls back to the global fsr1 choice and a limit of 60.
    std::map<QByteArray, QByteArray> values = Values(play(1));
    EXPECT_EQ(values["upscaler"], "fsr3");
    EXPECT_EQ(values["fps_limit"], "30");
    values = Values(play(0));
    EXPECT_EQ(values["upscaler"], "off");
    EXPECT_EQ(values["fsr1"], "1");
    EXPECT_EQ(values["fps_limit"], "60");
}

// A settings file the launcher's environment names is the one written and
// handed on; the support folder's stays untouched.
TEST_F(ShippedStarter, TheSettingsFileTheEnvironmentNamesIsKept) {
    const QString named = path(QStringLiteral("elsewhere/mine.ini"));
    qputenv("QUARN_CONFIG", named.toUtf8());
    // A shared_ptr calls its deleter even for a null pointer, so this unsets the variable when the
    // test ends and later tests do not inherit it.
    const std::shared_ptr<void> restore(nullptr, [](void*) { qunsetenv("QUARN_CONFIG"); });
    EXPECT_EQ(Values(play(0))["upscaler"], "off");
    EXPECT_EQ(handedConfig(), named);
    EXPECT_TRUE(QFile::exists(named));
    EXPECT_FALSE(QFile::exists(supportFile(QStringLiteral("quarn.ini"))));
}

// A settings file that cannot be written is named in the log, and the game
// starts all the same.
TEST_F(ShippedStarter, ASettingsFileThatCannotBeWrittenIsNamedAndTheGameStarts) {
    const QString ini = supportFile(QStringLiteral("quarn.ini"));
    // A folder now stands where the file should be, so opening it for writing fails whatever the
    // user's permissions are.
    QDir().mkpath(ini);
    play(0);
    EXPECT_EQ(handedConfig(), ini);
    EXPECT_TRUE(model().log().contains(QStringLiteral("Engine: settings: cannot write ") + ini))
        << model().log().toStdString();
}

} // namespace
} // namespace LauncherTest
