/*
 * Builds PM4 packets as raw dwords and checks the fields, addresses and sizes that the packet
 * structs read from them. Fixed-size packets go through a bit cast of a whole array, while the
 * variable-length write packet is overlaid on its dwords in place. Headers mostly come from the
 * Type3 builder, which the first test pins to literal values, so the later layouts rest on it. The
 * last test turns failed asserts into exceptions through a global flag and puts the flag back
 * afterwards.
 */
#include <array>
#include <bit>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace {

using namespace AmdGpu;

// Copies the dwords bit for bit into T, so fields are read exactly as the struct lays them out.
// The size check makes a struct that gains or loses a dword fail at compile time.
template <typename T, std::size_t N>
T Packet(const std::array<u32, N>& dwords) {
    static_assert(sizeof(T) == N * 4);
    return std::bit_cast<T>(dwords);
}

TEST(Pm4, Header) {
    // Type sits in bits 30-31, count from bit 16 and opcode in bits 8-15. A type-3 count is one
    // less than the body length, so count 0 means two words with the header.
    const PM4Header nop{0xC0001000};
    EXPECT_EQ(nop.Type(), 3u);
    EXPECT_EQ(nop.Count(), 0u);
    EXPECT_EQ(nop.Opcode(), PM4ItOpcode::Nop);
    EXPECT_EQ(nop.NumWords(), 2u);

    const PM4Header dispatch = PM4Header::Type3(PM4ItOpcode::DispatchDirect, 3, true);
    EXPECT_EQ(dispatch.raw, 0xC0031502u);
    EXPECT_TRUE(dispatch.ShaderTypeCompute());
    EXPECT_EQ(dispatch.NumWords(), 5u);

    // A type-2 header is a filler of one word with no body, so the count + 2 rule does not apply
    // to it.
    EXPECT_EQ(PM4Header{0x80000000}.NumWords(), 1u);
    const PM4Header type0{(0u << 30) | (3u << 16) | 0x1234};
    EXPECT_EQ(type0.BaseIndex(), 0x1234u);
    EXPECT_EQ(type0.Count(), 3u);
}

TEST(Pm4, OpcodeAndEventNames) {
    EXPECT_EQ(NameOf(PM4ItOpcode::Nop), "Nop");
    EXPECT_EQ(NameOf(PM4ItOpcode::DispatchIndirect), "DispatchIndirect");
    EXPECT_EQ(NameOf(PM4ItOpcode::SetUconfigReg), "SetUconfigReg");
    // An enumerator can exist and still have no name: NameOf gives an empty string for it, just as
    // for the bare values below.
    EXPECT_EQ(NameOf(PM4ItOpcode::WriteConstRam), "");
    EXPECT_EQ(NameOf(PM4ItOpcode::DrawIndexIndirectCountMulti), "");
    EXPECT_EQ(NameOf(PM4ItOpcode{0x14}), "");
    EXPECT_EQ(NameOf(PM4ItOpcode{0x7A}), "");
    EXPECT_EQ(NameOf(EventType::CacheFlushAndInvTsEvent), "CacheFlushAndInvTsEvent");
    EXPECT_EQ(NameOf(EventType::PixelPipeStatReset), "PixelPipeStatReset");
    EXPECT_EQ(NameOf(EventType{0x09}), "");
}

