// Tests change the environment (a switch before a rebuilt rasterizer, a
// setting for the next test) while threads of the runtime and of the Vulkan
// driver read it: a switch read once on first use on the command thread, the
// driver's own settings. The C library makes neither safe against the other:
// adding a variable may move the table of variables that a reader on another
// thread is walking, and removing one shifts the entries under it. The test
// programs therefore take the environment's functions over and serialise
// them: readers share a lock, writers take it alone. Strings handed out by
// `getenv` stay valid, as the C library never frees a string it was given.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/auxv.h>

#include <cstdlib>
#include <cstring>

extern "C" char** environ;

// Named, as the file may be compiled in one batch with a program's sources.
namespace TestEnvironment {

pthread_rwlock_t g_environment = PTHREAD_RWLOCK_INITIALIZER;

// The C library's own function, found once.
template <typename Function>
Function Library(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The lock held for one call: shared by readers, alone by a writer.
class Held {
public:
    explicit Held(int (*take)(pthread_rwlock_t*)) {
        take(&g_environment);
    }
    ~Held() {
        pthread_rwlock_unlock(&g_environment);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

char* Find(const char* name) {
    if (std::strchr(name, '=') != nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            return *entry + length + 1;
        }
    }
    return nullptr;
}

} // namespace TestEnvironment

extern "C" {

char* getenv(const char* name) noexcept {
    const TestEnvironment::Held reading{pthread_rwlock_rdlock};
    return TestEnvironment::Find(name);
}

char* secure_getenv(const char* name) noexcept {
    if (getauxval(AT_SECURE) != 0) {
        return nullptr;
    }
    return getenv(name);
}

int setenv(const char* name, const char* value, int overwrite) noexcept {
    using Function = int (*)(const char*, const char*, int);
    static const auto next = TestEnvironment::Library<Function>("setenv");
    const TestEnvironment::Held writing{pthread_rwlock_wrlock};
    return next(name, value, overwrite);
}

int unsetenv(const char* name) noexcept {
    static const auto next = TestEnvironment::Library<int (*)(const char*)>("unsetenv");
    const TestEnvironment::Held writing{pthread_rwlock_wrlock};
    return next(name);
}

int putenv(char* assignment) noexcept {
    static const auto next = TestEnvironment::Library<int (*)(char*)>("putenv");
    const TestEnvironment::Held writing{pthread_rwlock_wrlock};
    return next(assignment);
}

int clearenv() noexcept {
    static const auto next = TestEnvironment::Library<int (*)()>("clearenv");
    const TestEnvironment::Held writing{pthread_rwlock_wrlock};
    return next();
}

} // extern "C"
