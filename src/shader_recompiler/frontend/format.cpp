/*
 * Builds two tables at compile time from one list of opcode rows: the operand format of each
 * hardware opcode, grouped by encoding, and the name of each Opcode value. The VOP3 group is
 * completed by copying the VOPC, VOP2 and VOP1 rows into it and then adjusting the few operations
 * whose VOP3 form differs. At run time the lookups index these constant tables, so they hold no
 * mutable state and need no set-up call. An opcode without a row gets an empty format and the name
 * "UNKNOWN".
 */
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {

namespace {

// GCN_OPCODE pastes a row's type suffix onto kType, so a suffix used in opcodes.inc needs a
// constant of that name here.
constexpr ValueType kTypeAny = ValueType::Any;
constexpr ValueType kTypeU16 = ValueType::Uint16;
constexpr ValueType kTypeU32 = ValueType::Uint32;
constexpr ValueType kTypeU64 = ValueType::Uint64;
constexpr ValueType kTypeS16 = ValueType::Sint16;
constexpr ValueType kTypeS32 = ValueType::Sint32;
constexpr ValueType kTypeS64 = ValueType::Sint64;
constexpr ValueType kTypeF16 = ValueType::Float16;
constexpr ValueType kTypeF32 = ValueType::Float32;
constexpr ValueType kTypeF64 = ValueType::Float64;

// hw_opcode counts from zero within the row's own encoding; adding OpcodeBase(encoding) turns it
// into an Opcode value.
struct OpcodeRow {
    InstEncoding encoding;
    u32 hw_opcode;
    std::string_view name;
    InstFormat format;
};

constexpr OpcodeRow kOpcodeRows[] = {
#define GCN_OPCODE(enc, op, name, cls, cat, srcs, dsts, st, dt)                                   \
    {InstEncoding::enc, op, #name,                                                                \
     InstFormat{InstClass::cls, InstCategory::cat, srcs, dsts, kType##st, kType##dt}},
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OPCODE
};

// The inverse of the sum BuildNameTable indexes with: a VOP2 opcode at OpcodeBase(VOP2) + 5 gives
// 5. The opcode must belong to the encoding, since one below its base would wrap around.
constexpr u32 HwOpcode(Opcode opcode, InstEncoding encoding) {
    return static_cast<u32>(opcode) - OpcodeBase(encoding);
}

// VOP2 operations whose VOP3 form reads the implicit VCC input as an
// explicit third source.
constexpr Opcode kVop3ThirdSource[] = {Opcode::V_CNDMASK_B32, Opcode::V_ADDC_U32,
                                       Opcode::V_SUBB_U32, Opcode::V_SUBBREV_U32};
// VOP2 operations that carry a literal and have no VOP3 form.
constexpr Opcode kNoVop3Form[] = {Opcode::V_MADMK_F32, Opcode::V_MADAK_F32};

// Where the VOP3 encoding places the operations of the other vector encodings.
constexpr u32 kVop3VopcFirst = 0;

// Copies rows by position, so source row 2 lands on VOP3 row vop3_first + 2. Empty source rows are
// copied too and replace whatever the VOP3 range held.
constexpr void CopyIntoVop3(std::array<InstFormat, kFormatRowCount>& table, InstEncoding from,
                            u32 vop3_first) {
    const EncodingInfo& source = *FindEncoding(from);
    const EncodingInfo& vop3 = *FindEncoding(InstEncoding::VOP3);
    // The second bound stops the copy at the last VOP3 row, before it could spill into another
    // encoding's rows.
    for (u32 op = 0; op < source.row_count && vop3_first + op < vop3.row_count; ++op) {
        table[vop3.first_row + vop3_first + op] = table[source.first_row + op];
    }
}

constexpr std::array<InstFormat, kFormatRowCount> BuildFormatTable() {
    std::array<InstFormat, kFormatRowCount> table{};
    for (const OpcodeRow& row : kOpcodeRows) {
        const EncodingInfo& info = *FindEncoding(row.encoding);
        // Reached during constant evaluation, this throw becomes a build error, so a bad row
        // cannot silently land in a neighbouring encoding.
        if (row.hw_opcode >= info.row_count) {
            throw "opcode row outside its encoding's rows";
        }
        table[info.first_row + row.hw_opcode] = row.format;
    }
    // These copies come after the loop, which must have filled the source rows, and before the
    // changes below, which they would overwrite.
    CopyIntoVop3(table, InstEncoding::VOPC, kVop3VopcFirst);
    CopyIntoVop3(table, InstEncoding::VOP2, kVop3Vop2First);
    CopyIntoVop3(table, InstEncoding::VOP1, kVop3Vop1First);
    const u32 vop2_in_vop3 = FindEncoding(InstEncoding::VOP3)->first_row + kVop3Vop2First;
    for (Opcode opcode : kVop3ThirdSource) {
        // Only the VOP3 copy changes; the VOP2 row keeps the count from its own opcode row.
        table[vop2_in_vop3 + HwOpcode(opcode, InstEncoding::VOP2)].src_count = 3;
    }
    for (Opcode opcode : kNoVop3Form) {
        // An empty format makes the VOP3 lookup answer as it does for an unknown opcode. The names
        // are unaffected, as they come from a separate table.
        table[vop2_in_vop3 + HwOpcode(opcode, InstEncoding::VOP2)] = InstFormat{};
    }
    return table;
}

constexpr std::array<InstFormat, kFormatRowCount> kFormatTable = BuildFormatTable();

// Indexed by Opcode value rather than by format row, so values no row claims keep an empty name,
// which NameOf tests for.
constexpr std::array<std::string_view, kOpcodeLimit> BuildNameTable() {
    std::array<std::string_view, kOpcodeLimit> names{};
    for (const OpcodeRow& row : kOpcodeRows) {
        names[OpcodeBase(row.encoding) + row.hw_opcode] = row.name;
    }
    return names;
}

constexpr std::array<std::string_view, kOpcodeLimit> kOpcodeNames = BuildNameTable();

constexpr InstFormat kUnknownFormat{};

// For encodings known to be in the table.
constexpr std::span<const InstFormat> SubArray(InstEncoding encoding) {
    // FindEncoding returns null for an unknown encoding, so a run-time caller has to check first,
    // as FormatRows does.
    const EncodingInfo& info = *FindEncoding(encoding);
    return std::span<const InstFormat>{kFormatTable}.subspan(info.first_row, info.row_count);
}

} // namespace

const std::span<const InstFormat, kFormatRowCount> kInstructionFormats{kFormatTable};

std::span<const InstFormat> FormatRows(InstEncoding encoding) {
    if (FindEncoding(encoding) == nullptr) {
        UNREACHABLE_MSG("instruction format of encoding {:#x}", static_cast<u32>(encoding));
    }
    return SubArray(encoding);
}

// The reference points into a constant table or at kUnknownFormat, so it stays valid for the whole
// run.
const InstFormat& InstructionFormat(InstEncoding encoding, u32 opcode) {
    const std::span<const InstFormat> rows = FormatRows(encoding);
    // Opcode fields are wider than the rows behind them; a value past the rows
    // is an opcode nobody knows, not a row of the next encoding.
    return opcode < rows.size() ? rows[opcode] : kUnknownFormat;
}

std::string_view NameOf(Opcode opcode) {
    const u32 value = static_cast<u32>(opcode);
    if (value >= kOpcodeNames.size() || kOpcodeNames[value].empty()) {
        return "UNKNOWN";
    }
    return kOpcodeNames[value];
}

std::string_view NameOf(InstCategory category) {
    // Indexed by the enum's numeric value, so the order must follow InstCategory; a value of 10 or
    // more reads as "Undefined".
    static constexpr std::array<std::string_view, 10> kNames{
        "Undefined", "ScalarALU", "ScalarMemory",        "VectorALU",
        "VectorMemory", "FlowControl", "DataShare", "VectorInterpolation",
        "Export", "DebugProfile"};
    const u32 value = static_cast<u32>(category);
    return value < kNames.size() ? kNames[value] : "Undefined";
}

// These spans view kFormatTable without copying it, so the VOP3 one includes the copied and
// adjusted rows. constinit guarantees they are set before any dynamic initializer runs.
constinit const std::span<const InstFormat> InstructionFormatSOP1 = SubArray(InstEncoding::SOP1);
constinit const std::span<const InstFormat> InstructionFormatSOPP = SubArray(InstEncoding::SOPP);
constinit const std::span<const InstFormat> InstructionFormatSOPC = SubArray(InstEncoding::SOPC);
constinit const std::span<const InstFormat> InstructionFormatVOP1 = SubArray(InstEncoding::VOP1);
constinit const std::span<const InstFormat> InstructionFormatVOPC = SubArray(InstEncoding::VOPC);
constinit const std::span<const InstFormat> InstructionFormatVOP3 = SubArray(InstEncoding::VOP3);
constinit const std::span<const InstFormat> InstructionFormatVOP3P = SubArray(InstEncoding::VOP3P);
constinit const std::span<const InstFormat> InstructionFormatEXP = SubArray(InstEncoding::EXP);
constinit const std::span<const InstFormat> InstructionFormatVINTRP = SubArray(InstEncoding::VINTRP);
constinit const std::span<const InstFormat> InstructionFormatDS = SubArray(InstEncoding::DS);
constinit const std::span<const InstFormat> InstructionFormatMUBUF = SubArray(InstEncoding::MUBUF);
constinit const std::span<const InstFormat> InstructionFormatMTBUF = SubArray(InstEncoding::MTBUF);
constinit const std::span<const InstFormat> InstructionFormatMIMG = SubArray(InstEncoding::MIMG);
constinit const std::span<const InstFormat> InstructionFormatSMRD = SubArray(InstEncoding::SMRD);
constinit const std::span<const InstFormat> InstructionFormatSOPK = SubArray(InstEncoding::SOPK);
constinit const std::span<const InstFormat> InstructionFormatSOP2 = SubArray(InstEncoding::SOP2);
constinit const std::span<const InstFormat> InstructionFormatVOP2 = SubArray(InstEncoding::VOP2);

} // namespace Shader::Gcn
