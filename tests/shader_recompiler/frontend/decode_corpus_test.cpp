// Decodes the assembled corpus and compares every instruction with the
// assembler's own listing of it: name, length and register operands.

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_code.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// One line of the assembler listing: text is the trimmed instruction without its encoding comment
// and serves as the failure label, operands holds the first word of each operand, and byte_count
// is the encoded length.
struct ListingLine {
    std::string text;
    std::string mnemonic;
    std::vector<std::string> operands;
    u32 byte_count = 0;
};

std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    // A blank or empty input has no first character to keep, and substr would throw on npos, so it
    // yields an empty string.
    return first == std::string_view::npos ? std::string{}
                                            : std::string{text.substr(first, last - first + 1)};
}

// Splits at ", " outside parentheses and brackets; keeps each piece's first word.
std::vector<std::string> SplitOperands(std::string_view text) {
    std::vector<std::string> pieces;
    int depth = 0;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Each bracket moves depth by one, so the commas inside "hwreg(1, 0, 32)" are met at depth
        // 1 and do not split it.
        depth += (c == '(' || c == '[') - (c == ')' || c == ']');
        if (c == ',' && depth == 0) {
            pieces.push_back(Trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // The last operand has no comma after it and is added here; an empty text yields no operands
    // at all.
    if (!Trim(current).empty()) {
        pieces.push_back(Trim(current));
    }
    for (std::string& piece : pieces) {
        // Modifiers follow the last operand after a space, so "v7 clamp" becomes "v7". Without a
        // space, find returns npos and the piece stays whole.
        piece = piece.substr(0, piece.find(' '));
    }
    return pieces;
}

ListingLine ParseListing(const std::string& line) {
    ListingLine parsed;
    // Every line must carry this marker: without it comment is npos, and the std::string substr
    // below throws out_of_range.
    const size_t comment = line.find("; encoding:");
    parsed.text = Trim(std::string_view{line}.substr(0, comment));
    const std::string encoding = line.substr(comment);
    // The comment writes each byte as 0xNN, so counting the prefixes counts bytes:
    // [0xff,0x0e,0x0a,0x06] gives 4.
    for (size_t at = encoding.find("0x"); at != std::string::npos; at = encoding.find("0x", at + 2)) {
        ++parsed.byte_count;
    }
    // An instruction without operands, such as s_endpgm, has no space; the mnemonic is then the
    // whole text and the operand text is empty.
    const size_t space = parsed.text.find(' ');
    parsed.mnemonic = parsed.text.substr(0, space);
    std::string operands = space == std::string::npos ? "" : parsed.text.substr(space + 1);
    // The target is set off by a space and not a comma, so "mrt0 v0, v1, v2, v3" would otherwise
    // give "mrt0" as its first operand and lose v0.
    if (parsed.mnemonic == "exp") {
        // The export target is not an operand.
        operands = operands.substr(operands.find(' ') + 1);
    }
    parsed.operands = SplitOperands(operands);
    return parsed;
}

// The assembler's mnemonic as the decoder names it.
std::string DecoderName(std::string_view assembled) {
    // The decoder gives the short and long forms one name, so v_add_f32_e32 and v_add_f32_e64 both
    // become V_ADD_F32.
    for (std::string_view suffix : {"_e32", "_e64"}) {
        if (assembled.ends_with(suffix)) {
            assembled.remove_suffix(suffix.size());
        }
    }
    std::string mnemonic;
    std::transform(assembled.begin(), assembled.end(), std::back_inserter(mnemonic),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Integer "always true" compares are spelled TRU by the decoder.
    static const std::regex kIntTrue{R"(^(V_CMPX?)_T_([IU](32|64))$)"};
    // V_CMPX_T_U64 becomes V_CMPX_TRU_U64. Names that do not match the whole pattern pass through
    // unchanged.
    return std::regex_replace(mnemonic, kIntTrue, "$1_TRU_$2");
}

// What a listing operand should decode to. raw is the number as written in the listing, before any
// register grouping, which ExpectOperand applies to the decoded side.
struct ExpectedOperand {
    OperandKind kind;
    u32 raw;
    bool neg = false;
    bool abs = false;
};

// Turns one listing token into an expected operand. Tokens it cannot express, such as hwreg(...)
// or a label, give nullopt, and the caller leaves them uncompared.
std::optional<ExpectedOperand> ParseOperand(std::string token) {
    ExpectedOperand expected{};
    // A minus counts as the neg modifier only before a letter or a bar. In "-4.0" or "-5" it
    // belongs to the constant and must stay for the lookups below.
    if (token.size() > 1 && token[0] == '-' && (std::isalpha(token[1]) || token[1] == '|')) {
        expected.neg = true;
        token.erase(0, 1);
    }
    // This runs after the minus is removed, so "-|v6|" sets both neg and abs and leaves "v6".
    if (token.size() > 2 && token.front() == '|' && token.back() == '|') {
        expected.abs = true;
        token = token.substr(1, token.size() - 2);
    }
    // Groups 1 and 2 match a single register, groups 3 and 4 a range. A range is known by its
    // first register: s[4:5] gives ScalarReg with raw 4.
    static const std::regex kRegister{R"(^([sv])(\d+)$|^([sv])\[(\d+):\d+\]$)"};
    if (std::smatch match; std::regex_match(token, match, kRegister)) {
        const bool scalar = (match[1].matched ? match[1] : match[3]) == "s";
        expected.kind = scalar ? OperandKind::ScalarReg : OperandKind::VectorReg;
        expected.raw = static_cast<u32>(std::stoul(match[2].matched ? match[2] : match[4]));
        return expected;
    }
    // For these operands the OperandKind value equals the source code in the instruction word, so
    // one number fills both kind and raw. A 64-bit name such as vcc shares the code of its low
    // half.
    static const std::pair<std::string_view, u32> kNamed[] = {
        {"vcc", 106},           {"vcc_lo", 106},         {"vcc_hi", 107},     {"exec", 126},
        {"exec_lo", 126},       {"exec_hi", 127},        {"m0", 124},         {"flat_scratch", 104},
        {"flat_scratch_lo", 104}, {"flat_scratch_hi", 105}, {"src_vccz", 251}, {"src_execz", 252},
        {"src_scc", 253},       {"src_lds_direct", 254}, {"0.5", 240},        {"-0.5", 241},
        {"1.0", 242},           {"-1.0", 243},           {"2.0", 244},        {"-2.0", 245},
        {"4.0", 246},           {"-4.0", 247},
    };
    for (const auto& [name, code] : kNamed) {
        if (token == name) {
            expected.kind = static_cast<OperandKind>(code);
            expected.raw = code;
            return expected;
        }
    }
    static const std::regex kInteger{R"(^-?(0x[0-9a-f]+|\d+)$)"};
    if (!std::regex_match(token, kInteger)) {
        return std::nullopt;
    }
    // Base 0 accepts both hex and decimal. The 64-bit result keeps 0xffffffff as 4294967295, which
    // lands in the literal branch; in 32 bits it would look like the inline constant -1.
    const s64 value = std::stoll(token, nullptr, 0);
    if (value == 0) {
        expected.kind = OperandKind::ConstZero;
        expected.raw = 128;
    } else if (value >= 1 && value <= 64) {
        expected.kind = OperandKind::InlineIntPositive;
        // Codes 129 to 192 stand for 1 to 64.
        expected.raw = static_cast<u32>(128 + value);
    } else if (value >= -16 && value <= -1) {
        expected.kind = OperandKind::InlineIntNegative;
        // Codes run upwards as the value falls: -1 gives 193 and -16 gives 208.
        expected.raw = static_cast<u32>(192 - value);
    } else {
        expected.kind = OperandKind::LiteralConst;
        // The cast keeps the low 32 bits, so -17 is expected as 0xFFFFFFEF.
        expected.raw = static_cast<u32>(value);
    }
    return expected;
}

// Which decoded operand each operand of the listing is.
enum class Slot { Skip, D0, D1, S0, S1, S2, S3 };

// The result is positional: entry i says where the decoder puts the listing's operand i. Skip
// marks an operand with no slot to compare. An encoding without a case gets an empty list, so only
// its name and length are checked.
std::vector<Slot> SlotsOf(const GcnInst& inst, std::string_view name) {
    using enum Slot;
    const auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
    switch (inst.encoding) {
    case InstEncoding::SOP2:
        return inst.opcode == Opcode::S_CBRANCH_G_FORK ? std::vector{S0, S1} : std::vector{D0, S0, S1};
    case InstEncoding::SOPK:
        // The hwreg operand is listed first and lives in the immediate field; the literal that
        // follows it is the only source.
        if (inst.opcode == Opcode::S_SETREG_IMM32_B32) {
            return {Skip, S0};
        }
        // S_SETREG_B32 reads its register, yet the decoder reports it in the destination slot,
        // because that is the field that encodes it. The others list the register first and then
        // an immediate.
        return has("S_SETREG") ? std::vector{Skip, D0} : std::vector{D0, Skip};
    case InstEncoding::SOP1:
        if (inst.opcode == Opcode::S_GETPC_B64) {
            return {D0};
        }
        if (inst.opcode == Opcode::S_SETPC_B64 || inst.opcode == Opcode::S_RFE_B64 ||
            inst.opcode == Opcode::S_CBRANCH_JOIN) {
            return {S0};
        }
        return {D0, S0};
    case InstEncoding::SOPC:
        return {S0, S1};
    case InstEncoding::SMRD:
        return {D0, S0, S1};
    case InstEncoding::VOPC:
        // The compare mask is looked up in the second destination, although the listing prints it
        // first.
        return {D1, S0, S1};
    case InstEncoding::VOP2:
        if (IsVop2CarryForm(inst.opcode)) {
            // The carry-out is the second listed operand. The final Skip takes the carry-in that
            // forms such as v_addc_u32 print after the sources.
            return {D0, D1, S0, S1, Skip};
        }
        switch (inst.opcode) {
        case Opcode::V_MADMK_F32:
            // The listing puts the constant between the two registers, but the decoder stores it
            // as the third source, hence S2 before S1.
            return {D0, S0, S2, S1};
        case Opcode::V_MADAK_F32:
            return {D0, S0, S1, S2};
        default:
            // The Skip is for a fourth printed operand that the short form reads implicitly, such
            // as the vcc of v_cndmask_b32.
            return {D0, S0, S1, Skip};
        }
    case InstEncoding::VOP1:
        return {D0, S0};
    case InstEncoding::VOP3:
        // Opcode numbers place the compares before the VOP2 block, so a VOP3 instruction below
        // that base is a compare and has its mask in D1.
        if (static_cast<u32>(inst.opcode) < OpcodeBase(InstEncoding::VOP2)) {
            return {D1, S0, S1};
        }
        // The VOP3B forms list a scalar destination after the vector one, which shifts the sources
        // along by one position.
        return IsVop3BEncoding(inst.opcode) ? std::vector{D0, D1, S0, S1, S2}
                                            : std::vector{D0, S0, S1, S2};
    case InstEncoding::VINTRP:
        // V_INTERP_MOV_F32 names a parameter such as p0 where the other interpolations have a
        // register, so only its destination is compared.
        return inst.opcode == Opcode::V_INTERP_MOV_F32 ? std::vector{D0} : std::vector{D0, S0};
    case InstEncoding::DS:
        if (has("SRC2") || has("GWS")) {
            return {S0};
        }
        if (inst.opcode == Opcode::DS_CONSUME || inst.opcode == Opcode::DS_APPEND) {
            return {D0};
        }
        // These return a value but have no RTN in their names, so they must be caught before the
        // RTN test, which would take their first operand for the address.
        if (has("READ") || inst.opcode == Opcode::DS_SWIZZLE_B32 ||
            inst.opcode == Opcode::DS_ORDERED_COUNT) {
            return {D0, S0};
        }
        return has("RTN") ? std::vector{D0, S0, S1, S2} : std::vector{S0, S1, S2};
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
        // The data register is listed first and is S1 for loads as well as stores; the address is
        // S0, the resource S2 and the scalar offset S3.
        return {S1, S0, S2, S3};
    case InstEncoding::MIMG:
        return {D0, S0, S2, S3};
    case InstEncoding::EXP:
        return {S0, S1, S2, S3};
    default:
        return {};
    }
}

// Register fields that count groups of registers rather than registers.
u32 RegisterScale(const GcnInst& inst, Slot slot) {
    switch (inst.encoding) {
    case InstEncoding::SMRD:
        // The base field counts register pairs: s[8:9] is stored as 4, and 4 * 2 gives the listed
        // 8.
        return slot == Slot::S0 ? 2 : 1;
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
        return slot == Slot::S2 ? 4 : 1;
    case InstEncoding::MIMG:
        // Resource and sampler fields count groups of four, so a sampler in s[16:19] is stored as
        // 4.
        return slot == Slot::S2 || slot == Slot::S3 ? 4 : 1;
    default:
        return 1;
    }
}

// Compares one decoded operand with its expectation. Both the corpus test and the hand-built test
// use it, and text only labels failures.
void ExpectOperand(const GcnInst& inst, Slot slot, const ExpectedOperand& expected,
                   const std::string& text) {
    // The index is a distance within Slot, so D0 to D1 and S0 to S3 must stay consecutive, with
    // the destinations first: S2 maps to sources[2].
    const bool is_source = slot >= Slot::S0;
    const u32 index = is_source ? static_cast<u32>(slot) - static_cast<u32>(Slot::S0)
                                : static_cast<u32>(slot) - static_cast<u32>(Slot::D0);
    const InstOperand& operand = is_source ? inst.sources[index] : inst.dests[index];
    // An SMRD immediate offset is a control field; a register or literal
    // offset is a source beyond the format's count.
    const bool smrd_offset = inst.encoding == InstEncoding::SMRD && slot == Slot::S1;
    if (smrd_offset && (expected.kind == OperandKind::InlineIntPositive ||
                        expected.kind == OperandKind::ConstZero)) {
        return;
    }
    if (is_source) {
        if (!smrd_offset) {
            // The slot must lie within the sources the instruction claims to have, which catches a
            // correct operand left out of the count.
            EXPECT_LT(index, inst.source_count) << text;
        }
        EXPECT_EQ(operand.neg, expected.neg) << text;
        EXPECT_EQ(operand.abs, expected.abs) << text;
    }
    EXPECT_EQ(operand.kind, expected.kind) << text << " operand " << static_cast<int>(slot);
    const bool is_register =
        operand.kind == OperandKind::ScalarReg || operand.kind == OperandKind::VectorReg;
    // Only register numbers are grouped; constants and literals compare as they are.
    const u32 scale = is_register ? RegisterScale(inst, slot) : 1;
    EXPECT_EQ(operand.raw * scale, expected.raw) << text << " operand " << static_cast<int>(slot);
}

TEST(GcnDecodeCorpus, EveryInstructionMatchesTheAssemblerListing) {
    const std::vector<u32> code = GcnTestData::LoadGcnCode("gcn_corpus");
    const std::vector<std::string> listing = GcnTestData::LoadGcnListing("gcn_corpus");
    ASSERT_FALSE(listing.empty());

    GcnCodeSlice slice{code};
    GcnDecodeContext decoder;
    std::set<std::string_view> decoded_names;
    // Listing and code advance in lockstep, one line for one instruction, so a wrong length shifts
    // everything that follows it.
    for (const std::string& line : listing) {
        ASSERT_FALSE(slice.atEnd()) << line;
        const ListingLine parsed = ParseListing(line);
        const u32* before = slice.position();
        const GcnInst inst = decoder.decodeInstruction(slice);
        const std::string_view name = NameOf(inst.opcode);
        decoded_names.insert(name);

        EXPECT_EQ(name, DecoderName(parsed.mnemonic)) << parsed.text;
        EXPECT_EQ(inst.byte_length, parsed.byte_count) << parsed.text;
        // The pointer difference counts words: an eight-byte instruction moves it by 2. This ties
        // the reported length to the words actually consumed, apart from the listing's own count
        // above.
        EXPECT_EQ(static_cast<u32>(slice.position() - before) * 4, inst.byte_length) << parsed.text;

        const std::vector<Slot> slots = SlotsOf(inst, name);
        for (size_t i = 0; i < parsed.operands.size() && i < slots.size(); ++i) {
            // "off" stands for an unused address or export channel, which has no register to
            // compare.
            if (slots[i] == Slot::Skip || parsed.operands[i] == "off") {
                continue;
            }
            if (const auto expected = ParseOperand(parsed.operands[i])) {
                ExpectOperand(inst, slots[i], *expected, parsed.text);
            }
        }
    }
    // Words left over here would mean that the listing is shorter than the code.
    EXPECT_TRUE(slice.atEnd());

    // Hand-built words cover what the assembler lacks for this target.
    const std::set<std::string_view> hand_built{
        "S_GETREG_REGRD_B32", "S_MOV_REGRD_B32", "S_MOV_FED_B32", "V_MOV_FED_B32",
        "DS_CONDXCHG32_RTN_B128"};
    // Walks the whole opcode range so that a newly named opcode fails until the corpus or the
    // hand-built cases include it. Numbers without an instruction are named UNKNOWN and skipped.
    for (u32 value = 0; value < kOpcodeLimit; ++value) {
        const std::string_view name = NameOf(static_cast<Opcode>(value));
        if (name == "UNKNOWN" || hand_built.contains(name) || name.starts_with("V_PK_") ||
            name.starts_with("V_MAD_MIX")) {
            continue;
        }
        EXPECT_TRUE(decoded_names.contains(name)) << name << " is missing from the corpus";
    }
}

// An instruction given as raw words. All the words must be consumed, and operands lists just the
// slots worth comparing.
struct HandBuilt {
    std::vector<u32> words;
    Opcode opcode;
    u32 byte_length;
    std::vector<std::pair<Slot, ExpectedOperand>> operands;
};

// Nine-bit source fields name vector registers from 256 up, so v6 is written as 262.
constexpr u32 kVectorBase = 256;

// The first word holds the opcode from bit 16 and the destination in its low bits; the second
// packs three nine-bit sources. Opcode 15 with destination 5 gives 0xCC0F0005.
std::vector<u32> Vop3p(u32 op, u32 vdst, u32 src0, u32 src1, u32 src2) {
    return {0xCC000000u | (op << 16) | vdst, src0 | (src1 << 9) | (src2 << 18)};
}

ExpectedOperand Vgpr(u32 reg) {
    return {OperandKind::VectorReg, reg};
}

ExpectedOperand Sgpr(u32 reg) {
    return {OperandKind::ScalarReg, reg};
}

std::vector<HandBuilt> HandBuiltInstructions() {
    using enum Slot;
    // The shifts place each field of the format: a DS second word has the address at bit 0, the
    // data at bit 8 and the destination at bit 24, so v6, v8 and v1 make 0x01000806.
    std::vector<HandBuilt> cases{
        {{0xB0000000u | (20u << 23) | (5u << 16) | 0x1234}, Opcode::S_GETREG_REGRD_B32, 4,
         {{D0, Sgpr(5)}}},
        {{0xBE800000u | (5u << 16) | (51u << 8) | 6}, Opcode::S_MOV_REGRD_B32, 4,
         {{D0, Sgpr(5)}, {S0, Sgpr(6)}}},
        {{0xBE800000u | (5u << 16) | (53u << 8) | 6}, Opcode::S_MOV_FED_B32, 4,
         {{D0, Sgpr(5)}, {S0, Sgpr(6)}}},
        {{0x7E000000u | (5u << 17) | (9u << 9) | (kVectorBase + 6)}, Opcode::V_MOV_FED_B32, 4,
         {{D0, Vgpr(5)}, {S0, Vgpr(6)}}},
        {{0xD8000000u | (253u << 18), 6u | (8u << 8) | (1u << 24)}, Opcode::DS_CONDXCHG32_RTN_B128,
         8, {{D0, Vgpr(1)}, {S0, Vgpr(6)}, {S1, Vgpr(8)}}},
    };
    const u32 v6 = kVectorBase + 6;
    const u32 v7 = kVectorBase + 7;
    const u32 v8 = kVectorBase + 8;
    const std::pair<u32, Opcode> packed[] = {
        {0, Opcode::V_PK_MAD_I16},      {1, Opcode::V_PK_MUL_LO_U16},  {2, Opcode::V_PK_ADD_I16},
        {3, Opcode::V_PK_SUB_I16},      {4, Opcode::V_PK_LSHLREV_B16}, {5, Opcode::V_PK_LSHRREV_B16},
        {6, Opcode::V_PK_ASHRREV_I16},  {7, Opcode::V_PK_MAX_I16},     {8, Opcode::V_PK_MIN_I16},
        {9, Opcode::V_PK_MAD_U16},      {10, Opcode::V_PK_ADD_U16},    {11, Opcode::V_PK_SUB_U16},
        {12, Opcode::V_PK_MAX_U16},     {13, Opcode::V_PK_MIN_U16},    {14, Opcode::V_PK_FMA_F16},
        {15, Opcode::V_PK_ADD_F16},     {16, Opcode::V_PK_MUL_F16},    {17, Opcode::V_PK_MIN_F16},
        {18, Opcode::V_PK_MAX_F16},     {32, Opcode::V_MAD_MIX_F32},   {33, Opcode::V_MAD_MIXLO_F16},
        {34, Opcode::V_MAD_MIXHI_F16},
    };
    for (const auto& [op, opcode] : packed) {
        // Every word carries v8 in its third source field, but the comparison stops at S1, which
        // two-source and three-source operations have in common.
        cases.push_back({Vop3p(op, 5, v6, v7, v8), opcode, 8, {{D0, Vgpr(5)}, {S0, Vgpr(6)}, {S1, Vgpr(7)}}});
    }
    return cases;
}

TEST(GcnDecodeCorpus, HandBuiltWordsForEncodingsTheAssemblerLacks) {
    // One decoder serves all the cases, so state left behind by one instruction would show up in
    // the next.
    GcnDecodeContext decoder;
    for (const HandBuilt& hand : HandBuiltInstructions()) {
        GcnCodeSlice slice{hand.words};
        const GcnInst inst = decoder.decodeInstruction(slice);
        const std::string label{NameOf(hand.opcode)};
        EXPECT_EQ(inst.opcode, hand.opcode) << label << " decoded as " << NameOf(inst.opcode);
        EXPECT_EQ(inst.byte_length, hand.byte_length) << label;
        EXPECT_TRUE(slice.atEnd()) << label;
        for (const auto& [slot, expected] : hand.operands) {
            ExpectOperand(inst, slot, expected, label);
        }
    }
}

} // namespace
} // namespace Shader::Gcn
