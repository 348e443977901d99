// Vector integer, bit-field, compare and lane instructions, translated and run
// on 64 lanes with different inputs in each, against the hardware's meaning.

#include <bit>
#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace {

using GcnTestEval::kLanes;
using GcnTestEval::Lanes;
using GcnTestEval::Wave;
using Shader::Gcn::GcnInst;
using Shader::Gcn::OperandKind;
using Shader::IR::Opcode;
using TranslateTest::AssembledProgram;
using TranslateTest::Translation;

// The function-local static is built on the first call and then shared by the tests here, so the
// program is assembled once per run. Tests that want to alter an instruction copy it first, since
// the program is const and common to them.
const AssembledProgram& VectorIntProgram() {
    static const AssembledProgram program{"vector_int"};
    return program;
}

// What one lane starts with: v0 = low word of x, v1 = low word of y, v3 = low
// word of z, v[6:7] = x, v[8:9] = y, v[10:11] = z; `carry` is the lane's bit
// of VCC and of s[6:7].
struct Lane {
    // The lane's own number, which the mbcnt cases need to work out which mask bits lie below it.
    int index;
    u64 x, y, z;
    bool carry;

    // The 32-bit cases see only the low word of x, so a table value such as 0x1'0000'0000 gives
    // them 0 while the 64-bit cases still see the full number.
    u32 a() const {
        return static_cast<u32>(x);
    }
    u32 b() const {
        return static_cast<u32>(y);
    }
    u32 c() const {
        return static_cast<u32>(z);
    }
};

// Thirty values chosen around the edges the cases care about: 31, 32 and 63 for shift counts,
// 0x00800000 for the sign bit of a 24-bit operand, 0x7FFFFFFF and 0x80000000 for signed overflow.
// 40 and 104 differ by 64, so as a 64-bit shift count both must act as 40. The last seven have a
// nonzero high word, so 64-bit cases cannot pass on the low word alone.
constexpr u64 kIntegers[] = {
    0, 1, 2, 7, 31, 32, 40, 63, 104, 0x7F, 0x80, 0xFF, 0x8000, 0xFFFF, 0x00800000, 0x00FFFFFF,
    0x12345678, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0xDEADBEEF,
    0x1'0000'0000, 0x8000'0000'0000'0000, 0x7FFF'FFFF'FFFF'FFFF, 0x1234'5678'9ABC'DEF0,
    0xFFFF'FFFF'0000'0001, 0xFFFF'FFFF'FFFF'FFFF, 0xF0F0'F0F0'0F0F'0F0F,
};

// The two NaNs differ in the top mantissa bit: set here for a quiet NaN, clear in the next
// constant, whose low bit keeps it from being an infinity.
constexpr u32 kQuietNan = 0x7FC00000;
constexpr u32 kSignallingNan = 0x7F800001;

// Bit patterns rather than float values, so signed zeros, denormals and NaN payloads reach the
// registers unchanged. They are stored as u64 only so that MakeLane accepts every table; the high
// words are zero.
constexpr u64 kFloats[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3F000000, 0x40000000,
    0x7F800000, 0xFF800000, kQuietNan,  0xFFC00000, kSignallingNan, 0x00000001,
    0x80000001, 0x7F7FFFFF, 0xFF7FFFFF, 0x40400000,
};

constexpr u64 Double(f64 value) {
    return std::bit_cast<u64>(value);
}

// The last entry differs from 1.0 only in bit 12 of the low word, so a 64-bit compare that looked
// at the high word alone would call the two equal.
const u64 kDoubles[] = {
    Double(0.0),  Double(-0.0), Double(1.0), Double(-1.0), Double(2.5), Double(-2.5),
    Double(std::numeric_limits<f64>::infinity()), Double(-std::numeric_limits<f64>::infinity()),
    Double(std::numeric_limits<f64>::quiet_NaN()), Double(std::numeric_limits<f64>::denorm_min()),
    Double(1.0 + 0x1p-40),
};

enum class Inputs { Integers, Floats, Doubles };

// The two 32-bit halves differ, so swapping the low and high registers of the pair shows up. Lanes
// 0 to 3 carry in, lanes 4 to 7 do not, and so on through the pattern.
constexpr u64 kCarryIn = 0xA5A5'5A5A'F0F0'0F0F;
// EXEC for the CMPX cases. The low byte 0xF3 switches lanes 2 and 3 off, and lanes 32 to 47 are
// all off, so both halves of the mask hold active and inactive lanes.
constexpr u64 kActive = 0xFFFF'0000'FF00'F0F3;

// Picks three operands from a table by lane number with different strides, so the pairings change
// from lane to lane. In lane 1 of kIntegers, x is entry 1 (1), y is entry 10 (0x80) and z is entry
// 16 (0x12345678). N comes from the array, so a table can grow without a change here.
template <size_t N>
Lane MakeLane(const u64 (&values)[N], int l) {
    // Every fifth lane compares a value with itself.
    const u64 x = values[l % N];
    // The forced match is needed for equality: with 30 integers, 7l + 3 never equals l modulo 30,
    // so x and y would otherwise differ in every lane.
    const u64 y = l % 5 == 0 ? x : values[(l * 7 + 3) % N];
    const u64 z = values[(l * 11 + 5) % N];
    return Lane{l, x, y, z, ((kCarryIn >> l) & 1) != 0};
}

// Depends on nothing but its arguments. Load uses it to fill the registers and the checks call it
// again for the expected values, so they need not read inputs back from registers the instruction
// may have overwritten.
Lane LaneOf(Inputs inputs, int l) {
    switch (inputs) {
    case Inputs::Integers:
        return MakeLane(kIntegers, l);
    case Inputs::Floats:
        return MakeLane(kFloats, l);
    case Inputs::Doubles:
        return MakeLane(kDoubles, l);
    }
    // Not reached for the three enumerators; it gives the function a result on the path after the
    // switch.
    return {};
}

// Splits a 64-bit operand the way a register pair holds it, low word in the lower-numbered
// register.
void SetLanePair(Lanes& lo, Lanes& hi, int l, u64 value) {
    lo[l] = static_cast<u32>(value);
    hi[l] = value >> 32;
}

