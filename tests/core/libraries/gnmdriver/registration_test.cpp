/*
 * Checks what the driver's start-up registration leaves in process-wide state: symbols in the
 * loader's tables, the command processor and presenter in the driver's globals, and the pointers
 * handed to video out. A test picks a presenter factory if it needs one, calls Register, then
 * looks symbols up or works through the new objects. The factory has to be set first, since
 * registration is what calls it. Registering twice in one test shows how old objects are ended and
 * replaced. Logging and statistics presenters stand in for a real one and make the order of events
 * and the wiring visible.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "core/libraries/gnmdriver/registration.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "liverpool_test_support.h"
#include "video_out_fixture.h"

namespace {

namespace Gnm = Libraries::GnmDriver;
namespace Loader = Core::Loader;
using AmdGpu::PM4ItOpcode;

// Start-up's objects go in the reverse order of their making, as a repeated
// registration would take them.
class RegistrationFixture : public testing::Test {
protected:
    void SetUp() override {
        // A static local runs its initialiser once, so guest memory is mapped by the first test of
        // the process and the later ones reuse the result.
        static const bool mapped = Host::MapGuestMemory();
        ASSERT_TRUE(mapped);
    }
    void TearDown() override {
        Libraries::VideoOut::driver.reset();
        // The presenter has to go before the command processor: the destructor of
        // LoggedPresenter's presenter still sends it a command.
        Gnm::presenter.reset();
        Gnm::liverpool.reset();
        // The factory is global; left set, it would build this test's kind of presenter in the
        // next test.
        Gnm::SetPresenterFactory(nullptr);
    }
    // The resolver lives only for this call. Tests look symbols up afterwards through the loader's
    // free functions, which take no resolver.
    static void Register() {
        Loader::SymbolsResolver resolver;
        Gnm::RegisterLib(&resolver);
    }
};

TEST_F(RegistrationFixture, EveryLibraryGetsItsEntryPoints) {
    // The counts add up to 238 + 1 + 2 + 2 + 8 + 1 + 2 = 254, the total checked below, so a symbol
    // that landed in a library not listed here would show as well.
    const std::vector<std::pair<std::string, u32>> libraries{
        {"libSceGnmDriver", 238},
        {"libSceGnmDebugModuleReset", 1},
        {"libSceGnmDebugReset", 2},
        {"libSceGnmDriverCompat", 2},
        {"libSceGnmDriverResourceRegistration", 8},
        {"libSceGnmGetGpuCoreClockFrequency", 1},
        {"libSceGnmWaitFreeSubmit", 2}};
    // Counts are compared as differences, so symbols that were in the tables before this
    // registration do not matter.
    std::vector<u32> before;
    for (const auto& [library, count] : libraries) {
        before.push_back(Loader::SymbolCount(library));
    }
    const u32 total_before = Loader::SymbolCount();
    Register();
    EXPECT_EQ(Loader::SymbolCount() - total_before, 254u);
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        EXPECT_EQ(Loader::SymbolCount(libraries[i].first) - before[i], libraries[i].second)
            << libraries[i].first;
    }

    // Identifiers shared by two libraries name one function.
    for (const auto& [nid, library] : {std::pair{"Fwvh++m9IQI", "libSceGnmGetGpuCoreClockFrequency"},
                                       std::pair{"R3TYO7Tdv5o", "libSceGnmWaitFreeSubmit"},
                                       std::pair{"ut57TBmRQN0", "libSceGnmWaitFreeSubmit"}}) {
        const u64 address = Loader::ResolveLibrarySymbol("libSceGnmDriver", nid);
        // Without this check, two failed lookups that both gave 0 would pass as the same function.
        EXPECT_NE(address, 0u) << nid;
        EXPECT_EQ(Loader::ResolveLibrarySymbol(library, nid), address) << nid;
    }
    EXPECT_EQ(Loader::ResolveSymbol("b0xyllnVY-I"), reinterpret_cast<u64>(Gnm::sceGnmAddEqEvent));
    EXPECT_EQ(Loader::ResolveLibrarySymbol("libSceGnmDriverCompat", "jajhf-Gi3AI"),
              reinterpret_cast<u64>(Gnm::sceGnmDrawInitToDefaultContextStateInternalSize));

    // Start-up hands video out the objects it made.
    const Libraries::VideoOut::Services& services = Libraries::VideoOut::GetServices();
    EXPECT_EQ(services.liverpool, Gnm::liverpool.get());
    EXPECT_EQ(services.presenter, Gnm::presenter.get());
    // The two comparisons above would also hold for null pointers, so the command processor is
    // checked for being there at all.
    EXPECT_NE(Gnm::liverpool, nullptr);
}

TEST_F(RegistrationFixture, EntryPointsTheSystemDoesNotProvideGiveTheirFixedAnswers) {
    Register();
    // Lookup goes by nid alone; the function name only labels a failure. The result is unsigned so
    // that error codes with the top bit set compare as plain bit patterns.
    struct Case {
        const char* nid;
        const char* function;
        u32 result;
    };
    for (const Case& c : {Case{"Fwvh++m9IQI", "sceGnmGetGpuCoreClockFrequency", 800'000'000},
                          Case{"FFVZcCu3zWU", "sceGnmGetOffChipTessellationBufferSize", 0x800000},
                          Case{"bSJFzejYrJI", "sceGnmGetDbgGcHandle", 0xFFFFFFFF},
                          Case{"d88anrgNoKY", "sceGnmDriverTriggerCapture", 0x80D15001},
                          Case{"u9YKpRRHe-M", "sceRazorCaptureImmediate", 0x80D1500F},
                          Case{"iCO804ZgzdA", "sceGnmValidateCommandBuffers", 0x80D13FFF},
                          Case{"ODEeJ1GfDtE", "sceGnmDriverInternalRetrieveGnmInterface", 0x80000000},
                          Case{"X6yCBYPP7HA", "sceGnmSqttInit", 0x8EEE00FF},
                          Case{"RNPAItiMLIg", "sceGnmDebugReset", 0x8EEE00FF},
                          Case{"TLV4mswiZ4A", "sceGnmDriverCaptureInProgress", 0},
                          Case{"Bj0GWi1jWcM", "Func_063D065A2D6359C3", 0},
                          Case{"gObODli-OH8", "sceGnmRequestFlipAndSubmitDone", 0}}) {
        const auto function = reinterpret_cast<u32 (*)()>(Loader::ResolveSymbol(c.nid));
        // ASSERT rather than EXPECT: the next line calls through this pointer.
        ASSERT_NE(function, nullptr) << c.function;
        EXPECT_EQ(function(), c.result) << c.function;
    }
    // Entry points that answer nothing still run.
    for (const char* nid : {"QLdG7G-PBZo", "iBt3Oe00Kvc"}) {
        const auto function = reinterpret_cast<void (*)()>(Loader::ResolveSymbol(nid));
        ASSERT_NE(function, nullptr) << nid;
        // There is no result to compare; returning from the call is the whole check.
        function();
    }
}

// The lock is bound by start-up alone: each frame that ends with work in
// flight holds the next until the GPU-idle interrupt.
TEST_F(RegistrationFixture, TheSubmissionLockCyclesOverThreeFrames) {
    Register();
    LiverpoolTest::Stream stream;
    stream.Packet(PM4ItOpcode::Nop, {0});
    const auto guest = stream.ToGuest();
    const u32* dcb[] = {guest.data()};
    // Sizes are given in bytes, not in dwords, hence size_bytes.
    u32 sizes[] = {static_cast<u32>(guest.size_bytes())};
    VideoOutTest::GpuGate gate;
    for (int frame = 0; frame < 3; ++frame) {
        // The gate closes before the submission. With the GPU running, the work could finish
        // before the frame ends, and the lock would not be seen set.
        gate.Close(*Gnm::liverpool);
        ASSERT_EQ(Gnm::sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), 0);
        ASSERT_EQ(Gnm::sceGnmSubmitDone(), 0);
        EXPECT_EQ(Gnm::sceGnmAreSubmitsAllowed(), 0) << "frame " << frame;
        gate.Open();
        // The lock is cleared from another thread some time after the gate opens, so the state is
        // polled. Waiting here also keeps the next round from submitting into a lock that is still
        // set.
        EXPECT_TRUE(LiverpoolTest::WaitFor([] { return Gnm::sceGnmAreSubmitsAllowed() == 1; }))
            << "frame " << frame;
    }
}

// Presenters that note their making and their end; at its end a presenter
// still needs the command processor it was made for.
struct PresenterLog {
    // Guards events, which is written both by the thread that registers and by the GPU thread.
    std::mutex mutex;
    std::vector<std::string> events;
    int made = 0;

    void Note(std::string event) {
        std::scoped_lock lock{mutex};
        events.push_back(std::move(event));
    }
};
// Make is static and has no state of its own, so it counts and logs in a global. Numbers run on
// from the first presenter made in the process.
PresenterLog g_log;

struct LoggedPresenter {
    static std::unique_ptr<Libraries::VideoOut::FramePresenter> Make(Frontend::WindowSDL*,
                                                                     AmdGpu::Liverpool* liverpool) {
        const int number = ++g_log.made;
        g_log.Note("made " + std::to_string(number));
        return std::make_unique<Presenter>(number, liverpool);
    }

    class Presenter final : public Libraries::VideoOut::NullPresenter {
    public:
        Presenter(int number_, AmdGpu::Liverpool* liverpool_)
            : number{number_}, liverpool{liverpool_} {}
        // The command reads number through this, so the destructor relies on SendCommand<true>
        // returning only after the command has run. The command processor must still exist at this
        // point.
        ~Presenter() override {
            liverpool->SendCommand<true>(
                [this] { g_log.Note("gone " + std::to_string(number) + " on its GPU thread"); });
        }


    private:
        int number;
        AmdGpu::Liverpool* liverpool;
    };
};

// A presenter that has statistics sources of its own.
class SourcesPresenter final : public Libraries::VideoOut::NullPresenter {
public:
    static std::unique_ptr<Libraries::VideoOut::FramePresenter> Make(Frontend::WindowSDL*,
                                                                     AmdGpu::Liverpool*) {
        return std::make_unique<SourcesPresenter>();
    }
    // Points into the presenter itself, so the address is good only while this presenter lives.
    Libraries::VideoOut::FrameStatsSources* StatsSources() override {
        return &sources;
    }
    Libraries::VideoOut::FrameStatsSources sources;
};

// Video out's flip statistics read the sources of the presenter registered
// with it; a presenter without any leaves none behind.
TEST_F(RegistrationFixture, VideoOutReadsThePresentersStatisticsSources) {
    Gnm::SetPresenterFactory(SourcesPresenter::Make);
    Register();
    // The cast holds because the factory set above makes nothing but SourcesPresenter.
    auto* const made = static_cast<SourcesPresenter*>(Gnm::presenter.get());
    EXPECT_EQ(Libraries::VideoOut::GetServices().frame_stats, &made->sources);

    // The second registration replaces the presenter whose sources were handed out. A frame_stats
    // pointer left over would point into an object that is gone.
    Gnm::SetPresenterFactory(nullptr);
    Register();
    EXPECT_EQ(Libraries::VideoOut::GetServices().frame_stats, nullptr);
}

TEST_F(RegistrationFixture, ARepeatedRegistrationEndsThePreviousObjectsBeforeMakingNewOnes) {
    Gnm::SetPresenterFactory(LoggedPresenter::Make);
    Register();
    Loader::SymbolsResolver resolver;
    // The driver's own registration does not make video out's driver, so it is registered here, on
    // top of the first command processor and presenter.
    Libraries::VideoOut::RegisterLib(&resolver);
    // The first command processor goes before the next is made, so the next
    // may stand at its address: a register mark tells them apart.
    constexpr u32 kMarkedRegister = 0x100;
    Gnm::liverpool->SendCommand<true>(
        [] { Gnm::liverpool->register_file.reg_array[kMarkedRegister] = 0xC0FFEEu; });
    ASSERT_NE(Libraries::VideoOut::driver, nullptr);

    Register();
    ASSERT_NE(Gnm::liverpool, nullptr);
    u32 marked = 0;
    // The result is written through a reference to a local and read on the next line, so this too
    // depends on the call waiting for the command.
    Gnm::liverpool->SendCommand<true>(
        [&marked] { marked = Gnm::liverpool->register_file.reg_array[kMarkedRegister]; });
    EXPECT_EQ(marked, 0u) << "a new command processor, not the previous one";
    EXPECT_EQ(Libraries::VideoOut::driver, nullptr)
        << "video out, made last on the previous pair, goes first";
    // The whole list is compared, so order and number both count. There is no "gone 2" yet: the
    // second presenter ends in TearDown, after this check.
    EXPECT_EQ(g_log.events,
              (std::vector<std::string>{"made 1", "gone 1 on its GPU thread", "made 2"}))
        << "the previous presenter lets the window go before the next one takes it";
    EXPECT_EQ(Libraries::VideoOut::GetServices().presenter, Gnm::presenter.get());
}

} // namespace
