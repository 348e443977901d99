/*
 * Lays structs over command packets so that a parser can point one at guest memory and read its
 * fields by name. Each packet struct starts with a PM4Header, whose opcode tells which struct fits
 * and whose count tells how far the next packet is. Bit fields run from the lowest bit up, unnamed
 * ones hold the place of bits that are not read, and the assertions pin the sizes. Addresses split
 * over two dwords are joined by Compose, in some packets after bits outside the address are masked
 * off. Payloads lie behind the struct, so such packets must be read in place and not from a copy.
 */
#pragma once

#include <cstddef>
#include <string_view>

#include "common/types.h"

// PM4 packets as the game's command buffers lay them out in guest memory.
// Dword n of a packet is its n-th 32-bit word, the header being dword 0.
namespace AmdGpu {

// These are the values of bits 8-15 of a type 3 header, so the numbers are fixed by the hardware.
// The list has gaps, so a switch over an opcode read from a packet needs a default.
enum class PM4ItOpcode : u32 {
    Nop = 0x10,
    SetBase = 0x11,
    ClearState = 0x12,
    IndexBufferSize = 0x13,
    DispatchDirect = 0x15,
    DispatchIndirect = 0x16,
    AtomicGds = 0x1D,
    Atomic = 0x1E,
    OcclusionQuery = 0x1F,
    SetPredication = 0x20,
    RegRmw = 0x21,
    CondExec = 0x22,
    PredExec = 0x23,
    DrawIndirect = 0x24,
    DrawIndexIndirect = 0x25,
    IndexBase = 0x26,
    DrawIndex2 = 0x27,
    ContextControl = 0x28,
    IndexType = 0x2A,
    DrawIndirectMulti = 0x2C,
    DrawIndexAuto = 0x2D,
    NumInstances = 0x2F,
    DrawIndexMultiAuto = 0x30,
    IndirectBufferConst = 0x33,
    StrmoutBufferUpdate = 0x34,
    DrawIndexOffset2 = 0x35,
    WriteData = 0x37,
    DrawIndexIndirectMulti = 0x38,
    MemSemaphore = 0x39,
    WaitRegMem = 0x3C,
    IndirectBuffer = 0x3F,
    CopyData = 0x40,
    CommandProcessorDma = 0x41,
    PfpSyncMe = 0x42,
    SurfaceSync = 0x43,
    CondWrite = 0x45,
    EventWrite = 0x46,
    EventWriteEop = 0x47,
    EventWriteEos = 0x48,
    ReleaseMem = 0x49,
    PreambleCntl = 0x4A,
    DmaData = 0x50,
    ContextRegRmw = 0x51,
    AcquireMem = 0x58,
    Rewind = 0x59,
    LoadShReg = 0x5F,
    LoadConfigReg = 0x60,
    LoadContextReg = 0x61,
    SetConfigReg = 0x68,
    SetContextReg = 0x69,
    SetContextRegIndirect = 0x73,
    SetShReg = 0x76,
    SetShRegOffset = 0x77,
    SetQueueReg = 0x78,
    SetUconfigReg = 0x79,
    WriteConstRam = 0x81,
    DumpConstRam = 0x83,
    IncrementCeCounter = 0x84,
    IncrementDeCounter = 0x85,
    WaitOnCeCounter = 0x86,
    WaitOnDeCounterDiff = 0x88,
    GetLodStats = 0x8E,
    DrawIndexIndirectCountMulti = 0x9D,
};

// Name of an opcode for log lines; empty above SetUconfigReg and for unknown values.
std::string_view NameOf(PM4ItOpcode opcode);

// Values of the 6-bit event_type field in EventControl; a number above 0x3F would not fit there.
enum class EventType : u32 {
    SampleStreamoutStats1 = 0x01,
    SampleStreamoutStats2 = 0x02,
    SampleStreamoutStats3 = 0x03,
    CacheFlushTs = 0x04,
    ContextDone = 0x05,
    CacheFlush = 0x06,
    CsPartialFlush = 0x07,
    VgtStreamoutSync = 0x08,
    VgtStreamoutReset = 0x0A,
    EndOfPipeIncrDe = 0x0B,
    EndOfPipeIbEnd = 0x0C,
    RstPixCnt = 0x0D,
    VsPartialFlush = 0x0F,
    PsPartialFlush = 0x10,
    FlushHsOutput = 0x11,
    FlushLsOutput = 0x12,
    CacheFlushAndInvTsEvent = 0x14,
    ZpassDone = 0x15,
    CacheFlushAndInvEvent = 0x16,
    PerfcounterStart = 0x17,
    PerfcounterStop = 0x18,
    PipelineStatStart = 0x19,
    PipelineStatStop = 0x1A,
    PerfcounterSample = 0x1B,
    FlushEsOutput = 0x1C,
    FlushGsOutput = 0x1D,
    SamplePipelineStat = 0x1E,
    SoVgtStreamoutFlush = 0x1F,
    SampleStreamoutStats = 0x20,
    ResetVtxCnt = 0x21,
    VgtFlush = 0x24,
    ScSendDbVpz = 0x27,
    BottomOfPipeTs = 0x28,
    DbCacheFlushAndInv = 0x2A,
    FlushAndInvDbDataTs = 0x2B,
    FlushAndInvDbMeta = 0x2C,
    FlushAndInvCbDataTs = 0x2D,
    FlushAndInvCbMeta = 0x2E,
    CsDone = 0x2F,
    PsDone = 0x30,
    FlushAndInvCbPixelData = 0x31,
    ThreadTraceStart = 0x33,
    ThreadTraceStop = 0x34,
    ThreadTraceFlush = 0x36,
    ThreadTraceFinish = 0x37,
    PixelPipeStatControl = 0x38,
    PixelPipeStatDump = 0x39,
    PixelPipeStatReset = 0x3A,
};

// Name of an event type; empty for values without one.
std::string_view NameOf(EventType type);

// Stored beside the event type, in bits 8-11 of the same dword. The field is 4 bits wide, so
// values 8 to 15 can be read although they have no enumerator.
enum class EventIndex : u32 {
    Other = 0,
    ZpassDone = 1,
    SamplePipelineStat = 2,
    SampleStreamoutStatSx = 3,
    CsVsPsPartialFlush = 4,
    EopReserved = 5,
    EosReserved = 6,
    CacheFlush = 7,
};

// Hint of a colour or depth target's size that the driver leaves in NOP packets.
struct CbDbExtent {
    u16 width;
    u16 height;

