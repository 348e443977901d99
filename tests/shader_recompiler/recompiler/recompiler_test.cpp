/*
 * Tests the translation of GCN code into an IR program: which passes run and in what order, how
 * unexpected code is handled, how pools and hooks behave, and whether the passes keep what a
 * program does. Sources go through AssembleGcn, and a Stage holds the inputs of one translation.
 * To compare meaning, the code is run in an evaluator twice, once as Unoptimised leaves it and
 * once as Stage finishes it, and the written bytes are compared. The pass trace, the assert flag,
 * the movie hooks and the evaluator's memory live outside any Stage, so the code here resets them
 * itself.
 */
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shader_recompiler/runtime_info.h"

namespace RecompilerTest {
namespace {

using namespace Shader;
using IR::Opcode;

// s0 to s3, which is room for exactly one buffer descriptor.
constexpr u32 kUserSgprs = 4;

// One stage's translation inputs.
struct Stage {
    // A translated program refers to info and to blocks from these pools, so the Stage has to live
    // as long as the program is used.
    Pools pools;
    Info info;
    RuntimeInfo runtime_info{};
    Profile profile{};

    explicit Stage(SwStage stage = SwStage::Compute) {
        info.sw_stage = stage;
        // Every stage but compute gets the vertex hardware stage here, fragment included.
        info.hw_stage = stage == SwStage::Compute ? HwStage::Compute : HwStage::Vertex;
        runtime_info.sw_stage = stage;
        runtime_info.hw_stage = info.hw_stage;
        runtime_info.user_sgpr_count = kUserSgprs;
        // On by default, so the lowering of 64-bit floats runs only in tests that turn this off.
        profile.support_float64 = 1;
    }

