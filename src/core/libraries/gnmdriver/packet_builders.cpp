/*
 * Writes command packets for draws, dispatches, shader bindings, markers and default state into
 * buffers that the game provides. Entry points check their arguments before writing, so a refused
 * call leaves the buffer as it was; the result is then -1 or an error code, or 0 from the calls
 * that return a length. The game has reserved a fixed number of dwords for each call, so packets
 * are followed by a NOP that fills the rest exactly. Nothing is submitted here. The only state
 * used is the SDK version, which picks the context-state table, and the register blocks of the
 * built-in shaders, built on first use.
 */
#include "core/libraries/gnmdriver/packet_builders.h"

#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/videoout/video_out.h"

namespace Libraries::GnmDriver {

namespace {

constexpr const char* kLog = "Lib.GnmDriver";

// In these headers the bits from 16 up hold the body length minus one. They are zero here and
// filled in by NopHeader and Writer::Packet.
constexpr u32 kNopHeader = 0xC0001000;
constexpr u32 kSetShRegHeader = 0xC0007600;
constexpr u32 kSetContextRegHeader = 0xC0006900;
// An update hides a context-register write inside a NOP, tagged with its offset.
constexpr u32 kHiddenRegisterTag = 0xC01E0000;
// The initiator tells where indices come from: indexed draws use 0, draws without an index buffer
// use 2.
constexpr u32 kDrawInitiatorFromMemory = 0;
constexpr u32 kDrawInitiatorAutoIndex = 2;
// Covers bits 1 to 28. Bit 0 and bits 29 to 31 of the flags get past the check.
constexpr u32 kFlagsReservedMask = 0x1FFFFFFE;
constexpr u32 kNumInstanceStages = 7;

// A body of 3 gives 0xC0021000, four dwords with the header. The body must be at least 1, since 0
// would wrap the subtraction.
constexpr u32 NopHeader(u32 body_dwords) {
    return kNopHeader | ((body_dwords - 1) << 16);
}

// Writes the header and the first body dword of a NOP; the rest of its body
// is left as the buffer held it.
void WriteNop(u32* at, u32 body_dwords) {
    at[0] = NopHeader(body_dwords);
    at[1] = 0;
}

// Bit 0 of the flags becomes bit 0 of the packet header; the other flag bits are dropped.
constexpr u32 Pred(u32 flags) {
    return flags & 1;
}

// Register 0 means that the draw does not use this value, so 0 is written instead of the stage's
// base. The stage indexes a table without a check here; callers have already limited it to 0 to 6.
u32 UserRegister(u32 stage, u32 sgpr) {
    return sgpr == 0 ? 0 : indirect_sgpr_offsets[stage] + sgpr;
}

// The indexed multi draws accept only these three of the seven stages.
bool IsIndexedIndirectStage(u32 stage) {
    return stage == 2 || stage == 4 || stage == 6;
}

// Appends register packets to a command buffer. With hide_context set, the
// context-register writes become NOPs that the command processor skips.
class Writer {
public:
    // Holds a bare pointer with no end, so callers must check the buffer size before they build a
    // Writer.
    explicit Writer(u32* at_, bool hide_context_ = false) : at{at_}, hide_context{hide_context_} {}

    Writer& Sh(u32 offset, std::initializer_list<u32> values) {
        return Packet(kSetShRegHeader, offset, values);
    }
    Writer& Ctx(u32 offset, std::initializer_list<u32> values) {
        // The hidden form is as long as the real one, so Set and Update calls share sizes. Writing
        // x to 0x207 gives 0xC0016900, 0x207, x when real and 0xC0011000, 0xC01E0207, x when
        // hidden.
        if (hide_context) {
            return Packet(kNopHeader, kHiddenRegisterTag | offset, values);
        }
        return Packet(kSetContextRegHeader, offset, values);
    }
    // Ignores hide_context, for a write that must take effect even in an update.
    Writer& RealCtx(u32 offset, std::initializer_list<u32> values) {
        return Packet(kSetContextRegHeader, offset, values);
    }
    // Lets callers put the filler NOP directly after the last packet, or work out how much room is
    // left.
    u32* Position() const {
        return at;
    }

private:
    // The body is the offset plus the values, and the count field wants the body minus one, so the
    // number of values goes in as it is. Consecutive values land in consecutive registers.
    Writer& Packet(u32 header, u32 offset, std::initializer_list<u32> values) {
        *at++ = header | (static_cast<u32>(values.size()) << 16);
        *at++ = offset;
        for (const u32 value : values) {
            *at++ = value;
        }
        return *this;
    }

