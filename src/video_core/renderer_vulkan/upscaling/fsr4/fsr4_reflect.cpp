// Reads a pass's descriptor bindings from its SPIR-V and checks them against
// the binding rules of the pass. Everything taken from the stream is checked
// before use: ids against the header's bound, strings against the end of
// their instruction.

#include <memory>
#include <new>
#include <optional>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_backend.h"

namespace Fsr4 {
namespace {

// The SPIR-V magic number as read in host byte order; a module stored in the other byte order
// fails the comparison.
constexpr std::uint32_t kMagic = 0x07230203;
// Caps the id table, which is sized from a number in the stream. At 20 bytes an entry, the largest
// accepted bound costs about 20 MiB.
constexpr std::uint32_t kMaxBound = 0x100000;

// Values fixed by the SPIR-V specification. Only instructions that the walk inspects are listed;
// it steps over the rest by their word count.
enum Op : std::uint32_t {
    OpName = 5,
    OpMemberName = 6,
    OpString = 7,
    OpExtension = 10,
    OpExtInstImport = 11,
    OpEntryPoint = 15,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};

enum Decoration : std::uint32_t {
    BufferBlock = 3,
    Binding = 33,
    DescriptorSet = 34,
};

enum StorageClass : std::uint32_t {
    UniformConstant = 0,
    Uniform = 2,
    StorageBuffer = 12,
};

enum class Kind : std::uint8_t {
    // Must stay zero: the table is value-initialised, so an id that nothing has declared reads as
    // None.
    None,
    Image,
    Sampler,
    SampledImage,
    Array,
    Struct,
    Pointer,
    Variable,
};

// One entry per SPIR-V id, indexed by the id itself. Types, variables and decorations write to the
// same table, and which fields mean something depends on kind.
struct IdInfo {
    Kind kind;
    std::uint8_t sampled;   // images: 1 sampled, 2 storage
    bool buffer_block;
    bool has_binding;
    std::uint32_t inner;    // element, pointee or pointer type
    std::uint32_t storage;  // pointers and variables
    std::uint32_t binding;
    std::uint32_t set;
};

// A literal string starting at `first` ends with a zero byte inside the
// instruction's words.
bool StringTerminated(const std::uint32_t* words, std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t index = first; index < count; ++index) {
        const std::uint32_t word = words[index];
        for (int byte = 0; byte < 4; ++byte) {
            // A text that fills its words exactly needs one more: "main" takes four bytes, so its
            // zero byte lies in a second word.
            if (((word >> (byte * 8)) & 0xff) == 0) {
                return true;
            }
        }
    }
    return false;
}

// The word index at which an instruction's string operand begins, or 0 when
// it carries none.
std::uint32_t StringOperand(std::uint32_t opcode) {
    // Word 0 holds the opcode and length, which leaves 0 free to mean "no string". The operands
    // before the string set the index: OpEntryPoint has the execution model in word 1 and the
    // function id in word 2, so its name starts at 3.
    switch (opcode) {
    case OpName:
    case OpExtInstImport:
    case OpString:
        return 2;
    case OpMemberName:
        return 3;
    case OpExtension:
        return 1;
    case OpEntryPoint:
        return 3;
    default:
        return 0;
    }
}

// The binding rules, tested from special to general. In image passes 0 to 20 are sampled images,
// 34 and 43 uniform buffers and 35 the sampler. What remains up to 33 is a storage image, except
// that 32 is a storage buffer outside kRcasPass, so that test has to come before the range.
// Numbers such as 36 or 44 match nothing and are refused.
std::optional<VkDescriptorType> ExpectedType(std::uint32_t pass, std::uint32_t binding) {
    if (!IsImagePass(pass)) {
        return binding <= 3 ? std::optional{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER} : std::nullopt;
    }
    if (binding <= 20) {
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    if (binding == 34 || binding == 43) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    if (binding == 35) {
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    if (pass == kRcasPass) {
        return binding <= 33 ? std::optional{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE} : std::nullopt;
    }
    if (binding == 32) {
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (binding <= 33) {
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    return std::nullopt;
}

class Walk {
public:
    Walk(const std::uint32_t* words_, std::uint32_t word_count_, std::uint32_t bound_,
         IdInfo* ids_)
        : words{words_}, word_count{word_count_}, bound{bound_}, ids{ids_} {}

    bool Run() {
        // The module header takes five words: magic, version, generator, id bound and schema.
        for (std::uint32_t at = 5; at < word_count;) {
            const std::uint32_t count = words[at] >> 16;
            const std::uint32_t opcode = words[at] & 0xffff;
            // A zero count would never advance the loop. Comparing with the words left, and not
            // with at + count, cannot wrap because at is below word_count here.
            if (count == 0 || count > word_count - at) {
                return false;
            }
            if (!Instruction(opcode, words + at, count)) {
                return false;
            }
            at += count;
        }
        return true;
    }

private:
    // SPIR-V reserves id 0, and the upper test keeps each index taken from the stream inside the
    // table.
    bool ValidId(std::uint32_t id) const {
        return id != 0 && id < bound;
    }

    bool Instruction(std::uint32_t opcode, const std::uint32_t* op, std::uint32_t count) {
        // Instructions with a string are finished here. Their ids are never used as indexes, so
        // only the string is checked.
        if (const std::uint32_t string = StringOperand(opcode); string != 0) {
            if (count <= string || !StringTerminated(op, string, count)) {
                return false;
            }
            return true;
        }
        switch (opcode) {
        case OpTypeImage:
            // The nine words run from the header to the image format; word 7 is the Sampled
            // operand that later separates sampled from storage images.
            if (count < 9 || !ValidId(op[1])) {
                return false;
            }
            ids[op[1]] = IdInfo{};
            ids[op[1]].kind = Kind::Image;
            ids[op[1]].sampled = static_cast<std::uint8_t>(op[7]);
            return true;
        case OpTypeSampler:
        case OpTypeSampledImage:
            if (count < 2 || !ValidId(op[1])) {
                return false;
            }
            ids[op[1]].kind = opcode == OpTypeSampler ? Kind::Sampler : Kind::SampledImage;
            return true;
        case OpTypeArray:
        case OpTypeRuntimeArray:
            if (count < 3 || !ValidId(op[1]) || !ValidId(op[2])) {
                return false;
            }
            ids[op[1]].kind = Kind::Array;
            ids[op[1]].inner = op[2];
            return true;
        case OpTypeStruct:
            if (count < 2 || !ValidId(op[1])) {
                return false;
            }
            ids[op[1]].kind = Kind::Struct;
            return true;
        case OpTypePointer:
            if (count < 4 || !ValidId(op[1]) || !ValidId(op[3])) {
                return false;
            }
            ids[op[1]].kind = Kind::Pointer;
            ids[op[1]].storage = op[2];
            ids[op[1]].inner = op[3];
            return true;
        case OpVariable:
            // Unlike the type instructions, a variable has its type in word 1 and its own id in
            // word 2.
            if (count < 4 || !ValidId(op[1]) || !ValidId(op[2])) {
                return false;
            }
            // Fields are set one at a time because decorations come earlier in a module: binding
            // and set are already in this entry, and resetting it would lose them.
            ids[op[2]].kind = Kind::Variable;
            ids[op[2]].inner = op[1];
            ids[op[2]].storage = op[3];
            return true;
        case OpDecorate:
            return Decorate(op, count);
        default:
            return true;
        }
    }

    // Word 1 is the target, word 2 the decoration and word 3 its first literal, so three words are
    // enough until a case reads the literal. A variable that gets a binding but no set keeps the
    // table's zero and counts as set 0.
    bool Decorate(const std::uint32_t* op, std::uint32_t count) {
        if (count < 3 || !ValidId(op[1])) {
            return false;
        }
        IdInfo& target = ids[op[1]];
        switch (op[2]) {
        case BufferBlock:
            target.buffer_block = true;
            return true;
        case Binding:
            if (count < 4) {
                return false;
            }
            target.has_binding = true;
            target.binding = op[3];
            return true;
        case DescriptorSet:
            if (count < 4) {
                return false;
            }
            target.set = op[3];
            return true;
        default:
            return true;
        }
    }

    const std::uint32_t* words;
    std::uint32_t word_count;
    std::uint32_t bound;
    IdInfo* ids;
};

// The descriptor type a variable stands for, or none when it is not one.
std::optional<VkDescriptorType> DescriptorTypeOf(const IdInfo* ids, std::uint32_t bound,
                                                 const IdInfo& variable) {
    // A variable's type is a pointer to what it holds, so the first step has to find a Pointer
    // entry.
    std::uint32_t type = variable.inner;
    if (type >= bound || ids[type].kind != Kind::Pointer) {
        return std::nullopt;
    }
    type = ids[type].inner;
    // Pointers and arrays are followed; a chain longer than the bound loops.
    for (std::uint32_t steps = 0; steps < bound; ++steps) {
        if (type >= bound) {
            return std::nullopt;
        }
        const Kind kind = ids[type].kind;
        if (kind != Kind::Array && kind != Kind::Pointer) {
            break;
        }
        type = ids[type].inner;
    }
    if (type >= bound) {
        return std::nullopt;
    }
    const IdInfo& resolved = ids[type];
    switch (variable.storage) {
    case StorageBuffer:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case Uniform:
        // Older SPIR-V has no StorageBuffer class and writes a storage buffer as a Uniform struct
        // decorated BufferBlock. Without this test those would be taken for uniform buffers.
        return resolved.kind == Kind::Struct && resolved.buffer_block
                   ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                   : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case UniformConstant:
        if (resolved.kind == Kind::Sampler) {
            return VK_DESCRIPTOR_TYPE_SAMPLER;
        }
        if (resolved.kind == Kind::Image && resolved.sampled == 1) {
            return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        }
        if (resolved.kind == Kind::Image && resolved.sampled == 2) {
            return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        }
        // Combined image samplers end here, as do images whose Sampled operand is neither 1 nor 2,
        // so the caller refuses the shader.
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

// Works in two steps: the walk fills the id table, then the bound variables are resolved and
// compared with ExpectedType. Bindings are written in order of id, not of binding number. The
// output pointers may be null, but bindings is filled only together with binding_count. The array
// needs room for kBindingCount entries at most, since duplicates are refused. A failure in the
// second step can leave the outputs partly written, and declared is only set to 1, never cleared.
VkResult ReflectShaderLayout(const void* code, std::uint64_t size, std::uint32_t pass,
                             VkDescriptorSetLayoutBinding* bindings, std::uint32_t* binding_count,
                             std::uint8_t* declared) {
    constexpr VkResult kInvalid = VK_ERROR_INVALID_SHADER_NV;
    // Rejects sizes that are not whole words or are shorter than the header, and those whose word
    // count would not fit the 32-bit counter.
    if (code == nullptr || size == 0 || size % 4 != 0 || size / 4 < 5 || pass >= kPassCount ||
        size / 4 > 0xffffffffull) {
        return kInvalid;
    }
    const auto* words = static_cast<const std::uint32_t*>(code);
    const auto word_count = static_cast<std::uint32_t>(size / 4);
    const std::uint32_t bound = words[3];
    if (words[0] != kMagic || bound < 1 || bound > kMaxBound) {
        return kInvalid;
    }
    // The nothrow form lets a failed allocation come back as a VkResult, and the trailing
    // parentheses zero the table.
    std::unique_ptr<IdInfo[]> ids{new (std::nothrow) IdInfo[bound]()};
    std::unique_ptr<bool[]> taken{new (std::nothrow) bool[kBindingCount]()};
    if (!ids || !taken) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (!Walk{words, word_count, bound, ids.get()}.Run()) {
        return kInvalid;
    }
    if (binding_count != nullptr) {
        *binding_count = 0;
    }
    // Runs after the whole walk, so that the types a variable refers to are already in the table.
    for (std::uint32_t id = 1; id < bound; ++id) {
        const IdInfo& variable = ids[id];
        if (variable.kind != Kind::Variable || !variable.has_binding) {
            continue;
        }
        // The range test comes before the lookup in taken, which has kBindingCount entries.
        if (variable.set != 0 || variable.binding >= kBindingCount || taken[variable.binding]) {
            return kInvalid;
        }
        taken[variable.binding] = true;
        const auto type = DescriptorTypeOf(ids.get(), bound, variable);
        const auto expected = ExpectedType(pass, variable.binding);
        if (!type || !expected || *type != *expected) {
            return kInvalid;
        }
        if (bindings != nullptr && binding_count != nullptr) {
            bindings[(*binding_count)++] = VkDescriptorSetLayoutBinding{
                .binding = variable.binding,
                .descriptorType = *type,
                .descriptorCount = 1,
                .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
                .pImmutableSamplers = nullptr,
            };
        }
        if (declared != nullptr) {
            declared[variable.binding] = 1;
        }
    }
    return VK_SUCCESS;
}

} // namespace Fsr4
