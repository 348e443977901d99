/*
 * Runs a launcher model through its restore at start, with a small shell script standing in for
 * the interpreter, and checks which status wins between the saved folder and the engine probe. The
 * cases write the script and the saved defaults first and call restore last, since restore is what
 * reads them. What restore settles itself is asserted at once; what a child process reports is
 * awaited with qWaitFor, which keeps the event loop turning. The last case leaves the fixture
 * aside and follows an update model's busy flag while the test decides when the feed answers.
 */
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app_update_model.h"
#include "fake_platform.h"
#include "texts.h"

namespace LauncherTest {
namespace {

using Startup = LauncherFixture;

TEST_F(Startup, FirstStartLeavesDefaultsThenTheProbeReportsAMissingEngine) {
    // The script succeeds but prints nothing, and the absent native line, not the exit status,
    // makes the engine count as missing.
    installInterpreter("sleep 0.1\nexit 0\n");
    QStringList statuses;
    QObject::connect(&model(), &LauncherModel::statusChanged, &model(),
                     [&] { statuses.append(model().status()); });
    model().restore();
    EXPECT_EQ(model().status(), Texts::kChooseDumpFolder);
    EXPECT_EQ(model().settings().resolution, PortSettings{}.resolution);
    EXPECT_FALSE(model().dumpPath());
    EXPECT_FALSE(QFile::exists(supportFile(Texts::kSettingsFile)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status() == Texts::kMissingEngine; }, 5000));
    // The connection was made before restore, so a single entry shows that restore announced no
    // status of its own and that the probe reported once.
    EXPECT_EQ(statuses, QStringList{Texts::kMissingEngine});
}

TEST_F(Startup, ASavedDumpIsInspectedBesideTheProbe) {
    // One script serves both child processes: the second argument tells the probe, which gets a
    // native line, from the inspection, which gets one tab-separated row per game.
    installInterpreter("case \"$2\" in\n"
                       "--native-status) printf 'native\\t/engine\\n' ;;\n"
                       "*) printf 'f1\\tx\\tyes\\nf2\\tx\\tyes\\nf3\\tx\\tyes\\n' ;;\n"
                       "esac\n");
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + root.path().toUtf8());
    model().restore();
    EXPECT_EQ(model().dumpPath(), root.path());
    // The two processes can end in either order, so each result has its own wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status() == Texts::kChooseGame; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().nativeReady(); }, 5000));
    EXPECT_TRUE(alerts->shown.isEmpty());
}

// The probe answers first; the inspection that ends later finds every game
// and must not hide that the engine is missing. Its last line has no line
// feed, so it arrives together with the inspection's end.
TEST_F(Startup, AMissingEngineOutlastsTheDumpVerdict) {
    installInterpreter("case \"$2\" in\n"
                       "--native-status) exit 0 ;;\n"
                       "*) sleep 0.3; printf 'f1\\tx\\tyes\\nf2\\tx\\tyes\\nf3\\tx\\tyes' ;;\n"
                       "esac\n");
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + root.path().toUtf8());
    model().restore();
    // The f3 row is released only when the inspection ends, so after this wait its result is in
    // and the status below has withstood it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().games().constLast().available; }, 5000));
    EXPECT_EQ(model().status(), Texts::kMissingEngine);
}

TEST_F(Startup, ARememberedFolderThatIsGoneIsNamed) {
    installInterpreter("case \"$2\" in\n"
                       "--native-status) printf 'native\\t/engine\\n' ;;\n"
                       "esac\n");
    const QString gone = path(QStringLiteral("Renamed Collection"));
    // The desktop's bookmarks find no folder that is not there.
    platform.bookmarks = std::make_shared<PathBookmarks>();
    // The plain path is saved beside the bookmark. The bookmark yields no folder, so dumpPath
    // stays empty, yet the status can still name what is gone.
    platform.defaults->setValue(Texts::kDumpBookmark, gone.toUtf8());
    platform.defaults->setValue(Texts::kDumpPath, gone);
    model().restore();
    EXPECT_FALSE(model().dumpPath());
    EXPECT_EQ(model().status(), Texts::kDumpGone.arg(gone));

    // A bookmark that still resolves to the old place says the same.
    resetModel();
    platform.bookmarks = bookmarks;
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + gone.toUtf8());
    model().restore();
    EXPECT_EQ(model().dumpPath(), gone);
    EXPECT_EQ(model().status(), Texts::kDumpGone.arg(gone));
}

// A folder the launcher cannot list is not called the wrong dump: the
// inspection would find no game in it.
TEST_F(Startup, AnUnreadableGameFolderIsNotCalledTheWrongDump) {
    installInterpreter("case \"$2\" in\n"
                       "--native-status) printf 'native\\t/engine\\n' ;;\n"
                       "*) printf 'f1\\tx\\tno\\nf2\\tx\\tno\\nf3\\tx\\tno' ;;\n"
                       "esac\n");
    // A file where the folder was: nothing to list, for every user.
    const QString file = path(QStringLiteral("Collection.zip"));
    writeFile(file, "PK");
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + file.toUtf8());
    model().restore();
    // Read without a wait: no event loop has run since restore, so the script's "no" rows cannot
    // have played a part.
    EXPECT_EQ(model().status(), Texts::kDumpUnreadable.arg(file));

    if (::geteuid() == 0) {
        return; // root lists every folder
    }
    const QString locked = path(QStringLiteral("Locked"));
    ASSERT_TRUE(QDir().mkpath(locked));
    // An empty permission set takes the owner's own access away too: the folder exists but cannot
    // be listed.
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
    resetModel();
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + locked.toUtf8());
    model().restore();
    EXPECT_EQ(model().status(), Texts::kDumpUnreadable.arg(locked));
    // Gives the owner access again so that cleanup can list and remove the folder.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(AppUpdate, BusyFromTheCheckUntilTheAnswer) {
    // A launcher folder the update could replace: nothing but the game blocks.
    QTemporaryDir parent;
    const QString installed = parent.filePath(QStringLiteral("TobinVarrowCollection"));
    ASSERT_TRUE(QDir().mkpath(installed));
    for (const QString& name : {QStringLiteral("Info.json"), QStringLiteral("TobinVarrowCollection")}) {
        QFile file(installed + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    UpdateEnvironment environment;
    environment.bundleFolder = installed;
    AppUpdateModel updates{environment};
    std::function<void()> answer;
    int checks = 0;
    // The stub keeps the callback instead of answering, which holds the model in its busy state
    // until the test calls answer. The callback is copied into the closure because the parameter
    // ends with this call.
    updates.setFeed([&](const QString&, QObject*, std::function<void(UpdateCheck)> answered) {
        ++checks;
        answer = [answered] { answered(UpdateAnswer::Current{QStringLiteral("1.0")}); };
    });
    updates.check();
    EXPECT_TRUE(updates.busy());
    // A second check while the first is unanswered must not reach the feed; the count of 1 at the
    // end proves it.
    updates.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(answer); }, 5000));
    EXPECT_TRUE(updates.busy());
    answer();
    EXPECT_FALSE(updates.busy());
    EXPECT_EQ(checks, 1);

    EXPECT_FALSE(updates.installBlock());
    // The reason is asked for when installBlock is called, so a hook set later changes the answer
    // of the same model.
    updates.blockReason = [] { return std::optional<QString>(Texts::kStopGameBeforeUpdate); };
    EXPECT_EQ(updates.installBlock(), Texts::kStopGameBeforeUpdate);
}

} // namespace
} // namespace LauncherTest