    u32* at;
    bool hide_context;
};

// Filler after a shader binding: up to the reserved minimum.
constexpr u32 kShaderFillerBody = 11;

// Only selects the wording of the log messages; the checks themselves are the same for all stages.
enum class Stage { Compute, Other, Pixel };

// Logs and refuses a shader block; the messages differ by stage as games see them.
bool CheckBlock(const u32* regs, Stage stage) {
    // Must come before CheckAddress, which reads the block. The callers' short-circuit order
    // guarantees that.
    if (regs == nullptr) {
        LOG_ERROR(kLog, "{}", stage == Stage::Compute ? "Null pointer in shader registers."
                                                      : "Null pointer passed as argument");
        return false;
    }
    return true;
}
// The caller has already tested the bits, since the allowed set differs by stage; this only logs
// the failure and passes it on.
bool CheckModifier(bool ok, Stage stage) {
    if (!ok) {
        LOG_ERROR(kLog, "{}",
                  stage == Stage::Compute ? "Invalid modifier mask." : "Invalid modifier mask");
    }
    return ok;
}
bool CheckAddress(const u32* regs, Stage stage) {
    // Word 0 holds the address shifted right by 8 and word 1 the bits from 40 up, so a game shader
    // must lie below 2^40.
    if (regs[1] != 0) {
        LOG_ERROR(kLog, "{}",
                  stage == Stage::Other ? "Invalid shader address" : "Invalid shader address.");
        return false;
    }
    return true;
}

// A modifier of 0 leaves the word alone, even in the bits the mask would clear. Otherwise the
// modifier replaces those bits: word 0x3C5 with modifier 0x40 and the compute mask becomes 0x005 |
// 0x40 = 0x45.
constexpr u32 Merge(u32 word, u32 modifier, u32 mask) {
    return modifier == 0 ? word : (word & mask) | modifier;
}

// Bits 6 to 9, the only ones a compute modifier may set. The mask on the next line is the
// complement.
constexpr u32 kCsModifierBits = 0x3C0;
constexpr u32 kCsModifierMask = 0xFFFFFC3F;
// Also leaves out bits 24 and 25. It serves two ends: modifiers with a bit inside it are refused,
// and Merge keeps the word's bits inside it.
constexpr u32 kVsModifierMask = 0xFCFFFC3F;

// The high address word is checked to be 0 for game blocks; the built-in
// shaders sit wherever the process was loaded, so it is copied as given.
void WriteCs(u32* cmdbuf, const u32* regs, u32 r1) {
    Writer w{cmdbuf};
    // Word 2 of the block is not read here: the caller passes it as r1, with any modifier merged
    // in. These packets take 4 + 4 + 5 dwords and the filler 12, hence the minimum of 25 in the
    // callers.
    w.Sh(0x20C, {regs[0], regs[1]}).Sh(0x212, {r1, regs[3]}).Sh(0x207, {regs[4], regs[5], regs[6]});
    WriteNop(w.Position(), kShaderFillerBody);
}

void WriteVs(u32* cmdbuf, const u32* regs, u32 r1, bool hide) {
    Writer w{cmdbuf, hide};
    // The shader address and resource words go through Sh and always take effect; hide reaches
    // just the three context registers on the next line.
    w.Sh(0x48, {regs[0], regs[1]}).Sh(0x4A, {r1, regs[3]});
    // The context registers do not follow the order of the block: word 6 goes first, then words 4
    // and 5.
    w.Ctx(0x207, {regs[6]}).Ctx(0x1B1, {regs[4]}).Ctx(0x1C3, {regs[5]});
    WriteNop(w.Position(), kShaderFillerBody);
}

void WriteGs(u32* cmdbuf, const u32* regs, bool hide) {
    Writer w{cmdbuf, hide};
    w.Sh(0x88, {regs[0], regs[1]}).Sh(0x8A, {regs[2], regs[3]});
    w.Ctx(0x2E5, {regs[4]}).Ctx(0x29B, {regs[5]}).Ctx(0x2E4, {regs[6]});
    WriteNop(w.Position(), kShaderFillerBody);
}

void WriteHs(u32* cmdbuf, const u32* regs, u32 value, bool hide) {
    Writer w{cmdbuf, hide};
    w.Sh(0x108, {regs[0], regs[1]}).Sh(0x10A, {regs[2], regs[3]});
    // Here value is the caller's own argument; the block supplies only words 0 to 6.
    w.Ctx(0x286, {regs[5], regs[6]}).Ctx(0x2DB, {regs[4]}).Ctx(0x2D6, {value});
    WriteNop(w.Position(), kShaderFillerBody);
}

void WritePs(u32* cmdbuf, const u32* regs, bool hide) {
    Writer w{cmdbuf, hide};
    w.Sh(0x8, {regs[0], regs[1]}).Sh(0xA, {regs[2], regs[3]});
    w.Ctx(0x1C4, {regs[4], regs[5]}).Ctx(0x1B3, {regs[6], regs[7]});
    // The pixel block is twelve words long. Its last one sets 0x8F, the register that PsShader
    // writes itself when the shader is switched off.
    w.Ctx(0x1B6, {regs[8]}).Ctx(0x1B8, {regs[9]}).Ctx(0x203, {regs[10]}).Ctx(0x8F, {regs[11]});
    WriteNop(w.Position(), kShaderFillerBody);
}

// Each minimum is the size of the packets plus a 12-dword filler. For the vertex stage that is 4 +
// 4 + 3 + 3 + 3 + 12 = 29, so a packet added to a Write function must also be added here or taken
// from the filler.
constexpr u32 kVsMinimum = 29;
constexpr u32 kGsMinimum = 29;
constexpr u32 kHsMinimum = 30;
constexpr u32 kPsMinimum = 40;

s32 VsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier, bool hide) {
    // The size is a lower bound, not an exact match; dwords past the 29 written stay untouched.
    if (cmdbuf == nullptr || size < kVsMinimum || !CheckBlock(regs, Stage::Other) ||
        !CheckModifier((modifier & kVsModifierMask) == 0, Stage::Other) ||
        !CheckAddress(regs, Stage::Other)) {
        return -1;
    }
    WriteVs(cmdbuf, regs, Merge(regs[2], modifier, kVsModifierMask), hide);
    return 0;
}

s32 GsShader(u32* cmdbuf, u32 size, const u32* regs, bool hide) {
    if (cmdbuf == nullptr || size < kGsMinimum || !CheckBlock(regs, Stage::Other) ||
        !CheckAddress(regs, Stage::Other)) {
        return -1;
    }
    WriteGs(cmdbuf, regs, hide);
    return 0;
}

s32 HsShader(u32* cmdbuf, u32 size, const u32* regs, u32 value, bool hide) {
    if (cmdbuf == nullptr || size < kHsMinimum || !CheckBlock(regs, Stage::Other) ||
        !CheckAddress(regs, Stage::Other)) {
        return -1;
    }
    // Writes 18 dwords of packets and 12 of filler, the 30 of kHsMinimum.
    WriteHs(cmdbuf, regs, value, hide);
    return 0;
}

// The newer pixel binding also restores the colour-target mask when it
// switches the shader off; that write is never hidden.
s32 PsShader(u32* cmdbuf, u32 size, const u32* regs, bool with_cb_mask, bool hide) {
    if (cmdbuf == nullptr || size < kPsMinimum) {
        return -1;
    }
    // A null block is valid here, unlike in the other stages: it unbinds the pixel shader by
    // zeroing its address.
    if (regs == nullptr) {
        Writer w{cmdbuf, hide};
        w.Sh(0x8, {0, 0}).Ctx(0x203, {0});
        if (with_cb_mask) {
            w.RealCtx(0x8F, {0xF});
        }
        // The filler takes up what is left of the 40 dwords, less its own header. After 7 dwords
        // its body is 32; with the colour mask written, 10 dwords are used and the body is 29.
        WriteNop(w.Position(), kPsMinimum - static_cast<u32>(w.Position() - cmdbuf) - 1);
        return 0;
    }
    if (!CheckAddress(regs, Stage::Pixel)) {
        return -1;
    }
    WritePs(cmdbuf, regs, hide);
    return 0;
}

s32 IndirectDraw(u32* cmdbuf, u32 size, u32 header, u32 data_offset, u32 stage, u32 vertex_sgpr,
                 u32 instance_sgpr, u32 initiator, u32 flags) {
    if (cmdbuf == nullptr || size != 9 || stage >= kNumInstanceStages ||
        (vertex_sgpr | instance_sgpr) >= 16) {
        return -1;
    }
    cmdbuf[0] = header | Pred(flags);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = UserRegister(stage, vertex_sgpr);
    cmdbuf[3] = UserRegister(stage, instance_sgpr);
    cmdbuf[4] = initiator;
    // Five dwords of draw and four of NOP make up the nine reserved.
    WriteNop(cmdbuf + 5, 3);
    return 0;
}

s32 IndirectDrawMulti(u32* cmdbuf, u32 header, u32 data_offset, u32 max_count,
                      u32 stage, u32 vertex_sgpr, u32 instance_sgpr, u32 stride, u32 initiator,
                      u32 flags) {
    // Checks nothing: both callers have verified the buffer, the exact size of 11 and the
    // registers. The draw takes seven dwords and the NOP four.
    cmdbuf[0] = header | Pred(flags);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = UserRegister(stage, vertex_sgpr);
    cmdbuf[3] = UserRegister(stage, instance_sgpr);
    cmdbuf[4] = max_count;
    cmdbuf[5] = stride;
    cmdbuf[6] = initiator;
    WriteNop(cmdbuf + 7, 3);
    return 0;
}

// Marker payload length in dwords for a name of the given length; wide
// arithmetic so that no name length wraps the comparison with the count.
u64 MarkerBody(u64 length) {
    // For a name of 4 characters this is 3 + 4 = 7. The string with its NUL needs less; the rest
    // is zero padding that belongs to the size the game reserves, so the formula must match
    // exactly.
    return ((length + 8) >> 2) + (((length + 12) >> 2) & ~u64{1});
}
// Equals MarkerBody(length + 4), which makes room for the colour: a name of 4 characters gives 4 +
// 4 = 8.
u64 ColorMarkerBody(u64 length) {
    return ((length + 12) >> 2) + (((length + 16) >> 2) & ~u64{1});
}

s32 InsertMarker(u32* cmdbuf, u32 size, const char* marker, u32 kind) {
    if (cmdbuf == nullptr || marker == nullptr) {
        return -1;
    }
    const u64 length = std::strlen(marker);
    const u64 body = MarkerBody(length);
    // Header and kind come on top of the payload. A 4-character name needs exactly 9 dwords; a
    // larger buffer is refused as well.
    if (size != body + 2) {
        return -1;
    }
    // The kind dword is part of the NOP body, so the body is one longer than the payload and the
    // count field is the payload length itself.
    cmdbuf[0] = kNopHeader | static_cast<u32>(body << 16);
    cmdbuf[1] = kind;
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    std::memcpy(bytes + 8, marker, length + 1);
    // Clears from just after the NUL to the end of the packet. For a 4-character name that is 7 *
    // 4 - 5 = 23 bytes, from byte 13 to byte 35 of 36.
    std::memset(bytes + 9 + length, 0, body * 4 - length - 1);
    return 0;
}

// Shared by the draw init calls, which differ only in their table. The result is a length in
// dwords, so a refusal is 0 instead of -1.
template <std::size_t N>
u32 DrawInitDefault(u32* cmdbuf, u32 size, const std::array<u32, N>& init) {
    constexpr u32 kLength = 256;
    if (cmdbuf == nullptr || size < kLength) {
        return 0;
    }
    std::memcpy(cmdbuf, ClearStateSequence.data(), ClearStateSequence.size() * 4);
    // The clear-state packet at the head of the table is already in the sequence above.
    std::memcpy(cmdbuf + ClearStateSequence.size(), init.data() + 2, (N - 2) * 4);
    // The NOP lands directly behind the copy if the clear-state sequence has 12 dwords: 12 + N - 2
    // = N + 10. Header and body then end at N + 11 + 245 - N = 256, whatever the table's length.
    WriteNop(cmdbuf + N + 10, 245 - N);
    return kLength;
}

// Register blocks in the same layout as the ones games pass in: twelve words for a pixel shader
// and seven for a vertex shader.
struct EmbeddedBlocks {
    std::array<u32, 12> ps0;
    std::array<u32, 12> ps1;
    std::array<u32, 7> vs;
};

const EmbeddedBlocks& Embedded() {
    // Built at run time because the shaders' addresses depend on where the process was loaded. The
    // initialisation of a static local is thread-safe in C++.
    static const EmbeddedBlocks blocks = [] {
        // Drops the low eight address bits, so the shader code must be aligned to 256 bytes.
        // Address 0x12345678900 gives 0x23456789 here and 1 from high.
        const auto low = [](const auto& code) {
            return static_cast<u32>(reinterpret_cast<uintptr_t>(code.data()) >> 8);
        };
        const auto high = [](const auto& code) {
            return static_cast<u32>(static_cast<u64>(reinterpret_cast<uintptr_t>(code.data())) >> 40);
        };
        return EmbeddedBlocks{
            {low(ps0_code), high(ps0_code), 0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF},
            {low(ps1_code), high(ps1_code), 0x00002000, 0, 0, 2, 2, 2, 0, 0, 0x10, 3},
            {low(shader_code), high(shader_code), 0x000C0000, 4, 0, 4, 0},
        };
    }();
    return blocks;
}

constexpr u32 kContextStateSize = 32;
constexpr u32 kContextStateSize400 = 256;
// Below this SDK version the context state takes 32 dwords, from it on 256.
constexpr u32 kContextState400Version = 0x4000000;

} // namespace

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32) {
    LOG_TRACE(kLog, "called");
    // Indices are at least 16 bits wide, so an odd address is refused, as is a null one. The size
    // must be exactly 10: six dwords of draw and four of NOP.
    if (cmdbuf == nullptr || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & kFlagsReservedMask) != 0) {
        return -1;
    }
    cmdbuf[0] = 0xC0042700;
    cmdbuf[1] = index_count;
    cmdbuf[2] = static_cast<u32>(index_addr);
    cmdbuf[3] = static_cast<u32>(index_addr >> 32);
    // The count goes in twice, in dword 1 and again in dword 4 behind the index address.
    cmdbuf[4] = index_count;
    cmdbuf[5] = kDrawInitiatorFromMemory;
    WriteNop(cmdbuf + 6, 3);
    return 0;
}

