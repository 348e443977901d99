/*
 * Builds a SPIR-V module in separate word buffers and joins them into one binary at the end. Calls
 * append encoded instructions to the buffer of their section, with result ids drawn from one
 * counter, while types and constants go through a lookup that returns the earlier id for a
 * repeated request. Entry points, execution modes, names and annotations stay separate
 * instructions so that they can be sorted on output. Deferred phis leave zeroed operands in the
 * code buffer, which must be patched before the module is assembled.
 */
#include "shader_recompiler/backend/spirv/builder/spirv_module.h"

#include <algorithm>
#include <bit>
#include <cstring>


namespace SpirvBuilder {

namespace {

constexpr u32 kMagic = 0x07230203;
// No registered generator number: the tool field stays 0.
constexpr u32 kGenerator = 0;

// Indexed by ExtSet, so the order must match the enumerators.
constexpr std::array<std::string_view, static_cast<std::size_t>(ExtSet::Count)> kExtSetNames{
    "GLSL.std.450",
    "SPV_AMD_gcn_shader",
    "SPV_AMD_shader_trinary_minmax",
    "SPV_AMD_shader_explicit_vertex_parameter",
    "NonSemantic.DebugPrintf",
};

// The first word holds the total word count, itself included, in its upper half and the opcode in
// its lower half: three operand words give a count of 4.
std::vector<u32> Instruction(spv::Op op, std::span<const u32> words) {
    std::vector<u32> out;
    out.reserve(words.size() + 1);
    out.push_back((static_cast<u32>(words.size() + 1) << 16) | static_cast<u32>(op));
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

// Takes the list by value, so sorting leaves the module's own list in call order and Assemble can
// stay const.
void AppendSorted(std::vector<u32>& out, std::vector<std::vector<u32>> instructions) {
    std::ranges::stable_sort(instructions, [](const auto& a, const auto& b) {
        // The opcode first, then the operands: the length is no sort key.
        if ((a[0] & 0xFFFF) != (b[0] & 0xFFFF)) {
            return (a[0] & 0xFFFF) < (b[0] & 0xFFFF);
        }
        return std::lexicographical_compare(a.begin() + 1, a.end(), b.begin() + 1, b.end());
    });
    for (const auto& instruction : instructions) {
        out.insert(out.end(), instruction.begin(), instruction.end());
    }
}

} // Anonymous namespace

void Words::Add(std::string_view text) {
    // The extra word guarantees room for the terminating zero: "abc" fits in one word, but "main"
    // needs 4 / 4 + 1 = 2. The zero fill from resize supplies both the terminator and the padding.
    const std::size_t num_words = text.size() / 4 + 1;
    const std::size_t first = words.size();
    words.resize(first + num_words, 0);
    std::memcpy(words.data() + first, text.data(), text.size());
}

// Folds in whole words, in order. A collision costs only time, because the map still compares the
// full word vectors.
std::size_t Module::WordsHash::operator()(const std::vector<u32>& words) const {
    std::size_t hash = 0xcbf29ce484222325ull;
    for (const u32 word : words) {
        hash = (hash ^ word) * 0x100000001b3ull;
    }
    return hash;
}

Module::Module(u32 version_) : version{version_} {}

Module::~Module() = default;

// Counting starts at 1, which keeps 0 free for "no id". The counter is also one above the highest
// id handed out, which is the bound the module header needs.
Id Module::AllocateId() {
    return Id{bound++};
}

void Module::Append(std::vector<u32>& out, spv::Op op, std::span<const u32> words) {
    out.push_back((static_cast<u32>(words.size() + 1) << 16) | static_cast<u32>(op));
    out.insert(out.end(), words.begin(), words.end());
}

// Held in an ordered set, so repeated requests collapse and the output is sorted by value.
void Module::AddCapability(spv::Capability capability) {
    capabilities.insert(static_cast<u32>(capability));
}

void Module::AddExtension(std::string_view extension) {
    extensions.emplace(extension);
}

void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    addressing_model = addressing;
    memory_model = memory;
}

void Module::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                           IdList interfaces) {
    Words w;
    w.Add(model);
    w.Add(function);
    w.Add(name);
    w.Add(interfaces);
    entry_points.push_back(Instruction(spv::OpEntryPoint, w.Span()));
}

void Module::AddExecutionMode(Id function, spv::ExecutionMode mode, LiteralList literals) {
    Words w;
    w.Add(function);
    w.Add(mode);
    w.Add(literals);
    execution_modes.push_back(Instruction(spv::OpExecutionMode, w.Span()));
}

