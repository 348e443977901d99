#pragma once

// The one include of Vulkan-Hpp for the renderer. Every Vulkan call goes
// through the process-wide dynamic dispatcher; results are returned, not
// thrown, so that Vulkan::Check decides what a failure does.

#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#ifndef VULKAN_HPP_NO_EXCEPTIONS
#define VULKAN_HPP_NO_EXCEPTIONS
#endif
#define VULKAN_HPP_NO_CONSTRUCTORS
#define VULKAN_HPP_ASSERT_ON_RESULT(condition) static_cast<void>(0)

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/vk_compat.h"
