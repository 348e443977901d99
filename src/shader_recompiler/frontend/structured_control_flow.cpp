// Goto elimination after Erosa and Hendren, "Taming control flow" (1994):
// every block starts with a label and ends in gotos to its successors, each
// goto is moved until it is a sibling of its label and then replaced by an if
// or a loop, and the goto-free tree is laid out as structured syntax nodes.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/pools.h"

namespace Shader::Gcn {

namespace {

// Goto exists for GotoPass alone: the switch in TranslatePass treats one as unreachable. Function
// is the type of the root, which has no parent.
enum class StatementType : u32 {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Kill = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    SetVariable = 12,
    Variable = 13,
};

struct Statement;

using ListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<ListHook>,
                                    boost::intrusive::constant_time_size<false>>;
using Node = Tree::iterator;

// One statement or expression of the tree. Expressions (Identity to
// Variable) never sit in a child list; they hang off the statements.
struct Statement : ListHook {
    explicit Statement(StatementType type_, Statement* up_ = nullptr) : type{type_}, up{up_} {}

    StatementType type;
    // Null for the root and for expressions. Code that moves a statement to another list must
    // update this too, because Level, IsDirectlyRelated and SiblingFromNephew follow it and never
    // look at the lists.
    Statement* up;
    // If, Loop and Function.
    Tree children;
    // The condition of Goto, If, Loop and Break; the value of SetVariable;
    // the operand of Not; the first operand of Or.
    Statement* cond = nullptr;
    // The second operand of Or.
    Statement* second = nullptr;
    // The target of Goto.
    Statement* label = nullptr;
    // The guest block of Code.
    Block* code = nullptr;
    // The label number of Label, SetVariable and Variable.
    u32 id = 0;
    // The value and guest condition of Identity.
    IR::U1 value{};
    IR::Condition condition = IR::Condition::True;
};

// The list hook is part of the statement, so its position is found without a search and without
// naming the list. The statement must be linked into a list at that moment.
Node IteratorTo(Statement& stmt) {
    return Tree::s_iterator_to(stmt);
}

// The root is level 0 and its children are level 1. The children of an if that sits in the root
// are level 2.
u32 Level(const Statement* stmt) {
    u32 level = 0;
    for (; stmt->up != nullptr; stmt = stmt->up) {
        ++level;
    }
    return level;
}

// True when the two share a parent once the deeper is walked up to the
// depth of the other.
bool IsDirectlyRelated(const Statement* goto_stmt, const Statement* label_stmt) {
    // Take a goto inside an if of the root (level 2) and a label in the root (level 1): the goto
    // walks up to the if, whose parent is the root as well, so they are related. With the label
    // inside another if, both stay at level 2 and their parents differ.
    u32 goto_level = Level(goto_stmt);
    u32 label_level = Level(label_stmt);
    for (; goto_level > label_level; --goto_level) {
        goto_stmt = goto_stmt->up;
    }
    for (; label_level > goto_level; --label_level) {
        label_stmt = label_stmt->up;
    }
    return goto_stmt->up == label_stmt->up;
}

// Whether first comes before second in their common list.
bool IsBefore(Tree& tree, const Statement* first, const Statement* second) {
    for (const Statement& stmt : tree) {
        if (&stmt == first) {
            return true;
        }
        if (&stmt == second) {
            return false;
        }
    }
    UNREACHABLE_MSG("Statements are not siblings");
}

// The ancestor of nephew (or nephew itself) that is a sibling of uncle.
Statement* SiblingFromNephew(const Statement* uncle, Statement* nephew) {
    Statement* it = nephew;
    // Nephew must lie at or below uncle's depth, under uncle's parent. For anything else the walk
    // passes the root, and the assertion stops it before the null parent is read.
    while (it->up != uncle->up) {
        it = it->up;
        ASSERT(it != nullptr);
    }
    return it;
}

bool ContainsBreak(const Tree& tree, Tree::const_iterator begin, Tree::const_iterator end) {
    // The range limits the search at the top level to the part of a list that is about to be
    // captured, while a nested if is searched whole.
    for (auto it = begin; it != end; ++it) {
        if (it->type == StatementType::Break) {
            return true;
        }
        // A break inside a loop leaves that loop, not the one it is captured by.
        if (it->type == StatementType::If &&
            ContainsBreak(it->children, it->children.begin(), it->children.end())) {
            return true;
        }
    }
    return false;
}

// Builds the statement tree and removes its gotos, all in the constructor. The pool owns the
// statements, so erasing one from a list merely unlinks it, and it can still be read through
// pointers afterwards.
class GotoPass {
public:
    GotoPass(CFG& cfg, Common::ObjectPool<Statement>& stmt_pool)
        : pool{stmt_pool}, root{*pool.Create(StatementType::Function)} {
        const std::vector<Node> gotos = BuildTree(cfg);
        // The saved iterators survive the removal of other gotos because splicing relinks nodes
        // without copying them. A goto that a move creates is followed to its end within the same
        // RemoveGoto call, so it needs no entry here.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& RootStatement() {
        return root;
    }

private:
    // One expression may hang off several statements, as the shared false value in BuildTree does.
    // That works as long as expressions are not changed once made: MoveInward gives an if a new
    // condition instead of editing the old one.
    Statement* MakeIdentity(const IR::U1& value, IR::Condition condition) {
        Statement* const stmt = pool.Create(StatementType::Identity);
        stmt->value = value;
        stmt->condition = condition;
        return stmt;
    }
    Statement* MakeVariable(u32 id) {
        Statement* const stmt = pool.Create(StatementType::Variable);
        stmt->id = id;
        return stmt;
    }
    Statement* MakeNot(Statement* operand) {
        Statement* const stmt = pool.Create(StatementType::Not);
        stmt->cond = operand;
        return stmt;
    }
    Statement* MakeOr(Statement* first, Statement* second) {
        Statement* const stmt = pool.Create(StatementType::Or);
        stmt->cond = first;
        stmt->second = second;
        return stmt;
    }
    Statement* MakeSetVariable(u32 id, Statement* value, Statement* up) {
        Statement* const stmt = pool.Create(StatementType::SetVariable, up);
        stmt->id = id;
        stmt->cond = value;
        return stmt;
    }
    Statement* MakeGoto(Statement* cond, Statement* label, Statement* up) {
        Statement* const stmt = pool.Create(StatementType::Goto, up);
        stmt->cond = cond;
        stmt->label = label;
        return stmt;
    }
    Statement* MakeBreak(Statement* cond, Statement* up) {
        Statement* const stmt = pool.Create(StatementType::Break, up);
        stmt->cond = cond;
        return stmt;
    }
    // An if or loop that takes over the statements [first, last) of tree.
    Statement* MakeCompound(StatementType type, Statement* cond, Tree& tree, Node first, Node last,
                            Statement* up) {
        // The captured statements leave tree here, but the new statement is not linked anywhere
        // yet; the caller has to insert it. Just the direct children get a new parent, since
        // deeper statements keep theirs. An empty range gives an empty body.
        Statement* const stmt = pool.Create(type, up);
        stmt->cond = cond;
        stmt->children.splice(stmt->children.end(), tree, first, last);
        for (Statement& child : stmt->children) {
            child.up = stmt;
        }
        return stmt;
    }