    // One nonzero side is enough, so 1920 by 0 also passes; only a dword of zeros counts as no
    // hint.
    bool Valid() const {
        return width != 0 || height != 0;
    }
};
static_assert(sizeof(CbDbExtent) == 4);

// Marker values in dword 1 of a NOP packet.
inline constexpr u32 kNopLabelBegin = 0x68750001;
inline constexpr u32 kNopLabelEnd = 0x68750002;
inline constexpr u32 kNopColoredLabel = 0x6875000E;
inline constexpr u32 kNopFlipRequest = 0x68750776;

// Bits 30-31 hold the type and bits 16-29 the count. In type 3, bits 8-15 are the opcode and bits
// 0 and 1 are flags; in type 0 the low 16 bits are a register index instead. Look at Type() before
// Opcode() or BaseIndex(), since neither checks it.
struct PM4Header {
    u32 raw;

    u32 Type() const {
        return raw >> 30;
    }
    // Type 3: body dwords minus one. Type 0: registers minus one.
    u32 Count() const {
        return (raw >> 16) & 0x3FFF;
    }
    PM4ItOpcode Opcode() const {
        // The cast accepts any 8 bits, so the result may equal no enumerator.
        return static_cast<PM4ItOpcode>((raw >> 8) & 0xFF);
    }
    bool ShaderTypeCompute() const {
        return (raw >> 1) & 1u;
    }
    bool Predicate() const {
        return raw & 1u;
    }
    // Type 0: first register written.
    u32 BaseIndex() const {
        return raw & 0xFFFF;
    }
    // Dwords of the whole packet, header included.
    u32 NumWords() const {
        // A type 2 packet is a single filler dword whose count bits mean nothing. Otherwise one is
        // added for the header and one because the count is stored minus one: a SET_SH_REG with
        // three values has count 3 and takes 5 dwords. The result is at least 1, so a loop that
        // steps by it moves forward.
        return Type() == 2 ? 1 : Count() + 2;
    }