// Fills every input any table case reads, whichever operands it uses. v2 is left alone because it
// is the destination. A wide result also overwrites v3, so the wide multiply-adds take their third
// operand from v[10:11] rather than v3.
void Load(Wave& w, Inputs inputs) {
    for (int l = 0; l < kLanes; ++l) {
        const Lane lane = LaneOf(inputs, l);
        w.vgpr[0][l] = lane.a();
        w.vgpr[1][l] = lane.b();
        w.vgpr[3][l] = lane.c();
        SetLanePair(w.vgpr[6], w.vgpr[7], l, lane.x);
        SetLanePair(w.vgpr[8], w.vgpr[9], l, lane.y);
        SetLanePair(w.vgpr[10], w.vgpr[11], l, lane.z);
    }
    // VCC is one 64-bit scalar, so each half is the same in all lanes; a lane's own carry is the
    // bit at its index. s[6:7] gets the same pattern, which lets the VCC and named-pair forms of
    // an instruction share `carry` in their expectations.
    w.vcc_lo = Wave::Splat(static_cast<u32>(kCarryIn));
    w.vcc_hi = Wave::Splat(kCarryIn >> 32);
    w.SetS(6, static_cast<u32>(kCarryIn));
    w.SetS(7, static_cast<u32>(kCarryIn >> 32));
}

// Reads lane 0, as a scalar is the same in every lane. The cast drops anything above bit 31 of the
// low word before the OR. The high word is shifted without a cast, which relies on a lane element
// being 64 bits wide.
u64 Vcc(const Wave& w) {
    return static_cast<u32>(w.vcc_lo[0]) | (w.vcc_hi[0] << 32);
}

u64 S4(const Wave& w) {
    return w.S(4) | (u64{w.S(5)} << 32);
}

// Selects the register compared with the expected mask. None does not mean unchecked: the test
// then requires VCC to keep the value it started with.
enum class MaskOut { None, Vcc, S4 };

// One instruction: its D per lane (v2, or v[2:3] when `wide`), the lane's bit
// of the mask it writes, and for CMPX forms the new EXEC.
struct VectorCase {
    // Used to look the instruction up in the assembled program, so it has to match an entry there,
    // and also to name and print the case. The table uses designated initializers, which must
    // follow the order these fields are declared in.
    const char* text;
    Inputs inputs = Inputs::Integers;
    // Null when the instruction has no vector result, as with compares. The plain function pointer
    // means the lambdas in the table cannot capture; everything they need comes from the Lane.
    u64 (*d)(const Lane&) = nullptr;
    bool wide = false;
    MaskOut mask_out = MaskOut::None;
    // Null leaves the expected mask at zero, which goes with MaskOut::None, where that mask is not
    // looked at.
    bool (*bit)(const Lane&) = nullptr;
    bool cmpx = false;
    // Lanes outside what the case checks D for; null checks every lane.
    bool (*checked)(const Lane&) = nullptr;
};

s32 Signed(u32 v) {
    return static_cast<s32>(v);
}
// Moves bit 23 up to bit 31, then shifts back arithmetically to copy it downwards: 0x00800000
// becomes 0x80000000 and then 0xFF800000. Bits 24 to 31 of the input fall out on the way. The
// result stays u32 so the table's products wrap instead of overflowing.
u32 Sext24(u32 v) {
    return static_cast<u32>(static_cast<s32>(v << 8) >> 8);
}
u32 Sext8(u32 v) {
    return static_cast<u32>(static_cast<s32>(v << 24) >> 24);
}
// Offset and width each count modulo 32, so 36 and 40 act as 4 and 8, and a width of 32 acts as 0
// and yields 0.
u32 UnsignedField(u32 base, u32 offset, u32 width) {
    offset &= 31;
    width &= 31;
    return width == 0 ? 0 : (base >> offset) & ((1u << width) - 1);
}
u32 SignedField(u32 base, u32 offset, u32 width) {
    offset &= 31;
    width &= 31;
    // A zero width has to leave early, since the shifts below would be by 32, which is undefined
    // for a 32-bit value.
    if (width == 0) {
        return 0;
    }
    const u32 field = (base >> offset) & ((1u << width) - 1);
    // Brings the field's top bit to bit 31 and shifts back arithmetically. For base 0x80, offset
    // 4, width 4 the field is 8, which becomes 0x80000000 and then 0xFFFFFFF8. If offset plus
    // width passes 32, the field's top bits are zeros shifted in rather than bits of base; the
    // case that uses this helper skips those lanes through `checked`.
    return static_cast<u32>(static_cast<s32>(field << (32 - width)) >> (32 - width));
}
// Joins the words into 64 bits before shifting, so bits of `high` slide into the top of the
// result: high 1, low 0 and shift 4 give 0x10000000. A shift of 0 returns `low` unchanged, with no
// special case.
u32 Align(u32 high, u32 low, u32 shift) {
    return static_cast<u32>(((u64{high} << 32) | low) >> shift);
}
// std::countl_zero gives 32 for zero, whereas the instruction reports all ones when it finds no
// set bit.
u32 Clz(u32 v) {
    return v == 0 ? 0xFFFFFFFFu : std::countl_zero(v);
}
f32 F(u32 bits) {
    return std::bit_cast<f32>(bits);
}
f64 D(u64 bits) {
    return std::bit_cast<f64>(bits);
}
// True when either operand is a NaN, the one situation in which <, == and > are all false.
bool Unordered(const Lane& l) {
    return std::isnan(F(l.a())) || std::isnan(F(l.b()));
}
bool Unordered64(const Lane& l) {
    return std::isnan(D(l.x)) || std::isnan(D(l.y));
}
// The 64-bit mask of lanes before this one, cut to the half asked for. Lane 40 gets 0xFFFFFFFF for
// the low half and 0xFF for the high half; lane 0 gets 0 for both. A lane is at most 63, so the
// shift stays in range.
u32 LanesBelow(int lane, bool high_half) {
    const u64 below = (u64{1} << lane) - 1;
    return high_half ? static_cast<u32>(below >> 32) : static_cast<u32>(below);
}

