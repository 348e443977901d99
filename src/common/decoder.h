#pragma once

#include <string>

#include <Zydis/Zydis.h>

#include "common/types.h"

namespace Common {

// Decodes and prints single x86-64 instructions of the runtime's own
// generated code. One instance serves the process
// (Common::Singleton<Common::DecoderImpl>).
class DecoderImpl {
public:
    DecoderImpl();
    ~DecoderImpl();

    DecoderImpl(const DecoderImpl&) = delete;
    DecoderImpl& operator=(const DecoderImpl&) = delete;

    // Decodes the one instruction at data with all its operands; the status
    // tells success or why it failed (a buffer shorter than the instruction
    // fails).
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand* operands, const void* data,
                                 u64 size = ZYDIS_MAX_INSTRUCTION_LENGTH);

    // Intel-style text of a decoded instruction with its visible operands;
    // relative targets are resolved against address, where the instruction
    // runs.
    std::string disassembleInst(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands, u64 address);

private:
    ZydisDecoder decoder;
    ZydisFormatter formatter;
};

} // namespace Common