    // Builds what the accessors above take apart, with the predicate bit left at 0. The count is
    // again body dwords minus one, and a count above 0x3FFF silently loses its upper bits.
    static constexpr PM4Header Type3(PM4ItOpcode opcode, u32 count, bool compute = false) {
        return {3u << 30 | (count & 0x3FFF) << 16 | static_cast<u32>(opcode) << 8 |
                (compute ? 2u : 0u)};
    }
};
static_assert(sizeof(PM4Header) == 4);
// Checks the shifts at build time: type 3 gives 0xC0000000, opcode 0x10 gives 0x1000 and count 0
// adds nothing.
static_assert(PM4Header::Type3(PM4ItOpcode::Nop, 0).raw == 0xC0001000);

inline constexpr u64 Compose(u32 high, u32 low) {
    // The high word is widened first, because shifting a 32-bit value by 32 is undefined. The low
    // word is unsigned, so its top bit does not spread: 0x12 and 0x80000000 give 0x1280000000.
    return u64{high} << 32 | low;
}

// SET_CONFIG_REG, SET_CONTEXT_REG, SET_SH_REG, SET_UCONFIG_REG: values for
// consecutive registers follow dword 1.
struct PM4CmdSetData {
    PM4Header header;
    // Counts from the start of the register range that the opcode selects, so the same offset
    // names different registers in SET_SH_REG and SET_CONTEXT_REG.
    u32 reg_offset : 16;
    u32 : 12;
    u32 index : 4;

    const u32* Values() const {
        // Steps over the header and dword 1 to data past the end of the struct; a copy of these 8
        // bytes would leave the values behind.
        return reinterpret_cast<const u32*>(this) + 2;
    }
    // Registers the packet carries.
    u32 NumValues() const {
        // The body has count + 1 dwords and dword 1 is not a value, so the two ones cancel: count
        // 3 means 3 values.
        return header.Count();
    }
};
static_assert(sizeof(PM4CmdSetData) == 8);

struct PM4CmdIndexBufferSize {
    PM4Header header;
    // In indices, not bytes; the size in bytes also depends on the index type.
    u32 num_indices;
};
static_assert(sizeof(PM4CmdIndexBufferSize) == 8);

struct PM4CmdIndexBase {
    PM4Header header;
    u32 addr_lo;
    u32 addr_hi;

    VAddr Address() const {
        // Only 8 upper bits count, which makes a 40-bit address: addr_hi 0x12345602 with addr_lo
        // 0x1000 gives 0x200001000.
        return Compose(addr_hi & 0xFF, addr_lo);
    }
};
static_assert(sizeof(PM4CmdIndexBase) == 12);

struct PM4CmdIndexType {
    PM4Header header;
    u32 index_type;
};
static_assert(sizeof(PM4CmdIndexType) == 8);

struct PM4CmdNumInstances {
    PM4Header header;
    u32 num_instances;
};
static_assert(sizeof(PM4CmdNumInstances) == 8);

// Brings its own index address, so this draw does not depend on an earlier INDEX_BASE packet.
struct PM4CmdDrawIndex2 {
    PM4Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi;
    u32 index_count;
    u32 draw_initiator;

    VAddr IndexAddress() const {
        return Compose(index_base_hi & 0xFF, index_base_lo);
    }
};
static_assert(sizeof(PM4CmdDrawIndex2) == 24);

// Has no index address: the GPU counts the indices up by itself, and index_count is the number of
// vertices.
struct PM4CmdDrawIndexAuto {
    PM4Header header;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndexAuto) == 12);