s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 7 || (flags & kFlagsReservedMask) != 0) {
        return -1;
    }
    // Three dwords of draw and a four-dword NOP make up the seven reserved.
    cmdbuf[0] = 0xC0012D00;
    cmdbuf[1] = index_count;
    cmdbuf[2] = kDrawInitiatorAutoIndex;
    WriteNop(cmdbuf + 3, 3);
    return 0;
}

s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 9) {
        return -1;
    }
    cmdbuf[0] = 0xC0033500 | Pred(flags);
    // No address is passed: the draw starts at index_offset, and the count stands on both sides of
    // it.
    cmdbuf[1] = index_count;
    cmdbuf[2] = index_offset;
    cmdbuf[3] = index_count;
    cmdbuf[4] = kDrawInitiatorFromMemory;
    WriteNop(cmdbuf + 5, 3);
    return 0;
}

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage, u32 vertex_sgpr,
                       u32 instance_sgpr, u32 flags) {
    LOG_TRACE(kLog, "called");
    // Differs from the indexed variant below only in the opcode and the initiator.
    return IndirectDraw(cmdbuf, size, 0xC0032400, data_offset, shader_stage, vertex_sgpr,
                        instance_sgpr, kDrawInitiatorAutoIndex, flags);
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    LOG_TRACE(kLog, "called");
    return IndirectDraw(cmdbuf, size, 0xC0032500, data_offset, shader_stage, vertex_sgpr,
                        instance_sgpr, kDrawInitiatorFromMemory, flags);
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                            u32 shader_stage, u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 11 || shader_stage >= kNumInstanceStages ||
        (vertex_sgpr | instance_sgpr) >= 16) {
        return -1;
    }
    return IndirectDrawMulti(cmdbuf, 0xC0052C00, data_offset, max_count, shader_stage,
                             vertex_sgpr, instance_sgpr, 16, kDrawInitiatorAutoIndex, flags);
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 11 || !IsIndexedIndirectStage(shader_stage) ||
        (vertex_sgpr | instance_sgpr) >= 16) {
        return -1;
    }
    return IndirectDrawMulti(cmdbuf, 0xC0053800, data_offset, max_count, shader_stage,
                             vertex_sgpr, instance_sgpr, 20, kDrawInitiatorFromMemory, flags);
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr,
                                      u32 instance_sgpr, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 16 || !IsIndexedIndirectStage(shader_stage) ||
        (vertex_sgpr | instance_sgpr) >= 16) {
        return -1;
    }
    // The layout here is NOP first: dwords 0 to 2 are skipped, the draw takes 3 to 12 and another
    // NOP fills 13 to 15.
    WriteNop(cmdbuf, 2);
    cmdbuf[3] = 0xC0089D00 | Pred(flags);
    cmdbuf[4] = data_offset;
    cmdbuf[5] = UserRegister(shader_stage, vertex_sgpr);
    cmdbuf[6] = UserRegister(shader_stage, instance_sgpr);
    // Bit 30 is set when a count address is given. With count_addr 0 the bit and both address
    // dwords stay 0, leaving max_count as the only count in the packet.
    cmdbuf[7] = count_addr != 0 ? 0x40000000 : 0;
    cmdbuf[8] = max_count;
    cmdbuf[9] = static_cast<u32>(count_addr);
    cmdbuf[10] = static_cast<u32>(count_addr >> 32);
    cmdbuf[11] = 20;
    cmdbuf[12] = kDrawInitiatorFromMemory;
    WriteNop(cmdbuf + 13, 2);
    return 0;
}

