#include "app_update_model.h"
#include "fake_platform.h"
#include "texts.h"

namespace LauncherTest {
namespace {

using Startup = LauncherFixture;

TEST_F(Startup, FirstStartLeavesDefaultsThenTheProbeReportsAMissingEngine) {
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
    EXPECT_EQ(statuses, QStringList{Texts::kMissingEngine});
}

TEST_F(Startup, ASavedDumpIsInspectedBesideTheProbe) {
    installInterpreter("case \"$2\" in\n"
                       "--native-status) printf 'native\\t/engine\\n' ;;\n"
                       "*) printf 'f1\\tx\\tyes\\nf2\\tx\\tyes\\nf3\\tx\\tyes\\n' ;;\n"
                       "esac\n");
    platform.defaults->setValue(Texts::kDumpBookmark, QByteArray("scoped:") + root.path().toUtf8());
    model().restore();
    EXPECT_EQ(model().dumpPath(), root.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().status() == Texts::kChooseGame; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().nativeReady(); }, 5000));
    EXPECT_TRUE(alerts->shown.isEmpty());
}

TEST(AppUpdate, BusyFromTheCheckUntilTheAnswer) {
    AppUpdateModel updates;
    std::function<void()> answer;
    int checks = 0;
    updates.setFeed([&](const QString&, QObject*, std::function<void(UpdateCheck)> answered) {
        ++checks;
        answer = [answered] { answered(UpdateAnswer::Current{QStringLiteral("1.0")}); };
    });
    updates.check();
    EXPECT_TRUE(updates.busy());
    updates.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(answer); }, 5000));
    EXPECT_TRUE(updates.busy());
    answer();
    EXPECT_FALSE(updates.busy());
    EXPECT_EQ(checks, 1);

    EXPECT_FALSE(updates.installBlock());
    updates.blockReason = [] { return std::optional<QString>(Texts::kStopGameBeforeUpdate); };
    EXPECT_EQ(updates.installBlock(), Texts::kStopGameBeforeUpdate);
}

} // namespace
} // namespace LauncherTest
