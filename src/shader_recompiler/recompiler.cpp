/*
 * Turns the code words of one guest shader into an IR program. TranslateProgram decodes the words,
 * rewinds the pools, lets EmitControlFlowGraph translate each guest block and link the results,
 * then runs the steps of kSteps in table order over one shared context. Midway the steps replace
 * the block lists with ones taken from the structured syntax list, and the later steps work on
 * those. The movie hooks are shared by all threads, the pass trace belongs to the calling thread.
 */
#include "shader_recompiler/recompiler.h"

#include <array>
#include <bit>

#include "common/assert.h"
#include "common/log.h"
#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace {

constexpr u32 kExpectedFirstWord = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal
constexpr size_t kGcnBlockChunk = 64;

// Null means no tracing. Being thread_local, it records only the translations of the thread that
// set it.
thread_local std::vector<std::string_view>* g_pass_trace = nullptr;

// With this default the movie step is skipped, and the hooks can be called without a null check
// even if none were ever set.
bool NoMovieShader(const u32*, size_t) {
    return false;
}
bool NoMovieConstant(u32, float&) {
    return false;
}
// One plain object for all threads, with no lock around it: hooks must be in place before
// translations run in parallel.
MovieShaderHooks g_movie_hooks{&NoMovieShader, &NoMovieConstant};

// Movie shaders carry the movie's frame size as reciprocal constants; every
// F32 immediate the movie subsystem knows is replaced by its rescaled value.
void RescaleMovieConstants(TranslationContext& context) {
    for (IR::Block* const block : context.program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                const IR::Value arg = inst.Arg(i);
                // Testing for an immediate first keeps instruction results out, whose Type() might
                // also be F32. An integer immediate with the same bits is left alone too.
                if (!arg.IsImmediate() || arg.Type() != IR::Type::F32) {
                    continue;
                }
                float rescaled{};
                // The lookup goes by the exact bit pattern, so a constant that differs in its last
                // bit is not matched. The argument is written only when the hook returns true.
                if (g_movie_hooks.movie_constant(std::bit_cast<u32>(arg.F32()), rescaled)) {
                    inst.SetArg(i, IR::Value{rescaled});
                }
            }
        }
    }
}

bool IsMovieShader(const TranslationContext& context) {
    return g_movie_hooks.is_movie_shader(context.code.data(), context.code.size());
}
bool LacksFloat64(const TranslationContext& context) {
    return !context.profile.support_float64;
}
bool IsTessellation(const TranslationContext& context) {
    const SwStage stage = context.program.info.sw_stage;
    return stage == SwStage::TessellationControl || stage == SwStage::TessellationEval;
}
// Preprocessing comes first for both stages. The else branch can assume an evaluation stage
// because IsTessellation lets only the two tessellation stages through.
void TransformTessellation(TranslationContext& context) {
    Optimization::TessellationPreprocess(context.program, context.runtime_info);
    if (context.program.info.sw_stage == SwStage::TessellationControl) {
        Optimization::HullShaderTransform(context.program, context.runtime_info);
    } else {
        Optimization::DomainShaderTransform(context.program, context.runtime_info);
    }
}
bool NeedsInterpolatedIntegerFix(const TranslationContext& context) {
    return context.program.info.sw_stage == SwStage::Fragment &&
           context.profile.interp_int_fix;
}

void Dump(TranslationContext& context, const char* suffix) {
    IR::DumpProgram(context.program, context.program.info, suffix);
}

// Runs between the two SsaRewritePass steps and covers the block list as it is before
// GenerateBlocks replaces it.
void ResetSsaState(TranslationContext& context) {
    for (IR::Block* const block : context.program.blocks) {
        block->ResetSsaState();
    }
}

// Needs the guest graph still alive and its blocks linked to their IR blocks, which
// EmitControlFlowGraph did.
void Structure(TranslationContext& context) {
    context.program.syntax_list =
        Gcn::BuildASL(context.pools, context.cfg, context.program.info);
}

