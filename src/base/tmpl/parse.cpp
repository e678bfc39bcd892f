// Recursive-descent parser of the double-brace notation. Problems are raised
// as ParseError (see lex.h) and become a status in ParseInto.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"
#include "base/tmpl/lex.h"

namespace tmpl::internal {

namespace {

// Builds a Program's trees from the token vector by recursive descent. Run handles the top level,
// ItemList and TextOrAction walk nested bodies, and Pipeline, ParseCommand and ParseOperand read
// what stands inside an action. {{else}} and {{end}} make no nodes: Action reports them through a
// Term out-parameter, and the enclosing construct decides whether they fit. Variables are resolved
// to slot numbers during parsing, with vars_ as the scope stack. Finished trees enter the program
// through AddTree, the main one last. A ParseError from lexing or parsing ends in ParseInto, which
// adds the location and returns a status.
enum class Term { kNone, kElse, kEnd };

// The token vector is not changed after construction, so references from Peek and Next, and the
// token pointers kept in Pipeline, stay valid throughout the parse.
class Parser {
 public:
  Parser(Program* prog, std::vector<Token> toks) : prog_(prog), toks_(std::move(toks)) {}

  void Run() {
    auto main = std::make_unique<Tree>();
    main->name = prog_->name;
    tree_ = main.get();
    // "$" occupies slot 0 in every tree; declared variables follow from slot 1.
    vars_ = {"$"};
    while (Peek().type != T::kEOF) {
      if (Peek().type == T::kLeft && Peek(1).type == T::kKeyword && Peek(1).val == "define") {
        Definition();
        tree_ = main.get();
        continue;
      }
      Term term = Term::kNone;
      // Taken before parsing, because TextOrAction consumes the tokens that the error should point
      // at.
      int pos = Peek().pos;
      auto node = TextOrAction(&term);
      if (term != Term::kNone) Fail(pos, term == Term::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
      main->root.push_back(std::move(node));
    }
    // Added after the definitions, so a {{define}} bearing the main template's name meets the same
    // duplicate rule: an empty main text gives way to it, and two non-empty bodies fail at
    // position 0.
    AddTree(std::move(main), 0);
  }

 private:
  // Looking past the end yields the last token, kEOF, so callers may look ahead any distance
  // without a bounds check.
  const Token& Peek(size_t ahead = 0) const {
    size_t i = std::min(i_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  // Stays on kEOF once it is reached.
  const Token& Next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  const Token& Expect(T type, std::string_view context) {
    if (Peek().type != type) {
      Fail(Peek().pos, absl::StrFormat("unexpected %s in %s", Describe(Peek()), context));
    }
    return Next();
  }

  // Ids run from 0 without gaps within a tree, and PlainProgram sizes its decisions by node_count
  // and indexes them by id. tree_ must therefore already be the tree that will own the node.
  std::unique_ptr<Node> NewNode(Node::Type type, int pos) {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->pos = pos;
    n->id = tree_->node_count++;
    return n;
  }

  // Blank text alone counts as empty, as does a body holding just comments, since those leave no
  // tokens. Any other node, even a {{break}}, is content.
  static bool IsEmpty(const NodeList& list) {
    for (const auto& n : list) {
      if (n->type != Node::Type::kText) return false;
      for (char c : n->text) {
        if (!IsSpace(c)) return false;
      }
    }
    return true;
  }

  // The first tree under a name is stored even if empty. After that, an empty newcomer is dropped,
  // a non-empty one replaces an empty one, and two non-empty ones are an error at pos.
  void AddTree(std::unique_ptr<Tree> tree, int pos) {
    tree->empty = IsEmpty(tree->root);
    auto it = prog_->trees.find(tree->name);
    if (it == prog_->trees.end()) {
      prog_->trees.emplace(tree->name, std::move(tree));
      return;
    }
    if (tree->empty) return;  // an empty definition never replaces a body
    if (!it->second->empty) {
      Fail(pos, absl::StrFormat("multiple definition of template %s", textform::Quote(tree->name)));
    }
    it->second = std::move(tree);
  }

  // Quoted and raw strings both arrive as kString, so either may name a template; a computed name
  // is refused.
  std::string TemplateName(std::string_view context) {
    const Token& t = Peek();
    if (t.type != T::kString) {
      Fail(t.pos, absl::StrFormat("unexpected %s in %s", Describe(t), context));
    }
    return Next().val;
  }

  // Parses a body as a template of its own, with a fresh variable scope.
  std::unique_ptr<Tree> Body(std::string name, std::string_view context) {
    auto tree = std::make_unique<Tree>();
    tree->name = std::move(name);
    // A {{block}} body is parsed in the middle of another tree, so the state of that tree is set
    // aside. The new body cannot see outer variables, its slots restart at 0, and {{break}} cannot
    // reach a range around the block. A thrown error skips the restoring, which is harmless
    // because the whole parse is abandoned.
    Tree* saved_tree = tree_;
    std::vector<std::string> saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    tree_ = tree.get();
    vars_ = {"$"};
    range_depth_ = 0;
    int pos = Peek().pos;
    Term term = Term::kNone;
    tree->root = ItemList(&term);
    // ItemList returns only at {{else}} or {{end}}, so anything but kEnd is an {{else}}.
    if (term != Term::kEnd) Fail(pos, absl::StrFormat("unexpected {{else}} in %s", context));
    tree_ = saved_tree;
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    return tree;
  }

  // Run has already matched the first two tokens, which is why they are taken unchecked.
  void Definition() {
    int pos = Next().pos;  // {{
    Next();                // define
    std::string name = TemplateName("define clause");
    Expect(T::kRight, "define clause");
    AddTree(Body(std::move(name), "define clause"), pos);
  }

  // Collects nodes until {{else}} or {{end}} and reports which through term. After kEnd the
  // closing marker is consumed; after kElse the tokens behind the keyword are still unread, for
  // Control to examine.
  NodeList ItemList(Term* term) {
    NodeList list;
    *term = Term::kNone;
    while (true) {
      if (Peek().type == T::kEOF) Fail(Peek().pos, "unexpected EOF");
      auto node = TextOrAction(term);
      // The node is null in this case and must not be appended.
      if (*term != Term::kNone) return list;
      list.push_back(std::move(node));
    }
  }

  std::unique_ptr<Node> TextOrAction(Term* term) {
    const Token& t = Next();
    if (t.type == T::kText) {
      auto n = NewNode(Node::Type::kText, t.pos);
      n->end = t.end;
      n->text = t.val;
      return n;
    }
    if (t.type != T::kLeft) Fail(t.pos, absl::StrFormat("unexpected %s", Describe(t)));
    return Action(t.pos, term);
  }

  // Returns null exactly when it sets term. A keyword without a branch here falls through to
  // Pipeline, where it fails as an operand.
  std::unique_ptr<Node> Action(int pos, Term* term) {
    const Token& t = Peek();
    if (t.type == T::kKeyword) {
      const std::string& k = t.val;
      if (k == "if") return Control(Node::Type::kIf, "if");
      if (k == "with") return Control(Node::Type::kWith, "with");
      if (k == "range") return Control(Node::Type::kRange, "range");
      if (k == "template") return TemplateCall();
      if (k == "block") return Block();
      // The closing marker is left unread because "if" or "with" may follow.
      if (k == "else") {
        Next();
        *term = Term::kElse;
        return nullptr;
      }
      if (k == "end") {
        Next();
        Expect(T::kRight, "end");
        *term = Term::kEnd;
        return nullptr;
      }
      if (k == "break" || k == "continue") {
        int kpos = Next().pos;
        // The depth counts ranges within the current tree only, as Body resets it.
        if (range_depth_ == 0) Fail(kpos, absl::StrFormat("{{%s}} outside {{range}}", k));
        Expect(T::kRight, k);
        auto n = NewNode(k == "break" ? Node::Type::kBreak : Node::Type::kContinue, kpos);
        return n;
      }
      if (k == "define") Fail(t.pos, "{{define}} is only allowed at the top level");
    }
    // A variable declared here stays in vars_ until the enclosing control or body ends.
    auto n = NewNode(Node::Type::kAction, t.pos);
    n->pipe = Pipeline("command", 1, nullptr);
    n->end = Expect(T::kRight, "command").end;
    return n;
  }

  // Keeps two scope marks. With vars_ holding just "$", "range $i, $v := ." moves the size from 1
  // to 3; a variable declared in the body makes it 4, the else list starts again at 3, and the end
  // restores 1. Header variables are thus visible in both lists, and later siblings reuse the
  // slots.
  std::unique_ptr<Node> Control(Node::Type type, std::string_view name) {
    int pos = Next().pos;  // the keyword
    auto n = NewNode(type, pos);
    size_t outer = vars_.size();
    n->pipe = Pipeline(name, type == Node::Type::kRange ? 2 : 1, &n->decl_count);
    Expect(T::kRight, name);
    size_t control = vars_.size();
    Term term = Term::kNone;
    if (type == Node::Type::kRange) ++range_depth_;
    n->list = ItemList(&term);
    // Lowered before the else list is parsed, so a {{break}} there belongs to an outer range or is
    // refused.
    if (type == Node::Type::kRange) --range_depth_;
    vars_.resize(control);
    if (term == Term::kElse) {
      const Token& t = Peek();
      // Chaining works only with the same keyword: "else if" under if, "else with" under with.
      // Elsewhere the Expect below refuses it.
      if (t.type == T::kKeyword && ((type == Node::Type::kIf && t.val == "if") ||
                                    (type == Node::Type::kWith && t.val == "with"))) {
        // "else if" / "else with": a nested control that consumes our {{end}}.
        n->else_list.push_back(Control(type, name));
      } else {
        Expect(T::kRight, "else");
        int else_pos = Peek().pos;
        n->else_list = ItemList(&term);
        if (term == Term::kElse) Fail(else_pos, absl::StrFormat("expected end; found {{else}}"));
      }
      vars_.resize(control);
    }
    vars_.resize(outer);
    return n;
  }

  std::unique_ptr<Node> TemplateCall() {
    int pos = Next().pos;
    auto n = NewNode(Node::Type::kTemplate, pos);
    n->text = TemplateName("template clause");
    // Without an argument, pipe stays null.
    if (Peek().type != T::kRight) n->pipe = Pipeline("template clause", 0, nullptr);
    // Here end is where the closing marker starts, while for a plain action it is the position
    // after the marker.
    n->end = Expect(T::kRight, "template clause").pos;
    return n;
  }

  // Works as a definition and a call in one: {{block "a" .}}x{{end}} stores tree "a" and leaves a
  // kTemplate node in its place. The argument is required, and it sees the surrounding variables,
  // unlike the body.
  std::unique_ptr<Node> Block() {
    int pos = Next().pos;
    auto n = NewNode(Node::Type::kTemplate, pos);
    n->text = TemplateName("block clause");
    n->pipe = Pipeline("block clause", 0, nullptr);
    n->end = Expect(T::kRight, "block clause").pos;
    AddTree(Body(n->text, "block clause"), pos);
    return n;
  }

  // Searches from the newest entry back, so an inner declaration hides an outer one of the same
  // name. The index found is the slot.
  int LookupVar(const Token& t) const {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i] == t.val) return static_cast<int>(i);
    }
    Fail(t.pos, absl::StrFormat("undefined variable %s", textform::Quote(t.val)));
  }

