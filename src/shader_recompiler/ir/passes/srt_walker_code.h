#pragma once

#include <cstddef>
#include <mutex>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Xbyak {
class CodeGenerator;
}

namespace Shader::Optimization {

// The process-wide walker arena: one 32 MiB shared memory object mapped twice,
// a writable view that code is generated and copied into and an executable
// view that walkers run from, so no page is ever writable and executable.
// Code is appended and never freed. Every use holds SrtCodegenMutex().
std::mutex& SrtCodegenMutex();

// The generator over the writable view. Code it emits is position
// independent; its entry is ExecutableAddress() of its writable address.
Xbyak::CodeGenerator& SrtCodegen();

// The executable address of a byte of the writable view.
SrtWalker ExecutableAddress(const u8* writable);

// Start and used size of the executable view.
const u8* SrtCodeStart();
std::size_t SrtCodeUsed();

// Enters the walker just emitted into the writable view at [start, end of
// the generator's code) into the registry and returns its entry; identical
// earlier code is shared (the new copy is rewound). Caller holds the mutex.
SrtWalker FinishWalker(const u8* start);

// Whether every instruction of code is one the walker generator emits (a
// check on the generator's output).
bool IsWalkerCode(const u8* code, std::size_t size);

// Joins the process's fault dispatch once (key 1). Caller holds the mutex.
void RegisterSrtWalkerFaultHandler();

// The fault handler: a walker's load from guest memory that faults yields 0
// and the walker goes on; the walk is marked faulted.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

} // namespace Shader::Optimization
