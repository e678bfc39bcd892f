// Execution: walks an escaped instance with a root value and appends the
// page to the caller's buffer. Reads the program only, so one parsed
// template may be executed by several threads at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"

namespace tmpl::internal {

namespace {

// Nested {{template}} calls; deep enough for any honest recursion, shallow
// enough for a thread's stack.
constexpr int kMaxDepth = 1000;

// How a finished node list tells its caller to go on. Anything but kNormal makes each enclosing
// WalkList stop early, until a Range consumes it.
enum class Flow { kNormal, kBreak, kContinue };

// Ties variable slots to one template call. The parser numbers slots per template, so a slot is
// always looked up as vars_[base + slot]; slot 0 holds the call's argument.
struct Frame {
  const Instance* inst;
  size_t base;  // first variable slot of this template call
};

// State of a single execution. Run pushes the root into slot 0 and relies on vars_ being empty, so
// build a new object for each run.
class Exec {
 public:
  Exec(const Program& prog, std::string* out, const Writer* write, size_t chunk)
      : prog_(prog), out_(out), write_(write), chunk_(chunk) {}

  absl::Status Run(const Value& root) {
    const Instance* inst = prog_.instances[prog_.main_instance].get();
    vars_.push_back(root);
    Flow flow = Flow::kNormal;
    absl::Status s = WalkList(Frame{inst, 0}, inst->tree->root, root, &flow);
    // Sends the tail that never reached chunk_ bytes. After an error the held bytes are not sent,
    // though chunks written earlier are already out.
    if (s.ok() && write_ != nullptr && !out_->empty()) s = Flush();
    return s;
  }

 private:
  absl::Status Error(const Frame& f, int pos, int end, std::string_view msg) const {
    // A node with no extent (end <= pos) gives an empty excerpt instead of a negative length.
    // `pos` must lie within the source, or substr throws.
    std::string_view src = std::string_view(prog_.source).substr(pos, end > pos ? end - pos : 0);
    return absl::InvalidArgumentError(absl::StrFormat("%sexecuting %s at <%s>: %s", prog_.Location(pos),
                                                      textform::Quote(f.inst->tree->name), src, msg));
  }

  // Empties the buffer even when the writer fails; the returned status then ends the walk.
  absl::Status Flush() {
    absl::Status s = (*write_)(*out_);
    out_->clear();
    return s;
  }

  absl::Status WalkList(const Frame& f, const NodeList& list, const Value& dot, Flow* flow) {
    for (const auto& n : list) {
      absl::Status s = Walk(f, *n, dot, flow);
      // The size is checked only after a whole node, so a chunk can exceed chunk_: with chunk_
      // 4096 and 4000 bytes held, a 200-byte text sends 4200 at once.
      if (s.ok() && write_ != nullptr && out_->size() >= chunk_) s = Flush();
      if (!s.ok()) return s;
      // Leaves *flow set, so a break inside an {{if}} also stops the list around that {{if}}.
      if (*flow != Flow::kNormal) return absl::OkStatus();
    }
    return absl::OkStatus();
  }

  absl::Status Walk(const Frame& f, const Node& n, const Value& dot, Flow* flow) {
    // Decisions belong to the instance, not the tree: one tree escaped for two starting contexts
    // has two sets, both indexed by the same node ids.
    const Decision& d = f.inst->decisions[n.id];
    switch (n.type) {
      case Node::Type::kText:
        out_->append(d.rewrite ? d.text : n.text);
        return absl::OkStatus();
      case Node::Type::kAction: {
        absl::StatusOr<Value> v = EvalPipe(f, *n.pipe, dot, true);
        if (!v.ok()) return v.status();
        // An action that declares or assigns a variable prints nothing; its value was already
        // stored by EvalPipe.
        if (n.pipe->var_slots.empty()) AppendEscaped(out_, *v, d.esc, &scratch_, &scratch2_);
        return absl::OkStatus();
      }
      case Node::Type::kIf:
      case Node::Type::kWith: {
        size_t saved = vars_.size();
        // Makes room for the condition's variables before EvalPipe stores into them. Cutting back
        // to `saved` afterwards drops them along with whatever the branch declared, while
        // assignments to slots below `saved` persist.
        vars_.resize(saved + n.decl_count);
        absl::StatusOr<Value> v = EvalPipe(f, *n.pipe, dot, true);
        absl::Status s;
        if (!v.ok()) {
          s = v.status();
        } else if (v->Truthy()) {
          // Only {{with}} rebinds dot to the value, and only in its main branch; the else list
          // keeps the outer dot.
          s = WalkList(f, n.list, n.type == Node::Type::kWith ? *v : dot, flow);
        } else {
          s = WalkList(f, n.else_list, dot, flow);
        }
        vars_.resize(saved);
        return s;
      }
      case Node::Type::kRange:
        return Range(f, n, dot, flow);
      case Node::Type::kTemplate:
        return Call(f, n, dot);
      case Node::Type::kBreak:
        *flow = Flow::kBreak;
        return absl::OkStatus();
      case Node::Type::kContinue:
        *flow = Flow::kContinue;
        return absl::OkStatus();
    }
    return absl::OkStatus();
  }