    IR::Program Translate(const std::vector<u32>& code) {
        return TranslateProgram(code, pools, info, runtime_info, profile);
    }
};

const std::vector<u32>& TrivialCode() {
    static const std::vector<u32> code =
        AssembleGcn("s_mov_b32 vcc_hi, 0x1234\nv_mov_b32 v1, v0\ns_endpgm\n");
    return code;
}

// Hull and domain programs find their tessellation constants through the
// V# in s[0:3]; this one reads output control point 0 at the output base.
const std::vector<u32>& TessellationCode() {
    // The load's offset counts words, so it reads the fourth constant, and the result is used as
    // the address of the LDS read.
    static const std::vector<u32> code = AssembleGcn(
        "s_mov_b32 vcc_hi, 0x1234\ns_buffer_load_dword s8, s[0:3], 0x3\nv_mov_b32 v2, s8\n"
        "ds_read_b32 v3, v2\ns_endpgm\n");
    return code;
}

// Tessellation constants on a page below 2^40, where guest addresses live.
class ConstantsPage {
public:
    ConstantsPage() {
        constexpr uintptr_t kHint = 0x6200'0000;
        // With this flag an occupied address makes the call fail instead of replacing what is
        // mapped there. Anonymous pages start as zeros, so constants a test does not set read as
        // zero.
        void* const place = mmap(reinterpret_cast<void*>(kHint), kSize, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        data = place == MAP_FAILED ? nullptr : static_cast<u32*>(place);
    }
    ~ConstantsPage() {
        if (data != nullptr) {
            munmap(data, kSize);
        }
    }
    // The destructor unmaps the page, so a copy would unmap it a second time.
    ConstantsPage(const ConstantsPage&) = delete;
    ConstantsPage& operator=(const ConstantsPage&) = delete;

    static constexpr size_t kSize = 4096;
    // Null when the mapping failed; tests check it before writing.
    u32* data;
};

std::vector<std::string_view> TraceOf(Stage& stage, const std::vector<u32>& code) {
    std::vector<std::string_view> trace;
    // Takes the trace away even when the translation throws, so that no pointer to the local
    // vector is left behind.
    struct StopTracing {
        ~StopTracing() {
            SetPassTrace(nullptr);
        }
    } stop;
    SetPassTrace(&trace);
    stage.Translate(code);
    return trace;
}

std::vector<std::string_view> Without(std::vector<std::string_view> names,
                                      const std::set<std::string_view>& left_out) {
    // Keeps the order of the remaining names, so comparing with the result checks the order of the
    // passes as well as their choice.
    std::erase_if(names, [&](std::string_view name) { return left_out.contains(name); });
    return names;
}

// What the assembler made is kept beside the test program for the run's other
// processes; a kept entry under the same name whose source is another one is
// never taken for this source's code.
TEST(GcnAssembler, AKeptEntryOfAnotherSourceIsNotTaken) {
    // No other test may assemble this text first: the process's own map would then answer and the
    // entry on disk would not be read.
    const std::string source = "s_mov_b32 s0, 0x12345\ns_endpgm\n";
    const std::string other = "s_mov_b32 s1, 0x54321\ns_endpgm\n";
    // With equal lengths the first line of both entries is the same, so only comparing the source
    // text itself can turn the entry down.
    ASSERT_EQ(source.size(), other.size());
    // Has to be the path AssembleGcn builds for this source, or the planted entry would not be
    // looked at.
    const std::filesystem::path entry =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "gcn_cache" /
        fmt::format("{:016x}", std::hash<std::string>{}(source));
    std::filesystem::create_directories(entry.parent_path());
    const auto stamp = std::filesystem::last_write_time(LLVM_MC).time_since_epoch().count();
    // Twelve bytes of 0xff follow the other source. Were the entry taken, the result would be
    // three words of 0xFFFFFFFF.
    std::ofstream{entry, std::ios::binary}
        << stamp << ' ' << source.size() << '\n' << other << std::string(12, '\xff');
    // The literal sits in a word of its own between the move and the end of the program.
    EXPECT_THAT(AssembleGcn(source), ::testing::ElementsAre(0xBE8003FFu, 0x12345u, 0xBF810000u));
}

// Takes the full list of steps, removes the conditional ones a case does not name, and expects the
// trace of a real translation to equal the rest.
TEST(TranslationDriver, ThePassOrderPerStageAndProfile) {
    std::vector<std::string_view> all;
    for (const TranslationStep& step : TranslationSteps()) {
        all.push_back(step.name);
    }
    // The count and three fixed places catch a step that is added, dropped or moved, which the
    // traces alone would not show because they are compared with this same list. Adding a step
    // means updating these numbers.
    ASSERT_EQ(all.size(), 40u);
    EXPECT_EQ(all[2], "SsaRewritePass");
    EXPECT_EQ(all[24], "BuildASL");
    EXPECT_EQ(all[39], "DumpFinal");
    // Steps that do not run in every translation. MovieShaderConstants appears in no case below,
    // so it is expected to stay out of all of them.
    const std::set<std::string_view> conditional{"LowerFp64ToFp32", "MovieShaderConstants",
                                                 "TessellationTransform",
                                                 "InterpolatedIntegerPass"};
    struct Case {
        SwStage stage;
        bool float64;
        bool interp_fix;
        std::set<std::string_view> runs;
    };
    const Case cases[] = {
        {SwStage::Compute, true, true, {}},
        {SwStage::Compute, false, false, {"LowerFp64ToFp32"}},
        {SwStage::Vertex, true, true, {}},
        {SwStage::TessellationControl, true, false, {"TessellationTransform"}},
        {SwStage::TessellationEval, false, false, {"LowerFp64ToFp32", "TessellationTransform"}},
        {SwStage::Fragment, true, true, {"InterpolatedIntegerPass"}},
        {SwStage::Fragment, true, false, {}},
    };
    ConstantsPage constants;
    ASSERT_NE(constants.data, nullptr);
    constants.data[0] = constants.data[1] = 16;
    std::array<u32, 16> user_data{};
    const auto address = reinterpret_cast<uintptr_t>(constants.data);
    // The first two words of the V# carry the base address. At 0x62000000 the second word is zero,
    // and the remaining words stay zero as well.
    user_data[0] = static_cast<u32>(address);
    user_data[1] = static_cast<u32>(address >> 32);
    for (const Case& c : cases) {
        Stage stage{c.stage};
        stage.profile.support_float64 = c.float64;
        stage.profile.interp_int_fix = c.interp_fix;
        // Starts with all conditional steps skipped and takes out those the case runs. For compute
        // without 64-bit floats, LowerFp64ToFp32 leaves the set and the other three stay.
        std::set<std::string_view> skipped = conditional;
        for (std::string_view name : c.runs) {
            skipped.erase(name);
        }
        const bool tessellation = c.stage == SwStage::TessellationControl ||
                                  c.stage == SwStage::TessellationEval;
        stage.info.ud_words = user_data;
        // The tessellation stages need code that loads their constants through the V#; the others
        // use the trivial program.
        EXPECT_EQ(TraceOf(stage, tessellation ? TessellationCode() : TrivialCode()),
                  Without(all, skipped))
            << static_cast<u32>(c.stage) << " " << c.float64 << c.interp_fix;
    }
}

TEST(TranslationDriver, AnUnexpectedFirstWordWarnsAndTranslates) {
    const std::vector<u32> code = AssembleGcn("v_mov_b32 v1, v0\ns_endpgm\n");
    Stage stage;
    testing::internal::CaptureStderr();
    const IR::Program program = stage.Translate(code);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("First instruction is not s_mov_b32 vcc_hi, #imm"));
    EXPECT_FALSE(program.syntax_list.empty());
    // The move and the end of the program: the warning drops no instruction.
    EXPECT_EQ(program.ins_list.size(), 2u);
}

TEST(TranslationDriver, AnUntranslatableInstructionEndsTheTranslation) {
    const std::vector<u32> code =
        AssembleGcn("s_mov_b32 vcc_hi, 0x1234\nv_cmp_o_f32_e32 vcc, v0, v1\ns_endpgm\n");
    Stage stage;
    // Makes the failed assertion throw, so that EXPECT_THROW can see it. EXPECT_THROW does not
    // leave the test on failure, so the flag and the captured output are put back either way.
    quarn_assert_throws = true;
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)stage.Translate(code), std::runtime_error);
    const std::string log = testing::internal::GetCapturedStderr();
    quarn_assert_throws = false;
    EXPECT_THAT(log, testing::HasSubstr("Shader translation has failed"));
}

