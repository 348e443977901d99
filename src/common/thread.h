#pragma once

#include <string_view>

namespace Common {

// The longest thread name the operating system keeps, without the terminator.
inline constexpr std::size_t kMaxThreadNameLength = 15;

// Names the calling thread; names longer than the system allows are cut.
void SetCurrentThreadName(std::string_view name);

} // namespace Common