  absl::Status Range(const Frame& f, const Node& n, const Value& dot, Flow* flow) {
    size_t saved = vars_.size();
    vars_.resize(saved + n.decl_count);
    // Evaluated without assigning, because the variables take each key and element in turn, not
    // the collection itself.
    absl::StatusOr<Value> v = EvalPipe(f, *n.pipe, dot, false);
    if (!v.ok()) {
      vars_.resize(saved);
      return v.status();
    }
    const std::vector<int>& slots = n.pipe->var_slots;
    size_t iterations = 0;
    absl::Status s;
    // Runs the body for one element and returns false to end the loop, on an error or a break. The
    // error stays in `s` for the code after the switch.
    auto one = [&](const Value& key, const Value& elem) -> bool {
      ++iterations;
      // Discards variables the body declared in the previous round but keeps the range's own,
      // which the direct indexing below needs to exist.
      vars_.resize(saved + n.decl_count);
      // A single variable receives the element, not the key; with two, the key comes first.
      if (slots.size() == 1) vars_[f.base + slots[0]] = elem;
      if (slots.size() == 2) {
        vars_[f.base + slots[0]] = key;
        vars_[f.base + slots[1]] = elem;
      }
      // Each round has its own flow, so break and continue act on this loop and never reach the
      // caller's `flow`. A continue has already cut the body short and needs no further handling.
      Flow body = Flow::kNormal;
      s = WalkList(f, n.list, elem, &body);
      return s.ok() && body != Flow::kBreak;
    };
    switch (v->kind()) {
      case Value::Kind::kList:
        if (v->IsView()) {
          for (size_t i = 0, size = v->Len(); i < size; ++i) {
            if (!one(Value::Int(static_cast<int64_t>(i)), v->At(i))) break;
          }
        } else {
          const List& list = v->AsList();
          for (size_t i = 0; i < list.size(); ++i) {
            if (!one(Value::Int(static_cast<int64_t>(i)), list[i])) break;
          }
        }
        break;
      case Value::Kind::kMap:
        for (const auto& [key, elem] : v->AsMap()) {
          if (!one(Value::Text(key), elem)) break;
        }
        break;
      case Value::Kind::kInt:
        // Counts from 0 to n - 1: 3 yields 0, 1, 2, with key and element equal. Zero or a negative
        // number yields no rounds and so selects the else list.
        for (int64_t i = 0; i < v->AsInt(); ++i) {
          if (!one(Value::Int(i), Value::Int(i))) break;
        }
        break;
      // Nil counts as an empty collection, so the else list runs instead of an error.
      case Value::Kind::kNil:
        break;
      default:
        s = Error(f, n.pipe->pos, n.pipe->end,
                  absl::StrFormat("range can't iterate over %s of type %s", v->ToString(), KindName(*v)));
    }
    vars_.resize(saved + n.decl_count);
    // A break in the first round still counts as an iteration and suppresses the else list. The
    // else list gets the caller's `flow`, so a break there applies to an enclosing range.
    if (s.ok() && iterations == 0) s = WalkList(f, n.else_list, dot, flow);
    vars_.resize(saved);
    return s;
  }

