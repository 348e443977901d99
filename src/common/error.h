#pragma once

#include <string>

namespace Common {

// Text of an operating-system error number.
std::string NativeErrorToString(int error);

// Text of the calling thread's current errno.
std::string GetLastErrorMsg();

} // namespace Common
