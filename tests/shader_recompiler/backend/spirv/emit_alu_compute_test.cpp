/*
 * Builds a small SPIR-V compute module for a table row, dispatches it and compares the words it
 * wrote with values computed on the host. Operands and results travel as plain u32 words whatever
 * their real type, so one routine, Run, serves rows of very different signatures. The row builders
 * wrap a typed emitter and a typed C++ function into that word form. Run draws inputs into a
 * storage buffer, the shader writes its results into later slices of the same buffer, and the host
 * reads both back. The last two tests dispatch nothing and look at ids and disassembly instead.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "compute_runner.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_program.h"

// The arithmetic, conversion, packing and composite emitters, run on lavapipe
// over random and edge inputs, lane by lane, against the shared IR evaluator
// where a row emits one opcode (the evaluator checked against the row's C++
// reference too) and against the C++ reference elsewhere.
namespace Shader::Backend::SPIRV {
namespace {

using SpirvTest::StorageBuffer;
using SpirvTest::TestProgram;

// The local size in x of the generated shaders. Run divides kLanes by it to get the workgroup
// count, 1024 / 64 = 16, so kLanes has to stay a multiple of it or the last lanes would not be
// dispatched.
constexpr u32 kAluGroupSize = 64;
// Invocations per row and also the stride between slices of the buffer. The draws below lean on
// its size: the pairs of AnyWord's edges need 256 lanes, and Packed2_10_10_10 and HalfWords step
// through their codes over 1024 lanes, so a smaller count would drop part of that coverage without
// a failure.
constexpr u32 kLanes = 1024;

using Words = std::vector<u32>;
using Ids = std::vector<Id>;

// One opcode (or a short chain of them) as a table row: how each input word
// is drawn, how the module computes the output words from the input words,
// and the reference.
struct Case {
    // More than a label for failures: Evaluated looks the opcode up by this text, so a row that is
    // to be checked by the evaluator must spell the IR opcode's name exactly.
    std::string name;
    // Input words per lane, which is also the number of input slices at the front of the buffer. A
    // 64-bit operand counts as two.
    u32 num_in;
    // Output words per lane, stored in the slices after the inputs. Run asserts that `emit`
    // returns exactly this many ids.
    u32 num_out;
    // Called lane by lane and, within a lane, operand by operand on one shared generator. A draw
    // that takes one more or one fewer random number therefore shifts the values that come after
    // it in the row.
    std::function<u32(std::mt19937& rng, u32 lane, u32 operand)> input;
    // Receives u32 ids and must return u32 ids, since Run stores them into a u32 array;
    // conversions to and from other types belong inside the function.
    std::function<Ids(EmitContext& ctx, const Ids& in)> emit;
    // Computes the expected output words of one lane. It is null in rows built by Within, which
    // are judged by `bound` and leave Run's loop body before this would be called.
    std::function<Words(const Words& in)> reference;
    // A second result the driver may give instead (Vulkan lets fma round
    // its product and its sum separately).
    std::function<Words(const Words& in)> alternative{};
    // Instructions the program holds, for the helpers the context defines
    // only when the program uses them.
    std::vector<IR::Opcode> program_uses{};
    // The one IR opcode the row emits, its operands and results one input
    // and output word each (vectors word by word): the shared evaluator then
    // runs it as the reference, and must itself agree with `reference`.
    std::optional<IR::Opcode> opcode{};
    // For a row of limited precision: the interval its one f32 output word
    // must lie in, in place of `reference` (the evaluator's result too).
    std::function<std::pair<f64, f64>(const Words& in)> bound{};
};

// --- Input draws. The first lanes take edge values.

u32 AnyWord(std::mt19937& rng, u32 lane, u32 operand) {
    // Sixteen values, crossed with each other over the first 256 lanes: operand 0 steps with the
    // lane, the other operands step once per sixteen lanes. Lane 37 gives operand 0 edges[5] =
    // 0x7FFFFFFF and operand 1 edges[2] = 2. Operands after the second repeat the second one's
    // value in these lanes.
    static constexpr u32 edges[]{0, 1, 2, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFF, 0x10000,
                                 0xFF, 0x100, 0x7F, 0x80, 0x200, 0x1FF, 0x3FF, 0x8000};
    const u32 count = std::size(edges);
    if (lane < count * count) {
        return edges[(operand == 0 ? lane : lane / count) % count];
    }
    // About a quarter of the draws are small non-negative numbers and a quarter small negative
    // ones (~x lies between -1 and -256); the rest are full random words. Uniform words alone
    // would seldom hit small magnitudes.
    switch (rng() % 4) {
    case 0:
        return rng() & 0xFF;
    case 1:
        return ~(rng() & 0xFF);
    default:
        return rng();
    }
}

// Keeps the shift count in 0 to 31, since a shift by the operand's width or more is undefined both
// in SPIR-V and in the C++ reference.
u32 Shift(std::mt19937& rng, u32 lane, u32 operand) {
    return operand == 0 ? AnyWord(rng, lane, 0) : rng() % 32;
}

// Operands 0 and 1 are the low and high word of the value, operand 2 is the count in 0 to 63. The
// count takes one word, so rows using this draw have three inputs and not four.
u32 Shift64(std::mt19937& rng, u32 lane, u32 operand) {
    return operand < 2 ? AnyWord(rng, lane, operand) : rng() % 64;
}

// Normal floats of moderate size (lavapipe flushes denormals), some of them
// integers, halves and small values, with signed zeros and infinities.
u32 Float(std::mt19937& rng, u32 lane, u32) {
    // Eleven edges, picked by lane alone: in these lanes the operands of a multi-operand row
    // receive the same value, for example infinity with infinity in lane 9.
    static constexpr f32 edges[]{0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1.5f, 2.5f, -2.5f,
                                 std::numeric_limits<f32>::infinity(),
                                 -std::numeric_limits<f32>::infinity()};
    if (lane < std::size(edges)) {
        return std::bit_cast<u32>(edges[lane]);
    }
    // One draw in eight is a multiple of one half between -16.0 and 15.5. A raw 37 becomes (37 -
    // 32) / 2 = 2.5, an exact tie for the rounding rows, which random significands would hardly
    // produce.
    if (rng() % 8 == 0) {
        return std::bit_cast<u32>(static_cast<f32>(static_cast<s32>(rng() % 64) - 32) / 2.0f);
    }
    // A biased exponent of 107 to 146, so magnitudes run from 2^-20 to just under 2^20 and a
    // product of two stays far from overflow and from denormals. The mask in the next step keeps
    // the random sign and significand and clears the exponent bits before this one is put in.
    const u32 exponent = 127 - 20 + rng() % 40;
    return (rng() & 0x807FFFFF) | (exponent << 23);
}

// Floats without infinities, whose frexp results are undefined.
u32 FiniteFloat(std::mt19937& rng, u32 lane, u32 operand) {
    // An exponent field of all ones means infinity or NaN; such a word is replaced by 0x40400000,
    // which is 3.0. Zeros pass through with their sign.
    const u32 word = Float(rng, lane, operand);
    return (word & 0x7F800000) == 0x7F800000 ? 0x40400000 : word;
}

// Floats for comparisons, quiet NaNs among them.
u32 FloatOrNan(std::mt19937& rng, u32 lane, u32 operand) {
    // The NaN test is drawn before the float and for each operand separately, so a NaN may also
    // replace an edge value, and about one lane in thirty-six compares two NaNs.
    return rng() % 6 == 0 ? 0x7FC00000u : Float(rng, lane, operand);
}

// Floats around the clamping range of the normalized formats. The random part reaches 1.25 in
// magnitude, so values to be clamped occur beside values to be scaled.
u32 Unit(std::mt19937& rng, u32 lane, u32 operand) {
    static constexpr f32 edges[]{0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f};
    if (lane < std::size(edges)) {
        // The operand index rotates the table so that the components of one vector differ: in lane
        // 2 the operands 0 to 3 get -1.0, 2.0, -2.0 and 0.5. A swap of two components would then
        // show up in the packed word.
        return std::bit_cast<u32>(edges[(lane + operand) % std::size(edges)]);
    }
    return std::bit_cast<u32>(std::uniform_real_distribution<f32>{-1.25f, 1.25f}(rng));
}

// Two halves a word, no NaNs among them (their payloads are the driver's):
// every 64th code in the low half within the first lanes.
u32 HalfWords(std::mt19937& rng, u32 lane, u32) {
    // Lanes 0 to 1023 give codes 0 to 65472 in steps of 64, which visits each sign and exponent
    // with sixteen significands. Lane 240 is 0x3C00, or 1.0, and lane 496 is 0x7C00, infinity.
    const u32 low = lane < 1024 ? lane * 64 : static_cast<u32>(rng()) & 0xFFFF;
    const u32 word = low | (static_cast<u32>(rng()) << 16);
    const auto is_nan = [](u32 half) { return (half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0; };
    // Each half is judged on its own and a NaN half is replaced by zero, leaving the other half as
    // drawn. Lane 497 would give 0x7C40, a NaN, so its low half becomes 0.
    return (is_nan(word & 0xFFFF) ? word & 0xFFFF0000 : word) & (is_nan(word >> 16) ? 0xFFFF : ~0u);
}

// Every 10-bit field value appears in every field within the first lanes.
u32 Packed2_10_10_10(std::mt19937& rng, u32 lane, u32) {
    if (lane < 1024) {
        // Each of the three wide fields is a permutation of the 10-bit lane number: the number
        // itself, its complement, and seven times it modulo 1024, which hits each value once
        // because 7 is odd. The shift by 30 leaves the lane's low two bits in the top field. Lane
        // 5 gives 5, 1018, 35 and 1.
        return lane | ((lane ^ 0x3FF) << 10) | (((lane * 7) & 0x3FF) << 20) | (lane << 30);
    }
    return rng();
}

// --- Operand and result conversions inside the module.

Id AsF32(EmitContext& ctx, Id word) {
    // A bitcast changes the type and not the bits. The context's type arrays are indexed by
    // component count minus one, so f32_id[0] is the scalar and u32_id[1] the two-element vector.
    return ctx.OpBitcast(ctx.f32_id[0], word);
}
Id FromF32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u32_id[0], value);
}
Id AsU64(EmitContext& ctx, Id lo, Id hi) {
    // In a SPIR-V bitcast from a vector to a wider scalar the first component supplies the low
    // bits, so the order {lo, hi} here matches Join64 on the host. Swapping them would break the
    // 64-bit rows.
    return ctx.OpBitcast(ctx.u64_id, ctx.OpCompositeConstruct(ctx.u32_id[1], {lo, hi}));
}
Id AsF64(EmitContext& ctx, Id lo, Id hi) {
    return ctx.OpBitcast(ctx.f64_id[0], ctx.OpCompositeConstruct(ctx.u32_id[1], {lo, hi}));
}
Ids Split(EmitContext& ctx, Id value64) {
    // The inverse of AsU64 and AsF64, usable for either since the source type of a bitcast is
    // taken from the id. The low word comes first, as in the host's Split.
    const Id halves = ctx.OpBitcast(ctx.u32_id[1], value64);
    return {ctx.OpCompositeExtract(ctx.u32_id[0], halves, {0u}),
            ctx.OpCompositeExtract(ctx.u32_id[0], halves, {1u})};
}
Id AsBool(EmitContext& ctx, Id word) {
    // Tests the raw bits against zero, so a nonzero word of whatever value is true. References
    // have to test `!= 0` in the same way rather than look at bit 0.
    return ctx.OpINotEqual(ctx.bool_id[0], word, ctx.u32_zero_value);
}
Id FromBool(EmitContext& ctx, Id value) {
    // Booleans have no defined memory layout in SPIR-V and cannot be stored into the buffer, so
    // they become 1 or 0, the same words that Bit gives on the host.
    return ctx.OpSelect(ctx.u32_id[0], value, ctx.u32_one_value, ctx.u32_zero_value);
}
// An f32 vector of the words' bits, and back.
Id AsF32Vector(EmitContext& ctx, const Ids& words) {
    // Needs at least one word, because the component count minus one selects the type. The words
    // are gathered as integers first and cast once as a vector, so their bits reach the emitter
    // untouched.
    const auto n = words.size();
    return ctx.OpBitcast(ctx.f32_id[n - 1], ctx.OpCompositeConstruct(ctx.u32_id[n - 1], words));
}
Ids FromF32Vector(EmitContext& ctx, Id vector, u32 n) {
    const Id bits = ctx.OpBitcast(ctx.u32_id[n - 1], vector);
    Ids words;
    for (u32 i = 0; i < n; ++i) {
        words.push_back(ctx.OpCompositeExtract(ctx.u32_id[0], bits, {i}));
    }
    return words;
}

// --- Reference helpers.

f32 F(u32 word) {
    return std::bit_cast<f32>(word);
}
u32 W(f32 value) {
    return std::bit_cast<u32>(value);
}
// The word at `first` is the low half. The widening to u64 has to come before the shift, since a
// 32-bit value may not be shifted by 32.
u64 Join64(const Words& in, u32 first) {
    return in[first] | (u64{in[first + 1]} << 32);
}
Words Split(u64 value) {
    return {static_cast<u32>(value), static_cast<u32>(value >> 32)};
}
f64 D(const Words& in, u32 first) {
    return std::bit_cast<f64>(Join64(in, first));
}
s32 S(u32 word) {
    return static_cast<s32>(word);
}
u32 SignExtend(u32 value, u32 bits) {
    // Moves the field's top bit to bit 31 and shifts back arithmetically, which also discards bits
    // above the field. With 8 bits, 0x80 becomes 0x80000000 and then 0xFFFFFF80. `bits` must be 1
    // to 32, as 0 would shift by 32.
    const u32 shift = 32 - bits;
    return static_cast<u32>(static_cast<s32>(value << shift) >> shift);
}
f32 HalfToFloat(u32 half) {
    const u32 exponent = (half >> 10) & 31;
    const u32 mantissa = half & 0x3FF;
    const f32 sign = (half & 0x8000) != 0 ? -1.0f : 1.0f;
    if (exponent == 0) {
        // Zero and subnormal halves have no implicit leading one: the value is the mantissa times
        // 2^-24. Multiplying by the sign keeps a negative zero, which the bitwise comparison in
        // Run would tell from a positive one.
        return sign * std::ldexp(static_cast<f32>(mantissa), -24);
    }
    if (exponent == 31) {
        // A zero mantissa is infinity. Otherwise the result is a quiet NaN that keeps the sign and
        // carries the mantissa in the top bits of the f32 significand.
        return mantissa == 0 ? sign * std::numeric_limits<f32>::infinity()
                             : std::bit_cast<f32>(0x7FC00000u | ((half & 0x8000u) << 16) |
                                                  (mantissa << 13));
    }
    // The stored exponent is biased by 15 and the mantissa is a fraction of 1024. For 0x3E00 the
    // exponent is 15 and the mantissa 512, giving (1 + 0.5) * 2^0 = 1.5; each step is exact in
    // f32.
    return sign * std::ldexp(1.0f + std::ldexp(static_cast<f32>(mantissa), -10),
                             static_cast<int>(exponent) - 15);
}
u32 Bit(bool value) {
    return value ? 1 : 0;
}
u32 FindUMsb(u64 value) {
    // Counts from bit 0 and serves 32-bit values as well, since they arrive zero-extended:
    // 0x80000000 has 32 leading zeros in 64 bits and gives 63 - 32 = 31. Zero has no set bit and
    // gives all ones, the value SPIR-V defines for that case.
    return value == 0 ? 0xFFFFFFFF : 63 - std::countl_zero(value);
}
u32 FindILsb(u64 value) {
    // Zero is handled apart because countr_zero would report the width, 64, instead of the
    // all-ones result wanted here.
    return value == 0 ? 0xFFFFFFFF : std::countr_zero(value);
}
// The larger of the pair's minimum and of the third value capped at the pair's maximum. For 5, 9,
// 7 that is max(5, min(9, 7)) = 7. The comparison decides the signedness: the words 0xFFFFFFFF, 0,
// 1 have median 0 under SLess and 1 under ULess.
u32 Median(u32 a, u32 b, u32 c, auto less) {
    const auto min = [&](u32 x, u32 y) { return less(y, x) ? y : x; };
    const auto max = [&](u32 x, u32 y) { return less(x, y) ? y : x; };
    return max(min(a, b), min(max(a, b), c));
}
bool SLess(u32 a, u32 b) {
    return S(a) < S(b);
}
bool ULess(u32 a, u32 b) {
    return a < b;
}
// When the comparison is false the first operand is returned, so the order of arguments matters
// for equal values of different sign: MinF(0.0, -0.0) is 0.0. A NaN in `b` likewise yields `a`.
f32 MinF(f32 a, f32 b) {
    return b < a ? b : a;
}
// Mirrors MinF: a tie or an unordered pair returns the first operand. The three-operand rows nest
// these calls in a fixed order, which settles which zero comes out.
f32 MaxF(f32 a, f32 b) {
    return a < b ? b : a;
}

// The opcode of that name, for rows named after the one opcode they emit.
std::optional<IR::Opcode> OpcodeNamed(std::string_view name) {
    // A name that matches no opcode gives nothing, and the row is then checked against its C++
    // reference alone without complaint. Descriptive labels such as those of the bit field rows
    // rely on this.
    for (std::size_t i = 0; i < IR::Detail::NUM_OPCODES; ++i) {
        if (IR::NameOf(static_cast<IR::Opcode>(i)) == name) {
            return static_cast<IR::Opcode>(i);
        }
    }
    return std::nullopt;
}

// Input or output words per IR value of a type; 0 for types the
// evaluator rows do not carry.
u32 WordsOf(IR::Type type) {
    // The 64-bit types are counted here for the sake of results; Evaluate turns them down as
    // operands. The zero for other types makes Evaluate report a row that does not fit.
    switch (type) {
    case IR::Type::U1:
    case IR::Type::U32:
    case IR::Type::F32:
        return 1;
    case IR::Type::U64:
    case IR::Type::F64:
    case IR::Type::U32x2:
    case IR::Type::F32x2:
        return 2;
    case IR::Type::U32x3:
    case IR::Type::F32x3:
        return 3;
    case IR::Type::U32x4:
    case IR::Type::F32x4:
        return 4;
    default:
        return 0;
    }
}

IR::Opcode ConstructOf(IR::Type type) {
    // Meant for the vector types of WordsOf. Whatever is not listed falls through to F32x4, so a
    // caller must have ruled out scalars and 64-bit types first, as Evaluate does.
    switch (type) {
    case IR::Type::U32x2:
        return IR::Opcode::CompositeConstructU32x2;
    case IR::Type::F32x2:
        return IR::Opcode::CompositeConstructF32x2;
    case IR::Type::U32x3:
        return IR::Opcode::CompositeConstructU32x3;
    case IR::Type::F32x3:
        return IR::Opcode::CompositeConstructF32x3;
    case IR::Type::U32x4:
        return IR::Opcode::CompositeConstructU32x4;
    default:
        return IR::Opcode::CompositeConstructF32x4;
    }
}

// Appends an instruction of up to four operands.
IR::Inst* Append(IR::Block& block, IR::Opcode opcode, const std::vector<IR::Value>& args) {
    // Yields an empty value past the end of the list, which pads the four-operand form in the
    // default branch. The switch exists because the argument list's length is fixed in the source
    // and has to match the number of operands.
    const auto at = [&](std::size_t i) { return i < args.size() ? args[i] : IR::Value{}; };
    switch (args.size()) {
    case 1:
        // Inserting before the block's end places the instruction last, and the returned iterator
        // gives its address, which later instructions use as their operand.
        return &*block.PrependNewInst(block.end(), opcode, {at(0)});
    case 2:
        return &*block.PrependNewInst(block.end(), opcode, {at(0), at(1)});
    case 3:
        return &*block.PrependNewInst(block.end(), opcode, {at(0), at(1), at(2)});
    default:
        return &*block.PrependNewInst(block.end(), opcode, {at(0), at(1), at(2), at(3)});
    }
}

// The shared evaluator's output words for one instruction of `opcode` whose
// operands are the input words, lane by lane (64 lanes a wave); empty when
// the opcode's operands or result do not map to the row's words, nothing when
// the evaluator does not know the opcode (the row's C++ reference serves).
std::optional<std::vector<Words>> Evaluate(IR::Opcode opcode, u32 num_in, u32 num_out,
                            const std::vector<Words>& inputs) {
    // Builds a block that reads the operand words from vector registers, assembles vector operands
    // and ends with the instruction under test, then runs it wave by wave. The block is built once
    // and reused for the waves, since nothing in it depends on the inputs.
    const IR::Type result_type = IR::TypeOf(opcode);
    u32 operand_words = 0;
    for (std::size_t i = 0; i < IR::NumArgsOf(opcode); ++i) {
        const IR::Type type = IR::ArgTypeOf(opcode, i);
        const u32 words = WordsOf(type);
        // A 64-bit operand would need two registers joined into one value, and nothing below does
        // that, so it is refused along with unknown types. The empty list is different from no
        // value: Run fails the row on the first and falls back to the reference on the second.
        if (words == 0 || type == IR::Type::U64 || type == IR::Type::F64) {
                return std::vector<Words>{};
        }
        operand_words += words;
    }
    // Surplus input words are allowed, surplus or missing output words are not. The FPIsNan32 row
    // depends on the first part: it is built as a comparison with two inputs although the
    // predicate looks at one.
    if (operand_words > num_in || WordsOf(result_type) != num_out) {
        return std::vector<Words>{};
    }
    Pools pools;
    IR::Block& block = *pools.NewBlock();
    std::vector<IR::Value> registers;
    for (u32 i = 0; i < operand_words; ++i) {
        // Operand word i is read from vector register i, the same index under which the inputs are
        // written into the wave further down. The reads come first so that they precede their uses
        // in the block.
        registers.emplace_back(&*block.PrependNewInst(block.end(), IR::Opcode::GetVectorRegister,
                                                      {IR::Value{IR::VectorReg{i}}}));
    }
    std::vector<IR::Value> operands;
    u32 next = 0;
    for (std::size_t i = 0; i < IR::NumArgsOf(opcode); ++i) {
        const IR::Type type = IR::ArgTypeOf(opcode, i);
        const u32 words = WordsOf(type);
        // A scalar operand takes its register value as it stands, with no cast instruction
        // between, even where the opcode expects an F32 or a U1.
        if (words == 1) {
            operands.push_back(registers[next++]);
            continue;
        }
        // A vector operand takes the next two to four registers, in order, through one composite
        // construction. For an opcode with a single F32x2 operand, registers 0 and 1 become its
        // two elements and `next` ends at 2.
        const std::vector<IR::Value> elements(registers.begin() + next,
                                              registers.begin() + next + words);
        next += words;
        operands.emplace_back(Append(block, ConstructOf(type), elements));
    }
    IR::Inst* const inst = Append(block, opcode, operands);
    std::vector<Words> outputs;
    // Steps by the evaluator's own wave width, not by this file's kLanes; the two constants share
    // a name. A final wave may be partly filled, and `count` keeps the loops from reading past the
    // inputs.
    for (std::size_t first = 0; first < inputs.size(); first += GcnTestEval::kLanes) {
        // A new wave for each chunk, so that no register contents carry over from the lanes
        // before.
        const auto wave = std::make_unique<GcnTestEval::Wave>();
        const std::size_t count = std::min<std::size_t>(GcnTestEval::kLanes, inputs.size() - first);
        for (std::size_t lane = 0; lane < count; ++lane) {
            for (u32 i = 0; i < operand_words; ++i) {
                wave->vgpr[i][lane] = inputs[first + lane][i];
            }
        }
        try {
            wave->Run(block);
        } catch (const std::runtime_error& error) {
            // The text of the exception tells an opcode the evaluator does not implement from
            // other runtime errors. The first case gives up the evaluator for the whole row;
            // others are thrown on, so that a real failure is not mistaken for a missing opcode.
            // The prefix has to stay in step with the evaluator's message.
            if (std::string_view{error.what()}.starts_with("the evaluator has no")) {
                return std::nullopt;
            }
            throw;
        }
        const IR::Value result{inst};
        const GcnTestEval::Lanes lanes = wave->ValueOf(result);
        for (std::size_t lane = 0; lane < count; ++lane) {
            Words words;
            if (num_out == 1) {
                // Takes the low 32 bits of the lane's value. For a boolean result just bit 0
                // counts, which makes the word 0 or 1 as FromBool stores it.
                words.push_back(static_cast<u32>(lanes[lane]) &
                                (result_type == IR::Type::U1 ? 1u : ~0u));
            } else if (num_out == 2) {
                // Two-word results come out of the one 64-bit lane value, low word first, for
                // 64-bit scalars and two-element vectors alike. Three and four words do not fit
                // there and are fetched element by element.
                words = Split(lanes[lane]);
            } else {
                for (u32 k = 0; k < num_out; ++k) {
                    words.push_back(static_cast<u32>(wave->ElementOf(result, k)[lane]));
                }
            }
            outputs.push_back(std::move(words));
        }
    }
    return outputs;
}

// A row named after the one opcode it emits takes the evaluator as its
// reference.
Case Evaluated(Case test_case) {
    // Leaves the row's C++ reference in place: where the evaluator knows the opcode, Run compares
    // the two with each other as well as with the driver.
    test_case.opcode = OpcodeNamed(test_case.name);
    return test_case;
}

// Cases on one or two f32 operands: the result is an f32.
Case Float1(std::string name, auto emit, auto reference) {
    // The emitter and the reference are captured by value because the row outlives this call. The
    // emitter is called with the context and one id, so those that also want an IR instruction
    // have to be wrapped in a lambda by the caller.
    return Evaluated({std::move(name), 1, 1, Float,
            [emit](EmitContext& ctx, const Ids& in) { return Ids{FromF32(ctx, emit(ctx, AsF32(ctx, in[0])))}; },
            [reference](const Words& in) { return Words{W(reference(F(in[0])))}; }});
}
Case Float2(std::string name, auto emit, auto reference) {
    // Both operands come from Float, so the first eleven lanes pair each edge with itself; mixed
    // pairs come from the random lanes.
    return Evaluated({std::move(name), 2, 1, Float,
            [emit](EmitContext& ctx, const Ids& in) {
                return Ids{FromF32(ctx, emit(ctx, AsF32(ctx, in[0]), AsF32(ctx, in[1])))};
            },
            [reference](const Words& in) { return Words{W(reference(F(in[0]), F(in[1])))}; }});
}
Case Float3(std::string name, auto emit, auto reference) {
    return Evaluated({std::move(name), 3, 1, Float,
            [emit](EmitContext& ctx, const Ids& in) {
                return Ids{FromF32(ctx, emit(ctx, AsF32(ctx, in[0]), AsF32(ctx, in[1]),
                                             AsF32(ctx, in[2])))};
            },
            [reference](const Words& in) {
                return Words{W(reference(F(in[0]), F(in[1]), F(in[2])))};
            }});
}
// A float comparison: the result is 0 or 1.
Case FloatCompare(std::string name, auto emit, auto reference) {
    // The draw includes NaNs because without them an ordered and an unordered comparison would
    // give the same answers. One-operand predicates also use this form and ignore the second
    // operand.
    return Evaluated({std::move(name), 2, 1, FloatOrNan,
            [emit](EmitContext& ctx, const Ids& in) {
                return Ids{FromBool(ctx, emit(ctx, AsF32(ctx, in[0]), AsF32(ctx, in[1])))};
            },
            [reference](const Words& in) { return Words{Bit(reference(F(in[0]), F(in[1])))}; }});
}
// Integer cases on u32 words, the operands and results as they are.
Case Int(std::string name, u32 num_in, auto emit, auto reference,
         std::function<u32(std::mt19937&, u32, u32)> input = AnyWord) {
    // The ids go to the emitter unchanged, so a row may compute further operands from them, as the
    // bit field rows do with their count.
    return Evaluated({std::move(name), num_in, 1, std::move(input),
            [emit](EmitContext& ctx, const Ids& in) { return Ids{emit(ctx, in)}; },
            [reference](const Words& in) { return Words{reference(in)}; }});
}
// 64-bit integer cases: each operand two words, the result two words (or one
// for a 32-bit result).
Case Int64(std::string name, u32 num_operands, u32 num_out, auto emit, auto reference,
           std::function<u32(std::mt19937&, u32, u32)> input = AnyWord) {
    // Not passed through Evaluated, since Evaluate accepts no 64-bit operands; the C++ reference
    // is the sole check of these rows.
    return {std::move(name), num_operands * 2, num_out, std::move(input),
            [emit, num_out](EmitContext& ctx, const Ids& in) {
                Ids operands;
                // Joins words 0 and 1, 2 and 3, and so on into 64-bit operands, low word first.
                // The host side below pairs them the same way, so both see the same numbers.
                for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
                    operands.push_back(AsU64(ctx, in[i], in[i + 1]));
                }
                const Id result = emit(ctx, operands);
                return num_out == 2 ? Split(ctx, result) : Ids{result};
            },
            [reference, num_out](const Words& in) {
                std::vector<u64> operands;
                for (u32 i = 0; i + 1 < in.size(); i += 2) {
                    operands.push_back(Join64(in, i));
                }
                const u64 result = reference(operands);
                // The reference answers in 64 bits and a one-word row keeps the low half. An
                // all-ones 32-bit result, as from FindUMsb of zero, passes through the widening
                // and back unchanged.
                return num_out == 2 ? Split(result) : Words{static_cast<u32>(result)};
            }};
}

Case WithAlternative(Case test_case, std::function<Words(const Words&)> alternative) {
    test_case.alternative = std::move(alternative);
    return test_case;
}
// Replaces the draw that a builder such as Float1 fixes, for operations whose result is not
// defined on all of Float's values.
Case WithInput(Case test_case, std::function<u32(std::mt19937&, u32, u32)> input) {
    test_case.input = std::move(input);
    return test_case;
}

// The base suite supplies the Vulkan instance and the emitter profile that the tests use. A row
// gets its own module, buffer and random generator in Run, so rows do not influence one another
// and may be reordered.
class EmitAluComputeTest : public SpirvTest::LavapipeSuite {
protected:
    // Builds one module per case: input words in slices of the buffer, the
    // output words after them; runs it and compares every lane.
    void Run(const Case& test_case) {
        SCOPED_TRACE(test_case.name);
        TestProgram test{SwStage::Compute, HwStage::Compute};
        // These flags go into the program's info before the EmitContext is constructed from that
        // program. Set afterwards, they would come too late for whatever the constructor derives
        // from them.
        test.info.f16_ops = 1;
        test.info.f64_ops = 1;
        IR::Block* entry = test.NewBlock();
        // These instructions need only be present in the program when the context is constructed.
        // Their operand is a dummy zero and their results are not used: the shader body below
        // comes from the row's `emit` and not from this block.
        for (const IR::Opcode opcode : test_case.program_uses) {
            entry->AppendNewInst(opcode, {IR::Value{0u}});
        }
        test.AddBlock(entry);
        test.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        EmitContext ctx{profile, test.runtime_info, test.program, bindings};
        // Declared for the module as a whole, so a row may use 8-, 16- and 64-bit integers and
        // half or double floats without listing what it needs.
        for (const spv::Capability capability :
             {spv::CapabilityInt8, spv::CapabilityInt16, spv::CapabilityInt64,
              spv::CapabilityFloat16, spv::CapabilityFloat64}) {
            ctx.AddCapability(capability);
        }
        // A runtime array takes its length from the bound buffer, so one type serves rows with
        // different numbers of slices. The stride, the member offset and the Block decoration
        // describe the layout that Vulkan requires for a storage buffer.
        const Id array = ctx.OpTypeRuntimeArray(ctx.u32_id[0]);
        const Id block = ctx.OpTypeStruct({array});
        ctx.Decorate(array, spv::DecorationArrayStride, {4u});
        ctx.Decorate(block, spv::DecorationBlock);
        ctx.MemberDecorate(block, 0, spv::DecorationOffset, {0u});
        const Id io = ctx.AddGlobalVariable(
            ctx.OpTypePointer(spv::StorageClassStorageBuffer, block), spv::StorageClassStorageBuffer);
        ctx.Decorate(io, spv::DecorationBinding, {0u});
        ctx.Decorate(io, spv::DecorationDescriptorSet, {0u});
        const Id element_pointer = ctx.OpTypePointer(spv::StorageClassStorageBuffer, ctx.u32_id[0]);
        const Id invocation = ctx.DefineVariable(ctx.u32_id[2], spv::BuiltInGlobalInvocationId,
                                                 spv::StorageClassInput);
        const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMaskNone,
                                       ctx.OpTypeFunction(ctx.void_id));
        ctx.AddLabel();
        // The x component of the global invocation id is the lane, running from 0 to 1023 over the
        // sixteen workgroups, since the dispatch and the local size extend in x alone.
        const Id lane =
            ctx.OpCompositeExtract(ctx.u32_id[0], ctx.OpLoad(ctx.u32_id[2], invocation), {0u});
        // Element slice * kLanes + lane of the array; the leading zero index picks the struct's
        // only member. In a row with two inputs, lane 5 of the first output is element 2 * 1024 +
        // 5 = 2053. The host indexes `data` by the same formula, so a change of layout must be
        // made on both sides.
        const auto pointer = [&](u32 slice) {
            const Id slot = ctx.OpIAdd(ctx.u32_id[0], lane, ctx.Constant(ctx.u32_id[0], slice * kLanes));
            return ctx.OpAccessChain(element_pointer, io, {ctx.u32_zero_value, slot});
        };
        Ids in;
        // The inputs are loaded before the emitter runs and the outputs go to other slices, so an
        // operand cannot be overwritten while it is still needed, nor can one lane disturb
        // another.
        for (u32 i = 0; i < test_case.num_in; ++i) {
            in.push_back(ctx.OpLoad(ctx.u32_id[0], pointer(i)));
        }
        const Ids out = test_case.emit(ctx, in);
        // A failed assertion leaves Run at this point and RunAll goes on with the next row.
        // Without it a short list would be indexed past its end below.
        ASSERT_EQ(out.size(), test_case.num_out);
        for (u32 i = 0; i < test_case.num_out; ++i) {
            ctx.OpStore(pointer(test_case.num_in + i), out[i]);
        }
        ctx.OpReturn();
        ctx.OpFunctionEnd();
        // The buffer has to be in the list before the entry point is added. Newer SPIR-V wants the
        // global variables an entry point uses named in its interface, storage buffers included,
        // not just inputs and outputs.
        ctx.interfaces.push_back(io);
        ctx.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", ctx.interfaces);
        ctx.AddExecutionMode(main, spv::ExecutionModeLocalSize, {kAluGroupSize, 1u, 1u});
        const std::vector<u32> words = ctx.Assemble();
        // Validation comes before the dispatch, so a malformed module is reported with the
        // validator's message instead of being handed to the driver.
        ASSERT_EQ(SpirvTest::Validate(words), "");

        // The seed is fixed and the generator is new for each row, so a row sees the same inputs
        // in every run, whatever rows or tests ran before it, and a reported failure can be
        // reproduced.
        std::mt19937 rng{0x5EED};
        // Four bytes per word over the input and output slices: three inputs and one output take
        // 1024 * 4 * 4 = 16384 bytes. The output slices are not initialised here; the shader fills
        // them.
        StorageBuffer buffer{*instance, u64{kLanes} * (test_case.num_in + test_case.num_out) * 4};
        const std::span<u32> data = buffer.As<u32>();
        for (u32 lane_index = 0; lane_index < kLanes; ++lane_index) {
            for (u32 i = 0; i < test_case.num_in; ++i) {
                data[i * kLanes + lane_index] = test_case.input(rng, lane_index, i);
            }
        }
        const StorageBuffer* buffers[]{&buffer};
        SpirvTest::RunCompute(*instance, words, buffers, kLanes / kAluGroupSize);

        // Turns the slices into one word list per lane, the form that the references, the bounds
        // and the evaluator take. The dispatch leaves the input slices alone, so reading them back
        // afterwards gives the words that were drawn.
        std::vector<Words> inputs(kLanes, Words(test_case.num_in));
        for (u32 lane_index = 0; lane_index < kLanes; ++lane_index) {
            for (u32 i = 0; i < test_case.num_in; ++i) {
                inputs[lane_index][i] = data[i * kLanes + lane_index];
            }
        }
        // Three outcomes: no value when the row has no opcode or the evaluator does not implement
        // it, an empty list when the row's words do not fit the opcode, and otherwise one entry
        // per lane. The second is an error in the table and fails the row just below.
        const std::optional<std::vector<Words>> evaluator =
            test_case.opcode
                ? Evaluate(*test_case.opcode, test_case.num_in, test_case.num_out, inputs)
                : std::optional<std::vector<Words>>{};
        ASSERT_TRUE(!evaluator || !evaluator->empty())
            << "the row's words do not fit its opcode's operands and result";
        // From here on an empty list stands for "no evaluator", the failed fit having been ruled
        // out by the assertion.
        const std::vector<Words> evaluated = evaluator.value_or(std::vector<Words>{});
        u32 mismatches = 0;
        // Stops after about eight reports so that a broken emitter does not print a thousand
        // lines. The count is tested between lanes, so one lane with several wrong words can go
        // slightly over.
        for (u32 lane_index = 0; lane_index < kLanes && mismatches < 8; ++lane_index) {
            const Words& in = inputs[lane_index];
            std::string operands;
            for (const u32 word : in) {
                operands += fmt::format(" {:#x}", word);
            }
            if (test_case.bound) {
                // The interval is computed in double precision from the same input words. Both
                // limits are inclusive, and a NaN fails both comparisons, so it counts as outside.
                const auto [low, high] = test_case.bound(in);
                const auto inside = [&](u32 word) {
                    const f64 value = F(word);
                    return value >= low && value <= high;
                };
                const u32 actual = data[test_case.num_in * kLanes + lane_index];
                // The evaluator's value has to meet the bound too, where there is one, but it need
                // not equal the driver's: with limited precision two different results can both be
                // right.
                if (!inside(actual) || (!evaluated.empty() && !inside(evaluated[lane_index][0]))) {
                    ADD_FAILURE() << fmt::format(
                        "inputs{}: {} (evaluator {}) outside [{}, {}]", operands, F(actual),
                        evaluated.empty() ? 0.0f : F(evaluated[lane_index][0]), low, high);
                    ++mismatches;
                }
                continue;
            }
            // Comparison is by words, so it is exact and tells -0.0 from 0.0. If the evaluator and
            // the C++ reference differ, that is reported separately, and the driver is still held
            // to the evaluator's value.
            const Words expected = evaluated.empty() ? test_case.reference(in) : evaluated[lane_index];
            if (!evaluated.empty() && expected != test_case.reference(in)) {
                ADD_FAILURE() << fmt::format("inputs{}: the evaluator disagrees with the C++ reference",
                                             operands);
                ++mismatches;
            }
            // Without an alternative the expected words stand in for it, which lets the test below
            // use one condition for both kinds of row. Each output word may match either result.
            const Words alternative = test_case.alternative ? test_case.alternative(in) : expected;
            for (u32 i = 0; i < test_case.num_out; ++i) {
                const u32 actual = data[(test_case.num_in + i) * kLanes + lane_index];
                if (actual != expected[i] && actual != alternative[i]) {
                    ADD_FAILURE() << fmt::format("inputs{} output {}: {:#x}, expected {:#x}",
                                                 operands, i, actual, expected[i]);
                    ++mismatches;
                }
            }
        }
    }

    void RunAll(const std::vector<Case>& cases) {
        for (const Case& test_case : cases) {
            Run(test_case);
        }
    }
};

// Results are compared bit for bit, which holds for operations Vulkan requires to be correctly
// rounded or exact on these inputs. Emitters that can be called with just the context and ids are
// passed directly; those that also take an IR instruction are wrapped and given null for it.
TEST_F(EmitAluComputeTest, FloatArithmeticIsExactAndComparisonsFollowNanRules) {
    RunAll({
        Float2("FPAdd32", [](EmitContext& ctx, Id a, Id b) { return EmitFPAdd32(ctx, nullptr, a, b); },
               [](f32 a, f32 b) { return a + b; }),
        Float2("FPSub32", [](EmitContext& ctx, Id a, Id b) { return EmitFPSub32(ctx, nullptr, a, b); },
               [](f32 a, f32 b) { return a - b; }),
        Float2("FPMul32", [](EmitContext& ctx, Id a, Id b) { return EmitFPMul32(ctx, nullptr, a, b); },
               [](f32 a, f32 b) { return a * b; }),
        WithAlternative(Float3("FPFma32",
                               [](EmitContext& ctx, Id a, Id b, Id c) {
                                   return EmitFPFma32(ctx, nullptr, a, b, c);
                               },
                               [](f32 a, f32 b, f32 c) { return std::fma(a, b, c); }),
                        [](const Words& in) {
                            // The volatile store forces the product to be rounded to f32 before
                            // the addition. Without it the host compiler might fuse the two steps
                            // into one fma and reproduce the main reference, and a driver that
                            // rounds twice would then fail.
                            const volatile f32 product = F(in[0]) * F(in[1]);
                            return Words{W(product + F(in[2]))};
                        }),
        Float1("FPAbs32", EmitFPAbs32, [](f32 a) { return std::fabs(a); }),
        Float1("FPNeg32", EmitFPNeg32, [](f32 a) { return -a; }),
        Float2("FPMin32", EmitFPMin32, MinF),
        Float2("FPMax32", EmitFPMax32, MaxF),
        Float3("FPMinTri32", EmitFPMinTri32,
               [](f32 a, f32 b, f32 c) { return MinF(a, MinF(b, c)); }),
        Float3("FPMaxTri32", EmitFPMaxTri32,
               [](f32 a, f32 b, f32 c) { return MaxF(a, MaxF(b, c)); }),
        Float3("FPMedTri32", EmitFPMedTri32,
               [](f32 a, f32 b, f32 c) { return MaxF(MinF(a, b), MinF(MaxF(a, b), c)); }),
        Float1("FPFloor32", EmitFPFloor32, [](f32 a) { return std::floor(a); }),
        Float1("FPCeil32", EmitFPCeil32, [](f32 a) { return std::ceil(a); }),
        Float1("FPTrunc32", EmitFPTrunc32, [](f32 a) { return std::trunc(a); }),
        Float1("FPRoundEven32", EmitFPRoundEven32, [](f32 a) { return std::nearbyint(a); }),
        // Vulkan leaves the sign of a clamped -0 open: the evaluator keeps it.
        WithAlternative(Float1("FPSaturate32", EmitFPSaturate32,
                               [](f32 a) { return std::clamp(a, 0.0f, 1.0f); }),
                        [](const Words& in) { return Words{W(F(in[0]) <= 0.0f ? 0.0f : std::min(F(in[0]), 1.0f))}; }),
        WithInput(Float1("FPFrexpSig32", EmitFPFrexpSig32,
                         [](f32 a) {
                             int exponent;
                             return std::frexp(a, &exponent);
                         }),
                  FiniteFloat),
        Evaluated({"FPFrexpExp32", 1, 1, FiniteFloat,
         [](EmitContext& ctx, const Ids& in) { return Ids{EmitFPFrexpExp32(ctx, AsF32(ctx, in[0]))}; },
         [](const Words& in) {
             // For 0.25, which is 0.5 * 2^-1, the exponent is -1 and the expected word 0xFFFFFFFF,
             // because the shader's signed result is stored as its two's complement bits. Zero
             // gives exponent 0.
             int exponent = 0;
             std::frexp(F(in[0]), &exponent);
             return Words{static_cast<u32>(exponent)};
         }}),
        FloatCompare("FPOrdLessThan32", EmitFPOrdLessThan32, [](f32 a, f32 b) { return a < b; }),
        FloatCompare("FPUnordLessThan32", EmitFPUnordLessThan32,
                     [](f32 a, f32 b) { return !(a >= b); }),
        FloatCompare("FPOrdNotEqual32", EmitFPOrdNotEqual32,
                     [](f32 a, f32 b) { return a < b || a > b; }),
        FloatCompare("FPUnordEqual32", EmitFPUnordEqual32,
                     [](f32 a, f32 b) { return !(a < b || a > b); }),
        FloatCompare("FPOrdGreaterThanEqual32", EmitFPOrdGreaterThanEqual32,
                     [](f32 a, f32 b) { return a >= b; }),
        FloatCompare("FPIsNan32", [](EmitContext& ctx, Id a, Id) { return EmitFPIsNan32(ctx, a); },
                     [](f32 a, f32) { return std::isnan(a); }),
        FloatCompare("FPIsInf32", [](EmitContext& ctx, Id a, Id) { return EmitFPIsInf32(ctx, a); },
                     [](f32 a, f32) { return std::isinf(a); }),
        {"FPFma64", 6, 2, Float,
         [](EmitContext& ctx, const Ids& in) {
             // One row for three emitters: fma(a * b, b + c, c). The name is that of an opcode,
             // yet the row is not wrapped in Evaluated, since it computes more than that one
             // opcode. Float's words in the high halves make normal doubles: 0x3F800000 there
             // means an exponent field of 1016, a magnitude near 2^-7.
             const Id a = AsF64(ctx, in[0], in[1]), b = AsF64(ctx, in[2], in[3]),
                      c = AsF64(ctx, in[4], in[5]);
             return Split(ctx, EmitFPFma64(ctx, nullptr, EmitFPMul64(ctx, nullptr, a, b),
                                           EmitFPAdd64(ctx, nullptr, b, c), c));
         },
         [](const Words& in) {
             const f64 a = D(in, 0), b = D(in, 2), c = D(in, 4);
             return Split(std::bit_cast<u64>(std::fma(a * b, b + c, c)));
         },
         [](const Words& in) {
             const f64 a = D(in, 0), b = D(in, 2), c = D(in, 4);
             // Rounds the product to f64 before the sum, as in the FPFma32 row. The inner product
             // and sum are rounded on their own in both versions, because they are separate
             // instructions in the module.
             const volatile f64 product = (a * b) * (b + c);
             return Split(std::bit_cast<u64>(product + c));
         }},
    });
}

// --- Precision as Vulkan requires it of 32-bit floats: an error in ULP of the
// exact result (the distance between the two floats around it), an absolute
// error, or the bound inherited from the operations an instruction is
// defined by. The exact results are computed in double precision.

using Interval = std::pair<f64, f64>;

f64 Ulp(f64 exact) {
    // frexp writes the value as m * 2^e with m in [0.5, 1), and an f32 significand has 24 bits, so
    // neighbouring floats lie 2^(e - 24) apart: for 1.0, e is 1 and the step 2^-23. The floor of
    // -149 is the spacing of denormals. A zero has e = 0 and gets 2^-24.
    int exponent = 0;
    std::frexp(exact, &exponent);
    return std::ldexp(1.0, std::max(exponent - 24, -149));
}
Interval Ulps(f64 exact, f64 ulps) {
    // Scales the spacing at the exact value by the allowed error: Ulps(1.0, 2.0) is 1 plus and
    // minus 2^-22. Doubles carry 29 more significand bits than floats, so their own rounding
    // hardly moves the limits.
    return {exact - ulps * Ulp(exact), exact + ulps * Ulp(exact)};
}
Interval Absolute(f64 exact, f64 error) {
    return {exact - error, exact + error};
}
// inversesqrt: 2 ULP.
Interval InverseSqrtBound(f64 x) {
    return Ulps(1.0 / std::sqrt(x), 2.0);
}
// OpFDiv: 2.5 ULP for divisors of magnitude in [2^-126, 2^126].
Interval DivisionBound(f64 a, f64 b) {
    return Ulps(a / b, 2.5);
}
// sqrt: inherited from 1.0 / inversesqrt(x).
Interval SqrtBound(f64 x) {
    // The reciprocal falls as its divisor grows, so the upper limit of the inverse square root
    // gives the lower limit of the root and the other way round. The division's own error is then
    // added outward at both ends.
    const auto [low, high] = InverseSqrtBound(x);
    return {DivisionBound(1.0, high).first, DivisionBound(1.0, low).second};
}
// exp2: 3 + 2 |x| ULP.
Interval Exp2Bound(f64 x) {
    // The permitted error grows with the argument: at x = 10 it is 3 + 20 = 23 ULP of the exact
    // 1024.
    return Ulps(std::exp2(x), 3.0 + 2.0 * std::fabs(x));
}
// log2: an absolute error below 2^-21 inside [0.5, 2.0], 3 ULP outside.
Interval Log2Bound(f64 x) {
    const f64 exact = std::log2(x);
    // Near 1 the logarithm goes to zero and so does its ULP, which would make a relative bound
    // impossibly tight; hence the absolute error in the middle range, both ends of it included.
    return x >= 0.5 && x <= 2.0 ? Absolute(exact, std::ldexp(1.0, -21)) : Ulps(exact, 3.0);
}
// pow: inherited from exp2(y * log2(x)), the product correctly rounded.
Interval PowBound(f64 x, f64 y) {
    const auto [log_low, log_high] = Log2Bound(x);
    // A negative `y` turns the interval round, so the ends are sorted by min and max before they
    // are used further.
    const f64 a = y * log_low, b = y * log_high;
    // Widens the interval by half a ULP on either side for the rounding of the product to f32.
    const f64 low = std::min(a, b) - 0.5 * Ulp(std::min(a, b));
    const f64 high = std::max(a, b) + 0.5 * Ulp(std::max(a, b));
    // The exp2 error depends on its argument, so the larger magnitude of the two ends is taken for
    // both. The low end is then moved down and the high end up, which makes the result the widest
    // interval the chain of operations permits.
    const f64 growth = 3.0 + 2.0 * std::max(std::fabs(low), std::fabs(high));
    return {Ulps(std::exp2(low), growth).first, Ulps(std::exp2(high), growth).second};
}
// sin and cos of the turns scaled to radians by a correctly rounded product:
// an absolute error of 2^-11 inside [-pi, pi].
Interval TurnsBound(f32 turns, f64 (*function)(f64)) {
    // Computed in f32 on purpose: the rounded angle is what the function is applied to, and the
    // tolerance covers just the error of the sine or cosine itself. A double product would give a
    // slightly different angle.
    const f32 radians = 6.2831855f * turns;
    return Absolute(function(radians), std::ldexp(1.0, -11));
}

// Inputs of the precision rows: edge values in the first lanes, then random
// values of the row's domain, as float bits.
using Draw = std::function<u32(std::mt19937&, u32, u32)>;
Draw Domain(std::vector<f32> edges, auto random) {
    // The edge list is moved into the returned function, since the draw is called long after this
    // call has ended. In the edge lanes the operand index is ignored, so rows whose two operands
    // must be matched write their own draw instead.
    return [edges = std::move(edges), random](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
        if (lane < edges.size()) {
            return W(edges[lane]);
        }
        return W(random(rng, operand));
    };
}
// A float of random sign (when asked) and significand whose exponent is
// uniform in [low, high].
f32 Binades(std::mt19937& rng, int low, int high, bool any_sign) {
    // Both ends are included: -60 to 60 gives 121 equally likely exponents. Drawing the exponent
    // uniformly spreads the values over the magnitudes, where a uniform float would nearly always
    // land in the top few binades.
    const int exponent = low + static_cast<int>(rng() % static_cast<u32>(high - low + 1));
    const f32 significand = std::uniform_real_distribution<f32>{1.0f, 2.0f}(rng);
    const f32 value = std::ldexp(significand, exponent);
    // The extra random number for the sign is taken only if a sign is wanted, because && stops at
    // a false `any_sign`.
    return any_sign && rng() % 2 == 0 ? -value : value;
}
f32 Uniform(std::mt19937& rng, f32 low, f32 high) {
    return std::uniform_real_distribution<f32>{low, high}(rng);
}

Case Within(std::string name, u32 num_in, Draw input, auto emit,
            std::function<Interval(const Words&)> bound) {
    // The null is the C++ reference, which Run does not reach once `bound` is set. Going through
    // Evaluated at the end still brings in the evaluator by the row's name, so its result is held
    // to the same interval.
    Case test_case{std::move(name), num_in, 1, std::move(input),
                   [emit](EmitContext& ctx, const Ids& in) {
                       Ids operands;
                       for (const Id word : in) {
                           operands.push_back(AsF32(ctx, word));
                       }
                       return Ids{FromF32(ctx, emit(ctx, operands))};
                   },
                   nullptr};
    test_case.bound = std::move(bound);
    return Evaluated(std::move(test_case));
}

// For floating types min() is the smallest positive normal value, 2^-126, and not the most
// negative one.
constexpr f32 kMinNormal = std::numeric_limits<f32>::min();
constexpr f32 kMaxFloat = std::numeric_limits<f32>::max();

TEST_F(EmitAluComputeTest, DivisionAndTranscendentalsAreWithinVulkanPrecision) {
    // The ends of the divisor range for which the division bound holds. Reciprocals of both are
    // normal floats, so they serve as edges without meeting denormals.
    const f32 two_126 = std::ldexp(1.0f, 126), two_minus_126 = std::ldexp(1.0f, -126);
    // Dividends and divisors with quotients among the normal floats.
    const Draw division = [two_126, two_minus_126](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
        // Dividend and divisor are stored as pairs and the operand index picks the side, so the
        // two draws of a lane belong together. kMinNormal over 0.5, for one, was chosen to keep
        // the quotient normal, which independent edges would not assure.
        static const std::vector<std::pair<f32, f32>> edges{
            {1.0f, 3.0f}, {-1.0f, 3.0f}, {1.0f, two_126}, {1.0f, two_minus_126}, {-2.0f, -two_126},
            {0.0f, 7.0f}, {-0.0f, 7.0f}, {6.0f, 3.0f}, {1.0f, 10.0f}, {kMaxFloat, 2.0f},
            {kMinNormal, 0.5f}, {two_126, two_126}};
        if (lane < edges.size()) {
            return W(operand == 0 ? edges[lane].first : edges[lane].second);
        }
        // Magnitudes between 2^-60 and 2^61 keep the quotient between 2^-121 and 2^121, clear of
        // overflow and of denormal results, for which the ULP bound would not hold.
        return W(Binades(rng, -60, 60, true));
    };
    // The exponent stops at 125, so x stays at or below 2^126 and 1/x does not fall under 2^-126,
    // the smallest normal float. At the other end, 2^-126 inverts to 2^126, still finite.
    const Draw reciprocal = Domain({1.0f, -1.0f, 3.0f, 0.1f, two_126, -two_minus_126, 0.5f, 7.0f},
                                   [](std::mt19937& rng, u32) { return Binades(rng, -126, 125, true); });
    // Zero and negative values are left out: the inverse square root is infinite at zero and
    // undefined below it, and the square root's bound is derived from it.
    const Draw positive = Domain({1.0f, 4.0f, 0.25f, 2.0f, 0.5f, 3.0f, kMinNormal, kMaxFloat},
                                 [](std::mt19937& rng, u32) { return Binades(rng, -126, 127, false); });
    // The range keeps 2^x a normal float: 2^-125 at the bottom and below 2^128, where f32
    // overflows, at the top. 1.0e-7 tests a result that rounds to about 1.
    const Draw exponents = Domain({0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 10.0f, -10.0f, 126.0f, -125.0f,
                                   127.5f, 1.0e-7f},
                                  [](std::mt19937& rng, u32) { return Uniform(rng, -125.0f, 127.5f); });
    // Half of the random draws fall in [0.5, 2.0], where the absolute bound applies; binades alone
    // would put just a few there. The edges include the floats right beside 0.5, 1.0 and 2.0,
    // where the rule changes or the result nears zero.
    const Draw logarithms = Domain({1.0f, 2.0f, 0.5f, 0.75f, 1.5f, 1.0000001f, 0.99999994f,
                                    1.9999999f, 0.50000006f, kMinNormal, kMaxFloat},
                                   [](std::mt19937& rng, u32) {
                                       return rng() % 2 == 0 ? Uniform(rng, 0.5f, 2.0f)
                                                             : Binades(rng, -126, 127, false);
                                   });
    // Turns whose radians stay inside [-pi, pi].
    const Draw turns = Domain({0.0f, -0.0f, 0.25f, -0.25f, 0.125f, -0.125f, 0.4999f, -0.4999f,
                               1.0e-7f, 0.375f},
                              [](std::mt19937& rng, u32) { return Uniform(rng, -0.4999f, 0.4999f); });
    const Draw powers = [](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
        static const std::vector<std::pair<f32, f32>> edges{
            {1.0f, 7.5f}, {2.0f, 10.0f}, {0.5f, -3.0f}, {3.0f, 0.0f}, {10.0f, 2.0f}, {4.0f, 0.5f},
            {1024.0f, -1.0f}, {0.75f, 20.0f}};
        if (lane < edges.size()) {
            return W(operand == 0 ? edges[lane].first : edges[lane].second);
        }
        // Bases lie between 2^-10 and 2^10 and exponents between -10 and 10, so the results stay
        // within 2^-100 to 2^100. The base is kept positive because the power is defined through
        // log2 of it.
        return W(operand == 0 ? Binades(rng, -10, 9, false) : Uniform(rng, -10.0f, 10.0f));
    };
    RunAll({
        Within("FPDiv32", 2, division,
               [](EmitContext& ctx, const Ids& x) { return EmitFPDiv32(ctx, nullptr, x[0], x[1]); },
               [](const Words& in) { return DivisionBound(F(in[0]), F(in[1])); }),
        Within("FPRecip32", 1, reciprocal,
               [](EmitContext& ctx, const Ids& x) { return EmitFPRecip32(ctx, x[0]); },
               [](const Words& in) { return DivisionBound(1.0, F(in[0])); }),
        Within("FPRecipSqrt32", 1, positive,
               [](EmitContext& ctx, const Ids& x) { return EmitFPRecipSqrt32(ctx, x[0]); },
               [](const Words& in) { return InverseSqrtBound(F(in[0])); }),
        Within("FPSqrt", 1, positive,
               [](EmitContext& ctx, const Ids& x) { return EmitFPSqrt(ctx, x[0]); },
               [](const Words& in) { return SqrtBound(F(in[0])); }),
        Within("FPExp2", 1, exponents,
               [](EmitContext& ctx, const Ids& x) { return EmitFPExp2(ctx, x[0]); },
               [](const Words& in) { return Exp2Bound(F(in[0])); }),
        Within("FPLog2", 1, logarithms,
               [](EmitContext& ctx, const Ids& x) { return EmitFPLog2(ctx, x[0]); },
               [](const Words& in) { return Log2Bound(F(in[0])); }),
        Within("FPSin", 1, turns,
               [](EmitContext& ctx, const Ids& x) { return EmitFPSin(ctx, x[0]); },
               [](const Words& in) {
                   // std::sin is overloaded, so a lambda on f64 picks the version; having no
                   // captures, it converts to the plain function pointer that TurnsBound takes.
                   return TurnsBound(F(in[0]), [](f64 radians) { return std::sin(radians); });
               }),
        Within("FPCos", 1, turns,
               [](EmitContext& ctx, const Ids& x) { return EmitFPCos(ctx, x[0]); },
               [](const Words& in) {
                   return TurnsBound(F(in[0]), [](f64 radians) { return std::cos(radians); });
               }),
        Within("FPPow", 2, powers,
               [](EmitContext& ctx, const Ids& x) { return EmitFPPow(ctx, x[0], x[1]); },
               [](const Words& in) { return PowBound(F(in[0]), F(in[1])); }),
    });
}

// ldexp is correctly rounded and fract inherits x - floor(x): both exact.
TEST_F(EmitAluComputeTest, LdexpAndFractAreExact) {
    RunAll({
        Evaluated({"FPLdexp", 2, 1,
                   [](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
                       // The exponent operand is an integer from -20 to 20 and is handed over
                       // without a float cast. With significand values between 2^-20 and 2^20 the
                       // result stays between 2^-40 and 2^40, so scaling changes the exponent
                       // alone and no rounding occurs.
                       return operand == 0 ? FiniteFloat(rng, lane, 0)
                                           : static_cast<u32>(static_cast<s32>(rng() % 41) - 20);
                   },
                   [](EmitContext& ctx, const Ids& in) {
                       return Ids{FromF32(ctx, EmitFPLdexp(ctx, AsF32(ctx, in[0]), in[1]))};
                   },
                   [](const Words& in) { return Words{W(std::ldexp(F(in[0]), S(in[1])))}; }}),
        WithInput(Float1("FPFract32", EmitFPFract32, [](f32 a) { return a - std::floor(a); }),
                  FiniteFloat),
    });
}

TEST_F(EmitAluComputeTest, IntegerOperationsAreExact) {
    // Adapts an emitter that takes separate ids to the id list that Int passes; id1 and id3 do the
    // same for one and three operands. Emitters with an extra instruction argument need a lambda
    // of their own.
    const auto id2 = [](auto emit) {
        return [emit](EmitContext& ctx, const Ids& in) { return emit(ctx, in[0], in[1]); };
    };
    const auto id1 = [](auto emit) {
        return [emit](EmitContext& ctx, const Ids& in) { return emit(ctx, in[0]); };
    };
    const auto id3 = [](auto emit) {
        return [emit](EmitContext& ctx, const Ids& in) { return emit(ctx, in[0], in[1], in[2]); };
    };
    // Removes the two undefined divisions, by zero and of the most negative integer by -1. A zero
    // divisor becomes 3, and the dividend 0x80000000 becomes 0x80000001, whatever its divisor. The
    // unsigned rows share the draw and need just the first part.
    const auto nonzero_divisor = [](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
        const u32 word = AnyWord(rng, lane, operand);
        if (operand == 0) {
            return word == 0x80000000 ? 0x80000001 : word;
        }
        return word == 0 ? 3u : static_cast<u32>(word);
    };
    const auto ordered_bounds = [](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
        // Minimum at most the maximum, signed and unsigned: both in [0, 2^31).
        const u32 word = AnyWord(rng, lane, operand) & 0x7FFFFFFF;
        // The minimum is shifted below 0x40000000 and the maximum gets bit 30 set, so it is at
        // least 0x40000000. std::clamp and the SPIR-V clamps are undefined for a minimum above the
        // maximum, hence the separation by construction.
        return operand == 1 ? word >> 1 : operand == 2 ? (word >> 1) | 0x40000000 : word;
    };
    // Operands 0 and 1 are words to take bits from or insert, operand 2 is the offset from 0 to
    // 31. A fourth operand is zero and goes unused, because the rows derive the bit count from the
    // offset.
    const auto field = [](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
        if (operand == 0 || operand == 1) {
            return AnyWord(rng, lane, operand);
        }
        return operand == 2 ? static_cast<u32>(rng() % 32) : 0u;
    };
    RunAll({
        Int("IAdd32", 2, [](EmitContext& ctx, const Ids& in) { return EmitIAdd32(ctx, nullptr, in[0], in[1]); },
            [](const Words& in) { return in[0] + in[1]; }),
        Int("ISub32", 2, id2(EmitISub32), [](const Words& in) { return in[0] - in[1]; }),
        Int("IMul32", 2, id2(EmitIMul32), [](const Words& in) { return in[0] * in[1]; }),
        Int("SMulHi", 2, id2(EmitSMulHi),
            [](const Words& in) { return static_cast<u32>((s64{S(in[0])} * S(in[1])) >> 32); }),
        Int("UMulHi", 2, id2(EmitUMulHi),
            [](const Words& in) { return static_cast<u32>((u64{in[0]} * in[1]) >> 32); }),
        {"IAddCarry32", 2, 2, AnyWord,
         [](EmitContext& ctx, const Ids& in) {
             // The emitter returns a two-member composite, the sum and the carry, which is taken
             // apart into two output words. For 0xFFFFFFFF + 1 they are 0 and 1; the reference
             // finds the carry by adding in 64 bits.
             const Id full = EmitIAddCarry32(ctx, in[0], in[1]);
             return Ids{ctx.OpCompositeExtract(ctx.u32_id[0], full, {0u}),
                        ctx.OpCompositeExtract(ctx.u32_id[0], full, {1u})};
         },
         [](const Words& in) {
             return Words{in[0] + in[1], Bit(u64{in[0]} + in[1] > 0xFFFFFFFF)};
         }},
        Int("SDiv32", 2, id2(EmitSDiv32), [](const Words& in) { return static_cast<u32>(S(in[0]) / S(in[1])); },
            nonzero_divisor),
        Int("UDiv32", 2, id2(EmitUDiv32), [](const Words& in) { return in[0] / in[1]; },
            nonzero_divisor),
        // lavapipe gives OpSMod the sign of the dividend, where SPIR-V asks for
        // the divisor's: operands of one sign only.
        Int("SMod32", 2, id2(EmitSMod32),
            [](const Words& in) { return static_cast<u32>(S(in[0]) % S(in[1])); },
            [nonzero_divisor](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
                // Clearing bit 31 makes both operands non-negative, and C++'s % then agrees with a
                // modulo of either sign rule. The clearing can turn a divisor of 0x80000000 into
                // zero, so bit 0 of the divisor is set afterwards.
                return (nonzero_divisor(rng, lane, operand) & 0x7FFFFFFF) | (operand == 1 ? 1 : 0);
            }),
        Int("UMod32", 2, id2(EmitUMod32), [](const Words& in) { return in[0] % in[1]; },
            nonzero_divisor),
        Int("INeg32", 1, id1(EmitINeg32), [](const Words& in) { return 0u - in[0]; }),
        Int("IAbs32", 1, id1(EmitIAbs32),
            [](const Words& in) { return S(in[0]) < 0 ? 0u - in[0] : in[0]; }),
        Int("ShiftLeftLogical32", 2, id2(EmitShiftLeftLogical32),
            [](const Words& in) { return in[0] << in[1]; }, Shift),
        Int("ShiftRightLogical32", 2, id2(EmitShiftRightLogical32),
            [](const Words& in) { return in[0] >> in[1]; }, Shift),
        Int("ShiftRightArithmetic32", 2, id2(EmitShiftRightArithmetic32),
            [](const Words& in) { return static_cast<u32>(S(in[0]) >> in[1]); }, Shift),
        Int("BitwiseXorNot32", 2,
            [](EmitContext& ctx, const Ids& in) {
                return EmitBitwiseNot32(ctx, EmitBitwiseXor32(ctx, nullptr, in[0], in[1]));
            },
            [](const Words& in) { return ~(in[0] ^ in[1]); }),
        Int("BitwiseAndOr32", 3,
            [](EmitContext& ctx, const Ids& in) {
                return EmitBitwiseOr32(ctx, nullptr, EmitBitwiseAnd32(ctx, nullptr, in[0], in[1]), in[2]);
            },
            [](const Words& in) { return (in[0] & in[1]) | in[2]; }),
        Int("BitFieldInsert32 of half the bits above the offset", 4, [](EmitContext& ctx, const Ids& in) {
                // Half of the bits from the offset to the top, so offset plus count stays within
                // 32 as SPIR-V demands. Offset 8 leaves 24 bits and inserts 12, in bits 8 to 19;
                // offset 31 leaves one bit, which halves to zero and returns the base unchanged.
                const Id count = ctx.OpISub(ctx.u32_id[0], ctx.Constant(ctx.u32_id[0], 32u), in[2]);
                const Id half = ctx.OpShiftRightLogical(ctx.u32_id[0], count, ctx.u32_one_value);
                return EmitBitFieldInsert32(ctx, in[0], in[1], in[2], half);
            },
            [](const Words& in) {
                const u32 count = (32 - in[2]) / 2;
                const u32 mask = count == 32 ? ~0u : ((1u << count) - 1) << in[2];
                return (in[0] & ~mask) | ((in[1] << in[2]) & mask);
            },
            field),
        Int("BitFieldUExtract up to the top bit", 3, [](EmitContext& ctx, const Ids& in) {
                // The count is derived so that the field ends at bit 31. Extracting it is then the
                // same as a plain right shift, which gives a reference independent of any mask
                // arithmetic. Offset 0 asks for the full 32 bits.
                const Id count = ctx.OpISub(ctx.u32_id[0], ctx.Constant(ctx.u32_id[0], 32u), in[2]);
                return EmitBitFieldUExtract(ctx, nullptr, in[0], in[2], count);
            },
            [](const Words& in) { return in[0] >> in[2]; }, field),
        Int("BitFieldSExtract up to the top bit", 3, [](EmitContext& ctx, const Ids& in) {
                // With the field reaching bit 31 its sign bit is the word's own, so an arithmetic
                // right shift is the expected result.
                const Id count = ctx.OpISub(ctx.u32_id[0], ctx.Constant(ctx.u32_id[0], 32u), in[2]);
                return EmitBitFieldSExtract(ctx, nullptr, in[0], in[2], count);
            },
            [](const Words& in) { return static_cast<u32>(S(in[0]) >> in[2]); }, field),
        Int("BitReverse32", 1, id1(EmitBitReverse32), [](const Words& in) {
                u32 r = 0;
                for (u32 i = 0; i < 32; ++i) {
                    r |= ((in[0] >> i) & 1) << (31 - i);
                }
                return r;
            }),
        Int("BitCount32", 1, id1(EmitBitCount32), [](const Words& in) { return static_cast<u32>(std::popcount(in[0])); }),
        Int("FindUMsb32", 1, id1(EmitFindUMsb32), [](const Words& in) { return FindUMsb(in[0]); }),
        Int("FindILsb32", 1, id1(EmitFindILsb32), [](const Words& in) { return FindILsb(in[0]); }),
        Int("FindSMsb32", 1, id1(EmitFindSMsb32),
            [](const Words& in) { return FindUMsb(S(in[0]) < 0 ? ~in[0] : in[0]); }),
        Int("SMin32", 2, id2(EmitSMin32), [](const Words& in) { return SLess(in[1], in[0]) ? in[1] : in[0]; }),
        Int("UMax32", 2, id2(EmitUMax32), [](const Words& in) { return std::max(in[0], in[1]); }),
        Int("SMedTri32", 3, id3(EmitSMedTri32), [](const Words& in) { return Median(in[0], in[1], in[2], SLess); }),
        Int("UMedTri32", 3, id3(EmitUMedTri32), [](const Words& in) { return Median(in[0], in[1], in[2], ULess); }),
        Int("SMinTri32", 3, id3(EmitSMinTri32),
            [](const Words& in) { return static_cast<u32>(std::min({S(in[0]), S(in[1]), S(in[2])})); }),
        Int("UMaxTri32", 3, id3(EmitUMaxTri32), [](const Words& in) { return std::max({in[0], in[1], in[2]}); }),
        Int("SClamp32", 3, [](EmitContext& ctx, const Ids& in) { return EmitSClamp32(ctx, nullptr, in[0], in[1], in[2]); },
            [](const Words& in) { return static_cast<u32>(std::clamp(S(in[0]), S(in[1]), S(in[2]))); },
            [&](std::mt19937& rng, u32 lane, u32 operand) {
                // The value to clamp may be any word, negative ones included, while the limits
                // come from the ordered draw. The unsigned row below uses the ordered draw for its
                // value as well.
                return operand == 0 ? AnyWord(rng, lane, 0) : ordered_bounds(rng, lane, operand);
            }),
        Int("UClamp32", 3, [](EmitContext& ctx, const Ids& in) { return EmitUClamp32(ctx, nullptr, in[0], in[1], in[2]); },
            [](const Words& in) { return std::clamp(in[0], in[1], in[2]); }, ordered_bounds),
        Int("SLessThan32", 2, [](EmitContext& ctx, const Ids& in) { return FromBool(ctx, EmitSLessThan32(ctx, in[0], in[1])); },
            [](const Words& in) { return Bit(SLess(in[0], in[1])); }),
        Int("UGreaterThanEqual32", 2,
            [](EmitContext& ctx, const Ids& in) { return FromBool(ctx, EmitUGreaterThanEqual32(ctx, in[0], in[1])); },
            [](const Words& in) { return Bit(in[0] >= in[1]); }),
        Int("INotEqual32", 2, [](EmitContext& ctx, const Ids& in) { return FromBool(ctx, EmitINotEqual32(ctx, in[0], in[1])); },
            [](const Words& in) { return Bit(in[0] != in[1]); }),
    });
}

TEST_F(EmitAluComputeTest, SixtyFourBitIntegerOperationsAreExact) {
    using V = std::vector<u64>;
    // Int64 splits and joins the words for rows whose operands are all 64 bits wide. The last
    // three rows mix in a 32-bit shift count or condition and therefore spell out their
    // conversions.
    RunAll({
        Int64("IAdd64", 2, 2, [](EmitContext& ctx, const Ids& v) { return EmitIAdd64(ctx, v[0], v[1]); },
              [](const V& v) { return v[0] + v[1]; }),
        Int64("ISub64", 2, 2, [](EmitContext& ctx, const Ids& v) { return EmitISub64(ctx, v[0], v[1]); },
              [](const V& v) { return v[0] - v[1]; }),
        Int64("IMul64", 2, 2, [](EmitContext& ctx, const Ids& v) { return EmitIMul64(ctx, v[0], v[1]); },
              [](const V& v) { return v[0] * v[1]; }),
        Int64("INeg64", 1, 2, [](EmitContext& ctx, const Ids& v) { return EmitINeg64(ctx, v[0]); },
              [](const V& v) { return 0 - v[0]; }),
        Int64("BitwiseAndOrXorNot64", 2, 2,
              [](EmitContext& ctx, const Ids& v) {
                  // The bits set in both operands, flipped against the bits set in either, are
                  // those in which the two differ, and the final inversion gives the equal ones.
                  // An error in one of the four emitters changes the result.
                  const Id both = EmitBitwiseAnd64(ctx, nullptr, v[0], v[1]);
                  const Id either = EmitBitwiseOr64(ctx, nullptr, v[0], v[1]);
                  return EmitBitwiseNot64(ctx, EmitBitwiseXor64(ctx, nullptr, both, either));
              },
              [](const V& v) { return ~((v[0] & v[1]) ^ (v[0] | v[1])); }),
        Int64("BitCount64", 1, 1, [](EmitContext& ctx, const Ids& v) { return EmitBitCount64(ctx, v[0]); },
              [](const V& v) { return static_cast<u64>(std::popcount(v[0])); }),
        Int64("FindUMsb64", 1, 1, [](EmitContext& ctx, const Ids& v) { return EmitFindUMsb64(ctx, v[0]); },
              [](const V& v) { return u64{FindUMsb(v[0])}; }),
        Int64("FindILsb64", 1, 1, [](EmitContext& ctx, const Ids& v) { return EmitFindILsb64(ctx, v[0]); },
              [](const V& v) { return u64{FindILsb(v[0])}; }),
        Int64("SLessThan64", 2, 1,
              [](EmitContext& ctx, const Ids& v) { return FromBool(ctx, EmitSLessThan64(ctx, v[0], v[1])); },
              [](const V& v) { return u64{Bit(static_cast<s64>(v[0]) < static_cast<s64>(v[1]))}; }),
        Int64("UGreaterThan64", 2, 1,
              [](EmitContext& ctx, const Ids& v) { return FromBool(ctx, EmitUGreaterThan64(ctx, v[0], v[1])); },
              [](const V& v) { return u64{Bit(v[0] > v[1])}; }),
        Int64("IEqual64", 2, 1,
              [](EmitContext& ctx, const Ids& v) { return FromBool(ctx, EmitIEqual64(ctx, v[0], v[1])); },
              [](const V& v) { return u64{Bit(v[0] == v[1])}; }),
        {"ShiftRightArithmetic64", 3, 2, Shift64,
         [](EmitContext& ctx, const Ids& in) {
             return Split(ctx, EmitShiftRightArithmetic64(ctx, AsU64(ctx, in[0], in[1]), in[2]));
         },
         [](const Words& in) { return Split(static_cast<u64>(static_cast<s64>(Join64(in, 0)) >> in[2])); }},
        {"ShiftLeftLogical64", 3, 2, Shift64,
         [](EmitContext& ctx, const Ids& in) {
             return Split(ctx, EmitShiftLeftLogical64(ctx, AsU64(ctx, in[0], in[1]), in[2]));
         },
         [](const Words& in) { return Split(Join64(in, 0) << in[2]); }},
        {"SelectU64", 5, 2, AnyWord,
         [](EmitContext& ctx, const Ids& in) {
             // The condition is the last input word but the emitter's first argument. In lanes 0
             // to 15 AnyWord gives it the edge value 0, which covers the false arm; random words
             // are seldom zero, so most later lanes take the true one.
             return Split(ctx, EmitSelectU64(ctx, AsBool(ctx, in[4]), AsU64(ctx, in[0], in[1]),
                                             AsU64(ctx, in[2], in[3])));
         },
         [](const Words& in) { return in[4] != 0 ? Words{in[0], in[1]} : Words{in[2], in[3]}; }},
    });
}

TEST_F(EmitAluComputeTest, LogicAndSelection) {
    RunAll({
        Int("LogicalOrAndXorNot", 3,
            [](EmitContext& ctx, const Ids& in) {
                const Id a = AsBool(ctx, in[0]), b = AsBool(ctx, in[1]), c = AsBool(ctx, in[2]);
                // With a = 1, b = 0, c = 1 the OR is 1 and the AND is 0, so `x` is 1 and is
                // selected because c is true. With c = 0 the inverted `a` comes out instead. The
                // inputs are drawn as 0 or 1, so the eight combinations recur often among the
                // lanes.
                const Id x = EmitLogicalXor(ctx, EmitLogicalOr(ctx, a, b), EmitLogicalAnd(ctx, b, c));
                return FromBool(ctx, EmitSelectU1(ctx, c, x, EmitLogicalNot(ctx, a)));
            },
            [](const Words& in) {
                const bool a = in[0] != 0, b = in[1] != 0, c = in[2] != 0;
                return Bit(c ? ((a || b) != (b && c)) : !a);
            },
            [](std::mt19937& rng, u32, u32) { return rng() % 2; }),
        // The condition first, as the IR has it.
        Int("SelectU32", 3,
            [](EmitContext& ctx, const Ids& in) { return EmitSelectU32(ctx, AsBool(ctx, in[0]), in[1], in[2]); },
            [](const Words& in) { return in[0] != 0 ? in[1] : in[2]; }),
        Int("SelectF32", 3,
            [](EmitContext& ctx, const Ids& in) {
                // The condition word is drawn by Float too and tested as bits: 0.0 is false, but
                // -0.0 is 0x80000000 and selects the first value. The reference compares the word
                // with zero and so agrees.
                return FromF32(ctx, EmitSelectF32(ctx, AsBool(ctx, in[0]), AsF32(ctx, in[1]), AsF32(ctx, in[2])));
            },
            [](const Words& in) { return in[0] != 0 ? in[1] : in[2]; }, Float),
    });
}

// Packing cases: words in, words out, with f32 vectors at the emitter's edges.
Case Unpack(std::string name, u32 num_out, auto emit, auto reference,
            std::function<u32(std::mt19937&, u32, u32)> input = AnyWord) {
    return Evaluated({std::move(name), 1, num_out, std::move(input),
            [emit, num_out](EmitContext& ctx, const Ids& in) {
                // The integer unpackers go through here as well: the emitter hands their fields
                // back as the bits of an f32 vector, and the cast recovers the integers unchanged.
                return FromF32Vector(ctx, emit(ctx, in[0]), num_out);
            },
            [reference](const Words& in) { return reference(in[0]); }});
}
Case Pack(std::string name, u32 num_in, auto emit, auto reference,
          std::function<u32(std::mt19937&, u32, u32)> input = AnyWord) {
    // The mirror of Unpack: the inputs form one f32 vector and the packed word comes back
    // directly. The opcode's vector operand uses as many words as the row has inputs, as Evaluate
    // requires.
    return Evaluated({std::move(name), num_in, 1, std::move(input),
            [emit](EmitContext& ctx, const Ids& in) { return Ids{emit(ctx, AsF32Vector(ctx, in))}; },
            [reference](const Words& in) { return Words{reference(in)}; }});
}

u32 Fields(const Words& values, std::span<const u32> widths) {
    u32 result = 0;
    u32 offset = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // The first value takes the lowest bits, and bits above its width are cut off so that they
        // cannot spill into the next field. Widths of 8 with values 1, 2, 3, 4 give 0x04030201. A
        // width of 32 is treated apart, as shifting a u32 by 32 is undefined.
        const u32 mask = widths[i] == 32 ? ~0u : (1u << widths[i]) - 1;
        result |= (values[i] & mask) << offset;
        offset += widths[i];
    }
    return result;
}
Words SplitFields(u32 value, std::span<const u32> widths, bool is_signed) {
    Words result;
    u32 offset = 0;
    for (const u32 width : widths) {
        // Takes the fields from the low end upward, undoing Fields. The widths must be below 32
        // here, for the mask is built by a plain shift. With signed 10, 10, 10, 2 the word
        // 0xC0000000 gives 0, 0, 0 and a last field of 3, extended to -1.
        const u32 field = (value >> offset) & ((1u << width) - 1);
        result.push_back(is_signed ? SignExtend(field, width) : field);
        offset += width;
    }
    return result;
}
// Widths from the lowest field to the highest. Each of the three tables adds up to 32, so the
// fields fill the word.
constexpr u32 kWidths2_10_10_10[]{10, 10, 10, 2};
constexpr u32 kWidths4x8[]{8, 8, 8, 8};
constexpr u32 kWidths2x16[]{16, 16};

u32 NormalizedField(f32 value, bool is_signed, f32 scale) {
    // Clamps first, then scales and rounds to nearest with ties to even. 0.5 * 1023 = 511.5
    // becomes 512; signed, -0.5 * 511 = -255.5 becomes -256, which Fields cuts to the 10-bit code
    // 0x300. The negative result goes through s32, since converting a negative float straight to
    // an unsigned type is undefined.
    const f32 clamped = std::clamp(value, is_signed ? -1.0f : 0.0f, 1.0f);
    const f32 rounded = std::nearbyint(clamped * scale);
    return is_signed ? static_cast<u32>(static_cast<s32>(rounded)) : static_cast<u32>(rounded);
}

// The packing rows draw full 32-bit words, wider than their fields, so the emitters have to drop
// the upper bits. Signed and unsigned packing share a reference because cutting a two's complement
// number to its low bits is the same operation for both.
TEST_F(EmitAluComputeTest, BitFieldPackingIsBitExact) {
    RunAll({
        Unpack("UnpackUint2_10_10_10", 4, EmitUnpackUint2_10_10_10,
               [](u32 v) { return SplitFields(v, kWidths2_10_10_10, false); }, Packed2_10_10_10),
        Unpack("UnpackSint2_10_10_10", 4, EmitUnpackSint2_10_10_10,
               [](u32 v) { return SplitFields(v, kWidths2_10_10_10, true); }, Packed2_10_10_10),
        Unpack("UnpackUint4x8", 4, EmitUnpackUint4x8,
               [](u32 v) { return SplitFields(v, kWidths4x8, false); }),
        Unpack("UnpackSint4x8", 4, EmitUnpackSint4x8,
               [](u32 v) { return SplitFields(v, kWidths4x8, true); }),
        Unpack("UnpackUint2x16", 2, EmitUnpackUint2x16,
               [](u32 v) { return SplitFields(v, kWidths2x16, false); }),
        Unpack("UnpackSint2x16", 2, EmitUnpackSint2x16,
               [](u32 v) { return SplitFields(v, kWidths2x16, true); }),
        Pack("PackUint2_10_10_10", 4, EmitPackUint2_10_10_10,
             [](const Words& in) { return Fields(in, kWidths2_10_10_10); }),
        Pack("PackSint2_10_10_10", 4, EmitPackSint2_10_10_10,
             [](const Words& in) { return Fields(in, kWidths2_10_10_10); }),
        Pack("PackUint4x8", 4, EmitPackUint4x8, [](const Words& in) { return Fields(in, kWidths4x8); }),
        Pack("PackSint4x8", 4, EmitPackSint4x8, [](const Words& in) { return Fields(in, kWidths4x8); }),
        Pack("PackUint2x16", 2, EmitPackUint2x16, [](const Words& in) { return Fields(in, kWidths2x16); }),
        Pack("PackSint2x16", 2, EmitPackSint2x16, [](const Words& in) { return Fields(in, kWidths2x16); }),
    });
}

TEST_F(EmitAluComputeTest, NormalizedPackingIsBitExactAtTheSnormEdges) {
    RunAll({
        Pack("PackUnorm2_10_10_10", 4, EmitPackUnorm2_10_10_10,
             [](const Words& in) {
                 Words fields;
                 for (u32 i = 0; i < 4; ++i) {
                     // An unsigned field of n bits scales by 2^n - 1: 1023 for the three 10-bit
                     // fields and 3 for the 2-bit one.
                     fields.push_back(NormalizedField(F(in[i]), false, i == 3 ? 3.0f : 1023.0f));
                 }
                 return Fields(fields, kWidths2_10_10_10);
             },
             Unit),
        Pack("PackSnorm2_10_10_10", 4, EmitPackSnorm2_10_10_10,
             [](const Words& in) {
                 Words fields;
                 for (u32 i = 0; i < 4; ++i) {
                     // A signed field of n bits scales by 2^(n-1) - 1, which is 511 for ten bits
                     // and 1 for two. The most negative code of a field, such as -512, is thus not
                     // produced by packing.
                     fields.push_back(NormalizedField(F(in[i]), true, i == 3 ? 1.0f : 511.0f));
                 }
                 return Fields(fields, kWidths2_10_10_10);
             },
             Unit),
        Unpack("UnpackUnorm2_10_10_10", 4, EmitUnpackUnorm2_10_10_10,
               [](u32 v) {
                   Words out;
                   const Words fields = SplitFields(v, kWidths2_10_10_10, false);
                   for (u32 i = 0; i < 4; ++i) {
                       out.push_back(W(static_cast<f32>(fields[i]) / (i == 3 ? 3.0f : 1023.0f)));
                   }
                   return out;
               },
               Packed2_10_10_10),
        // The most negative field of each width unpacks to -1.0, not below.
        Unpack("UnpackSnorm2_10_10_10", 4, EmitUnpackSnorm2_10_10_10,
               [](u32 v) {
                   Words out;
                   const Words fields = SplitFields(v, kWidths2_10_10_10, true);
                   for (u32 i = 0; i < 4; ++i) {
                       // The field -512 would give -512 / 511, about -1.002, and the 2-bit field
                       // -2 would give -2.0; the maximum with -1.0 in the next step brings both to
                       // -1.0.
                       const f32 value = static_cast<f32>(S(fields[i])) / (i == 3 ? 1.0f : 511.0f);
                       out.push_back(W(std::max(value, -1.0f)));
                   }
                   return out;
               },
               Packed2_10_10_10),
    });
}

// Besides the packing functions that GLSL also has, this covers conversions through 16-bit types,
// whose ids cannot be stored into the u32 buffer and are therefore widened inside the row.
TEST_F(EmitAluComputeTest, GlslPackingAndHalves) {
    RunAll({
        Unpack("UnpackHalf2x16", 2, EmitUnpackHalf2x16,
               [](u32 v) { return Words{W(HalfToFloat(v & 0xFFFF)), W(HalfToFloat(v >> 16))}; },
               HalfWords),
        Unpack("UnpackUnorm4x8", 4, EmitUnpackUnorm4x8,
               [](u32 v) {
                   Words out;
                   for (const u32 field : SplitFields(v, kWidths4x8, false)) {
                       out.push_back(W(static_cast<f32>(field) / 255.0f));
                   }
                   return out;
               }),
        Unpack("UnpackSnorm2x16", 2, EmitUnpackSnorm2x16,
               [](u32 v) {
                   Words out;
                   for (const u32 field : SplitFields(v, kWidths2x16, true)) {
                       // As with the narrower formats, -32768 / 32767 lies just below -1 and is
                       // raised to it. The expected value is a single correctly rounded f32
                       // division, so the emitter may not go through an inexact reciprocal with a
                       // different rounding.
                       out.push_back(W(std::max(static_cast<f32>(S(field)) / 32767.0f, -1.0f)));
                   }
                   return out;
               }),
        Pack("PackUnorm2x16", 2, EmitPackUnorm2x16,
             [](const Words& in) {
                 // 65535 is the largest 16-bit code. Fields puts the first component into the low
                 // half, the order that the unpacking rows assume too.
                 return Fields({NormalizedField(F(in[0]), false, 65535.0f),
                                NormalizedField(F(in[1]), false, 65535.0f)},
                               kWidths2x16);
             },
             Unit),
        Pack("PackSnorm4x8", 4, EmitPackSnorm4x8,
             [](const Words& in) {
                 Words fields;
                 for (u32 i = 0; i < 4; ++i) {
                     fields.push_back(NormalizedField(F(in[i]), true, 127.0f));
                 }
                 return Fields(fields, kWidths4x8);
             },
             Unit),
        // Every code of each field comes back through the float helpers.
        {"Ufloat10_11_11", 1, 1,
         [](std::mt19937& rng, u32 lane, u32) -> u32 {
             const u32 word = lane < 2048 ? lane | (lane << 11) | ((lane & 0x3FF) << 22)
                                          : static_cast<u32>(rng());
             // No NaN codes: their payloads are the helpers' choice.
             const bool nan = ((word >> 6) & 31) == 31 && (word & 63) != 0;
             const bool nan_y = ((word >> 17) & 31) == 31 && ((word >> 11) & 63) != 0;
             const bool nan_z = ((word >> 27) & 31) == 31 && ((word >> 22) & 31) != 0;
             return nan || nan_y || nan_z ? word & 0x7BEF7BF : word;
         },
         [](EmitContext& ctx, const Ids& in) {
             // The trip starts and ends with the packed word, so the reference is the input itself
             // and no float values need computing. The two operations are helper functions of the
             // module, defined just for programs that contain their opcodes, which is why this row
             // lists them in `program_uses`.
             return Ids{EmitPackUfloat10_11_11(ctx, EmitUnpackUfloat10_11_11(ctx, in[0]))};
         },
         [](const Words& in) { return Words{in[0]}; },
         {},
         {IR::Opcode::PackUfloat10_11_11, IR::Opcode::UnpackUfloat10_11_11}},
        {"ConvertF16F32", 1, 1, FiniteFloat,
         [](EmitContext& ctx, const Ids& in) {
             // The half is reinterpreted as u16 and zero-extended, giving an output word with a
             // clear upper half, like the bit_cast to u16 in the reference.
             const Id half = EmitConvertF16F32(ctx, AsF32(ctx, in[0]));
             return Ids{EmitConvertU32U16(ctx, EmitBitCastU16F16(ctx, half))};
         },
         [](const Words& in) {
             // The host conversion rounds to nearest, ties to even. The draw reaches magnitudes of
             // nearly 2^20, above the largest half of 65504, and down to 2^-20, below the smallest
             // normal half of 2^-14, so infinities and subnormal results are covered.
             return Words{std::bit_cast<u16>(static_cast<_Float16>(F(in[0])))};
         }},
        {"ConvertF32F16", 1, 1, HalfWords,
         [](EmitContext& ctx, const Ids& in) {
             // The narrowing to 16 bits drops the upper half of the drawn word, so the low half
             // alone is converted; the reference masks it in the same way.
             const Id half = EmitBitCastF16U16(ctx, EmitConvertU16U32(ctx, in[0]));
             const Id value = EmitConvertF32F16(ctx, half);
             return Ids{FromF32(ctx, value)};
         },
         [](const Words& in) { return Words{W(HalfToFloat(in[0] & 0xFFFF))}; }},
    });
}

TEST_F(EmitAluComputeTest, ConversionsAreBitExact) {
    // Unit's values times a million stay within plus and minus two million, well inside s32. A
    // float outside the integer's range has no defined conversion, neither in SPIR-V nor in C++.
    const auto in_range = [](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
        return W(F(Unit(rng, lane, operand)) * 1.0e6f);
    };
    RunAll({
        Evaluated({"ConvertS32F32", 1, 1, in_range,
         [](EmitContext& ctx, const Ids& in) { return Ids{EmitConvertS32F32(ctx, AsF32(ctx, in[0]))}; },
         [](const Words& in) { return Words{static_cast<u32>(static_cast<s32>(F(in[0])))}; }}),
        Evaluated({"ConvertU32F32", 1, 1,
         [in_range](std::mt19937& rng, u32 lane, u32 operand) {
             // Clears the sign bit of the float, which makes the value non-negative before its
             // conversion to unsigned.
             return in_range(rng, lane, operand) & 0x7FFFFFFF;
         },
         [](EmitContext& ctx, const Ids& in) { return Ids{EmitConvertU32F32(ctx, AsF32(ctx, in[0]))}; },
         [](const Words& in) { return Words{static_cast<u32>(F(in[0]))}; }}),
        Evaluated({"ConvertF32S32", 1, 1, AnyWord,
         [](EmitContext& ctx, const Ids& in) { return Ids{FromF32(ctx, EmitConvertF32S32(ctx, in[0]))}; },
         [](const Words& in) { return Words{W(static_cast<f32>(S(in[0])))}; }}),
        Evaluated({"ConvertF32U32", 1, 1, AnyWord,
         [](EmitContext& ctx, const Ids& in) { return Ids{FromF32(ctx, EmitConvertF32U32(ctx, in[0]))}; },
         [](const Words& in) { return Words{W(static_cast<f32>(in[0]))}; }}),
        Evaluated({"ConvertF64S32", 1, 2, AnyWord,
         [](EmitContext& ctx, const Ids& in) { return Split(ctx, EmitConvertF64S32(ctx, in[0])); },
         [](const Words& in) { return Split(std::bit_cast<u64>(static_cast<f64>(S(in[0])))); }}),
        Evaluated({"ConvertF64U32", 1, 2, AnyWord,
         [](EmitContext& ctx, const Ids& in) { return Split(ctx, EmitConvertF64U32(ctx, in[0])); },
         [](const Words& in) { return Split(std::bit_cast<u64>(static_cast<f64>(in[0]))); }}),
        {"ConvertF32F64", 2, 2,
         [](std::mt19937& rng, u32 lane, u32 operand) -> u32 {
             // Normal doubles of moderate size.
             return operand == 0 ? static_cast<u32>(rng())
                                 : (static_cast<u32>(rng()) & 0x800FFFFF) | ((1023 - 40 + rng() % 80) << 20);
         },
         [](EmitContext& ctx, const Ids& in) {
             // The drawn doubles have exponents from -40 to 39, so their f32 forms are normal.
             // Some exceed the s32 range, and both sides clamp to one billion in magnitude before
             // the integer conversion. Two results come from one input, so the row is not tied to
             // a single opcode.
             const Id value = AsF64(ctx, in[0], in[1]);
             return Ids{FromF32(ctx, EmitConvertF32F64(ctx, value)),
                        EmitConvertS32F64(ctx, ctx.OpFClamp(ctx.f64_id[0], value,
                                                            ctx.Constant(ctx.f64_id[0], -1.0e9),
                                                            ctx.Constant(ctx.f64_id[0], 1.0e9)))};
         },
         [](const Words& in) {
             const f64 value = D(in, 0);
             return Words{W(static_cast<f32>(value)),
                          static_cast<u32>(static_cast<s32>(std::clamp(value, -1.0e9, 1.0e9)))};
         }},
        Evaluated({"ConvertF64F32", 1, 2, Float,
         [](EmitContext& ctx, const Ids& in) { return Split(ctx, EmitConvertF64F32(ctx, AsF32(ctx, in[0]))); },
         [](const Words& in) { return Split(std::bit_cast<u64>(static_cast<f64>(F(in[0])))); }}),
        {"NarrowAndWidenIntegers", 1, 5, AnyWord,
         [](EmitContext& ctx, const Ids& in) {
             // One narrowed value feeds several widenings, which shows whether each extends by its
             // own rule. The edge 0x8000 gives 0x8000 unsigned, 0xFFFF8000 signed and 32768.0 as a
             // float, while its low byte gives 0 in both 8-bit outputs.
             const Id u16 = EmitConvertU16U32(ctx, in[0]);
             const Id u8 = EmitConvertU8U32(ctx, in[0]);
             return Ids{EmitConvertU32U16(ctx, u16), EmitConvertU32U8(ctx, u8),
                        EmitConvertS32S16(ctx, u16), EmitConvertS32S8(ctx, u8),
                        FromF32(ctx, EmitConvertF32U16(ctx, u16))};
         },
         [](const Words& in) {
             return Words{in[0] & 0xFFFF, in[0] & 0xFF, SignExtend(in[0] & 0xFFFF, 16),
                          SignExtend(in[0] & 0xFF, 8), W(static_cast<f32>(in[0] & 0xFFFF))};
         }},
        Evaluated({"ConvertU64U32", 1, 2, AnyWord,
         [](EmitContext& ctx, const Ids& in) { return Split(ctx, EmitConvertU64U32(ctx, in[0])); },
         [](const Words& in) { return Words{in[0], 0}; }}),
        {"BitCastsAnd2x32", 2, 4, FiniteFloat,
         [](EmitContext& ctx, const Ids& in) {
             const Id vector = ctx.OpCompositeConstruct(ctx.u32_id[1], {in[0], in[1]});
             // Words to u64, back to a vector, on to a double and back again: the bits must
             // survive the whole chain, so a swap of halves in one step alone would show.
             const Id as_u64 = EmitPackUint2x32(ctx, vector);
             const Id as_f64 = EmitPackDouble2x32(ctx, EmitUnpackUint2x32(ctx, as_u64));
             const Id back = EmitUnpackDouble2x32(ctx, as_f64);
             // The multiplication by 1.0 uses the cast value as a real float and must return its
             // bits. That holds for zeros and normal numbers, which is what FiniteFloat draws; a
             // NaN or a flushed denormal could come back changed.
             const Id f = EmitBitCastF32U32(ctx, in[0]);
             return Ids{ctx.OpCompositeExtract(ctx.u32_id[0], back, {0u}),
                        ctx.OpCompositeExtract(ctx.u32_id[0], back, {1u}),
                        EmitBitCastU32F32(ctx, f),
                        FromF32(ctx, ctx.OpFMul(ctx.f32_id[0], f, ctx.Constant(ctx.f32_id[0], 1.0f)))};
         },
         [](const Words& in) { return Words{in[0], in[1], in[0], in[0]}; }},
    });
}

TEST_F(EmitAluComputeTest, CompositesConstructExtractInsertAndShuffle) {
    // This program is not compiled. It owns the block that `runtime` points into and so has to
    // live until RunAll has returned.
    TestProgram program{SwStage::Compute, HwStage::Compute};
    IR::Block* block = program.NewBlock();
    IR::IREmitter ir{*block};
    // An addition, so that the composite's elements are the result of an instruction and not
    // immediates. With immediate elements the emitter builds a constant composite, as the next
    // test checks, and the loaded ids of these rows could not be parts of one.
    const IR::U32 sum{ir.IAdd(ir.Imm32(1u), ir.Imm32(2u))};
    IR::Inst* const runtime = ir.CompositeConstruct(sum, sum, sum, sum).Inst();
    RunAll({
        {"U32", 4, 4, AnyWord,
         [runtime](EmitContext& ctx, const Ids& in) {
             const Id v4 = EmitCompositeConstructU32x4(ctx, runtime, in[0], in[1], in[2], in[3]);
             const Id v2 = EmitCompositeConstructU32x2(ctx, runtime, in[2], in[3]);
             const Id v3 = EmitCompositeConstructU32x3(ctx, runtime, in[1], in[2], in[3]);
             const Id inserted = EmitCompositeInsertU32x4(ctx, v4, in[0], 3);
             // Shuffle indices run on through both vectors: 0 to 3 pick from the first and 4 to 7
             // from the second. The same holds at other widths, so in the two-element shuffle
             // below index 2 is the first element of the second vector.
             const Id shuffled = EmitCompositeShuffleU32x4(ctx, inserted, v4, 7, 0, 5, 3);
             const Id pair = EmitCompositeShuffleU32x2(ctx, v2, v2, 1, 2);
             // Replaces the middle of (in1, in2, in3) by pair's first element, in3, giving (in1,
             // in3, in3); the third output reads that middle element.
             const Id triple = EmitCompositeInsertU32x3(ctx, v3, EmitCompositeExtractU32x2(ctx, pair, 0), 1);
             const Id x2x2 = EmitCompositeConstructU32x2x2(ctx, runtime, pair, EmitCompositeInsertU32x2(ctx, v2, in[0], 0));
             return Ids{EmitCompositeExtractU32x4(ctx, shuffled, 0),
                        EmitCompositeExtractU32x4(ctx, shuffled, 3),
                        EmitCompositeExtractU32x3(ctx, triple, 1),
                        EmitCompositeExtractU32x4(ctx, x2x2, 2) };
         },
         // shuffled = (v4.w, in0, v4.y, in0); pair = (in3, in2); x2x2 = (in3, in2, in0, in3).
         [](const Words& in) { return Words{in[3], in[0], in[3], in[0]}; }},
        {"F32", 4, 4, Float,
         [runtime](EmitContext& ctx, const Ids& in) {
             const Id a = AsF32(ctx, in[0]), b = AsF32(ctx, in[1]), c = AsF32(ctx, in[2]),
                      d = AsF32(ctx, in[3]);
             const Id v4 = EmitCompositeConstructF32x4(ctx, runtime, a, b, c, d);
             const Id v3 = EmitCompositeConstructF32x3(ctx, runtime, a, b, c);
             const Id v2 = EmitCompositeConstructF32x2(ctx, runtime, c, d);
             // With three-element vectors the second one begins at index 3, so 5, 4, 0 pick c and
             // b from it and a from the first. The operands are the same vector twice, which makes
             // the index offset the thing under test.
             const Id s3 = EmitCompositeShuffleF32x3(ctx, v3, v3, 5, 4, 0);
             const Id s2 = EmitCompositeShuffleF32x2(ctx, v2, v2, 3, 0);
             const Id i2 = EmitCompositeInsertF32x2(ctx, s2, a, 1);
             const Id i3 = EmitCompositeInsertF32x3(ctx, s3, d, 2);
             const Id x2x2 = EmitCompositeConstructF32x2x2(ctx, runtime, i2, v2);
             const Id s4 = EmitCompositeShuffleF32x4(ctx, x2x2, EmitCompositeInsertF32x4(ctx, v4, b, 0), 4, 1, 2, 7);
             // Reads elements that differ from each other and from their source positions, so the
             // four outputs hold the four inputs in the order b, a, c, d and a mistaken index
             // changes at least one of them.
             return Ids{FromF32(ctx, EmitCompositeExtractF32x4(ctx, s4, 0)),
                        FromF32(ctx, EmitCompositeExtractF32x4(ctx, s4, 1)),
                        FromF32(ctx, EmitCompositeExtractF32x3(ctx, i3, 0)),
                        FromF32(ctx, EmitCompositeExtractF32x3(ctx, i3, 2))};
         },
         // s3 = (c, b, a) -> i3 = (c, b, d); s2 = (d, c) -> i2 = (d, a);
         // x2x2 = (d, a, c, d); s4 = (b, a, c, d).
         [](const Words& in) { return Words{in[1], in[0], in[2], in[3]}; }},
    });
}

TEST_F(EmitAluComputeTest, ImmediateConstructionIsAConstantComposite) {
    TestProgram program{SwStage::Compute, HwStage::Compute};
    // Gives the context a complete program to work on. The block with the composite is a separate
    // one and serves just to hold the instruction.
    program.BuildReturnOnly();
    IR::Block* block = program.NewBlock();
    IR::IREmitter ir{*block};
    IR::Inst* const immediate =
        ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u)).Inst();
    Bindings bindings;
    EmitContext ctx{profile, program.runtime_info, program.program, bindings};
    const Id one = ctx.Constant(ctx.u32_id[0], 1u), two = ctx.Constant(ctx.u32_id[0], 2u);
    const Id constant = EmitCompositeConstructU32x2(ctx, immediate, one, two);
    // The module builder returns the existing id when an identical constant is requested again, so
    // equal ids show that the emitter made a constant composite. An instruction built at run time
    // would have an id of its own.
    EXPECT_EQ(constant, ctx.OpConstantComposite(ctx.u32_id[1], {one, two}));
}

// The exact float operations carry one NoContraction each, others none; the
// trinary forms use the AMD instructions only where the device has them.
TEST_F(EmitAluComputeTest, NoContractionAndTrinaryForms) {
    // Emits one operation into an otherwise empty function and returns the module's disassembly
    // with the exact decoration line expected for that operation's result. Nothing is dispatched.
    const auto module_text = [&](bool trinary, auto emit) {
        TestProgram program{SwStage::Compute, HwStage::Compute};
        program.BuildReturnOnly();
        // A copy, because the suite's profile is shared with the other tests and must keep its own
        // setting.
        Profile device = profile;
        device.support_trinary_minmax = trinary ? 1 : 0;
        Bindings bindings;
        EmitContext ctx{device, program.runtime_info, program.program, bindings};
        const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMaskNone,
                                       ctx.OpTypeFunction(ctx.void_id));
        ctx.AddLabel();
        // Constants are enough as operands, since just the instruction and its decorations are
        // looked at and not the value.
        const Id a = ctx.Constant(ctx.f32_id[0], 3.0f), b = ctx.Constant(ctx.f32_id[0], 1.0f);
        const Id result = emit(ctx, a, b);
        ctx.OpReturn();
        ctx.OpFunctionEnd();
        const std::string text = SpirvTest::Disassemble(ctx.Assemble());
        (void)main;
        // Depends on the disassembler printing ids as their plain numbers, so that the result's
        // value can be put into the search text.
        return std::pair{text, fmt::format("OpDecorate %{} NoContraction", result.value)};
    };
    const auto count = [](const std::string& text, std::string_view what) {
        std::size_t n = 0;
        // Resumes the search one character after the last hit, so the loop moves forward and ends
        // at npos.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    for (const auto& [name, exact, emit] :
         std::vector<std::tuple<std::string, bool, std::function<Id(EmitContext&, Id, Id)>>>{
             {"FPAdd32", true, [](EmitContext& ctx, Id a, Id b) { return EmitFPAdd32(ctx, nullptr, a, b); }},
             {"FPMul32", true, [](EmitContext& ctx, Id a, Id b) { return EmitFPMul32(ctx, nullptr, a, b); }},
             {"FPFma32", true, [](EmitContext& ctx, Id a, Id b) { return EmitFPFma32(ctx, nullptr, a, b, b); }},
             {"FPMax32", false, EmitFPMax32},
             {"FPMedTri32", false, [](EmitContext& ctx, Id a, Id b) { return EmitFPMedTri32(ctx, a, b, a); }},
         }) {
        SCOPED_TRACE(name);
        const auto [text, decoration] = module_text(false, emit);
        // Two counts that back each other up: the first asks for the decoration on the operation's
        // own result, the second counts the word in the whole module, so a decoration that landed
        // on another id would be noticed too.
        EXPECT_EQ(count(text, decoration), exact ? 1u : 0u);
        EXPECT_EQ(count(text, "NoContraction"), exact ? 1u : 0u);
    }
    const auto [plain, unused_plain] = module_text(false, [](EmitContext& ctx, Id a, Id b) {
        return EmitFPMedTri32(ctx, a, b, a);
    });
    // Searches for the bare vendor tag, which covers the instruction, its import and the extension
    // at once: a device without support must see none of them.
    EXPECT_EQ(count(plain, "AMD"), 0u);
    const auto [amd, unused_amd] = module_text(true, [](EmitContext& ctx, Id a, Id b) {
        return EmitFPMedTri32(ctx, a, b, a);
    });
    // With the flag set, the median becomes a single extended instruction, and the extension it
    // needs has to be declared exactly once.
    EXPECT_EQ(count(amd, "FMid3AMD"), 1u);
    EXPECT_EQ(count(amd, "OpExtension \"SPV_AMD_shader_trinary_minmax\""), 1u);
}

} // namespace
} // namespace Shader::Backend::SPIRV
