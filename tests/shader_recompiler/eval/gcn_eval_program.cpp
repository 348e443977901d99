// Whole programs on the wave: per-lane positions, the lanes furthest behind
// run next, together.

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/ir/program.h"

namespace GcnTestEval {

using Shader::IR::AbstractSyntaxNode;
using Shader::IR::Block;
using NodeType = AbstractSyntaxNode::Type;

namespace {

// The largest size_t, so the minimum over all positions equals it only once no lane has work left.
constexpr size_t kDone = ~size_t{0};

// Runs until every lane is done: pick the smallest position, run its lanes.
template <typename Step>
void Schedule(std::array<size_t, kLanes>& position, size_t step_limit, Step&& step) {
    // The step callback must move every lane in its mask, because the next choice depends on
    // position alone; a lane left in place would run again until the limit.
    for (size_t steps = 0;; ++steps) {
        const size_t next = *std::min_element(position.begin(), position.end());
        if (next == kDone) {
            return;
        }
        // Tested after the completion check, so a program that needs exactly step_limit steps
        // still finishes.
        if (steps == step_limit) {
            throw std::runtime_error("the program runs longer than the step limit");
        }
        u64 lanes = 0;
        for (int l = 0; l < kLanes; ++l) {
            // With lanes 0 and 2 at position 3 and lane 1 at 5, the mask is 0b101. Lane 1 waits,
            // and runs together with the others if they arrive at 5.
            lanes |= u64{position[l] == next} << l;
        }
        step(next, lanes);
    }
}

// Only bit 0 of the lane value decides; higher bits are ignored.
bool Holds(const Wave& wave, const Shader::IR::Value& cond, int lane) {
    return (wave.LaneValue(cond, lane) & 1) != 0;
}

} // namespace

// A position is an index into program.blocks, so the order of that list decides which side of a
// split runs first and where lanes meet again.
void RunBlockGraph(Wave& wave, const Shader::IR::Program& program, size_t step_limit) {
    std::unordered_map<const Block*, size_t> index;
    for (size_t i = 0; i < program.blocks.size(); ++i) {
        index.emplace(program.blocks[i], i);
    }
    std::array<size_t, kLanes> position;
    position.fill(0);
    for (int l = 0; l < kLanes; ++l) {
        if (((wave.launched >> l) & 1) == 0) {
            position[l] = kDone;
        }
    }
    // Holds the block each lane left last. It is updated after wave.Run, so during a run it still
    // names the lane's predecessor.
    Wave::Origins came_from{};
    Schedule(position, step_limit, [&](size_t at, u64 lanes) {
        const Block* const block = program.blocks.at(at);
        wave.Run(*block, lanes, came_from);
        const auto& successors = block->ImmSuccessors();
        for (int l = 0; l < kLanes; ++l) {
            if (((lanes >> l) & 1) == 0) {
                continue;
            }
            came_from[l] = block;
            if (successors.empty()) {
                position[l] = kDone;
                continue;
            }
            // Read after the block has run, so a condition computed in this block is current. A
            // true condition takes the first successor and a false one the last; without a
            // condition the first is taken.
            const bool taken = successors.size() == 1 || block->branch_condition == nullptr ||
                               Holds(wave, Shader::IR::Value{block->branch_condition}, l);
            position[l] = index.at(taken ? successors.front() : successors.back());
        }
    });
}

// Links If with EndIf and Loop with Repeat in both directions, but Break only towards its Loop.
// For Block, Loop, Block, Break, Repeat the result is 1 to 4, 4 to 1 and 3 to 1.
std::map<size_t, size_t> PairSyntaxNodes(const Shader::IR::AbstractSyntaxList& list) {
    std::map<size_t, size_t> partner;
    std::vector<size_t> open;
    for (size_t i = 0; i < list.size(); ++i) {
        switch (list[i].type) {
        case NodeType::If:
        case NodeType::Loop:
            open.push_back(i);
            break;
        case NodeType::EndIf:
        case NodeType::Repeat: {
            const NodeType opener = list[i].type == NodeType::EndIf ? NodeType::If : NodeType::Loop;
            // Only the innermost open node may be closed, so crossed pairs such as If, Loop, EndIf
            // throw.
            if (open.empty() || list[open.back()].type != opener) {
                throw std::runtime_error("an unbalanced syntax list");
            }
            partner[open.back()] = i;
            partner[i] = open.back();
            open.pop_back();
            break;
        }
        case NodeType::Break: {
            // Searches from the innermost node outwards and passes over open Ifs, so a break
            // nested in an If finds its loop. Nothing is popped, since the loop stays open until
            // its Repeat.
            auto loop = std::find_if(open.rbegin(), open.rend(),
                                     [&](size_t at) { return list[at].type == NodeType::Loop; });
            if (loop == open.rend()) {
                throw std::runtime_error("a break outside a loop");
            }
            partner[i] = *loop;
            break;
        }
        default:
            break;
        }
    }
    if (!open.empty()) {
        throw std::runtime_error("an unbalanced syntax list");
    }
    return partner;
}

void RunSyntaxList(Wave& wave, const Shader::IR::Program& program, size_t step_limit) {
    const Shader::IR::AbstractSyntaxList& list = program.syntax_list;
    // Pairing comes first, so an unbalanced list throws before any lane has executed.
    const std::map<size_t, size_t> partner = PairSyntaxNodes(list);
    std::array<size_t, kLanes> position;
    position.fill(0);
    for (int l = 0; l < kLanes; ++l) {
        if (((wave.launched >> l) & 1) == 0) {
            position[l] = kDone;
        }
    }
    Wave::Origins came_from{};
    Schedule(position, step_limit, [&](size_t at, u64 lanes) {
        const AbstractSyntaxNode& node = list.at(at);
        // The block runs once for the whole mask; the loop below then moves each lane separately.
        if (node.type == NodeType::Block) {
            wave.Run(*node.data.block, lanes, came_from);
        }
        for (int l = 0; l < kLanes; ++l) {
            if (((lanes >> l) & 1) == 0) {
                continue;
            }
            size_t next = at + 1;
            switch (node.type) {
            case NodeType::Block:
                came_from[l] = node.data.block;
                break;
            case NodeType::If:
                if (!Holds(wave, node.data.if_node.cond, l)) {
                    // Lands just past the EndIf. A true condition keeps at + 1 and enters the
                    // body.
                    next = partner.at(at) + 1;
                }
                break;
            case NodeType::Repeat:
                // Back to the loop header's Block node, just before the Loop.
                if (Holds(wave, node.data.repeat.cond, l)) {
                    next = partner.at(at) - 1;
                }
                break;
            case NodeType::Break:
                if (Holds(wave, node.data.break_node.cond, l)) {
                    // Two lookups, Break to Loop and Loop to Repeat: with Break at 3, Loop at 1
                    // and Repeat at 4, the lane resumes at 5.
                    next = partner.at(partner.at(at)) + 1;
                }
                break;
            case NodeType::Return:
                next = kDone;
                break;
            case NodeType::Unreachable:
                throw std::runtime_error("a lane reached an unreachable node");
            default:
                break;
            }
            // Running off the end of the list finishes a lane just as Return does.
            position[l] = next >= list.size() ? kDone : next;
        }
    });
}

// The syntax list takes precedence; the block graph is walked only when that list is empty.
void RunProgram(Wave& wave, const Shader::IR::Program& program, size_t step_limit) {
    if (program.syntax_list.empty()) {
        RunBlockGraph(wave, program, step_limit);
    } else {
        RunSyntaxList(wave, program, step_limit);
    }
}

} // namespace GcnTestEval