  absl::Status Call(const Frame& f, const Node& n, const Value& dot) {
    const Decision& d = f.inst->decisions[n.id];
    // Stays nil when the call passes no argument. Otherwise the pipe is evaluated in the caller's
    // frame, before the callee's frame exists.
    Value arg;
    if (n.pipe) {
      absl::StatusOr<Value> v = EvalPipe(f, *n.pipe, dot, true);
      if (!v.ok()) return v.status();
      arg = *std::move(v);
    }
    // 1000 nested calls succeed and the next one fails. The error path leaves depth_ raised, which
    // does no harm because an error ends the whole execution.
    if (++depth_ > kMaxDepth) {
      return Error(f, n.pos, n.end, absl::StrFormat("exceeded maximum template depth (%d)", kMaxDepth));
    }
    const Instance* callee = prog_.instances[d.callee].get();
    // The callee's slots start just above everything in use: if vars_ holds 3 values, its argument
    // goes to vars_[3] and its slot 1 is vars_[4].
    size_t base = vars_.size();
    vars_.push_back(arg);
    Flow flow = Flow::kNormal;
    // Dot is the local `arg`, not a reference to its slot: vars_ may reallocate as variables are
    // added, which would leave such a reference dangling. The local flow keeps a break from
    // crossing into the caller's loop.
    absl::Status s = WalkList(Frame{callee, base}, callee->tree->root, arg, &flow);
    vars_.resize(base);
    --depth_;
    return s;
  }

  // Plain actions reserve no slots beforehand, so the first store to a new slot extends vars_; any
  // slots skipped over hold default values.
  void SetVar(const Frame& f, int slot, const Value& v) {
    size_t i = f.base + slot;
    if (i >= vars_.size()) vars_.resize(i + 1);
    vars_[i] = v;
  }

  // Runs the commands left to right, handing each result to the next as its last argument. The
  // first command gets a null pointer, which differs from a piped nil: nil still counts as an
  // argument. Nested pipes and ranges pass `assign` as false.
  absl::StatusOr<Value> EvalPipe(const Frame& f, const Pipe& p, const Value& dot, bool assign) {
    Value final;
    for (size_t i = 0; i < p.cmds.size(); ++i) {
      absl::StatusOr<Value> v = EvalCommand(f, p.cmds[i], dot, i > 0 ? &final : nullptr);
      if (!v.ok()) return v.status();
      final = *std::move(v);
    }
    if (assign) {
      for (int slot : p.var_slots) SetVar(f, slot, final);
    }
    return final;
  }

  // The first operand decides what the command does. A plain function takes the arguments itself,
  // a field chain passes them to its last element, and any other operand must stand alone.
  absl::StatusOr<Value> EvalCommand(const Frame& f, const Command& cmd, const Value& dot, const Value* final) {
    const Operand& op = cmd.args[0];
    bool has_args = cmd.args.size() > 1 || final != nullptr;
    switch (op.kind) {
      case Operand::Kind::kFunc:
        if (op.fields.empty()) return CallFunc(f, op, &cmd, dot, final);
        break;
      case Operand::Kind::kField:
      case Operand::Kind::kVariable:
      case Operand::Kind::kPipe:
        if (!op.fields.empty()) break;
        [[fallthrough]];
      default:
        if (op.kind == Operand::Kind::kNil) return Error(f, op.pos, op.end, "nil is not a command");
        if (has_args) {
          return Error(f, op.pos, op.end,
                       absl::StrFormat("can't give argument to non-function %s",
                                       std::string_view(prog_.source).substr(op.pos, op.end - op.pos)));
        }
        return EvalArg(f, op, dot);
    }
    // A field chain; the command's arguments go to its last element.
    if (op.kind == Operand::Kind::kField) return Chain(f, op, dot, &cmd, dot, final);
    // In `now.Format "x"`, `now` is called without arguments here, and "x" goes to Format in
    // Chain.
    absl::StatusOr<Value> recv = Receiver(f, op, dot);
    if (!recv.ok()) return recv.status();
    return Chain(f, op, *recv, &cmd, dot, final);
  }

