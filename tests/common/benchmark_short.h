#pragma once

#include <cstdlib>
#include <cstring>

namespace BenchmarkShort {

// CTest runs every benchmark with QUARN_BENCHMARK_SHORT=1: a benchmark whose
// runs are long (frames drawn, rounds of host runs) then measures over fewer
// of them, still end to end and still printing its figures, so that the test
// suite only sees that it works. A run by hand, without the variable, takes
// the full measurement.
inline bool IsShort() {
    const char* value = std::getenv("QUARN_BENCHMARK_SHORT");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// `full` for a measurement, `short_run` for CTest's short run.
template <typename T>
T Pick(T full, T short_run) {
    return IsShort() ? short_run : full;
}

} // namespace BenchmarkShort