// From here on program.blocks follows the syntax list; the list made during translation is
// dropped.
void SecondPhaseBlocks(TranslationContext& context) {
    context.program.blocks = GenerateBlocks(context.program.syntax_list);
}

// The old post order describes the graph before structuring, so it is computed again. The syntax
// list must not be empty and must begin with a block node, whose block is the entry.
void SecondPhasePostOrder(TranslationContext& context) {
    IR::Program& program = context.program;
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
}

using Ctx = TranslationContext;

// The order is part of the design. Steps up to LowerPhisToRegsPass work on the translated graph;
// BuildASL, GenerateBlocks and PostOrder then rebuild the syntax list, the blocks and the post
// order, each from the one before. Phis have been lowered to registers by then, so SsaRewritePass
// runs a second time. Some names occur twice, so a name does not identify a step. The array size
// must match the list: a larger one would add blank entries that still reach the trace.
constexpr std::array<TranslationStep, 40> kSteps{{
    {"InjectClipDistanceAttributes",
     [](Ctx& c) { InjectClipDistanceAttributes(c.program, c.runtime_info); }, nullptr},
    {"LowerFp64ToFp32", [](Ctx& c) { Optimization::LowerFp64ToFp32(c.program); }, &LacksFloat64},
    {"SsaRewritePass", [](Ctx& c) { Optimization::SsaRewritePass(c.program); }, nullptr},
    {"MovieShaderConstants", &RescaleMovieConstants, &IsMovieShader},
    {"ConstantPropagationPass",
     [](Ctx& c) { Optimization::ConstantPropagationPass(c.program.post_order_blocks); }, nullptr},
    {"TessellationTransform", &TransformTessellation, &IsTessellation},
    {"RingAccessElimination",
     [](Ctx& c) { Optimization::RingAccessElimination(c.program, c.runtime_info); }, nullptr},
    {"ReadLaneEliminationPass", [](Ctx& c) { Optimization::ReadLaneEliminationPass(c.program); },
     nullptr},
    {"DumpPreResDiscover", [](Ctx& c) { Dump(c, "pre-res-discover."); }, nullptr},
    {"ResourceDiscoverPass",
     [](Ctx& c) { c.resources = Optimization::ResourceDiscoverPass(c.program, c.profile); },
     nullptr},
    {"FlattenExtendedUserdataPass",
     [](Ctx& c) { Optimization::FlattenExtendedUserdataPass(c.program); }, nullptr},
    {"DumpPreResPatch", [](Ctx& c) { Dump(c, "pre-res-patch."); }, nullptr},
    {"ResourcePatchingPass",
     [](Ctx& c) {
         // Uses what ResourceDiscoverPass stored in the context, so no step between the two may
         // clear or replace it.
         Optimization::ResourcePatchingPass(c.program, c.program.info, c.resources, c.profile);
         // No later step reads the resources, so they are dropped here.
         c.resources = {};
     },
     nullptr},
    {"LowerBufferFormatToRaw", [](Ctx& c) { Optimization::LowerBufferFormatToRaw(c.program); },
     nullptr},
    {"EffectLoopClampPass", [](Ctx& c) { Optimization::EffectLoopClampPass(c.program); },
     nullptr},
    {"SharedMemorySimplifyPass",
     [](Ctx& c) { Optimization::SharedMemorySimplifyPass(c.program, c.profile); }, nullptr},
    {"SharedMemoryToStoragePass",
     [](Ctx& c) {
         Optimization::SharedMemoryToStoragePass(c.program, c.runtime_info, c.profile);
     },
     nullptr},
    {"LowerUserClipPlanes",
     [](Ctx& c) { Optimization::LowerUserClipPlanes(c.program, c.runtime_info); }, nullptr},
    {"PhiSimplificationPass", [](Ctx& c) { Optimization::PhiSimplificationPass(c.program); },
     nullptr},
    {"InverseBallotEliminationPass",
     [](Ctx& c) { Optimization::InverseBallotEliminationPass(c.program); }, nullptr},
    {"LowerHardwareIntrinsics", [](Ctx& c) { Optimization::LowerHardwareIntrinsics(c.program); },
     nullptr},
    {"DumpPreLowerPhi", [](Ctx& c) { Dump(c, "pre-lower-phi."); }, nullptr},
    {"ResetSsaState", &ResetSsaState, nullptr},
    {"LowerPhisToRegsPass", [](Ctx& c) { Optimization::LowerPhisToRegsPass(c.program); }, nullptr},
    {"BuildASL", &Structure, nullptr},
    {"GenerateBlocks", &SecondPhaseBlocks, nullptr},
    {"PostOrder", &SecondPhasePostOrder, nullptr},
    {"SsaRepairPass", [](Ctx& c) { Optimization::SsaRepairPass(c.program); }, nullptr},
    {"SsaRewritePass", [](Ctx& c) { Optimization::SsaRewritePass(c.program); }, nullptr},
    {"SharedMemoryBarrierPass",
     [](Ctx& c) {
         Optimization::SharedMemoryBarrierPass(c.program, c.runtime_info, c.profile);
     },
     nullptr},
    {"DeadCodeEliminationPass", [](Ctx& c) { Optimization::DeadCodeEliminationPass(c.program); },
     nullptr},
    {"UniformBarrierPass",
     [](Ctx& c) { Optimization::UniformBarrierPass(c.program, c.runtime_info, c.profile); },
     nullptr},
    {"SharedMemoryBoundsPass",
     [](Ctx& c) {
         Optimization::SharedMemoryBoundsPass(c.program, c.runtime_info, c.profile);
     },
     nullptr},
    {"LowerWave64BallotPass",
     [](Ctx& c) { Optimization::LowerWave64BallotPass(c.program, c.runtime_info, c.profile); },
     nullptr},
    {"SafeClothExitPass",
     [](Ctx& c) { Optimization::SafeClothExitPass(c.program, c.runtime_info, c.profile); },
     nullptr},
    {"ConstantPropagationPass",
     [](Ctx& c) { Optimization::ConstantPropagationPass(c.program.post_order_blocks); }, nullptr},
    {"DeadCodeEliminationPass", [](Ctx& c) { Optimization::DeadCodeEliminationPass(c.program); },
     nullptr},
    {"InterpolatedIntegerPass", [](Ctx& c) { Optimization::InterpolatedIntegerPass(c.program); },
     &NeedsInterpolatedIntegerFix},
    {"CollectShaderInfoPass",
     [](Ctx& c) { Optimization::CollectShaderInfoPass(c.program, c.profile); }, nullptr},
    {"DumpFinal", [](Ctx& c) { Dump(c, ""); }, nullptr},
}};

} // namespace

