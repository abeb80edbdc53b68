/*
 * Rewrites a model graph in place so that Transpose nodes merge, cancel, move above Pad, move
 * below elementwise, Pad and ConcatV2 nodes, and so that a MaxPool absorbs a -inf PadV2 as
 * explicit padding. Folder visits the nodes once in the topological order taken before rewriting.
 * Each rewrite keeps the rewritten node's index and name and adds any new Const or moved nodes at
 * the end. After any rewrite, the order is rebuilt so that the added nodes take their place.
 * foldTransposes returns the number of rewrites.
 */
#include "platform/engine/layout.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace figsplit::engine {

namespace {

using Perm = std::vector<int64_t>;

// Operations that treat every element alike: a transpose of their input(s) may move after them.
const std::set<std::string, std::less<>> kElementwiseUnary = {
    "LeakyRelu", "Relu", "Relu6", "Sigmoid", "Tanh",    "Neg",
    "Exp",       "Sqrt", "Rsqrt", "Square",  "Identity"};
const std::set<std::string, std::less<>> kElementwiseBinary = {
    "Add", "AddV2", "Sub", "Mul", "RealDiv", "Maximum", "Minimum", "SquaredDifference"};

class Folder {
  public:
    explicit Folder(ModelFile& model) : m_(model) {}

    int run() {
        // A copy of the order is iterated, so nodes added during the pass are not visited. Because
        // producers come first, a transpose sunk at node k is seen again by k's readers, which
        // lets a transpose slide down a chain of elementwise ops.
        const std::vector<int> order = m_.order;
        for (int k : order) {
            if (m_.nodes[k].op == "Transpose") {
                if (mergeTransposes(k) || hoistAbovePad(k)) ++rewrites_;
            } else if (m_.nodes[k].op == "MaxPool") {
                if (padPoolInPlace(k)) ++rewrites_;
            } else if (sink(k)) {
                ++rewrites_;
            }
        }
        std::string error;
        if (rewrites_ > 0) orderNodes(m_, error);  // the rewrites add no cycle
        return rewrites_;
    }

  private:
    // Only output 0 of a Const that has a stored weight counts as constant.
    const Value* constValue(const NodeInput& in) const {
        const GraphNode& n = m_.nodes[in.node];
        if (n.op != "Const" || n.weight < 0 || in.port != 0) return nullptr;
        return &m_.weights[n.weight];
    }

    bool constInts(const NodeInput& in, std::vector<int64_t>& out) const {
        const Value* v = constValue(in);
        // Only i32 constants are accepted as integer lists.
        if (v == nullptr || v->type != DType::i32) return false;
        out.assign(v->ints.begin(), v->ints.end());
        return true;
    }

    // The permutation of a Transpose node with a constant, valid one.
    bool permOf(int node, Perm& perm) const {
        const GraphNode& n = m_.nodes[node];
        if (n.op != "Transpose" || n.inputs.size() != 2 || !n.controls.empty()) return false;
        if (!constInts(n.inputs[1], perm) || perm.empty()) return false;
        // The permutation must use each index in 0..rank-1 exactly once; an empty permutation is
        // rejected.
        std::vector<char> seen(perm.size(), 0);
        for (int64_t p : perm) {
            if (p < 0 || p >= static_cast<int64_t>(perm.size()) || seen[p]) return false;
            seen[p] = 1;
        }
        return true;
    }

    // Counts data edges only, so a node read twice by one node counts as 2.
    int readers(int node) const {
        int count = 0;
        for (const GraphNode& n : m_.nodes)
            for (const NodeInput& i : n.inputs) count += i.node == node ? 1 : 0;
        return count;
    }

    std::string freshName(const std::string& base) {
        std::string name = base;
        // Appends _1, _2 and so on until the name is unused, so added nodes never collide with
        // existing names.
        for (int k = 1; m_.index.count(name) != 0; ++k) name = base + "_" + std::to_string(k);
        return name;
    }

    int addNode(GraphNode node) {
        node.name = freshName(node.name);
        m_.nodes.push_back(std::move(node));
        const int index = static_cast<int>(m_.nodes.size()) - 1;
        m_.index[m_.nodes.back().name] = index;
        return index;
    }

    // Adds the values as an i32 weight and a Const node reading it, returning its output 0.
    NodeInput addConst(const std::string& name, std::vector<int64_t> values, Shape shape) {
        std::vector<int32_t> ints(values.begin(), values.end());
        m_.weights.push_back(Value::ofInts(std::move(shape), std::move(ints)));
        GraphNode c;
        c.name = name;
        c.op = "Const";
        c.weight = static_cast<int>(m_.weights.size()) - 1;
        return {addNode(std::move(c)), 0};
    }

