/*
 * Brings up Vulkan for the process: chooses a driver, opens the loader library, selects layers and
 * extensions from what is offered, creates the instance and routes debug messages to the log.
 * CreateInstance drives this, and its order matters: the driver variable must be set before the
 * loader looks for drivers, and the shared dispatch table must be initialised before the layer and
 * extension queries that call through it. Once the instance exists the table is filled again, and
 * only then can CreateDebugCallback and CreateSurface be used.
 */
#include "video_core/renderer_vulkan/vk_platform.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <SDL_vulkan.h>
#include <fmt/ranges.h>

#include "common/emulator_settings.h"
#include "common/path_util.h"
#include "shim/window_sdl.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"

// Defines the one global dispatch table that Vulkan-Hpp calls go through. The macro must appear in
// exactly one source file of the program, or linking fails.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {

namespace {

constexpr const char* kValidationLayerName = "VK_LAYER_KHRONOS_validation";
constexpr const char* kLayerSettingsExtension = "VK_EXT_layer_settings";
constexpr const char* kValidationFeaturesExtension = "VK_EXT_validation_features";
// Packed versions compare as plain integers: 1.3.0 is (1 << 22) + (3 << 12) = 4206592, while the
// highest possible 1.2 patch gives 4206591.
constexpr u32 kMinimumVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);

// A null layer asks for the extensions of the loader, the drivers and implicit layers; a layer
// name asks for that layer's own. The caller must check the result, since the list alone does not
// tell a failure from an empty answer.
std::vector<VkExtensionProperties> EnumerateInstanceExtensions(const char* layer,
                                                               vk::Result& result) {
    std::vector<VkExtensionProperties> properties;
    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    result = EnumerateAll(properties, [&](u32* count, VkExtensionProperties* data) {
        return dld.vkEnumerateInstanceExtensionProperties(layer, count, data);
    });
    return properties;
}

// Points the loader at the driver manifest shipped beside the executable,
// unless the user already chose a driver.
void SelectBundledDriver() {
    // Only presence is tested, so even an empty variable counts as the user's choice.
    // VK_ICD_FILENAMES is the older name for VK_DRIVER_FILES.
    if (std::getenv("VK_DRIVER_FILES") != nullptr || std::getenv("VK_ICD_FILENAMES") != nullptr) {
        return;
    }
    std::array<char, 1024> executable{};
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size() - 1);
    if (length <= 0) {
        return;
    }
    std::string folder(executable.data(), static_cast<std::size_t>(length));
    // Cuts the file name off: for "/opt/app/bin/game" the last slash is at index 12, and resizing
    // to 12 leaves "/opt/app/bin".
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    folder.resize(slash);
    std::array<char, 1024> manifest{};
    const int written = std::snprintf(manifest.data(), manifest.size(),
                                      "%s/vulkan/kosmickrisp_mesa_icd.json", folder.c_str());
    // snprintf returns the length it wanted to write, so a value of at least the buffer size means
    // the path was cut short. A cut or unreadable path falls back to a manifest directly beside
    // the executable.
    if (written < 0 || static_cast<std::size_t>(written) >= manifest.size() ||
        access(manifest.data(), R_OK) != 0) {
        std::snprintf(manifest.data(), manifest.size(), "%s/kosmickrisp_mesa_icd.json",
                      folder.c_str());
    }
    // With neither manifest readable the variable stays unset and the loader searches its usual
    // places. The final 0 tells setenv not to replace an existing value.
    if (access(manifest.data(), R_OK) == 0) {
        setenv("VK_DRIVER_FILES", manifest.data(), 0);
    }
}

// Instance extensions a window of this kind needs for its surface.
void AppendSurfaceExtensions(Frontend::WindowSystemType window_type,
                             std::vector<const char*>& candidates) {
    switch (window_type) {
    case Frontend::WindowSystemType::Metal:
        candidates.push_back("VK_EXT_metal_surface");
        break;
    case Frontend::WindowSystemType::X11:
        // SDL creates X11 surfaces through whichever of the two it loaded.
        candidates.push_back("VK_KHR_xlib_surface");
        candidates.push_back("VK_KHR_xcb_surface");
        break;
    case Frontend::WindowSystemType::Wayland:
        candidates.push_back("VK_KHR_wayland_surface");
        break;
    default:
        LOG_ERROR("Render.Vulkan", "Presentation not supported on this platform");
        break;
    }
    // The platform surface extensions all depend on this one, so it is added for every window type
    // that gets here.
    candidates.push_back("VK_KHR_surface");
}

