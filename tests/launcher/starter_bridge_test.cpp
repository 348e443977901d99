#include <QRegularExpression>

#include "fake_platform.h"
#include "texts.h"

namespace LauncherTest {
namespace {

class StarterBridge : public LauncherFixture {
protected:
    struct Run {
        QStringList lines;
        std::optional<int> status;
    };

    Run runPort(const QStringList& arguments) {
        auto run = std::make_shared<Run>();
        model().runPort(
            arguments, [run](const QString& line) { run->lines.append(line); },
            [run](int status) { run->status = status; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return run->status.has_value(); }, 5000));
        return *run;
    }

    void waitForStatusChange(const QString& from) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return model().status() != from; }, 5000));
    }
};

TEST_F(StarterBridge, CommandLineAndEnvironment) {
    installInterpreter("exit 0\n");
    qputenv("TVRC_TEST_INHERITED", "kept");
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
    EXPECT_FALSE(model().portEnvironment().contains(Texts::kEnvNative));
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(model().portEnvironment().value(Texts::kEnvNative),
              path(QStringLiteral("Resources/native")));
}

TEST_F(StarterBridge, InterpreterFallsBackToTheSystemOne) {
    EXPECT_EQ(model().pythonPath(), "/usr/bin/python3");
    writeFile(path(QStringLiteral("Resources/python/bin/python3")), "not executable");
    EXPECT_EQ(model().pythonPath(), "/usr/bin/python3");
    installInterpreter("exit 0\n");
    EXPECT_EQ(model().pythonPath(), path(QStringLiteral("Resources/python/bin/python3")));
    bundle->resources.reset();
    EXPECT_EQ(model().scriptPath(), QDir::current().filePath(Texts::kStarterScript));
}

TEST_F(StarterBridge, LinesIncludingTheLastWithoutLineFeedAndASplitCharacter) {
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
    writeFile(path(QStringLiteral("Resources/python/bin/python3")), "\x7f" "ELF not a program");
    bool exited = false;
    model().runPort({}, [](const QString&) {}, [&](int status) {
        exited = true;
        EXPECT_EQ(status, 1);
    });
    EXPECT_TRUE(exited);
    EXPECT_TRUE(model().status().startsWith(Texts::kCannotStartLauncher));
}

TEST_F(StarterBridge, NativeProbe) {
    struct Case {
        const char* output;
        bool ready;
    };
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
        resetModel();
        model().setStatus(QStringLiteral("before"));
        model().detectNative();
        if (c.ready) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return model().nativeReady(); }, 5000));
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
    installInterpreter("printf 'version\\t01.00\\ntitle\\tCUSA00001\\nnative\\t/n\\n'\n"
                       "printf 'f1\\tany\\tyes\\tignored\\nf2\\tany\\tno\\t\\nf3\\tany\\n'\n"
                       "printf 'F1\\tany\\tyes\\nzz\\tq\\nnative\\n'\n"
                       "printf 'update\\t" + suggested.toUtf8() + "\\n'\n");
    model().adoptDump(path(QStringLiteral(".")), false);
    model().setStatus(QStringLiteral("before"));
    model().inspect();
    waitForStatusChange(QStringLiteral("before"));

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
    clearRecords();
    model().setStatus(QStringLiteral("before"));
    model().inspect();
    waitForStatusChange(QStringLiteral("before"));
    EXPECT_EQ(recorded(QStringLiteral("args")).mid(4), (QStringList{"--update", suggested}));
    EXPECT_EQ(model().games()[0].available, true);
    EXPECT_EQ(model().games()[1].note, "Missing eboot.bin, f2data");
    EXPECT_EQ(model().updatePath(), suggested);
    EXPECT_EQ(model().status(), Texts::kSomeFilesMissing);
}

TEST_F(StarterBridge, InspectionVerdicts) {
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
    model().clearUpdate();
    waitForStatusChange(Texts::kChooseDumpFolder);
    EXPECT_FALSE(model().updatePath());
}

TEST_F(StarterBridge, WithoutADumpTheRowsResetAtOnce) {
    installInterpreter("exit 0\n");
    model().inspect();
    EXPECT_EQ(model().status(), Texts::kChooseDumpFolder);
    for (const GameRow& row : model().games()) {
        EXPECT_FALSE(row.available);
        EXPECT_TRUE(row.note.isEmpty());
    }
    EXPECT_FALSE(QDir(path(QStringLiteral("record"))).exists());
}

// A parameter file with text entries, as a dump's sce_sys/param.sfo holds.
QByteArray ParamSfo(const QList<std::pair<QByteArray, QByteArray>>& entries) {
    QByteArray keys, values, index;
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
    QByteArray out("\0PSF", 4);
    u32(out, 0x101);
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

} // namespace
} // namespace LauncherTest