    // T_q(T_p(x)) = T_r(x) with r[i] = p[q[i]]; the identity when they cancel.
    bool mergeTransposes(int k) {
        Perm q, p;
        if (!permOf(k, q)) return false;
        const int inner = m_.nodes[k].inputs[0].node;
        if (m_.nodes[k].inputs[0].port != 0 || !permOf(inner, p) || p.size() != q.size())
            return false;
        Perm r(q.size());
        // For example, p=[0,2,3,1] and q=[0,3,1,2] give r=[p[0],p[3],p[1],p[2]]=[0,1,2,3], the
        // identity, so node k becomes Identity of x.
        for (size_t i = 0; i < q.size(); ++i) r[i] = p[q[i]];
        const NodeInput x = m_.nodes[inner].inputs[0];
        bool identity = true;
        for (size_t i = 0; i < r.size(); ++i)
            identity = identity && r[i] == static_cast<int64_t>(i);
        if (identity) {
            m_.nodes[k].op = "Identity";
            m_.nodes[k].inputs = {x};
        } else {
            // The inner Transpose is left in place, since other nodes may still read it.
            const NodeInput perm = addConst(m_.nodes[k].name + "/merged_perm", r,
                                            Shape{static_cast<int64_t>(r.size())});
            m_.nodes[k].inputs = {x, perm};
        }
        return true;
    }

    // T_q(Pad(x, pads)) = Pad(T_q(x), pads permuted) when the padding has no other reader.
    bool hoistAbovePad(int k) {
        Perm q;
        if (!permOf(k, q)) return false;
        const NodeInput in = m_.nodes[k].inputs[0];
        const GraphNode pad = m_.nodes[in.node];  // a copy: adding nodes moves them
        if ((pad.op != "Pad" && pad.op != "PadV2") || !pad.controls.empty() ||
            readers(in.node) != 1)
            return false;
        Perm p;
        if (permOf(pad.inputs[0].node, p)) return false;  // sinking handles that one
        std::vector<int64_t> pads;
        if (!constInts(pad.inputs[1], pads) || pads.size() != 2 * q.size()) return false;
        std::vector<int64_t> moved(pads.size());
        // Pairs are taken in the new order. For q=[0,2,3,1] and pads=[0,0,1,1,2,2,0,0],
        // moved=[0,0,2,2,0,0,1,1].
        for (size_t i = 0; i < q.size(); ++i) {
            moved[2 * i] = pads[2 * q[i]];
            moved[2 * i + 1] = pads[2 * q[i] + 1];
        }
        GraphNode t;
        t.name = m_.nodes[k].name + "/before_pad";
        t.op = "Transpose";
        t.attrs = m_.nodes[k].attrs;
        // The new Transpose reuses node k's permutation input and attributes but reads the pad's
        // own input.
        t.inputs = {pad.inputs[0], m_.nodes[k].inputs[1]};
        const int tIndex = addNode(std::move(t));
        const NodeInput padsIn = addConst(m_.nodes[k].name + "/paddings", moved,
                                          Shape{static_cast<int64_t>(q.size()), 2});
        // Node k keeps its index and name but becomes the pad, so its readers now read the padded
        // result without any change.
        GraphNode& n = m_.nodes[k];
        n.op = pad.op;
        n.attrs = pad.attrs;
        n.inputs = {{tIndex, 0}, padsIn};
        // A PadV2 constant-value input is carried over.
        if (pad.inputs.size() > 2) n.inputs.push_back(pad.inputs[2]);
        return true;
    }

    // MaxPool(PadV2(x, -inf)) = MaxPool(x) with that padding, which never wins: no padded copy.
    // Looks through identities (what cancelled transpose pairs leave).
    bool padPoolInPlace(int k) {
        const GraphNode& pool = m_.nodes[k];
        if (pool.inputs.size() != 1 || pool.inputs[0].port != 0 ||
            pool.attr("padding") == nullptr || pool.attr("padding")->s != "VALID")
            return false;
        // Identity nodes are skipped only while each has one data input on port 0 and no control
        // inputs.
        int source = pool.inputs[0].node;
        while (m_.nodes[source].op == "Identity" && m_.nodes[source].inputs.size() == 1 &&
               m_.nodes[source].controls.empty() && m_.nodes[source].inputs[0].port == 0)
            source = m_.nodes[source].inputs[0].node;
        const GraphNode& pad = m_.nodes[source];
        if (pad.op != "PadV2" || pad.inputs.size() != 3 || !pad.controls.empty()) return false;
        std::vector<int64_t> pads;
        const Value* fill = constValue(pad.inputs[2]);
        // Requires a single float fill equal to -infinity and eight padding values, one pair for
        // each of four dimensions.
        if (!constInts(pad.inputs[1], pads) || pads.size() != 8 || fill == nullptr ||
            fill->count() != 1 || !fill->isFloat() || fill->floats[0] != -INFINITY)
            return false;
        // The first and last dimensions must be unpadded, since the explicit pooling padding only
        // covers the two middle ones.
        if (pads[0] != 0 || pads[1] != 0 || pads[6] != 0 || pads[7] != 0) return false;
        AttrValue padding;
        padding.kind = AttrValue::Kind::s;
        padding.s = "EXPLICIT";
        AttrValue explicitPaddings;
        explicitPaddings.kind = AttrValue::Kind::list;
        explicitPaddings.ints = pads;
        const NodeInput x = pad.inputs[0];
        GraphNode& n = m_.nodes[k];
        n.attrs["padding"] = padding;
        n.attrs["explicit_paddings"] = explicitPaddings;
        // The pool now reads the unpadded input. The PadV2 stays in the graph but may no longer
        // have a reader.
        n.inputs = {x};
        return true;
    }