TEST(TranslationDriver, TranslatingAgainReusesThePools) {
    Stage stage;
    const IR::Program first = stage.Translate(TrivialCode());
    // Read before the second translation, which reuses the storage of the first program's blocks.
    // Afterwards only the pointers of the first program are compared, not what they point at.
    const size_t first_blocks = first.blocks.size();
    const IR::Program second = stage.Translate(TrivialCode());
    EXPECT_EQ(second.blocks.size(), first_blocks);
    // The pools were rewound: the new program's first block sits where the
    // first program's did.
    EXPECT_EQ(second.blocks.front(), first.blocks.front());
}

// Movie constants: the hook decides on the code and maps one pattern.
bool AcceptAll(const u32*, size_t count) {
    return count > 0;
}
bool HalveTheMovieWidth(u32 bits, float& out) {
    // Any other pattern returns false and leaves out unwritten.
    if (bits != 0x3A088889u) {
        return false;
    }
    out = 0.25f;
    return true;
}

// Translates the same code without hooks and then with them. The program multiplies by two
// constants, and the hook maps only the first, so the second shows that a refused constant is left
// alone.
TEST(TranslationDriver, MovieConstantsAreRescaledOnlyWhenTheHookAccepts) {
    const std::vector<u32> code = AssembleGcn(
        "s_mov_b32 vcc_hi, 0x1234\nv_mul_f32 v1, 0x3a088889, v0\nv_mul_f32 v2, 0x3a70f0f1, v0\n"
        "v_lshlrev_b32 v3, 2, v0\nbuffer_store_dword v1, v3, s[0:3], 0 offen\n"
        "buffer_store_dword v2, v3, s[0:3], 0 offen offset:256\ns_endpgm\n");
    // Collects the bit patterns of all float immediates in the program. Working on bits makes the
    // comparison exact.
    const auto constants = [](const IR::Program& program) {
        std::multiset<u32> found;
        for (const IR::Block* block : program.blocks) {
            for (const IR::Inst& inst : *block) {
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    if (inst.Arg(i).IsImmediate() && inst.Arg(i).Type() == IR::Type::F32) {
                        found.insert(std::bit_cast<u32>(inst.Arg(i).F32()));
                    }
                }
            }
        }
        return found;
    };
    // Puts the process-wide hooks back however the test ends.
    struct RestoreHooks {
        // Saved when the object is created, which has to be before the test installs its own
        // hooks.
        MovieShaderHooks saved = GetMovieShaderHooks();
        ~RestoreHooks() {
            SetMovieShaderHooks(saved);
        }
    } restore;
    {
        Stage stage;
        const auto found = constants(stage.Translate(code));
        EXPECT_TRUE(found.contains(0x3A088889u));
    }
    SetMovieShaderHooks({&AcceptAll, &HalveTheMovieWidth});
    {
        Stage stage;
        const auto found = constants(stage.Translate(code));
        EXPECT_FALSE(found.contains(0x3A088889u));
        EXPECT_TRUE(found.contains(std::bit_cast<u32>(0.25f)));
        EXPECT_TRUE(found.contains(0x3A70F0F1u));
    }
}