  // max_decl: how many variables the pipeline may declare. `declared`, when
  // given, receives the number of new variables.
  std::unique_ptr<Pipe> Pipeline(std::string_view context, int max_decl, int* declared) {
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = Peek().pos;
    std::vector<const Token*> decl_vars;
    bool declare = false;
    // Pure lookahead: nothing is consumed until := or = confirms a declaration or assignment. In
    // "$x | f" the variable is left for ParseCommand to read as an operand.
    if (max_decl > 0 && Peek().type == T::kVar) {
      size_t k = 0;
      std::vector<const Token*> names{&Peek(0)};
      while (Peek(k + 1).type == T::kComma && Peek(k + 2).type == T::kVar) {
        names.push_back(&Peek(k + 2));
        k += 2;
      }
      T op = Peek(k + 1).type;
      if (op == T::kDeclare || op == T::kAssign) {
        if (static_cast<int>(names.size()) > max_decl) {
          Fail(Peek().pos, absl::StrFormat("too many declarations in %s", context));
        }
        decl_vars = names;
        declare = op == T::kDeclare;
        pipe->is_assign = !declare;
        // k is the offset of the last name, so k + 2 also skips the operator: for "$i, $v :=" k is
        // 2 and four tokens are passed.
        i_ += k + 2;
      }
    }
    while (true) {
      Command cmd = ParseCommand(context);
      pipe->cmds.push_back(std::move(cmd));
      if (Peek().type != T::kPipe) break;
      Next();
    }
    // Only the first stage may begin with a dot, nil or a constant, so "1 | 2" fails at stage 2.
    // args[0] exists because ParseCommand refuses an empty command.
    for (size_t i = 1; i < pipe->cmds.size(); ++i) {
      Operand::Kind k = pipe->cmds[i].args[0].kind;
      if (k == Operand::Kind::kDot || k == Operand::Kind::kNil || k == Operand::Kind::kConst) {
        Fail(pipe->cmds[i].pos, absl::StrFormat("non executable command in pipeline stage %d", i + 1));
      }
    }
    pipe->end = pipe->cmds.back().end;
    // New names enter scope after the commands are parsed, so in "$x := $x" the right side means
    // an earlier $x, or fails if there is none.
    for (const Token* v : decl_vars) {
      if (declare) {
        pipe->var_slots.push_back(static_cast<int>(vars_.size()));
        vars_.push_back(v->val);
      } else {
        pipe->var_slots.push_back(LookupVar(*v));
      }
    }
    // An assignment reports 0 although it fills var_slots, since it adds nothing to the scope.
    if (declared) *declared = declare ? static_cast<int>(decl_vars.size()) : 0;
    return pipe;
  }

