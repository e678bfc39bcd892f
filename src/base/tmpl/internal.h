#ifndef PROMSPECT_BASE_TMPL_INTERNAL_H_
#define PROMSPECT_BASE_TMPL_INTERNAL_H_

// The engine's inner parts: syntax tree, escaping contexts and decisions,
// runtime escapers, built-in functions. Only the engine's own files and its
// tests include this header.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/tmpl/tmpl.h"

namespace tmpl::internal {

// ---------------------------------------------------------------------------
// Syntax tree. Built once by the parser and never changed afterwards; the
// escaping decisions live beside it, per instance (see Program).

enum class Builtin {
  kNone, kAnd, kOr, kNot, kLen, kIndex, kSlice, kEq, kNe, kLt, kLe, kGt, kGe,
  kPrint, kPrintf, kPrintln, kHtml, kJs, kUrlquery,
};

struct Pipe;

// One operand of a command, with an optional trailing field chain
// (.A.B, $x.A, (pipe).A, now.Format).
// A relaxed atomic index that copies by value: where a field chain last
// found each of its fields, shared by every execution of the template.
class FieldHint {
 public:
  FieldHint() = default;
  FieldHint(const FieldHint& o) : v_(o.v_.load(std::memory_order_relaxed)) {}
  FieldHint& operator=(const FieldHint& o) {
    v_.store(o.v_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  size_t Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(size_t v) const { v_.store(v, std::memory_order_relaxed); }

 private:
  mutable std::atomic<size_t> v_{0};
};

struct Operand {
  enum class Kind { kDot, kNil, kConst, kField, kVariable, kFunc, kPipe };
  Kind kind = Kind::kDot;
  int pos = 0;  // byte offsets of the operand's source text
  int end = 0;
  Value constant;                    // kConst
  int slot = -1;                     // kVariable: slot in the frame
  std::vector<std::string> fields;   // trailing chain; for kField the whole chain
  std::array<FieldHint, 4> hints;    // for the first elements of `fields`
  std::string name;                  // kFunc: function name; kVariable: "$x"
  Builtin builtin = Builtin::kNone;  // kFunc
  const Function* func = nullptr;    // kFunc, when given by the caller
  std::shared_ptr<const Pipe> pipe;  // kPipe
};

struct Command {
  int pos = 0;
  int end = 0;
  std::vector<Operand> args;
};

struct Pipe {
  int pos = 0;
  int end = 0;
  bool is_assign = false;       // $x = ... rather than $x := ...
  std::vector<int> var_slots;   // declared or assigned variables
  std::vector<Command> cmds;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Type { kText, kAction, kIf, kWith, kRange, kTemplate, kBreak, kContinue };
  Type type = Type::kText;
  int pos = 0;
  int end = 0;
  int id = 0;                  // index into an instance's decisions
  std::string text;            // kText: literal text; kTemplate: called name
  std::unique_ptr<Pipe> pipe;  // kAction, control condition, kTemplate argument (may be null)
  int decl_count = 0;          // control structures: variables the condition declares
  NodeList list;               // control body
  NodeList else_list;          // control else branch
};

struct Tree {
  std::string name;
  NodeList root;
  int node_count = 0;
  bool empty = true;  // only white space (and comments)
};

// ---------------------------------------------------------------------------
// Escaping contexts: where in an HTML document a point of the template lies.

enum class State : uint8_t {
  kText, kTag, kAttrName, kAfterName, kBeforeValue, kHTMLCmt, kRCDATA, kAttr, kURL,
  kJS, kJSDqStr, kJSSqStr, kJSTmplLit, kJSRegexp, kJSBlockCmt, kJSLineCmt,
  kJSHTMLOpenCmt, kJSHTMLCloseCmt, kCSS, kCSSDqStr, kCSSSqStr, kCSSDqURL, kCSSSqURL,
  kCSSURL, kCSSBlockCmt, kCSSLineCmt, kError, kDead,
};
enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
enum class UrlPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JsCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Attr : uint8_t { kNone, kScript, kStyle, kURL };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url_part = UrlPart::kNone;
  JsCtx js_ctx = JsCtx::kRegexp;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  // kError only: what went wrong and the byte offset it refers to.
  std::string err;
  int err_pos = -1;

  bool SameAs(const Context& o) const {
    return state == o.state && delim == o.delim && url_part == o.url_part &&
           js_ctx == o.js_ctx && attr == o.attr && element == o.element;
  }
  uint32_t Key() const {
    return uint32_t(state) | uint32_t(delim) << 8 | uint32_t(url_part) << 12 |
           uint32_t(js_ctx) << 16 | uint32_t(attr) << 20 | uint32_t(element) << 24;
  }
};

Context ErrorContext(std::string msg, int pos);
// Reads `s` (template text that starts in `c`) and returns the context at its
// end. `keep` receives the bytes that reach the output: HTML comments are
// dropped. `base` is the offset of `s` in the source, for error positions.
Context ContextAfterText(Context c, std::string_view s, int base, std::string* keep);
// In `<a {{.}}` and `<a href={{.}}`, the action stands for a name or a value.
Context Nudge(Context c);
// The context after two branches, or an error context naming `what`.
Context Join(const Context& a, const Context& b, std::string_view what, int pos);
std::string DescribeContext(const Context& c);

// ---------------------------------------------------------------------------
// Escaping decisions and their runtime.

enum class Esc : uint8_t {
  kNone, kHtml, kJsVal, kJsStr, kJsRegexp, kCssValue, kCssStr, kUrlNormalize,
  kUrlQuery, kComment,
};
enum class DelimEsc : uint8_t { kNone, kAttr, kNoSpace };

struct Escape {
  Esc primary = Esc::kNone;
  bool url_filter = false;  // replace non-http(s)/mailto schemes by "#unsafe"
  DelimEsc delim = DelimEsc::kNone;
  bool raw = false;  // the pipeline ends in a built-in escaper that already did the job
};

// Appends `v` escaped by `e` to `out`; `scratch` is reused between calls.
void AppendEscaped(std::string* out, const Value& v, const Escape& e, std::string* scratch,
                   std::string* scratch2);

// The individual escapers.
void EscapeHtml(std::string* out, std::string_view s);
void EscapeNoSpace(std::string* out, std::string_view s);
void EscapeJsStr(std::string* out, std::string_view s);
void AppendJsValue(std::string* out, const Value& v);
void EscapeUrl(std::string* out, std::string_view s, bool normalize);
bool IsSafeUrl(std::string_view s);
void EscapeCss(std::string* out, std::string_view s);
bool IsSafeCssValue(std::string_view s);

// ---------------------------------------------------------------------------
// A parsed and escaped template set.

struct Decision {
  Escape esc;          // kAction
  bool rewrite = false;
  std::string text;    // kText, when rewrite: the bytes to output
  int callee = -1;     // kTemplate: instance index
};

// One tree escaped for one starting context.
struct Instance {
  const Tree* tree = nullptr;
  std::vector<Decision> decisions;
};

struct Program {
  std::string name;    // the top-level template's name, used in messages
  std::string source;  // for line and column of messages
  FuncMap funcs;       // operands point into this table
  std::map<std::string, std::unique_ptr<Tree>> trees;
  std::vector<std::unique_ptr<Instance>> instances;
  int main_instance = -1;

