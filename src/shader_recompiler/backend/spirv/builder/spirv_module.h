#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spirv/unified1/spirv.hpp>

#include "common/types.h"

// A SPIR-V module builder: result ids, one id for each distinct type and
// constant, labels allocated before they are placed, phis whose operands are
// filled in once every block exists, and assembly in the logical section
// order of the SPIR-V standard whatever the order of the calls. The
// instruction methods are generated from the SPIR-V grammar.
namespace SpirvBuilder {

// A result id; 0 is "no id".
struct Id {
    u32 value = 0;

    constexpr Id() = default;
    constexpr explicit Id(u32 value_) : value{value_} {}

    constexpr bool IsValid() const {
        return value != 0;
    }
    constexpr bool operator==(const Id&) const = default;
    constexpr auto operator<=>(const Id&) const = default;
};

// One operand word of an enumerant's parameters: an id or a literal.
struct Operand {
    u32 word;

    constexpr Operand(Id id) : word{id.value} {}
    constexpr Operand(u32 literal) : word{literal} {}
};

// A borrowed list of arguments: a braced list or any contiguous container.
// It lives as long as the call it is passed to.
template <typename T>
class ArgList {
public:
    constexpr ArgList() = default;
    constexpr ArgList(std::initializer_list<T> list) : items{list.begin(), list.size()} {}
    constexpr ArgList(std::span<const T> span) : items{span} {}
    template <typename Container>
        requires requires(const Container& c) {
            { c.data() } -> std::convertible_to<const T*>;
            { c.size() } -> std::convertible_to<std::size_t>;
        }
    constexpr ArgList(const Container& container)
        : items{container.data(), static_cast<std::size_t>(container.size())} {}

    constexpr const T* begin() const {
        return items.data();
    }
    constexpr const T* end() const {
        return items.data() + items.size();
    }
    constexpr std::size_t size() const {
        return items.size();
    }
    constexpr const T& operator[](std::size_t index) const {
        return items[index];
    }

private:
    std::span<const T> items;
};

using IdList = ArgList<Id>;
using LiteralList = ArgList<u32>;
using OperandList = ArgList<Operand>;

// The extended instruction sets whose instructions the module offers.
enum class ExtSet : u32 {
    Glsl450,
    AmdGcnShader,
    AmdTrinaryMinMax,
    AmdExplicitVertexParameter,
    DebugPrintf,
    Count,
};

// The operand words of one instruction while it is put together.
class Words {
public:
    void Add(Id id) {
        words.push_back(id.value);
    }
    void Add(u32 literal) {
        words.push_back(literal);
    }
    template <typename Enum>
        requires std::is_enum_v<Enum>
    void Add(Enum value) {
        words.push_back(static_cast<u32>(value));
    }
    void Add(std::string_view text);
    template <typename T>
    void Add(const ArgList<T>& list) {
        for (const T& item : list) {
            Add(item);
        }
    }
    void Add(Operand operand) {
        words.push_back(operand.word);
    }
    std::span<const u32> Span() const {
        return words;
    }

private:
    std::vector<u32> words;
};

// The module's sections in the order the standard lays them out.
enum class Section : u32 {
    DebugSources,
    Names,
    ModuleProcessed,
    Annotations,
    Types,
    Constants,
    SpecConstants,
    Globals,
    Code,
};

class Module {
public:
    explicit Module(u32 version = 0x00010000);
    virtual ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The module as 32-bit words: header, then the sections in logical order.
    // Capabilities, extensions, entry points, execution modes, names and
    // decorations come out in one order whatever the order they were added in.
    std::vector<u32> Assemble() const;

    // A fresh id, not yet defined by any instruction.
    Id AllocateId();
    u32 Bound() const {
        return bound;
    }

    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view extension);
    // Logical addressing with GLSL450 until set.
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                       IdList interfaces);
    void AddExecutionMode(Id function, spv::ExecutionMode mode, LiteralList literals = {});

    // The id of an extended instruction set, imported at the first use.
    Id ExtInstImport(ExtSet set);

    // A label allocated now, placed later with AddLabel.
    Id OpLabel();
    // Places a label made by OpLabel; the current block of the code starts here.
    Id AddLabel(Id label);
    Id AddLabel();

    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    // A Function variable at the current position of the code.
    Id AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                        std::optional<Id> initializer = std::nullopt);

    Id Name(Id target, std::string_view name);
    Id MemberName(Id type, u32 member, std::string_view name);
    Id Decorate(Id target, spv::Decoration decoration, LiteralList literals = {});
    Id MemberDecorate(Id type, u32 member, spv::Decoration decoration, LiteralList literals = {});

    // Scalar constants of a type of matching width.
    Id Constant(Id type, u32 value);
    Id Constant(Id type, s32 value);
    Id Constant(Id type, u64 value);
    Id Constant(Id type, f32 value);
    Id Constant(Id type, f64 value);

    // A phi whose operand values are supplied by PatchDeferredPhis.
    Id DeferredOpPhi(Id result_type, IdList parents);
    // Calls back once per operand of every deferred phi, phis in creation
    // order, operands in order, with the operand index and the parent given
    // at creation; the returned (value, parent) replaces the operand.
    using PhiCallback = std::function<std::pair<Id, Id>(std::size_t index, Id parent)>;
    void PatchDeferredPhis(const PhiCallback& callback);

#include "shader_recompiler/backend/spirv/builder/spirv_instructions.inc"

protected:
    Id Emit(Section section, spv::Op op, Id result_type, bool has_result, const Words& operands);
    Id ExtInst(ExtSet set, u32 instruction, Id result_type, const Words& operands);

private:
    struct DeferredPhi {
        std::size_t offset;
        std::size_t num_operands;
    };
    struct WordsHash {
        std::size_t operator()(const std::vector<u32>& words) const;
    };

    static void Append(std::vector<u32>& out, spv::Op op, std::span<const u32> words);
    Id AppendVariable(std::vector<u32>& out, Id pointer_type, spv::StorageClass storage_class,
                      std::optional<Id> initializer);
    Id Declare(spv::Op op, Id result_type, std::span<const u32> operands, std::vector<u32>& out);

    u32 version;
    u32 bound = 1;
    std::set<u32> capabilities;
    std::set<std::string, std::less<>> extensions;
    std::array<Id, static_cast<std::size_t>(ExtSet::Count)> ext_imports{};
    std::vector<u32> ext_import_words;
    spv::AddressingModel addressing_model = spv::AddressingModelLogical;
    spv::MemoryModel memory_model = spv::MemoryModelGLSL450;
    // Order-free sections, sorted when assembled.
    std::vector<std::vector<u32>> entry_points;
    std::vector<std::vector<u32>> execution_modes;
    std::vector<std::vector<u32>> names;
    std::vector<std::vector<u32>> annotations;
    std::vector<u32> debug_sources;
    std::vector<u32> module_processed;
    // Types, constants and global variables share one section so that each
    // is declared before what refers to it.
    std::vector<u32> declarations;
    std::vector<u32> code;
    std::unordered_map<std::vector<u32>, Id, WordsHash> declared;
    std::vector<DeferredPhi> deferred_phis;
};

} // namespace SpirvBuilder
