/*
 * Gives log lines the names of packet opcodes and events, and holds the packet methods that can
 * stop on an assertion. Both name tables go through one linear search that answers an empty view
 * for a missing key, so a caller can still log a packet it does not know. The two address methods
 * first check the packet field that decides whether their address can be used, then join two
 * dwords with Compose. TestValue masks a polled value and compares it with the packet's reference.
 * Nothing here keeps state between calls.
 */
#include "video_core/amdgpu/pm4_cmds.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/assert.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;
// Opcodes that log lines name; the constant-engine opcodes above them print no name.
constexpr std::pair<PM4ItOpcode, std::string_view> kOpcodeNames[]{
    {Op::Nop, "Nop"},
    {Op::SetBase, "SetBase"},
    {Op::ClearState, "ClearState"},
    {Op::IndexBufferSize, "IndexBufferSize"},
    {Op::DispatchDirect, "DispatchDirect"},
    {Op::DispatchIndirect, "DispatchIndirect"},
    {Op::AtomicGds, "AtomicGds"},
    {Op::Atomic, "Atomic"},
    {Op::OcclusionQuery, "OcclusionQuery"},
    {Op::SetPredication, "SetPredication"},
    {Op::RegRmw, "RegRmw"},
    {Op::CondExec, "CondExec"},
    {Op::PredExec, "PredExec"},
    {Op::DrawIndirect, "DrawIndirect"},
    {Op::DrawIndexIndirect, "DrawIndexIndirect"},
    {Op::IndexBase, "IndexBase"},
    {Op::DrawIndex2, "DrawIndex2"},
    {Op::ContextControl, "ContextControl"},
    {Op::IndexType, "IndexType"},
    {Op::DrawIndirectMulti, "DrawIndirectMulti"},
    {Op::DrawIndexAuto, "DrawIndexAuto"},
    {Op::NumInstances, "NumInstances"},
    {Op::DrawIndexMultiAuto, "DrawIndexMultiAuto"},
    {Op::IndirectBufferConst, "IndirectBufferConst"},
    {Op::StrmoutBufferUpdate, "StrmoutBufferUpdate"},
    {Op::DrawIndexOffset2, "DrawIndexOffset2"},
    {Op::WriteData, "WriteData"},
    {Op::DrawIndexIndirectMulti, "DrawIndexIndirectMulti"},
    {Op::MemSemaphore, "MemSemaphore"},
    {Op::WaitRegMem, "WaitRegMem"},
    {Op::IndirectBuffer, "IndirectBuffer"},
    {Op::CopyData, "CopyData"},
    {Op::CommandProcessorDma, "CommandProcessorDma"},
    {Op::PfpSyncMe, "PfpSyncMe"},
    {Op::SurfaceSync, "SurfaceSync"},
    {Op::CondWrite, "CondWrite"},
    {Op::EventWrite, "EventWrite"},
    {Op::EventWriteEop, "EventWriteEop"},
    {Op::EventWriteEos, "EventWriteEos"},
    {Op::ReleaseMem, "ReleaseMem"},
    {Op::PreambleCntl, "PreambleCntl"},
    {Op::DmaData, "DmaData"},
    {Op::ContextRegRmw, "ContextRegRmw"},
    {Op::AcquireMem, "AcquireMem"},
    {Op::Rewind, "Rewind"},
    {Op::LoadShReg, "LoadShReg"},
    {Op::LoadConfigReg, "LoadConfigReg"},
    {Op::LoadContextReg, "LoadContextReg"},
    {Op::SetConfigReg, "SetConfigReg"},
    {Op::SetContextReg, "SetContextReg"},
    {Op::SetContextRegIndirect, "SetContextRegIndirect"},
    {Op::SetShReg, "SetShReg"},
    {Op::SetShRegOffset, "SetShRegOffset"},
    {Op::SetQueueReg, "SetQueueReg"},
    {Op::SetUconfigReg, "SetUconfigReg"},
};

