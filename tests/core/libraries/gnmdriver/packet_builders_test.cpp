/*
 * Compares the dwords written by the packet builders, default-state tables and embedded shader
 * binders with hand-written packets, then runs built buffers through the command processor.
 * BuilderCases is the shared table: one test compares each result dword by dword, another submits
 * the same builds to prove that their packet lengths add up. Buffers are filled with K first, so a
 * dword that a builder skips or must not touch shows up in the comparison. The default-state
 * tables are checked by editing one base list of register rows step by step into each later
 * revision. The last test covers the wait for a display buffer's flip.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "liverpool_fixture.h"
#include "video_out_fixture.h"

namespace {

using namespace Libraries::GnmDriver;
using LiverpoolTest::LiverpoolFixture;
using LiverpoolTest::LoadU32;

// What the buffer held before the builder ran; dwords a builder must not touch keep it.
constexpr u32 K = 0xDEADBEEF;

// Expected filler packet of body + 1 dwords. The header stores the body length less one in bits 16
// and up, so Nop(3) gives 0xC0021000, then 0, then two K. Builders clear just the first body
// dword, hence the K in the rest. The body must be at least 1.
std::vector<u32> Nop(u32 body) {
    std::vector<u32> dwords{0xC0001000 | ((body - 1) << 16), 0};
    dwords.resize(body + 1, K);
    return dwords;
}

// Joins packets in order, so an expected buffer can be read packet by packet, with its filler as a
// separate part.
std::vector<u32> Cat(std::initializer_list<std::vector<u32>> parts) {
    std::vector<u32> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

using Build = std::function<s32(u32*, u32)>;

// The size of expected is also the dword count passed to the builder, so an entry with a missing
// or extra dword fails on the count as well as on the contents. The result is 0 for builders that
// report success and a dword count for those that report a length.
struct Case {
    std::string name;
    Build build;
    std::vector<u32> expected;
    s32 result = 0;
};

// A shader register block with distinct words; w1 (address high bits) is 0.
constexpr u32 kRegs[12] = {0x00100000, 0, 0x002C0FFF, 0x44, 0x55, 0x66,
                           0x77,       0x88, 0x99,   0xAA, 0xBB, 0xCC};
// Nonzero, even and below 4 GiB, so it passes the address checks and the high address dword in the
// expected packets is 0.
constexpr u32 kGuestAddress = 0x1000'0040;

// The indirect draws turn a stage and a register number into a register offset: stage 2 counts
// from 0x4C, 4 from 0xCC and 6 from 0x14C, so stage 2 with register 3 gives 0x4F, while register 0
// is written as 0. A nonzero shader modifier replaces bits 6 to 9 and 24 to 25 of r[2]: 0x002C0FFF
// with 0x40 becomes 0x002C0C7F. A modifier of 0 leaves r[2] as it is. In the colour marker the
// colour starts 11 bytes after the name does, so it straddles two dwords.
std::vector<Case> BuilderCases() {
    const u32* r = kRegs;
    // Ends the draw and dispatch packets with 4 dwords of filler. DrawIndex, for example, is 6
    // dwords plus these 4, which is the exact count of 10 that it demands.
    const std::vector<u32> nop3 = Nop(3);
    // Ends the shader builders with 12 dwords of filler, so CsShader is 13 + 12 = 25.
    // UpdateVsShader carries its context registers inside NOP packets, tagged as 0xC01E0000 plus
    // the offset: 0x207 becomes 0xC01E0207. With a null block the pixel shader builders lengthen
    // the filler instead, so they still fill 40 dwords.
    const std::vector<u32> nop11 = Nop(11);
    return {
        {"DrawIndex", [](u32* b, u32 n) { return sceGnmDrawIndex(b, n, 5, kGuestAddress, 0xE0000001, 7); },
         Cat({{0xC0042700, 5, kGuestAddress, 0, 5, 0}, nop3})},
        {"DrawIndexAuto", [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 4, 0); },
         Cat({{0xC0012D00, 4, 2}, nop3})},
        {"DrawIndexOffset", [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, 6, 3, 1); },
         Cat({{0xC0033501, 3, 6, 3, 0}, nop3})},
        {"DrawIndirect", [](u32* b, u32 n) { return sceGnmDrawIndirect(b, n, 0x20, 2, 3, 0, 0); },
         Cat({{0xC0032400, 0x20, 0x4F, 0, 2}, nop3})},
        {"DrawIndexIndirect",
         [](u32* b, u32 n) { return sceGnmDrawIndexIndirect(b, n, 0x40, 4, 0, 5, 1); },
         Cat({{0xC0032501, 0x40, 0, 0xD1, 0}, nop3})},
        {"DrawIndirectMulti",
         [](u32* b, u32 n) { return sceGnmDrawIndirectMulti(b, n, 0x10, 4, 6, 1, 2, 0); },
         Cat({{0xC0052C00, 0x10, 0x14D, 0x14E, 4, 16, 2}, nop3})},
        {"DrawIndexIndirectMulti",
         [](u32* b, u32 n) { return sceGnmDrawIndexIndirectMulti(b, n, 0x10, 4, 2, 1, 2, 1); },
         Cat({{0xC0053801, 0x10, 0x4D, 0x4E, 4, 20, 0}, nop3})},
        {"DrawIndexIndirectCountMulti",
         [](u32* b, u32 n) {
             // Stage 4 and register 2 give 0xCE. Register 0 for the instance is written as 0. A
             // nonzero count address sets bit 30 in the fifth dword of the packet, and the next
             // entry shows that dword as 0 when there is no count address. The 20 is the stride in
             // bytes of one indexed argument record, five dwords. Fillers of 3 dwords stand on
             // both sides of the 10-dword packet, 16 in all.
             return sceGnmDrawIndexIndirectCountMulti(b, n, 0x30, 8, kGuestAddress, 4, 2, 0, 0);
         },
         Cat({Nop(2), {0xC0089D00, 0x30, 0xCE, 0, 0x40000000, 8, kGuestAddress, 0, 20, 0}, Nop(2)})},
        {"DrawIndexIndirectCountMultiWithoutCountAddress",
         [](u32* b, u32 n) { return sceGnmDrawIndexIndirectCountMulti(b, n, 0x30, 8, 0, 6, 0, 0, 1); },
         Cat({Nop(2), {0xC0089D01, 0x30, 0, 0, 0, 8, 0, 0, 20, 0}, Nop(2)})},
        {"DispatchDirect", [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 2, 3, 0x19); },
         Cat({{0xC0031503, 1, 2, 3, 0x19}, nop3})},
        {"DispatchIndirect", [](u32* b, u32 n) { return sceGnmDispatchIndirect(b, n, 8, 0x8); },
         Cat({{0xC0011602, 8, 9}, nop3})},
        {"DingDongMarker", [](u32* b, u32 n) { return sceGnmInsertDingDongMarker(b, n); },
         {0xC0021000, 0, 0, 0}},
        {"PopMarker", [](u32* b, u32 n) { return sceGnmInsertPopMarker(b, n); },
         {0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"PushMarkerEmpty", [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, n, ""); },
         {0xC0041000, 0x68750001, 0, 0, 0, 0}},
        {"PushMarker", [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, n, "abcd"); },
         {0xC0071000, 0x68750001, 0x64636261, 0, 0, 0, 0, 0, 0}},
        {"SetMarker", [](u32* b, u32 n) { return sceGnmInsertSetMarker(b, n, "abcdefg"); },
         {0xC0071000, 0x68750003, 0x64636261, 0x00676665, 0, 0, 0, 0, 0}},
        {"PushColorMarker",
         [](u32* b, u32 n) { return sceGnmInsertPushColorMarker(b, n, "ab", 0x11223344); },
         {0xC0071000, 0x6875000E, 0xDE006261, K, 0x44ADBEEF, 0x00112233, 0, 0, 0}},
        {"CsShader", [r](u32* b, u32 n) { return sceGnmSetCsShader(b, n, r); },
         Cat({{0xC0027600, 0x20C, r[0], 0, 0xC0027600, 0x212, r[2], r[3], 0xC0037600, 0x207, r[4],
               r[5], r[6]},
              nop11})},
        {"CsShaderWithModifier",
         [r](u32* b, u32 n) { return sceGnmSetCsShaderWithModifier(b, n, r, 0x3C0); },
         Cat({{0xC0027600, 0x20C, r[0], 0, 0xC0027600, 0x212, 0x002C0FFF, r[3], 0xC0037600, 0x207,
               r[4], r[5], r[6]},
              nop11})},
        {"VsShader", [r](u32* b, u32 n) { return sceGnmSetVsShader(b, n, r, 0x03000000); },
         Cat({{0xC0027600, 0x48, r[0], 0, 0xC0027600, 0x4A, 0x032C0C3F, r[3], 0xC0016900, 0x207, r[6],
               0xC0016900, 0x1B1, r[4], 0xC0016900, 0x1C3, r[5]},
              nop11})},
        {"UpdateVsShader", [r](u32* b, u32 n) { return sceGnmUpdateVsShader(b, n, r, 0); },
         Cat({{0xC0027600, 0x48, r[0], 0, 0xC0027600, 0x4A, r[2], r[3], 0xC0011000, 0xC01E0207, r[6],
               0xC0011000, 0xC01E01B1, r[4], 0xC0011000, 0xC01E01C3, r[5]},
              nop11})},
        {"EsShader", [r](u32* b, u32 n) { return sceGnmSetEsShader(b, n, r, 0x40); },
         Cat({{0xC0027600, 0xC8, r[0], 0, 0xC0027600, 0xCA, 0x002C0C7F, r[3]}, nop11})},
        {"LsShader", [r](u32* b, u32 n) { return sceGnmSetLsShader(b, n, r, 0x01000040); },
         Cat({{0xC0027600, 0x148, r[0], 0, 0xC0017600, 0x14B, r[3], 0xC0027600, 0x14A, 0x012C0C7F,
               r[3]},
              nop11})},
        {"GsShader", [r](u32* b, u32 n) { return sceGnmSetGsShader(b, n, r); },
         Cat({{0xC0027600, 0x88, r[0], 0, 0xC0027600, 0x8A, r[2], r[3], 0xC0016900, 0x2E5, r[4],
               0xC0016900, 0x29B, r[5], 0xC0016900, 0x2E4, r[6]},
              nop11})},
        {"UpdateGsShader", [r](u32* b, u32 n) { return sceGnmUpdateGsShader(b, n, r); },
         Cat({{0xC0027600, 0x88, r[0], 0, 0xC0027600, 0x8A, r[2], r[3], 0xC0011000, 0xC01E02E5, r[4],
               0xC0011000, 0xC01E029B, r[5], 0xC0011000, 0xC01E02E4, r[6]},
              nop11})},
        {"HsShader", [r](u32* b, u32 n) { return sceGnmSetHsShader(b, n, r, 0x1234); },
         Cat({{0xC0027600, 0x108, r[0], 0, 0xC0027600, 0x10A, r[2], r[3], 0xC0026900, 0x286, r[5],
               r[6], 0xC0016900, 0x2DB, r[4], 0xC0016900, 0x2D6, 0x1234},
              nop11})},
        {"UpdateHsShader", [r](u32* b, u32 n) { return sceGnmUpdateHsShader(b, n, r, 0x1234); },
         Cat({{0xC0027600, 0x108, r[0], 0, 0xC0027600, 0x10A, r[2], r[3], 0xC0021000, 0xC01E0286, r[5],
               r[6], 0xC0011000, 0xC01E02DB, r[4], 0xC0011000, 0xC01E02D6, 0x1234},
              nop11})},
        {"PsShader", [r](u32* b, u32 n) { return sceGnmSetPsShader(b, n, r); },
         Cat({{0xC0027600, 0x8, r[0], 0, 0xC0027600, 0xA, r[2], r[3], 0xC0026900, 0x1C4, r[4], r[5],
               0xC0026900, 0x1B3, r[6], r[7], 0xC0016900, 0x1B6, r[8], 0xC0016900, 0x1B8, r[9],
               0xC0016900, 0x203, r[10], 0xC0016900, 0x8F, r[11]},
              nop11})},
        {"UpdatePsShader350", [r](u32* b, u32 n) { return sceGnmUpdatePsShader350(b, n, r); },
         Cat({{0xC0027600, 0x8, r[0], 0, 0xC0027600, 0xA, r[2], r[3], 0xC0021000, 0xC01E01C4, r[4],
               r[5], 0xC0021000, 0xC01E01B3, r[6], r[7], 0xC0011000, 0xC01E01B6, r[8], 0xC0011000,
               0xC01E01B8, r[9], 0xC0011000, 0xC01E0203, r[10], 0xC0011000, 0xC01E008F, r[11]},
              nop11})},
        {"PsShaderOff", [](u32* b, u32 n) { return sceGnmSetPsShader(b, n, nullptr); },
         Cat({{0xC0027600, 0x8, 0, 0, 0xC0016900, 0x203, 0}, Nop(32)})},
        {"PsShader350Off", [](u32* b, u32 n) { return sceGnmSetPsShader350(b, n, nullptr); },
         Cat({{0xC0027600, 0x8, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x8F, 0xF}, Nop(29)})},
        {"UpdatePsShaderOff", [](u32* b, u32 n) { return sceGnmUpdatePsShader(b, n, nullptr); },
         Cat({{0xC0027600, 0x8, 0, 0, 0xC0011000, 0xC01E0203, 0}, Nop(32)})},
        {"UpdatePsShader350Off", [](u32* b, u32 n) { return sceGnmUpdatePsShader350(b, n, nullptr); },
         Cat({{0xC0027600, 0x8, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x8F, 0xF}, Nop(29)})},
        {"DispatchInitDefaultHardwareState",
         [](u32* b, u32 n) { return static_cast<s32>(sceGnmDispatchInitDefaultHardwareState(b, n)); },
         Cat({{0xC0017602, 0x216, 0xFFFFFFFF, 0xC0017602, 0x217, 0xFFFFFFFF, 0xC0017602, 0x215, 0x170,
               0xC0055800, 0x28000000, 0, 0, 0, 0, 0xA},
              Nop(239)}),
         256},
        {"SetVgtControl", [](u32* b, u32 n) { return sceGnmSetVgtControl(b, n, 255, 1, 1); },
         {0xC0016900, 0x2AA, 0x100FF}},
        {"ResetVgtControl", [](u32* b, u32 n) { return sceGnmResetVgtControl(b, n); },
         {0xC0016900, 0x2AA, 0xFF}},
    };
}

// The register rows of the full default-state table, as header, offset and values.
struct Row {
    u32 header;
    // Holds kNone for packets that have no register offset, whose body is then the values alone.
    u32 offset;
    std::vector<u32> values;
};

// Turns rows back into the flat dword stream that the tables hold. A one-register row becomes 3
// dwords, and a row without an offset becomes its header and values.
std::vector<u32> Flatten(const std::vector<Row>& rows) {
    std::vector<u32> dwords;
    for (const Row& row : rows) {
        dwords.push_back(row.header);
        // Writing the marker value out as an offset would shift the dwords after it, so such rows
        // go straight to their values.
        if (row.offset != ~0u) {
            dwords.push_back(row.offset);
        }
        dwords.insert(dwords.end(), row.values.begin(), row.values.end());
    }
    return dwords;
}

// Both headers have a count field of 1, meaning two body dwords: an offset and one value. Rows
// with more values need their own header, such as 0xC0036900 for an offset and three values.
constexpr u32 kSh = 0xC0017600;
constexpr u32 kCtx = 0xC0016900;
constexpr u32 kNone = ~0u;

// The base revision, 39 rows at indices 0 to 38, 117 dwords when flattened. Tests below address
// rows by index, so inserting, removing or reordering one here means correcting those indices too.
// It returns a new list each time, so edits made to one copy do not reach another.
std::vector<Row> InitRows() {
    return {
        {0xC0001200, kNone, {0}},   {kSh, 0x216, {0xFFFFFFFF}}, {kSh, 0x217, {0xFFFFFFFF}},
        {kSh, 0x215, {0}},          {kCtx, 0x2F9, {0x2D}},      {kCtx, 0x282, {8}},
        {kCtx, 0x280, {0x80008}},   {kCtx, 0x281, {0xFFFF0000}}, {kCtx, 0x204, {0}},
        {kCtx, 0x206, {0x43F}},     {kCtx, 0x083, {0xFFFF}},    {kCtx, 0x317, {0x10}},
        {kCtx, 0x2FA, {0x3F800000}}, {kCtx, 0x2FC, {0x3F800000}}, {kCtx, 0x2FB, {0x3F800000}},
        {kCtx, 0x2FD, {0x3F800000}}, {kCtx, 0x202, {0xCC0010}}, {kCtx, 0x30E, {0xFFFFFFFF}},
        {kCtx, 0x30F, {0xFFFFFFFF}}, {0xC0002F00, kNone, {1}},   {kSh, 0x007, {0x1FF}},
        {kSh, 0x046, {0x1FF}},      {kSh, 0x087, {0x1FF}},      {kSh, 0x0C7, {0x1FF}},
        {kSh, 0x107, {0}},          {kSh, 0x147, {0x1FF}},      {kCtx, 0x1B1, {2}},
        {kCtx, 0x101, {0}},         {kCtx, 0x100, {0xFFFFFFFF}}, {kCtx, 0x103, {0}},
        {kCtx, 0x284, {0}},         {kCtx, 0x290, {0}},         {kCtx, 0x2AE, {0}},
        {kCtx, 0x292, {0}},         {kCtx, 0x293, {0x06000000}}, {kCtx, 0x2F8, {0}},
        {kCtx, 0x2DE, {0x1E9}},     {0xC0036900, 0x295, {0x100, 0x100, 4}},
        {0xC0017900, 0x200, {0xE0000000}},
    };
}

template <std::size_t N>
std::vector<u32> ToVector(const std::array<u32, N>& table) {
    return {table.begin(), table.end()};
}

TEST(GnmDefaultStateTables, MatchTheirRowsAndRevisionDifferences) {
    // Rows are numbered from 1 as in the register listing.
    std::vector<Row> rows = InitRows();
    // The same list is edited cumulatively from here on, so each comparison depends on the changes
    // made before it, and the order of these steps matters.
    EXPECT_EQ(ToVector(InitSequence), Flatten(rows));
    // Index 34 is register 0x293, the one value that differs in this revision.
    rows[34].values = {0x06020000};
    EXPECT_EQ(ToVector(InitSequence175), Flatten(rows));
    const u32 limits[] = {0x001701FF, 0x001701FD, 0x001701FF, 0x001701FD, 0x17, 0x001701FD};
    for (int i = 0; i < 6; ++i) {
        // Indices 20 to 25 are the six shader registers 0x007, 0x046, 0x087, 0x0C7, 0x107 and
        // 0x147, in the order of the limits. This must happen before the insertions below,
        // although they only move later rows.
        rows[20 + i].values = {limits[i]};
    }
    // Index 26 puts the new row straight after 0x147. From here each later row sits one place
    // further on, so 0x292 moves from 33 to 34.
    rows.insert(rows.begin() + 26, Row{kSh, 0x047, {0x1C}});
    EXPECT_EQ(ToVector(InitSequence200), Flatten(rows));
    // Row 34 of the listing is now at index 34 after the insertion above.
    rows.insert(rows.begin() + 34, Row{kCtx, 0x102, {0}});
    // Appended after the row with header 0xC0017900, so this register comes last in the table.
    rows.push_back(Row{kCtx, 0x2AA, {0xFF}});
    EXPECT_EQ(ToVector(InitSequence350), Flatten(rows));

    // Three packets of 3, 2 and 7 dwords, 12 in all. The full draw initialisation puts these in
    // front of a register table.
    EXPECT_EQ(ToVector(ClearStateSequence),
              (std::vector<u32>{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0055800,
                                0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 0xA}));
    // Thirteen dwords of state and then a NOP whose count 0x11 means 18 body dwords, so 13 + 19 =
    // 32. The table stores just the first body dword of that NOP, which makes it shorter than the
    // buffer it claims.
    EXPECT_EQ(ToVector(CtxInitSequence),
              (std::vector<u32>{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1,
                                kCtx, 0x102, 0, kCtx, 0x202, 0xCC0010, 0xC0111000, 0}));

    std::vector<Row> ctx400{{0xC0012800, kNone, {0x80000000, 0x80000000}}, {0xC0001200, kNone, {0}}};
    // Taken fresh because the list above has already been changed; the indices below are those of
    // the unedited base.
    const std::vector<Row> base = InitRows();
    // The half-open range copies rows 4 to 18, from 0x2F9 to 0x30F. It leaves out the clear
    // packet, which has just been added, and the three shader registers after it, because this
    // table sets context registers only.
    ctx400.insert(ctx400.end(), base.begin() + 4, base.begin() + 19);
    ctx400.push_back({0xC0002F00, kNone, {1}});
    // Written out rather than copied, since 0x102 stands between 0x2AE and 0x292 here and 0x293
    // has its later value. The shader registers between the two parts are dropped.
    const std::pair<u32, u32> late[] = {{0x1B1, 2}, {0x101, 0}, {0x100, 0xFFFFFFFF}, {0x103, 0},
                                        {0x284, 0}, {0x290, 0}, {0x2AE, 0},          {0x102, 0},
                                        {0x292, 0}, {0x293, 0x06020000}, {0x2F8, 0}, {0x2DE, 0x1E9}};
    for (const auto& [offset, value] : late) {
        ctx400.push_back({kCtx, offset, {value}});
    }
    ctx400.push_back(base[37]);
    ctx400.push_back({kCtx, 0x2AA, {0xFF}});
    // The rows so far come to 96 dwords. The count 0x9E is 158, so this NOP has 159 body dwords
    // and spans 160, which brings the buffer to 256. Only its header and first body dword are in
    // the table.
    ctx400.push_back({0xC09E1000, kNone, {0}});
    EXPECT_EQ(ToVector(CtxInitSequence400), Flatten(ctx400));
}

TEST(GnmEmbeddedShaders, AreAlignedAndBoundFromTheirRegisterBlocks) {
    for (const u32* code : {ps0_code.data(), ps1_code.data(), shader_code.data()}) {
        // The shader registers hold the address without its low 8 bits, so code that was not
        // 256-byte aligned would be started at the wrong place.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(code) % 256, 0u);
    }
    // Bits 8 to 39 of the address go in the low register.
    const auto lo = [](const u32* code) { return static_cast<u32>(reinterpret_cast<uintptr_t>(code) >> 8); };
    const auto hi = [](const u32* code) {
        // Bits 40 and up go in the high register. The widening to 64 bits comes before the shift,
        // because shifting a 32-bit pointer value by 40 would be undefined.
        return static_cast<u32>(static_cast<u64>(reinterpret_cast<uintptr_t>(code)) >> 40);
    };
    std::vector<u32> buffer(40, K);
    // The call passes a size of 0 and still writes 40 dwords, so the vector itself must provide
    // the room.
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(buffer.data(), 0, 1, 0), 0);
    EXPECT_EQ(buffer, Cat({{0xC0027600, 0x8, lo(ps1_code.data()), hi(ps1_code.data()), 0xC0027600,
                            0xA, 0x2000, 0, 0xC0026900, 0x1C4, 0, 2, 0xC0026900, 0x1B3, 2, 2,
                            0xC0016900, 0x1B6, 0, 0xC0016900, 0x1B8, 0, 0xC0016900, 0x203, 0x10,
                            0xC0016900, 0x8F, 3},
                           Nop(11)}));
    // Refilled so that dwords left by shader 1 cannot pass for those of shader 0.
    std::fill(buffer.begin(), buffer.end(), K);
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(buffer.data(), 0, 0, 0), 0);
    // The pixel shader layout is fixed, so single dwords are enough to tell the two shaders apart:
    // index 2 is the low code address, 6 the second word of the resource pair's first register,
    // and 27 the last register value before the filler.
    EXPECT_EQ(buffer[2], lo(ps0_code.data()));
    EXPECT_EQ(buffer[6], 0xC0000u);
    EXPECT_EQ(buffer[27], 0xFu);

    // The vertex version is shorter: 17 dwords of registers and 12 of filler make 29.
    buffer.assign(29, K);
    ASSERT_EQ(sceGnmSetEmbeddedVsShader(buffer.data(), 0, 0, 0), 0);
    EXPECT_EQ(buffer, Cat({{0xC0027600, 0x48, lo(shader_code.data()), hi(shader_code.data()),
                            0xC0027600, 0x4A, 0xC0000, 4, 0xC0016900, 0x207, 0, 0xC0016900, 0x1B1,
                            0, 0xC0016900, 0x1C3, 4},
                           Nop(11)}));

    // An unknown shader number gives a different error from a null buffer, which returns -1. Pixel
    // shaders are numbered 0 and 1 and the only vertex shader is 0, so 2 and 1 are the first
    // numbers past the end.
    buffer.assign(40, K);
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(buffer.data(), 40, 2, 0), ORBIS_GNM_ERROR_FAILURE);
    EXPECT_EQ(sceGnmSetEmbeddedVsShader(buffer.data(), 40, 1, 0), ORBIS_GNM_ERROR_FAILURE);
    EXPECT_EQ(buffer, std::vector<u32>(40, K));
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(nullptr, 40, 0, 0), -1);
    EXPECT_EQ(sceGnmSetEmbeddedVsShader(nullptr, 29, 0, 0), -1);
}

TEST(GnmDefaultState, DrawVariantsCopyTheirTableAndPadToTheFullLength) {
    // The NOP header differs per variant because each table has its own length and the total must
    // stay at 256 dwords.
    struct Variant {
        std::function<u32(u32*, u32)> build;
        std::vector<u32> table;
        u32 nop_header;
    };
    const Variant variants[] = {
        {sceGnmDrawInitDefaultHardwareState, ToVector(InitSequence), 0xC07F1000},
        {sceGnmDrawInitDefaultHardwareState175, ToVector(InitSequence175), 0xC07F1000},
        {sceGnmDrawInitDefaultHardwareState200, ToVector(InitSequence200), 0xC07C1000},
        {sceGnmDrawInitDefaultHardwareState350, ToVector(InitSequence350), 0xC0761000},
    };
    for (const Variant& v : variants) {
        std::vector<u32> buffer(1000, K);
        // One dword short of the fixed length is refused with 0, the builder's length result, and
        // nothing is written.
        EXPECT_EQ(v.build(buffer.data(), 255), 0u);
        EXPECT_EQ(buffer, std::vector<u32>(1000, K));
        // A larger buffer is accepted, and the result tells how much of it was used, so the caller
        // can go on writing at dword 256.
        ASSERT_EQ(v.build(buffer.data(), 1000), 256u);
        std::vector<u32> expected = ToVector(ClearStateSequence);
        // The first two dwords of each table are the clear packet 0xC0001200, 0. The clear
        // sequence already holds it, so the builder copies the table from its third dword.
        expected.insert(expected.end(), v.table.begin() + 2, v.table.end());
        // For the base table, 12 + 117 - 2 gives 127 dwords. The count 0x7F means 128 body dwords,
        // 129 with the header, and 127 + 129 = 256. The 350 table is 126 dwords long, so it
        // reaches 136 and needs 120 more, hence the count 0x76. A longer table needs a smaller
        // count here.
        expected.push_back(v.nop_header);
        expected.push_back(0);
        expected.resize(1000, K);
        EXPECT_EQ(buffer, expected);
    }
}

TEST(GnmDefaultState, ContextStateFollowsTheSdkVersion) {
    std::vector<u32> buffer(256, K);
    // The short form wants exactly 32 dwords, so 33 is refused even though it would fit. The 400
    // form refuses 255, one less than its length.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState(buffer.data(), 33), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState400(buffer.data(), 255), 0u);
    EXPECT_EQ(buffer, std::vector<u32>(256, K));

    // One below the threshold picks the 32-dword form. The size query and the command must agree,
    // since a caller allocates by the first and fills with the second.
    sdk_version = 0x3FFFFFF;
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 32), 32u);
    std::vector<u32> expected = ToVector(CtxInitSequence);
    expected.resize(256, K);
    EXPECT_EQ(buffer, expected);

    sdk_version = 0x4000000;
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 256u);
    // The 32 dwords that were enough for the older version are now refused, and the buffer still
    // holds the previous result.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 32), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 256), 256u);
    // The 98 dwords of this table cover what the shorter form wrote before, so the buffer needs no
    // refill and the remaining dwords are still K.
    expected = ToVector(CtxInitSequence400);
    expected.resize(256, K);
    EXPECT_EQ(buffer, expected);
    // The version is a global that other tests in the process read, so it is put back to 0.
    sdk_version = 0;
}

TEST(GnmPacketBuilders, RefuseBadArgumentsWritingNothing) {
    const u32* r = kRegs;
    // The second word holds the high address bits, which must be 0 for a builder to accept the
    // block. It is static so that lambdas without a capture can use it as a pointer.
    static constexpr u32 kHighAddress[12] = {0x100, 1};
    // The lambdas ignore the count they are given and pass the builder its exact count, so the one
    // fault in the name is the only reason to refuse. The count entries are deliberately off by
    // one, as with 9 in place of 10 for the index draw. Limits are tested just past the last good
    // value: register 16 where 15 is the highest, and group size 256 where the case table accepts
    // 255.
    const std::pair<const char*, Build> cases[] = {
        {"draw index odd address", [](u32* b, u32 n) { return sceGnmDrawIndex(b, 10, 1, 0x1001, 0, 0); }},
        {"draw index null address", [](u32* b, u32 n) { return sceGnmDrawIndex(b, 10, 1, 0, 0, 0); }},
        {"draw index flag bit 1", [](u32* b, u32 n) { return sceGnmDrawIndex(b, 10, 1, 0x1000, 2, 0); }},
        {"draw index count", [](u32* b, u32 n) { return sceGnmDrawIndex(b, 9, 1, 0x1000, 0, 0); }},
        {"draw index null buffer", [](u32*, u32) { return sceGnmDrawIndex(nullptr, 10, 1, 0x1000, 0, 0); }},
        {"auto count", [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, 8, 1, 0); }},
        {"auto flags", [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, 7, 1, 0x10000000); }},
        {"offset count", [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, 10, 0, 1, 0); }},
        {"indirect stage", [](u32* b, u32 n) { return sceGnmDrawIndirect(b, 9, 0, 7, 0, 0, 0); }},
        {"indirect register", [](u32* b, u32 n) { return sceGnmDrawIndexIndirect(b, 9, 0, 2, 16, 0, 0); }},
        {"multi stage", [](u32* b, u32 n) { return sceGnmDrawIndirectMulti(b, 11, 0, 1, 7, 0, 0, 0); }},
        {"indexed multi stage 0", [](u32* b, u32 n) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 0, 0, 0, 0); }},
        {"indexed multi stage 3", [](u32* b, u32 n) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 3, 0, 0, 0); }},
        {"count multi stage", [](u32* b, u32 n) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, 5, 0, 0, 0); }},
        {"count multi register", [](u32* b, u32 n) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, 2, 0, 16, 0); }},
        {"dispatch x bit 31", [](u32* b, u32 n) { return sceGnmDispatchDirect(b, 9, 0x80000000, 1, 1, 0); }},
        {"dispatch z bit 31", [](u32* b, u32 n) { return sceGnmDispatchDirect(b, 9, 1, 1, 0x80000000, 0); }},
        {"dispatch indirect count", [](u32* b, u32 n) { return sceGnmDispatchIndirect(b, 8, 0, 0); }},
        {"mec unaligned", [](u32* b, u32 n) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1002, 0); }},
        {"mec null", [](u32* b, u32 n) { return sceGnmDispatchIndirectOnMec(b, 8, 0, 0); }},
        {"ding dong count", [](u32* b, u32 n) { return sceGnmInsertDingDongMarker(b, 5); }},
        {"pop null", [](u32*, u32) { return sceGnmInsertPopMarker(nullptr, 6); }},
        {"push count", [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, 8, "abcd"); }},
        {"push null name", [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, 6, nullptr); }},
        {"set count", [](u32* b, u32 n) { return sceGnmInsertSetMarker(b, 7, ""); }},
        {"colour count", [](u32* b, u32 n) { return sceGnmInsertPushColorMarker(b, 8, "ab", 0); }},
        {"cs count", [r](u32* b, u32 n) { return sceGnmSetCsShader(b, 24, r); }},
        {"cs null block", [](u32* b, u32 n) { return sceGnmSetCsShader(b, 25, nullptr); }},
        {"cs address", [](u32* b, u32 n) { return sceGnmSetCsShader(b, 25, kHighAddress); }},
        {"cs modifier", [r](u32* b, u32 n) { return sceGnmSetCsShaderWithModifier(b, 25, r, 0x400); }},
        {"vs modifier", [r](u32* b, u32 n) { return sceGnmSetVsShader(b, 29, r, 0x400); }},
        {"vs count", [r](u32* b, u32 n) { return sceGnmSetVsShader(b, 28, r, 0); }},
        {"es address", [](u32* b, u32 n) { return sceGnmSetEsShader(b, 20, kHighAddress, 0); }},
        {"ls modifier", [r](u32* b, u32 n) { return sceGnmSetLsShader(b, 23, r, 0x10); }},
        {"gs null block", [](u32* b, u32 n) { return sceGnmSetGsShader(b, 29, nullptr); }},
        {"hs update count", [r](u32* b, u32 n) { return sceGnmUpdateHsShader(b, 29, r, 0); }},
        {"ps count", [](u32* b, u32 n) { return sceGnmSetPsShader(b, 39, nullptr); }},
        {"ps address", [](u32* b, u32 n) { return sceGnmSetPsShader350(b, 40, kHighAddress); }},
        {"vgt group size", [](u32* b, u32 n) { return sceGnmSetVgtControl(b, 3, 256, 0, 0); }},
        {"vgt mode", [](u32* b, u32 n) { return sceGnmSetVgtControl(b, 3, 0, 0, 2); }},
        {"vgt count", [](u32* b, u32 n) { return sceGnmResetVgtControl(b, 4); }},
    };
    // Names the case in any failure, since the same two checks run for each entry.
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        std::vector<u32> buffer(64, K);
        EXPECT_EQ(build(buffer.data(), 64), -1);
        // A builder that wrote its header before checking its arguments would leave a trace here.
        EXPECT_EQ(buffer, std::vector<u32>(64, K));
    }
}

TEST(GnmPacketBuilders, WriteTheirDwordsAndLeaveTheFillerBodyAlone) {
    for (const Case& c : BuilderCases()) {
        SCOPED_TRACE(c.name);
        // The four extra dwords catch a builder that writes past the count it was given.
        std::vector<u32> buffer(c.expected.size() + 4, K);
        EXPECT_EQ(c.build(buffer.data(), static_cast<u32>(c.expected.size())), c.result);
        std::vector<u32> expected = c.expected;
        // Extends the expected buffer with K over the guard dwords, so one comparison covers both
        // the packets and the space after them.
        expected.resize(buffer.size(), K);
        EXPECT_EQ(buffer, expected);
    }
}

// Each built buffer, followed by a memory write, goes through the graphics
// ring: the write lands only when every packet before it had the length it
// claims, and no error line is logged on the way.
TEST_F(LiverpoolFixture, BuiltBuffersParseCleanlyThroughTheCommandProcessor) {
    std::vector<Case> cases = BuilderCases();
    // For this and the next two entries the expected vector only supplies the count. Its zeros are
    // not compared here, because this test looks at parsing and not at contents.
    cases.push_back({"DrawInitDefaultHardwareState350",
                     [](u32* b, u32 n) { return static_cast<s32>(sceGnmDrawInitDefaultHardwareState350(b, n)); },
                     std::vector<u32>(256), 256});
    cases.push_back({"DrawInitToDefaultContextState400",
                     [](u32* b, u32 n) { return static_cast<s32>(sceGnmDrawInitToDefaultContextState400(b, n)); },
                     std::vector<u32>(256), 256});
    // The binder gets a literal 40, and the vector has the same length, so the memory write lands
    // directly behind its filler.
    cases.push_back({"EmbeddedPsShader",
                     [](u32* b, u32) { return sceGnmSetEmbeddedPsShader(b, 40, 0, 0); }, std::vector<u32>(40)});
    const u64 marker = Host::AllocateGuest(4);
    testing::internal::CaptureStderr();
    // Goes up by one per case, so the value left by the previous case cannot pass for the current
    // write.
    u32 value = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 count = static_cast<u32>(c.expected.size());
        // Five dwords are added for the memory write that follows the built packets.
        auto* buffer = reinterpret_cast<u32*>(Host::AllocateGuest((count + 5) * 4));
        std::fill_n(buffer, count, K);
        ASSERT_EQ(c.build(buffer, count), c.result);
        // A memory write is 5 dwords: a header with count 3, the destination selector 5 for memory
        // in bits 8 to 11, the two halves of the address, and the value. If an earlier packet
        // claimed too many dwords it would swallow this one, and if too few, the parser would take
        // leftover body dwords for headers.
        const u32 write[] = {AmdGpu::PM4Header::Type3(AmdGpu::PM4ItOpcode::WriteData, 3).raw, 5u << 8,
                             static_cast<u32>(marker), static_cast<u32>(marker >> 32), value};
        std::memcpy(buffer + count, write, sizeof(write));
        liverpool->SubmitGfx({buffer, count + 5}, {});
        // The write must have landed before the marker is read and before the next case submits
        // its own.
        WaitIdle();
        EXPECT_EQ(LoadU32(marker), value);
        ++value;
    }
    // Ends the capture begun before the loop, so the text covers the cases run in between and is
    // shown in full if a check fails.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("<Error>"), std::string::npos) << log;
    EXPECT_EQ(log.find("<Critical>"), std::string::npos) << log;
}

} // namespace

namespace VideoOutTest {
namespace {

using Libraries::GnmDriver::sceGnmInsertWaitFlipDone;

// The wait polls the display buffer's label until its pending flip is done;
// with no flip pending it passes at once and the stream goes on.
TEST_F(VideoOutFixture, WaitFlipDonePollsTheDisplayBufferLabel) {
    uintptr_t labels = 0;
    ASSERT_EQ(sceVideoOutGetBufferLabelAddress(handle, &labels), 16);
    // Labels are 8 bytes apart and buffer 3 is the fourth, so its label is 24 bytes in. The call
    // above returned 16, the number of labels.
    const u64 label = labels + 8 * 3;
    auto* buffer = reinterpret_cast<u32*>(Host::AllocateGuest(12 * 4));
    // The size must be exactly 7 dwords, the length of one wait packet.
    EXPECT_EQ(sceGnmInsertWaitFlipDone(buffer, 6, handle, 3), -1);
    EXPECT_EQ(sceGnmInsertWaitFlipDone(nullptr, 7, handle, 3), -1);
    ASSERT_EQ(sceGnmInsertWaitFlipDone(buffer, 7, handle, 3), 0);
    // The 0x13 is compare function 3, equal, with bit 4 set for memory. The wait passes when the
    // label, under a full mask, equals the reference 0, and 10 is the poll interval. No flip is
    // pending here, so the label is already 0.
    EXPECT_EQ(std::vector<u32>(buffer, buffer + 7),
              (std::vector<u32>{0xC0053C00, 0x13, static_cast<u32>(label),
                                static_cast<u32>(label >> 32), 0, 0xFFFFFFFF, 10}));

    const u64 marker = Host::AllocateGuest(4);
    const u32 write[] = {AmdGpu::PM4Header::Type3(AmdGpu::PM4ItOpcode::WriteData, 3).raw, 5u << 8,
                         static_cast<u32>(marker), static_cast<u32>(marker >> 32), 7};
    // Placed right behind the 7-dword wait, so it is reached only when the wait has passed; the
    // two together make the 12 dwords submitted.
    std::memcpy(buffer + 7, write, sizeof(write));
    liverpool->SubmitGfx({buffer, 12}, {});
    EXPECT_TRUE(LiverpoolTest::WaitFor(
        [&] { return std::atomic_ref{*reinterpret_cast<u32*>(marker)}.load() == 7; }));

    // A handle the display library does not know is a broken contract.
    quarn_assert_throws = true;
    EXPECT_THROW(sceGnmInsertWaitFlipDone(buffer, 7, handle + 5, 0), std::runtime_error);
    quarn_assert_throws = false;
}

} // namespace
} // namespace VideoOutTest
