#pragma once

// What the graphics libraries ask of the profiler. The profiler installs its
// implementation when it starts; until then every call does nothing.
namespace QuarnProfiler {

class Interface {
public:
    virtual ~Interface() = default;
    // Names the calling thread's profiling scope.
    virtual void StartCurrent(const char* name) = 0;
};

// Installs the profiler (null removes it). The profiler outlives every caller.
void Install(Interface* profiler);

void StartCurrent(const char* name);

} // namespace QuarnProfiler
