#include "common/thread.h"

#include <pthread.h>
#include <string>

#include "common/log.h"

namespace Common {

void SetCurrentThreadName(std::string_view name) {
    const std::string cut{name.substr(0, kMaxThreadNameLength)};
    const int result = pthread_setname_np(pthread_self(), cut.c_str());
    if (result != 0) {
        LOG_ERROR("Common", "Failed to set thread name to '{}': {}", cut, result);
    }
}

} // namespace Common