// Carries no address. index_offset counts from the base that an earlier PM4CmdIndexBase set, so
// the order of the two packets matters.
struct PM4CmdDrawIndexOffset2 {
    PM4Header header;
    u32 max_size;
    u32 index_offset;
    u32 index_count;
    u32 draw_initiator;
};
static_assert(sizeof(PM4CmdDrawIndexOffset2) == 20);

// DRAW_INDIRECT and DRAW_INDEX_INDIRECT; the multi forms add a count and a stride.
struct PM4CmdDrawIndirect {
    PM4Header header;
    u32 data_offset; // from the SET_BASE address
    u32 base_vtx_loc : 16; // user register of the vertex base
    u32 : 16;
    u32 start_inst_loc : 16; // user register of the instance base
    u32 : 16;
};
static_assert(sizeof(PM4CmdDrawIndirect) == 16);

// The first 16 bytes match PM4CmdDrawIndirect field for field.
struct PM4CmdDrawIndirectMulti {
    PM4Header header;
    u32 data_offset;
    u32 base_vtx_loc : 16;
    u32 : 16;
    u32 start_inst_loc : 16;
    u32 : 16;
    u32 count;
    // Bytes from one argument record to the next. With data_offset 0x100, count 3 and stride 20
    // the records start at 0x100, 0x114 and 0x128 from the base.
    u32 stride;
};
static_assert(sizeof(PM4CmdDrawIndirectMulti) == 24);

// A dword of flags sits in front of count, so this struct cannot stand in for
// PM4CmdDrawIndirectMulti, where count is at byte 16.
struct PM4CmdDrawIndexIndirectCountMulti {
    PM4Header header;
    u32 data_offset;
    u32 base_vtx_loc : 16;
    u32 : 16;
    u32 start_inst_loc : 16;
    u32 : 16;
    u32 : 30;
    // When set, the number of draws is read from CountAddress() and count is its upper limit.
    u32 count_indirect_enable : 1;
    u32 : 1;
    u32 count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;

    VAddr CountAddress() const {
        return Compose(count_addr_hi, count_addr_lo);
    }
};
static_assert(sizeof(PM4CmdDrawIndexIndirectCountMulti) == 36);
// Guards the dword of flags before it: a wrong bit width there would move every field that
// follows.
static_assert(offsetof(PM4CmdDrawIndexIndirectCountMulti, count) == 20);
static_assert(offsetof(PM4CmdDrawIndexIndirectCountMulti, stride) == 32);

struct PM4CmdDispatchDirect {
    PM4Header header;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 dispatch_initiator;
};
static_assert(sizeof(PM4CmdDispatchDirect) == 20);

// The graphics form; the compute queues read their own.
struct PM4CmdDispatchIndirect {
    PM4Header header;
    // Bytes from the SET_BASE address to three dwords, the dispatch sizes in x, y and z.
    u32 data_offset;
    u32 dispatch_initiator;
};
static_assert(sizeof(PM4CmdDispatchIndirect) == 12);

// Sets the address that the data_offset of later indirect draws and dispatches counts from, so it
// has to be handled before them.
struct PM4CmdSetBase {
    static constexpr u32 kDrawIndexIndirPatchTable = 1;

    PM4Header header;
    u32 base_index : 4;
    u32 : 28;
    u32 address0;
    u32 address1;

    // Base index bits 1-3 are a fatal assertion.
    VAddr Address() const;
};
static_assert(sizeof(PM4CmdSetBase) == 16);

// Skips the exec_count dwords behind this packet when the tested dword in memory is 0. The skipped
// part must end on a packet boundary, or parsing would resume inside a packet.
struct PM4CmdCondExec {
    PM4Header header;
    u32 bool_addr_lo; // bits 0-1 ignored
    u32 bool_addr_hi : 16;
    u32 : 12;
    u32 command : 4; // reserved when not 0
    u32 exec_count : 14; // dwords to skip
    u32 : 18;