  // The value a field chain starts from.
  absl::StatusOr<Value> Receiver(const Frame& f, const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::kField:
        return dot;
      case Operand::Kind::kVariable:
        return vars_[f.base + op.slot];
      case Operand::Kind::kPipe:
        return EvalPipe(f, *op.pipe, dot, false);
      case Operand::Kind::kFunc:
        return CallFunc(f, op, nullptr, dot, nullptr);
      default:
        return absl::InternalError("no receiver");
    }
  }

  // Walks the chain by pointer through the (immutable) data; only the end
  // of the chain is copied out.
  absl::StatusOr<Value> Chain(const Frame& f, const Operand& op, const Value& start, const Command* cmd,
                              const Value& dot, const Value* final) {
    // Points at the start value, into the data, at `made` or at the static nil, so the final
    // return must copy.
    const Value* v = &start;
    Value made;  // a value the chain computes (Time.Format, a view's field) rather than finds
    for (size_t i = 0; i < op.fields.size(); ++i) {
      bool last = i + 1 == op.fields.size();
      const std::string& name = op.fields[i];
      // Arguments, written or piped, belong to the last element only; earlier elements are always
      // read without any.
      bool has_args = last && cmd != nullptr && (cmd->args.size() > 1 || final != nullptr);
      // Format is the one element that can be called, and only on a time. Anywhere but last it
      // sees no arguments and fails the count check below.
      if (v->kind() == Value::Kind::kTime && name == "Format") {
        std::vector<Value> args;
        if (has_args) {
          absl::Status s = EvalArgs(f, *cmd, dot, final, &args);
          if (!s.ok()) return s;
        }
        if (args.size() != 1) {
          return Error(f, op.pos, op.end,
                       absl::StrFormat("wrong number of args for Format: want 1 got %d", args.size()));
        }
        if (args[0].kind() != Value::Kind::kText) {
          return Error(f, op.pos, op.end,
                       absl::StrFormat("wrong type for value; expected text; got %s", KindName(args[0])));
        }
        made = Value::Text(absl::FormatTime(args[0].AsText(), v->AsTime(), v->AsZone()));
        v = &made;
        continue;
      }
      if (has_args) {
        return Error(f, op.pos, op.end,
                     absl::StrFormat("%s has arguments but cannot be invoked as function", name));
      }
      if (v->kind() == Value::Kind::kRecord) {
        // Only the first elements have a hint slot; later ones start from 0 each time.
        size_t hint = i < op.hints.size() ? op.hints[i].Load() : 0;
        const size_t tried = hint;
        const Value* field = v->IsView() ? nullptr : v->Field(name, &hint);
        // A separate value, because `v` may already point at `made`, which must not be overwritten
        // while it is being read.
        Value read;
        if (v->IsView() && v->GetField(name, &read, &hint)) {
          made = std::move(read);
          field = &made;
        }
        // Hints are shared by concurrent executions, so one is written only when it changed,
        // sparing needless writes to shared memory.
        if (hint != tried && i < op.hints.size()) op.hints[i].Store(hint);
        if (field == nullptr) {
          return Error(f, op.pos, op.end, absl::StrFormat("can't evaluate field %s in type record", name));
        }
        v = field;
      } else if (v->kind() == Value::Kind::kMap) {
        const Map& m = v->AsMap();
        auto it = m.find(name);
        static const Value kNil;
        // A missing map key yields nil, whereas a missing record field is an error. A further
        // element after that nil fails, as nil has no fields.
        v = it == m.end() ? &kNil : &it->second;
      } else {
        return Error(f, op.pos, op.end,
                     absl::StrFormat("can't evaluate field %s in type %s", name, KindName(*v)));
      }
    }
    return *v;
  }

  // Evaluates an operand standing as a plain value. Chain gets a null command, so a trailing field
  // never picks up the surrounding command's arguments.
  absl::StatusOr<Value> EvalArg(const Frame& f, const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::kDot:
        return dot;
      case Operand::Kind::kNil:
        return Value();
      case Operand::Kind::kConst:
        return op.constant;
      case Operand::Kind::kVariable:
        if (op.fields.empty()) return vars_[f.base + op.slot];
        break;
      default:
        break;
    }
    if (op.kind == Operand::Kind::kField) return Chain(f, op, dot, nullptr, dot, nullptr);
    absl::StatusOr<Value> recv = Receiver(f, op, dot);
    if (!recv.ok() || op.fields.empty()) return recv;
    return Chain(f, op, *recv, nullptr, dot, nullptr);
  }