// No packet layout is known for these two. The reserved space is turned into
// a NOP so that the command processor skips it rather than reading stale dwords.
s32 sceGnmDrawIndexMultiInstanced(u32* cmdbuf, u32 size) {
    LOG_ERROR(kLog, "(STUBBED) called");
    // A NOP needs a header and at least one body dword, so a single dword cannot be turned into
    // one.
    if (cmdbuf != nullptr && size >= 2) {
        WriteNop(cmdbuf, size - 1);
    }
    return 0;
}

s32 sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size) {
    LOG_ERROR(kLog, "(STUBBED) called");
    if (cmdbuf != nullptr && size >= 2) {
        WriteNop(cmdbuf, size - 1);
    }
    return 0;
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    LOG_TRACE(kLog, "called");
    // One test of the OR covers all three counts: a top bit set in any of them refuses the call.
    if (cmdbuf == nullptr || size != 9 || ((threads_x | threads_y | threads_z) & 0x80000000) != 0) {
        return -1;
    }
    cmdbuf[0] = 0xC0031502 | Pred(flags);
    cmdbuf[1] = threads_x;
    cmdbuf[2] = threads_y;
    cmdbuf[3] = threads_z;
    // Bits 3 and 4 of the flags are kept and bit 0 is always set. Flags of 0x19 give 0x19 here,
    // and their bit 0 also turns the header into 0xC0031503.
    cmdbuf[4] = (flags & 0x18) | 1;
    WriteNop(cmdbuf + 5, 3);
    return 0;
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 7) {
        return -1;
    }
    cmdbuf[0] = 0xC0011602 | Pred(flags);
    // The arguments are given as an offset; sceGnmDispatchIndirectOnMec takes a full 64-bit
    // address instead.
    cmdbuf[1] = data_offset;
    cmdbuf[2] = (flags & 0x18) | 1;
    WriteNop(cmdbuf + 3, 3);
    return 0;
}

