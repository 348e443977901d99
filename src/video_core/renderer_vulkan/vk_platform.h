#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Frontend {
enum class WindowSystemType : u8;
class WindowSDL;
} // namespace Frontend

namespace Vulkan {

inline constexpr const char* CRASH_DIAGNOSTIC_LAYER_NAME = "VK_LAYER_LUNARG_crash_diagnostic";

using UniqueInstance = vk::UniqueHandle<vk::Instance, vk::detail::DispatchLoaderDynamic>;
using UniqueDebugMessenger =
    vk::UniqueHandle<vk::DebugUtilsMessengerEXT, vk::detail::DispatchLoaderDynamic>;

// Loads the Vulkan loader (once per process), fills the default dispatcher and
// creates the instance on it.
UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool validation,
                              bool crash_diagnostic);

// The wanted instance extensions that the loader offers, in request order.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool debug_utils);

// The wanted instance layers that the loader offers.
std::vector<const char*> GetInstanceLayers(bool validation, bool crash_diagnostic);

UniqueDebugMessenger CreateDebugCallback(vk::Instance instance);

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

// Sees every message the validation messengers receive, after it is logged,
// on the thread that made the call reported; tests count them. Unset: none.
using ValidationObserver = void (*)(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                    VkDebugUtilsMessageTypeFlagsEXT type,
                                    const VkDebugUtilsMessengerCallbackDataEXT& data);
void SetValidationObserver(ValidationObserver observer);

// A surface for the window; the caller owns it.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window);

// Switch readers of this file, each read once.
bool IsVkValidationSyncEnabled();
bool IsHdrAllowed();

// Enumerates with the count-then-fill protocol, again while the answer is
// Incomplete, and trims the vector to what was written. Empty on failure.
template <typename T, typename Enumerate>
vk::Result EnumerateAll(std::vector<T>& out, Enumerate&& enumerate) {
    VkResult result;
    do {
        u32 count = 0;
        result = enumerate(&count, static_cast<T*>(nullptr));
        if (result != VK_SUCCESS) {
            break;
        }
        out.resize(count);
        result = enumerate(&count, out.data());
        out.resize(std::min<std::size_t>(count, out.size()));
    } while (result == VK_INCOMPLETE);
    if (result != VK_SUCCESS) {
        out.clear();
    }
    return static_cast<vk::Result>(result);
}

// A string literal usable as a template argument.
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&text)[N]) {
        std::copy_n(text, N, value);
    }
    constexpr bool Empty() const {
        return value[0] == '\0';
    }
    char value[N];
};

template <StringLiteral Message = "">
void Check(vk::Result result) {
    if constexpr (Message.Empty()) {
        ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(result));
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", Message.value,
                   vk::to_string(result));
    }
}

template <StringLiteral Message = "", typename T>
T Check(vk::ResultValue<T> result_value) {
    Check<Message>(result_value.result);
    return std::move(result_value.value);
}

// Names a Vulkan object for debuggers and validation messages. The name must be
// followed by a NUL: it is passed on without a copy.
template <typename HandleType>
void SetObjectName(vk::Device device, const HandleType& handle, std::string_view name) {
    using CType = typename HandleType::CType;
    const vk::DebugUtilsObjectNameInfoEXT name_info{
        .objectType = HandleType::objectType,
        .objectHandle = static_cast<u64>(std::bit_cast<std::uintptr_t>(static_cast<CType>(handle))),
        .pObjectName = name.data(),
    };
    const vk::Result result = device.setDebugUtilsObjectNameEXT(name_info);
    if (result != vk::Result::eSuccess &&
        Common::Log::ShouldLog(Common::Log::Level::Debug)) {
        LOG_DEBUG("Render.Vulkan", "Could not set object debug name: {}", vk::to_string(result));
    }
}

// The text is always a format string, so a literal brace is written doubled.
template <typename HandleType, typename... Args>
void SetObjectName(vk::Device device, const HandleType& handle, const char* format,
                   const Args&... args) {
    const std::string name = fmt::format(fmt::runtime(format), args...);
    SetObjectName(device, handle, std::string_view{name});
}

} // namespace Vulkan
