/*
 * Each test records a short IR program through a lambda, turns it into SPIR-V, checks that the
 * module is valid, and then either runs it or inspects its text. For the running tests, `Prepare`
 * has to come first, because it sets up the stage, the resources and the collected shader info
 * that emission depends on. `Compare` then emits once and replays the module and the same IR over
 * a list of memory images. Inputs and results share one buffer, so a test describes its whole
 * behaviour as slots of eight words. The second fixture reuses this setup but mostly matches
 * patterns in the disassembly, for properties that results alone cannot show.
 */
#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "compute_runner.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_program.h"

// Shared memory, atomics, barriers and lane operations: IR programs emitted
// whole, run on lavapipe in one subgroup of eight lanes and compared word for
// word with the IR evaluator run on the same program and the same memory.
namespace Shader::Backend::SPIRV {
namespace {

using IR::IREmitter;
using IR::U1;
using IR::U32;
using IR::U64;
using IR::IrTest::FailureText;
using SpirvTest::StorageBuffer;
using SpirvTest::TestProgram;

// lavapipe's subgroup width; one workgroup is one subgroup.
constexpr u32 kWidth = 8;
// Where the evaluator places the buffer; any address does.
constexpr u64 kEvalBase = 0x10000;

using Words = std::vector<u32>;

// A program body over per-lane words of the one buffer. Slot k of lane l is
// buffer word k * 8 + l: `In` reads it (an atomic OR of 0, the buffer's only
// access kind), `Out` writes it (an atomic exchange).
struct Io {
    // Held by reference, so an Io must not outlive the emitter; `Build` keeps both on its stack
    // while the body runs.
    IREmitter& ir;
    U32 lane;

    // This is an element index, not a byte address: slot 2 in lane 3 gives 2 * 8 + 3 = 19.
    U32 Index(u32 slot) const {
        return ir.IAdd(lane, ir.Imm32(slot * kWidth));
    }
    // Each call emits another atomic, so the value is the word at that point of the program. An
    // input that the program later overwrites has to be read before the `Out` to the same slot.
    U32 In(u32 slot) const {
        return U32{ir.BufferAtomicOr(ir.Imm32(0u), Index(slot), ir.Imm32(0u), {})};
    }
    // The old word that the exchange returns is dropped.
    void Out(u32 slot, const U32& value) const {
        static_cast<void>(ir.BufferAtomicSwap(ir.Imm32(0u), Index(slot), value, {}));
    }
};
using Body = std::function<void(IREmitter& ir, const Io& io)>;

// A program of one block: the lane's index, then the body.
void Build(TestProgram& test, const Body& body) {
    IR::Block* block = test.NewBlock();
    IREmitter ir{*block};
    // The lane index is emitted ahead of the body, so its definition precedes every use the body
    // makes of it.
    const Io io{ir, ir.LaneId()};
    body(ir, io);
    test.AddBlock(block);
    test.Node(TestProgram::NodeType::Return);
}

// The buffer the programs read and write, at binding 0.
BufferResource IoBuffer() {
    BufferResource resource;
    resource.inline_dwords = {0x1000, 0, 1024, 0};
    // Both types are declared because the float minimum, maximum and compare-exchange tests use
    // this same binding as the integer ones.
    resource.access_types = static_cast<u32>(IR::Type::U32) | static_cast<u32>(IR::Type::F32);
    // Even a program that merely reads its inputs does so with atomics, so the buffer must be
    // writable.
    resource.written = 1;
    return resource;
}

// The helpers are static and keep nothing between tests; the profile and the instance come from
// the suite. The evaluator's memory is shared by the process, and `RunEvaluator` resets it on each
// run.
class EmitAtomicLaneTest : public SpirvTest::LavapipeSuite {
protected:
    void SetUp() override {
        // The slot layout, the execution mask and the lane arithmetic of the bodies all assume
        // eight lanes. A fatal failure in SetUp keeps the test body from running at another width.
        ASSERT_EQ(profile.subgroup_size, kWidth);
    }

    // A compute program of one subgroup with the io buffer and shared memory.
    static void Prepare(TestProgram& test, const Body& body, u32 lds_bytes = 512) {
        // The workgroup is exactly as wide as the subgroup, so a workgroup barrier synchronises
        // the same eight lanes that the lane operations see. The default 512 bytes of shared
        // memory are ample: the programs here touch nothing beyond byte 127.
        test.runtime_info.hw_info.compute.workgroup_size = {kWidth, 1, 1};
        test.runtime_info.hw_info.compute.lds_bytes = lds_bytes;
        test.info.buffers.push_back(IoBuffer());
        Build(test, body);
        // With a single block, program order and post order are the same list; a body that created
        // more blocks would need a real traversal here.
        test.program.post_order_blocks = test.program.blocks;
        // This runs after the body has been recorded, so that the collected info covers the body's
        // instructions. Resources that a test adds itself, such as images, must be pushed before
        // `Prepare` for the same reason.
        Optimization::CollectShaderInfoPass(test.program, profile);
    }

    static std::vector<u32> Emit(TestProgram& test) {
        // Fresh bindings for each emission start the numbering over, which keeps the io buffer at
        // the binding that the runners use.
        Bindings bindings;
        std::vector<u32> words = EmitSPIRV(profile, test.runtime_info, test.program, bindings);
        // The validator's message is compared with an empty string, so a failure prints the
        // message. The check is not fatal and the words are returned either way.
        EXPECT_EQ(SpirvTest::Validate(words), "");
        return words;
    }

