#include <functional>

#include "fake_platform.h"
#include "texts.h"

namespace LauncherTest {
namespace {

class Folders : public LauncherFixture {
protected:
    void SetUp() override {
        // Must be called by hand, as GoogleTest calls just the override; it points the bundle at
        // the folder that installInterpreter() fills.
        LauncherFixture::SetUp();
        // An inspection that reports nothing, so that only folders matter.
        installInterpreter("exit 0\n");
    }

    // Makes a new folder on each call, tree0 and then tree1 and so on, so that trees do not mix.
    // The files hold just "x": what counts is their names.
    QString tree(const QStringList& files) {
        const QString base = path(QStringLiteral("tree%1").arg(trees_++));
        QDir().mkpath(base);
        for (const QString& file : files) {
            writeFile(base + u'/' + file, "x");
        }
        return base;
    }

    // Runs `action` and waits for the inspection it starts to end.
    template <class Action>
    void inspecting(Action action) {
        // The placeholder makes the end visible even if the inspection leaves the same status as
        // before. The action must not set another status before the inspection ends, or the wait
        // is over early.
        const QString pending = QStringLiteral("pending");
        model().setStatus(pending);
        action();
        EXPECT_TRUE(QTest::qWaitFor([&] { return model().status() != pending; }, 5000));
    }