    // For block A (label 0) that continues to an exit block B (label 1) the list becomes: v1 =
    // false, v0 = false, label 0, v0 = false, A, goto 1, label 1, v1 = false, B, return. The gotos
    // are returned in the order they were inserted.
    std::vector<Node> BuildTree(CFG& cfg) {
        Statement* const false_expr = MakeIdentity(IR::U1{IR::Value{false}}, IR::Condition::False);
        std::unordered_map<const Block*, Statement*> labels;
        labels.reserve(cfg.blocks.size());
        u32 label_id = 0;
        // All labels are placed before any goto is made, because a block may branch to one that
        // comes later in the graph.
        for (Block& block : cfg.blocks) {
            Statement* const label = pool.Create(StatementType::Label, &root);
            label->id = label_id++;
            root.children.push_back(*label);
            labels.emplace(&block, label);
        }
        const auto label_of = [&labels](const Block* block) {
            const auto it = labels.find(block);
            ASSERT_MSG(it != labels.end(), "Branch to a block outside the graph");
            return it->second;
        };

        std::vector<Node> gotos;
        Tree& tree = root.children;
        for (Block& block : cfg.blocks) {
            Statement* const label = label_of(&block);
            // A goto moved out of an if reads its variable even when the if was skipped and stored
            // nothing, so each variable starts out false at the top of the function. The second
            // reset, right after the label, marks the jump as done, so that it is not repeated on
            // the next pass of a surrounding loop.
            tree.push_front(*MakeSetVariable(label->id, false_expr, &root));
            // This is the following block's label, or the end of the list for the last block.
            // Inserting before it repeatedly keeps the statements of this block in the order they
            // are added.
            const Node ip = std::next(IteratorTo(*label));
            tree.insert(ip, *MakeSetVariable(label->id, false_expr, &root));
            Statement* const code = pool.Create(StatementType::Code, &root);
            code->code = &block;
            tree.insert(ip, *code);
            if (block.end_kind == EndKind::Exit) {
                tree.insert(ip, *pool.Create(StatementType::Return, &root));
                continue;
            }
            Statement* const true_expr = MakeIdentity(IR::U1{IR::Value{true}}, IR::Condition::True);
            const auto add_goto = [&](Statement* cond, const Block* target) {
                gotos.push_back(tree.insert(ip, *MakeGoto(cond, label_of(target), &root)));
            };
            // A constant condition needs one goto. Otherwise the conditional goto comes first and
            // the one for the path not taken can be unconditional, as it is reached just when the
            // first did not jump.
            switch (block.condition) {
            case IR::Condition::False:
                add_goto(true_expr, block.not_taken);
                break;
            case IR::Condition::True:
                add_goto(true_expr, block.taken);
                break;
            default: {
                // The condition must already exist as an IR value, so the block has to be
                // translated before the tree is built. The tree takes over that value, after which
                // the instruction that recorded it is dropped; its argument is read first.
                IR::Block* const ir_block = block.ir_block;
                ASSERT_MSG(ir_block != nullptr && ir_block->branch_condition != nullptr,
                           "Block at {:#x} has no recorded branch condition", block.start_offset);
                IR::Inst* const recorded = ir_block->branch_condition;
                Statement* const cond =
                    MakeIdentity(IR::U1{recorded->Arg(0)}, block.condition);
                recorded->Invalidate();
                ir_block->branch_condition = nullptr;
                add_goto(cond, block.taken);
                add_goto(true_expr, block.not_taken);
                break;
            }
            }
        }
        return gotos;
    }

