// Control-flow graphs of assembled programs, checked through their Graphviz
// text, and the position-relative jump pattern on hand-made words.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_code.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::Gcn {
namespace {

using GcnTestData::DecodeGcnProgram;
using GcnTestData::LoadGcnCode;
using IR::IrTest::FailureText;
using IR::IrTest::LoggedBy;

// The Graphviz text of a graph whose cluster holds these lines.
std::string DotOf(const std::vector<std::string>& lines, const std::string& entry) {
    // Adds two tabs and a newline around each entry, so an entry that spans several output lines
    // has to carry its own inner breaks and tabs.
    std::string dot = "digraph shader {\n\tsubgraph cluster_0 {\n\t\tnode [style=filled];\n";
    for (const std::string& line : lines) {
        dot += "\t\t" + line + "\n";
    }
    dot += "\t\tlabel = \"main\";\n\t}\n\tStart -> \"" + entry + "\";\n";
    dot += "\tStart [shape=diamond];\n}\n";
    return dot;
}

// Gives two output lines as one entry, hence the embedded newline and tabs. The number is the
// running count of exits in the graph, not a block number: in cfg_setpc block 0x1c has N0 and
// block 0x54 has N1.
std::string ExitLines(const std::string& block, int number) {
    const std::string n = std::to_string(number);
    return "\"" + block + "\"->N" + n + ";\n\t\tN" + n +
           " [label=\"Exit\"][shape=square][style=stripped];";
}

// Member order matters: members are initialized in declaration order, and cfg is built from pool
// and program, so both must come before it. They are also destroyed after it.
struct Graph {
    explicit Graph(const std::vector<u32>& words)
        : program{DecodeGcnProgram(words)}, cfg{pool, program} {}

