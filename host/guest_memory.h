#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Guest memory of the stand-in host: one memory file mapped twice, at the
// guest addresses (where page protection applies) and as an always-writable
// backing view. The guest space has a mapped, backed region, an unmapped gap
// and a mapped region whose memory is reached only through the backing view.
namespace Host {

// Low in the address space, where the address sanitizer keeps no shadow.
inline constexpr std::uint64_t kGuestBase = 0x1000'0000ULL;
inline constexpr std::uint64_t kGuestSize = 512ULL << 20;

struct Region {
    std::uint64_t start;
    std::uint64_t end;
    bool backed;
};

inline constexpr Region kBackedRegion{kGuestBase, kGuestBase + (448ULL << 20), true};
inline constexpr Region kUnbackedRegion{kGuestBase + (452ULL << 20), kGuestBase + kGuestSize,
                                        false};

// Maps the guest memory; a later call finds it mapped and returns true.
bool MapGuestMemory();

// The mapped region holding the address, or null.
const Region* FindRegion(std::uint64_t address);

// True when the whole range lies in mapped regions.
bool InGuest(std::uint64_t address, std::uint64_t size);
std::uint8_t* BackingPointer(std::uint64_t address);

// Hands out backed guest memory from the bottom; 0 when it is used up.
std::uint64_t AllocateGuest(std::uint64_t size, std::uint64_t alignment = 0x1000);

// Claims [address, address + size) of backed memory for memory laid out by
// the caller: it must lie above everything handed out or claimed so far, and
// later allocations come from above it. False when it cannot be had.
bool ClaimGuest(std::uint64_t address, std::uint64_t size);

// The game's rights to its memory, kept apart for the CPU and the GPU as the
// console keeps them: a game may map memory read-only for the CPU and still
// let the GPU write its labels and buffers there.
struct GameProtection {
    bool cpu_write = true;
    bool gpu_write = true;
    bool operator==(const GameProtection&) const = default;
};

// Sets the game's protection of the whole pages of [address, address +
// size) inside guest memory, mapping backed pages read-only where the CPU
// may not write. The runtime's protection requests never lift it (a page
// the CPU may not write stays read-only whatever the runtime asks), and
// backing writes into memory the GPU may not write are refused. Set before
// the runtime watches the range. False outside guest memory.
bool ProtectGuest(std::uint64_t address, std::uint64_t size, GameProtection protection);

// Sets the page protection of [address, address + size) at its guest
// addresses to what the runtime asks, within what the game allows.
void ProtectForRuntime(std::uint64_t address, std::uint64_t size, bool read, bool write);

// Test switch: backing writes that touch [start, end) fail (an empty range
// refuses nothing).
void RefuseBackingWrites(std::uint64_t start, std::uint64_t end);
// True when a backing write of the range is refused: memory the GPU may not
// write, or the test switch's range.
bool BackingWriteRefused(std::uint64_t address, std::uint64_t size);

// Page protection requests the runtime made, in order, kept for tests to
// inspect while recording is on.
struct ProtectCall {
    std::uint64_t address;
    std::uint64_t size;
    int read;
    int write;
    bool operator==(const ProtectCall&) const = default;
};
void SetRecordProtectCalls(bool on);
void RecordProtectCall(const ProtectCall& call);
std::vector<ProtectCall> TakeProtectCalls();

// Forwards SIGSEGV to the runtime's handler; a fault it does not take ends
// the process as it would have without the handler.
using FaultHandler = int (*)(void* context, std::uint64_t address);
void InstallFaultHandler(FaultHandler handler);

// The guest address the runtime last asked the host's execution watch to
// follow, 0 when it never asked.
std::uint64_t ExecWatchAddress();

} // namespace Host
