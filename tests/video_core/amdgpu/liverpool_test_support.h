#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

// Command buffers built in the stand-in host's guest memory, for the command
// processor's tests and benchmark.
namespace LiverpoolTest {

using AmdGpu::PM4ItOpcode;

class Stream {
public:
    // A type-3 packet with the given body (count = body dwords - 1).
    Stream& Packet(PM4ItOpcode opcode, std::initializer_list<u32> body) {
        dwords.push_back(AmdGpu::PM4Header::Type3(opcode, static_cast<u32>(body.size()) - 1).raw);
        dwords.insert(dwords.end(), body);
        return *this;
    }
    Stream& Raw(std::initializer_list<u32> raw) {
        dwords.insert(dwords.end(), raw);
        return *this;
    }
    Stream& Append(const Stream& other) {
        dwords.insert(dwords.end(), other.dwords.begin(), other.dwords.end());
        return *this;
    }
    std::size_t Size() const {
        return dwords.size();
    }
    // Copies the stream into newly allocated guest memory.
    std::span<const u32> ToGuest() const {
        const u64 address = Host::AllocateGuest(dwords.size() * 4 + 4);
        std::memcpy(reinterpret_cast<void*>(address), dwords.data(), dwords.size() * 4);
        return {reinterpret_cast<const u32*>(address), dwords.size()};
    }

    std::vector<u32> dwords;
};

inline u32 Low(u64 address) {
    return static_cast<u32>(address);
}
inline u32 High(u64 address) {
    return static_cast<u32>(address >> 32);
}

// A buffer in guest memory whose first packet (an INDIRECT_BUFFER or
// INDIRECT_BUFFER_CONST) calls the buffer itself, followed by `rest`.
inline std::span<const u32> SelfCallingBuffer(PM4ItOpcode call, const Stream& rest) {
    constexpr u32 kCallDwords = 4;
    const auto dwords = static_cast<u32>(kCallDwords + rest.Size());
    const u64 address = Host::AllocateGuest(u64{dwords} * 4);
    Stream stream;
    stream.Packet(call, {Low(address), High(address), dwords}).Append(rest);
    std::memcpy(reinterpret_cast<void*>(address), stream.dwords.data(), stream.Size() * 4);
    return {reinterpret_cast<const u32*>(address), stream.Size()};
}

inline std::size_t CountOf(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Polls until the condition holds or a generous deadline passes.
template <typename Condition>
bool WaitFor(Condition&& condition) {
    // Long enough for the software device on a loaded two-core machine: a
    // pass never waits that long, a failure does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{50});
    }
    return true;
}

} // namespace LiverpoolTest
