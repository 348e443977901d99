// Read-only data of the graphics driver: the default-state command tables and
// the built-in shader programs.
#include <cstddef>

#include "core/libraries/gnmdriver/packet_builders.h"

namespace Libraries::GnmDriver {

namespace {

// Collects packets into a fixed-size table at compile time.
template <std::size_t N>
struct TableWriter {
    std::array<u32, N> table{};
    // Both the next free index and the length so far. Writing past N while a constant is evaluated
    // is a compile error.
    std::size_t at = 0;

    constexpr TableWriter& Raw(std::initializer_list<u32> dwords) {
        for (const u32 dword : dwords) {
            table[at++] = dword;
        }
        return *this;
    }
    constexpr TableWriter& Sh(u32 offset, u32 value) {
        return Raw({0xC0017600, offset, value});
    }
    constexpr TableWriter& Ctx(u32 offset, u32 value) {
        return Raw({0xC0016900, offset, value});
    }
    constexpr std::array<u32, N> Done() const {
        // Catches tables that come out too short: reaching a throw during constant evaluation
        // stops the build.
        if (at != N) {
            throw "table length does not match its contents";
        }
        return table;
    }
};

// Bits 16 to 29 of a packet header hold the number of following dwords less one: kContextControl0
// takes two, kClearState and kNumInstances one each.
constexpr u32 kContextControl0 = 0xC0012800;
constexpr u32 kContextControlLoad = 0x80000000;
constexpr u32 kClearState = 0xC0001200;
constexpr u32 kNumInstances = 0xC0002F00;

// Driver revisions differ in the VGT output format, the per-stage resource
// limits and a few late additions; everything else is common.
enum class Revision { Base, V175, V200, V350 };

// N must equal the dwords written for the revision: 117 for Base and V175, 120 for V200, 126 for
// V350.
template <std::size_t N>
constexpr std::array<u32, N> MakeInitSequence(Revision revision) {
    const bool v200 = revision == Revision::V200 || revision == Revision::V350;
    TableWriter<N> w;
    // The order up to kNumInstances matters beyond this table: MakeCtxInitSequence400 copies
    // dwords 11 to 55 of InitSequence by index.
    w.Raw({kClearState, 0});
    w.Sh(0x216, 0xFFFFFFFF).Sh(0x217, 0xFFFFFFFF).Sh(0x215, 0);
    w.Ctx(0x2F9, 0x2D).Ctx(0x282, 8).Ctx(0x280, 0x00080008).Ctx(0x281, 0xFFFF0000);
    w.Ctx(0x204, 0).Ctx(0x206, 0x43F).Ctx(0x083, 0xFFFF).Ctx(0x317, 0x10);
    w.Ctx(0x2FA, 0x3F800000).Ctx(0x2FC, 0x3F800000).Ctx(0x2FB, 0x3F800000).Ctx(0x2FD, 0x3F800000);
    w.Ctx(0x202, 0x00CC0010).Ctx(0x30E, 0xFFFFFFFF).Ctx(0x30F, 0xFFFFFFFF);
    w.Raw({kNumInstances, 1});
    // Seven registers instead of six, which is the 3-dword step from 117 to 120.
    if (v200) {
        w.Sh(0x007, 0x001701FF).Sh(0x046, 0x001701FD).Sh(0x087, 0x001701FF);
        w.Sh(0x0C7, 0x001701FD).Sh(0x107, 0x17).Sh(0x147, 0x001701FD).Sh(0x047, 0x1C);
    } else {
        w.Sh(0x007, 0x1FF).Sh(0x046, 0x1FF).Sh(0x087, 0x1FF);
        w.Sh(0x0C7, 0x1FF).Sh(0x107, 0).Sh(0x147, 0x1FF);
    }
    w.Ctx(0x1B1, 2).Ctx(0x101, 0).Ctx(0x100, 0xFFFFFFFF).Ctx(0x103, 0);
    w.Ctx(0x284, 0).Ctx(0x290, 0).Ctx(0x2AE, 0);
    // This row and the one for 0x2AA add 3 dwords each, taking V350 from 120 to 126.
    if (revision == Revision::V350) {
        w.Ctx(0x102, 0);
    }
    // The value for 0x293 is the only difference between the Base and V175 tables.
    w.Ctx(0x292, 0).Ctx(0x293, revision == Revision::Base ? 0x06000000 : 0x06020000);
    w.Ctx(0x2F8, 0).Ctx(0x2DE, 0x1E9);
    // One packet for three consecutive registers: the start offset 0x295 and three values make
    // four dwords, so the count field is 3.
    w.Raw({0xC0036900, 0x295, 0x100, 0x100, 4});
    w.Raw({0xC0017900, 0x200, 0xE0000000});
    if (revision == Revision::V350) {
        w.Ctx(0x2AA, 0xFF);
    }
    return w.Done();
}

constexpr std::array<u32, 15> MakeCtxInitSequence() {
    TableWriter<15> w;
    w.Raw({kContextControl0, kContextControlLoad, kContextControlLoad, kClearState, 0});
    w.Raw({kNumInstances, 1}).Ctx(0x102, 0).Ctx(0x202, 0x00CC0010);
    w.Raw({0xC0111000, 0});
    return w.Done();
}

// The length adds up as 5 for the opening, 45 copied, 2 for the instances, 36 for twelve context
// rows, then 5, 3 and 2, which is 98.
constexpr std::array<u32, 98> MakeCtxInitSequence400() {
    TableWriter<98> w;
    w.Raw({kContextControl0, kContextControlLoad, kContextControlLoad, kClearState, 0});
    // The context rows of the full init table, in its order.
    for (std::size_t i = 11; i < 56; ++i) {
        // The clear state (2) and three Sh rows (9) fill indices 0 to 10; fifteen Ctx rows of 3
        // dwords follow and end at 55. A row added or moved earlier in MakeInitSequence shifts
        // this window without failing the length check.
        w.Raw({InitSequence[i]});
    }
    w.Raw({kNumInstances, 1});
    w.Ctx(0x1B1, 2).Ctx(0x101, 0).Ctx(0x100, 0xFFFFFFFF).Ctx(0x103, 0).Ctx(0x284, 0);
    w.Ctx(0x290, 0).Ctx(0x2AE, 0).Ctx(0x102, 0).Ctx(0x292, 0).Ctx(0x293, 0x06020000);
    w.Ctx(0x2F8, 0).Ctx(0x2DE, 0x1E9);
    w.Raw({0xC0036900, 0x295, 0x100, 0x100, 4});
    w.Ctx(0x2AA, 0xFF);
    w.Raw({0xC09E1000, 0});
    return w.Done();
}

} // namespace

u32 sdk_version = 0;

// Five dwords of context control and clear state, then a header with count 5 and its six operands,
// 12 in all.
constexpr std::array<u32, 12> ClearStateSequence{
    kContextControl0, kContextControlLoad, kContextControlLoad, kClearState, 0,
    0xC0055800,       0x2EC47FC0,          0xFFFFFFFF,          0,           0,
    0,                0x0000000A};

constexpr std::array<u32, 117> InitSequence = MakeInitSequence<117>(Revision::Base);
constexpr std::array<u32, 117> InitSequence175 = MakeInitSequence<117>(Revision::V175);
constexpr std::array<u32, 120> InitSequence200 = MakeInitSequence<120>(Revision::V200);
constexpr std::array<u32, 126> InitSequence350 = MakeInitSequence<126>(Revision::V350);
constexpr std::array<u32, 15> CtxInitSequence = MakeCtxInitSequence();
constexpr std::array<u32, 98> CtxInitSequence400 = MakeCtxInitSequence400();

// The spans view arrays with static storage, so they stay valid for the whole program. Their
// lengths differ, so callers must go by the span's size.
std::span<const u32> InitPacketFor(u32 version) {
    if (version < 0x2000000) {
        return InitSequence;
    }
    if (version < 0x4000000) {
        return InitSequence200;
    }
    return InitSequence350;
}

// The shader programs are read in place by the command processor and the
// recompiler, which take their address shifted right by 8.
alignas(256) constexpr std::array<u32, 64> ps0_code{
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C};

// The initialiser gives 27 of the 64 dwords; the rest are zero.
alignas(256) constexpr std::array<u32, 64> ps1_code{
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F, 0x07726468,
    0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F, 0x0FE000F2, 0x00000000,
    0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002, 0x00000002, 0x00000000, 0x00000000,
    0x00000010, 0x00000003, 0x0000000C};

// At 128 bytes this table could otherwise start between two 256-byte boundaries: an address ending
// in 0x1080, shifted right by 8, would come back as 0x1000.
alignas(256) constexpr std::array<u32, 32> shader_code{
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007};

} // namespace Libraries::GnmDriver
