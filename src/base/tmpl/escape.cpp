// The escaping analysis: walks each template from the context it starts in,
// decides for every printing action how its output is escaped, rewrites
// literal text (HTML comments dropped), and gives every {{template}} call the
// instance of the callee escaped for the call's context. Runs once per parse;
// execution only reads the decisions.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"

namespace tmpl::internal {

namespace {

// EscapeAction asks this for states its switch doesn't name: a comment state makes the action
// print nothing, and a state outside this list is reported as an error. A new comment state has to
// be added here.
bool IsComment(State s) {
  return s == State::kHTMLCmt || s == State::kJSBlockCmt || s == State::kJSLineCmt ||
         s == State::kJSHTMLOpenCmt || s == State::kJSHTMLCloseCmt || s == State::kCSSBlockCmt ||
         s == State::kCSSLineCmt;
}

// Contexts reached by {{break}} and {{continue}} inside one range body.
struct RangeExits {
  std::vector<Context> breaks;
  std::vector<Context> continues;
};

class Escaper {
 public:
  explicit Escaper(Program* prog) : prog_(prog) {}

  // Success means that the main template, entered in the default context, ends in plain text
  // again; one that stops inside an open attribute or script is refused. main_instance is set only
  // on that path.
  absl::Status Run() {
    auto it = prog_->trees.find(prog_->name);
    if (it == prog_->trees.end()) {
      return absl::InvalidArgumentError(prog_->Location(-1) + "no template body");
    }
    Context out;
    int index = Instantiate(it->second.get(), Context(), &out);
    if (out.state == State::kError) return ErrorStatus(out);
    if (out.state != State::kText) {
      int end = static_cast<int>(prog_->source.size());
      return absl::InvalidArgumentError(prog_->Location(end) +
                                        "ends in a non-text context: " + DescribeContext(out));
    }
    prog_->main_instance = index;
    return absl::OkStatus();
  }

 private:
  absl::Status ErrorStatus(const Context& c) const {
    return absl::InvalidArgumentError(prog_->Location(c.err_pos) + c.err);
  }

  // Node ids index the decisions vector, which Instantiate sizes from node_count, and there is no
  // bounds check. The reference outlives later growth of the instances vector, because each
  // Instance sits behind its own unique_ptr.
  Decision& DecisionFor(int instance, const Node& n) {
    return prog_->instances[instance]->decisions[n.id];
  }

  // The instance of `tree` escaped from context c; *out receives its end context.
  int Instantiate(const Tree* tree, const Context& c, Context* out) {
    auto key = std::make_pair(tree, c.Key());
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      Memo& m = it->second;
      // The body is still being walked further up the stack, so m.out holds only the assumed end
      // context. The flag makes that outer call check the assumption.
      if (m.in_progress) m.recursive = true;
      *out = m.out;
      return m.index;
    }
    int index = static_cast<int>(prog_->instances.size());
    auto inst = std::make_unique<Instance>();
    inst->tree = tree;
    inst->decisions.resize(tree->node_count);
    prog_->instances.push_back(std::move(inst));
    // A recursive call meets the body while it is being escaped: assume it
    // ends where it started, and check the assumption afterwards.
    memo_[key] = Memo{index, c, true, false};
    // A {{break}} in the callee must not attach to a range of the caller, so the callee starts
    // with an empty stack and the caller's ranges come back afterwards. The clear is needed
    // because a moved-from vector has no guaranteed contents.
    std::vector<RangeExits*> saved_ranges = std::move(ranges_);
    ranges_.clear();
    Context end = EscapeList(index, tree->root, c);
    ranges_ = std::move(saved_ranges);
    Memo& m = memo_[key];
    m.in_progress = false;
    // Decisions made after a recursive call relied on the body ending in c. If it ends elsewhere
    // they may be wrong, so the template is rejected; without recursion any end context is
    // accepted.
    if (end.state != State::kError && m.recursive && !end.SameAs(c)) {
      end = ErrorContext(absl::StrFormat("cannot compute output context for template %s",
                                         textform::Quote(tree->name)),
                         tree->root.empty() ? -1 : tree->root.front()->pos);
    }
    m.out = end;
    *out = end;
    return index;
  }

  // Each node starts where the one before it ended. The first error stops the walk and travels up
  // unchanged, so its position and message stay those of the failing node.
  Context EscapeList(int inst, const NodeList& list, Context c) {
    for (const auto& n : list) {
      c = EscapeNode(inst, *n, c);
      if (c.state == State::kError) return c;
    }
    return c;
  }

