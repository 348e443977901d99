// Phi simplification over strongly connected groups of phis. Afterwards no
// group whose inputs all come through one unary operation (or one component
// extract) carries the operation's results: the group carries its inputs and
// one instance of the operation is applied where the values leave it. Groups
// that are structurally identical to one found earlier have lost every use
// outside themselves. All graph walks are iterative.

#include <span>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

namespace {

// Marks a phi the search hasn't reached yet; assigned indices count up from 0.
constexpr u32 kUnvisited = 0xFFFFFFFFu;
constexpr u64 kGolden = 0x9E3779B9u;

// The result depends on the order in which values are mixed in, so operand positions matter to the
// hash.
u64 Mix(u64 h, u64 v) {
    return h ^ ((h << 12) + (h >> 4) + kGolden + v);
}

bool IsCompositeExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

// Operations whose result depends on the other lanes that run them: below
// the phi, more lanes (those of every incoming path) would run them.
bool IsCrossLane(Opcode op) {
    return op == Opcode::InverseBallot || op == Opcode::Ballot || op == Opcode::GroupAny;
}

Inst* PhiOf(const Value& value) {
    Inst* const inst = value.TryInst();
    return inst != nullptr && inst->IsPhi() ? inst : nullptr;
}

} // namespace

// The operation shared by a group's outside inputs. The index is the extracted component and stays
// 0 for other operations; Void means no outside input has been seen yet.
struct CommonOp {
    Opcode opcode{Opcode::Void};
    u32 index{};
};

// One strongly connected group: its phis reach each other through phi operands, and a phi on no
// cycle forms a group alone. Membership lives in the phis, as the group's position in the finder's
// vector, so that vector must keep its order while groups are in use.
struct PhiScc {
    bool queued{};
    bool merged{};
    u64 structure_hash{};
    boost::container::small_vector<Inst*, 4> phis;

    // Meaningful only for phis the finder has numbered, so callers check IsPhi() first.
    bool IsMember(const Inst* phi, u32 self) const {
        return phi->PhiSccIndex() == self;
    }
    u32 Self() const {
        return phis.front()->PhiSccIndex();
    }

    // The position stands in for a member's identity when groups are hashed or compared.
    size_t PositionOf(const Inst* phi) const {
        for (size_t i = 0; i < phis.size(); ++i) {
            if (phis[i] == phi) {
                return i;
            }
        }
        UNREACHABLE();
    }

