/*
 * Formats errno values through strerror_r, which returns an int in its XSI form and a text pointer
 * in its GNU form. Overloading ResultText on that type lets either compile.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace Common {
namespace {

// Both strerror_r flavours end up here; only the XSI one can fail.
[[maybe_unused]] const char* ResultText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ResultText(const char* result, const char*) {
    return result;
}

} // namespace

std::string NativeErrorToString(int error) {
    char buffer[255] = {};
    const char* text = ResultText(strerror_r(error, buffer, sizeof(buffer)), buffer);
    if (text == nullptr) {
        return "(strerror_r failed to format error)";
    }
    std::string result{text};
    // GNU text may lie outside the buffer, so its length needs its own cap of 254.
    if (result.size() > sizeof(buffer) - 1) {
        result.resize(sizeof(buffer) - 1);
    }
    return result;
}

std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common
