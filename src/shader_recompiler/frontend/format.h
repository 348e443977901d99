#pragma once

#include <span>

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// Where the VOP3 encoding places the operations of the VOP2 and VOP1 encodings.
inline constexpr u32 kVop3Vop2First = 256;
inline constexpr u32 kVop3Vop1First = 384;

// One row of the instruction format table. A row whose source or destination
// type is Undefined is an opcode the recompiler does not know.
struct InstFormat {
    InstClass class_id;
    InstCategory category;
    u32 src_count;
    u32 dst_count;
    ValueType src_type;
    ValueType dst_type;
};
static_assert(sizeof(InstFormat) == 24);

// The whole table, sub-array after sub-array (first rows in kEncodings).
extern const std::span<const InstFormat, kFormatRowCount> kInstructionFormats;

// The rows of one encoding, indexed by hardware opcode.
std::span<const InstFormat> FormatRows(InstEncoding encoding);

// The row of (encoding, hardware opcode); an opcode past the encoding's rows
// gets the unknown row. An encoding outside the table is unreachable.
const InstFormat& InstructionFormat(InstEncoding encoding, u32 opcode);

extern const std::span<const InstFormat> InstructionFormatSOP1;
extern const std::span<const InstFormat> InstructionFormatSOPP;
extern const std::span<const InstFormat> InstructionFormatSOPC;
extern const std::span<const InstFormat> InstructionFormatVOP1;
extern const std::span<const InstFormat> InstructionFormatVOPC;
extern const std::span<const InstFormat> InstructionFormatVOP3;
extern const std::span<const InstFormat> InstructionFormatVOP3P;
extern const std::span<const InstFormat> InstructionFormatEXP;
extern const std::span<const InstFormat> InstructionFormatVINTRP;
extern const std::span<const InstFormat> InstructionFormatDS;
extern const std::span<const InstFormat> InstructionFormatMUBUF;
extern const std::span<const InstFormat> InstructionFormatMTBUF;
extern const std::span<const InstFormat> InstructionFormatMIMG;
extern const std::span<const InstFormat> InstructionFormatSMRD;
extern const std::span<const InstFormat> InstructionFormatSOPK;
extern const std::span<const InstFormat> InstructionFormatSOP2;
extern const std::span<const InstFormat> InstructionFormatVOP2;

} // namespace Shader::Gcn
