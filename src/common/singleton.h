#pragma once

namespace Common {

// The process-wide instance of T, created empty at its first use. The first
// use is thread-safe (a function-local static), and the instance is never
// destroyed: the process ends by an immediate exit.
template <typename T>
class Singleton {
public:
    static T* Instance() {
        static T* const instance = new T();
        return instance;
    }
};

} // namespace Common