    // The buffer after the GPU ran the program on `memory`.
    static Words RunGpu(const std::vector<u32>& spirv, const Words& memory) {
        // A new buffer for each run, sized in bytes, so one memory image cannot leak into the
        // next.
        StorageBuffer buffer{*instance, memory.size() * 4};
        std::ranges::copy(memory, buffer.As<u32>().begin());
        const StorageBuffer* buffers[]{&buffer};
        SpirvTest::RunCompute(*instance, spirv, buffers, 1);
        const auto data = buffer.As<u32>();
        // The words are copied out, because the buffer is destroyed when the function returns.
        return {data.begin(), data.end()};
    }

    // The buffer after the evaluator ran the program on `memory`, lanes of
    // one subgroup.
    static Words RunEvaluator(const TestProgram& test, const Words& memory) {
        // The model is a shared object, so words and bases from an earlier run are cleared before
        // this image is loaded.
        GcnTestEval::MemoryModel& model = GcnTestEval::Memory();
        model.Clear();
        model.binding_bases[0] = kEvalBase;
        for (u32 i = 0; i < memory.size(); ++i) {
            model.Write32(kEvalBase + 4 * i, memory[i]);
        }
        GcnTestEval::Wave wave;
        wave.subgroup_size = kWidth;
        // Eight lanes give (1 << 8) - 1 = 0xFF, so every lane of the subgroup is active.
        wave.SetExecMask((u64{1} << kWidth) - 1);
        // This interprets the same program object that was emitted, so emission has to leave the
        // IR in a state that can still be evaluated.
        GcnTestEval::RunProgram(wave, test.program);
        Words out(memory.size());
        for (u32 i = 0; i < memory.size(); ++i) {
            out[i] = model.Read32(kEvalBase + 4 * i);
        }
        return out;
    }

    // Runs the program on each memory image on both and compares the
    // buffers, except the words of the slots in `ignored`.
    static void Compare(TestProgram& test, const std::vector<Words>& memories,
                        const std::vector<u32>& ignored = {}) {
        // The module does not depend on the memory contents, so one emission serves all the
        // images.
        const std::vector<u32> spirv = Emit(test);
        for (const Words& memory : memories) {
            Words gpu = RunGpu(spirv, memory);
            Words eval = RunEvaluator(test, memory);
            // Ignored slots are zeroed on both sides and therefore compare equal. Each listed slot
            // must lie inside the image, as the fill does not check the size.
            for (const u32 slot : ignored) {
                std::fill_n(gpu.begin() + slot * kWidth, kWidth, 0);
                std::fill_n(eval.begin() + slot * kWidth, kWidth, 0);
            }
            u32 mismatches = 0;
            // All the words are compared, inputs included, so a store that lands in the wrong slot
            // can show up too. Reporting stops after eight differences in one image to keep a
            // systematic failure readable.
            for (u32 i = 0; i < memory.size() && mismatches < 8; ++i) {
                if (gpu[i] != eval[i]) {
                    ADD_FAILURE() << fmt::format("slot {} lane {}: {:#x}, expected {:#x}",
                                                 i / kWidth, i % kWidth, gpu[i], eval[i]);
                    ++mismatches;
                }
            }
        }
    }

    // Memory images of `slots` slots: the first ones from the rows of
    // `edges` (one word per slot and lane), then random ones.
    static std::vector<Words> Memories(u32 slots, const std::vector<Words>& edges, u32 random,
                                       const std::function<u32(std::mt19937&)>& draw) {
        std::vector<Words> memories = edges;
        for (Words& memory : memories) {
            // Missing slots are padded with zeros: a 16-word edge row used with six slots fills
            // slots 0 and 1 and leaves 2 to 5 zero. A row longer than the requested size would be
            // cut.
            memory.resize(slots * kWidth);
        }
        // The fixed seed repeats the same generator sequence on every call, so a failing image can
        // be reproduced.
        std::mt19937 rng{0xA70};
        for (u32 i = 0; i < random; ++i) {
            Words memory(slots * kWidth);
            // The output slots are filled as well, so a result that is never stored leaves a
            // random word behind rather than a plausible zero.
            for (u32& word : memory) {
                word = draw(rng);
            }
            memories.push_back(std::move(memory));
        }
        return memories;
    }
};

u32 RandomWord(std::mt19937& rng) {
    // The generator's result type may be wider than 32 bits, though its values are not.
    return static_cast<u32>(rng());
}

// Slot 0 of each lane the old values, slot 1 the wraps: below, at and above
// the wrap, zero, and the extremes.
const std::vector<Words> kWrapEdges{
    {4, 5, 6, 0, 0, 0xFFFFFFFF, 0xFFFFFFFE, 7,   5, 5, 5, 5, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    {0, 1, 2, 3, 0xFFFFFFFF, 0x80000000, 1, 9,   0, 0, 0, 3, 0xFFFFFFFE, 0x80000000, 0xFFFFFFFF, 9},
};

u32 SmallWord(std::mt19937& rng) {
    // Values from 0 to 7 make an old value meet, exceed or fall short of its wrap often; full
    // random words would almost never be equal.
    return rng() % 8;
}

// --- Shared memory and barriers.

TEST_F(EmitAtomicLaneTest, SharedMemoryAcrossLanesWithBarriers) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        // Gives the byte address of another lane's element, wrapping round the subgroup: lane 6
        // with `by` 3 becomes (6 + 3) & 7 = 1, which is byte 4 past the base.
        const auto rotated = [&](u32 by, u32 base) {
            const U32 lane = ir.BitwiseAnd(ir.IAdd(io.lane, ir.Imm32(by)), ir.Imm32(kWidth - 1));
            return ir.IAdd(ir.ShiftLeftLogical(lane, ir.Imm32(2u)), ir.Imm32(base));
        };
        const U32 own = ir.ShiftLeftLogical(io.lane, ir.Imm32(2u));
        ir.WriteShared(32, io.In(0), own);
        // All the lanes must have written before any of them reads a neighbour's element; without
        // the barrier the load could see the old contents.
        ir.Barrier(false);
        const U32 neighbour = U32{ir.LoadShared(32, false, rotated(3, 0))};
        // The second round uses bytes 64 to 95, clear of the first round's 0 to 31, so both sets
        // stay readable to the end.
        ir.WriteShared(32, ir.IAdd(neighbour, io.In(1)), ir.IAdd(own, ir.Imm32(64u)));
        ir.Barrier(true);
        io.Out(2, neighbour);
        // Lane l reads the element of lane l + 5, which holds slot 0 of lane l + 5 + 3, that is l
        // itself, plus slot 1 of lane l + 5. The result thus depends on both exchanges having
        // worked.
        io.Out(3, U32{ir.LoadShared(32, false, rotated(5, 64))});
        // The low address bits are dropped: byte 4l + 2 reads element l.
        io.Out(4, U32{ir.LoadShared(32, false, ir.IAdd(own, ir.Imm32(2u)))});
        // No access follows these two barriers, so no compared word depends on them; they are here
        // to be emitted, validated and executed.
        ir.WorkgroupMemoryBarrier();
        ir.DeviceMemoryBarrier();
    });
    Compare(test, Memories(5, {}, 8, RandomWord));
}