Id Module::ExtInstImport(ExtSet set) {
    // A reference into the table, so the id assigned below is remembered and later calls skip the
    // import.
    Id& id = ext_imports[static_cast<std::size_t>(set)];
    if (!id.IsValid()) {
        id = AllocateId();
        const std::string_view name = kExtSetNames[static_cast<std::size_t>(set)];
        if (name.starts_with("NonSemantic.")) {
            AddExtension("SPV_KHR_non_semantic_info");
        }
        Words w;
        w.Add(id);
        w.Add(name);
        Append(ext_import_words, spv::OpExtInstImport, w.Span());
    }
    return id;
}

// The import goes to its own buffer, so a first use in the middle of a function doesn't disturb
// the code being written. The 5 counts the first word, result type, result id, set id and
// instruction number; two operands make 7 words.
Id Module::ExtInst(ExtSet set, u32 instruction, Id result_type, const Words& operands) {
    const Id import = ExtInstImport(set);
    const Id result = AllocateId();
    code.push_back((static_cast<u32>(operands.Span().size() + 5) << 16) | spv::OpExtInst);
    code.push_back(result_type.value);
    code.push_back(result.value);
    code.push_back(import.value);
    code.push_back(instruction);
    code.insert(code.end(), operands.Span().begin(), operands.Span().end());
    return result;
}

Id Module::OpLabel() {
    return AllocateId();
}

Id Module::AddLabel(Id label) {
    const u32 words[]{label.value};
    Append(code, spv::OpLabel, words);
    return label;
}

Id Module::AddLabel() {
    return AddLabel(OpLabel());
}

// Variables are not looked up like types: each call makes a new one, even with equal arguments.
Id Module::AppendVariable(std::vector<u32>& out, Id pointer_type, spv::StorageClass storage_class,
                          std::optional<Id> initializer) {
    const Id id = AllocateId();
    Words w;
    w.Add(pointer_type);
    w.Add(id);
    w.Add(storage_class);
    if (initializer) {
        w.Add(*initializer);
    }
    Append(out, spv::OpVariable, w.Span());
    return id;
}

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    return AppendVariable(declarations, pointer_type, storage_class, initializer);
}

// Written wherever the code currently ends and not moved later. SPIR-V wants Function variables at
// the start of a function's first block, so call this right after placing that block's label.
Id Module::AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                            std::optional<Id> initializer) {
    return AppendVariable(code, pointer_type, storage_class, initializer);
}

// Returns the target, so that naming can wrap the call that creates the id.
Id Module::Name(Id target, std::string_view name) {
    OpName(target, name);
    return target;
}

Id Module::MemberName(Id type, u32 member, std::string_view name) {
    OpMemberName(type, member, name);
    return type;
}

Id Module::Decorate(Id target, spv::Decoration decoration, LiteralList literals) {
    Words w;
    w.Add(target);
    w.Add(decoration);
    w.Add(literals);
    Emit(Section::Annotations, spv::OpDecorate, Id{}, false, w);
    return target;
}

Id Module::MemberDecorate(Id type, u32 member, spv::Decoration decoration,
                          LiteralList literals) {
    Words w;
    w.Add(type);
    w.Add(member);
    w.Add(decoration);
    w.Add(literals);
    Emit(Section::Annotations, spv::OpMemberDecorate, Id{}, false, w);
    return type;
}

Id Module::Constant(Id type, u32 value) {
    return OpConstant(type, {value});
}

Id Module::Constant(Id type, s32 value) {
    return OpConstant(type, {static_cast<u32>(value)});
}

// Low word first, as SPIR-V orders wide literals: 0x0000000100000002 becomes the words 2, 1.
Id Module::Constant(Id type, u64 value) {
    return OpConstant(type, {static_cast<u32>(value), static_cast<u32>(value >> 32)});
}

Id Module::Constant(Id type, f32 value) {
    return OpConstant(type, {std::bit_cast<u32>(value)});
}

Id Module::Constant(Id type, f64 value) {
    return Constant(type, std::bit_cast<u64>(value));
}

// Writes the phi at its final size, so filling it in later moves nothing. Three leading words are
// followed by one (value, parent) pair per parent, making 7 words for two parents, with each value
// left at 0. The position is kept as an offset because the buffer may reallocate as code grows.
Id Module::DeferredOpPhi(Id result_type, IdList parents) {
    const Id result = AllocateId();
    deferred_phis.push_back({code.size(), parents.size()});
    code.push_back((static_cast<u32>(3 + 2 * parents.size()) << 16) | spv::OpPhi);
    code.push_back(result_type.value);
    code.push_back(result.value);
    for (const Id parent : parents) {
        code.push_back(0);
        code.push_back(parent.value);
    }
    return result;
}

