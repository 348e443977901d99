/*
 * Builds trophy packs in memory, writes them to a temporary directory and checks what the shim
 * reads, prints and shows from them. MakePack lays out the bytes, SetList passes the file with a
 * mask of earned trophies and returns the printed text, and a stub overlay keeps the popups for
 * inspection. Damaged packs come from the same builder with single bytes patched or the end cut
 * off. The last test needs no pack: it lets SDL write the trophy sound to a file and compares the
 * samples with a formula.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "shim/overlay_interface.h"
#include "shim/quarn_trophies.h"
#include "shim/quarngpu.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Popup {
    QuarnPng::Image picture;
    std::string title, text;
};

class PopupOverlay : public QuarnOverlay::Interface {
public:
    bool CapturesInput() override {
        return false;
    }
    void UpdateTextInput(SDL_Window*) override {}
    bool HandleEvent(const SDL_Event&) override {
        return false;
    }
    void SetTextEntry(bool, std::string_view, std::string_view) override {}
    void BeginChoice(std::string, std::vector<std::string>, std::vector<QuarnPng::Image>, int,
                     int) override {}
    int PollChoice() override {
        return -1;
    }
    void SetMatchLoading(bool, std::string, std::string, std::string, QuarnPng::Image) override {}
    // The one call the stub records; the other overrides do nothing or give neutral answers, such
    // as -1 for no choice.
    void ShowTrophy(QuarnPng::Image picture, std::string title, std::string text) override {
        popups.push_back({std::move(picture), std::move(title), std::move(text)});
    }
    std::vector<Popup> popups;
};

// Appends the lowest bytes of the value, highest first: 0x1F0 in 4 bytes becomes 00 00 01 F0.
void PutBe(std::string& out, u64 value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
    }
}

struct Member {
    std::string name;
    std::string data;
};

// A pack as the console lays it out; the header's count and entry size may lie.
std::string MakePack(const std::vector<Member>& members, u32 count, u32 entry_size, std::size_t cut = 0) {
    // The explicit length keeps the trailing zero byte. The header is 4 + 12 + 4 + 4 + 72 = 96
    // bytes, with the count at offset 16 and the entry size at offset 20, which the patched packs
    // below rely on.
    std::string pack{"\xDC\xA2\x4D\x00", 4};
    pack.append(12, '\0');
    PutBe(pack, count, 4);
    PutBe(pack, entry_size, 4);
    pack.append(72, '\0');
    // Data starts after the real number of entries, whatever count the header claims: two members
    // with 48-byte entries put the first data at 96 + 96 = 192.
    u64 offset = 96 + static_cast<u64>(members.size()) * entry_size;
    for (const auto& member : members) {
        std::string name = member.name.substr(0, 32);
        name.resize(32, '\0');
        pack += name;
        PutBe(pack, offset, 8);
        PutBe(pack, member.data.size(), 8);
        // Name, offset and size take 32 + 8 + 8 = 48 bytes and the rest is padding. An entry size
        // below 48 would wrap this unsigned subtraction, so such a pack has to be patched
        // afterwards.
        pack.append(entry_size - 48, '\0');
        offset += member.data.size();
    }
    for (const auto& member : members) {
        pack += member.data;
    }
    // Zero means the pack stays whole; any other value is its final length in bytes.
    if (cut != 0) {
        pack.resize(cut);
    }
    return pack;
}

class Trophies : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quarn-trophies-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        QuarnOverlay::Install(&overlay);
    }
    void TearDown() override {
        // The shim was handed a pointer to a member of this fixture, so it is taken back before
        // the fixture is destroyed.
        QuarnOverlay::Install(nullptr);
        fs::remove_all(dir);
    }
    std::string PngBytes(const char* size) {
        const fs::path file = dir / "member.png";
        const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=0x336699:s=" +
                                    std::string{size} + ",format=rgb24 -frames:v 1 '" +
                                    file.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in{file, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    fs::path Write(const std::string& name, const std::string& bytes) {
        const fs::path file = dir / name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned.
        std::ofstream{file, std::ios::binary} << bytes;
        return file;
    }
    std::string SetList(const fs::path& pack, s32 game, std::vector<u32> earned = {0, 0, 0, 0}) {
        testing::internal::CaptureStdout();
        quarngpu_trophy_list(pack.c_str(), game, earned.data());
        return testing::internal::GetCapturedStdout();
    }

    fs::path dir;
    PopupOverlay overlay;
};

TEST_F(Trophies, PackReadIdsPicturesAndPopups) {
    const std::string png = PngBytes("6x4");
    const fs::path pack = Write("pack.trp", MakePack({{"TROP001.PNG", png},
                                                      {"TROP000.PNG", png},
                                                      {"TROPCONF.SFM", "config"},
                                                      {"TROP000.png", png}},
                                                     4, 64));
    // The mask sets bit 1 of the first word and bit 0 of the last, which matches no trophy in the
    // pack. The printed line counts both bits, while the list below marks only id 1. Ids come out
    // sorted and once each, though the pack names 001 first and 000 twice.
    EXPECT_EQ(SetList(pack, 2, {0b10, 0, 0, 1}),
              "Trophies: Farrowind 2: The Glass Pass, 2 trophies, 2 earned\n");
    EXPECT_EQ(QuarnTrophies::Ids(), (std::vector<u32>{0, 1}));
    QuarnTrophies::Summary summary = QuarnTrophies::List();
    EXPECT_EQ(summary.title, "Farrowind 2: The Glass Pass");
    EXPECT_EQ(summary.game, 2);
    EXPECT_EQ(summary.earned, (std::vector<bool>{false, true}));

    QuarnPng::Image image;
    ASSERT_TRUE(QuarnTrophies::Picture(0, image));
    EXPECT_EQ(image.width, 6);
    EXPECT_EQ(image.height, 4);
    EXPECT_EQ(image.pixels[0], 0x33);
    EXPECT_FALSE(QuarnTrophies::Picture(5, image));
    // The image still held the 6x4 picture, so a failed lookup must clear it.
    EXPECT_TRUE(image.pixels.empty());

    setenv("QUARN_TROPHY_SOUND", "0", 1);
    quarngpu_trophy_earned(0);
    ASSERT_EQ(overlay.popups.size(), 1u);
    EXPECT_EQ(overlay.popups[0].title, "Trophy earned");
    EXPECT_EQ(overlay.popups[0].text, "Farrowind 2: The Glass Pass\n2 of 2 trophies");
    EXPECT_EQ(overlay.popups[0].picture.width, 6);
    // Four 32-bit words cover ids 0 to 127, so 128 and -1 fall just outside and add no popup.
    quarngpu_trophy_earned(128);
    quarngpu_trophy_earned(-1);
    EXPECT_EQ(overlay.popups.size(), 1u);
    // Id 7 is in range but has no member in the pack: the popup still appears, with an empty
    // picture.
    quarngpu_trophy_earned(7);
    ASSERT_EQ(overlay.popups.size(), 2u);
    EXPECT_TRUE(overlay.popups[1].picture.pixels.empty());

    // The same path again keeps the table, even with the file gone.
    fs::remove(pack);
    EXPECT_EQ(SetList(pack, 4), "Trophies: Farrowind, 2 trophies, 0 earned\n");
    EXPECT_EQ(QuarnTrophies::List().earned, (std::vector<bool>{false, false}));
}

TEST_F(Trophies, MalformedPacksRefused) {
    const std::vector<Member> members = {{"TROP000.PNG", "x"}, {"TROP001.PNG", "y"}};
    // Each case breaks one header rule. Byte 23 is the low byte of the entry size, so 0x2F makes
    // it 47, one short of an entry's fixed fields; 00 00 01 01 makes it 257. The short pack has 95
    // bytes, one less than the header. A count of 4096 must be refused outright, since a table
    // that merely ends early keeps its entries.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"count4096", MakePack(members, 4096, 48)},
        {"size47", MakePack(members, 2, 48).replace(23, 1, 1, '\x2F')},
        {"size257", MakePack({}, 2, 48).replace(20, 4, std::string{"\0\0\x01\x01", 4})},
        {"magic", MakePack(members, 2, 48).replace(0, 1, 1, 'X')},
        {"short", MakePack(members, 2, 48).substr(0, 95)},
        {"empty", MakePack({}, 0, 48)},
    };
    for (const auto& c : cases) {
        const fs::path pack = Write(c.name, c.bytes);
        EXPECT_EQ(SetList(pack, 1), "Trophies: no trophy pack at " + pack.string() +
                                        "\nTrophies: Farrowind: The Salt Crown, 0 trophies, 0 earned\n")
            << c.name;
        EXPECT_TRUE(QuarnTrophies::List().ids.empty()) << c.name;
    }
    const fs::path absent = dir / "absent.trp";
    EXPECT_NE(SetList(absent, 3).find("no trophy pack at " + absent.string()), std::string::npos);
}

TEST_F(Trophies, CutShortTableKeepsWhatWasRead) {
    const std::vector<Member> members = {{"TROP000.PNG", ""}, {"TROP001.PNG", ""}, {"TROP002.PNG", ""}};
    // The cut at 96 + 96 + 20 = 212 bytes leaves two whole entries and 20 bytes of the third. The
    // pack is reported as missing, yet the two entries read before the cut stay.
    const fs::path pack = Write("cut.trp", MakePack(members, 3, 48, 96 + 48 * 2 + 20));
    const std::string printed = SetList(pack, 1);
    EXPECT_NE(printed.find("no trophy pack at " + pack.string()), std::string::npos);
    EXPECT_EQ(QuarnTrophies::Ids(), (std::vector<u32>{0, 1}));
    // Members of size 0 have no picture.
    QuarnPng::Image image;
    EXPECT_FALSE(QuarnTrophies::Picture(0, image));
}

// The chime as SDL's disk audio driver writes it, against the two-note formula.
TEST(TrophyChime, DiskDriverOutputMatchesTheNotes) {
    const fs::path out = fs::temp_directory_path() / ("quarn-chime-" + std::to_string(::getpid()) + ".raw");
    // SDL picks its audio driver during initialisation, so both variables must be set before it.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    testing::internal::CaptureStdout();
    QuarnTrophies::Earned(3);
    testing::internal::GetCapturedStdout();
    // The driver writes silence around the queued chime: wait until the
    // whole chime is in the file.
    std::vector<float> samples;
    std::size_t start = 0;
    // Rereads the whole file on each call, because the driver is still adding to it. Division
    // drops a float that is only partly written.
    const auto complete = [&] {
        std::ifstream in{out, std::ios::binary};
        const std::string raw{std::istreambuf_iterator<char>{in}, {}};
        samples.assign(raw.size() / sizeof(float), 0.0f);
        if (!samples.empty()) {
            std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
        }
        std::size_t first = 0;
        while (first < samples.size() && samples[first] == 0.0f) {
            ++first;
        }
        // Frame 0 of the chime is silent.
        start = first >= 2 ? first - 2 : 0;
        // The chime lasts 52800 frames, 1.1 seconds at 48000 per second, or 105600 samples.
        return first < samples.size() && samples.size() >= start + 52800 * 2;
    };
    bool found = complete();
    for (int i = 0; i < 100 && !found; ++i) {
        std::this_thread::sleep_for(50ms);
        found = complete();
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    fs::remove(out);
    ASSERT_TRUE(found);
    ASSERT_GE(start, 0u);
    // A sine at w radians per second plus a quarter of its second harmonic. The level rises over 4
    // ms, then decays by a factor of e every 0.22 s. At t = 0 the result is zero, which is why
    // frame 0 is silent.
    const auto note = [](double t, double w) {
        return (std::sin(w * t) + 0.25 * std::sin(2 * w * t)) * std::min(1.0, t / 0.004) *
               std::exp(-t / 0.22) * 0.09;
    };
    for (int frame = 0; frame < 52800; frame += 7) {
        double expected = note(frame / 48000.0, 8284.38);
        // The second note enters at 6720 / 48000 = 0.14 s and is added to the first, whose decay
        // factor is then still about 0.53.
        if (frame >= 6720) {
            expected += note((frame - 6720) / 48000.0, 12412.433);
        }
        ASSERT_NEAR(samples[start + frame * 2], expected, 1e-5) << frame;
        ASSERT_NEAR(samples[start + frame * 2 + 1], expected, 1e-5) << frame;
    }
}

} // namespace
