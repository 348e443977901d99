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

// Test switch: backing writes that touch [start, end) fail (an empty range
// refuses nothing).
void RefuseBackingWrites(std::uint64_t start, std::uint64_t end);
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
