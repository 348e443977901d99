/*
 * Declares the event-queue calls in two styles that share one record type. The sceKernel group
 * works on an s64 OrbisKernelEqueue handle, while the posix pair uses an s32 handle. The getters
 * at the end each take a single OrbisKernelEvent.
 */
#pragma once

#include "common/types.h"
#include "core/libraries/kernel/event_records.h"

namespace Core::Loader {
class SymbolsResolver;
}

// The kernel event-queue calls as the game makes them.
namespace Libraries::Kernel {

s32 sceKernelCreateEqueue(OrbisKernelEqueue* eq, const char* name);
s32 sceKernelDeleteEqueue(OrbisKernelEqueue eq);
s32 sceKernelWaitEqueue(OrbisKernelEqueue eq, OrbisKernelEvent* events, s32 count, s32* out,
                        const u32* timeout_us);
s32 sceKernelAddUserEvent(OrbisKernelEqueue eq, s32 id);
s32 sceKernelAddUserEventEdge(OrbisKernelEqueue eq, s32 id);
s32 sceKernelTriggerUserEvent(OrbisKernelEqueue eq, s32 id, void* udata);
s32 sceKernelDeleteUserEvent(OrbisKernelEqueue eq, s32 id);
s32 sceKernelAddTimerEvent(OrbisKernelEqueue eq, s32 id, u32 microseconds, void* udata);
s32 sceKernelDeleteTimerEvent(OrbisKernelEqueue eq, s32 id);
// Takes seconds plus nanoseconds, whereas the u32 of microseconds in sceKernelAddTimerEvent cannot
// express more than about 4294 seconds.
s32 sceKernelAddHRTimerEvent(OrbisKernelEqueue eq, s32 id, OrbisKernelTimespec* ts, void* udata);
s32 sceKernelDeleteHRTimerEvent(OrbisKernelEqueue eq, s32 id);

// A null event gives the invalid-argument code in place of the field.
u64 sceKernelGetEventId(const OrbisKernelEvent* event);
// An s32 return holds every s16 filter value as well as the 32-bit error code.
s32 sceKernelGetEventFilter(const OrbisKernelEvent* event);
s64 sceKernelGetEventData(const OrbisKernelEvent* event);
u64 sceKernelGetEventUserData(const OrbisKernelEvent* event);

s32 posix_kqueue();
s32 posix_kevent(s32 handle, const OrbisKernelEvent* changes, s32 change_count,
                 OrbisKernelEvent* events, s32 event_count, const OrbisKernelTimespec* timeout);

void RegisterEventQueue(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::Kernel