  // "template: <name>:<line>:<col>: "
  std::string Location(int pos) const;
};

// Parses `text` into program->trees; program->funcs must be set.
absl::Status ParseInto(Program* program, std::string_view text);
// Runs the escaping analysis from the top-level template.
absl::Status EscapeProgram(Program* program);
// Text mode instead: one instance per tree, nothing escaped.
absl::Status PlainProgram(Program* program);
// Executes the top-level instance.
absl::Status ExecuteProgram(const Program& program, std::string* out, const Value& root);
using Writer = Template::Writer;
// Executes it handing the output to `write` whenever `chunk` bytes are held.
absl::Status ExecuteProgramTo(const Program& program, const Writer& write, size_t chunk, const Value& root);

// ---------------------------------------------------------------------------
// Built-in functions over evaluated arguments. The executor evaluates the
// operands of and/or lazily itself; here they receive all of them.

Builtin LookupBuiltin(std::string_view name);
std::string_view BuiltinName(Builtin b);
absl::StatusOr<Value> CallBuiltin(Builtin b, const std::vector<Value>& args);

// printf over template values.
std::string Sprintf(std::string_view format, const Value* args, size_t n);
// print: blanks between operands when neither is a text.
std::string Sprint(const Value* args, size_t n);
std::string KindName(const Value& v);
// Text and script values give their text, others their default text form.
void AppendText(std::string* out, const Value& v);
absl::StatusOr<bool> LessValues(const Value& a, const Value& b);
absl::StatusOr<bool> EqualValues(const Value& a, const Value& b);

// Writes `v` as a JSON-shaped literal. Null, booleans, integers, lists and
// objects (maps and records) read the same wherever the literal goes; the
// forms that depend on it come from `form`: form.Float(out, double),
// form.String(out, text) (quotes included; texts, script texts and object
// keys) and form.Time(out, value).
template <typename Form>
void AppendJsonShaped(std::string* out, const Value& v, const Form& form) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      out->append("null");
      return;
    case Value::Kind::kBool:
      out->append(v.AsBool() ? "true" : "false");
      return;
    case Value::Kind::kInt:
      out->append(std::to_string(v.AsInt()));
      return;
    case Value::Kind::kFloat:
      form.Float(out, v.AsFloat());
      return;
    case Value::Kind::kText:
    case Value::Kind::kScript:
      form.String(out, v.AsText());
      return;
    case Value::Kind::kTime:
      form.Time(out, v);
      return;
    case Value::Kind::kList:
      out->push_back('[');
      for (size_t i = 0, n = v.Len(); i < n; ++i) {
        if (i > 0) out->push_back(',');
        AppendJsonShaped(out, v.At(i), form);
      }
      out->push_back(']');
      return;
    case Value::Kind::kMap:
    case Value::Kind::kRecord: {
      out->push_back('{');
      bool first = true;
      auto entry = [&](std::string_view key, const Value& item) {
        if (!first) out->push_back(',');
        first = false;
        form.String(out, key);
        out->push_back(':');
        AppendJsonShaped(out, item, form);
      };
      if (v.kind() == Value::Kind::kMap) {
        for (const auto& [key, item] : v.AsMap()) entry(key, item);
      } else {
        v.ForEachField(entry);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace tmpl::internal

#endif  // PROMSPECT_BASE_TMPL_INTERNAL_H_
