#pragma once

#include <cstddef>

#include "common/types.h"
// The kernel's invalid-argument code, shared with its time services.
#include "shim/kernel_time.h"

// The records and result codes the game's kernel event-queue calls exchange.
namespace Libraries::Kernel {

using OrbisKernelEqueue = s64;

struct OrbisKernelEvent {
    enum Filter : s16 {
        None = 0,
        Read = -1,
        Write = -2,
        Aio = -3,
        Vnode = -4,
        Proc = -5,
        Signal = -6,
        Timer = -7,
        Fs = -9,
        Lio = -10,
        User = -11,
        Polling = -12,
        VideoOut = -13,
        GraphicsCore = -14,
        HrTimer = -15,
    };

    enum Flags : u16 {
        Add = 0x1,
        Delete = 0x2,
        OneShot = 0x10,
        Clear = 0x20,
    };

    // fflags bit that triggers a user event passed to posix_kevent.
    static constexpr u32 kTriggerUser = 0x1000000;

    u64 ident = 0;
    s16 filter = None;
    u16 flags = 0;
    u32 fflags = 0;
    s64 data = 0;
    u64 udata = 0;
};
static_assert(sizeof(OrbisKernelEvent) == 32);
static_assert(offsetof(OrbisKernelEvent, ident) == 0);
static_assert(offsetof(OrbisKernelEvent, filter) == 8);
static_assert(offsetof(OrbisKernelEvent, flags) == 10);
static_assert(offsetof(OrbisKernelEvent, fflags) == 12);
static_assert(offsetof(OrbisKernelEvent, data) == 16);
static_assert(offsetof(OrbisKernelEvent, udata) == 24);

struct OrbisKernelTimespec {
    s64 tv_sec = 0;
    s64 tv_nsec = 0;
};
static_assert(sizeof(OrbisKernelTimespec) == 16);
static_assert(offsetof(OrbisKernelTimespec, tv_nsec) == 8);

// Result codes of the kernel event-queue calls.
inline constexpr s32 ORBIS_OK = 0;
inline constexpr s32 ORBIS_KERNEL_ERROR_ENOENT = static_cast<s32>(0x80020002);
inline constexpr s32 ORBIS_KERNEL_ERROR_EBADF = static_cast<s32>(0x80020009);
inline constexpr s32 ORBIS_KERNEL_ERROR_ENOMEM = static_cast<s32>(0x8002000C);
inline constexpr s32 ORBIS_KERNEL_ERROR_EFAULT = static_cast<s32>(0x8002000E);
inline constexpr s32 ORBIS_KERNEL_ERROR_ETIMEDOUT = static_cast<s32>(0x8002003C);
inline constexpr s32 ORBIS_KERNEL_ERROR_ENAMETOOLONG = static_cast<s32>(0x8002003F);

// errno values posix_kevent leaves for the game.
inline constexpr int POSIX_ENOENT = 2;
inline constexpr int POSIX_EBADF = 9;
inline constexpr int POSIX_ENOMEM = 12;
inline constexpr int POSIX_EFAULT = 14;
inline constexpr int POSIX_EINVAL = 22;

} // namespace Libraries::Kernel