TEST(Pm4, EndOfPipeAndReleaseLayouts) {
    // The fourth dword is shared: address high 0x12 in its low bits, interrupt select 2 at bit 24,
    // data select 3 at bit 29. Address() must leave the selectors out to give 0x12'0000'1000.
    const auto eop = Packet<PM4CmdEventWriteEop>(std::array<u32, 6>{
        PM4Header::Type3(PM4ItOpcode::EventWriteEop, 4).raw, 0x14u | (5u << 8), 0x1000,
        0x12u | (2u << 24) | (3u << 29), 0xDEAD, 0xBEEF});
    EXPECT_EQ(eop.event_cntl.event_type, EventType::CacheFlushAndInvTsEvent);
    EXPECT_EQ(eop.event_cntl.event_index, EventIndex::EopReserved);
    EXPECT_EQ(eop.Address(), 0x12'0000'1000ull);
    EXPECT_EQ(eop.int_sel, InterruptSelect::IrqWhenWriteConfirm);
    EXPECT_EQ(eop.data_sel, DataSelect::GpuClock64);
    EXPECT_EQ(eop.Data(), 0xBEEF'0000'DEADull);

    // Here the selectors have a dword of their own, ahead of the address, unlike in the
    // end-of-pipe packet above.
    const auto release = Packet<PM4CmdReleaseMem>(std::array<u32, 7>{
        PM4Header::Type3(PM4ItOpcode::ReleaseMem, 5).raw, 0x28u, (1u << 24) | (2u << 29), 0x40,
        0x7, 1, 2});
    EXPECT_EQ(release.event_cntl.event_type, EventType::BottomOfPipeTs);
    EXPECT_EQ(release.int_sel, 1u);
    EXPECT_EQ(release.data_sel, DataSelect::Data64);
    EXPECT_EQ(release.Address(), 0x7'0000'0040ull);
    EXPECT_EQ(release.Data(), 0x2'0000'0001ull);

    // With the GDS store command the last dword is split in halves: 0x0004'0010 is index 0x10 and
    // size 4.
    const auto eos = Packet<PM4CmdEventWriteEos>(std::array<u32, 5>{
        PM4Header::Type3(PM4ItOpcode::EventWriteEos, 3).raw, 0x2F, 0x100, 0x1u | (1u << 29),
        0x0004'0010});
    EXPECT_EQ(eos.command, PM4CmdEventWriteEos::Command::GdsStore);
    EXPECT_EQ(eos.Address(), 0x1'0000'0100ull);
    EXPECT_EQ(eos.GdsIndex(), 0x10u);
    EXPECT_EQ(eos.GdsSize(), 4u);
}

TEST(Pm4, WaitDmaAndSemaphoreLayouts) {
    // The same dword serves as address or register. Address() clears the two low bits, 0x1003 to
    // 0x1000, while Register() returns 0x1003.
    const auto wait = Packet<PM4CmdWaitRegMem>(std::array<u32, 7>{
        PM4Header::Type3(PM4ItOpcode::WaitRegMem, 5).raw, 3u | (1u << 4), 0x1003, 0x2, 7, 0xFF,
        10});
    EXPECT_EQ(wait.function, PM4CmdWaitRegMem::Function::Equal);
    EXPECT_EQ(wait.mem_space, PM4CmdWaitRegMem::MemSpace::Memory);
    EXPECT_EQ(wait.Address(), 0x2'0000'1000ull);
    EXPECT_EQ(wait.Register(), 0x1003u);
    EXPECT_EQ(wait.reference, 7u);
    EXPECT_EQ(wait.mask, 0xFFu);

    // Source select 2 turns the source address dword into immediate data. The byte count of
    // 0x1FFFFF fills 21 bits, which shows that the flag at bit 27 stays out of it.
    const auto dma = Packet<PM4DmaData>(std::array<u32, 7>{
        PM4Header::Type3(PM4ItOpcode::DmaData, 5).raw, (1u << 20) | (2u << 29), 0xAAAA, 0, 0x500,
        0x3, 0x1FFFFFu | (1u << 27)});
    EXPECT_EQ(dma.dst_sel, PM4DmaData::DstSel::Gds);
    EXPECT_EQ(dma.src_sel, PM4DmaData::SrcSel::Data);
    EXPECT_EQ(dma.src_addr_lo_or_data, 0xAAAAu);
    EXPECT_EQ(dma.DstAddress(), 0x3'0000'0500ull);
    EXPECT_EQ(dma.num_bytes, 0x1FFFFFu);
    EXPECT_EQ(dma.das, 1u);

    // Address() clears three low bits here, so 0x1007 becomes 0x1000.
    const auto semaphore = Packet<PM4CmdMemSemaphore>(std::array<u32, 3>{
        PM4Header::Type3(PM4ItOpcode::MemSemaphore, 1).raw, 0x1007, 0x12u | (1u << 20) | (6u << 29)});
    EXPECT_EQ(semaphore.Address(), 0x12'0000'1000ull);
    EXPECT_EQ(semaphore.signal_type, 1u);
    EXPECT_TRUE(semaphore.IsSignal());

    const auto count_multi = Packet<PM4CmdDrawIndexIndirectCountMulti>(std::array<u32, 9>{
        PM4Header::Type3(PM4ItOpcode::DrawIndexIndirectCountMulti, 7).raw, 0x40, 0x10, 0x11,
        1u << 30, 8, 0x100, 0x2, 20});
    EXPECT_EQ(count_multi.start_inst_loc, 0x11u);
    EXPECT_EQ(count_multi.count_indirect_enable, 1u);
    EXPECT_EQ(count_multi.CountAddress(), 0x2'0000'0100ull);
    EXPECT_EQ(count_multi.stride, 20u);
}

TEST(Pm4, WriteDataPayload) {
    // Count 5 means six body dwords; control and the two address dwords take three, leaving a
    // payload of three.
    const std::array<u32, 7> dwords{PM4Header::Type3(PM4ItOpcode::WriteData, 5).raw,
                                    (5u << 8) | (1u << 16), 0x2000, 0x1, 11, 22, 33};
    const auto* packet = reinterpret_cast<const PM4CmdWriteData*>(dwords.data());
    EXPECT_EQ(packet->dst_sel, 5u);
    EXPECT_EQ(packet->wr_one_addr, 1u);
    EXPECT_EQ(packet->Address(), 0x1'0000'2000ull);
    // ASSERT rather than EXPECT: a wrong size ends the test before the payload is indexed.
    ASSERT_EQ(packet->PayloadDwords(), 3u);
    EXPECT_EQ(packet->Payload()[2], 33u);
}

TEST(Pm4, AddressesOutsideTheirFormsStop) {
    // Only the low 16 bits of the high dword belong to the address, so 0xFFFF0012 contributes
    // 0x12.
    const auto set_base = Packet<PM4CmdSetBase>(std::array<u32, 4>{
        PM4Header::Type3(PM4ItOpcode::SetBase, 2).raw, 1, 0x1000, 0xFFFF0012});
    EXPECT_EQ(set_base.Address(), 0x12'0000'1000ull);
    auto bad_base = set_base;
    bad_base.base_index = 2;

    auto event = Packet<PM4CmdEventWrite>(std::array<u32, 4>{
        PM4Header::Type3(PM4ItOpcode::EventWrite, 2).raw, 0x15u | (1u << 8), 0x80, 0x1});
    EXPECT_EQ(event.Address(), 0x1'0000'0080ull);
    auto no_address = event;
    no_address.event_cntl.event_index = EventIndex::CsVsPsPartialFlush;

    // The flag is global, so it is reset for later tests. EXPECT_THROW does not return on failure,
    // so the reset is still reached.
    quarn_assert_throws = true;
    EXPECT_THROW(bad_base.Address(), std::runtime_error);
    EXPECT_THROW(no_address.Address(), std::runtime_error);
    quarn_assert_throws = false;
}

} // namespace