// ---------------------------------------------------------------------------
// Seeded random compute programs: the memory the translated program writes
// before any pass, and what the finished program writes, per lane and seed.

constexpr u64 kOutputBase = 0x10000;
// Values live in s8 to s15, clear of the descriptor in s0 to s3 and of the counters and saved
// masks further up.
constexpr u32 kFirstValueSgpr = 8;
constexpr u32 kValueSgprs = 8;
// Values live in v1 to v6. v0 is the invocation id, v7 the store address, and v8 carries scalars
// to the store.
constexpr u32 kFirstValueVgpr = 1;
constexpr u32 kValueVgprs = 6;
constexpr u32 kLoopCounterSgpr = 20; // one per loop depth
constexpr u32 kSaveExecSgpr = 30;    // a pair per scope

class ProgramGenerator {
public:
    // The same seed gives the same text. Each object is good for one program, since the text and
    // the labels only accumulate.
    explicit ProgramGenerator(u32 seed) : random{seed} {}

    std::string Generate() {
        // The stream goes back to decimal at once, because register numbers and offsets are
        // written through it as well.
        out << "s_mov_b32 vcc_hi, 0x" << std::hex << random() << std::dec << "\n";
        for (u32 i = 0; i < kValueSgprs; ++i) {
            out << "s_mov_b32 " << S(i) << ", " << Literal() << "\n";
        }
        for (u32 i = 0; i < kValueVgprs; ++i) {
            out << "v_mov_b32 " << V(i) << ", " << Literal() << "\n";
            // Multiplying by the invocation id makes the lanes differ: lane 0 starts with the
            // second literal alone, lane 1 with the sum of both.
            out << "v_mul_lo_u32 " << V(i) << ", " << V(i) << ", v0\n";
            out << "v_add_i32 " << V(i) << ", vcc, " << Literal() << ", " << V(i) << "\n";
        }
        Statements(0, 0, 12);
        out << "v_lshlrev_b32 v7, 2, v0\n";
        // Each register gets 256 bytes, four for each of 64 lanes. Lane 5 of v3 goes to 4 * 5 +
        // 512 = 532.
        for (u32 i = 0; i < kValueVgprs; ++i) {
            out << "buffer_store_dword " << V(i) << ", v7, s[0:3], 0 offen offset:" << 256 * i
                << "\n";
        }
        // The store takes a vector register, so scalars pass through v8. Their blocks follow the
        // vector ones, the first at 256 * 6 = 1536.
        for (u32 i = 0; i < kValueSgprs; ++i) {
            out << "v_mov_b32 v8, " << S(i) << "\n";
            out << "buffer_store_dword v8, v7, s[0:3], 0 offen offset:" << 256 * (kValueVgprs + i)
                << "\n";
        }
        out << "s_endpgm\n";
        return out.str();
    }

private:
    std::string S(u32 i) const {
        return "s" + std::to_string(kFirstValueSgpr + i);
    }
    std::string V(u32 i) const {
        return "v" + std::to_string(kFirstValueVgpr + i);
    }
    std::string RandomS() {
        return S(random() % kValueSgprs);
    }
    std::string RandomV() {
        return V(random() % kValueVgprs);
    }
    std::string Literal() {
        std::ostringstream text;
        // About one literal in three is below 64; the others may use all 32 bits.
        text << "0x" << std::hex << (random() % 3 == 0 ? random() % 64 : random());
        return text.str();
    }
    std::string Label() {
        // The number never repeats within a program, so nested statements cannot share a label.
        return "L" + std::to_string(next_label++);
    }
    u32 Pick(u32 n) {
        return random() % n;
    }