// The table has static storage, so the span stays valid. It lists the conditional steps too, which
// a trace shows only when they ran.
std::span<const TranslationStep> TranslationSteps() {
    return kSteps;
}

// The caller keeps ownership: the vector must outlive every translation this thread runs until
// another trace or null is set. Names are appended and earlier entries are kept.
void SetPassTrace(std::vector<std::string_view>* trace) {
    g_pass_trace = trace;
}

// Copies the hooks. Both functions must be non-null, as they are called unchecked.
void SetMovieShaderHooks(const MovieShaderHooks& hooks) {
    g_movie_hooks = hooks;
}

// Refers to the live object, so a caller that wants to restore the hooks later must take a copy
// before setting new ones.
const MovieShaderHooks& GetMovieShaderHooks() {
    return g_movie_hooks;
}

// Keeps the order of the syntax list and skips nodes that carry no block: block A, a control node,
// block B gives A, B. The first pass only counts, so that the list is allocated once.
IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    size_t count = 0;
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        count += node.type == IR::AbstractSyntaxNode::Type::Block ? 1 : 0;
    }
    IR::BlockList blocks;
    blocks.reserve(count);
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        // The type must be checked before data.block is read, as only block nodes are known to
        // hold one.
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

// Works in two passes over the guest blocks. The first creates and fills an IR block for each, the
// second adds the edges, because a branch may lead forward to a block that has no IR block until
// the first pass is done.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          RuntimeInfo& runtime_info, const Profile& profile) {
    Gcn::Translator translator{program.info, runtime_info, profile};
    for (Gcn::Block& guest : cfg.blocks) {
        IR::Block* const block = pools.NewBlock();
        guest.ir_block = block;
        // The guest block belongs to the graph of the running translation, so this pointer must
        // not be followed once TranslateProgram has returned.
        block->origin = &guest;
        // last_index is inclusive, hence the + 1: first 3 and last 5 give three instructions. The
        // span points into ins_list, which must not grow meanwhile.
        const std::span<const Gcn::GcnInst> insts{program.ins_list.data() + guest.first_index,
                                                  guest.last_index - guest.first_index + 1};
        translator.Translate(block, guest.start_offset, guest.condition, insts);
        program.blocks.push_back(block);
    }
    // The prologue and the post order both start from front(), which needs at least one block.
    ASSERT(!program.blocks.empty());
    translator.EmitPrologue(program.blocks.front());
    // Checked once, after all blocks and the prologue, so that no pass sees a partly translated
    // program.
    ASSERT_MSG(!program.info.untranslated, "Shader translation has failed");
    for (Gcn::Block& guest : cfg.blocks) {
        if (guest.end_kind == Gcn::EndKind::Exit) {
            continue;
        }
        // A constant condition leaves out the edge that can't be followed: False drops the taken
        // edge, True the other. The passes then don't see a path that never runs.
        if (guest.taken != nullptr && guest.condition != IR::Condition::False) {
            guest.ir_block->AddBranch(guest.taken->ir_block);
        }
        const bool conditional = guest.condition != IR::Condition::True;
        if (conditional && guest.not_taken != nullptr && guest.not_taken != guest.taken) {
            guest.ir_block->AddBranch(guest.not_taken->ir_block);
        }
    }
    // Walks the edges from the entry block, so it has to wait until all of them are added.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

