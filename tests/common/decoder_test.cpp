/*
 * Holds the instruction decoder to an objdump listing of sample code. The listing is parsed into
 * offsets, bytes and text, the bytes are joined into one buffer, and each entry is decoded from
 * that buffer and printed at its own offset. Since the two tools spell instructions differently,
 * both texts are normalised before they are compared. Two further tests cover a truncated
 * instruction and jump targets that depend on the address.
 */
#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/decoder.h"
#include "common/singleton.h"

namespace {

// One instruction as objdump listed it.
struct Listed {
    u64 offset = 0;
    std::vector<u8> bytes;
    std::string text;
};

// A file that cannot be opened yields an empty list, which the caller has to check.
std::vector<Listed> ReadListing(const char* path) {
    std::ifstream in{path};
    // The groups are offset, bytes and text, with a tab before the bytes and another before the
    // text. Lines of another shape, such as headings, are skipped.
    const std::regex line_format{R"(^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$)"};
    std::vector<Listed> listing;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, line_format)) {
            continue;
        }
        Listed entry;
        entry.offset = std::stoull(match[1], nullptr, 16);
        std::istringstream bytes{match[2]};
        std::string byte;
        while (bytes >> byte) {
            entry.bytes.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
        }
        entry.text = match[3];
        listing.push_back(std::move(entry));
    }
    return listing;
}

// Both tools' Intel syntax brought to one spelling: lower case, single
// spaces, no space after commas, hexadecimal numbers without leading zeros,
// operand sizes dropped (objdump always prints them, Zydis only when the
// operands leave them open), and objdump's target labels and comments turned
// into the absolute addresses Zydis prints.
std::string Normalize(std::string text) {
    // The patterns are static because compiling a regex is slow and this function runs twice per
    // instruction.
    static const std::regex rip_comment{R"(\s*#\s*([0-9a-f]+)\s*<[^>]*>$)"};
    static const std::regex rip_operand{R"(\[rip[+-]0x[0-9a-f]+\])"};
    static const std::regex label{R"(\s*<[^>]*>$)"};
    static const std::regex bare_target{R"(^(j[a-z]+|call)\s+([0-9a-f]+)$)"};
    static const std::regex operand_size{R"((?:byte|word|dword|qword|xmmword|ymmword) ptr )"};
    static const std::regex leading_zeros{R"(0x0*([0-9a-f]))"};
    static const std::regex spaces{R"(\s+)"};
    static const std::regex comma_space{R"(, )"};
    // Two names for one instruction.
    static const std::regex je{R"(^je )"};
    static const std::regex movabs{R"(^movabs )"};

    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::smatch comment;
    // This must come before the label is stripped, which would remove the end of the comment that
    // the pattern needs. "mov rax,QWORD PTR [rip+0x10] # 20 <x>" ends up as "mov rax,[0x20]".
    if (std::regex_search(text, comment, rip_comment)) {
        const std::string target = comment[1];
        text = std::regex_replace(comment.prefix().str(), rip_operand, "[0x" + target + "]");
    }
    text = std::regex_replace(text, label, "");
    // The pattern is anchored at the end, so it matches only once the label is gone: "call 15 <f>"
    // becomes "call 15" and then "call 0x15".
    text = std::regex_replace(text, bare_target, "$1 0x$2");
    text = std::regex_replace(text, operand_size, "");
    // One digit is kept, so 0x0000 becomes 0x0 and not a bare prefix.
    text = std::regex_replace(text, leading_zeros, "0x$1");
    text = std::regex_replace(text, spaces, " ");
    text = std::regex_replace(text, comma_space, ",");
    text = std::regex_replace(text, je, "jz ");
    return std::regex_replace(text, movabs, "mov ");
}

Common::DecoderImpl& Decoder() {
    return *Common::Singleton<Common::DecoderImpl>::Instance();
}

TEST(Decoder, LengthsAndTextMatchObjdump) {
    const std::vector<Listed> listing = ReadListing(QUARN_X86_SAMPLE_LISTING);
    ASSERT_FALSE(listing.empty());
    std::vector<u8> code;
    for (const Listed& entry : listing) {
        // The listing must start at 0 and have no gaps, because the offsets are used below as
        // indices into the joined buffer.
        ASSERT_EQ(entry.offset, code.size());
        code.insert(code.end(), entry.bytes.begin(), entry.bytes.end());
    }
    for (const Listed& entry : listing) {
        ZydisDecodedInstruction instruction;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
        // The decoder gets the whole remaining buffer, so it has to find the instruction's length
        // itself.
        const ZyanStatus status = Decoder().decodeInstruction(
            instruction, operands.data(), code.data() + entry.offset, code.size() - entry.offset);
        ASSERT_TRUE(ZYAN_SUCCESS(status)) << entry.text;
        EXPECT_EQ(instruction.length, entry.bytes.size()) << entry.text;
        const std::string text = Decoder().disassembleInst(instruction, operands.data(), entry.offset);
        EXPECT_EQ(Normalize(text), Normalize(entry.text)) << text << " | " << entry.text;
    }
}

TEST(Decoder, ShortBufferFails) {
    // mov rax, imm64: ten bytes, of which only six are there.
    const std::array<u8, 6> code{0x48, 0xB8, 0xF0, 0xDE, 0xBC, 0x9A};
    ZydisDecodedInstruction instruction;
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
    EXPECT_FALSE(ZYAN_SUCCESS(
        Decoder().decodeInstruction(instruction, operands.data(), code.data(), code.size())));
}

TEST(Decoder, RelativeTargetsFollowTheRunTimeAddress) {
    const std::array<u8, 5> jump{0xE9, 0x10, 0x00, 0x00, 0x00}; // jmp +0x10
    ZydisDecodedInstruction instruction;
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
    ASSERT_TRUE(ZYAN_SUCCESS(
        Decoder().decodeInstruction(instruction, operands.data(), jump.data(), jump.size())));
    // A relative target counts from the end of the instruction: 0x1000 + 5 bytes + 0x10 = 0x1015.
    // The instruction is decoded once and printed for two addresses.
    EXPECT_EQ(Decoder().disassembleInst(instruction, operands.data(), 0x1000),
              "jmp 0x0000000000001015");
    EXPECT_EQ(Decoder().disassembleInst(instruction, operands.data(), 0x7F0000000000),
              "jmp 0x00007F0000000015");
}

} // namespace