s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 flags) {
    // The address must be non-null and dword-aligned. Four dwords of dispatch and four of NOP make
    // exactly 8.
    if (cmdbuf == nullptr || size != 8 || args == 0 || (args & 3) != 0) {
        return -1;
    }
    cmdbuf[0] = 0xC0021602 | Pred(flags);
    cmdbuf[1] = static_cast<u32>(args);
    cmdbuf[2] = static_cast<u32>(args >> 32);
    cmdbuf[3] = (flags & 0x18) | 1;
    WriteNop(cmdbuf + 4, 3);
    return 0;
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 4) {
        return -1;
    }
    // A NOP of four dwords with a zeroed body: the command processor skips it.
    cmdbuf[0] = 0xC0021000;
    cmdbuf[1] = 0;
    cmdbuf[2] = 0;
    cmdbuf[3] = 0;
    return 0;
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 6) {
        return -1;
    }
    // A NOP of six dwords whose first body dword says which marker it is; the push and set markers
    // carry their kind in the same place.
    cmdbuf[0] = 0xC0041000;
    cmdbuf[1] = 0x68750002;
    std::memset(cmdbuf + 2, 0, 4 * 4);
    return 0;
}

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(kLog, "called");
    return InsertMarker(cmdbuf, size, marker, 0x68750001);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(kLog, "called");
    return InsertMarker(cmdbuf, size, marker, 0x68750003);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || marker == nullptr) {
        return -1;
    }
    const u64 length = std::strlen(marker);
    const u64 body = ColorMarkerBody(length);
    // The same size rule as InsertMarker: a 4-character name needs 8 + 2 = 10 dwords.
    if (size != body + 2) {
        return -1;
    }
    cmdbuf[0] = kNopHeader | static_cast<u32>(body << 16);
    cmdbuf[1] = 0x6875000E;
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    std::memcpy(bytes + 8, marker, length + 1);
    // Copied byte by byte because length + 17 need not be a multiple of 4. For a 4-character name
    // the colour takes bytes 21 to 24.
    std::memcpy(bytes + length + 17, &color, sizeof(color));
    // Clears the rest of the packet, whose total is body * 4 + 8 bytes. For a 4-character name
    // that is 40 - 25 = 15 bytes.
    std::memset(bytes + length + 21, 0, body * 4 + 8 - (length + 21));
    return 0;
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    LOG_TRACE(kLog, "called");
    // A null buffer would be written through; refuse it like a wrong count.
    if (cmdbuf == nullptr || size != 7) {
        return -1;
    }
    uintptr_t labels = 0;
    const s32 result = VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &labels);
    // Success is 16 here, not 0 as in most of these calls.
    ASSERT_MSG(result == 16, "sceVideoOutGetBufferLabelAddress call failed");
    // The same formula as in the flip submission, which has the GPU store 1 in this label. The
    // address is fixed when the packet is built, not when it runs.
    const u64 label = (static_cast<u64>(labels) + 8 * static_cast<u64>(buf_idx)) & ~u64{3};
    cmdbuf[0] = 0xC0053C00;
    // Built like the wait in sceGnmComputeWaitOnAddress: 0x10 marks a memory address and 3 is the
    // compare function. The reference is 0 and the mask covers all 32 bits.
    cmdbuf[1] = 0x13;
    cmdbuf[2] = static_cast<u32>(label);
    cmdbuf[3] = static_cast<u32>(label >> 32);
    cmdbuf[4] = 0;
    cmdbuf[5] = 0xFFFFFFFF;
    cmdbuf[6] = 10;
    return 0;
}

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 25 || !CheckBlock(cs_regs, Stage::Compute) ||
        !CheckAddress(cs_regs, Stage::Compute)) {
        return -1;
    }
    // Uses word 2 unchanged, which is also what the modifier variant writes for a modifier of 0.
    WriteCs(cmdbuf, cs_regs, cs_regs[2]);
    return 0;
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 25 || !CheckBlock(cs_regs, Stage::Compute) ||
        !CheckModifier((modifier & ~kCsModifierBits) == 0, Stage::Compute) ||
        !CheckAddress(cs_regs, Stage::Compute)) {
        return -1;
    }
    WriteCs(cmdbuf, cs_regs, Merge(cs_regs[2], modifier, kCsModifierMask));
    return 0;
}

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    return VsShader(cmdbuf, size, vs_regs, modifier, false);
}

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 20 || !CheckBlock(es_regs, Stage::Other) ||
        !CheckModifier((modifier & kVsModifierMask) == 0, Stage::Other) ||
        !CheckAddress(es_regs, Stage::Other)) {
        return -1;
    }
    Writer w{cmdbuf};
    // This stage has no context registers, so there is nothing to hide: 8 dwords of packets plus
    // 12 of filler give the minimum of 20.
    w.Sh(0xC8, {es_regs[0], es_regs[1]}).Sh(0xCA, {Merge(es_regs[2], modifier, kVsModifierMask), es_regs[3]});
    WriteNop(w.Position(), kShaderFillerBody);
    return 0;
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 23 || !CheckBlock(ls_regs, Stage::Other) ||
        !CheckModifier((modifier & kVsModifierMask) == 0, Stage::Other) ||
        !CheckAddress(ls_regs, Stage::Other)) {
        return -1;
    }
    // A modifier with only bits 6 to 9 must not disturb bits 24 and 25 of the word: 0x40 takes the
    // narrower compute mask and keeps them, while 0x01000000 takes the vertex mask and replaces
    // them too.
    const u32 mask = (modifier & ~kCsModifierBits) != 0 ? kVsModifierMask : kCsModifierMask;
    Writer w{cmdbuf};
    // Register 0x14B is written here alone and again as the second of the pair on the next line.
    // Both packets count towards the minimum: 4 + 3 + 4 + 12 = 23.
    w.Sh(0x148, {ls_regs[0], ls_regs[1]}).Sh(0x14B, {ls_regs[3]});
    w.Sh(0x14A, {Merge(ls_regs[2], modifier, mask), ls_regs[3]});
    WriteNop(w.Position(), kShaderFillerBody);
    return 0;
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(kLog, "called");
    return GsShader(cmdbuf, size, gs_regs, false);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4) {
    LOG_TRACE(kLog, "called");
    return HsShader(cmdbuf, size, hs_regs, param4, false);
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLog, "called");
    return PsShader(cmdbuf, size, ps_regs, false, false);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLog, "called");
    // The 350 variant differs only when ps_regs is null: it then also writes 0xF to the
    // colour-target mask.
    return PsShader(cmdbuf, size, ps_regs, true, false);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    // The Update calls take the same arguments and sizes as the Set calls, but their
    // context-register writes are hidden in NOPs.
    return VsShader(cmdbuf, size, vs_regs, modifier, true);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(kLog, "called");
    return GsShader(cmdbuf, size, gs_regs, true);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4) {
    LOG_TRACE(kLog, "called");
    return HsShader(cmdbuf, size, hs_regs, param4, true);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLog, "called");
    return PsShader(cmdbuf, size, ps_regs, false, true);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(kLog, "called");
    // The shader registers and, for a null block, the colour-target mask still take effect; the
    // remaining context writes are hidden.
    return PsShader(cmdbuf, size, ps_regs, true, true);
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32, u32 shader_id, u32) {
    LOG_TRACE(kLog, "called");
    // The id is checked before the buffer, so an unknown id gives its own error code even with a
    // null buffer.
    if (shader_id > 1) {
        LOG_ERROR(kLog, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_FAILURE;
    }
    if (cmdbuf == nullptr) {
        return -1;
    }
    const EmbeddedBlocks& blocks = Embedded();
    // Calls WritePs directly, because CheckAddress would refuse a built-in shader loaded above
    // 2^40. The caller needs room for the same 40 dwords as with a game shader.
    WritePs(cmdbuf, shader_id == 0 ? blocks.ps0.data() : blocks.ps1.data(), false);
    return 0;
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32, u32 shader_id, u32) {
    LOG_TRACE(kLog, "called");
    if (shader_id != 0) {
        LOG_ERROR(kLog, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_FAILURE;
    }
    if (cmdbuf == nullptr) {
        return -1;
    }
    const EmbeddedBlocks& blocks = Embedded();
    // Word 2 goes in unmerged since this call takes no modifier. 29 dwords are written.
    WriteVs(cmdbuf, blocks.vs.data(), blocks.vs[2], false);
    return 0;
}

u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    // The 175, 200 and 350 variants below follow the same path with another table.
    return DrawInitDefault(cmdbuf, size, InitSequence);
}

u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    return DrawInitDefault(cmdbuf, size, InitSequence175);
}

