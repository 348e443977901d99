/*
 * Checks how the launcher's model decides whether this computer can run the game, and how it
 * offers to install a missing translation layer. Tests set the fake machine's facts and queue
 * alert answers, call the model, then read its status and what the fake alerts, clipboard and
 * privileged runner recorded. An installation ends through the runner's done callback, after which
 * the model looks at the machine again and does not rely on the exit status. Tests that replace
 * platform settings call resetModel() when the model has to start from them.
 */
#include "fake_platform.h"
#include "texts.h"

namespace LauncherTest {
namespace {

TEST(SimulateMissing, OnlyTheExactPieceCounts) {
    // The value is split at commas and a piece must match exactly, without trimming or case
    // folding: "dump,rosetta,,x" has one matching piece, while " rosetta" has none.
    const std::pair<const char*, bool> cases[] = {
        {"", false},         {"rosetta", true},   {"dump,rosetta,,x", true}, {",rosetta,", true},
        {"Rosetta", false},  {" rosetta", false}, {"rosetta ", false},       {"rosetta2", false},
    };
    for (const auto& [value, on] : cases) {
        EXPECT_EQ(SimulateMissingRosetta(QString::fromLatin1(value)), on) << value;
    }
}

using Checks = LauncherFixture;

TEST_F(Checks, RuntimeCheckTable) {
    struct Case {
        bool os, machine, translation, simulate;
        std::optional<QString> block;
        bool missing;
    };
    // The system is judged before the machine, and the machine before the translation layer. The
    // first row fails on all of them yet reports only the system, with nothing marked missing. In
    // the last row simulation overrides a layer that is present.
    const Case cases[] = {
        {false, true, false, true, Texts::kNeedsNewerOs, false},
        {true, false, false, true, Texts::kNeedsMachine, false},
        {true, true, true, false, std::nullopt, false},
        {true, true, false, false, Texts::kRosettaBlock, true},
        {true, true, true, true, Texts::kRosettaBlock, true},
    };
    for (const Case& c : cases) {
        machine->os = c.os;
        machine->machine = c.machine;
        machine->translation = c.translation;
        platform.simulateMissingRosetta = c.simulate;
        // A new model for each row, so no block carries over from the row before.
        resetModel();
        model().checkRuntime();
        EXPECT_EQ(model().runtimeBlock(), c.block);
        EXPECT_EQ(model().rosettaMissing(), c.missing);
    }
}

TEST_F(Checks, APresentTranslationLayerResetsAnEarlierRosettaStatus) {
    model().setStatus(Texts::kRosettaDeclined);
    model().checkRuntime();
    EXPECT_EQ(model().status(), Texts::kChooseDumpFolder);

    // With a dump adopted, the reset status asks for the next step, the game, instead of the dump
    // folder.
    model().adoptDump(path(QStringLiteral(".")), false);
    model().setStatus(Texts::kRosettaDeclined);
    model().checkRuntime();
    EXPECT_EQ(model().status(), Texts::kChooseGame);

    // Only a status left by the offer is replaced; an unrelated one survives the check.
    model().setStatus(QStringLiteral("Something else."));
    model().checkRuntime();
    EXPECT_EQ(model().status(), "Something else.");
}

TEST_F(Checks, OfferIsShownOncePerLaunch) {
    machine->translation = false;
    // Answers are positions in the alert's button list: 0 installs, 1 copies the command, 2 is not
    // now.
    alerts->answers = {2};
    model().offerRosetta();
    ASSERT_EQ(alerts->shown.size(), 1);
    EXPECT_EQ(alerts->shown[0].message, Texts::kRosettaNeeded);
    EXPECT_TRUE(alerts->shown[0].informative.endsWith(
        QStringLiteral("Terminal:\n\n") + Texts::kRosettaInstallCommand));
    EXPECT_EQ(alerts->shown[0].buttons,
              (QStringList{Texts::kInstallRosetta, Texts::kCopyCommand, Texts::kNotNow}));
    EXPECT_EQ(model().status(), Texts::kRosettaDeclined);

    model().offerRosetta();
    EXPECT_EQ(alerts->shown.size(), 1);
}

TEST_F(Checks, CopyCommandFromTheOffer) {
    machine->translation = false;
    alerts->answers = {1};
    model().offerRosetta();
    EXPECT_EQ(clipboard->text, Texts::kRosettaInstallCommand);
    EXPECT_EQ(model().status(), Texts::kRosettaCopied);
}

TEST_F(Checks, SimulatedInstallationLiftsTheBlock) {
    platform.simulateMissingRosetta = true;
    model().offerRosetta();
    EXPECT_EQ(model().status(), Texts::kRosettaInstalling);
    EXPECT_TRUE(model().installingRosetta());
    EXPECT_TRUE(model().runtimeBlock());
    // The simulated installation must not start the privileged program.
    EXPECT_TRUE(privileged->program.isEmpty());

    // The simulated installation finishes later, so the event loop has to run; until then the
    // block stays.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().installingRosetta(); }, 5000));
    EXPECT_EQ(model().status(), Texts::kRosettaInstalledNoDump);
    EXPECT_FALSE(model().runtimeBlock());
    EXPECT_FALSE(model().rosettaMissing());
}

TEST_F(Checks, InstallerRunsTheFixedScriptAndOnlyAFreshCheckDecides) {
    machine->translation = false;
    model().checkRuntime();
    model().installRosetta();
    // The fake runner only records the program and its arguments, so nothing is installed here.
    EXPECT_EQ(privileged->program, "/usr/bin/osascript");
    EXPECT_EQ(privileged->arguments,
              (QStringList{"-e", "do shell script \"/usr/sbin/softwareupdate --install-rosetta "
                                 "--agree-to-license\" with administrator privileges"}));

    struct Case {
        const char* output;
        bool alert;
        const char* informativeStart;
    };
    // A cancelled prompt brings no alert. Blank output leaves just the Terminal hint, and " boom
    // \n" is trimmed and put before the hint.
    const Case cases[] = {
        {"execution error: User canceled. (-128)", false, ""},
        {"  \n", true, "You can run this command in Terminal instead:\n\n"},
        {" boom \n", true, "boom\n\nYou can run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        alerts->shown.clear();
        alerts->answers = {0};
        clipboard->text.clear();
        // Exit status 0 with the layer still absent counts as missing.
        privileged->done(0, QString::fromLatin1(c.output));
        EXPECT_EQ(model().status(), Texts::kRosettaStillMissing);
        EXPECT_FALSE(model().installingRosetta());
        ASSERT_EQ(alerts->shown.size(), c.alert ? 1 : 0);
        if (c.alert) {
            EXPECT_EQ(alerts->shown[0].message, Texts::kRosettaFailed);
            EXPECT_TRUE(alerts->shown[0].informative.startsWith(QLatin1String(c.informativeStart)));
            EXPECT_EQ(clipboard->text, Texts::kRosettaInstallCommand);
        }
    }

    // Installed meanwhile: the exit status does not matter.
    machine->translation = true;
    // Adopting a dump first selects the installed message for that state, unlike the simulated run
    // above, which has no dump.
    model().adoptDump(path(QStringLiteral(".")), false);
    alerts->shown.clear();
    privileged->done(1, QStringLiteral("failed"));
    EXPECT_EQ(model().status(), Texts::kRosettaInstalledDump);
    EXPECT_TRUE(alerts->shown.isEmpty());
}

TEST_F(Checks, AnInstallerThatCannotStartShowsItsError) {
    machine->translation = false;
    // A runner that starts a real process replaces the fake, and the model is rebuilt to use it.
    platform.privileged = std::make_shared<ProcessPrivilegedRunner>();
    resetModel();
    model().checkRuntime();
    model().installRosetta();
    // No such tool here: the failure alert carries the system's description.
    ASSERT_EQ(alerts->shown.size(), 1);
    EXPECT_EQ(alerts->shown[0].message, Texts::kRosettaFailed);
    // Text ahead of the hint shows that the start error reached the alert.
    EXPECT_FALSE(alerts->shown[0].informative.startsWith(Texts::kRosettaTerminalHint));
    EXPECT_FALSE(model().installingRosetta());
}

} // namespace
} // namespace LauncherTest