    void ScalarAlu() {
        static constexpr const char* ops[] = {"s_add_u32", "s_sub_u32", "s_mul_i32", "s_and_b32",
                                              "s_or_b32",  "s_xor_b32", "s_lshl_b32", "s_lshr_b32",
                                              "s_min_u32", "s_max_i32", "s_ashr_i32", "s_bfe_u32"};
        // Only this operand may be a literal, since an instruction has room for just one. Scalar
        // values come from literals and other scalars alone, so all lanes hold the same ones and
        // take the same branches.
        const std::string b = Pick(3) == 0 ? Literal() : RandomS();
        // The operands of << are evaluated from left to right, so the random numbers are drawn in
        // the order of the text.
        out << ops[Pick(std::size(ops))] << " " << RandomS() << ", " << RandomS() << ", " << b
            << "\n";
    }

    void VectorAlu() {
        switch (Pick(7)) {
        case 0: {
            static constexpr const char* ops[] = {"v_and_b32", "v_or_b32", "v_xor_b32",
                                                  "v_lshlrev_b32", "v_lshrrev_b32", "v_max_u32",
                                                  "v_min_i32", "v_mul_lo_u32"};
            // A scalar register is offered only as the first source, where the short vector
            // encoding accepts one.
            const std::string a = Pick(3) == 0 ? RandomS() : RandomV();
            out << ops[Pick(std::size(ops))] << " " << RandomV() << ", " << a << ", " << RandomV()
                << "\n";
            break;
        }
        case 1:
            // The carry goes to VCC and replaces the last compare's result for any later select or
            // read of the mask.
            out << (Pick(2) ? "v_add_i32 " : "v_sub_i32 ") << RandomV() << ", vcc, " << RandomV()
                << ", " << RandomV() << "\n";
            break;
        case 2: {
            static constexpr const char* cmps[] = {"v_cmp_lt_u32", "v_cmp_gt_i32", "v_cmp_eq_u32",
                                                   "v_cmp_ne_u32"};
            out << cmps[Pick(std::size(cmps))] << " vcc, " << RandomV() << ", " << RandomV()
                << "\n";
            break;
        }
        case 3:
            out << "v_cndmask_b32 " << RandomV() << ", " << RandomV() << ", " << RandomV()
                << ", vcc\n";
            break;
        case 4:
            out << "v_mov_b32 " << RandomV() << ", " << RandomS() << "\n";
            break;
        case 5:
            if (Pick(2) == 0) {
                // The whole mask, not only the lane's own bit.
                out << "v_mov_b32 " << RandomV() << ", " << (Pick(2) ? "vcc_lo" : "vcc_hi") << "\n";
                break;
            }
            // The offset is at most 15 and the width at most 16, so the field stays within the 32
            // bits.
            out << "v_bfe_u32 " << RandomV() << ", " << RandomV() << ", " << Pick(16) << ", "
                << 1 + Pick(16) << "\n";
            break;
        default:
            // Counts the mask bits below the lane's own number, so one scalar gives different
            // results per lane: lane 5 counts bits 0 to 4.
            out << "v_mbcnt_lo_u32_b32 " << RandomV() << ", " << RandomS() << ", " << RandomV()
                << "\n";
            break;
        }
    }