    std::vector<GcnInst> program;
    Common::ObjectPool<Block> pool{16};
    CFG cfg;
};

TEST(ControlFlowGraph, StraightLineCodeIsOneExitBlock) {
    const Graph graph{LoadGcnCode("cfg_straight")};
    ASSERT_EQ(graph.cfg.blocks.size(), 1u);
    const Block& block = *graph.cfg.blocks.begin();
    EXPECT_EQ(block.end_kind, EndKind::Exit);
    EXPECT_EQ(block.first_index, 0u);
    // Instruction indices are inclusive while end_offset is exclusive: two 4-byte instructions
    // give last_index 1 and end_offset 8.
    EXPECT_EQ(block.last_index, 1u);
    EXPECT_EQ(block.end_offset, 8u);
    // Spelled out in full instead of going through DotOf, so the fixed frame of the text is
    // checked independently of the helper the other cases rely on.
    EXPECT_EQ(graph.cfg.Dot(), "digraph shader {\n"
                               "\tsubgraph cluster_0 {\n"
                               "\t\tnode [style=filled];\n"
                               "\t\t\"0x0\";\n"
                               "\t\t\"0x0\"->N0;\n"
                               "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"
                               "\t\tlabel = \"main\";\n"
                               "\t}\n"
                               "\tStart -> \"0x0\";\n"
                               "\tStart [shape=diamond];\n"
                               "}\n");
}

TEST(ControlFlowGraph, GoldenGraphsOfAssembledPrograms) {
    // The expected lines are compared as one exact text, so the order of blocks and edges counts:
    // a block's taken edge, with its condition label, is listed before the fall-through edge.
    // Block names are byte offsets in hexadecimal.
    const struct {
        const char* program;
        std::vector<std::string> lines;
    } cases[] = {
        {"cfg_if",
         {
             "\"0x0\";",
             "\"0x0\"->\"0xc\" [label=\"Scc1\"]",
             "\"0x0\"->\"0x8\"",
             "\"0x8\";",
             "\"0x8\"->\"0xc\"",
             "\"0xc\";",
             ExitLines("0xc", 0),
         }},
        // The branch to the next instruction leaves one unconditional edge.
        {"cfg_loop",
         {
             "\"0x0\";",
             "\"0x0\"->\"0x4\"",
             "\"0x4\";",
             "\"0x4\"->\"0x4\" [label=\"Vccnz\"]",
             "\"0x4\"->\"0xc\"",
             "\"0xc\";",
             ExitLines("0xc", 0),
         }},
        {"cfg_loop_exit",
         {
             "\"0x0\";",
             "\"0x0\"->\"0x10\" [label=\"Scc1\"]",
             "\"0x0\"->\"0x8\"",
             "\"0x8\";",
             "\"0x8\"->\"0x0\" [label=\"Scc0\"]",
             "\"0x8\"->\"0x10\"",
             "\"0x10\";",
             ExitLines("0x10", 0),
         }},
        // Unreachable blocks 0x14, 0x18 and 0x20 are gone; 0x1c, reached only
        // from one of them, stays.
        {"cfg_setpc",
         {
             "\"0x0\";",
             "\"0x0\"->\"0x54\"",
             "\"0x1c\";",
             ExitLines("0x1c", 0),
             "\"0x54\";",
             ExitLines("0x54", 1),
         }},
        // Saving part, vector part, restoring tail.
        {"cfg_scope",
         {
             "\"0x0\";",
             "\"0x0\"->\"0x8\" [label=\"Execnz\"]",
             "\"0x0\"->\"0xc\"",
             "\"0x8\";",
             "\"0x8\"->\"0xc\"",
             "\"0xc\";",
             ExitLines("0xc", 0),
         }},
        {"cfg_scalar_scope",
         {
             "\"0x0\";",
             ExitLines("0x0", 0),
         }},
        // The vector part runs to the block's end and joins its successor; the
        // block ending in v_cmpx just runs on.
        {"cfg_scope_end",
         {
             "\"0x0\";",
             "\"0x0\"->\"0x4\" [label=\"Execnz\"]",
             "\"0x0\"->\"0x8\"",
             "\"0x4\";",
             "\"0x4\"->\"0x8\"",
             "\"0x8\";",
             "\"0x8\"->\"0x10\"",
             "\"0x10\";",
             "\"0x10\"->\"0x10\" [label=\"Scc0\"]",
             "\"0x10\"->\"0x18\"",
             "\"0x18\";",
             "\"0x18\"->\"0x8\" [label=\"Scc1\"]",
             "\"0x18\"->\"0x1c\"",
             "\"0x1c\";",
             ExitLines("0x1c", 0),
         }},
        // The export with the valid-mask bit discards the lanes outside exec,
        // so it stays out of the exec-guarded part: only the vector code
        // before it is guarded.
        {"cfg_kill",
         {
             "\"0x0\";",
             "\"0x0\"->\"0x4\" [label=\"Execnz\"]",
             "\"0x0\"->\"0x8\"",
             "\"0x4\";",
             "\"0x4\"->\"0x8\"",
             "\"0x8\";",
             ExitLines("0x8", 0),
         }},
        {"cfg_kill_null",
         {
             "\"0x0\";",
             ExitLines("0x0", 0),
         }},
    };
    for (const auto& test : cases) {
        // Building a graph may log, as cfg_setpc does for its dropped blocks. The text is captured
        // and discarded to keep the test output readable; UnreachableBlocksAreDroppedWithAWarning
        // checks those messages.
        testing::internal::CaptureStderr();
        const Graph graph{LoadGcnCode(test.program)};
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(graph.cfg.Dot(), DotOf(test.lines, "0x0")) << test.program;
    }
}

// The Graphviz text does not show instruction indices, predecessor counts or end offsets, so these
// are read from the blocks themselves, using the same program as the cfg_scope case above.
TEST(ControlFlowGraph, BlocksCarryTheirEdgesAndCounts) {
    const Graph graph{LoadGcnCode("cfg_scope")};
    std::vector<const Block*> blocks;
    for (const Block& block : graph.cfg.blocks) {
        // Keeps the addresses of the graph's own blocks, not copies, because the edges below are
        // compared as pointers.
        blocks.push_back(&block);
    }
    ASSERT_EQ(blocks.size(), 3u);
    const Block& saving = *blocks[0];
    const Block& vector = *blocks[1];
    const Block& tail = *blocks[2];
    EXPECT_EQ(saving.last_index, 1u);
    EXPECT_EQ(saving.last_inst.opcode, Opcode::S_AND_SAVEEXEC_B64);
    // The block does not end in a branch instruction, yet it gets a conditional edge: lanes left
    // in exec lead into the vector part, and an empty exec skips to the tail.
    EXPECT_EQ(saving.condition, IR::Condition::Execnz);
    EXPECT_EQ(saving.taken, &vector);
    EXPECT_EQ(saving.not_taken, &tail);
    EXPECT_EQ(vector.first_index, 2u);
    EXPECT_EQ(vector.last_index, 2u);
    EXPECT_EQ(vector.pred_count, 1u);
    EXPECT_EQ(vector.taken, &tail);
    // An unconditional edge is kept in taken alone, with not_taken null.
    EXPECT_EQ(vector.not_taken, nullptr);
    EXPECT_EQ(tail.first_index, 3u);
    EXPECT_EQ(tail.last_index, 4u);
    // The tail starts at 0xc and holds instructions 3 and 4 at 4 bytes each, so it ends at 0xc + 8
    // = 0x14.
    EXPECT_EQ(tail.end_offset, 0x14u);
    // Both edges count: the skip from the saving part and the run-on from the vector part.
    EXPECT_EQ(tail.pred_count, 2u);
    EXPECT_EQ(tail.end_kind, EndKind::Exit);
}

TEST(ControlFlowGraph, UnreachableBlocksAreDroppedWithAWarning) {
    // The graph is built inside the callback because the warnings come from its construction.
    const std::string log = LoggedBy([] { Graph graph{LoadGcnCode("cfg_setpc")}; });
    EXPECT_NE(log.find("Removing unreachable block begin=0x14"), std::string::npos) << log;
    EXPECT_NE(log.find("Removing unreachable block begin=0x18"), std::string::npos);
    EXPECT_NE(log.find("Removing unreachable block begin=0x20"), std::string::npos);
    // Losing its only predecessor does not get a block dropped in turn, so 0x1c must not appear
    // among the warnings.
    EXPECT_EQ(log.find("begin=0x1c"), std::string::npos);
}

TEST(ControlFlowGraph, GetIndexFindsTheFirstInstructionAtOrAfter) {
    const Graph graph{LoadGcnCode("cfg_if")};
    // Instructions at 0x0, 0x4, 0x8 and 0xc; the program ends at 0x10.
    EXPECT_EQ(graph.cfg.GetIndex(0), 0u);
    EXPECT_EQ(graph.cfg.GetIndex(4), 1u);
    // Offset 5 lies inside the instruction at 0x4, so the lookup moves up to the one at 0x8.
    EXPECT_EQ(graph.cfg.GetIndex(5), 2u);
    // The end offset gives the instruction count, 4, which is one past the last valid index and
    // must not be used to read an instruction.
    EXPECT_EQ(graph.cfg.GetIndex(0x10), 4u);
}

TEST(ControlFlowGraph, EmptyProgramHasNoBlocks) {
    Common::ObjectPool<Block> pool{4};
    const CFG cfg{pool, {}};
    EXPECT_TRUE(cfg.blocks.empty());
    // Without blocks there is no entry edge, and a bare Start line without a tab takes its place.
    // DotOf would add that edge, so the text is written out here.
    EXPECT_EQ(cfg.Dot(), "digraph shader {\n\tsubgraph cluster_0 {\n\t\tnode [style=filled];\n"
                         "\t\tlabel = \"main\";\n\t}\nStart;\n\tStart [shape=diamond];\n}\n");
}

// s_getpc_b64 s[0:1]; s_add_u32 or s_sub_u32 s0, s0, literal; s_addc_u32;
// s_setpc_b64 s[0:1].
std::vector<u32> SetPcWords(u32 add_word, u32 literal, u32 setpc_word = 0xBE802000) {
    // The literal is a dword of its own after the add, so these five words decode to four
    // instructions.
    return {0xBE801F00, add_word, literal, 0x82018001, setpc_word};
}

// A resolved target carries bit 32 as a marker, which keeps a valid target of 0, as in the sub
// case, apart from the plain 0 that means no match.
TEST(ControlFlowGraph, SetPcPatternResolvesOnlyWhenComplete) {
    constexpr u32 kAdd = 0x8000FF00;
    constexpr u32 kSub = 0x8080FF00;
    // One offset per instruction. The gap from 0x4 to 0xc is the add with its literal.
    const std::vector<u32> offsets{0x0, 0x4, 0xc, 0x10};
    const struct {
        const char* name;
        std::vector<u32> words;
        // s_getpc_b64 yields the address of the next instruction, 4, and the sum is rounded down
        // to a whole dword: 4 + 0x21 = 0x25 becomes 0x24, and 4 - 0x2 = 2 becomes 0.
        u64 expected;
    } cases[] = {
        {"add", SetPcWords(kAdd, 0x21), (u64{1} << 32) | 0x24},
        {"sub", SetPcWords(kSub, 0x2), (u64{1} << 32) | 0x0},
        // Other register pair in s_setpc_b64.
        {"other register", SetPcWords(kAdd, 0x20, 0xBE802002), 0},
        // An inline constant is not the pattern.
        {"inline constant", {0xBE801F00, 0x80008400, 0x82018001, 0xBE802000}, 0},
    };
    for (const auto& test : cases) {
        const std::vector<GcnInst> program = DecodeGcnProgram(test.words);
        // In each case the jump is the last instruction, and its index is where the backward match
        // starts.
        const u32 setpc = static_cast<u32>(program.size() - 1);
        EXPECT_EQ(ResolveSetPcTarget(program, setpc, offsets), test.expected) << test.name;
    }
    // With the jump at index 0 there are no earlier instructions to match, and the answer must
    // again be the plain 0.
    const std::vector<GcnInst> alone = DecodeGcnProgram({0xBE802000});
    EXPECT_EQ(ResolveSetPcTarget(alone, 0, offsets), 0u);
}

// Where ResolveSetPcTarget merely returns 0, building the graph has to stop, since the block would
// have no known successor. The message gives both byte offset and instruction index: one 4-byte
// instruction comes first, hence PC 0x4 and index 1.
TEST(ControlFlowGraph, UnresolvableSetPcStops) {
    const std::vector<GcnInst> program = DecodeGcnProgram({0xBF800000, 0xBE802000, 0xBF810000});
    Common::ObjectPool<Block> pool{4};
    const std::string log = FailureText([&] { CFG cfg{pool, program}; });
    EXPECT_NE(log.find("S_SETPC_B64 without a resolvable offset at PC 0x4 (Index 1): Involved "
                       "instructions not recognized or invalid pattern"),
              std::string::npos)
        << log;
}

// Branch distances count dwords from the next instruction: 0x3F is 63, and 4 + 63 * 4 = 256 =
// 0x100, far beyond the two instructions present, so no block can start there.
TEST(ControlFlowGraph, BranchOutsideTheCodeStops) {
    // s_branch to 0x100 in a program of 8 bytes.
    const std::vector<GcnInst> program = DecodeGcnProgram({0xBF82003F, 0xBF810000});
    Common::ObjectPool<Block> pool{4};
    const std::string log = FailureText([&] { CFG cfg{pool, program}; });
    EXPECT_NE(log.find("No block starts at"), std::string::npos) << log;
}

TEST(ControlFlowGraph, ConditionNames) {
    const std::vector<std::pair<IR::Condition, const char*>> names{
        {IR::Condition::False, "False"}, {IR::Condition::True, "True"},
        {IR::Condition::Scc0, "Scc0"},   {IR::Condition::Scc1, "Scc1"},
        {IR::Condition::Vccz, "Vccz"},   {IR::Condition::Vccnz, "Vccnz"},
        {IR::Condition::Execz, "Execz"}, {IR::Condition::Execnz, "Execnz"},
    };
    // Formatting goes through fmt, which covers the formatter that the edge labels in the graph
    // text depend on as well as the names.
    for (const auto& [condition, name] : names) {
        EXPECT_EQ(fmt::format("{}", condition), name);
    }
    // Value 8 lies outside the named conditions, so NameOf has to stop instead of returning some
    // text. The result is cast to void because only the failure message matters.
    EXPECT_NE(FailureText([] { (void)IR::NameOf(static_cast<IR::Condition>(8)); })
                  .find("Unreachable code!"),
              std::string::npos);
}

} // namespace
} // namespace Shader::Gcn