  absl::Status EvalArgs(const Frame& f, const Command& cmd, const Value& dot, const Value* final,
                        std::vector<Value>* args) {
    // Starts at 1 because args[0] is the thing being called. The piped value goes last: `x |
    // printf "%d"` gives {"%d", x}.
    for (size_t i = 1; i < cmd.args.size(); ++i) {
      absl::StatusOr<Value> v = EvalArg(f, cmd.args[i], dot);
      if (!v.ok()) return v.status();
      args->push_back(*std::move(v));
    }
    if (final != nullptr) args->push_back(*final);
    return absl::OkStatus();
  }

  // Calls the function `op` names with the command's other operands and the
  // piped value; `cmd` is null for a function standing as an operand.
  absl::StatusOr<Value> CallFunc(const Frame& f, const Operand& op, const Command* cmd, const Value& dot,
                                 const Value* final) {
    int pos = cmd ? cmd->pos : op.pos;
    int end = cmd ? cmd->end : op.end;
    // A caller-supplied function has op.func set and skips this branch, so its operands are all
    // evaluated even if it is named `and` or `or`.
    if (op.func == nullptr && (op.builtin == Builtin::kAnd || op.builtin == Builtin::kOr)) {
      // Short-circuit: operands after the deciding one are not evaluated.
      size_t n = (cmd ? cmd->args.size() - 1 : 0) + (final ? 1 : 0);
      if (n == 0) {
        return Error(f, pos, end, absl::StrFormat("wrong number of args for %s: want at least 1 got 0", op.name));
      }
      // `or` stops at the first truthy operand and `and` at the first falsy one. The result is
      // that operand itself, not a boolean, or the last operand if none decides.
      bool want = op.builtin == Builtin::kOr;
      Value v;
      for (size_t i = 0; i < n; ++i) {
        // Written operands come first. With two of them args.size() is 3, so i = 0 and 1 read the
        // command and i = 2 takes the piped value.
        bool from_pipe = cmd == nullptr || i + 1 >= cmd->args.size();
        if (from_pipe) {
          v = *final;
        } else {
          absl::StatusOr<Value> a = EvalArg(f, cmd->args[i + 1], dot);
          if (!a.ok()) return a.status();
          v = *std::move(a);
        }
        if (v.Truthy() == want) return v;
      }
      return v;
    }
    std::vector<Value> args;
    if (cmd != nullptr) {
      absl::Status s = EvalArgs(f, *cmd, dot, final, &args);
      if (!s.ok()) return s;
    }
    absl::StatusOr<Value> r = op.func != nullptr ? (*op.func)(args) : CallBuiltin(op.builtin, args);
    if (r.ok()) return r;
    std::string_view msg(r.status().message().data(), r.status().message().size());
    // Argument-count messages pass through unchanged; other failures are prefixed with the
    // function's name.
    if (msg.rfind("wrong number of args", 0) == 0) return Error(f, pos, end, msg);
    return Error(f, pos, end, absl::StrFormat("error calling %s: %s", op.name, msg));
  }

  const Program& prog_;
  std::string* out_;
  const Writer* write_;  // null: the whole page stays in *out_
  size_t chunk_;
  // One stack shared by all active template calls, each addressing it through its Frame's base.
  std::vector<Value> vars_;
  std::string scratch_;
  std::string scratch2_;
  int depth_ = 0;
};

}  // namespace

// Appends to `out` without clearing it, and on an error leaves there whatever was produced so far.
absl::Status ExecuteProgram(const Program& program, std::string* out, const Value& root) {
  return Exec(program, out, nullptr, 0).Run(root);
}

absl::Status ExecuteProgramTo(const Program& program, const Writer& write, size_t chunk, const Value& root) {
  std::string buffer;
  // The extra quarter leaves room for the node that crosses the limit: a chunk of 4096 reserves
  // 5120 bytes.
  buffer.reserve(chunk + chunk / 4);
  return Exec(program, &buffer, &write, chunk).Run(root);
}

}  // namespace tmpl::internal