using Ev = EventType;
// The entries follow the numeric order of the enum, but the search does not rely on it. An
// enumerator left out of this table still compiles and just logs as an empty name.
constexpr std::pair<EventType, std::string_view> kEventNames[]{
    {Ev::SampleStreamoutStats1, "SampleStreamoutStats1"},
    {Ev::SampleStreamoutStats2, "SampleStreamoutStats2"},
    {Ev::SampleStreamoutStats3, "SampleStreamoutStats3"},
    {Ev::CacheFlushTs, "CacheFlushTs"},
    {Ev::ContextDone, "ContextDone"},
    {Ev::CacheFlush, "CacheFlush"},
    {Ev::CsPartialFlush, "CsPartialFlush"},
    {Ev::VgtStreamoutSync, "VgtStreamoutSync"},
    {Ev::VgtStreamoutReset, "VgtStreamoutReset"},
    {Ev::EndOfPipeIncrDe, "EndOfPipeIncrDe"},
    {Ev::EndOfPipeIbEnd, "EndOfPipeIbEnd"},
    {Ev::RstPixCnt, "RstPixCnt"},
    {Ev::VsPartialFlush, "VsPartialFlush"},
    {Ev::PsPartialFlush, "PsPartialFlush"},
    {Ev::FlushHsOutput, "FlushHsOutput"},
    {Ev::FlushLsOutput, "FlushLsOutput"},
    {Ev::CacheFlushAndInvTsEvent, "CacheFlushAndInvTsEvent"},
    {Ev::ZpassDone, "ZpassDone"},
    {Ev::CacheFlushAndInvEvent, "CacheFlushAndInvEvent"},
    {Ev::PerfcounterStart, "PerfcounterStart"},
    {Ev::PerfcounterStop, "PerfcounterStop"},
    {Ev::PipelineStatStart, "PipelineStatStart"},
    {Ev::PipelineStatStop, "PipelineStatStop"},
    {Ev::PerfcounterSample, "PerfcounterSample"},
    {Ev::FlushEsOutput, "FlushEsOutput"},
    {Ev::FlushGsOutput, "FlushGsOutput"},
    {Ev::SamplePipelineStat, "SamplePipelineStat"},
    {Ev::SoVgtStreamoutFlush, "SoVgtStreamoutFlush"},
    {Ev::SampleStreamoutStats, "SampleStreamoutStats"},
    {Ev::ResetVtxCnt, "ResetVtxCnt"},
    {Ev::VgtFlush, "VgtFlush"},
    {Ev::ScSendDbVpz, "ScSendDbVpz"},
    {Ev::BottomOfPipeTs, "BottomOfPipeTs"},
    {Ev::DbCacheFlushAndInv, "DbCacheFlushAndInv"},
    {Ev::FlushAndInvDbDataTs, "FlushAndInvDbDataTs"},
    {Ev::FlushAndInvDbMeta, "FlushAndInvDbMeta"},
    {Ev::FlushAndInvCbDataTs, "FlushAndInvCbDataTs"},
    {Ev::FlushAndInvCbMeta, "FlushAndInvCbMeta"},
    {Ev::CsDone, "CsDone"},
    {Ev::PsDone, "PsDone"},
    {Ev::FlushAndInvCbPixelData, "FlushAndInvCbPixelData"},
    {Ev::ThreadTraceStart, "ThreadTraceStart"},
    {Ev::ThreadTraceStop, "ThreadTraceStop"},
    {Ev::ThreadTraceFlush, "ThreadTraceFlush"},
    {Ev::ThreadTraceFinish, "ThreadTraceFinish"},
    {Ev::PixelPipeStatControl, "PixelPipeStatControl"},
    {Ev::PixelPipeStatDump, "PixelPipeStatDump"},
    {Ev::PixelPipeStatReset, "PixelPipeStatReset"},
};

// N is deduced from the array, so no separate length can go out of step with a table. Key is
// deduced from both arguments, so an event type cannot be looked up among the opcodes.
template <typename Key, std::size_t N>
std::string_view Lookup(const std::pair<Key, std::string_view> (&table)[N], Key key) {
    // The first match wins, so a second entry with the same key would never be found.
    const auto* found = std::find_if(std::begin(table), std::end(table),
                                     [key](const auto& entry) { return entry.first == key; });
    // The default view has a null data pointer and length 0; test it with empty() and do not hand
    // data() to a C string function. Found names point at string literals and stay valid for the
    // whole program.
    return found != std::end(table) ? found->second : std::string_view{};
}

} // namespace

std::string_view NameOf(PM4ItOpcode opcode) {
    // PM4Header::Opcode casts any 8 bits to the enum, so a value without an enumerator, such as
    // 0x14, can arrive here.
    return Lookup(kOpcodeNames, opcode);
}

std::string_view NameOf(EventType type) {
    // The event field of a packet has 6 bits; 0x09, for one, has no entry and comes back empty.
    return Lookup(kEventNames, type);
}

VAddr PM4CmdSetBase::Address() const {
    // Of the sixteen values of the field, 0 and 1 pass and 2 to 15 stop here.
    ASSERT((base_index & 0xE) == 0);
    // Only bits 0-15 of address1 reach the address. With address1 0xABCD0012 and address0
    // 0x34560000 the result is 0x1234560000.
    return Compose(address1 & 0xFFFF, address0);
}

VAddr PM4CmdEventWrite::Address() const {
    const EventIndex index = event_cntl.event_index;
    // The range test relies on the three accepted indices being numbered 1, 2 and 3 without a gap.
    // Callers must look at the index first: a partial flush, index 4, stops here.
    ASSERT(index >= EventIndex::ZpassDone && index <= EventIndex::SampleStreamoutStatSx);
    return Compose(address_hi, address_lo);
}

bool PM4CmdWaitRegMem::TestValue(u32 value) const {
    // The mask applies to the polled value alone. With mask 0xFF the value 0x1234 is compared as
    // 0x34, so a reference with bits outside the mask can never be equal.
    const u32 masked = value & mask;
    switch (function) {
    case Function::Always:
        return true;
    case Function::LessThan:
        // Both sides are u32, so 0xFFFFFFFF counts as the largest value and not as -1.
        return masked < reference;
    case Function::LessThanEqual:
        return masked <= reference;
    case Function::Equal:
        return masked == reference;
    case Function::NotEqual:
        return masked != reference;
    case Function::GreaterThanEqual:
        return masked >= reference;
    case Function::GreaterThan:
        return masked > reference;
    case Function::Reserved:
        break;
    }
    // Only the Reserved case gets here, since the other seven values of the 3-bit field return.
    UNREACHABLE();
}

} // namespace AmdGpu
