// Lexer and recursive-descent parser of the double-brace notation.
//
// Errors inside the parser are raised as a private exception and turned into
// a status at ParseInto, the only entry point: a descent twenty calls deep
// would otherwise test a status after every call. Nothing escapes this file.

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"

namespace tmpl::internal {

namespace {

struct ParseError {
  int pos;
  std::string msg;
};

[[noreturn]] void Fail(int pos, std::string msg) { throw ParseError{pos, std::move(msg)}; }

enum class T {
  kText, kLeft, kRight, kIdent, kField, kVar, kDot, kString, kNumber, kChar, kBool, kNil,
  kPipe, kLParen, kRParen, kAssign, kDeclare, kComma, kKeyword, kEOF,
};

struct Token {
  T type;
  int pos;
  int end;
  std::string val;  // text, identifier, field name, variable, decoded string, keyword
  bool space_before = false;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80;
}
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string* out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

const char* const kKeywords[] = {"block", "break",    "continue", "define", "else",
                                 "end",   "if",       "range",    "template", "with"};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  std::vector<Token> Run() {
    size_t pos = 0;
    while (pos < s_.size()) {
      size_t lb = s_.find("{{", pos);
      if (lb == std::string_view::npos) {
        Emit(T::kText, pos, s_.size(), std::string(s_.substr(pos)));
        break;
      }
      bool trim_left = lb + 3 < s_.size() && s_[lb + 2] == '-' && IsSpace(s_[lb + 3]);
      size_t text_end = lb;
      if (trim_left) {
        while (text_end > pos && IsSpace(s_[text_end - 1])) --text_end;
      }
      if (text_end > pos) Emit(T::kText, pos, text_end, std::string(s_.substr(pos, text_end - pos)));
      size_t p = lb + 2 + (trim_left ? 2 : 0);
      if (trim_left) {
        while (p < s_.size() && IsSpace(s_[p])) ++p;
      }
      bool trim_right = false;
      if (s_.substr(p, 2) == "/*") {
        p = Comment(lb, p, &trim_right);
      } else {
        Emit(T::kLeft, lb, lb + 2, "");
        p = Inside(p, &trim_right);
      }
      if (trim_right) {
        while (p < s_.size() && IsSpace(s_[p])) ++p;
      }
      pos = p;
    }
    Emit(T::kEOF, s_.size(), s_.size(), "");
    return std::move(toks_);
  }

 private:
  void Emit(T type, size_t pos, size_t end, std::string val, bool space = false) {
    toks_.push_back(Token{type, static_cast<int>(pos), static_cast<int>(end), std::move(val), space});
  }

  // At " -}}" or "}}": returns the length of the closing marker, or 0.
  size_t AtRight(size_t p, bool* trim) const {
    if (p + 3 < s_.size() + 0 && IsSpace(s_[p]) && s_.substr(p + 1, 3) == "-}}") {
      *trim = true;
      return 4;
    }
    if (s_.substr(p, 2) == "}}") {
      *trim = false;
      return 2;
    }
    return 0;
  }

  size_t Comment(size_t lb, size_t p, bool* trim_right) {
    size_t close = s_.find("*/", p + 2);
    if (close == std::string_view::npos) Fail(static_cast<int>(lb), "unclosed comment");
    size_t after = close + 2;
    size_t n = AtRight(after, trim_right);
    if (n == 0) Fail(static_cast<int>(lb), "comment ends before closing delimiter");
    return after + n;
  }