    VAddr Address() const {
        // The cleared bits put the read on a dword boundary: 0x1003 becomes 0x1000.
        return Compose(bool_addr_hi, bool_addr_lo & ~3u);
    }
};
static_assert(sizeof(PM4CmdCondExec) == 16);

// INDIRECT_BUFFER and INDIRECT_BUFFER_CONST.
struct PM4CmdIndirectBuffer {
    PM4Header header;
    u32 ibase_lo;
    u32 ibase_hi : 16;
    u32 : 16;
    // A size of 0x100 covers 0x400 bytes; 20 bits limit one buffer to just under 4 MiB.
    u32 ib_size : 20; // dwords
    u32 : 12;

    VAddr Address() const {
        return Compose(ibase_hi, ibase_lo);
    }
};
static_assert(sizeof(PM4CmdIndirectBuffer) == 16);

struct PM4CmdWriteData {
    PM4Header header;
    u32 : 8;
    u32 dst_sel : 4; // 5 memory, 2 memory too
    u32 : 4;
    // When set, all payload dwords go to the same address instead of to successive ones.
    u32 wr_one_addr : 1;
    u32 : 3;
    u32 wr_confirm : 1;
    u32 : 11;
    u32 dst_addr_lo;
    u32 dst_addr_hi;

    VAddr Address() const {
        return Compose(dst_addr_hi, dst_addr_lo);
    }
    const u32* Payload() const {
        // Skips the header, the control dword and the two address dwords; the payload lies past
        // the end of the struct.
        return reinterpret_cast<const u32*>(this) + 4;
    }
    // Dwords of the payload (count minus two).
    u32 PayloadDwords() const {
        // Three of the count + 1 body dwords are control and address, so count 5 leaves 3 for the
        // payload. The test keeps a count of 0 or 1 from wrapping to a huge unsigned length.
        return header.Count() >= 2 ? header.Count() - 2 : 0;
    }
};
static_assert(sizeof(PM4CmdWriteData) == 16);

struct PM4CmdMemSemaphore {
    enum class Select : u32 {
        Signal = 6,
    };

    PM4Header header;
    u32 addr_lo; // bits 0-2 ignored
    u32 addr_hi : 8;
    u32 : 12;
    u32 signal_type : 1; // 1 write 1, 0 increment
    u32 : 8;
    u32 sem_sel : 3; // Signal; other values wait

    VAddr Address() const {
        // A semaphore is 8 bytes wide, so the low three bits are dropped: 0x100F becomes 0x1008.
        // With 8 upper bits the address has 40 bits.
        return Compose(addr_hi, addr_lo & ~7u);
    }
    bool IsSignal() const {
        return sem_sel == static_cast<u32>(Select::Signal);
    }
};
static_assert(sizeof(PM4CmdMemSemaphore) == 12);

// Holds the command stream until the polled value passes TestValue. mem_space decides whether the
// poll dwords are a memory address or a register index, so ask PollsMemory() before using
// Address() or Register().
struct PM4CmdWaitRegMem {
    enum class Function : u32 {
        Always = 0,
        LessThan = 1,
        LessThanEqual = 2,
        Equal = 3,
        NotEqual = 4,
        GreaterThanEqual = 5,
        GreaterThan = 6,
        Reserved = 7,
    };
    enum class MemSpace : u32 {
        Register = 0,
        Memory = 1,
    };

    PM4Header header;
    Function function : 3;
    u32 : 1;
    MemSpace mem_space : 1;
    u32 : 27;
    u32 poll_addr_lo;
    u32 poll_addr_hi;
    u32 reference;
    u32 mask;
    u32 poll_interval;

    VAddr Address() const {
        return Compose(poll_addr_hi, poll_addr_lo & ~3u);
    }
    u32 Register() const {
        return poll_addr_lo & 0xFFFF;
    }
    bool PollsMemory() const {
        return mem_space == MemSpace::Memory;
    }
    // Whether the polled value meets the wait; the reserved function is fatal.
    bool TestValue(u32 value) const;
};
static_assert(sizeof(PM4CmdWaitRegMem) == 28);
static_assert(offsetof(PM4CmdWaitRegMem, reference) == 16);