    void Compare() {
        static constexpr const char* cmps[] = {"s_cmp_lt_u32", "s_cmp_eq_u32", "s_cmp_lg_u32",
                                               "s_cmp_gt_i32"};
        // Leaves its result in SCC. The branch has to follow directly, because scalar arithmetic
        // overwrites that flag.
        out << cmps[Pick(std::size(cmps))] << " " << RandomS() << ", " << RandomS() << "\n";
    }

    void Statements(u32 loop_depth, u32 scope_depth, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            // Kinds 0 to 2 are scalar and 3 to 5 vector arithmetic, 6 skips forward, 7 chooses
            // between two sides, 8 loops and 9 narrows the exec mask. A kind whose condition fails
            // becomes vector arithmetic. Only a loop passes a greater depth on, so no more than
            // two loops nest.
            const u32 kind = Pick(10);
            if (kind < 3) {
                ScalarAlu();
            } else if (kind < 6) {
                VectorAlu();
            } else if (kind == 6 && loop_depth + scope_depth < 3) {
                const std::string skip = Label();
                Compare();
                out << "s_cbranch_scc1 " << skip << "\n";
                Statements(loop_depth, scope_depth, 1 + Pick(4));
                out << skip << ":\n";
            } else if (kind == 7 && loop_depth + scope_depth < 3) {
                const std::string other = Label();
                const std::string join = Label();
                Compare();
                out << "s_cbranch_scc0 " << other << "\n";
                Statements(loop_depth, scope_depth, 1 + Pick(3));
                // The first side jumps over the second; without this branch it would run on into
                // it.
                out << "s_branch " << join << "\n" << other << ":\n";
                Statements(loop_depth, scope_depth, 1 + Pick(3));
                out << join << ":\n";
            } else if (kind == 8 && loop_depth < 2) {
                const std::string head = Label();
                // s20 counts the outer loop and s21 the inner one. Both lie outside the value
                // registers, so the body cannot change its counter and the loop ends.
                const std::string counter = "s" + std::to_string(kLoopCounterSgpr + loop_depth);
                // One to four rounds. The test is at the bottom, so the body runs at least once.
                out << "s_mov_b32 " << counter << ", " << 1 + Pick(4) << "\n" << head << ":\n";
                Statements(loop_depth + 1, scope_depth, 1 + Pick(4));
                out << "s_sub_u32 " << counter << ", " << counter << ", 1\n";
                // The subtraction leaves its borrow in SCC, so the counter needs a compare of its
                // own.
                out << "s_cmp_lg_u32 " << counter << ", 0\n";
                out << "s_cbranch_scc1 " << head << "\n";
            } else if (kind == 9 && scope_depth == 0) {
                // The pair depends on the loop depth: s[30:31] outside loops, s[32:33] in an outer
                // loop.
                const u32 saved = kSaveExecSgpr + 2 * loop_depth;
                out << "v_cmp_gt_u32 vcc, " << RandomV() << ", " << RandomV() << "\n";
                out << "s_and_saveexec_b64 s[" << saved << ":" << saved + 1 << "], vcc\n";
                // Vector statements only, so no branch leaves the scope with exec still narrowed.
                for (u32 k = 0, n = 1 + Pick(4); k < n; ++k) {
                    VectorAlu();
                }
                // The mask comes back from the saved pair and not from VCC, which the body may
                // have overwritten. Every lane has to be active again for the stores at the end.
                out << "s_mov_b64 exec, s[" << saved << ":" << saved + 1 << "]\n";
            } else {
                VectorAlu();
            }
        }
    }

    std::mt19937 random;
    std::ostringstream out;
    u32 next_label = 0;
};