TEST_F(EmitAtomicLaneTest, MixedWidthSharedViewsAlias) {
    // Views of different widths can share the same workgroup bytes only with an explicit layout,
    // so the test has no meaning on a device without one.
    if (!profile.support_workgroup_explicit_layout_16bit) {
        GTEST_SKIP() << "the device has no explicit workgroup layout";
    }
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        const U32 own = ir.ShiftLeftLogical(io.lane, ir.Imm32(3u));
        // Slot 0 becomes the low word and slot 1 the high word of the element.
        const U64 pair = ir.PackUint2x32(ir.CompositeConstruct(io.In(0), io.In(1)));
        ir.WriteShared(64, pair, own);
        ir.Barrier(false);
        // The halves of the neighbour's 64-bit word as 32 and 16 bits.
        const U32 next = ir.ShiftLeftLogical(
            ir.BitwiseAnd(ir.IAdd(io.lane, ir.Imm32(1u)), ir.Imm32(kWidth - 1)), ir.Imm32(3u));
        // Offset 4 is the neighbour's high word and offset 6 the top half of that word. If lane 1
        // holds 0xAABBCCDD in slot 1, lane 0 gets 0xAABBCCDD here and 0x0000AABB in the next slot.
        io.Out(2, U32{ir.LoadShared(32, false, ir.IAdd(next, ir.Imm32(4u)))});
        io.Out(3, ir.UConvert(32, ir.LoadShared(16, false, ir.IAdd(next, ir.Imm32(6u)))));
    });
    Compare(test, Memories(4, {}, 4, RandomWord));
}

// --- Increments and decrements wrap as the hardware's do.

TEST_F(EmitAtomicLaneTest, SharedIncrementAndDecrementWrapAtTheOperand) {
    // An increment gives 0 once the old value has reached the operand; a decrement gives the
    // operand when the old value is 0 or above it. With wrap 5, old values 4, 5, 6 and 0 increment
    // to 5, 0, 0 and 1, and decrement to 3, 4, 5 and 5.
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        const U32 own = ir.ShiftLeftLogical(io.lane, ir.Imm32(2u));
        // The decrement works on its own copy, 64 bytes further on, so it starts from the same old
        // value and not from the incremented one. Each lane touches its own elements alone, so no
        // barrier is needed.
        const U32 own_dec = ir.IAdd(own, ir.Imm32(64u));
        ir.WriteShared(32, io.In(0), own);
        ir.WriteShared(32, io.In(0), own_dec);
        io.Out(2, ir.SharedAtomicInc<U32>(own, io.In(1), false));
        io.Out(3, ir.SharedAtomicDec<U32>(own_dec, io.In(1), false));
        io.Out(4, U32{ir.LoadShared(32, false, own)});
        io.Out(5, U32{ir.LoadShared(32, false, own_dec)});
    });
    Compare(test, Memories(6, kWrapEdges, 8, SmallWord));
}

// Every lane increments one element: the compare-exchange loop must let
// each increment land once, wrapping on the way. What the contended atomics
// return is not compared: lavapipe returns 0 to the invocations that left
// the loop before the last one did (the values of a loop are lost for
// invocations that left it early), which the uncontended tests do not meet.
TEST_F(EmitAtomicLaneTest, ContendedSharedIncrementsAndDecrementsWrap) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        // Start and wrap are taken from lane 0, so all the lanes store the same start value and
        // apply the same operand. The racing stores are then harmless, and the final value does
        // not depend on the order of the lanes.
        const U32 start = U32{ir.ReadLane(io.In(0), ir.Imm32(0u))};
        const U32 wrap = U32{ir.ReadLane(io.In(1), ir.Imm32(0u))};
        ir.WriteShared(32, start, ir.Imm32(0u));
        ir.WriteShared(32, start, ir.Imm32(4u));
        // Without this barrier a late initial store could erase increments that other lanes had
        // already made.
        ir.Barrier(false);
        io.Out(2, ir.SharedAtomicInc<U32>(ir.Imm32(0u), wrap, false));
        io.Out(3, ir.SharedAtomicDec<U32>(ir.Imm32(4u), wrap, false));
        // The loads below have to see all eight updates. From 4 with wrap 5, the increments go 5,
        // 0, 1, 2, 3, 4, 5, 0 and end at 0; the decrements go 3, 2, 1, 0, 5, 4, 3, 2 and end at 2.
        ir.Barrier(false);
        io.Out(4, U32{ir.LoadShared(32, false, ir.Imm32(0u))});
        io.Out(5, U32{ir.LoadShared(32, false, ir.Imm32(4u))});
    });
    Compare(test, Memories(6, kWrapEdges, 8, SmallWord), {2, 3});
}

