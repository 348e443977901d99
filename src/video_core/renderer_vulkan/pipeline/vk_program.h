#pragma once

#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct AsyncShaderCompilation;

// One guest shader, by hash, with its compiled permutations. The permutation
// number of a module is its position in `modules`.
struct Program {
    struct Module {
        vk::ShaderModule module;
        Shader::StageSpecialization spec;
        // The description of this module's own translation, for a permutation
        // made after the program's first one: the state it was made for can
        // drop resources and user data (a pixel program whose colour targets
        // are masked reads none of its colour), so its bindings differ from
        // the program's. Null when the program's description is the module's.
        std::unique_ptr<Shader::Info> info;
    };

    // The description from the first translation; the GPU command thread sets
    // its code address and user data for every lookup.
    Shader::Info info;
    boost::container::small_vector<Module, 8> modules;
    // The permutation matched last, tried first.
    u64 last_module = 0;
    // What the draw-preparation workers copy their private Info from.
    std::unique_ptr<Shader::Info> info_copy;
    std::shared_ptr<AsyncShaderCompilation> pending;
    // The shader could not be translated or compiled: its draws are skipped.
    bool failed = false;
    std::vector<Shader::StageSpecialization> failed_permutations;

    explicit Program(const Shader::Info& info_) : info{info_} {}
    // The shader modules belong to the cache, which destroys them.
    ~Program();

    void AddPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                   std::unique_ptr<Shader::Info> own_info = nullptr);
    // Grows the list to index + 1 entries (new ones hold no module and a key
    // that matches nothing) and sets entry `index`.
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, u64 index,
                      std::unique_ptr<Shader::Info> own_info = nullptr);

    // The description the pipeline binds permutation `index` by: its own, or
    // the program's.
    Shader::Info& DescriptionOf(std::size_t index) {
        return HasOwnDescription(index) ? *modules[index].info : info;
    }
    // The same, given the code address and user data the lookup has just set
    // on the program's description.
    Shader::Info& CurrentDescriptionOf(std::size_t index);
    // Whether permutation `index` binds by a description of its own.
    bool HasOwnDescription(std::size_t index) const {
        return index < modules.size() && modules[index].info != nullptr;
    }
};

} // namespace Vulkan