  // Reads operands up to a closing marker, right parenthesis, pipe or EOF, and leaves that token
  // for the caller.
  Command ParseCommand(std::string_view context) {
    Command cmd;
    cmd.pos = Peek().pos;
    while (true) {
      const Token& t = Peek();
      if (t.type == T::kRight || t.type == T::kRParen || t.type == T::kPipe || t.type == T::kEOF) break;
      // Operands after the first need whitespace before them, so "f(1)" is refused and "f (1)" is
      // accepted.
      if (!cmd.args.empty() && !t.space_before) {
        Fail(t.pos, absl::StrFormat("unexpected %s in operand", Describe(t)));
      }
      cmd.args.push_back(ParseOperand());
    }
    if (cmd.args.empty()) Fail(Peek().pos, absl::StrFormat("missing value for %s", context));
    cmd.end = cmd.args.back().end;
    return cmd;
  }

  Operand ParseOperand() {
    const Token& t = Next();
    Operand op;
    op.pos = t.pos;
    op.end = t.end;
    switch (t.type) {
      case T::kIdent: {
        op.kind = Operand::Kind::kFunc;
        op.name = t.val;
        // The program's own functions are looked up first and hide builtins of the same name. func
        // points into prog_->funcs, so that entry must outlive the tree.
        auto it = prog_->funcs.find(t.val);
        if (it != prog_->funcs.end()) {
          op.func = &it->second;
        } else {
          op.builtin = LookupBuiltin(t.val);
          if (op.builtin == Builtin::kNone) {
            Fail(t.pos, absl::StrFormat("function %s not defined", textform::Quote(t.val)));
          }
        }
        break;
      }
      case T::kDot:
        op.kind = Operand::Kind::kDot;
        break;
      case T::kNil:
        op.kind = Operand::Kind::kNil;
        break;
      case T::kVar:
        op.kind = Operand::Kind::kVariable;
        op.name = t.val;
        op.slot = LookupVar(t);
        break;
      case T::kField:
        op.kind = Operand::Kind::kField;
        op.fields.push_back(t.val);
        break;
      case T::kString:
        op.kind = Operand::Kind::kConst;
        op.constant = Value::Text(t.val);
        break;
      case T::kNumber:
        op.kind = Operand::Kind::kConst;
        op.constant = ParseNumber(t);
        break;
      case T::kChar:
        op.kind = Operand::Kind::kConst;
        // The value is the decimal code point written by the lexer's CharConst, so stoll always
        // has digits to read.
        op.constant = Value::Int(std::stoll(t.val));
        break;
      case T::kBool:
        op.kind = Operand::Kind::kConst;
        op.constant = Value::Bool(t.val == "true");
        break;
      case T::kLParen: {
        op.kind = Operand::Kind::kPipe;
        // With no declarations allowed inside parentheses, the scope is unchanged afterwards.
        op.pipe = Pipeline("parenthesized pipeline", 0, nullptr);
        op.end = Expect(T::kRParen, "parenthesized pipeline").end;
        break;
      }
      default:
        Fail(t.pos, absl::StrFormat("unexpected %s in operand", Describe(t)));
    }
    // Fields attached without a space extend this operand: "$x.a.b" is one operand with fields a
    // and b, while "$x .a" is two.
    while (Peek().type == T::kField && !Peek().space_before) {
      if (op.kind == Operand::Kind::kDot || op.kind == Operand::Kind::kNil ||
          op.kind == Operand::Kind::kConst) {
        Fail(Peek().pos, "unexpected . after term");
      }
      const Token& f = Next();
      op.fields.push_back(f.val);
      op.end = f.end;
    }
    return op;
  }

  Program* prog_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  Tree* tree_ = nullptr;
  // Names in scope, oldest first; a name's index is its slot number.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
};

}  // namespace

std::string Program::Location(int pos) const {
  if (pos < 0) return absl::StrFormat("template: %s: ", name);
  size_t p = std::min(static_cast<size_t>(pos), source.size());
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < p; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return absl::StrFormat("template: %s:%d:%d: ", name, line, p - line_start);
}

// program->source must hold the same text as the argument, since Location counts lines there.
// Lexing finishes before parsing starts, so a lexical error anywhere wins over an earlier grammar
// error. After a failure, definitions already added remain in the program.
absl::Status ParseInto(Program* program, std::string_view text) {
  try {
    Parser parser(program, Lex(text));
    parser.Run();
  } catch (const ParseError& e) {
    return absl::InvalidArgumentError(program->Location(e.pos) + e.msg);
  }
  return absl::OkStatus();
}

}  // namespace tmpl::internal