// The crash-diagnostic layer writes its reports into the log folder.
const std::string& CrashDiagnosticOutputPath() {
    // The static string keeps its buffer for the rest of the run, so the c_str() pointer that
    // CreateInstance puts in the layer settings stays valid.
    static const std::string path =
        Common::FS::GetUserPathString(Common::FS::PathType::LogDir);
    return path;
}

bool Offers(const std::vector<VkExtensionProperties>& properties, const char* name) {
    return std::any_of(properties.begin(), properties.end(), [name](const auto& property) {
        return std::strcmp(property.extensionName, name) == 0;
    });
}

// Compares the text, because equal literals from different source files need not share an address.
bool Contains(const std::vector<const char*>& names, const char* name) {
    return std::any_of(names.begin(), names.end(),
                       [name](const char* entry) { return std::strcmp(entry, name) == 0; });
}

// What the enabled layers let the instance be configured with.
struct LayerConfiguration {
    // At most one of the two flags is set, as validation features are considered only when no
    // layer offers settings. Each flag tells CreateInstance which structure it may chain.
    bool settings = false;
    bool validation_features = false;
};

// Appends the instance extensions that configure the layers: layer settings
// when any layer offers them, else validation features when synchronisation
// validation is wanted and the validation layer offers them (layers older
// than layer settings take it only that way).
LayerConfiguration GetLayerExtensions(const std::vector<const char*>& layers,
                                      std::vector<const char*>& extensions) {
    LayerConfiguration configuration;
    bool validation_features = false;
    for (const char* layer : layers) {
        vk::Result result;
        // A layer's own extensions are reported only when it is asked by name. The general list
        // used in GetInstanceExtensions may lack them, so they are appended after that filter has
        // run.
        const auto properties = EnumerateInstanceExtensions(layer, result);
        if (result != vk::Result::eSuccess) {
            LOG_ERROR("Render.Vulkan", "Failed to query extension properties of {}: {}", layer,
                      vk::to_string(result));
        }
        const bool has_settings = Offers(properties, kLayerSettingsExtension);
        if (!has_settings) {
            LOG_ERROR("Render.Vulkan", "Settings for layer {} not available.", layer);
        }
        // One layer with settings is enough: if the validation layer offers them and the next
        // layer does not, the flag goes true and stays true.
        configuration.settings |= has_settings;
        if (std::strcmp(layer, kValidationLayerName) == 0) {
            validation_features = Offers(properties, kValidationFeaturesExtension);
        }
    }
    if (configuration.settings) {
        extensions.push_back(kLayerSettingsExtension);
    } else if (validation_features && IsVkValidationSyncEnabled()) {
        extensions.push_back(kValidationFeaturesExtension);
        configuration.validation_features = true;
    }
    return configuration;
}

// Shared by the messenger chained into instance creation and the one from CreateDebugCallback, so
// both report the same messages. Every severity is requested here; the callback's log level
// decides what is written.
vk::DebugUtilsMessengerCreateInfoEXT DebugMessengerInfo() {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    return {
        .messageSeverity =
            Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError,
        .messageType = Type::eGeneral | Type::eValidation | Type::ePerformance,
        .pfnUserCallback = DebugUtilsCallback,
    };
}

// Written by SetValidationObserver and read in the callback, which runs on whichever thread made
// the Vulkan call; hence the atomic.
std::atomic<ValidationObserver> validation_observer{nullptr};

} // namespace

// The flag is read once and kept, so the extension choice in GetLayerExtensions and the setting
// values in CreateInstance cannot disagree. Changing it later in the run has no effect.
bool IsVkValidationSyncEnabled() {
    static const bool enabled = EmulatorSettingsImpl::Flag("QUARN_VK_VALIDATION_SYNC", false);
    return enabled;
}

bool IsHdrAllowed() {
    static const bool allowed = EmulatorSettingsImpl::Flag("QUARN_HDR", false);
    return allowed;
}

UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool validation,
                              bool crash_diagnostic) {
    LOG_INFO("Render.Vulkan", "Creating vulkan instance");
    SelectBundledDriver();

    // Static because the loader object closes the library when destroyed, which would leave the
    // function pointers in the dispatch table dangling.
    static vk::detail::DynamicLoader loader;
    auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    const auto get_instance_proc_addr =
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    ASSERT_MSG(get_instance_proc_addr != nullptr, "The Vulkan loader has no vkGetInstanceProcAddr");
    // Without an instance only the global functions can be resolved: the version, layer and
    // extension queries and instance creation.
    dld.init(get_instance_proc_addr);

    // A loader of Vulkan 1.0 has no vkEnumerateInstanceVersion. The version then stays 1.0 and the
    // minimum check below stops the start-up.
    u32 version = VK_API_VERSION_1_0;
    if (dld.vkEnumerateInstanceVersion != nullptr) {
        const vk::Result result = static_cast<vk::Result>(dld.vkEnumerateInstanceVersion(&version));
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   vk::to_string(result));
    }
    // The shifts unpack the version for the message: 1.2.0 is 4202496, where >> 22 gives 1, and >>
    // 12 gives 1026, whose low ten bits are 2.
    ASSERT_MSG(version >= kMinimumVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               version >> 22, (version >> 12) & 0x3ff);

    const std::vector<const char*> layers = GetInstanceLayers(validation, crash_diagnostic);
    std::vector<const char*> extensions = GetInstanceExtensions(window_type, true);
    LayerConfiguration layer_configuration;
    if (!layers.empty()) {
        // Runs on the filtered layer list, so only layers that will really be enabled are asked
        // for their extensions.
        layer_configuration = GetLayerExtensions(layers, extensions);
    }
    if (Dlss::Runtime* dlss = Dlss::Get()) {
        dlss->AppendInstanceExtensions(extensions);
    }
    LOG_INFO("Render.Vulkan", "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO("Render.Vulkan", "Enabled instance layers: {}", fmt::join(layers, ", "));

    // The settings below hold the addresses of these values, so they must be named variables that
    // live until the instance has been created.
    const vk::Bool32 enable = VK_TRUE;
    const vk::Bool32 disable = VK_FALSE;
    const vk::Bool32 sync = IsVkValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
    // A string setting points to an array of char pointers, so the address of this variable is
    // passed and not the text itself.
    const char* output_path_value = CrashDiagnosticOutputPath().c_str();
    // Takes the value by reference because it stores its address; a temporary such as a literal
    // VK_TRUE would be gone before the driver reads it.
    const auto bool_setting = [](const char* layer, const char* name, const vk::Bool32& value) {
        return vk::LayerSettingEXT{layer, name, vk::LayerSettingTypeEXT::eBool32, 1, &value};
    };
    // The array lists settings for both layers whichever is enabled; each entry names its layer.
    // It is passed on only when a layer offered the settings extension.
    const std::array<vk::LayerSettingEXT, 12> settings{{
        bool_setting(kValidationLayerName, "validate_core", enable),
        bool_setting(kValidationLayerName, "validate_sync", sync),
        bool_setting(kValidationLayerName, "syncval_submit_time_validation", sync),
        bool_setting(kValidationLayerName, "gpuav_enable", disable),
        bool_setting(kValidationLayerName, "gpuav_descriptor_checks", disable),
        bool_setting(kValidationLayerName, "gpuav_buffers_validation", disable),
        bool_setting(kValidationLayerName, "gpuav_indirect_draws_buffers", disable),
        bool_setting(kValidationLayerName, "gpuav_indirect_dispatches_buffers", disable),
        bool_setting(kValidationLayerName, "gpuav_indirect_trace_rays_buffers", disable),
        bool_setting(kValidationLayerName, "gpuav_buffer_copies", disable),
        {"lunarg_crash_diagnostic", "output_path", vk::LayerSettingTypeEXT::eString, 1,
         &output_path_value},
        bool_setting("lunarg_crash_diagnostic", "sync_after_commands", enable),
    }};
    vk::LayerSettingsCreateInfoEXT layer_settings{
        .settingCount = static_cast<u32>(settings.size()),
        .pSettings = settings.data(),
    };

    // The validation layer reports what it finds while the instance is
    // created and destroyed to a messenger chained here.
    vk::DebugUtilsMessengerCreateInfoEXT messenger_info = DebugMessengerInfo();
    const std::array<vk::ValidationFeatureEnableEXT, 1> validation_enables{
        vk::ValidationFeatureEnableEXT::eSynchronizationValidation};
    vk::ValidationFeaturesEXT validation_features{
        .enabledValidationFeatureCount = static_cast<u32>(validation_enables.size()),
        .pEnabledValidationFeatures = validation_enables.data(),
    };
    // A structure that no enabled layer knows is itself a validation error.
    const void* chain = nullptr;
    // Puts the structure at the front of the chain, so the last one added becomes the head. With
    // settings and messenger chained, the list runs messenger_info, layer_settings, null. All of
    // them must outlive the creation call.
    const auto chain_in = [&chain](auto& structure) {
        structure.pNext = chain;
        chain = &structure;
    };
    if (layer_configuration.settings) {
        chain_in(layer_settings);
    }
    if (layer_configuration.validation_features) {
        chain_in(validation_features);
    }
    // The structure belongs to VK_EXT_debug_utils, so it may be chained only if that extension
    // survived the availability filter.
    if (Contains(layers, kValidationLayerName) && Contains(extensions, "VK_EXT_debug_utils")) {
        chain_in(messenger_info);
    }

    // Requests the version the loader reported, not the minimum: a loader at 1.4 gives an instance
    // with apiVersion 1.4.
    const vk::ApplicationInfo application_info{
        .pApplicationName = "Ferrule",
        .applicationVersion = VK_MAKE_VERSION(1, 0, 0),
        .pEngineName = "Ferrule Vulkan",
        .engineVersion = VK_MAKE_VERSION(1, 0, 0),
        .apiVersion = version,
    };
    const vk::InstanceCreateInfo create_info{
        .pNext = chain,
        .flags = vk::InstanceCreateFlagBits::eEnumeratePortabilityKHR,
        .pApplicationInfo = &application_info,
        .enabledLayerCount = static_cast<u32>(layers.size()),
        .ppEnabledLayerNames = layers.data(),
        .enabledExtensionCount = static_cast<u32>(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };
    auto [result, instance] = vk::createInstanceUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}",
               vk::to_string(result));
    // Now the instance-level functions can be resolved, among them the debug messenger calls that
    // CreateDebugCallback needs.
    dld.init(*instance);
    return std::move(instance);
}

