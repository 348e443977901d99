#pragma once

#include "common/types.h"

// A diagnostic ring of the runtime's writes into guest memory, dumped from the
// host's fault handling (QUARN_WRITE_LOG: 1 logs performed writes, 2 decoded
// packet writes).
namespace QuarnWriteLog {

enum class Source : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    EopDecoded = 3,
    WriteDataDecoded = 4,
    EosDecoded = 5,
    DumpConstRam = 6,
};

struct Entry {
    u64 address;
    u64 length;
    u64 first_word;
    u64 stamp;
    u32 source;
    u32 thread;
};
static_assert(sizeof(Entry) == 40);

int Mode();
bool Enabled();

void Note(u64 address, const void* data, u64 length, Source source);
void NoteIntent(u64 address, const void* data, u64 length, Source source);
void Record(u64 address, const void* data, u64 length, Source source);

const char* SourceName(u32 source);

// Number of writes ever recorded.
u64 Count();

} // namespace QuarnWriteLog

extern "C" void quarngpu_dump_guest_writes(void* context);