void Module::PatchDeferredPhis(const PhiCallback& callback) {
    for (const DeferredPhi& phi : deferred_phis) {
        for (std::size_t i = 0; i < phi.num_operands; ++i) {
            // Pair i starts 3 + 2 * i words into the phi, so the second pair is at words 5 and 6.
            // The pointer is held across the callback, which therefore must not add code or
            // deferred phis; declaring constants is fine, as they go to another buffer.
            u32* operand = code.data() + phi.offset + 3 + 2 * i;
            const auto [value, parent] = callback(i, Id{operand[1]});
            operand[0] = value.value;
            operand[1] = parent.value;
        }
    }
}

// Looks up opcode, result type and operands together, and writes an instruction only for a
// combination not seen before. SPIR-V forbids declaring the same non-aggregate type twice, so this
// lookup is needed for validity as well as size.
Id Module::Declare(spv::Op op, Id result_type, std::span<const u32> operands,
                   std::vector<u32>& out) {
    std::vector<u32> key;
    key.reserve(operands.size() + 2);
    key.push_back(static_cast<u32>(op));
    key.push_back(result_type.value);
    key.insert(key.end(), operands.begin(), operands.end());
    const auto [it, inserted] = declared.try_emplace(std::move(key));
    if (!inserted) {
        return it->second;
    }
    const Id result = AllocateId();
    it->second = result;
    // A type has no result type, so its fixed part is 2 words instead of 3: an integer type with
    // width and signedness takes 4 in all. In the key the absent result type stays as 0.
    out.push_back((static_cast<u32>(operands.size() + (result_type.IsValid() ? 3 : 2)) << 16) |
                  static_cast<u32>(op));
    if (result_type.IsValid()) {
        out.push_back(result_type.value);
    }
    out.push_back(result.value);
    out.insert(out.end(), operands.begin(), operands.end());
    return result;
}

// Common path for instructions: encodes the words, then files them by section. An invalid result
// type is left out of the encoding, and the returned id is invalid when there is no result.
Id Module::Emit(Section section, spv::Op op, Id result_type, bool has_result,
                const Words& operands) {
    const std::span<const u32> words = operands.Span();
    if (has_result && (section == Section::Types || section == Section::Constants)) {
        return Declare(op, result_type, words, declarations);
    }
    Id result{};
    std::vector<u32> instruction;
    instruction.reserve(words.size() + 3);
    // Placeholder for the first word, whose count is known only once the optional words and the
    // operands are in.
    instruction.push_back(0);
    if (result_type.IsValid()) {
        instruction.push_back(result_type.value);
    }
    if (has_result) {
        result = AllocateId();
        instruction.push_back(result.value);
    }
    instruction.insert(instruction.end(), words.begin(), words.end());
    instruction[0] = (static_cast<u32>(instruction.size()) << 16) | static_cast<u32>(op);
    switch (section) {
    case Section::Names:
        names.push_back(std::move(instruction));
        break;
    case Section::Annotations:
        annotations.push_back(std::move(instruction));
        break;
    case Section::DebugSources:
        debug_sources.insert(debug_sources.end(), instruction.begin(), instruction.end());
        break;
    case Section::ModuleProcessed:
        module_processed.insert(module_processed.end(), instruction.begin(), instruction.end());
        break;
    // Types and constants get here only without a result id. Specialization constants skip the
    // lookup, so identical ones keep separate ids.
    case Section::Types:
    case Section::Constants:
    case Section::SpecConstants:
    case Section::Globals:
        declarations.insert(declarations.end(), instruction.begin(), instruction.end());
        break;
    case Section::Code:
        code.insert(code.end(), instruction.begin(), instruction.end());
        break;
    }
    return result;
}

// Changes nothing in the module, so it can be called again after more has been added. The header's
// bound is read here, after the ids in the buffers were allocated.
std::vector<u32> Module::Assemble() const {
    std::vector<u32> out{kMagic, version, kGenerator, bound, 0};
    for (const u32 capability : capabilities) {
        const u32 words[]{capability};
        Append(out, spv::OpCapability, words);
    }
    for (const std::string& extension : extensions) {
        Words w;
        w.Add(std::string_view{extension});
        Append(out, spv::OpExtension, w.Span());
    }
    out.insert(out.end(), ext_import_words.begin(), ext_import_words.end());
    const u32 model[]{static_cast<u32>(addressing_model), static_cast<u32>(memory_model)};
    Append(out, spv::OpMemoryModel, model);
    AppendSorted(out, entry_points);
    AppendSorted(out, execution_modes);
    out.insert(out.end(), debug_sources.begin(), debug_sources.end());
    AppendSorted(out, names);
    out.insert(out.end(), module_processed.begin(), module_processed.end());
    AppendSorted(out, annotations);
    // Copied in call order, not sorted: a declaration may refer only to ids declared before it,
    // and sorting by opcode could break that.
    out.insert(out.end(), declarations.begin(), declarations.end());
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

} // namespace SpirvBuilder
