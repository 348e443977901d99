#pragma once

// Fields of a cache file's records, read and written in place by tests that
// build or damage records byte by byte.

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/types.h"

namespace RecordBytes {

template <typename T>
T Get(const std::vector<u8>& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void Put(std::vector<u8>& bytes, std::size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

} // namespace RecordBytes