  size_t Inside(size_t p, bool* trim_right) {
    bool space = false;
    int parens = 0;
    while (true) {
      if (p >= s_.size()) Fail(static_cast<int>(p), "unclosed action");
      size_t n = AtRight(p, trim_right);
      if (n != 0 && parens > 0) Fail(static_cast<int>(p), "unclosed left paren");
      if (n != 0) {
        Emit(T::kRight, p, p + n, "", space);
        return p + n;
      }
      char c = s_[p];
      if (IsSpace(c)) {
        space = true;
        ++p;
        continue;
      }
      size_t start = p;
      switch (c) {
        case '=':
          Emit(T::kAssign, p, p + 1, "", space);
          ++p;
          break;
        case ':':
          if (s_.substr(p, 2) != ":=") Fail(static_cast<int>(p), "expected :=");
          Emit(T::kDeclare, p, p + 2, "", space);
          p += 2;
          break;
        case '|':
          Emit(T::kPipe, p, p + 1, "", space);
          ++p;
          break;
        case ',':
          Emit(T::kComma, p, p + 1, "", space);
          ++p;
          break;
        case '(':
          ++parens;
          Emit(T::kLParen, p, p + 1, "", space);
          ++p;
          break;
        case ')':
          if (--parens < 0) Fail(static_cast<int>(p), "unexpected right paren");
          Emit(T::kRParen, p, p + 1, "", space);
          ++p;
          break;
        case '"':
          p = Quoted(p, space);
          break;
        case '`': {
          size_t close = s_.find('`', p + 1);
          if (close == std::string_view::npos) Fail(static_cast<int>(p), "unterminated raw quoted string");
          Emit(T::kString, p, close + 1, std::string(s_.substr(p + 1, close - p - 1)), space);
          p = close + 1;
          break;
        }
        case '\'':
          p = CharConst(p, space);
          break;
        case '$': {
          ++p;
          while (p < s_.size() && IsAlnum(s_[p])) ++p;
          Emit(T::kVar, start, p, std::string(s_.substr(start, p - start)), space);
          break;
        }
        case '.':
          if (p + 1 < s_.size() && IsDigit(s_[p + 1])) {
            p = Number(p, space);
          } else {
            ++p;
            while (p < s_.size() && IsAlnum(s_[p])) ++p;
            if (p == start + 1) {
              Emit(T::kDot, start, p, "", space);
            } else {
              Emit(T::kField, start, p, std::string(s_.substr(start + 1, p - start - 1)), space);
            }
          }
          break;
        default:
          if (c == '+' || c == '-' || IsDigit(c)) {
            p = Number(p, space);
          } else if (IsAlpha(c) || static_cast<unsigned char>(c) >= 0x80) {
            while (p < s_.size() && IsAlnum(s_[p])) ++p;
            std::string word(s_.substr(start, p - start));
            T type = T::kIdent;
            for (const char* k : kKeywords) {
              if (word == k) type = T::kKeyword;
            }
            if (word == "true" || word == "false") type = T::kBool;
            if (word == "nil") type = T::kNil;
            Emit(type, start, p, std::move(word), space);
          } else {
            Fail(static_cast<int>(p), absl::StrFormat("unrecognized character in action: %s",
                                                      textform::Quote(s_.substr(p, 1))));
          }
      }
      space = false;
    }
  }

  size_t Quoted(size_t p, bool space) {
    size_t start = p++;
    std::string val;
    while (true) {
      if (p >= s_.size() || s_[p] == '\n') Fail(static_cast<int>(start), "unterminated quoted string");
      char c = s_[p];
      if (c == '"') break;
      if (c != '\\') {
        val.push_back(c);
        ++p;
        continue;
      }
      p = Escape(p, '"', &val);
    }
    Emit(T::kString, start, p + 1, std::move(val), space);
    return p + 1;
  }