TEST_F(EmitAtomicLaneTest, SixtyFourBitSharedIncrementsWrap) {
    if (!profile.support_shared_int64_atomics) {
        GTEST_SKIP() << "the device has no 64-bit shared atomics";
    }
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        const U32 own = ir.ShiftLeftLogical(io.lane, ir.Imm32(3u));
        // Eight elements of eight bytes fill bytes 0 to 63, so the decremented copies begin right
        // after them.
        const U32 own_dec = ir.IAdd(own, ir.Imm32(64u));
        // The old value has a high word; the wrap is the slot's word with
        // the same high word.
        const U64 old = ir.PackUint2x32(ir.CompositeConstruct(io.In(0), ir.Imm32(1u)));
        const U64 wrap = ir.PackUint2x32(ir.CompositeConstruct(io.In(1), ir.Imm32(1u)));
        ir.WriteShared(64, old, own);
        ir.WriteShared(64, old, own_dec);
        const auto word = [&](const U64& value, u32 index) {
            return U32{ir.CompositeExtract(ir.UnpackUint2x32(value), index)};
        };
        io.Out(2, word(ir.SharedAtomicInc<U64>(own, wrap, false), 0));
        io.Out(3, word(ir.SharedAtomicDec<U64>(own_dec, wrap, false), 0));
        io.Out(4, word(U64{ir.LoadShared(64, false, own)}, 0));
        // The high word is stored here because a decrement can borrow from it: 0x1_00000000 with
        // wrap 0x1_00000005 becomes 0x0_FFFFFFFF. An atomic that handled just the low half would
        // keep the 1.
        io.Out(5, word(U64{ir.LoadShared(64, false, own_dec)}, 1));
    });
    Compare(test, Memories(6, kWrapEdges, 4, SmallWord));
}

TEST_F(EmitAtomicLaneTest, BufferIncrementAndDecrementWrapAtTheOperand) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        const U32 wrap = io.In(1);
        // The atomics update slots 0 and 2 in place, so the new values are compared there, while
        // slots 3 and 4 receive the old ones.
        io.Out(3, U32{ir.BufferAtomicInc(ir.Imm32(0u), io.Index(0), wrap, {})});
        io.Out(4, U32{ir.BufferAtomicDec(ir.Imm32(0u), io.Index(2), wrap, {})});
    });
    // The edge rows cover slots 0 and 1 and would leave slot 2 zero, so the loop below gives the
    // decrements the same starting values.
    std::vector<Words> memories = Memories(5, kWrapEdges, 8, SmallWord);
    for (Words& memory : memories) {
        // The decremented elements start as the incremented ones.
        std::copy_n(memory.begin(), kWidth, memory.begin() + 2 * kWidth);
    }
    Compare(test, memories);
}

TEST_F(EmitAtomicLaneTest, ContendedBufferIncrementsWrap) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        // The wrap lies in slot 1, which neither atomic touches. In the first edge row word 0 goes
        // from 4 to 0 after eight increments with wrap 5; word 2 starts at 6, above the wrap, so
        // it drops to 5 first and ends at 4.
        const U32 wrap = U32{ir.ReadLane(io.In(1), ir.Imm32(0u))};
        // Word 0 and word 2 of the buffer: lane 0's slot 0 and lane 2's.
        io.Out(3, U32{ir.BufferAtomicInc(ir.Imm32(0u), ir.Imm32(0u), wrap, {})});
        io.Out(4, U32{ir.BufferAtomicDec(ir.Imm32(0u), ir.Imm32(2u), wrap, {})});
    });
    // The final values are still checked, since words 0 and 2 belong to slot 0; just the returned
    // old values are left out.
    Compare(test, Memories(5, kWrapEdges, 8, SmallWord), {3, 4});
}

// --- The other atomics, each lane on its own element.