    int trees_ = 0;
};

TEST_F(Folders, ResolveNarrowsToTheFolderHoldingTheGame) {
    struct Case {
        QStringList files;
        QString expected; // relative to the tree
    };
    // eboot.bin at the top wins over a subfolder. Otherwise uroot is taken even beside a rival,
    // and a lone other subfolder is taken even if hidden, but two equal ones leave the folder as
    // chosen.
    const Case cases[] = {
        {{"eboot.bin", "uroot/eboot.bin"}, ""},
        {{"Game/eboot.bin", "notes.txt"}, "/Game"},
        {{"Game/eboot.bin", "Other/eboot.bin"}, ""},
        {{"uroot/eboot.bin", "Other/eboot.bin"}, "/uroot"},
        {{".hidden/eboot.bin"}, "/.hidden"},
        {{"notes.txt"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.join(u' ').toStdString());
        const QString base = tree(c.files);
        EXPECT_EQ(LauncherModel::resolveFolder(base), base + c.expected);
    }
    const QString missing = path(QStringLiteral("missing"));
    EXPECT_EQ(LauncherModel::resolveFolder(missing), missing);
}

TEST_F(Folders, ChooseDumpStoresTheChosenFolderAndWarnsWithoutEboot) {
    // Two candidates, so the folder resolves to itself and has no eboot.bin at its top, which
    // brings the warning.
    const QString chosen = tree({"Game/eboot.bin", "Other/eboot.bin"});
    panel->answer = chosen;
    // Sets the ignore flag, so that its being off below shows that choosing a dump resets it.
    model().clearUpdate();
    ASSERT_TRUE(model().ignoredUpdate());
    inspecting([&] { model().chooseDump(); });

    EXPECT_EQ(model().dumpPath(), chosen);
    EXPECT_FALSE(model().ignoredUpdate());
    // The warning does not refuse: the folder is adopted and stored all the same.
    ASSERT_EQ(alerts->shown.size(), 1);
    EXPECT_EQ(alerts->shown[0].message, Texts::kNotTheDump);
    EXPECT_EQ(panel->messages, QStringList{Texts::kChooseDumpMessage});
    EXPECT_EQ(platform.defaults->value(Texts::kDumpBookmark).toByteArray(), "scoped:" + chosen.toUtf8());
    EXPECT_EQ(platform.defaults->value(Texts::kDumpPath).toString(), chosen);
    // The interpreter exits without output, and an inspection that reports nothing ends in this
    // status.
    EXPECT_EQ(model().status(), Texts::kNotCollectionDump);
}

// Each panel is titled as its folder row, says what the folder must hold,
// and starts in the folder chosen last for it; the update's panel starts in
// the game's folder until an update folder is chosen, and again once it is
// cleared.
TEST_F(Folders, PanelsStartInTheFolderChosenLast) {
    const QString dump = tree({"uroot/eboot.bin"});
    const QString update = tree({"eboot.bin", "sce_sys/param.sfo"});
    auto lastRequest = [&] { return panel->requests.constLast(); };

    // With no answer set the panel is cancelled, so these first calls record requests but store no
    // folder for the next panel to start in.
    model().chooseDump();
    ASSERT_EQ(panel->requests.size(), 1);
    EXPECT_EQ(lastRequest().title, QStringLiteral("Game folder"));
    EXPECT_EQ(lastRequest().prompt, QStringLiteral("Choose"));
    EXPECT_EQ(lastRequest().message,
              QStringLiteral("Choose the Tobin Varrow Collection folder you own. It needs eboot.bin and sce_sys."));
    EXPECT_FALSE(lastRequest().startFolder);
    model().chooseUpdate();
    EXPECT_EQ(lastRequest().title, QStringLiteral("Update folder (optional)"));
    EXPECT_EQ(lastRequest().message,
              QStringLiteral("Choose the extracted update 1.02 folder, only if it is dumped apart from the game."));
    EXPECT_FALSE(lastRequest().startFolder);

    panel->answer = dump;
    inspecting([&] { model().chooseDump(); });
    // From here a panel opened again is cancelled: it records where it would start and changes
    // nothing.
    panel->answer.reset();
    // The cases share one model and run in order, each starting from the folders that the one
    // before left.
    const struct {
        const char* name;
        std::function<void()> action;
        QString start;
    } cases[] = {
        // The folder as chosen, not the one it resolved to.
        {"the game's panel again", [&] { model().chooseDump(); }, dump},
        {"the update's panel without an update", [&] { model().chooseUpdate(); }, dump},
        {"the update's panel after one was chosen",
         [&] {
             panel->answer = update;
             inspecting([&] { model().chooseUpdate(); });
             panel->answer.reset();
             model().chooseUpdate();
         },
         update},
        {"the game's panel after an update was chosen", [&] { model().chooseDump(); }, dump},
        {"the update's panel after it was cleared",
         [&] {
             inspecting([&] { model().clearUpdate(); });
             model().chooseUpdate();
         },
         dump},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.action();
        EXPECT_EQ(lastRequest().startFolder.value_or(QString()), c.start);
    }

    // The bookmark leads; the stored path stands in when it cannot be
    // resolved.
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("plain:/from/the/bookmark"));
    platform.defaults->setValue(Texts::kDumpPath, QStringLiteral("/from/the/path"));
    model().chooseDump();
    EXPECT_EQ(lastRequest().startFolder.value_or(QString()), QStringLiteral("/from/the/bookmark"));
    // Without a colon the fake cannot resolve it.
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("unresolvable"));
    model().chooseDump();
    EXPECT_EQ(lastRequest().startFolder.value_or(QString()), QStringLiteral("/from/the/path"));
}

TEST_F(Folders, ChooseDumpCancelledChangesNothing) {
    model().chooseDump();
    EXPECT_FALSE(model().dumpPath());
    EXPECT_FALSE(platform.defaults->value(Texts::kDumpBookmark).isValid());
    EXPECT_EQ(model().status(), Texts::kChooseDumpFolder);
}

TEST_F(Folders, BookmarksStoreTheChosenFolderNotTheResolvedOne) {
    const QString chosen = tree({"uroot/eboot.bin"});
    // The request with scope fails, so the model has to ask again without it; the "plain:" tag
    // below shows that it did.
    bookmarks->scopedCreates = false;
    panel->answer = chosen;
    inspecting([&] { model().chooseDump(); });
    EXPECT_EQ(model().dumpPath(), chosen + QStringLiteral("/uroot"));
    EXPECT_TRUE(alerts->shown.isEmpty());
    EXPECT_EQ(platform.defaults->value(Texts::kDumpBookmark).toByteArray(), "plain:" + chosen.toUtf8());

    // Choosing the parent of the resolved dump as the update is not refused.
    panel->answer = chosen;
    // The picked folder differs from the dump path, which is its uroot, yet both paths end up at
    // uroot.
    inspecting([&] { model().chooseUpdate(); });
    EXPECT_EQ(model().updatePath(), chosen + QStringLiteral("/uroot"));
}

TEST_F(Folders, ChooseUpdateRules) {
    const QString dump = tree({"eboot.bin"});
    model().adoptDump(dump, false);

    // The same folder spelled differently, so comparing the plain strings would miss it.
    panel->answer = dump + QStringLiteral("/.");
    model().chooseUpdate();
    ASSERT_EQ(alerts->shown.size(), 1);
    EXPECT_EQ(alerts->shown[0].message, Texts::kUpdateIsDump);
    EXPECT_FALSE(model().updatePath());
    EXPECT_FALSE(platform.defaults->value(Texts::kUpdatePath).isValid());

    // eboot.bin without sce_sys/param.sfo brings a warning, but the folder is adopted.
    const QString incomplete = tree({"eboot.bin"});
    panel->answer = incomplete;
    inspecting([&] { model().chooseUpdate(); });
    ASSERT_EQ(alerts->shown.size(), 2);
    EXPECT_EQ(alerts->shown[1].message, Texts::kNotAnUpdate);
    EXPECT_EQ(model().updatePath(), incomplete);

    const QString update = tree({"eboot.bin", "sce_sys/param.sfo"});
    panel->answer = update;
    // The inspection before left its own record, and recorded() gives nothing when there are two.
    clearRecords();
    inspecting([&] { model().chooseUpdate(); });
    EXPECT_EQ(alerts->shown.size(), 2);
    EXPECT_EQ(model().updatePath(), update);
    EXPECT_EQ(platform.defaults->value(Texts::kUpdatePath).toString(), update);
    // The first recorded argument is the script's path, hence mid(1).
    EXPECT_EQ(recorded(QStringLiteral("args")).mid(1),
              (QStringList{"--inspect", "--dump", dump, "--update", update}));

    clearRecords();
    inspecting([&] { model().clearUpdate(); });
    EXPECT_EQ(recorded(QStringLiteral("args")).mid(1), (QStringList{"--inspect", "--dump", dump}));
    EXPECT_FALSE(model().updatePath());
    EXPECT_FALSE(model().updateURL());
    EXPECT_TRUE(model().ignoredUpdate());
    // Both keys go, so that a later start has neither to restore from.
    EXPECT_FALSE(platform.defaults->value(Texts::kUpdateBookmark).isValid());
    EXPECT_FALSE(platform.defaults->value(Texts::kUpdatePath).isValid());
}

TEST_F(Folders, StartUpRestoresFoldersFromBookmarksSilently) {
    // Holds no eboot.bin: chosen in the panel it would bring a warning, restored it must not.
    const QString dump = tree({"notes.txt"});
    const QString update = tree({"uroot/eboot.bin"});
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + dump.toUtf8());
    platform.defaults->setValue(Texts::kUpdateBookmark, QByteArray("plain:") + update.toUtf8());
    // Only resolvable without the scope option: still restored.
    bookmarks->scopedResolves = false;
    model().restoreFolders();
    EXPECT_EQ(model().dumpPath(), dump);
    // The bookmark holds the folder as chosen; restoring narrows it to uroot again.
    EXPECT_EQ(model().updatePath(), update + QStringLiteral("/uroot"));
    EXPECT_TRUE(alerts->shown.isEmpty());

    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("unresolvable"));
    // The defaults outlive the model, so the new one starts from the bookmark just written.
    resetModel();
    model().restoreFolders();
    EXPECT_FALSE(model().dumpPath());
}

TEST_F(Folders, OpenSaveFolderCreatesIt) {
    model().openSaveFolder();
    EXPECT_TRUE(QFileInfo(supportFile(Texts::kSavesFolder)).isDir());
    EXPECT_EQ(workspace->opened, QStringList{supportFile(Texts::kSavesFolder)});
}

TEST_F(Folders, OpenSaveFolderSaysWhenNothingCanShowIt) {
    const QString before = model().status();
    model().openSaveFolder();
    EXPECT_EQ(model().status(), before);

    // The fake now reports failure, and the status has to name the folder that could not be shown.
    workspace->opens = false;
    model().openSaveFolder();
    EXPECT_EQ(model().status(), Texts::kNoFolderOpener.arg(supportFile(Texts::kSavesFolder)));
}

} // namespace
} // namespace LauncherTest