// Each entry restates one instruction in plain C++. Carries come from a 64-bit sum, and borrows
// with a carry-in widen first, because 0xFFFFFFFF + 1 would wrap to 0 in 32 bits. A 64-bit
// multiply-add has no wider type to use, so its carry is detected by the sum ending up below the
// addend: 0xFFFFFFFF squared plus an all-ones z wraps to 0xFFFFFFFE00000000, which is less than z.
const VectorCase kVectorCases[] = {
    // Carries: to VCC in the 32-bit encoding, to the named pair in the 64-bit one.
    {.text = "v_add_i32_e32 v2, vcc, v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() + l.b()); },
     .mask_out = MaskOut::Vcc, .bit = [](const Lane& l) { return u64{l.a()} + l.b() > 0xFFFFFFFFu; }},
    {.text = "v_add_i32_e64 v2, s[4:5], v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() + l.b()); },
     .mask_out = MaskOut::S4, .bit = [](const Lane& l) { return u64{l.a()} + l.b() > 0xFFFFFFFFu; }},
    {.text = "v_sub_i32_e32 v2, vcc, v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() - l.b()); },
     .mask_out = MaskOut::Vcc, .bit = [](const Lane& l) { return l.b() > l.a(); }},
    {.text = "v_subrev_i32_e32 v2, vcc, v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.b() - l.a()); },
     .mask_out = MaskOut::Vcc, .bit = [](const Lane& l) { return l.a() > l.b(); }},
    {.text = "v_addc_u32_e32 v2, vcc, v0, v1, vcc",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() + l.b() + l.carry); }, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return u64{l.a()} + l.b() + l.carry > 0xFFFFFFFFu; }},
    {.text = "v_addc_u32_e64 v2, s[4:5], v0, v1, s[6:7]",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() + l.b() + l.carry); }, .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return u64{l.a()} + l.b() + l.carry > 0xFFFFFFFFu; }},
    {.text = "v_subb_u32_e32 v2, vcc, v0, v1, vcc",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() - l.b() - l.carry); }, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return u64{l.b()} + l.carry > l.a(); }},
    {.text = "v_subbrev_u32_e64 v2, s[4:5], v0, v1, s[6:7]",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.b() - l.a() - l.carry); }, .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return u64{l.a()} + l.carry > l.b(); }},
    // The carry of a 64-bit multiply-add goes where the instruction names.
    {.text = "v_mad_u64_u32 v[2:3], s[4:5], v0, v1, v[10:11]",
     .d = [](const Lane& l) { return u64{l.a()} * l.b() + l.z; }, .wide = true, .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return u64{l.a()} * l.b() + l.z < l.z; }},
    {.text = "v_mad_u64_u32 v[2:3], vcc, v0, v1, v[10:11]",
     .d = [](const Lane& l) { return u64{l.a()} * l.b() + l.z; }, .wide = true, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return u64{l.a()} * l.b() + l.z < l.z; }},
    // Multiplies and sums.
    {.text = "v_mul_i32_i24_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(Sext24(l.a()) * Sext24(l.b())); }},
    {.text = "v_mul_u32_u24_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>((l.a() & 0xFFFFFF) * (l.b() & 0xFFFFFF)); }},
    {.text = "v_mad_i32_i24 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(Sext24(l.a()) * Sext24(l.b()) + l.c()); }},
    {.text = "v_mad_u32_u24 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>((l.a() & 0xFFFFFF) * (l.b() & 0xFFFFFF) + l.c()); }},
    {.text = "v_mul_lo_u32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() * l.b()); }},
    {.text = "v_mul_lo_i32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() * l.b()); }},
    {.text = "v_mul_hi_u32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return (u64{l.a()} * l.b()) >> 32; }},
    {.text = "v_mul_hi_i32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>((s64{Signed(l.a())} * Signed(l.b())) >> 32); }},
    {.text = "v_min_i32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::min(Signed(l.a()), Signed(l.b()))); }},
    {.text = "v_min_u32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return std::min(l.a(), l.b()); }},
    {.text = "v_max_i32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::max(Signed(l.a()), Signed(l.b()))); }},
    {.text = "v_max_u32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return std::max(l.a(), l.b()); }},
    {.text = "v_min3_i32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::min({Signed(l.a()), Signed(l.b()), Signed(l.c())})); }},
    {.text = "v_min3_u32 v2, v0, v1, v3", .d = [](const Lane& l) -> u64 { return std::min({l.a(), l.b(), l.c()}); }},
    {.text = "v_max3_i32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::max({Signed(l.a()), Signed(l.b()), Signed(l.c())})); }},
    {.text = "v_max3_u32 v2, v0, v1, v3", .d = [](const Lane& l) -> u64 { return std::max({l.a(), l.b(), l.c()}); }},
    {.text = "v_med3_i32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 {
         // Sorting as s32 matters: for 0xFFFFFFFF, 0 and 1 the signed median is 0, while the
         // unsigned one is 1.
         s32 v[] = {Signed(l.a()), Signed(l.b()), Signed(l.c())};
         std::sort(std::begin(v), std::end(v));
         return static_cast<u32>(v[1]);
     }},
    {.text = "v_med3_u32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 {
         // The same median with unsigned order, where 0xFFFFFFFF is the largest value instead of
         // -1.
         u32 v[] = {l.a(), l.b(), l.c()};
         std::sort(std::begin(v), std::end(v));
         return v[1];
     }},
    {.text = "v_sad_u32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::max(l.a(), l.b()) - std::min(l.a(), l.b()) + l.c()); }},
    {.text = "v_sad_u32 v2, 0, v1, v3", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.b() + l.c()); }},
    {.text = "v_bcnt_u32_b32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::popcount(l.a()) + l.b()); }},
    // Bitwise operations and shifts.
    {.text = "v_and_b32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return l.a() & l.b(); }},
    {.text = "v_or_b32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return l.a() | l.b(); }},
    {.text = "v_xor_b32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return l.a() ^ l.b(); }},
    {.text = "v_not_b32_e32 v2, v0", .d = [](const Lane& l) -> u64 { return static_cast<u32>(~l.a()); }},
    {.text = "v_lshl_b32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.a() << (l.b() & 31)); }},
    {.text = "v_lshr_b32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return l.a() >> (l.b() & 31); }},
    {.text = "v_ashr_i32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(Signed(l.a()) >> (l.b() & 31)); }},
    {.text = "v_lshlrev_b32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return static_cast<u32>(l.b() << (l.a() & 31)); }},
    {.text = "v_lshrrev_b32_e32 v2, v0, v1", .d = [](const Lane& l) -> u64 { return l.b() >> (l.a() & 31); }},
    {.text = "v_ashrrev_i32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(Signed(l.b()) >> (l.a() & 31)); }},
    // 64-bit shifts take a 32-bit count, of which six bits count.
    {.text = "v_lshl_b64 v[2:3], v[8:9], v0", .d = [](const Lane& l) { return l.y << (l.a() & 63); }, .wide = true},
    {.text = "v_lshr_b64 v[2:3], v[8:9], v0", .d = [](const Lane& l) { return l.y >> (l.a() & 63); }, .wide = true},
    {.text = "v_ashr_i64 v[2:3], v[8:9], v0",
     .d = [](const Lane& l) { return static_cast<u64>(static_cast<s64>(l.y) >> (l.a() & 63)); }, .wide = true},
    {.text = "v_lshl_b64 v[2:3], v[8:9], 40", .d = [](const Lane& l) { return l.y << 40; }, .wide = true},
    // Bit fields and bit scans.
    {.text = "v_bfm_b32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(((1u << (l.a() & 31)) - 1) << (l.b() & 31)); }},
    {.text = "v_bfe_u32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return UnsignedField(l.a(), l.b(), l.c()); }},
    // A signed field reaching past bit 31 is left to the IR's own rules.
    {.text = "v_bfe_i32 v2, v0, v1, v3", .d = [](const Lane& l) -> u64 { return SignedField(l.a(), l.b(), l.c()); },
     .checked = [](const Lane& l) { return (l.b() & 31) + (l.c() & 31) <= 32; }},
    {.text = "v_bfe_u32 v2, v0, 4, 8", .d = [](const Lane& l) -> u64 { return (l.a() >> 4) & 0xFF; }},
    // Immediate offsets and widths keep their low five bits, as the hardware reads them.
    {.text = "v_bfe_u32 v2, v0, 36, 40", .d = [](const Lane& l) -> u64 { return (l.a() >> 4) & 0xFF; }},
    {.text = "v_bfe_i32 v2, v0, 36, 40", .d = [](const Lane& l) -> u64 { return Sext8(l.a() >> 4); }},
    {.text = "v_bfi_b32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return (l.a() & l.b()) | (~l.a() & l.c()); }},
    {.text = "v_bfrev_b32_e32 v2, v0",
     .d = [](const Lane& l) -> u64 {
         u32 r = 0;
         for (u32 i = 0; i < 32; ++i) {
             // Bit i lands on bit 31 - i, so an input of 1 gives 0x80000000.
             r |= ((l.a() >> i) & 1) << (31 - i);
         }
         return r;
     }},
    {.text = "v_ffbl_b32_e32 v2, v0",
     .d = [](const Lane& l) -> u64 { return l.a() == 0 ? 0xFFFFFFFFu : std::countr_zero(l.a()); }},
    {.text = "v_ffbh_u32_e32 v2, v0", .d = [](const Lane& l) -> u64 { return Clz(l.a()); }},
    {.text = "v_ffbh_i32_e32 v2, v0",
     .d = [](const Lane& l) -> u64 {
         const u32 v = l.a();
         // Counts the bits from the top that equal the sign. Complementing a negative value turns
         // its leading ones into zeros: 0xFFFFFFFE becomes 1, which gives 31, and 0x80000000
         // becomes 0x7FFFFFFF, which gives 1. Zero and all ones have no bit that differs from the
         // sign, so both report all ones.
         return v == 0 || v == 0xFFFFFFFF ? 0xFFFFFFFFu : Clz(Signed(v) < 0 ? ~v : v);
     }},
    {.text = "v_alignbit_b32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return Align(l.a(), l.b(), l.c() & 31); }},
    {.text = "v_alignbyte_b32 v2, v0, v1, v3",
     .d = [](const Lane& l) -> u64 { return Align(l.a(), l.b(), (l.c() & 3) * 8); }},
    // Float compares: the negated forms hold for unordered operands.
    {.text = "v_cmp_f_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane&) { return false; }},
    {.text = "v_cmp_lt_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return F(l.a()) < F(l.b()); }},
    {.text = "v_cmp_eq_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return F(l.a()) == F(l.b()); }},
    {.text = "v_cmp_le_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return F(l.a()) <= F(l.b()); }},
    {.text = "v_cmp_gt_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return F(l.a()) > F(l.b()); }},
    {.text = "v_cmp_lg_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return F(l.a()) < F(l.b()) || F(l.a()) > F(l.b()); }},
    {.text = "v_cmp_ge_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return F(l.a()) >= F(l.b()); }},
    {.text = "v_cmp_u_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = Unordered},
    {.text = "v_cmp_nge_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(F(l.a()) >= F(l.b())); }},
    {.text = "v_cmp_ngt_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(F(l.a()) > F(l.b())); }},
    {.text = "v_cmp_nle_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(F(l.a()) <= F(l.b())); }},
    {.text = "v_cmp_neq_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(F(l.a()) == F(l.b())); }},
    {.text = "v_cmp_nlt_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(F(l.a()) < F(l.b())); }},
    {.text = "v_cmp_nge_f32_e64 s[4:5], v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return !(F(l.a()) >= F(l.b())); }},
    // CMPX: EXEC keeps the active lanes that compare true, and so does D1.
    {.text = "v_cmpx_f_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane&) { return false; }, .cmpx = true},
    {.text = "v_cmpx_lt_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return F(l.a()) < F(l.b()); }, .cmpx = true},
    {.text = "v_cmpx_nlg_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(F(l.a()) < F(l.b()) || F(l.a()) > F(l.b())); }, .cmpx = true},
    {.text = "v_cmpx_neq_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(F(l.a()) == F(l.b())); }, .cmpx = true},
    {.text = "v_cmpx_tru_f32_e32 vcc, v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane&) { return true; }, .cmpx = true},
    {.text = "v_cmpx_nge_f32_e64 s[4:5], v0, v1", .inputs = Inputs::Floats, .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return !(F(l.a()) >= F(l.b())); }, .cmpx = true},
    {.text = "v_cmp_lt_f64_e32 vcc, v[6:7], v[8:9]", .inputs = Inputs::Doubles, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return D(l.x) < D(l.y); }},
    {.text = "v_cmp_u_f64_e32 vcc, v[6:7], v[8:9]", .inputs = Inputs::Doubles, .mask_out = MaskOut::Vcc,
     .bit = Unordered64},
    {.text = "v_cmp_nge_f64_e32 vcc, v[6:7], v[8:9]", .inputs = Inputs::Doubles, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(D(l.x) >= D(l.y)); }},
    {.text = "v_cmp_ngt_f64_e32 vcc, v[6:7], v[8:9]", .inputs = Inputs::Doubles, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(D(l.x) > D(l.y)); }},
    {.text = "v_cmp_nle_f64_e32 vcc, v[6:7], v[8:9]", .inputs = Inputs::Doubles, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(D(l.x) <= D(l.y)); }},
    {.text = "v_cmp_neq_f64_e32 vcc, v[6:7], v[8:9]", .inputs = Inputs::Doubles, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(D(l.x) == D(l.y)); }},
    {.text = "v_cmp_nlt_f64_e32 vcc, v[6:7], v[8:9]", .inputs = Inputs::Doubles, .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return !(D(l.x) < D(l.y)); }},
    // Integer compares.
    {.text = "v_cmp_lt_i32_e32 vcc, v0, v1", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return Signed(l.a()) < Signed(l.b()); }},
    {.text = "v_cmp_ne_i32_e32 vcc, v0, v1", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return l.a() != l.b(); }},
    {.text = "v_cmpx_ge_i32_e32 vcc, v0, v1", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return Signed(l.a()) >= Signed(l.b()); }, .cmpx = true},
    {.text = "v_cmp_lt_u32_e32 vcc, v0, v1", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return l.a() < l.b(); }},
    {.text = "v_cmp_f_u32_e32 vcc, v0, v1", .mask_out = MaskOut::Vcc, .bit = [](const Lane&) { return false; }},
    {.text = "v_cmp_t_u32_e32 vcc, v0, v1", .mask_out = MaskOut::Vcc, .bit = [](const Lane&) { return true; }},
    {.text = "v_cmpx_gt_u32_e32 vcc, v0, v1", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return l.a() > l.b(); }, .cmpx = true},
    {.text = "v_cmpx_gt_u32_e64 s[4:5], v0, v1", .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return l.a() > l.b(); }, .cmpx = true},
    {.text = "v_cmp_le_i64_e32 vcc, v[6:7], v[8:9]", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return static_cast<s64>(l.x) <= static_cast<s64>(l.y); }},
    {.text = "v_cmp_gt_u64_e32 vcc, v[6:7], v[8:9]", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return l.x > l.y; }},
    {.text = "v_cmp_ne_u64_e64 s[4:5], v[6:7], v[8:9]", .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return l.x != l.y; }},
    {.text = "v_cmpx_eq_i64_e32 vcc, v[6:7], v[8:9]", .mask_out = MaskOut::Vcc,
     .bit = [](const Lane& l) { return l.x == l.y; }, .cmpx = true},
    // Class tests with a constant mask.
    {.text = "v_cmp_class_f32_e64 s[4:5], v0, 3", .inputs = Inputs::Floats, .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return std::isnan(F(l.a())); }},
    // Bits 2 to 5 are the negative classes down to -0; +0 is not among them.
    {.text = "v_cmp_class_f32_e64 s[4:5], v0, 60", .inputs = Inputs::Floats, .mask_out = MaskOut::S4,
     .bit = [](const Lane& l) { return std::signbit(F(l.a())) && !std::isnan(F(l.a())); }},
    // Lane operations.
    {.text = "v_mov_b32_e32 v2, v0", .inputs = Inputs::Floats, .d = [](const Lane& l) -> u64 { return l.a(); }},
    {.text = "v_mov_b32_e32 v2, 0x12345678", .d = [](const Lane&) -> u64 { return 0x12345678; }},
    {.text = "v_cndmask_b32_e32 v2, v0, v1, vcc",
     .d = [](const Lane& l) -> u64 { return l.carry ? l.b() : l.a(); }},
    {.text = "v_cndmask_b32_e64 v2, v0, v1, s[6:7]",
     .d = [](const Lane& l) -> u64 { return l.carry ? l.b() : l.a(); }},
    {.text = "v_cndmask_b32_e64 v2, -v0, |v1|, s[6:7]", .inputs = Inputs::Floats,
     .d = [](const Lane& l) -> u64 { return l.carry ? l.b() & 0x7FFFFFFF : l.a() ^ 0x80000000; }},
    {.text = "v_mbcnt_lo_u32_b32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::popcount(l.a() & LanesBelow(l.index, false)) + l.b()); }},
    {.text = "v_mbcnt_hi_u32_b32_e32 v2, v0, v1",
     .d = [](const Lane& l) -> u64 { return static_cast<u32>(std::popcount(l.a() & LanesBelow(l.index, true)) + l.b()); }},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VectorCase. Failures then show the instruction text instead of the raw bytes of the struct.
void PrintTo(const VectorCase& c, std::ostream* os) {
    *os << c.text;
}

class VectorSemantics : public testing::TestWithParam<VectorCase> {};

// Translates one instruction into its own block, runs it on a loaded wave, and compares D lane by
// lane. It then checks EXEC and the mask registers, including those the instruction must leave
// alone.
TEST_P(VectorSemantics, MatchesTheHardwareInEveryLane) {
    const VectorCase& c = GetParam();
    Translation t;
    const GcnInst& inst = VectorIntProgram().Find(c.text);
    t.Translate(std::span{&inst, 1});
    // Stops the test here, since running the block says nothing about an instruction that was not
    // translated.
    ASSERT_FALSE(t.info.untranslated);
    Wave wave;
    Load(wave, c.inputs);
    // Only CMPX cases get a partial EXEC. The expected masks of the other cases are not limited by
    // EXEC, so they count on every lane being active when the wave starts.
    if (c.cmpx) {
        wave.SetExecMask(kActive);
    }
    // Taken after the CMPX setup and before the run, because the block may replace EXEC.
    const u64 exec_before = wave.ExecMask();
    wave.Run(*t.block);

    u64 expected_mask = 0;
    for (int l = 0; l < kLanes; ++l) {
        const Lane lane = LaneOf(c.inputs, l);
        // Built before the skip below, so a lane left out of the D check still contributes its
        // mask bit.
        if (c.bit && c.bit(lane)) {
            expected_mask |= u64{1} << l;
        }
        if (!c.d || (c.checked && !c.checked(lane))) {
            continue;
        }
        // A narrow expectation is cut to 32 bits, but the lane's value on the next line is not, so
        // stray bits above bit 31 in v2 count as a mismatch.
        const u64 expected = c.wide ? c.d(lane) : static_cast<u32>(c.d(lane));
        const u64 got = c.wide ? wave.vgpr[2][l] | (wave.vgpr[3][l] << 32) : wave.vgpr[2][l];
        EXPECT_EQ(got, expected) << std::hex << "lane " << l << " x " << lane.x << " y " << lane.y
                                 << " z " << lane.z;
    }
    if (c.cmpx) {
        // This has to come before the switch below, which compares the same mask with VCC or
        // s[4:5]: inactive lanes must read 0 there as well as in EXEC. For the always-true compare
        // the result is exactly kActive.
        expected_mask &= exec_before;
        EXPECT_EQ(wave.ExecMask(), expected_mask) << std::hex << "EXEC";
    } else {
        EXPECT_EQ(wave.ExecMask(), exec_before) << "EXEC changed";
    }
    switch (c.mask_out) {
    // Covers instructions that only read VCC, such as v_cndmask_b32_e32, as well as those that do
    // not touch it.
    case MaskOut::None:
        EXPECT_EQ(Vcc(wave), kCarryIn) << "VCC changed";
        break;
    case MaskOut::Vcc:
        EXPECT_EQ(Vcc(wave), expected_mask) << std::hex << "VCC";
        break;
    case MaskOut::S4:
        EXPECT_EQ(S4(wave), expected_mask) << std::hex << "s[4:5]";
        // Catches a 64-bit encoding that writes the implicit VCC of the short form in addition to
        // its named pair.
        EXPECT_EQ(Vcc(wave), kCarryIn) << "VCC changed";
        break;
    }
}

// Instruction texts hold spaces, commas and brackets, which GoogleTest does not accept in test
// names, and names must also be unique; hence a generated name that is given the index too.
INSTANTIATE_TEST_SUITE_P(VectorInt, VectorSemantics, testing::ValuesIn(kVectorCases),
                         [](const testing::TestParamInfo<VectorCase>& info) {
                             return TranslateTest::CaseName(info.param.text, info.index);
                         });

// ---------------------------------------------------------------------------

std::vector<Opcode> OpcodesOf(const Translation& t) {
    return Shader::IR::IrTest::OpcodesOf(*t.block);
}

// The value tests pass whether the five-bit wrap is done at translation time or by instructions in
// the block, so this one looks at the IR. Both texts must end up with the same immediates, as 36 &
// 31 is 4 and 40 & 31 is 8.
TEST(VectorIntShape, ConstantFieldOffsetsAndWidthsAreFoldedNotMasked) {
    for (const char* text : {"v_bfe_u32 v2, v0, 4, 8", "v_bfe_u32 v2, v0, 36, 40"}) {
        Translation t;
        const GcnInst& inst = VectorIntProgram().Find(text);
        t.Translate(std::span{&inst, 1});
        // Without this flag the loop would pass on a block that holds no field extract at all.
        bool found = false;
        for (const Shader::IR::Inst& ir_inst : *t.block) {
            if (ir_inst.GetOpcode() != Opcode::BitFieldUExtract) {
                continue;
            }
            found = true;
            // Asserted before the values are read, because U32() is meant for an argument that is
            // an immediate.
            ASSERT_TRUE(ir_inst.Arg(1).IsImmediate()) << text;
            ASSERT_TRUE(ir_inst.Arg(2).IsImmediate()) << text;
            EXPECT_EQ(ir_inst.Arg(1).U32(), 4u) << text;
            EXPECT_EQ(ir_inst.Arg(2).U32(), 8u) << text;
        }
        EXPECT_TRUE(found) << text;
        // A mask of the offset or width computed in the block would show up as this opcode.
        EXPECT_THAT(OpcodesOf(t), testing::Not(testing::Contains(Opcode::BitwiseAnd32))) << text;
    }
}

// With one operand zero the absolute difference is the other operand, so the result is v1 + v3 and
// the max-minus-min sequence is not needed. The sum itself is checked by the same text in the case
// table.
TEST(VectorIntShape, SadWithAZeroConstantBuildsNoMinOrMax) {
    Translation t;
    const GcnInst& inst = VectorIntProgram().Find("v_sad_u32 v2, 0, v1, v3");
    t.Translate(std::span{&inst, 1});
    EXPECT_THAT(OpcodesOf(t), testing::Not(testing::Contains(Opcode::UMax32)));
    EXPECT_THAT(OpcodesOf(t), testing::Not(testing::Contains(Opcode::UMin32)));
}

// Masks beyond what the assembler can encode come from a hand-made literal.
Wave RunClass(u32 mask, const std::vector<u32>& values) {
    Translation t;
    // A copy, not a reference as in the other tests, because the next two lines rewrite its mask
    // operand and the program is shared.
    GcnInst inst = VectorIntProgram().Find("v_cmp_class_f32_e64 s[4:5], v0, 3");
    inst.sources[1].kind = OperandKind::LiteralConst;
    inst.sources[1].raw = mask;
    t.Translate(std::span{&inst, 1});
    Wave wave;
    for (int l = 0; l < kLanes; ++l) {
        // Repeats the list over all lanes, so bit i of the result belongs to values[i]. Callers
        // keep only as many low bits as they passed values. The list must not be empty, since its
        // size is the divisor.
        wave.vgpr[0][l] = values[l % values.size()];
    }
    wave.Run(*t.block);
    return wave;
}

TEST(VectorIntClass, ConstantMasksPickTheirTest) {
    // The order fixes how the binary literals below read: bit 0 is +infinity, bit 1 -infinity, bit
    // 2 the NaN, bit 3 the value 1.0 and bit 4 +0. In the mask operand, bits 0 and 1 select NaNs,
    // bit 2 -infinity and bit 9 +infinity, which makes 0x204 the two infinities.
    const std::vector<u32> values{0x7F800000, 0xFF800000, kQuietNan, 0x3F800000, 0x00000000};
    // Infinity of both signs.
    EXPECT_EQ(S4(RunClass(0x204, values)) & 0x1F, 0b00011u);
    // Every class: the NaN bits do not hide the others.
    EXPECT_EQ(S4(RunClass(0x3FF, values)) & 0x1F, 0b11111u);
    // NaNs and both infinities: true for infinities too.
    EXPECT_EQ(S4(RunClass(0x207, values)) & 0x1F, 0b00111u);
}

// Here the class mask is in v1 and known only when the block runs, so the translation cannot
// choose a test in advance as it can for a constant.
TEST(VectorIntClass, ARegisterMaskTestsEachClass) {
    Translation t;
    const GcnInst& inst = VectorIntProgram().Find("v_cmp_class_f32_e32 vcc, v0, v1");
    t.Translate(std::span{&inst, 1});
    Wave wave;
    Load(wave, Inputs::Floats);
    // Has to follow Load, which fills v1 with float operands.
    wave.vgpr[1] = Wave::Splat(0x060);  // either zero
    wave.Run(*t.block);
    u64 expected = 0;
    for (int l = 0; l < kLanes; ++l) {
        // The comparison holds for both signs of zero and for no other entry of kFloats. Those are
        // entries 0 and 1 of sixteen, so lanes 0, 1, 16, 17 and so on are expected.
        if (F(LaneOf(Inputs::Floats, l).a()) == 0.0f) {
            expected |= u64{1} << l;
        }
    }
    // Makes sure the inputs contain a zero; otherwise a block that always wrote an empty mask
    // would pass.
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(Vcc(wave), expected);
}

TEST(VectorIntClass, AnyConstantMaskTestsItsClassesExactly) {
    // Seven values this time, hence the 0x7F below. Bit 4 is +0, bit 5 is -0 and bit 6 is the
    // smallest positive denormal, so neighbouring classes sit side by side and a test that is too
    // broad sets an extra bit.
    const std::vector<u32> values{0x7F800000, 0xFF800000, kQuietNan, 0x3F800000, 0x00000000,
                                  0x80000000, 0x00000001};
    // Positive zero only, not its negative twin nor a denormal.
    EXPECT_EQ(S4(RunClass(0x40, values)) & 0x7F, 0b0010000u);
    // Either denormal.
    EXPECT_EQ(S4(RunClass(0x90, values)) & 0x7F, 0b1000000u);
}

// An unsupported compare must be both flagged and logged, not silently dropped. The expected text
// stops at V_CMP so that it fits the V_CMPX names too.
TEST(VectorIntDispatch, CompareFormsWithoutATranslationAreReported) {
    for (const char* text : {"v_cmp_o_f32_e32 vcc, v0, v1", "v_cmpx_class_f32_e32 vcc, v0, v1",
                             "v_cmpx_lt_f64_e32 vcc, v[6:7], v[8:9]"}) {
        Translation t;
        const GcnInst& inst = VectorIntProgram().Find(text);
        // The translation runs inside the callback so that what it logs can be captured; the flag
        // is read from the same Translation afterwards.
        const std::string log =
            Shader::IR::IrTest::LoggedBy([&] { t.Translate(std::span{&inst, 1}); });
        EXPECT_TRUE(t.info.untranslated) << text;
        EXPECT_THAT(log, testing::HasSubstr("Unknown opcode V_CMP")) << text;
    }
}

// ---------------------------------------------------------------------------
// Relative moves over a shader with eight registers, v4..v7 reachable from
// base 4.

struct RelativeMove {
    const char* text;
    // Added to the register numbers in the instruction: to the source for movrels, to the
    // destination for movreld, and to both for movrelsd.
    u32 m0;
    // Register and the register whose start value it must hold afterwards.
    std::vector<std::pair<u32, u32>> expected;
};

TEST(VectorIntMoveRelative, StaysWithinTheAllocation) {
    // With base v4, an m0 of 2 reaches v6 and an m0 of 4 or more leaves the eight registers. A
    // source out of range reads v0, as in the second entry, where v9 is replaced. A destination
    // out of range writes nothing, so v4 to v7 keep their values. In the last entry the source v5
    // is in range but the destination v9 is not, and the move is still dropped.
    const RelativeMove moves[] = {
        {"v_movrels_b32_e32 v2, v4", 2, {{2, 6}}},
        {"v_movrels_b32_e32 v2, v4", 5, {{2, 0}}},
        {"v_movreld_b32_e32 v4, v0", 3, {{7, 0}, {4, 4}}},
        {"v_movreld_b32_e32 v4, v0", 4, {{4, 4}, {5, 5}, {6, 6}, {7, 7}}},
        {"v_movrelsd_b32_e32 v4, v0", 2, {{6, 2}, {4, 4}}},
        {"v_movrelsd_b32_e32 v4, v0", 5, {{4, 4}, {5, 5}, {6, 6}, {7, 7}}},
    };
    for (const RelativeMove& move : moves) {
        Translation t;
        // Set before Translate, which is where the register limit is needed to build the range
        // check.
        t.runtime_info.vgpr_alloc = 8;
        const GcnInst& inst = VectorIntProgram().Find(move.text);
        t.Translate(std::span{&inst, 1});
        ASSERT_FALSE(t.info.untranslated);
        Wave wave;
        for (u32 reg = 0; reg < 8; ++reg) {
            // Each register starts with its own recognisable value, so the result tells which one
            // was read, and a copied 0 cannot be mistaken for v0, which holds 100.
            wave.vgpr[reg] = Wave::Splat(100 + reg);
        }
        wave.m0 = Wave::Splat(move.m0);
        wave.Run(*t.block);
        for (const auto& [reg, source] : move.expected) {
            // Every input is the same in all lanes, so lane 0 stands for the rest.
            EXPECT_EQ(wave.vgpr[reg][0], 100 + source) << move.text << " m0 " << move.m0 << " v" << reg;
        }
        // The loop above leaves v8 out, so it must still be zero. It is the register that
        // v_movreld_b32 with m0 = 4 would hit if the range were not respected.
        EXPECT_EQ(wave.vgpr[8][0], 0u) << move.text << ": wrote past the allocation";
    }
}

// ---------------------------------------------------------------------------
// Packed 16-bit integers (VOP3P, which the assembler does not know): each
// half on its own, with wrap-around, and shift counts of four bits.

GcnInst PackedInst(u32 opcode, bool three_sources = false) {
    // vdst v2; sources v0, v1 (and v3); op_sel_hi set so that each half reads
    // its own half.
    const u32 word0 = 0xCC000000u | (opcode << 16) | (1u << 14) | 2u;
    // Register sources are encoded as 0x100 plus the register number, in nine-bit fields at bits
    // 0, 9 and 18. Bits 27 and 28 here, and bit 14 of the first word, are the op_sel_hi bits for
    // the three sources. Opcode 9 with three sources gives the words 0xCC094002 and 0x1C0E0300.
    const u32 word1 = 0x100u | (0x101u << 9) | ((three_sources ? 0x103u : 0u) << 18) | (1u << 27) |
                      (1u << 28);
    // at() throws if the words decode to nothing, so a bad encoding fails right here instead of
    // reading past the end.
    return GcnTestData::DecodeGcnProgram({word0, word1}).at(0);
}

struct PackedIntCase {
    u32 opcode;
    bool three_sources;
    // Called once for the low halves and once for the high halves. The u16 return type cuts the
    // int result back to 16 bits, so 0xFFFF + 1 yields 0. Two-source cases ignore c.
    u16 (*half)(u16 a, u16 b, u16 c);
};

s16 H(u16 v) {
    return static_cast<s16>(v);
}

// The shifts are the reversed forms, with the count in a and the value in b. The count keeps four
// bits, so 16 shifts by 0 and 17 by 1.
const PackedIntCase kPacked[] = {
    {10, false, [](u16 a, u16 b, u16) -> u16 { return a + b; }},                      // V_PK_ADD_U16
    {11, false, [](u16 a, u16 b, u16) -> u16 { return a - b; }},                      // V_PK_SUB_U16
    {1, false, [](u16 a, u16 b, u16) -> u16 { return a * b; }},                       // V_PK_MUL_LO_U16
    {2, false, [](u16 a, u16 b, u16) -> u16 { return H(a) + H(b); }},                 // V_PK_ADD_I16
    {3, false, [](u16 a, u16 b, u16) -> u16 { return H(a) - H(b); }},                 // V_PK_SUB_I16
    {12, false, [](u16 a, u16 b, u16) -> u16 { return std::max(a, b); }},             // V_PK_MAX_U16
    {13, false, [](u16 a, u16 b, u16) -> u16 { return std::min(a, b); }},             // V_PK_MIN_U16
    {9, true, [](u16 a, u16 b, u16 c) -> u16 { return a * b + c; }},                  // V_PK_MAD_U16
    {4, false, [](u16 a, u16 b, u16) -> u16 { return b << (a & 15); }},               // V_PK_LSHLREV_B16
    {5, false, [](u16 a, u16 b, u16) -> u16 { return b >> (a & 15); }},               // V_PK_LSHRREV_B16
};

TEST(VectorIntPacked, EachHalfMatchesTheHardware) {
    // 15, 16, 17 and 31 straddle the four-bit shift count, and 0x7FFF, 0x8000 and 0xFFFF sit at
    // the signed and unsigned limits.
    const u16 halves[] = {0, 1, 3, 15, 16, 17, 31, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0x1234, 0xFEDC};
    // A different salt per operand half gives each its own walk through the table. As 13 is prime
    // and divides none of the salts used, every half visits all thirteen values. The 13 must stay
    // equal to the table's size. For lane 1 and salt 3 the index is 6, which gives 31.
    const auto half_of = [&](int lane, int salt) { return halves[(lane * salt + salt) % 13]; };
    for (const PackedIntCase& c : kPacked) {
        Translation t;
        const GcnInst inst = PackedInst(c.opcode, c.three_sources);
        t.Translate(std::span{&inst, 1});
        ASSERT_FALSE(t.info.untranslated) << c.opcode;
        Wave wave;
        for (int l = 0; l < kLanes; ++l) {
            wave.vgpr[0][l] = half_of(l, 1) | (u32{half_of(l, 3)} << 16);
            wave.vgpr[1][l] = half_of(l, 5) | (u32{half_of(l, 7)} << 16);
            // Filled for every case, though only the three-source one reads v3.
            wave.vgpr[3][l] = half_of(l, 11) | (u32{half_of(l, 2)} << 16);
        }
        wave.Run(*t.block);
        for (int l = 0; l < kLanes; ++l) {
            // The salts have to match those used to fill the registers above: 1, 5 and 11 for the
            // low halves of v0, v1 and v3, and 3, 7 and 2 for the high ones.
            const u16 lo = c.half(half_of(l, 1), half_of(l, 5), half_of(l, 11));
            const u16 hi = c.half(half_of(l, 3), half_of(l, 7), half_of(l, 2));
            // Compares the whole register, so a carry that leaks from the low half into the high
            // half is caught as well.
            EXPECT_EQ(wave.vgpr[2][l], lo | (u32{hi} << 16))
                << "opcode " << c.opcode << " lane " << l << std::hex << " v0 " << wave.vgpr[0][l]
                << " v1 " << wave.vgpr[1][l];
        }
    }
}

} // namespace