// Lists the opcodes that read or write registers, flags and goto variables, none of which may
// remain in a finished program. The default is false, so a new opcode of this kind has to be added
// here to be noticed.
bool IsRegisterAccess(Opcode op) {
    switch (op) {
    case Opcode::GetScalarRegister:
    case Opcode::SetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::SetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::SetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::SetGotoVariable:
    case Opcode::GetScc:
    case Opcode::SetScc:
    case Opcode::GetExec:
    case Opcode::SetExec:
    case Opcode::GetVcc:
    case Opcode::SetVcc:
    case Opcode::GetVccLo:
    case Opcode::SetVccLo:
    case Opcode::GetVccHi:
    case Opcode::SetVccHi:
    case Opcode::GetM0:
    case Opcode::SetM0:
        return true;
    default:
        return false;
    }
}

// Runs a program on a fresh wave whose lanes are invocations 0 to 63 and
// returns the memory it wrote.
std::map<u64, u8> Written(const IR::Program& program) {
    // The memory is shared by all runs, so bytes of the last one would otherwise be returned too.
    GcnTestEval::Memory().Clear();
    GcnTestEval::Wave wave;
    const std::array<u32, 4> sharp = GcnTestEval::BufferSharp(kOutputBase, 0);
    // Words 0 to 3 are s[0:3], the descriptor that the sources name in their stores.
    std::copy(sharp.begin(), sharp.end(), wave.user_data.begin());
    // Patched accesses name their binding, whose V# comes from the same user
    // data.
    Info& info = program.info;
    info.flat_buf.assign(sharp.begin(), sharp.end());
    // The descriptor keeps the first four places and the buffer grows to the full number of user
    // data words.
    info.flat_buf.resize(Info::kNumUserData);
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        GcnTestEval::Memory().binding_bases[i] = info.buffers[i].GetSharp(info).BaseAddress();
    }
    GcnTestEval::Lanes ids{};
    for (int l = 0; l < GcnTestEval::kLanes; ++l) {
        ids[l] = static_cast<u32>(l);
    }
    wave.lane_attributes[GcnTestEval::Wave::AttributeKey(IR::Attribute::LocalInvocationId, 0)] = ids;
    // The y and z ids are zero for the whole wave; only x tells the lanes apart.
    for (u32 comp = 1; comp < 3; ++comp) {
        wave.attributes[GcnTestEval::Wave::AttributeKey(IR::Attribute::LocalInvocationId, comp)] = 0;
    }
    GcnTestEval::RunProgram(wave, program);
    // Returned by value, so the result survives the Clear of the next run.
    return GcnTestEval::Memory().bytes;
}

// The program as translated, before any pass.
struct Unoptimised {
    // The order of these members matters: program is built from stage.info, and the graph from
    // gcn_blocks and the program's instructions, so each comes after what it needs.
    Stage stage;
    IR::Program program{stage.info};
    Common::ObjectPool<Gcn::Block> gcn_blocks{64};
    // Optional because the graph can be built only after the constructor has decoded the
    // instructions.
    std::optional<Gcn::CFG> cfg;

    explicit Unoptimised(const std::vector<u32>& code) {
        Gcn::GcnCodeSlice slice{code};
        Gcn::GcnDecodeContext decoder;
        while (!slice.atEnd()) {
            program.ins_list.push_back(decoder.decodeInstruction(slice));
        }
        cfg.emplace(gcn_blocks, program.ins_list);
        EmitControlFlowGraph(program, stage.pools, *cfg, stage.runtime_info, stage.profile);
    }
};

u32 WordAt(const std::map<u64, u8>& memory, u64 address) {
    u32 word = 0;
    for (u32 i = 0; i < 4; ++i) {
        // Bytes are joined with the lowest address as the lowest bits: 0x34, 0x12, 0, 0 read as
        // 0x1234. A byte that was never written counts as zero.
        const auto it = memory.find(address + i);
        word |= (it == memory.end() ? 0u : u32{it->second}) << (8 * i);
    }
    return word;
}