// Dword 1 of the event packets.
struct EventControl {
    // The enums in these bit fields have u32 as their underlying type, like the padding around
    // them; with mixed types some compilers would start a new storage unit and break the 4-byte
    // layout.
    EventType event_type : 6;
    u32 : 2;
    EventIndex event_index : 4;
    u32 : 20;
};
static_assert(sizeof(EventControl) == 4);

// Events without an address use a shorter packet of two dwords, and then address_lo and address_hi
// already overlap the next packet.
struct PM4CmdEventWrite {
    PM4Header header;
    EventControl event_cntl;
    u32 address_lo;
    u32 address_hi;

    // Only indices 1 to 3 carry an address; any other is a fatal assertion.
    VAddr Address() const;
};
static_assert(sizeof(PM4CmdEventWrite) == 16);

// Used by the graphics end-of-pipe packet; the int_sel of PM4CmdReleaseMem is one bit wider and
// stays a plain number.
enum class InterruptSelect : u32 {
    None = 0,
    IrqOnly = 1,
    IrqWhenWriteConfirm = 2,
};

// Decides what is written and how wide it is: Data32Low stores only the low dword of Data(),
// Data64 stores all 8 bytes, and GpuClock64 stores a clock value instead of Data().
enum class DataSelect : u32 {
    None = 0,
    Data32Low = 1,
    Data64 = 2,
    GpuClock64 = 3,
    PerfCounter = 4,
    GdsStore = 5, // compute releases only: GDS dwords copied to memory
};

struct PM4CmdEventWriteEop {
    PM4Header header;
    EventControl event_cntl;
    u32 address_lo;
    // Only the lower half of this dword is address. The interrupt and data selects share it, so
    // reading it whole would mix them into the address.
    u32 address_hi : 16;
    u32 : 8;
    InterruptSelect int_sel : 2;
    u32 : 3;
    DataSelect data_sel : 3;
    u32 data_lo;
    u32 data_hi;

    VAddr Address() const {
        return Compose(address_hi, address_lo);
    }
    u64 Data() const {
        return Compose(data_hi, data_lo);
    }
};
static_assert(sizeof(PM4CmdEventWriteEop) == 24);
static_assert(offsetof(PM4CmdEventWriteEop, data_lo) == 16);

struct PM4CmdEventWriteEos {
    enum class Command : u32 {
        GdsStore = 1,
        SignalFence = 2,
    };

    PM4Header header;
    EventControl event_cntl;
    u32 address_lo;
    u32 address_hi : 16;
    u32 : 13;
    Command command : 3;
    u32 data; // GdsStore: index bits 0-15, size bits 16-31

    VAddr Address() const {
        return Compose(address_hi, address_lo);
    }
    // GdsIndex and GdsSize make sense for the GdsStore command alone; for SignalFence the same
    // dword is the value to write. Data 0x00040010 means index 0x10 and size 4.
    u32 GdsIndex() const {
        return data & 0xFFFF;
    }
    u32 GdsSize() const {
        return data >> 16;
    }
};
static_assert(sizeof(PM4CmdEventWriteEos) == 20);

// RELEASE_MEM of the compute queues.
struct PM4CmdReleaseMem {
    PM4Header header;
    EventControl event_cntl;
    u32 : 24;
    u32 int_sel : 3;
    u32 : 2;
    DataSelect data_sel : 3;
    u32 address_lo;
    u32 address_hi;
    u32 data_lo;
    u32 data_hi;

    VAddr Address() const {
        return Compose(address_hi, address_lo);
    }
    u64 Data() const {
        return Compose(data_hi, data_lo);
    }
};
static_assert(sizeof(PM4CmdReleaseMem) == 28);
static_assert(offsetof(PM4CmdReleaseMem, address_lo) == 12);