  size_t CharConst(size_t p, bool space) {
    size_t start = p++;
    std::string val;
    if (p < s_.size() && s_[p] == '\\') {
      p = Escape(p, '\'', &val);
    } else {
      while (p < s_.size() && s_[p] != '\'' && s_[p] != '\n') val.push_back(s_[p++]);
    }
    if (p >= s_.size() || s_[p] != '\'') Fail(static_cast<int>(start), "unterminated character constant");
    // Decode one UTF-8 sequence into its code point.
    uint32_t r = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(val.data());
    size_t n = val.size();
    if (n == 1 && b[0] < 0x80) {
      r = b[0];
    } else if (n == 2 && (b[0] & 0xE0) == 0xC0) {
      r = (b[0] & 0x1F) << 6 | (b[1] & 0x3F);
    } else if (n == 3 && (b[0] & 0xF0) == 0xE0) {
      r = (b[0] & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F);
    } else if (n == 4 && (b[0] & 0xF8) == 0xF0) {
      r = (b[0] & 0x07) << 18 | (b[1] & 0x3F) << 12 | (b[2] & 0x3F) << 6 | (b[3] & 0x3F);
    } else {
      Fail(static_cast<int>(start), absl::StrFormat("malformed character constant: %s",
                                                    s_.substr(start, p + 1 - start)));
    }
    Emit(T::kChar, start, p + 1, std::to_string(r), space);
    return p + 1;
  }

  // Decodes the backslash escape at p into val; returns the position after it.
  size_t Escape(size_t p, char quote, std::string* val) {
    int at = static_cast<int>(p);
    if (p + 1 >= s_.size()) Fail(at, "unterminated quoted string");
    char e = s_[p + 1];
    p += 2;
    switch (e) {
      case 'a': val->push_back('\a'); return p;
      case 'b': val->push_back('\b'); return p;
      case 'f': val->push_back('\f'); return p;
      case 'n': val->push_back('\n'); return p;
      case 'r': val->push_back('\r'); return p;
      case 't': val->push_back('\t'); return p;
      case 'v': val->push_back('\v'); return p;
      case '\\': val->push_back('\\'); return p;
      case '\'':
      case '"':
        if (e != quote) break;
        val->push_back(e);
        return p;
      case 'x':
      case 'u':
      case 'U': {
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t r = 0;
        for (int i = 0; i < digits; ++i) {
          int h = p < s_.size() ? HexVal(s_[p]) : -1;
          if (h < 0) Fail(at, "invalid escape in quoted string");
          r = r * 16 + h;
          ++p;
        }
        if (e == 'x') {
          val->push_back(static_cast<char>(r));
        } else {
          AppendUtf8(val, r);
        }
        return p;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t r = e - '0';
          for (int i = 0; i < 2; ++i) {
            if (p >= s_.size() || s_[p] < '0' || s_[p] > '7') Fail(at, "invalid escape in quoted string");
            r = r * 8 + (s_[p++] - '0');
          }
          if (r > 255) Fail(at, "invalid escape in quoted string");
          val->push_back(static_cast<char>(r));
          return p;
        }
    }
    Fail(at, "invalid escape in quoted string");
  }

  size_t Number(size_t p, bool space) {
    size_t start = p;
    if (s_[p] == '+' || s_[p] == '-') ++p;
    auto digits = [&](bool hex) {
      while (p < s_.size() && (IsDigit(s_[p]) || s_[p] == '_' || (hex && HexVal(s_[p]) >= 0))) ++p;
    };
    if (s_.substr(p, 2) == "0x" || s_.substr(p, 2) == "0X") {
      p += 2;
      digits(true);
    } else {
      digits(false);
      if (p < s_.size() && s_[p] == '.') {
        ++p;
        digits(false);
      }
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        ++p;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
        digits(false);
      }
    }
    if (p < s_.size() && (IsAlnum(s_[p]) || s_[p] == '.')) {
      while (p < s_.size() && (IsAlnum(s_[p]) || s_[p] == '.')) ++p;
      Fail(static_cast<int>(start), absl::StrFormat("bad number syntax: %s",
                                                    textform::Quote(s_.substr(start, p - start))));
    }
    Emit(T::kNumber, start, p, std::string(s_.substr(start, p - start)), space);
    return p;
  }

  std::string_view s_;
  std::vector<Token> toks_;
};

