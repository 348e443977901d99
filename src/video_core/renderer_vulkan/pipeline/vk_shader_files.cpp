/*
 * Keeps shader words in loose files next to the pipeline cache. DumpShader writes guest code or
 * SPIR-V out and GetShaderPatch reads a replacement in; both build the path from the same folder
 * and name helpers, so a dumped file can be edited and moved to the patch folder under its own
 * name.
 */
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/path_util.h"

namespace Vulkan {

namespace {

std::filesystem::path ShaderFolder(const char* name) {
    const std::filesystem::path folder =
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / name;
    // With an error code the filesystem calls do not throw. A folder that cannot be made is still
    // returned, and the failure shows up when the file is opened or looked for.
    std::error_code error;
    if (!std::filesystem::exists(folder, error) || error) {
        std::filesystem::create_directories(folder, error);
    }
    return folder;
}

std::string FileName(u64 hash, Shader::HwStage stage, u64 permutation,
                     std::string_view extension) {
    return fmt::format("{}_{:#018x}_{}.{}", stage, hash, permutation, extension);
}

} // namespace

void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, u64 permutation,
                std::string_view extension) {
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    const std::filesystem::path path =
        ShaderFolder("dumps") / FileName(hash, stage, permutation, extension);
    const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create};
    file.WriteSpan(code);
}

std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage, u64 permutation,
                                               std::string_view extension) {
    const std::filesystem::path path =
        ShaderFolder("patch") / FileName(hash, stage, permutation, extension);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Read};
    // The division drops a trailing partial word: a 10-byte file gives 2 words.
    std::vector<u32> words(file.GetSize() / sizeof(u32));
    // Shrinks to the count actually read, so a short read does not leave zero words at the end.
    words.resize(file.ReadRaw<u32>(words.data(), words.size()));
    return words;
}

bool IsPatchShaders() {
    static const bool enabled = EmulatorSettingsImpl::Flag("QUARN_PATCH_SHADERS", false);
    return enabled;
}

} // namespace Vulkan