TEST_F(EmitAtomicLaneTest, BufferAndSharedAtomicsMatchTheHardware) {
    using Op = std::function<U32(IREmitter&, const Io&, const U32& data, const U32& compare)>;
    // Wraps an emitter method as an Op that works directly on slot 0 and returns the old value,
    // which the caller stores in slot 3.
    const auto buffer = [](auto method) -> Op {
        return [method](IREmitter& ir, const Io& io, const U32& data, const U32&) {
            return U32{(ir.*method)(ir.Imm32(0u), io.Index(0), data, IR::BufferInstInfo{})};
        };
    };
    // The same method serves both signednesses, so the flag is captured along with it.
    const auto buffer_minmax = [](auto method, bool is_signed) -> Op {
        return [method, is_signed](IREmitter& ir, const Io& io, const U32& data, const U32&) {
            return U32{(ir.*method)(ir.Imm32(0u), io.Index(0), data, is_signed, {})};
        };
    };
    // Copies slot 0 into shared memory, applies the atomic there and writes the result back.
    // Shared rows thus leave the same layout as buffer rows: the new value in slot 0, the old one
    // returned.
    const auto shared = [](auto method) -> Op {
        return [method](IREmitter& ir, const Io& io, const U32& data, const U32&) {
            const U32 own = ir.ShiftLeftLogical(io.lane, ir.Imm32(2u));
            // The input must be read here, before the `Out` below replaces slot 0.
            ir.WriteShared(32, io.In(0), own);
            const U32 old{(ir.*method)(own, data, false)};
            io.Out(0, U32{ir.LoadShared(32, false, own)});
            return old;
        };
    };
    const auto shared_minmax = [](auto method, bool is_signed) -> Op {
        return [method, is_signed](IREmitter& ir, const Io& io, const U32& data, const U32&) {
            const U32 own = ir.ShiftLeftLogical(io.lane, ir.Imm32(2u));
            ir.WriteShared(32, io.In(0), own);
            const U32 old{(ir.*method)(own, data, is_signed, false)};
            io.Out(0, U32{ir.LoadShared(32, false, own)});
            return old;
        };
    };
    struct Row {
        const char* name;
        Op op;
    };
    const std::vector<Row> rows{
        {"buffer add", buffer(&IREmitter::BufferAtomicIAdd)},
        {"buffer sub", buffer(&IREmitter::BufferAtomicISub)},
        {"buffer smin", buffer_minmax(&IREmitter::BufferAtomicIMin, true)},
        {"buffer umin", buffer_minmax(&IREmitter::BufferAtomicIMin, false)},
        {"buffer smax", buffer_minmax(&IREmitter::BufferAtomicIMax, true)},
        {"buffer umax", buffer_minmax(&IREmitter::BufferAtomicIMax, false)},
        {"buffer and", buffer(&IREmitter::BufferAtomicAnd)},
        {"buffer or", buffer(&IREmitter::BufferAtomicOr)},
        {"buffer xor", buffer(&IREmitter::BufferAtomicXor)},
        {"buffer swap", buffer(&IREmitter::BufferAtomicSwap)},
        {"buffer cmpswap",
         [](IREmitter& ir, const Io& io, const U32& data, const U32& compare) {
             // `data` is stored where slot 0 equals `compare`; elsewhere the word stays as it was.
             return U32{ir.BufferAtomicCmpSwap(ir.Imm32(0u), io.Index(0), data, compare, {})};
         }},
        {"shared add", shared(&IREmitter::SharedAtomicIAdd)},
        {"shared sub", shared(&IREmitter::SharedAtomicISub)},
        {"shared smin", shared_minmax(&IREmitter::SharedAtomicIMin, true)},
        {"shared umin", shared_minmax(&IREmitter::SharedAtomicIMin, false)},
        {"shared smax", shared_minmax(&IREmitter::SharedAtomicIMax, true)},
        {"shared umax", shared_minmax(&IREmitter::SharedAtomicIMax, false)},
        {"shared and", shared(&IREmitter::SharedAtomicAnd)},
        {"shared or", shared(&IREmitter::SharedAtomicOr)},
        {"shared xor", shared(&IREmitter::SharedAtomicXor)},
        {"shared cmpswap",
         [](IREmitter& ir, const Io& io, const U32& data, const U32& compare) {
             const U32 own = ir.ShiftLeftLogical(io.lane, ir.Imm32(2u));
             ir.WriteShared(32, io.In(0), own);
             // The value first, the comparator second.
             const U32 old{ir.SharedAtomicCmpSwap(own, data, compare, false)};
             io.Out(0, U32{ir.LoadShared(32, false, own)});
             return old;
         }},
    };
    // Old values in slot 0, operands in slot 1, comparators in slot 2; the
    // comparator equals the old value in every other lane.
    const auto draw = [](std::mt19937& rng) -> u32 {
        // About a quarter of the words are 0 to 3 and a quarter have the top bit set with a small
        // remainder, which separates signed from unsigned order. For 0x80000001 and 2, the signed
        // minimum is 0x80000001 and the unsigned one is 2.
        switch (rng() % 4) {
        case 0:
            return rng() % 4;
        case 1:
            return 0x80000000u | (rng() % 4);
        default:
            return static_cast<u32>(rng());
        }
    };
    std::vector<Words> memories = Memories(4, {}, 6, draw);
    for (Words& memory : memories) {
        // Even lanes are sure to take the exchange. Odd lanes keep a separately drawn comparator
        // and mostly do not.
        for (u32 lane = 0; lane < kWidth; lane += 2) {
            memory[2 * kWidth + lane] = memory[lane];
        }
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each operation gets its own program, so a failure belongs to the row named in the trace.
        TestProgram test{SwStage::Compute, HwStage::Compute};
        Prepare(test, [&](IREmitter& ir, const Io& io) {
            // The arguments are evaluated before the call, so both operands are read before the
            // operation changes the buffer.
            io.Out(3, row.op(ir, io, io.In(1), io.In(2)));
        });
        Compare(test, memories);
    }
}