    void RemoveGoto(Node goto_stmt) {
        Statement* const label = goto_stmt->label;
        // Each step takes the goto one level up. This ends at the latest when the goto is a child
        // of the root, because every label has an ancestor, or is itself, in that list.
        while (!IsDirectlyRelated(&*goto_stmt, label)) {
            goto_stmt = MoveOutward(goto_stmt);
        }
        const u32 label_level = Level(label);
        if (Level(&*goto_stmt) > label_level) {
            while (Level(&*goto_stmt) > label_level) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        } else if (Level(&*goto_stmt) < label_level) {
            Statement* const ancestor = SiblingFromNephew(&*goto_stmt, label);
            if (IsBefore(goto_stmt->up->children, ancestor, &*goto_stmt)) {
                goto_stmt = Lift(goto_stmt, ancestor);
            }
            while (Level(&*goto_stmt) < label_level) {
                goto_stmt = MoveInward(goto_stmt);
            }
        }
        Tree& tree = goto_stmt->up->children;
        // A goto directly in front of its label leads where control goes anyway, whatever its
        // condition, so nothing has to replace it.
        if (std::next(goto_stmt) == IteratorTo(*label)) {
            tree.erase(goto_stmt);
        } else if (IsBefore(tree, &*goto_stmt, label)) {
            EliminateAsConditional(goto_stmt, label);
        } else {
            EliminateAsLoop(goto_stmt, label);
        }
    }