u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    return DrawInitDefault(cmdbuf, size, InitSequence200);
}

u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    return DrawInitDefault(cmdbuf, size, InitSequence350);
}

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 256) {
        return 0;
    }
    // Compute-side register writes carry the shader-type bit.
    constexpr u32 kComputeSh = 0xC0017602;
    const u32 sequence[] = {kComputeSh, 0x216, 0xFFFFFFFF, kComputeSh, 0x217, 0xFFFFFFFF,
                            kComputeSh, 0x215, 0x170,      0xC0055800, 0x28000000, 0,
                            0,          0,     0,          0x0000000A};
    std::memcpy(cmdbuf, sequence, sizeof(sequence));
    // 16 dwords of setup, a NOP header and 239 body dwords make 256, the length returned.
    WriteNop(cmdbuf + 16, 239);
    return 256;
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    // The size must match exactly, unlike in the hardware-state calls above, where a larger buffer
    // is accepted.
    if (cmdbuf == nullptr || size != kContextStateSize) {
        return 0;
    }
    std::memcpy(cmdbuf, CtxInitSequence.data(), CtxInitSequence.size() * 4);
    return kContextStateSize;
}

u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != kContextStateSize400) {
        return 0;
    }
    std::memcpy(cmdbuf, CtxInitSequence400.data(), CtxInitSequence400.size() * 4);
    return kContextStateSize400;
}