Value ParseNumber(const Token& t) {
  std::string digits;
  for (char c : t.val) {
    if (c != '_') digits.push_back(c);
  }
  bool hex = digits.find("0x") != std::string::npos || digits.find("0X") != std::string::npos;
  bool is_float = !hex && digits.find_first_of(".eE") != std::string::npos;
  errno = 0;
  char* end = nullptr;
  if (!is_float) {
    long long v = std::strtoll(digits.c_str(), &end, hex ? 16 : 10);
    if (errno == 0 && end && *end == '\0' && end != digits.c_str()) {
      return Value::Int(v);
    }
    if (hex) Fail(t.pos, absl::StrFormat("bad number syntax: %s", textform::Quote(t.val)));
    errno = 0;
  }
  double d = std::strtod(digits.c_str(), &end);
  if (end == nullptr || *end != '\0' || digits.empty()) {
    Fail(t.pos, absl::StrFormat("bad number syntax: %s", textform::Quote(t.val)));
  }
  return Value::Float(d);
}

std::string Describe(const Token& t) {
  switch (t.type) {
    case T::kEOF:
      return "EOF";
    case T::kRight:
      return "\"}}\"";
    case T::kLeft:
      return "\"{{\"";
    case T::kKeyword:
      return "<" + t.val + ">";
    case T::kPipe:
      return "\"|\"";
    case T::kLParen:
      return "\"(\"";
    case T::kRParen:
      return "\")\"";
    case T::kAssign:
      return "\"=\"";
    case T::kDeclare:
      return "\":=\"";
    case T::kComma:
      return "\",\"";
    case T::kDot:
      return "\".\"";
    case T::kField:
      return textform::Quote("." + t.val);
    default:
      return textform::Quote(t.val);
  }
}

enum class Term { kNone, kElse, kEnd };

class Parser {
 public:
  Parser(Program* prog, std::vector<Token> toks) : prog_(prog), toks_(std::move(toks)) {}