  Context EscapeNode(int inst, const Node& n, const Context& c) {
    switch (n.type) {
      case Node::Type::kText:
        return EscapeText(inst, n, c);
      case Node::Type::kAction:
        return EscapeAction(inst, n, c);
      case Node::Type::kIf:
        return EscapeBranch(inst, n, c, "if");
      case Node::Type::kWith:
        return EscapeBranch(inst, n, c, "with");
      case Node::Type::kRange:
        return EscapeRange(inst, n, c);
      case Node::Type::kTemplate:
        return EscapeCall(inst, n, c);
      case Node::Type::kBreak:
      case Node::Type::kContinue: {
        if (ranges_.empty()) return ErrorContext("{{break}} outside {{range}}", n.pos);
        // Only the innermost range is on top of the stack, so that is the one that receives the
        // context. The nodes behind the jump go on from kDead, where EscapeAction keeps the
        // default decision.
        auto& v = n.type == Node::Type::kBreak ? ranges_.back()->breaks : ranges_.back()->continues;
        v.push_back(c);
        Context dead;
        dead.state = State::kDead;
        return dead;
      }
    }
    return c;
  }

  Context EscapeText(int inst, const Node& n, const Context& c) {
    std::string keep;
    keep.reserve(n.text.size());
    Context out = ContextAfterText(c, n.text, n.pos, &keep);
    Decision& d = DecisionFor(inst, n);
    // The flag tells text that was dropped entirely from text that did not change, since d.text is
    // empty in both cases. Both fields are set on each visit, as a range body can be walked
    // several times.
    d.rewrite = keep != n.text;
    d.text = d.rewrite ? std::move(keep) : std::string();
    return out;
  }

  Context EscapeAction(int inst, const Node& n, Context c) {
    Decision& d = DecisionFor(inst, n);
    // Clears what an earlier pass over a range body may have stored, because the returns below
    // leave the decision untouched.
    d.esc = Escape();
    if (!n.pipe->var_slots.empty()) return c;  // declarations and assignments print nothing
    if (c.state == State::kDead) return c;
    c = Nudge(c);
    Escape e;
    switch (c.state) {
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL: {
        bool css_str = c.state == State::kCSSDqStr || c.state == State::kCSSSqStr;
        switch (c.url_part) {
          case UrlPart::kNone:
            // The value begins the URL here and could bring its own scheme, so it is checked
            // before escaping. In the later parts the scheme position has already passed.
            e.url_filter = true;
            e.primary = css_str ? Esc::kCssStr : Esc::kUrlNormalize;
            break;
          case UrlPart::kPreQuery:
            e.primary = css_str ? Esc::kCssStr : Esc::kUrlNormalize;
            break;
          case UrlPart::kQueryOrFrag:
            e.primary = Esc::kUrlQuery;
            break;
          case UrlPart::kUnknown:
            // Normalizing keeps '&' and '=' while query escaping encodes them, so without knowing
            // the part neither choice would be right.
            return ErrorContext("action appears in an ambiguous context within a URL", n.pos);
        }
        break;
      }
      case State::kJS:
        e.primary = Esc::kJsVal;
        c.js_ctx = JsCtx::kDivOp;  // a '/' after a value divides
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
        e.primary = Esc::kJsStr;
        break;
      case State::kJSTmplLit:
        return ErrorContext("action inside a JS template literal (back-quoted string) is not allowed",
                            n.pos);
      case State::kJSRegexp:
        e.primary = Esc::kJsRegexp;
        break;
      case State::kCSS:
        e.primary = Esc::kCssValue;
        break;
      case State::kText:
      case State::kRCDATA:
        e.primary = Esc::kHtml;
        break;
      case State::kAttr:
        // An ordinary attribute has no inner language to escape for; the delimiter escaping set
        // below does the work.
        e.primary = Esc::kNone;
        break;
      case State::kAttrName:
      case State::kTag:
        return ErrorContext("action inside a tag name or attribute name is not allowed", n.pos);
      default:
        if (!IsComment(c.state)) {
          return ErrorContext("action in an unexpected context: " + DescribeContext(c), n.pos);
        }
        e.primary = Esc::kComment;
    }
    // The delimiter escaping comes on top of the primary one: a value in title="..." gets kAttr,
    // and one in title=... without quotes gets kNoSpace. Comments print nothing and need neither.
    if (e.primary != Esc::kComment) {
      if (c.delim == Delim::kSpaceOrTagEnd) e.delim = DelimEsc::kNoSpace;
      if (c.delim == Delim::kDoubleQuote || c.delim == Delim::kSingleQuote) e.delim = DelimEsc::kAttr;
    }
    // A pipeline that ends in the built-in html or urlquery has already
    // escaped its value for some contexts: do not escape it twice there.
    const Command& last = n.pipe->cmds.back();
    const Operand& head = last.args[0];
    if (head.kind == Operand::Kind::kFunc && head.func == nullptr && head.fields.empty()) {
      // The unquoted case is left out on purpose: there blanks, '=' and '`' must be replaced too,
      // which EscapeNoSpace does beyond plain HTML escaping.
      if (head.builtin == Builtin::kHtml &&
          ((e.primary == Esc::kHtml && e.delim == DelimEsc::kNone) ||
           (e.primary == Esc::kNone && e.delim == DelimEsc::kAttr))) {
        e.raw = true;
      }
      if (head.builtin == Builtin::kUrlquery &&
          (e.primary == Esc::kUrlQuery || e.primary == Esc::kUrlNormalize)) {
        // Only the URL step is dropped. e.delim stays, so the result is still escaped for the
        // attribute around it.
        e.primary = Esc::kNone;
        e.url_filter = false;
      }
    }
    d.esc = e;
    return c;
  }