u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    // Uses the same version limit as the InternalSize call below. The two must stay in step, since
    // the chosen function refuses any other size.
    if (sdk_version < kContextState400Version) {
        return sceGnmDrawInitToDefaultContextState(cmdbuf, size);
    }
    return sceGnmDrawInitToDefaultContextState400(cmdbuf, size);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(kLog, "called");
    // The number of dwords to reserve, and to pass as size, for the InternalCommand call above.
    return sdk_version < kContextState400Version ? kContextStateSize : kContextStateSize400;
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 3 || prim_group_sz_minus_one >= 256 ||
        partial_vs_wave_mode > 1 || wd_switch_only_on_eop_mode > 1) {
        return -1;
    }
    // The group size takes bits 0 to 7, which is why 256 is refused, and the wave mode goes to bit
    // 16: 0x3F with mode 1 gives 0x1003F. One register write is three dwords, so no filler is
    // needed.
    Writer{cmdbuf}.Ctx(0x2AA, {prim_group_sz_minus_one | (partial_vs_wave_mode << 16)});
    return 0;
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 3) {
        return -1;
    }
    // The same word that sceGnmSetVgtControl writes for a group size of 255 and wave mode 0.
    Writer{cmdbuf}.Ctx(0x2AA, {0xFF});
    return 0;
}

} // namespace Libraries::GnmDriver