// Returns the wanted extensions that are available. The pointers refer to string literals, not
// into the queried properties, so they stay valid after return. A failed query gives an empty
// list, without any surface extension.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool debug_utils) {
    vk::Result result;
    const auto properties = EnumerateInstanceExtensions(nullptr, result);
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties: {}",
                  vk::to_string(result));
        return {};
    }

    std::vector<const char*> candidates;
    if (window_type != Frontend::WindowSystemType::Headless) {
        AppendSurfaceExtensions(window_type, candidates);
    }
    // Loaders that support this extension leave portability drivers, which implement only a subset
    // of Vulkan, out of the device list unless it is enabled along with the portability flag set
    // in CreateInstance.
    candidates.push_back("VK_KHR_portability_enumeration");
    if (IsHdrAllowed()) {
        candidates.push_back("VK_EXT_swapchain_colorspace");
    }
    if (debug_utils) {
        candidates.push_back("VK_EXT_debug_utils");
    }

    // Instance creation fails outright if it is given an unknown extension, so missing candidates
    // are dropped and logged instead.
    std::erase_if(candidates, [&](const char* name) {
        const bool available =
            std::any_of(properties.begin(), properties.end(), [name](const auto& property) {
                return std::strcmp(property.extensionName, name) == 0;
            });
        if (!available) {
            LOG_INFO("Render.Vulkan", "Candidate instance extension {} is not available", name);
        }
        return !available;
    });
    return candidates;
}