  void Run() {
    auto main = std::make_unique<Tree>();
    main->name = prog_->name;
    tree_ = main.get();
    vars_ = {"$"};
    while (Peek().type != T::kEOF) {
      if (Peek().type == T::kLeft && Peek(1).type == T::kKeyword && Peek(1).val == "define") {
        Definition();
        tree_ = main.get();
        continue;
      }
      Term term = Term::kNone;
      int pos = Peek().pos;
      auto node = TextOrAction(&term);
      if (term != Term::kNone) Fail(pos, term == Term::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
      main->root.push_back(std::move(node));
    }
    AddTree(std::move(main), 0);
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    size_t i = std::min(i_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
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

  std::unique_ptr<Node> NewNode(Node::Type type, int pos) {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->pos = pos;
    n->id = tree_->node_count++;
    return n;
  }

  static bool IsEmpty(const NodeList& list) {
    for (const auto& n : list) {
      if (n->type != Node::Type::kText) return false;
      for (char c : n->text) {
        if (!IsSpace(c)) return false;
      }
    }
    return true;
  }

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
    Tree* saved_tree = tree_;
    std::vector<std::string> saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    tree_ = tree.get();
    vars_ = {"$"};
    range_depth_ = 0;
    int pos = Peek().pos;
    Term term = Term::kNone;
    tree->root = ItemList(&term);
    if (term != Term::kEnd) Fail(pos, absl::StrFormat("unexpected {{else}} in %s", context));
    tree_ = saved_tree;
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    return tree;
  }

  void Definition() {
    int pos = Next().pos;  // {{
    Next();                // define
    std::string name = TemplateName("define clause");
    Expect(T::kRight, "define clause");
    AddTree(Body(std::move(name), "define clause"), pos);
  }

  NodeList ItemList(Term* term) {
    NodeList list;
    *term = Term::kNone;
    while (true) {
      if (Peek().type == T::kEOF) Fail(Peek().pos, "unexpected EOF");
      auto node = TextOrAction(term);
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

  std::unique_ptr<Node> Action(int pos, Term* term) {
    const Token& t = Peek();
    if (t.type == T::kKeyword) {
      const std::string& k = t.val;
      if (k == "if") return Control(Node::Type::kIf, "if");
      if (k == "with") return Control(Node::Type::kWith, "with");
      if (k == "range") return Control(Node::Type::kRange, "range");
      if (k == "template") return TemplateCall();
      if (k == "block") return Block();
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
        if (range_depth_ == 0) Fail(kpos, absl::StrFormat("{{%s}} outside {{range}}", k));
        Expect(T::kRight, k);
        auto n = NewNode(k == "break" ? Node::Type::kBreak : Node::Type::kContinue, kpos);
        return n;
      }
      if (k == "define") Fail(t.pos, "{{define}} is only allowed at the top level");
    }
    auto n = NewNode(Node::Type::kAction, t.pos);
    n->pipe = Pipeline("command", 1, nullptr);
    n->end = Expect(T::kRight, "command").end;
    return n;
  }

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
    if (type == Node::Type::kRange) --range_depth_;
    vars_.resize(control);
    if (term == Term::kElse) {
      const Token& t = Peek();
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
    if (Peek().type != T::kRight) n->pipe = Pipeline("template clause", 0, nullptr);
    n->end = Expect(T::kRight, "template clause").pos;
    return n;
  }

  std::unique_ptr<Node> Block() {
    int pos = Next().pos;
    auto n = NewNode(Node::Type::kTemplate, pos);
    n->text = TemplateName("block clause");
    n->pipe = Pipeline("block clause", 0, nullptr);
    n->end = Expect(T::kRight, "block clause").pos;
    AddTree(Body(n->text, "block clause"), pos);
    return n;
  }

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
        i_ += k + 2;
      }
    }
    while (true) {
      Command cmd = ParseCommand(context);
      pipe->cmds.push_back(std::move(cmd));
      if (Peek().type != T::kPipe) break;
      Next();
    }
    for (size_t i = 1; i < pipe->cmds.size(); ++i) {
      Operand::Kind k = pipe->cmds[i].args[0].kind;
      if (k == Operand::Kind::kDot || k == Operand::Kind::kNil || k == Operand::Kind::kConst) {
        Fail(pipe->cmds[i].pos, absl::StrFormat("non executable command in pipeline stage %d", i + 1));
      }
    }
    pipe->end = pipe->cmds.back().end;
    for (const Token* v : decl_vars) {
      if (declare) {
        pipe->var_slots.push_back(static_cast<int>(vars_.size()));
        vars_.push_back(v->val);
      } else {
        pipe->var_slots.push_back(LookupVar(*v));
      }
    }
    if (declared) *declared = declare ? static_cast<int>(decl_vars.size()) : 0;
    return pipe;
  }

  Command ParseCommand(std::string_view context) {
    Command cmd;
    cmd.pos = Peek().pos;
    while (true) {
      const Token& t = Peek();
      if (t.type == T::kRight || t.type == T::kRParen || t.type == T::kPipe || t.type == T::kEOF) break;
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
        op.constant = Value::Int(std::stoll(t.val));
        break;
      case T::kBool:
        op.kind = Operand::Kind::kConst;
        op.constant = Value::Bool(t.val == "true");
        break;
      case T::kLParen: {
        op.kind = Operand::Kind::kPipe;
        op.pipe = Pipeline("parenthesized pipeline", 0, nullptr);
        op.end = Expect(T::kRParen, "parenthesized pipeline").end;
        break;
      }
      default:
        Fail(t.pos, absl::StrFormat("unexpected %s in operand", Describe(t)));
    }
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

absl::Status ParseInto(Program* program, std::string_view text) {
  try {
    Lexer lexer(text);
    Parser parser(program, lexer.Run());
    parser.Run();
  } catch (const ParseError& e) {
    return absl::InvalidArgumentError(program->Location(e.pos) + e.msg);
  }
  return absl::OkStatus();
}

}  // namespace tmpl::internal