  Context EscapeBranch(int inst, const Node& n, const Context& c, std::string_view what) {
    Context a = EscapeList(inst, n.list, c);
    if (a.state == State::kError) return a;
    // Without an else part the body may be skipped, so the context before the branch counts as the
    // second outcome.
    Context b = n.else_list.empty() ? c : EscapeList(inst, n.else_list, c);
    if (b.state == State::kError) return b;
    return Join(a, b, what, n.pos);
  }

  static Context JoinAll(Context c, const std::vector<Context>& more, int pos) {
    for (const Context& m : more) {
      c = Join(c, m, "range", pos);
      if (c.state == State::kError) return c;
    }
    return c;
  }

  // The body may run from the range's context (first pass) or from where the
  // previous pass ended: escape it from the join of both until that settles.
  Context EscapeRange(int inst, const Node& n, const Context& c) {
    Context entry = c;
    Context body_end;
    std::vector<Context> breaks;
    bool settled = false;
    // Each pass overwrites the decisions of the one before. The loop ends when the join equals the
    // context the pass started from, so the decisions that remain fit both the first and the later
    // iterations. A body that ends where it began settles in the first pass.
    for (int round = 0; round < 4 && !settled; ++round) {
      RangeExits exits;
      ranges_.push_back(&exits);
      body_end = EscapeList(inst, n.list, entry);
      ranges_.pop_back();
      if (body_end.state == State::kError) return body_end;
      // A {{continue}} leads to the next iteration, so its context counts towards re-entry. A
      // {{break}} leaves the loop, so those contexts are joined only into the exit, and only the
      // ones from the last pass.
      body_end = JoinAll(body_end, exits.continues, n.pos);
      if (body_end.state == State::kError) return body_end;
      breaks = std::move(exits.breaks);
      Context next = Join(c, body_end, "range", n.pos);
      if (next.state == State::kError) {
        next.err = "on range loop re-entry: " + next.err;
        return next;
      }
      settled = next.SameAs(entry);
      entry = next;
    }
    if (!settled) return ErrorContext("cannot compute the context of the {{range}} body", n.pos);
    Context exit = JoinAll(body_end, breaks, n.pos);
    if (exit.state == State::kError) return exit;
    // An empty range runs the else part from the original context, or nothing at all, so c itself
    // stands in when there is no else part.
    Context other = n.else_list.empty() ? c : EscapeList(inst, n.else_list, c);
    if (other.state == State::kError) return other;
    return Join(exit, other, "range", n.pos);
  }

  Context EscapeCall(int inst, const Node& n, const Context& c) {
    auto it = prog_->trees.find(n.text);
    if (it == prog_->trees.end()) {
      return ErrorContext(absl::StrFormat("no such template %s", textform::Quote(n.text)), n.pos);
    }
    Context out;
    // The callee is entered in the caller's context, and the caller goes on in the context where
    // the callee ends. In repeated range passes the last callee stored wins.
    int callee = Instantiate(it->second.get(), c, &out);
    DecisionFor(inst, n).callee = callee;
    return out;
  }

  struct Memo {
    int index;
    // Holds the entry context as an assumption while in_progress is set, and the real end context,
    // possibly an error, afterwards.
    Context out;
    bool in_progress;
    bool recursive;
  };

  Program* prog_;
  std::map<std::pair<const Tree*, uint32_t>, Memo> memo_;
  // Points to locals of the active EscapeRange calls, innermost last; an entry is valid only while
  // that call walks its body.
  std::vector<RangeExits*> ranges_;
};

}  // namespace

absl::Status EscapeProgram(Program* program) { return Escaper(program).Run(); }

}  // namespace tmpl::internal