    // op(T_p(x), ...) = T_p(op(x, ...)): node k becomes the transpose of a new node.
    bool sink(int k) {
        const GraphNode n = m_.nodes[k];  // a copy: adding nodes moves them
        if (!n.controls.empty() || n.inputs.empty()) return false;
        Perm p;
        std::vector<NodeInput> inputs = n.inputs;
        auto transposed = [&](const NodeInput& in, Perm& perm) {
            return in.port == 0 && permOf(in.node, perm);
        };
        // The first input fixes the permutation p. Every other transposed input must use the same
        // p to be unwrapped.
        if (!transposed(n.inputs[0], p)) return false;
        const int64_t rank = static_cast<int64_t>(p.size());
        auto unwrap = [&](size_t i) {
            Perm other;
            if (!transposed(inputs[i], other) || other != p) return false;
            inputs[i] = m_.nodes[inputs[i].node].inputs[0];
            return true;
        };
        if (kElementwiseUnary.count(n.op) != 0 && n.inputs.size() == 1) {
            unwrap(0);
        } else if (kElementwiseBinary.count(n.op) != 0 && n.inputs.size() == 2) {
            unwrap(0);
            // A second input that is not transposed the same way must be a one-element constant of
            // rank 0 or 1, which broadcasts alike in both layouts.
            if (!unwrap(1)) {
                const Value* v = constValue(n.inputs[1]);
                if (v == nullptr || v->count() != 1 || v->shape.size() > 1) return false;
            }
        } else if ((n.op == "Pad" || n.op == "PadV2") && n.inputs.size() >= 2) {
            std::vector<int64_t> pads;
            if (!constInts(n.inputs[1], pads) || static_cast<int64_t>(pads.size()) != 2 * rank)
                return false;
            std::vector<int64_t> moved(pads.size());
            // Padding on output dimension i of T_p(x) lands on dimension p[i] of x. For
            // p=[0,2,3,1] and pads=[0,0,1,1,2,2,0,0], moved=[0,0,0,0,1,1,2,2].
            for (int64_t i = 0; i < rank; ++i) {
                moved[2 * p[i]] = pads[2 * i];
                moved[2 * p[i] + 1] = pads[2 * i + 1];
            }
            unwrap(0);
            inputs[1] = addConst(n.name + "/paddings", moved, Shape{rank, 2});
        } else if (n.op == "ConcatV2" && n.inputs.size() >= 2) {
            std::vector<int64_t> axis;
            if (!constInts(n.inputs.back(), axis) || axis.size() != 1) return false;
            // A negative axis counts from the end. For example, axis -1 with p=[0,2,3,1] gives
            // a=3, and the new axis is p[3]=1.
            int64_t a = axis[0] < 0 ? axis[0] + rank : axis[0];
            if (a < 0 || a >= rank) return false;
            for (size_t i = 0; i + 1 < n.inputs.size(); ++i)
                if (!unwrap(i)) return false;
            inputs.back() = addConst(n.name + "/axis", {p[a]}, Shape{});
        } else {
            return false;
        }
        GraphNode moved = n;
        moved.name = n.name + "/unpermuted";
        moved.inputs = inputs;
        // The permutation input of the first input's Transpose becomes the permutation of the
        // Transpose that node k turns into.
        const NodeInput perm = m_.nodes[n.inputs[0].node].inputs[1];
        const int movedIndex = addNode(std::move(moved));
        GraphNode& t = m_.nodes[k];
        // Only the T attribute is carried over; the op's other attributes go with the moved node.
        const AttrValue* type = t.attr("T");
        std::map<std::string, AttrValue> attrs;
        if (type != nullptr) attrs["T"] = *type;
        t.op = "Transpose";
        t.attrs = std::move(attrs);
        t.inputs = {{movedIndex, 0}, perm};
        return true;
    }

    ModelFile& m_;
    int rewrites_ = 0;
};

}  // namespace

// Returns how many rewrites were made; zero leaves the graph and its order untouched.
int foldTransposes(ModelFile& model) {
    return Folder(model).run();
}

}  // namespace figsplit::engine