// Without native float atomics the minimum and maximum go through integer
// atomics chosen by the operand's sign.
TEST_F(EmitAtomicLaneTest, FloatMinimumAndMaximumByIntegerAtomics) {
    // The edge lanes cover all four pairings of signs. Two negative floats order the opposite way
    // from their bits: -3.0 is 0xC0400000 and -5.0 is 0xC0A00000, so the minimum in lane 1 is the
    // larger word. This is why the operand's sign decides which integer atomic fits.
    const auto bits = [](f32 v) { return std::bit_cast<u32>(v); };
    // Old values, then operands: the edge cases of the hardware's rules and
    // mixed signs.
    const std::vector<Words> edges{
        {bits(2.0f), bits(-3.0f), bits(1.0f), bits(-1.0f), bits(0.5f), bits(-7.0f), bits(4.0f),
         bits(-0.25f),
         bits(1.0f), bits(-5.0f), bits(-0.5f), bits(-2.0f), bits(0.75f), bits(3.0f), bits(-4.0f),
         bits(-0.125f)},
    };
    const auto draw = [](std::mt19937& rng) {
        // The range produces finite values of both signs, so random images contain no NaN or
        // infinity.
        return std::bit_cast<u32>(std::uniform_real_distribution<f32>{-100.0f, 100.0f}(rng));
    };
    for (const bool is_max : {false, true}) {
        for (const bool native : {false, true}) {
            // The integer path can be run on any device, the native one just where the device
            // supports it.
            if (native && !profile.support_buffer_fp32_atomic_min_max) {
                continue;
            }
            SCOPED_TRACE(fmt::format("{} {}", is_max ? "max" : "min",
                                     native ? "native" : "by integers"));
            // A copy of the profile is changed, so the forced setting does not reach other tests.
            // `Emit` reads the shared profile, which is why this test calls `EmitSPIRV` itself.
            Profile device = profile;
            device.support_buffer_fp32_atomic_min_max = native;
            TestProgram test{SwStage::Compute, HwStage::Compute};
            Prepare(test, [&](IREmitter& ir, const Io& io) {
                const IR::F32 operand = ir.BitCast<IR::F32>(io.In(1));
                const IR::F32 old{is_max ? ir.BufferAtomicFMax(ir.Imm32(0u), io.Index(0), operand, {})
                                         : ir.BufferAtomicFMin(ir.Imm32(0u), io.Index(0), operand, {})};
                io.Out(2, ir.BitCast<U32>(old));
            });
            Bindings bindings;
            const std::vector<u32> spirv =
                EmitSPIRV(device, test.runtime_info, test.program, bindings);
            // This check is fatal, unlike the one in `Emit`, so an invalid module is not run.
            ASSERT_EQ(SpirvTest::Validate(spirv), "");
            for (const Words& memory : Memories(3, edges, 6, draw)) {
                const Words gpu = RunGpu(spirv, memory);
                const Words eval = RunEvaluator(test, memory);
                EXPECT_EQ(gpu, eval);
            }
        }
    }
}

TEST_F(EmitAtomicLaneTest, FloatCompareExchangeComparesBitPatterns) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        const IR::F32 value = ir.BitCast<IR::F32>(io.In(1));
        const IR::F32 comparator = ir.BitCast<IR::F32>(io.In(2));
        const IR::F32 old{
            ir.BufferAtomicFCmpSwap(ir.Imm32(0u), io.Index(0), value, comparator, {})};
        io.Out(3, ir.BitCast<U32>(old));
    });
    // As floats, 0.0 and -0.0 are equal, so a numeric comparison would swap in lanes 0 and 1. As
    // bit patterns, 0 and 0x80000000 differ, and both lanes must keep their old word.
    const u32 zero = 0, minus_zero = 0x80000000u, one = 0x3F800000u;
    // -0.0 does not match 0.0.
    const std::vector<Words> edges{{
        zero, minus_zero, one, zero, one, minus_zero, zero, one,
        one, one, zero, one, zero, one, one, zero,
        minus_zero, zero, one, zero, one, zero, zero, one,
    }};
    const std::vector<Words> memories = Memories(4, edges, 0, RandomWord);
    Compare(test, memories);
    // These expectations are written out by hand, so they would catch an error that the GPU path
    // and the evaluator had in common. Lane 2 holds 1.0, compares with 1.0 and stores 0.0.
    const Words gpu = RunGpu(Emit(test), memories[0]);
    EXPECT_EQ(gpu[0], zero) << "0.0 matched -0.0";
    EXPECT_EQ(gpu[1], minus_zero) << "-0.0 matched 0.0";
    EXPECT_EQ(gpu[2], zero) << "1.0 did not match 1.0";
}

// --- Lane operations at the subgroup's width.

TEST_F(EmitAtomicLaneTest, LaneOperationsAndBallotsAtTheSubgroupWidth) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        const U32 value = io.In(0);
        const U32 other = io.In(1);
        // Bit 0 of slot 2 decides, so random words give mixed predicates as well.
        const U1 predicate = ir.INotEqual(ir.BitwiseAnd(io.In(2), ir.Imm32(1u)), ir.Imm32(0u));
        const U32 lane_mask = ir.Imm32(kWidth - 1);
        io.Out(3, io.lane);
        // The mask keeps a random index inside the subgroup. In the edge rows lane 2 has `other` =
        // 11, so the shuffle reads lane 11 & 7 = 3 and gets 0x133; the xor form below reads lane 2
        // ^ 3 = 1 and gets 0x111.
        io.Out(4, ir.Shuffle(value, ir.BitwiseAnd(other, lane_mask)));
        io.Out(5, ir.ShuffleXor(value, ir.BitwiseAnd(other, lane_mask)));
        io.Out(6, ir.ReadLane(value, ir.Imm32(5u)));
        // A quad is four consecutive lanes, so lanes 0 to 3 receive lane 2's value and lanes 4 to
        // 7 receive lane 6's.
        io.Out(7, ir.QuadBroadcast(value, ir.Imm32(2u)));
        io.Out(8, ir.ReadFirstLane(value, predicate));
        io.Out(9, ir.WriteLane(value, other, ir.Imm32(3u)));
        // One bit for each lane whose predicate holds: lanes 3 and 6 give 0x48, with a high word
        // of 0 and a lowest set bit of 3.
        const U64 ballot = ir.Ballot(predicate);
        const IR::Value halves = ir.UnpackUint2x32(ballot);
        io.Out(10, U32{ir.CompositeExtract(halves, 0)});
        io.Out(11, U32{ir.CompositeExtract(halves, 1)});
        io.Out(12, ir.BallotFindLsb(ballot));
        // 0xA5 sets bits 0, 2, 5 and 7, so those lanes select 1. The high word is filled from
        // `other` to show that bits beyond the eight lanes do not matter.
        const U64 shifted = ir.PackUint2x32(ir.CompositeConstruct(ir.Imm32(0xA5u), other));
        io.Out(13, ir.Select(ir.InverseBallot(shifted), ir.Imm32(1u), ir.Imm32(0u)));
        io.Out(14, ir.Select(ir.GroupAny(predicate), ir.Imm32(1u), ir.Imm32(0u)));
    });
    // Predicates true in no lane, in lanes 3 and 6 only, in every lane.
    const auto row = [](std::initializer_list<u32> predicates) {
        Words memory(15 * kWidth);
        for (u32 lane = 0; lane < kWidth; ++lane) {
            // Values differ from lane to lane, so a read from the wrong lane changes the result.
            memory[lane] = 0x100 + lane * 17;
            memory[kWidth + lane] = lane * 5 + 1;
            // The list is indexed by lane, so it must hold eight entries.
            memory[2 * kWidth + lane] = *(predicates.begin() + lane);
        }
        return memory;
    };
    const std::vector<Words> edges{
        row({0, 0, 0, 0, 0, 0, 0, 0}),
        row({0, 0, 0, 1, 0, 0, 1, 0}),
        row({1, 1, 1, 1, 1, 1, 1, 1}),
    };
    Compare(test, Memories(15, edges, 8, RandomWord));
}

