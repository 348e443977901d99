#pragma once

#include "common/types.h"

namespace Common {

// A thread's copies of the runtime's thread-local variables come into being
// at its first use of them: loaded with dlopen, the library gets its whole
// block of them from the C library's allocator at the thread's first use of
// any, and a variable with a destructor registers it at its own first use,
// which allocates and takes the C library's loader lock. A fault handler may
// do neither (the thread may have been interrupted inside the allocator), and
// a thread that works faults must not wait for a library being loaded (the
// thread loading it may be the one waiting for its fault).
//
// So the runtime's threads that work guest faults make their variables when
// they start, with PrepareThreadLocals, and the fault handler reads
// thread-local variables only on a thread that did: any other thread (a
// guest thread) is told by its id, from a table.

// Makes the calling thread's thread-local variables now, with every maker
// below, and records the thread as prepared until it ends. At most
// kMaxPreparedThreads threads are prepared at once.
void PrepareThreadLocals();

// Async-signal-safe, and reads no thread-local variable: whether the thread
// with this id (CurrentThreadId) has prepared its thread-local variables.
bool ThreadLocalsPrepared(u32 thread_id);

inline constexpr u32 kMaxPreparedThreads = 64;

// Makes a thread-local variable that has a destructor and is used by fault
// work, on each thread that prepares its variables. Defined at file scope
// beside the variable, so that it is registered when the library loads.
class ThreadLocalMaker {
public:
    explicit ThreadLocalMaker(void (*make)());
};

} // namespace Common
