/*
 * Holds one Zydis decoder and one formatter, set up in the constructor for 64-bit code and Intel
 * syntax. A caller decodes first, checks the status, then hands the same instruction and operands
 * to disassembleInst.
 */
#include "common/decoder.h"

#include <array>

#include "common/assert.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    const ZyanStatus decoder_status =
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ASSERT(ZYAN_SUCCESS(decoder_status));
    const ZyanStatus formatter_status = ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    ASSERT(ZYAN_SUCCESS(formatter_status));
}

DecoderImpl::~DecoderImpl() = default;

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& instruction,
                                          ZydisDecodedOperand* operands, const void* data,
                                          u64 size) {
    // Zydis fills a full operand array, so operands needs room for ZYDIS_MAX_OPERAND_COUNT
    // entries.
    return ZydisDecoderDecodeFull(&decoder, data, size, &instruction, operands);
}

std::string DecoderImpl::disassembleInst(const ZydisDecodedInstruction& instruction,
                                         const ZydisDecodedOperand* operands, u64 address) {
    std::array<char, 256> buffer{};
    const ZyanStatus status =
        ZydisFormatterFormatInstruction(&formatter, &instruction, operands,
                                        instruction.operand_count_visible, buffer.data(),
                                        buffer.size(), address, nullptr);
    // Text that doesn't fit the 256-byte buffer counts as a failure too and gives an empty string.
    if (!ZYAN_SUCCESS(status)) {
        return {};
    }
    return buffer.data();
}

} // namespace Common
