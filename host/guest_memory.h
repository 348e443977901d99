#pragma once

#include <cstddef>
#include <cstdint>

// Guest memory of the stand-in host: one memory file mapped twice, at the
// guest addresses (where page protection applies) and as an always-writable
// backing view.
namespace Host {

// Low in the address space, where the address sanitizer keeps no shadow.
inline constexpr std::uint64_t kGuestBase = 0x1000'0000ULL;
inline constexpr std::uint64_t kGuestSize = 512ULL << 20;

bool MapGuestMemory();

bool InGuest(std::uint64_t address, std::uint64_t size);
std::uint8_t* BackingPointer(std::uint64_t address);

// Hands out guest memory from the bottom of the region; 0 when it is used up.
std::uint64_t AllocateGuest(std::uint64_t size, std::uint64_t alignment = 0x1000);

} // namespace Host