// The returned program points to blocks and instructions in pools, so it is usable only until the
// next translation with the same pools. The code must not be empty.
IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile) {
    ASSERT(!code.empty());
    // Only a warning: translation goes on with any first word.
    if (code.front() != kExpectedFirstWord) {
        LOG_WARNING("Render.Recompiler", "First instruction is not s_mov_b32 vcc_hi, #imm");
    }
    IR::Program program{info};
    // An instruction takes at least one word, so the word count is an upper bound and the list
    // doesn't reallocate while decoding.
    program.ins_list.reserve(code.size());
    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }
    // Destroys the blocks and instructions of the previous translation; this must happen before
    // the first NewBlock of this one.
    pools.ReleaseContents();

    // Declared before cfg so that it is destroyed after it. Guest blocks are needed until BuildASL
    // has run and, unlike the IR, are not kept after the return.
    Common::ObjectPool<Gcn::Block> gcn_block_pool{kGcnBlockChunk};
    Gcn::CFG cfg{gcn_block_pool, program.ins_list};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);

    TranslationContext context{code, pools, program, cfg, runtime_info, profile};
    for (const TranslationStep& step : kSteps) {
        // A null applies means the step always runs. The test is made when the step's turn comes,
        // so it sees what earlier steps did to the program.
        if (step.applies != nullptr && !step.applies(context)) {
            continue;
        }
        // Recorded before the step runs, so if one fails, its name is the last in the trace.
        if (g_pass_trace != nullptr) {
            g_pass_trace->push_back(step.name);
        }
        if (step.run != nullptr) {
            step.run(context);
        }
    }
    return program;
}

} // namespace Shader