// Returns the requested layers that are installed. A missing layer is logged as an error but does
// not stop start-up; passing its name on would make instance creation fail. With no layers at all
// the result is empty and CreateInstance skips the layer configuration.
std::vector<const char*> GetInstanceLayers(bool validation, bool crash_diagnostic) {
    std::vector<VkLayerProperties> properties;
    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    const vk::Result result = EnumerateAll(properties, [&](u32* count, VkLayerProperties* data) {
        return dld.vkEnumerateInstanceLayerProperties(count, data);
    });
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query layer properties: {}", vk::to_string(result));
        return {};
    }

    std::vector<const char*> candidates;
    if (validation) {
        candidates.push_back(kValidationLayerName);
    }
    if (crash_diagnostic) {
        candidates.push_back(CRASH_DIAGNOSTIC_LAYER_NAME);
    }
    std::erase_if(candidates, [&](const char* name) {
        const bool available =
            std::any_of(properties.begin(), properties.end(), [name](const auto& property) {
                return std::strcmp(property.layerName, name) == 0;
            });
        if (!available) {
            LOG_ERROR("Render.Vulkan", "Requested layer {} is not available", name);
        }
        return !available;
    });
    return candidates;
}

// The instance must have been created with VK_EXT_debug_utils enabled and already loaded into the
// dispatch table. Vulkan requires the messenger to be destroyed before the instance.
UniqueDebugMessenger CreateDebugCallback(vk::Instance instance) {
    const vk::DebugUtilsMessengerCreateInfoEXT create_info = DebugMessengerInfo();
    auto [result, messenger] = instance.createDebugUtilsMessengerEXTUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create debug callback: {}",
               vk::to_string(result));
    return std::move(messenger);
}

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void*) {
    // Warnings take the default case and are logged at Info, while verbose and info messages are
    // lowered to Debug.
    Common::Log::Level level = Common::Log::Level::Info;
    switch (severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT:
        level = Common::Log::Level::Debug;
        break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
        level = Common::Log::Level::Error;
        break;
    default:
        break;
    }
    // The level is checked first so that no text is formatted for messages the log would drop,
    // which matters because all severities arrive here.
    if (Common::Log::ShouldLog(level)) {
        const char* id_name =
            callback_data != nullptr && callback_data->pMessageIdName != nullptr
                ? callback_data->pMessageIdName
                : "<null>";
        const char* message = callback_data != nullptr && callback_data->pMessage != nullptr
                                  ? callback_data->pMessage
                                  : "<null>";
        Common::Log::Write("Render.Vulkan", level, __FILE__, __LINE__, __func__,
                           fmt::format("{}: {}", id_name, message));
    }
    // The observer is called whatever the log level, but only with callback data, since it takes
    // the data by reference. The acquire load pairs with the release store in
    // SetValidationObserver, so anything written before registering is visible to the observer.
    const ValidationObserver observer = validation_observer.load(std::memory_order_acquire);
    if (observer != nullptr && callback_data != nullptr) {
        observer(severity, type, *callback_data);
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on; the specification reserves
    // VK_TRUE for layer development.
    return VK_FALSE;
}

// Replaces the previous observer; null turns observing off. A callback that has already loaded the
// old pointer may still call it after this returns, so the function must stay callable.
void SetValidationObserver(ValidationObserver observer) {
    validation_observer.store(observer, std::memory_order_release);
}

// Needs an instance whose extensions were chosen for the same window type. A headless window has
// no case here and ends in UNREACHABLE. The result is a plain handle, which does not destroy the
// surface when it goes out of scope.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window) {
    const Frontend::WindowSystemType type = window.GetWindowInfo().type;
    const char* platform_name = nullptr;
    switch (type) {
    case Frontend::WindowSystemType::Metal:
        platform_name = "MacOS";
        break;
    case Frontend::WindowSystemType::X11:
        platform_name = "X11";
        break;
    case Frontend::WindowSystemType::Wayland:
        platform_name = "Wayland";
        break;
    default:
        LOG_CRITICAL("Render.Vulkan", "Presentation not supported on this platform");
        UNREACHABLE();
    }
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (SDL_Vulkan_CreateSurface(window.GetSdlWindow(), static_cast<VkInstance>(instance),
                                 &surface) != SDL_TRUE) {
        LOG_CRITICAL("Render.Vulkan", "Failed to initialize {} surface", platform_name);
        UNREACHABLE();
    }
    // Catches the case where SDL reports success but leaves the handle null, so the caller never
    // receives a null surface.
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL("Render.Vulkan", "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR{surface};
}

} // namespace Vulkan