// Lanes 0 to 31 enter the scope; a compare there sets VCC bits of exactly
// those of them that pass (8 to 31), none of the lanes outside. The lanes
// that skipped the scope keep their own VCC, as every register is kept per
// invocation.
TEST(TranslationDriver, ABallotInsideAScopeSeesOnlyTheLanesThatEnteredIt) {
    const std::vector<u32> code = AssembleGcn(
        "s_mov_b32 vcc_hi, 0x1234\n"
        "v_mov_b32 v9, 32\n"
        "v_cmp_gt_u32 vcc, v9, v0\n"
        "s_and_saveexec_b64 s[30:31], vcc\n"
        "v_mov_b32 v9, 7\n"
        "v_cmp_lt_u32 vcc, v9, v0\n"
        "v_mov_b32 v1, 1\n"
        "s_mov_b64 exec, s[30:31]\n"
        "v_mov_b32 v2, vcc_lo\n"
        "v_mov_b32 v3, vcc_hi\n"
        "v_lshlrev_b32 v7, 2, v0\n"
        "buffer_store_dword v1, v7, s[0:3], 0 offen\n"
        "buffer_store_dword v2, v7, s[0:3], 0 offen offset:256\n"
        "buffer_store_dword v3, v7, s[0:3], 0 offen offset:512\n"
        "s_endpgm\n");
    // The code before the passes is run as well, so a failure tells whether the translation or a
    // later pass is wrong.
    Unoptimised before{code};
    Stage stage;
    const IR::Program after = stage.Translate(code);
    const std::map<u64, u8> runs[] = {Written(before.program), Written(after)};
    for (size_t run = 0; run < 2; ++run) {
        const std::map<u64, u8>& memory = runs[run];
        SCOPED_TRACE(run == 0 ? "before the passes" : "after the passes");
        for (u32 lane = 0; lane < 64; ++lane) {
            // v1 is set only inside the scope, so it shows which lanes entered.
            EXPECT_EQ(WordAt(memory, kOutputBase + 4 * lane), lane < 32 ? 1u : 0u) << lane;
            // The first compare, 32 above the id, sets bits 0 to 31, so lanes 32 and up still read
            // all ones. The second, 7 below the id, leaves bits 8 to 31 for the lanes inside,
            // which is 0xFFFFFF00.
            EXPECT_EQ(WordAt(memory, kOutputBase + 256 + 4 * lane), lane < 32 ? 0xFFFFFF00u : ~0u)
                << lane;
            // The high half is zero everywhere, since no lane above 31 passes either compare.
            EXPECT_EQ(WordAt(memory, kOutputBase + 512 + 4 * lane), 0u) << lane;
        }
    }
}

TEST(TranslationDriver, RandomProgramsWriteTheSameBeforeAndAfterThePasses) {
    for (u32 seed = 1; seed <= 64; ++seed) {
        const std::string source = ProgramGenerator{seed}.Generate();
        const std::vector<u32> code = AssembleGcn(source);
        Unoptimised before{code};
        const std::map<u64, u8> expected = Written(before.program);
        // 14 registers of four bytes for 64 lanes make 3584 bytes. A smaller number means that
        // some lane or register was not stored, and comparing the two runs would then prove less.
        ASSERT_EQ(expected.size(), 4u * 64 * (kValueVgprs + kValueSgprs)) << "seed " << seed;

        Stage stage;
        const IR::Program program = stage.Translate(code);
        for (const IR::Block* block : program.blocks) {
            for (const IR::Inst& inst : *block) {
                // Checked before the run, because the evaluator could still execute leftover
                // register accesses and give the right bytes.
                ASSERT_FALSE(IsRegisterAccess(inst.GetOpcode()))
                    << "seed " << seed << ": " << IR::NameOf(inst.GetOpcode());
            }
        }
        // Compares addresses as well as bytes, and prints the source so that a failing seed can be
        // studied.
        EXPECT_EQ(Written(program), expected) << "seed " << seed << "\n" << source;
    }
}

} // namespace
} // namespace RecompilerTest
