// Reflection of an FSR 4.1.1 pass: its entry point, workgroup size and the
// descriptor bindings of its variables, read from the module's instructions;
// and where the runner finds its asset files.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"

namespace Fsr411 {

namespace {

constexpr u32 kMagic = 0x07230203;
constexpr u32 kHeaderWords = 5;
// The largest id bound SPIR-V allows.
constexpr u32 kMaxBound = 0x400000;

// Reflect reads operands for these opcodes and steps over any other instruction by its word count.
enum Op : u32 {
    OpName = 5,
    OpEntryPoint = 15,
    OpExecutionMode = 16,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
constexpr u32 kExecutionModeLocalSize = 17;
constexpr u32 kDecorationBinding = 33;
constexpr u32 kStorageClassUniform = 2;
constexpr u32 kStorageClassStorageBuffer = 12;
constexpr u32 kDimBuffer = 5;

enum class Kind : u8 { None, Image, Sampler, Struct, Pointer };

// Which fields count depends on the kind: dim and sampled are filled for images, pointee for
// pointers. The default, Kind::None, stands for an id with no recorded type.
struct TypeInfo {
    Kind kind = Kind::None;
    u32 dim = 0;
    u32 sampled = 0;
    u32 pointee = 0;
};

struct Variable {
    u32 id;
    u32 type;
    u32 storage_class;
};

// The literal string starting at word `first` of the instruction; null when its
// terminator is not inside the instruction.
std::optional<std::string> LiteralString(std::span<const u32> instruction, std::size_t first) {
    if (first >= instruction.size()) {
        return std::nullopt;
    }
    std::string text;
    // Four characters share a word, lowest byte first: 0x6E69616D gives "main". That name fills
    // its word, so its terminator sits in the next one, which must still belong to the
    // instruction.
    for (std::size_t word = first; word < instruction.size(); ++word) {
        for (u32 byte = 0; byte < 4; ++byte) {
            const char c = static_cast<char>((instruction[word] >> (8 * byte)) & 0xff);
            if (c == '\0') {
                return text;
            }
            text.push_back(c);
        }
    }
    return std::nullopt;
}

// Per-id records, filled as the instructions come; memory follows what the
// module declares, not the bound it claims.
using TypeTable = std::unordered_map<u32, TypeInfo>;

TypeInfo Lookup(const TypeTable& types, u32 id) {
    const auto it = types.find(id);
    return it == types.end() ? TypeInfo{} : it->second;
}

std::optional<VkDescriptorType> DescriptorType(const TypeTable& types, const Variable& variable) {
    // The storage class alone settles the two buffer cases; images and samplers need the type
    // behind the variable's pointer.
    if (variable.storage_class == kStorageClassUniform) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    if (variable.storage_class == kStorageClassStorageBuffer) {
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    const TypeInfo pointer = Lookup(types, variable.type);
    if (pointer.kind != Kind::Pointer) {
        return std::nullopt;
    }
    const TypeInfo pointee = Lookup(types, pointer.pointee);
    if (pointee.kind == Kind::Sampler) {
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    // Types that Reflect does not record, arrays for example, arrive here as Kind::None, so their
    // variables get no binding.
    if (pointee.kind != Kind::Image) {
        return std::nullopt;
    }
    // SPIR-V puts 2 in this operand for images that are read and written without a sampler. An
    // image of dim 5 with sampled 1 thus becomes a uniform texel buffer, and one of another dim
    // with sampled 2 a storage image.
    const bool storage = pointee.sampled == 2;
    if (pointee.dim == kDimBuffer) {
        return storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                       : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    }
    return storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

// A variable named after a resource with "_1" appended (a second declaration
// in the source) binds as that resource.
std::string BindingName(std::string name) {
    const std::size_t suffix = name.find("_1");
    // "color_1" becomes "color", since the suffix is found at 5 and 5 + 2 is the length 7.
    // "color_10" has length 8 and stays whole.
    if (suffix != std::string::npos && suffix + 2 == name.size()) {
        name.resize(suffix);
    }
    return name;
}

// The operand counts each counted instruction needs, result ids included.
u32 MinimumWords(u32 opcode) {
    // The counts include the word that holds the opcode. Reflect tests them before its switch,
    // which is what lets the cases index op without checks of their own; a case that reads a
    // further operand needs a larger count here or its own test.
    switch (opcode) {
    case OpName:
        return 3;
    case OpEntryPoint:
        return 4;
    case OpExecutionMode:
        return 3;
    case OpTypeImage:
        return 9;
    case OpTypeSampler:
    case OpTypeStruct:
        return 2;
    case OpDecorate:
        return 3;
    case OpTypePointer:
        return 4;
    case OpVariable:
        return 4;
    default:
        return 1;
    }
}

} // namespace

std::optional<Reflection> Reflect(std::span<const u32> words) {
    // A header with no instruction after it is refused too. The magic is compared in one byte
    // order, so byte-swapped words fail here.
    if (words.size() <= kHeaderWords || words[0] != kMagic) {
        return std::nullopt;
    }
    const u32 bound = words[3];
    if (bound == 0 || bound > kMaxBound) {
        return std::nullopt;
    }
    const auto id_ok = [bound](u32 id) { return id < bound; };

    Reflection reflection;
    TypeTable types;
    std::unordered_map<u32, std::string> names;
    std::unordered_map<u32, u32> binding_numbers;
    std::vector<Variable> variables;

    for (std::size_t at = kHeaderWords; at < words.size();) {
        const u32 word_count = words[at] >> 16;
        const u32 opcode = words[at] & 0xffff;
        // A zero count would keep the loop on the same word for ever. Since at is below the size
        // here, the subtraction cannot wrap, and no sum is formed that could overflow.
        if (word_count == 0 || word_count > words.size() - at) {
            return std::nullopt;
        }
        const std::span<const u32> op = words.subspan(at, word_count);
        at += word_count;
        if (word_count < MinimumWords(opcode)) {
            return std::nullopt;
        }
        switch (opcode) {
        case OpName: {
            auto name = LiteralString(op, 2);
            if (!id_ok(op[1]) || !name) {
                return std::nullopt;
            }
            names[op[1]] = std::move(*name);
            break;
        }
        case OpEntryPoint: {
            // The name follows the execution model and the function id; the interface ids after
            // its terminator are ignored. With several entry points, the last one read is kept.
            auto name = LiteralString(op, 3);
            if (!id_ok(op[2]) || !name) {
                return std::nullopt;
            }
            reflection.entry_point = std::move(*name);
            break;
        }
        case OpExecutionMode:
            if (!id_ok(op[1])) {
                return std::nullopt;
            }
            // Other execution modes are ignored, and the workgroup size stays 1, 1, 1 until a
            // LocalSize with all three sizes comes.
            if (op[2] == kExecutionModeLocalSize && word_count >= 6) {
                reflection.workgroup_size = {op[3], op[4], op[5]};
            }
            break;
        case OpTypeImage:
            if (!id_ok(op[1]) || !id_ok(op[2])) {
                return std::nullopt;
            }
            types[op[1]] = {Kind::Image, op[3], op[7], 0};
            break;
        case OpTypeSampler:
        case OpTypeStruct:
            if (!id_ok(op[1])) {
                return std::nullopt;
            }
            types[op[1]].kind = opcode == OpTypeSampler ? Kind::Sampler : Kind::Struct;
            break;
        case OpTypePointer:
            if (!id_ok(op[1]) || !id_ok(op[3])) {
                return std::nullopt;
            }
            types[op[1]] = {Kind::Pointer, 0, 0, op[3]};
            break;
        case OpVariable:
            if (!id_ok(op[1]) || !id_ok(op[2])) {
                return std::nullopt;
            }
            // The instruction gives the result type before the result id, the reverse of the order
            // in Variable.
            variables.push_back({op[2], op[1], op[3]});
            break;
        case OpDecorate:
            if (!id_ok(op[1])) {
                return std::nullopt;
            }
            if (op[2] == kDecorationBinding) {
                // The binding number is a fourth word, which MinimumWords does not ask for because
                // other decorations may have no operand.
                if (word_count < 4) {
                    return std::nullopt;
                }
                binding_numbers[op[1]] = op[3];
            }
            break;
        default:
            break;
        }
    }

    // Names, binding numbers and types are joined to the variables by id only now, when the tables
    // are complete, so the result does not depend on declarations coming before their uses.
    // Variables without a binding number, such as shader inputs, are passed over.
    for (const Variable& variable : variables) {
        const auto numbered = binding_numbers.find(variable.id);
        if (numbered == binding_numbers.end()) {
            continue;
        }
        const u32 number = numbered->second;
        const std::optional<VkDescriptorType> type = DescriptorType(types, variable);
        if (!type) {
            continue;
        }
        // Several variables may carry one binding number. The first in module order that has a
        // descriptor type wins, so a number appears once in the result.
        const bool taken =
            std::ranges::any_of(reflection.bindings,
                                [&](const Binding& binding) { return binding.binding == number; });
        if (taken) {
            continue;
        }
        reflection.bindings.push_back(
            {number, static_cast<u32>(*type), BindingName(names[variable.id])});
    }
    return reflection;
}

std::string AssetFolder() {
    const char* folder = std::getenv("QUARN_FSR411_DIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "fsr4_411";
}

std::optional<std::vector<u8>> ReadFile(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return std::nullopt;
    }
    // Iterating over the stream buffer keeps whitespace bytes, which formatted extraction would
    // skip. An empty file gives an empty vector, not null.
    std::vector<u8> bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace Fsr411