    Node MoveOutward(Node goto_stmt) {
        switch (goto_stmt->up->type) {
        case StatementType::If:
            return MoveOutwardIf(goto_stmt);
        case StatementType::Loop:
            return MoveOutwardLoop(goto_stmt);
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
    }

    // Inserts a goto to the label under "var n" just after parent, in its list.
    Node GotoAfter(Statement* parent, Statement* label) {
        // The new goto reads the variable, not the original condition, because the store inside
        // parent may have been skipped. Its position is returned so that the caller can go on
        // moving it.
        Statement* const grand_parent = parent->up;
        Statement* const new_goto = MakeGoto(MakeVariable(label->id), label, grand_parent);
        return grand_parent->children.insert(std::next(IteratorTo(*parent)), *new_goto);
    }

    // With v as the label's variable, "if (c) { a; goto L if p; b }" becomes "if (c) { a; v = p;
    // if (!v) { b } } goto L if v". When c is false, v still holds false and the outer goto does
    // not jump. A goto at the end of the body leaves an empty inner if, for which TranslatePass
    // makes a block.
    Node MoveOutwardIf(Node goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& body = parent->children;
        body.insert(goto_stmt, *MakeSetVariable(label->id, goto_stmt->cond, parent));
        Statement* const skip = MakeNot(MakeVariable(label->id));
        Statement* const if_stmt = MakeCompound(StatementType::If, skip, body,
                                                std::next(goto_stmt), body.end(), parent);
        body.insert(goto_stmt, *if_stmt);
        body.erase(goto_stmt);
        return GotoAfter(parent, label);
    }

    // "loop { a; goto L if p; b }" becomes "loop { a; v = p; break if v; b } goto L if v". The
    // break skips b and the loop condition as well, so no if is needed around b. After a normal
    // exit v is false and control passes the goto.
    Node MoveOutwardLoop(Node goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& body = parent->children;
        body.insert(goto_stmt, *MakeSetVariable(label->id, goto_stmt->cond, parent));
        body.insert(goto_stmt, *MakeBreak(MakeVariable(label->id), parent));
        body.erase(goto_stmt);
        return GotoAfter(parent, label);
    }

    // Wraps ancestor up to the goto in a loop that starts with a new goto to
    // the label, so that the goto comes before the statement holding it.
    Node Lift(Node goto_stmt, Statement* ancestor) {
        // "S; x; goto L if p", with L inside S, becomes "loop { goto L if v; S; x; v = p } while
        // v". On the first pass v is false and S is entered from its start; a later pass runs
        // because p held, and jumps.
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& body = parent->children;
        // A break captured here would leave the new loop instead of the one it was made for, so
        // such a range is refused.
        if (ContainsBreak(body, IteratorTo(*ancestor), goto_stmt)) {
            UNREACHABLE_MSG("Capturing statement with break nodes");
        }
        Statement* const variable = MakeVariable(label->id);
        Statement* const loop = MakeCompound(StatementType::Loop, variable, body,
                                             IteratorTo(*ancestor), goto_stmt, parent);
        Statement* const new_goto = MakeGoto(variable, label, loop);
        loop->children.push_front(*new_goto);
        loop->children.push_back(*MakeSetVariable(label->id, goto_stmt->cond, loop));
        body.insert(goto_stmt, *loop);
        body.erase(goto_stmt);
        return IteratorTo(*new_goto);
    }

    // "goto L if p; x; if (c) { ... L ... }" becomes "v = p; if (!v) { x } if (v or c) { goto L if
    // v; ... L ... }". The statement that holds the label must come after the goto, since
    // everything between the two is captured.
    Node MoveInward(Node goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& body = parent->children;
        Statement* const target = SiblingFromNephew(&*goto_stmt, label);
        if (target->type != StatementType::If && target->type != StatementType::Loop) {
            UNREACHABLE_MSG("Invalid inward movement");
        }
        body.insert(goto_stmt, *MakeSetVariable(label->id, goto_stmt->cond, parent));
        const Node target_node = IteratorTo(*target);
        // With nothing between the goto and the target there is nothing to skip, and no if is
        // made.
        if (std::next(goto_stmt) != target_node) {
            Statement* const skip = MakeNot(MakeVariable(label->id));
            Statement* const if_stmt = MakeCompound(StatementType::If, skip, body,
                                                    std::next(goto_stmt), target_node, parent);
            body.insert(target_node, *if_stmt);
        }
        body.erase(goto_stmt);
        // An if must also be entered when the jump is pending. A loop needs no change, because its
        // condition is tested after the body and the first pass is entered regardless.
        if (target->type == StatementType::If) {
            target->cond = MakeOr(MakeVariable(label->id), target->cond);
        }
        Statement* const new_goto = MakeGoto(MakeVariable(label->id), label, target);
        target->children.push_front(*new_goto);
        return IteratorTo(*new_goto);
    }

    // "goto L if p; x; L" becomes "if (!p) { x } L". The label must follow the goto in the same
    // list. It stays outside the if, so control reaches it on both paths.
    void EliminateAsConditional(Node goto_stmt, Statement* label) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        Statement* const skip = MakeNot(goto_stmt->cond);
        Statement* const if_stmt = MakeCompound(StatementType::If, skip, body,
                                                std::next(goto_stmt), IteratorTo(*label), parent);
        body.insert(goto_stmt, *if_stmt);
        body.erase(goto_stmt);
    }