struct PM4DmaData {
    enum class DstSel : u32 {
        Memory = 0,
        Gds = 1,
        MemoryUsingL2 = 3,
    };
    enum class SrcSel : u32 {
        Memory = 0,
        Gds = 1,
        Data = 2,
        MemoryUsingL2 = 3,
    };

    PM4Header header;
    u32 : 20;
    DstSel dst_sel : 2;
    u32 : 7;
    SrcSel src_sel : 2;
    u32 : 1;
    // src_sel decides the meaning: with Data this is the dword to fill with, and SrcAddress() must
    // not be used.
    u32 src_addr_lo_or_data;
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    // At most 0x1FFFFF bytes, one short of 2 MiB, so a larger transfer takes several packets.
    u32 num_bytes : 21;
    u32 : 6;
    u32 das : 1; // destination is a register; must be 0
    u32 : 4;

    VAddr SrcAddress() const {
        return Compose(src_addr_hi, src_addr_lo_or_data);
    }
    VAddr DstAddress() const {
        return Compose(dst_addr_hi, dst_addr_lo);
    }
};
static_assert(sizeof(PM4DmaData) == 28);

struct PM4CmdCopyData {
    PM4Header header;
    u32 src_sel : 4;
    u32 : 4;
    u32 dst_sel : 4;
    u32 : 4;
    // 0 copies one dword, 1 copies two.
    u32 count_sel : 1;
    u32 : 3;
    u32 wr_confirm : 1;
    u32 : 9;
    u32 engine_sel : 2;
    // src_sel and dst_sel decide whether these pairs are memory addresses or something else, such
    // as a register index, so they are left unjoined.
    u32 src_addr_lo;
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
};
static_assert(sizeof(PM4CmdCopyData) == 24);

enum class SourceSelect : u32 {
    BufferOffset = 0,
    VgtStrmoutBufferFilledSize = 1,
    SrcAddress = 2,
    None = 3,
};

struct PM4CmdStrmoutBufferUpdate {
    PM4Header header;
    // When set, the filled size of the selected buffer is also stored at the destination address.
    u32 update_memory : 1;
    SourceSelect source_select : 2;
    u32 : 5;
    u32 buffer_select : 2;
    u32 : 22;
    u32 dst_address_lo;
    u32 dst_address_hi;
    u32 src_address_lo;
    u32 src_address_hi;
};
static_assert(sizeof(PM4CmdStrmoutBufferUpdate) == 24);

struct PM4CmdRewind {
    PM4Header header;
    u32 : 31;
    // The command processor waits at this packet while the bit is 0. It is set in place once the
    // following commands are ready, so it must be read again from guest memory and not from a
    // copy.
    u32 valid : 1;
};
static_assert(sizeof(PM4CmdRewind) == 8);

struct PM4CmdConstRamWrite {
    PM4Header header;
    u32 offset : 16; // bytes into constant RAM
    u32 : 16;

    const u32* Data() const {
        return reinterpret_cast<const u32*>(this) + 2;
    }
    u32 NumDwords() const {
        // As in PM4CmdSetData, the dword before the data cancels the minus one in the count.
        return header.Count();
    }
};
static_assert(sizeof(PM4CmdConstRamWrite) == 8);

struct PM4CmdConstRamDump {
    PM4Header header;
    u32 offset : 16; // bytes into constant RAM
    u32 : 16;
    // In dwords, while offset is in bytes: 16 dwords from offset 0x40 cover bytes 0x40 to 0x7F.
    u32 num_dw : 15;
    u32 : 17;
    u32 addr_lo;
    u32 addr_hi;

    VAddr Address() const {
        return Compose(addr_hi, addr_lo);
    }
};
static_assert(sizeof(PM4CmdConstRamDump) == 20);

struct PM4CmdWaitOnDeCounterDiff {
    PM4Header header;
    // Limits how far the constant engine may run ahead of the draw engine, measured by their two
    // counters.
    u32 diff;
};
static_assert(sizeof(PM4CmdWaitOnDeCounterDiff) == 8);

} // namespace AmdGpu