// --- The module's instructions.

class EmitAtomicModuleTest : public EmitAtomicLaneTest {
protected:
    static std::string Text(const std::vector<u32>& words) {
        return SpirvTest::Disassemble(words);
    }
    // This searches anywhere in the text, so a pattern ending in a number also matches a longer
    // number. A trailing space or newline in the pattern closes it where that matters.
    static bool Has(const std::string& text, const std::string& pattern) {
        return std::regex_search(text, std::regex{pattern});
    }
};

TEST_F(EmitAtomicModuleTest, BarriersTakeTheirScopesAndSemantics) {
    TestProgram compute{SwStage::Compute, HwStage::Compute};
    Prepare(compute, [](IREmitter& ir, const Io&) {
        ir.Barrier(false);
        ir.Barrier(true);
        ir.WorkgroupMemoryBarrier();
        ir.DeviceMemoryBarrier();
    });
    const std::string text = Text(Emit(compute));
    // Workgroup = 2, Device = 1; 0x108 = 264, 0x148 = 328, 0xD48 = 3400.
    EXPECT_TRUE(Has(text, "OpControlBarrier %u32_id_2 %u32_id_2 %u32_id_264")) << text;
    // In SPIR-V, 0x108 is acquire-release on workgroup memory. Passing true adds 0x40 for uniform
    // memory, which gives 0x148.
    EXPECT_TRUE(Has(text, "OpControlBarrier %u32_id_2 %u32_id_2 %u32_id_328")) << text;
    // 0xD48 further adds atomic counter memory (0x400) and image memory (0x800). The next check
    // differs in scope alone.
    EXPECT_TRUE(Has(text, "OpMemoryBarrier %u32_id_2 %u32_id_3400")) << text;
    EXPECT_TRUE(Has(text, "OpMemoryBarrier %u32_id_1 %u32_id_3400")) << text;

    // Built by hand, since `Prepare` sets up a compute stage. The program is emitted and
    // disassembled but never run.
    TestProgram tcs{SwStage::TessellationControl, HwStage::Hull};
    IR::Block* block = tcs.NewBlock();
    IREmitter ir{*block};
    ir.Barrier(true);
    tcs.AddBlock(block);
    tcs.Node(TestProgram::NodeType::Return);
    auto& tess = tcs.runtime_info.sw_info.tess_control;
    tess.num_input_cp = 3;
    tess.output_cp_count = 4;
    tess.input_cp_stride = 32;
    tess.output_cp_stride = 16;
    tess.output_base = 64;
    Bindings bindings;
    const std::string tcs_text =
        Text(EmitSPIRV(profile, tcs.runtime_info, tcs.program, bindings));
    // The 4 is the Invocation memory scope, not the output control point count set above. With
    // semantics 0 the barrier orders control flow alone, although true was passed.
    EXPECT_TRUE(Has(tcs_text, "OpControlBarrier %u32_id_2 %u32_id_4 %u32_id_0")) << tcs_text;
}

TEST_F(EmitAtomicModuleTest, SharedAddressesBecomeElementIndices) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io& io) {
        io.Out(0, ir.SharedAtomicIAdd(io.lane, io.lane, false));
        io.Out(1, ir.SharedAtomicInc<U32>(io.lane, io.lane, false));
    });
    const std::string text = Text(Emit(test));
    // Byte addresses are shifted right by two, so bytes 4 to 7 all become element 1.
    EXPECT_TRUE(Has(text, "OpShiftRightLogical %u32_id %\\w+ %u32_id_2")) << text;
    // One index into the plain u32 array, the atomic device-scoped and relaxed.
    EXPECT_TRUE(Has(text, "OpAccessChain %\\w+ %shared_mem_u32 %\\w+\n")) << text;
    // The closing space makes the semantics operand exactly 0 and not the start of a longer
    // constant.
    EXPECT_TRUE(Has(text, "OpAtomicIAdd %u32_id %\\w+ %u32_id_1 %u32_id_0 ")) << text;
    // The wrapping increment is a compare-exchange loop, not OpAtomicIIncrement.
    EXPECT_FALSE(Has(text, "OpAtomicIIncrement")) << text;
    EXPECT_TRUE(Has(text, "OpLoopMerge")) << text;
    EXPECT_TRUE(Has(text, "OpAtomicCompareExchange %u32_id")) << text;
}

// A 2D storage image of one 32-bit component (data format 4) of a number
// format (4 uint, 7 float), written by atomics.
ImageResource AtomicImage(u32 number_format) {
    ImageResource resource;
    // For number format 4 the word is 0x10400000, for 7 it is 0x1C400000.
    resource.inline_dwords[1] = (4u << 20) | (number_format << 26);
    resource.inline_dwords[3] = 9u << 28;
    resource.atomic = 1;
    resource.written = 1;
    return resource;
}