    // "L; x; goto L if p" becomes "loop { L; x } while p". The label must come before the goto in
    // the same list. It moves into the loop, so its variable is reset on each pass.
    void EliminateAsLoop(Node goto_stmt, Statement* label) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        Statement* const loop = MakeCompound(StatementType::Loop, goto_stmt->cond, body,
                                             IteratorTo(*label), goto_stmt, parent);
        body.insert(goto_stmt, *loop);
        body.erase(goto_stmt);
    }

    // Must stay ahead of root: members are initialised in declaration order, and the root
    // statement is created through this reference.
    Common::ObjectPool<Statement>& pool;
    Statement& root;
};

// The code statement whose block is entered next when control leaves
// through first's predecessor: only labels and goto-variable stores may lie
// in between, as anything else ends or redirects the flow.
Statement* FindForwardCode(Tree::iterator first, Tree::iterator end) {
    for (; first != end; ++first) {
        switch (first->type) {
        case StatementType::Code:
            return &*first;
        case StatementType::Label:
        case StatementType::SetVariable:
            continue;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

// Walks the goto-free tree, appending syntax nodes and linking the IR blocks with branches as it
// goes. Guest code is already in its blocks; what is added here are the goto variables, the
// conditions and the blocks the structure needs.
class TranslatePass {
public:
    TranslatePass(Pools& pools_, CFG& cfg_, Common::ObjectPool<Statement>& stmt_pool_,
                  IR::AbstractSyntaxList& syntax_list_)
        : pools{pools_}, cfg{cfg_}, stmt_pool{stmt_pool_}, syntax_list{syntax_list_} {}

    // break_block is where a break in this body goes, and fall_through is where control goes at
    // its end; both are null for the root. The call overwrites the current block, so a caller must
    // keep its own and set a new one afterwards.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fall_through) {
        Tree& tree = parent.children;
        // Stores ahead of the first code go to the start of that code's block. If something else
        // comes first, a new block is opened instead. Either way the first node this body appends
        // is a Block, which BodyBlock relies on.
        if (Statement* const first = FindForwardCode(tree.begin(), tree.end())) {
            MakeCurrent(first->code->ir_block);
        } else {
            MakeCurrent(nullptr);
            EnsureBlock();
        }
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            Statement& stmt = *it;
            switch (stmt.type) {
            case StatementType::Label:
                break;
            case StatementType::Code:
                VisitCode(stmt);
                break;
            case StatementType::SetVariable: {
                EnsureBlock();
                IR::IREmitter ir{*current, insertion_point};
                ir.SetGotoVariable(stmt.id, VisitExpr(ir, *stmt.cond));
                break;
            }
            case StatementType::If:
                VisitIf(parent, stmt, break_block);
                break;
            case StatementType::Loop:
                VisitLoop(parent, stmt);
                break;
            case StatementType::Break:
                VisitBreak(parent, stmt, break_block);
                break;
            case StatementType::Return:
                VisitReturn();
                break;
            case StatementType::Kill:
                AppendNode(IR::AbstractSyntaxNode::Type::Unreachable);
                MakeCurrent(nullptr);
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
            }
        }
        // The current block is null when the body ended in a return or kill, and then there is
        // nothing to connect. The end of the root has no successor, so it is closed as
        // unreachable.
        if (current != nullptr) {
            if (fall_through != nullptr) {
                current->AddBranch(fall_through);
            } else {
                AppendNode(IR::AbstractSyntaxNode::Type::Unreachable);
            }
        }
    }

private:
    // New instructions go at the start of a block whose code comes later.
    void MakeCurrent(IR::Block* block) {
        // The block may not be in the syntax list yet; VisitCode lists it later. The insertion
        // point stays in front of the block's first instruction, so successive stores keep their
        // order and all run before the guest code.
        current = block;
        if (block != nullptr) {
            insertion_point = block->begin();
        }
    }

    // Gives statements that follow a return or kill, or that open a body without code, a block to
    // write to. It is listed at once because no code statement stands for it.
    void EnsureBlock() {
        if (current != nullptr) {
            return;
        }
        current = pools.NewBlock();
        insertion_point = current->end();
        AppendBlock(current);
    }

    IR::AbstractSyntaxNode& AppendNode(IR::AbstractSyntaxNode::Type type) {
        IR::AbstractSyntaxNode& node = syntax_list.emplace_back();
        node.type = type;
        return node;
    }

    void AppendBlock(IR::Block* block) {
        AppendNode(IR::AbstractSyntaxNode::Type::Block).data.block = block;
        listed_blocks.insert(block);
    }

    // The block of the node right after a placeholder: the first block of a body.
    IR::Block* BodyBlock(size_t placeholder) const {
        const IR::AbstractSyntaxNode& node = syntax_list.at(placeholder + 1);
        ASSERT(node.type == IR::AbstractSyntaxNode::Type::Block);
        return node.data.block;
    }

    // The block control reaches after stmt: the next code statement's, or a
    // new one placed right after stmt.
    IR::Block* MergeBlock(Statement& parent, Statement& stmt) {
        // In "if; label; v = false; code" the merge block is that of the code, and the store is
        // put at its start. In "if; loop" no code follows directly, so a new block is made.
        Tree& tree = parent.children;
        if (Statement* const code = FindForwardCode(std::next(IteratorTo(stmt)), tree.end())) {
            return code->code->ir_block;
        }
        IR::Block* const block = pools.NewBlock();
        // The new block is wrapped in a code statement, so that the walk in Visit, which moves on
        // to it next, lists it like a guest block. The substitute comes from the graph's pool, not
        // the statement pool, because the IR block keeps pointing to it after the tree is gone.
        Block* const substitute = cfg.block_pool.Create();
        substitute->ir_block = block;
        block->origin = substitute;
        Statement* const code = stmt_pool.Create(StatementType::Code, &parent);
        code->code = substitute;
        tree.insert(std::next(IteratorTo(stmt)), *code);
        return block;
    }

    void VisitCode(Statement& stmt) {
        IR::Block* const block = stmt.code->ir_block;
        ASSERT_MSG(block != nullptr, "Block at {:#x} was not translated",
                   stmt.code->start_offset);
        ASSERT_MSG(!listed_blocks.contains(block), "Block at {:#x} is listed twice",
                   stmt.code->start_offset);
        // Control falls from the block before into this one.
        if (current != nullptr && current != block) {
            current->AddBranch(block);
        }
        AppendBlock(block);
        current = block;
        insertion_point = block->end();
    }

    // The nodes come out as If, the body's nodes, EndIf. The merge block is found before the body
    // is visited, as the body has to branch to it, and the condition is emitted while the current
    // block is still the one in front of the if.
    void VisitIf(Statement& parent, Statement& stmt, IR::Block* break_block) {
        EnsureBlock();
        IR::Block* const merge = MergeBlock(parent, stmt);
        const IR::U1 cond = EmitConditionRef(*current, insertion_point, *stmt.cond);
        // Kept as an index because the body appends further nodes before this one can be filled
        // in, and the body's first block is looked up right behind it.
        const size_t placeholder = syntax_list.size();
        AppendNode(IR::AbstractSyntaxNode::Type::If);
        IR::Block* const before = current;
        Visit(stmt, break_block, merge);
        IR::Block* const body = BodyBlock(placeholder);
        // The body is the first successor and the merge block the second, matching a condition
        // that is true when the body runs.
        before->AddBranch(body);
        before->AddBranch(merge);
        auto& if_node = syntax_list[placeholder].data.if_node;
        if_node.cond = cond;
        if_node.body = body;
        if_node.merge = merge;
        AppendNode(IR::AbstractSyntaxNode::Type::EndIf).data.end_if.merge = merge;
        MakeCurrent(merge);
    }

    // The nodes come out as the header block, Loop, the body's nodes, the continue block, Repeat.
    // The header holds no guest code and branches to the body. Breaks in the body go to the merge
    // block, while its normal end goes to the continue block.
    void VisitLoop(Statement& parent, Statement& stmt) {
        IR::Block* const header = pools.NewBlock();
        if (current != nullptr) {
            current->AddBranch(header);
        }
        AppendBlock(header);
        IR::Block* const continue_block = pools.NewBlock();
        IR::Block* const merge = MergeBlock(parent, stmt);
        const size_t placeholder = syntax_list.size();
        AppendNode(IR::AbstractSyntaxNode::Type::Loop);
        Visit(stmt, merge, continue_block);

        // Emitted after the body has been visited and in the continue block, so that goto
        // variables are read with the values the finished pass left in them.
        const IR::U1 cond = EmitConditionRef(*continue_block, continue_block->end(), *stmt.cond);
        IR::Block* const body = BodyBlock(placeholder);
        header->AddBranch(body);
        continue_block->AddBranch(header);
        continue_block->AddBranch(merge);
        auto& loop = syntax_list[placeholder].data.loop;
        loop.body = body;
        loop.continue_block = continue_block;
        loop.merge = merge;
        AppendBlock(continue_block);
        auto& repeat = AppendNode(IR::AbstractSyntaxNode::Type::Repeat).data.repeat;
        repeat.cond = cond;
        repeat.loop_header = header;
        repeat.merge = merge;
        MakeCurrent(merge);
    }

    // The branch to the loop's merge block is the first successor, taken when the condition holds;
    // the code after the break is the second. Ifs hand break_block on unchanged and loops replace
    // it, so it belongs to the innermost loop.
    void VisitBreak(Statement& parent, Statement& stmt, IR::Block* break_block) {
        ASSERT_MSG(break_block != nullptr, "Break outside a loop");
        EnsureBlock();
        IR::Block* const skip = MergeBlock(parent, stmt);
        const IR::U1 cond = EmitConditionRef(*current, insertion_point, *stmt.cond);
        current->AddBranch(break_block);
        current->AddBranch(skip);
        auto& node = AppendNode(IR::AbstractSyntaxNode::Type::Break).data.break_node;
        node.cond = cond;
        node.merge = break_block;
        node.skip = skip;
        MakeCurrent(skip);
    }

    // The epilogue gets a block of its own. With no current block left, whatever follows in the
    // list starts without a predecessor from here.
    void VisitReturn() {
        IR::Block* const return_block = pools.NewBlock();
        IR::IREmitter{*return_block}.Epilogue();
        if (current != nullptr) {
            current->AddBranch(return_block);
        }
        AppendBlock(return_block);
        AppendNode(IR::AbstractSyntaxNode::Type::Return);
        MakeCurrent(nullptr);
    }

    // The condition for the branch that ends the block, evaluated there.
    IR::U1 EmitConditionRef(IR::Block& block, IR::Block::iterator where, const Statement& expr) {
        IR::IREmitter ir{block, where};
        return ir.ConditionRef(VisitExpr(ir, expr));
    }

    // Writes the instructions for an expression at the emitter's position. An Identity emits
    // nothing, since its value was computed earlier, while a variable is read anew at each use.
    IR::U1 VisitExpr(IR::IREmitter& ir, const Statement& expr) {
        switch (expr.type) {
        case StatementType::Identity:
            return expr.value;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(ir, *expr.cond));
        case StatementType::Or: {
            // Held in a local because C++ leaves the order of evaluating call arguments open, and
            // the order of the emitted instructions would depend on it.
            const IR::U1 first = VisitExpr(ir, *expr.cond);
            return ir.LogicalOr(first, VisitExpr(ir, *expr.second));
        }
        case StatementType::Variable:
            return ir.GetGotoVariable(expr.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(expr.type));
        }
    }

    Pools& pools;
    CFG& cfg;
    Common::ObjectPool<Statement>& stmt_pool;
    IR::AbstractSyntaxList& syntax_list;
    // Guards against appending a block twice; VisitCode asserts on it.
    std::unordered_set<const IR::Block*> listed_blocks;
    // Null when control cannot reach the next statement from the one before.
    IR::Block* current = nullptr;
    IR::Block::iterator insertion_point;
};

} // namespace

IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info&) {
    // Holds the tree for both passes and dies on return. The syntax list does not refer to
    // statements, just to IR blocks and values. The gotos have to be eliminated before the tree is
    // walked.
    Common::ObjectPool<Statement> stmt_pool{64};
    GotoPass goto_pass{cfg, stmt_pool};
    IR::AbstractSyntaxList syntax_list;
    TranslatePass{pools, cfg, stmt_pool, syntax_list}.Visit(goto_pass.RootStatement(), nullptr,
                                                            nullptr);
    return syntax_list;
}

} // namespace Shader::Gcn