    // Every operand must be a member or come from the same opcode, and for extracts from the same
    // constant component. The first outside input sets op and the others are held against it:
    // component 1 of v and of w pass, components 0 and 1 do not. An immediate or a phi of another
    // group rejects the group, though the latter may pass once that other group has folded. Use op
    // only when the result is true.
    bool HasCommonOp(CommonOp& op) const {
        op = CommonOp{};
        const u32 self = Self();
        for (const Inst* phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value operand = phi->Arg(i);
                const Inst* const producer = operand.TryInst();
                if (producer == nullptr) {
                    return false;
                }
                if (producer->IsPhi()) {
                    if (!IsMember(producer, self)) {
                        return false;
                    }
                    continue;
                }
                const Opcode opcode = producer->GetOpcode();
                const bool extract = IsCompositeExtract(opcode);
                if (extract && !producer->Arg(1).IsImmediate()) {
                    return false;
                }
                if (op.opcode == Opcode::Void) {
                    // With one argument there is a single value the phi can carry instead of the
                    // result. An extract has two, but the second is the constant kept in op.index.
                    if (!extract && (IR::NumArgsOf(opcode) != 1 || IsCrossLane(opcode))) {
                        return false;
                    }
                    op.opcode = opcode;
                    op.index = extract ? producer->Arg(1).U32() : 0;
                    continue;
                }
                if (opcode != op.opcode || (extract && producer->Arg(1).U32() != op.index)) {
                    return false;
                }
            }
        }
        // Still Void here means that all operands were members, so no value enters the cycle.
        ASSERT_MSG(op.opcode != Opcode::Void, "Phi group without outside inputs");
        return true;
    }

    // Must run before FoldCommonOp, which points these phis at the new instruction and so takes
    // them out of the use lists read here. A phi that reads the group more than once is listed
    // more than once.
    boost::container::small_vector<Inst*, 4> SccUses() const {
        boost::container::small_vector<Inst*, 4> users;
        const u32 self = Self();
        for (const Inst* phi : phis) {
            for (const IR::Use& use : phi->Uses()) {
                if (use.user->IsPhi() && !IsMember(use.user, self)) {
                    users.push_back(use.user);
                }
            }
        }
        return users;
    }

    // Needs the op of a successful HasCommonOp, which ensures that each operand that isn't a phi
    // is an instruction of that opcode. For example, a phi of BitCast(a) and BitCast(b) becomes a
    // phi of a and b, followed by one BitCast for the outside users.
    void FoldCommonOp(const CommonOp& op) {
        const u32 self = Self();
        for (Inst* phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value operand = phi->Arg(i);
                if (PhiOf(operand) == nullptr) {
                    phi->SetArg(i, operand.Inst()->Arg(0));
                }
            }
            // The phi no longer holds the guest register's value. With the old tag,
            // LowerPhisToRegsPass would read that register again and yield the operation's result
            // where its argument is expected.
            phi->SetRegTag(IR::RegTag{});
            // The flags carry the phi's type, which changes from the result's to the argument's,
            // such as the vector an extract reads from.
            phi->SetFlags(static_cast<u32>(IR::ArgTypeOf(op.opcode, 0)));
            // Uses outside the group now read the operation applied once.
            boost::container::small_vector<IR::Use, 4> outside;
            // Collected before the new instruction exists; otherwise its own read of the phi would
            // be redirected to itself.
            for (const IR::Use& use : phi->Uses()) {
                if (!use.user->IsPhi() || !IsMember(use.user, self)) {
                    outside.push_back(use);
                }
            }
            if (outside.empty()) {
                continue;
            }
            Block* const block = phi->GetParent();
            auto insert_at = block->begin();
            // Phis have to stay at the head of the block. On a repeated fold this also places the
            // new instruction ahead of the one from the previous round, which reads it.
            while (insert_at != block->end() &&
                   (insert_at->IsPhi() || insert_at->GetOpcode() == Opcode::Void)) {
                ++insert_at;
            }
            const auto applied =
                IsCompositeExtract(op.opcode)
                    ? block->PrependNewInst(insert_at, op.opcode, {Value{phi}, Value{op.index}})
                    : block->PrependNewInst(insert_at, op.opcode, {Value{phi}});
            for (const IR::Use& use : outside) {
                use.user->SetArg(use.operand, Value{&*applied});
            }
        }
    }

    // Groups that IsSameAs accepts must hash alike, but not the reverse. Outside phis and other
    // instructions add only fixed markers, not their identity, so swapping one outside phi for
    // another leaves the hash valid and DeduplicateSccs can compute it once. Members are hashed by
    // position and immediates by value.
    void ComputeStructureHash() {
        const u32 self = Self();
        u64 h = phis.size() + kGolden;
        for (const Inst* phi : phis) {
            h = Mix(h, reinterpret_cast<u64>(phi->GetParent()));
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value operand = phi->Arg(i);
                const Inst* const producer = operand.TryInst();
                h = Mix(h, producer != nullptr ? 0 : 1);
                if (producer != nullptr && producer->IsPhi()) {
                    const bool member = IsMember(producer, self);
                    h = Mix(h, member ? 1 : 0);
                    if (member) {
                        h = Mix(h, PositionOf(producer));
                    }
                } else if (producer != nullptr) {
                    h = Mix(h, 0);
                } else {
                    h = Mix(h, operand.Hash());
                }
            }
        }
        structure_hash = h;
    }

    // Compares phi by phi and operand by operand in stored order, so equal groups whose members
    // were collected in a different order count as different.
    bool IsSameAs(const PhiScc& other) const {
        if (phis.size() != other.phis.size()) {
            return false;
        }
        const u32 self = Self();
        const u32 their = other.Self();
        for (size_t i = 0; i < phis.size(); ++i) {
            const Inst* const a = phis[i];
            const Inst* const b = other.phis[i];
            if (a->GetParent() != b->GetParent() || a->NumArgs() != b->NumArgs()) {
                return false;
            }
            for (size_t k = 0; k < a->NumArgs(); ++k) {
                const Value x = a->Arg(k);
                const Value y = b->Arg(k);
                const Inst* const xi = x.TryInst();
                const Inst* const yi = y.TryInst();
                if ((xi == nullptr) != (yi == nullptr)) {
                    return false;
                }
                if (xi == nullptr) {
                    if (x.Hash() != y.Hash() || x != y) {
                        return false;
                    }
                    continue;
                }
                if (xi->GetOpcode() != yi->GetOpcode()) {
                    return false;
                }
                // Outside inputs must be the very same instruction. Two equal conversions don't
                // match, which is why CleanUpBlock merges them after a redirect.
                if (!xi->IsPhi()) {
                    if (xi != yi) {
                        return false;
                    }
                    continue;
                }
                if (xi->Type() != yi->Type()) {
                    return false;
                }
                const bool x_member = IsMember(xi, self);
                const bool y_member = other.IsMember(yi, their);
                if (x_member != y_member) {
                    return false;
                }
                // Members match by position, since each group refers to its own phis: two groups
                // {b, a} whose phis read each other agree on positions 1 and 0. Outside phis have
                // to be identical.
                if (x_member ? PositionOf(xi) != other.PositionOf(yi) : xi != yi) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Tarjan's algorithm with an explicit frame stack, so long phi chains can't exhaust the call
// stack. Edges run from a phi to its phi operands, and a group is therefore emitted after the
// groups it reads from.
class PhiSccFinder {
public:
    explicit PhiSccFinder(std::span<Inst* const> phis) {
        nodes.reserve(phis.size());
        for (Inst* phi : phis) {
            nodes.emplace(phi, NodeInfo{});
        }
        for (Inst* phi : phis) {
            if (nodes[phi].index == kUnvisited) {
                StrongConnect(phi);
            }
        }
        // Done after the search, when the vector is complete and positions are final.
        for (u32 i = 0; i < sccs.size(); ++i) {
            for (Inst* phi : sccs[i].phis) {
                phi->SetPhiSccIndex(i);
            }
        }
    }

    std::vector<PhiScc> sccs;

private:
    // The low_link is the smallest index known to be reachable among phis still on the stack; it
    // equals index for the phi that closes a group.
    struct NodeInfo {
        u32 index{kUnvisited};
        u32 low_link{};
        bool on_stack{};
    };
    struct Frame {
        Inst* phi;
        size_t next_operand;
    };

    void Visit(Inst* phi) {
        NodeInfo& node = nodes[phi];
        node.index = node.low_link = next_index++;
        node.on_stack = true;
        stack.push_back(phi);
    }

    void StrongConnect(Inst* root) {
        boost::container::small_vector<Frame, 8> frames;
        Visit(root);
        frames.push_back({root, 0});
        while (!frames.empty()) {
            Frame& frame = frames.back();
            Inst* const v = frame.phi;
            bool descended = false;
            while (frame.next_operand < v->NumArgs()) {
                Inst* const w = PhiOf(v->Arg(frame.next_operand));
                // Advanced before descending, so that the frame resumes at the following operand.
                ++frame.next_operand;
                if (w == nullptr) {
                    continue;
                }
                const auto found = nodes.find(w);
                if (found == nodes.end()) {
                    continue;
                }
                if (found->second.index == kUnvisited) {
                    Visit(w);
                    frames.push_back({w, 0});
                    descended = true;
                    break;
                }
                // A visited phi that has left the stack belongs to a finished group and must not
                // lower low_link, or separate groups would be joined.
                if (found->second.on_stack) {
                    NodeInfo& vn = nodes[v];
                    vn.low_link = std::min(vn.low_link, found->second.index);
                }
            }
            // Pushing a frame may have moved the others, so the frame reference must not be used
            // again before the loop fetches the new top.
            if (descended) {
                continue;
            }
            NodeInfo& vn = nodes[v];
            // If a (index 0) and b (index 1) read each other, b ends with low_link 0 and stays on
            // the stack; a then finds 0 equal to 0 and pops b and a into one group, in that order.
            if (vn.low_link == vn.index) {
                PhiScc& scc = sccs.emplace_back();
                while (true) {
                    Inst* const member = stack.back();
                    stack.pop_back();
                    nodes[member].on_stack = false;
                    scc.phis.push_back(member);
                    if (member == v) {
                        break;
                    }
                }
            }
            const u32 low = vn.low_link;
            frames.pop_back();
            if (!frames.empty()) {
                // Takes the place of the return from a recursive call: the parent learns how far
                // back its operand reaches.
                NodeInfo& un = nodes[frames.back().phi];
                un.low_link = std::min(un.low_link, low);
            }
        }
    }

    std::unordered_map<Inst*, NodeInfo> nodes;
    boost::container::small_vector<Inst*, 4> stack;
    u32 next_index{};
};

namespace {

bool IsCleanupCandidate(Opcode op) {
    return op == Opcode::BitCastU32F32 || op == Opcode::BitCastF32U32 ||
           op == Opcode::UnpackUint2x32 || op == Opcode::Ballot;
}

// After a redirect, the user's block may compute the same conversion twice.
void CleanUpBlock(Block& block) {
    // Holds the first occurrence of each conversion. It comes earlier in the same block, so it can
    // serve the users of later duplicates.
    boost::container::small_vector<Inst*, 8> seen;
    for (Inst& inst : block.Instructions()) {
        if (inst.IsPhi() || inst.GetOpcode() == Opcode::Void ||
            !IsCleanupCandidate(inst.GetOpcode())) {
            continue;
        }
        Inst* earlier = nullptr;
        for (Inst* candidate : seen) {
            if (candidate->GetOpcode() == inst.GetOpcode() && candidate->Arg(0) == inst.Arg(0)) {
                earlier = candidate;
                break;
            }
        }
        if (earlier != nullptr) {
            // Uses change at once, so a later conversion that read this duplicate can match in the
            // same walk.
            inst.ReplaceUsesWith(Value{earlier});
        } else {
            seen.push_back(&inst);
        }
    }
}

} // namespace

// Buckets groups by hash, then merges equal ones within a bucket. A merge can make two reading
// groups equal, so their bucket is queued again until nothing changes. PhiSccIndex must still
// match the positions in sccs.
void DeduplicateSccs(std::vector<PhiScc>& sccs) {
    struct SccGroup {
        boost::container::small_vector<u32, 4> members;
        bool queued{};
    };
    struct IdentityHash {
        size_t operator()(u64 key) const {
            return static_cast<size_t>(key);
        }
    };
    std::unordered_map<u64, SccGroup, IdentityHash> groups;
    for (u32 i = 0; i < sccs.size(); ++i) {
        sccs[i].ComputeStructureHash();
        groups[sccs[i].structure_hash].members.push_back(i);
    }
    // Pointers into the map stay valid because unordered_map doesn't move its elements.
    std::vector<SccGroup*> work;
    for (auto& [hash, group] : groups) {
        if (group.members.size() > 1) {
            group.queued = true;
            work.push_back(&group);
        }
    }
    while (!work.empty()) {
        SccGroup* const group = work.back();
        work.pop_back();
        // Cleared before the scan, so that a merge found below can queue this same bucket again.
        group->queued = false;
        for (size_t a = 0; a < group->members.size(); ++a) {
            PhiScc& first = sccs[group->members[a]];
            if (first.merged) {
                continue;
            }
            for (size_t b = a + 1; b < group->members.size(); ++b) {
                PhiScc& second = sccs[group->members[b]];
                if (second.merged || !first.IsSameAs(second)) {
                    continue;
                }
                const u32 second_index = group->members[b];
                for (size_t i = 0; i < second.phis.size(); ++i) {
                    Inst* const duplicate = second.phis[i];
                    boost::container::small_vector<IR::Use, 4> uses;
                    for (const IR::Use& use : duplicate->Uses()) {
                        // Reads within the duplicate group stay, so its phis may still refer to
                        // each other after the merge.
                        if (!use.user->IsPhi() || use.user->PhiSccIndex() != second_index) {
                            uses.push_back(use);
                        }
                    }
                    for (const IR::Use& use : uses) {
                        // IsSameAs matched the groups by position, so the phi at i in one replaces
                        // the phi at i in the other.
                        use.user->SetArg(use.operand, Value{first.phis[i]});
                        if (use.user->IsPhi()) {
                            // The hash was entered for every group at the start, so this finds an
                            // existing bucket.
                            SccGroup& users = groups[sccs[use.user->PhiSccIndex()].structure_hash];
                            if (!users.queued) {
                                users.queued = true;
                                work.push_back(&users);
                            }
                        }
                        if (use.user->GetOpcode() != Opcode::Void) {
                            CleanUpBlock(*use.user->GetParent());
                        }
                    }
                }
                second.merged = true;
            }
        }
    }
}

void PhiSimplificationPass(IR::Program& program) {
    std::vector<Inst*> phis;
    for (Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (!inst.IsPhi()) {
                break;
            }
            phis.push_back(&inst);
        }
    }
    if (phis.empty()) {
        return;
    }
    PhiSccFinder finder{phis};
    std::vector<PhiScc>& sccs = finder.sccs;
    std::vector<u32> work;
    for (u32 i = 0; i < sccs.size(); ++i) {
        sccs[i].queued = true;
        work.push_back(i);
    }
    // Taken from the back, so a group comes up before the groups it reads from; the requeueing
    // below gives it another try once one of those has folded.
    while (!work.empty()) {
        const u32 index = work.back();
        work.pop_back();
        PhiScc& scc = sccs[index];
        scc.queued = false;
        CommonOp op;
        boost::container::small_vector<Inst*, 4> users;
        // Each round strips one layer. Phis of BitCast(Extract(v, 1)) and BitCast(Extract(w, 1))
        // first carry the extracts, then v and w, leaving one extract and one BitCast below the
        // phi.
        while (scc.HasCommonOp(op)) {
            const auto more = scc.SccUses();
            users.insert(users.end(), more.begin(), more.end());
            scc.FoldCommonOp(op);
        }
        // These phis used to read a foreign phi, which HasCommonOp rejects; now they read an
        // ordinary instruction and may fold too.
        for (const Inst* user : users) {
            PhiScc& user_scc = sccs[user->PhiSccIndex()];
            if (!user_scc.queued) {
                user_scc.queued = true;
                work.push_back(user->PhiSccIndex());
            }
        }
    }
    // Comes last because folding changes operands, while the hashes are taken once at its start.
    DeduplicateSccs(sccs);
}

} // namespace Shader::Optimization