// An unsigned and a signed image take every integer atomic, the signed one
// through a pointer to signed texels; a float image takes the native float
// minimum and maximum where the device has them.
TEST_F(EmitAtomicModuleTest, ImageAtomicsUseTexelPointersOfTheTexelType) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    // The position in this list is the handle that the body passes: 0 unsigned, 1 signed, 2 float.
    // Reordering the pushes would change what each check covers.
    test.info.images.push_back(AtomicImage(4));
    test.info.images.push_back(AtomicImage(5));
    test.info.images.push_back(AtomicImage(7));
    Prepare(test, [](IREmitter& ir, const Io& io) {
        const IR::Value coords = ir.CompositeConstruct(io.lane, io.lane);
        const U32 data = io.In(0);
        // Slot 0 holds the operand, so results start at slot 1. The ten operations on two images
        // fill slots 1 to 20, and the float pair, where emitted, takes 21 and 22.
        u32 slot = 1;
        for (const u32 image : {0u, 1u}) {
            const IR::Value handle = ir.Imm32(image);
            for (const IR::Value& old :
                 {ir.ImageAtomicIAdd(handle, coords, data, {}),
                  ir.ImageAtomicIMin(handle, coords, data, true, {}),
                  ir.ImageAtomicIMax(handle, coords, data, false, {}),
                  ir.ImageAtomicAnd(handle, coords, data, {}),
                  ir.ImageAtomicOr(handle, coords, data, {}),
                  ir.ImageAtomicXor(handle, coords, data, {}),
                  ir.ImageAtomicExchange(handle, coords, data, {}),
                  ir.ImageAtomicCmpSwap(handle, coords, data, data, {}),
                  ir.ImageAtomicInc(handle, coords, data, {}),
                  ir.ImageAtomicDec(handle, coords, data, {})}) {
                io.Out(slot++, U32{old});
            }
        }
        // Without the feature the float image stays declared but no atomic refers to it.
        if (profile.support_image_fp32_atomic_min_max) {
            const IR::F32 operand = ir.BitCast<IR::F32>(data);
            const IR::Value float_image = ir.Imm32(2u);
            io.Out(slot++, ir.BitCast<U32>(
                               IR::F32{ir.ImageAtomicFMin(float_image, coords, operand, {})}));
            io.Out(slot++, ir.BitCast<U32>(
                               IR::F32{ir.ImageAtomicFMax(float_image, coords, operand, {})}));
        }
    });
    const std::vector<u32> words = Emit(test);
    // The driver must also accept the module. It is created but not run, and the handle is
    // destroyed by hand because this type does not own it.
    const vk::ShaderModule module = Vulkan::CompileSPV(words, instance->GetDevice());
    EXPECT_TRUE(module);
    instance->GetDevice().destroyShaderModule(module);
    const std::string text = Text(words);
    EXPECT_TRUE(Has(text, "OpImageTexelPointer %\\w+ %cs_img0 %\\w+ %u32_id_0")) << text;
    EXPECT_TRUE(Has(text, "OpAtomicIAdd %i32_id")) << text;
    const std::regex loops{"OpLoopMerge"};
    // The increment and the decrement on each of the two integer images need a loop, 2 * 2 = 4. A
    // higher count would mean that some other atomic had fallen back to one as well.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), loops),
                            std::sregex_iterator()),
              4)
        << text;
}

TEST_F(EmitAtomicModuleTest, UndefinedValuesAndInstructionsThePassesRemove) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    Prepare(test, [](IREmitter& ir, const Io&) {
        for (const IR::Opcode opcode :
             {IR::Opcode::UndefU1, IR::Opcode::UndefU32, IR::Opcode::UndefU32x2,
              IR::Opcode::UndefU32x3, IR::Opcode::UndefU32x4, IR::Opcode::UndefF32}) {
            // The instructions are appended straight to the block and their results are not used,
            // so emission has to handle each one by its opcode alone.
            ir.block->AppendNewInst(opcode, {});
        }
    });
    const std::string text = Text(Emit(test));
    EXPECT_TRUE(Has(text, "OpUndef %bool_id")) << text;
    EXPECT_TRUE(Has(text, "OpUndef %v4u32_id|OpUndef %u32x4_id|OpUndef %\\w+4")) << text;

    // The emitter is expected to refuse these opcodes. Each gets its own program, so one refusal
    // cannot hide the next.
    for (const IR::Opcode opcode : {IR::Opcode::UndefU8, IR::Opcode::UndefU16,
                                    IR::Opcode::UndefU64, IR::Opcode::WarpId,
                                    IR::Opcode::DataAppend, IR::Opcode::DataConsume}) {
        SCOPED_TRACE(IR::NameOf(opcode));
        TestProgram removed{SwStage::Compute, HwStage::Compute};
        removed.runtime_info.hw_info.compute.workgroup_size = {kWidth, 1, 1};
        IR::Block* block = removed.NewBlock();
        // The two counter opcodes take two arguments, the others none, so the argument list
        // depends on the opcode.
        const bool counter = opcode == IR::Opcode::DataAppend || opcode == IR::Opcode::DataConsume;
        block->AppendNewInst(opcode, counter ? std::initializer_list<IR::Value>{IR::Value{0u},
                                                                               IR::Value{true}}
                                             : std::initializer_list<IR::Value>{});
        removed.AddBlock(block);
        removed.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        // The captured failure text must contain the message; `npos` would mean that emission
        // passed or failed for another reason.
        EXPECT_NE(FailureText([&] {
                      EmitSPIRV(profile, removed.runtime_info, removed.program, bindings);
                  }).find("Unreachable code!"),
                  std::string::npos);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV
