// Built-in template functions and printf over template values.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"

namespace tmpl::internal {

namespace {

struct BuiltinEntry {
  const char* name;
  Builtin id;
};

const BuiltinEntry kBuiltins[] = {
    {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
    {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
    {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
    {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
    {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
    {"html", Builtin::kHtml},   {"js", Builtin::kJs},         {"urlquery", Builtin::kUrlquery},
};

bool IsTextual(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kScript;
}
bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat;
}

// %v of one operand: nil shows as "<nil>".
void AppendV(std::string* out, const Value& v) {
  if (v.IsNil()) {
    out->append("<nil>");
  } else {
    v.AppendTo(out);
  }
}

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Pads `body` (whose sign or 0x prefix is `prefix_len` bytes) to the width.
void Pad(std::string* out, const Spec& sp, std::string_view body, size_t prefix_len, bool zero_ok) {
  size_t len = 0;
  for (char c : body) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++len;  // count code points
  }
  size_t width = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (len >= width) {
    out->append(body);
    return;
  }
  size_t fill = width - len;
  if (sp.minus) {
    out->append(body);
    out->append(fill, ' ');
  } else if (sp.zero && zero_ok) {
    out->append(body.substr(0, prefix_len));
    out->append(fill, '0');
    out->append(body.substr(prefix_len));
  } else {
    out->append(fill, ' ');
    out->append(body);
  }
}

void BadVerb(std::string* out, char verb, const Value& v) {
  out->append("%!");
  out->push_back(verb);
  out->push_back('(');
  if (v.IsNil()) {
    out->append("<nil>");
  } else {
    out->append(KindName(v));
    out->push_back('=');
    v.AppendTo(out);
  }
  out->push_back(')');
}

void FormatInt(std::string* out, const Spec& sp, char verb, int64_t v) {
  int base = (verb == 'x' || verb == 'X') ? 16 : 10;
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string num;
  while (u > 0) {
    num.insert(num.begin(), digits[u % base]);
    u /= base;
  }
  if (num.empty() && sp.prec != 0) num = "0";
  if (sp.prec > 0 && num.size() < static_cast<size_t>(sp.prec)) num.insert(0, sp.prec - num.size(), '0');
  std::string prefix;
  if (v < 0) {
    prefix = "-";
  } else if (sp.plus) {
    prefix = "+";
  } else if (sp.space) {
    prefix = " ";
  }
  if (sp.sharp && base == 16) prefix += verb == 'X' ? "0X" : "0x";
  Pad(out, sp, prefix + num, prefix.size(), sp.prec < 0);
}

void FormatFloat(std::string* out, const Spec& sp, char verb, double v) {
  std::string body;
  if (std::isnan(v) || std::isinf(v)) {
    body = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v) && sp.plus) body = "+NaN";
    if (std::isnan(v) && !sp.plus && sp.space) body = " NaN";
    if (v > 0 && !sp.plus && std::isinf(v)) body = sp.space ? " Inf" : "+Inf";
    Pad(out, sp, body, 0, false);
    return;
  }
  if ((verb == 'g' || verb == 'G' || verb == 'v') && sp.prec < 0) {
    body = textform::Float(v);
    if (verb == 'G') {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
  } else {
    char conv = verb == 'v' ? 'g' : verb;
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char fmt[8];
    snprintf(fmt, sizeof fmt, "%%%s.*%c", sp.sharp ? "#" : "", conv);
    char buf[400];
    int n = snprintf(buf, sizeof buf, fmt, prec, v);
    body.assign(buf, std::min(n, static_cast<int>(sizeof buf) - 1));
  }
  if (body[0] != '-') {
    if (sp.plus) {
      body.insert(0, "+");
    } else if (sp.space) {
      body.insert(0, " ");
    }
  }
  size_t prefix = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
  Pad(out, sp, body, prefix, true);
}

std::string Backquotable(std::string_view s) {
  for (char c : s) {
    if (c == '`' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return "";
  }
  return "`" + std::string(s) + "`";
}

void FormatOne(std::string* out, const Spec& sp, char verb, const Value& v) {
  Value::Kind k = v.kind();
  if (k == Value::Kind::kList && verb != 'v' && verb != 'q') {
    // Verbs apply to the elements: printf "%d" (list 1 2) → [1 2].
    out->push_back('[');
    bool first = true;
    for (const Value& item : v.AsList()) {
      if (!first) out->push_back(' ');
      first = false;
      FormatOne(out, sp, verb, item);
    }
    out->push_back(']');
    return;
  }
  switch (verb) {
    case 'v':
      if (k == Value::Kind::kFloat) return FormatFloat(out, sp, 'v', v.AsFloat());
      if (k == Value::Kind::kInt) return FormatInt(out, sp, 'd', v.AsInt());
      if (sp.sharp && IsTextual(v)) return Pad(out, sp, textform::Quote(v.AsText()), 0, false);
      {
        std::string s;
        AppendV(&s, v);
        return Pad(out, sp, s, 0, true);
      }
    case 's':
      if (IsTextual(v) || k == Value::Kind::kTime || k == Value::Kind::kMap ||
          k == Value::Kind::kRecord) {
        std::string s = v.ToString();
        if (sp.prec >= 0) {
          // Truncate to prec code points.
          size_t i = 0;
          int n = 0;
          while (i < s.size() && n < sp.prec) {
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            ++n;
          }
          s.resize(i);
        }
        return Pad(out, sp, s, 0, true);
      }
      break;
    case 'd':
      if (k == Value::Kind::kInt) return FormatInt(out, sp, 'd', v.AsInt());
      break;
    case 'x':
    case 'X':
      if (k == Value::Kind::kInt) return FormatInt(out, sp, verb, v.AsInt());
      if (IsTextual(v)) {
        const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string s;
        std::string_view t = v.AsText();
        size_t n = sp.prec >= 0 ? std::min(t.size(), static_cast<size_t>(sp.prec)) : t.size();
        for (size_t i = 0; i < n; ++i) {
          if (sp.space && i > 0) s.push_back(' ');
          if (sp.sharp && (sp.space || i == 0)) s.append(verb == 'X' ? "0X" : "0x");
          unsigned char c = static_cast<unsigned char>(t[i]);
          s.push_back(digits[c >> 4]);
          s.push_back(digits[c & 0xF]);
        }
        return Pad(out, sp, s, 0, true);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (IsNumber(v)) return FormatFloat(out, sp, verb == 'F' ? 'f' : verb, v.AsFloat());
      break;
    case 'q':
      if (IsTextual(v)) {
        std::string s = sp.sharp ? Backquotable(v.AsText()) : "";
        if (s.empty()) s = textform::Quote(v.AsText());
        return Pad(out, sp, s, 0, false);
      }
      if (k == Value::Kind::kInt && v.AsInt() >= 0x20 && v.AsInt() < 0x7F) {
        char c = static_cast<char>(v.AsInt());
        std::string s = c == '\'' ? "'\\''" : c == '\\' ? "'\\\\'" : std::string("'") + c + "'";
        return Pad(out, sp, s, 0, false);
      }
      break;
    case 't':
      if (k == Value::Kind::kBool) return Pad(out, sp, v.AsBool() ? "true" : "false", 0, false);
      break;
    default:
      break;
  }
  BadVerb(out, verb, v);
}

void JsEscapeBuiltin(std::string* out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '\'': out->append("\\'"); break;
      case '"': out->append("\\\""); break;
      case '<': out->append("\\u003C"); break;
      case '>': out->append("\\u003E"); break;
      case '&': out->append("\\u0026"); break;
      case '=': out->append("\\u003D"); break;
      default:
        if (c < 0x20) {
          out->append(absl::StrFormat("\\u%04X", c));
        } else {
          out->push_back(ch);
        }
    }
  }
}

void QueryEscape(std::string* out, std::string_view s) {
  for (char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~') {
      out->push_back(ch);
    } else if (ch == ' ') {
      out->push_back('+');
    } else {
      out->append(absl::StrFormat("%%%02X", static_cast<unsigned char>(ch)));
    }
  }
}

// The escaping built-ins take the text of a single text operand, or what
// print makes of their operands.
std::string EscaperInput(const std::vector<Value>& args) {
  if (args.size() == 1 && IsTextual(args[0])) return args[0].AsText();
  return Sprint(args.data(), args.size());
}

absl::Status ArgCount(std::string_view name, const std::vector<Value>& args, size_t want) {
  if (args.size() == want) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrFormat("wrong number of args for %s: want %d got %d", name, want, args.size()));
}

absl::StatusOr<int64_t> IndexArg(const Value& v, std::string_view what) {
  if (v.kind() == Value::Kind::kInt) return v.AsInt();
  return absl::InvalidArgumentError(absl::StrFormat("cannot index %s with type %s", what, KindName(v)));
}

absl::StatusOr<Value> Index(const std::vector<Value>& args) {
  if (args.empty()) return absl::InvalidArgumentError("wrong number of args for index: want at least 1 got 0");
  Value item = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& key = args[i];
    switch (item.kind()) {
      case Value::Kind::kList: {
        absl::StatusOr<int64_t> k = IndexArg(key, "list");
        if (!k.ok()) return k.status();
        const List& list = item.AsList();
        if (*k < 0 || static_cast<uint64_t>(*k) >= list.size()) {
          return absl::OutOfRangeError(absl::StrFormat("index out of range: %d", *k));
        }
        item = list[*k];
        break;
      }
      case Value::Kind::kText:
      case Value::Kind::kScript: {
        absl::StatusOr<int64_t> k = IndexArg(key, "text");
        if (!k.ok()) return k.status();
        const std::string& text = item.AsText();
        if (*k < 0 || static_cast<uint64_t>(*k) >= text.size()) {
          return absl::OutOfRangeError(absl::StrFormat("index out of range: %d", *k));
        }
        item = Value::Int(static_cast<unsigned char>(text[*k]));
        break;
      }
      case Value::Kind::kMap: {
        if (!IsTextual(key)) {
          return absl::InvalidArgumentError(absl::StrFormat("cannot index map with type %s", KindName(key)));
        }
        const Map& map = item.AsMap();
        auto it = map.find(key.AsText());
        item = it == map.end() ? Value() : it->second;
        break;
      }
      case Value::Kind::kNil:
        return absl::InvalidArgumentError("index of untyped nil");
      default:
        return absl::InvalidArgumentError(absl::StrFormat("can't index item of type %s", KindName(item)));
    }
  }
  return item;
}

absl::StatusOr<Value> Slice(const std::vector<Value>& args) {
  if (args.empty() || args.size() > 3) {
    return absl::InvalidArgumentError(
        absl::StrFormat("wrong number of args for slice: want 1 to 3 got %d", args.size()));
  }
  const Value& item = args[0];
  size_t size;
  if (IsTextual(item)) {
    size = item.AsText().size();
  } else if (item.kind() == Value::Kind::kList) {
    size = item.AsList().size();
  } else if (item.IsNil()) {
    return absl::InvalidArgumentError("slice of untyped nil");
  } else {
    return absl::InvalidArgumentError(absl::StrFormat("can't slice item of type %s", KindName(item)));
  }
  int64_t idx[2] = {0, static_cast<int64_t>(size)};
  for (size_t i = 1; i < args.size(); ++i) {
    absl::StatusOr<int64_t> k = IndexArg(args[i], "slice");
    if (!k.ok()) return k.status();
    if (*k < 0 || static_cast<uint64_t>(*k) > size) {
      return absl::OutOfRangeError(absl::StrFormat("index out of range: %d", *k));
    }
    idx[i - 1] = *k;
  }
  if (idx[0] > idx[1]) {
    return absl::OutOfRangeError(absl::StrFormat("invalid slice index: %d > %d", idx[0], idx[1]));
  }
  if (IsTextual(item)) return Value::Text(item.AsText().substr(idx[0], idx[1] - idx[0]));
  const List& list = item.AsList();
  return Value::MakeList(List(list.begin() + idx[0], list.begin() + idx[1]));
}

absl::StatusOr<Value> Compare(Builtin b, const std::vector<Value>& args) {
  std::string_view name = BuiltinName(b);
  if (b == Builtin::kEq) {
    if (args.size() < 2) return absl::InvalidArgumentError("missing argument for comparison");
    for (size_t i = 1; i < args.size(); ++i) {
      absl::StatusOr<bool> eq = EqualValues(args[0], args[i]);
      if (!eq.ok()) return eq.status();
      if (*eq) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  if (absl::Status s = ArgCount(name, args, 2); !s.ok()) return s;
  const Value& a = args[0];
  const Value& c = args[1];
  if (b == Builtin::kNe) {
    absl::StatusOr<bool> eq = EqualValues(a, c);
    if (!eq.ok()) return eq.status();
    return Value::Bool(!*eq);
  }
  bool swap = b == Builtin::kGt || b == Builtin::kGe;
  absl::StatusOr<bool> less = swap ? LessValues(c, a) : LessValues(a, c);
  if (!less.ok()) return less.status();
  if (*less || b == Builtin::kLt || b == Builtin::kGt) return Value::Bool(*less);
  absl::StatusOr<bool> eq = EqualValues(a, c);
  if (!eq.ok()) return eq.status();
  return Value::Bool(*eq);
}

}  // namespace

Builtin LookupBuiltin(std::string_view name) {
  for (const BuiltinEntry& e : kBuiltins) {
    if (name == e.name) return e.id;
  }
  return Builtin::kNone;
}

std::string_view BuiltinName(Builtin b) {
  for (const BuiltinEntry& e : kBuiltins) {
    if (b == e.id) return e.name;
  }
  return "?";
}

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int";
    case Value::Kind::kFloat: return "float";
    case Value::Kind::kText: return "text";
    case Value::Kind::kScript: return "script";
    case Value::Kind::kTime: return "time";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kRecord: return "record";
  }
  return "?";
}

void AppendText(std::string* out, const Value& v) {
  if (IsTextual(v)) {
    out->append(v.AsText());
  } else {
    v.AppendTo(out);
  }
}

absl::StatusOr<bool> EqualValues(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) {
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) return a.AsInt() == b.AsInt();
    return a.AsFloat() == b.AsFloat();
  }
  if (IsTextual(a) && IsTextual(b)) return a.AsText() == b.AsText();
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) return a.AsBool() == b.AsBool();
  if (a.kind() == Value::Kind::kTime && b.kind() == Value::Kind::kTime) return a.AsTime() == b.AsTime();
  for (const Value* v : {&a, &b}) {
    Value::Kind k = v->kind();
    if (k == Value::Kind::kList || k == Value::Kind::kMap || k == Value::Kind::kRecord) {
      return absl::InvalidArgumentError(absl::StrFormat("non-comparable type %s", KindName(*v)));
    }
  }
  return absl::InvalidArgumentError(
      absl::StrFormat("incompatible types for comparison: %s and %s", KindName(a), KindName(b)));
}

absl::StatusOr<bool> LessValues(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) {
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) return a.AsInt() < b.AsInt();
    return a.AsFloat() < b.AsFloat();
  }
  if (IsTextual(a) && IsTextual(b)) return a.AsText() < b.AsText();
  if (a.kind() == Value::Kind::kTime && b.kind() == Value::Kind::kTime) return a.AsTime() < b.AsTime();
  for (const Value* v : {&a, &b}) {
    if (!IsNumber(*v) && !IsTextual(*v) && v->kind() != Value::Kind::kTime) {
      return absl::InvalidArgumentError(absl::StrFormat("invalid type for comparison: %s", KindName(*v)));
    }
  }
  return absl::InvalidArgumentError(
      absl::StrFormat("incompatible types for comparison: %s and %s", KindName(a), KindName(b)));
}

std::string Sprint(const Value* args, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !IsTextual(args[i]) && !IsTextual(args[i - 1])) out.push_back(' ');
    AppendV(&out, args[i]);
  }
  return out;
}

std::string Sprintf(std::string_view format, const Value* args, size_t n) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = true;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    auto number = [&](int* dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (argi < n && args[argi].kind() == Value::Kind::kInt) {
          int64_t w = args[argi++].AsInt();
          if (w < 0 && dst == &sp.width) {
            sp.minus = true;
            w = -w;
          }
          *dst = static_cast<int>(std::min<int64_t>(w, 1000000));
        } else {
          if (argi < n) ++argi;
          out.append(dst == &sp.width ? "%!(BADWIDTH)" : "%!(BADPREC)");
        }
        return;
      }
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
        if (v > 1000000) v = 1000000;
        ++i;
      }
      if (v >= 0) *dst = v;
    };
    number(&sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      number(&sp.prec);
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    FormatOne(&out, sp, verb, args[argi++]);
  }
  if (argi < n) {
    out.append("%!(EXTRA ");
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out.append(", ");
      if (args[k].IsNil()) {
        out.append("<nil>");
      } else {
        out.append(KindName(args[k]));
        out.push_back('=');
        args[k].AppendTo(&out);
      }
    }
    out.push_back(')');
  }
  return out;
}

absl::StatusOr<Value> CallBuiltin(Builtin b, const std::vector<Value>& args) {
  switch (b) {
    case Builtin::kAnd:
    case Builtin::kOr: {
      if (args.empty()) {
        return absl::InvalidArgumentError(
            absl::StrFormat("wrong number of args for %s: want at least 1 got 0", BuiltinName(b)));
      }
      for (const Value& v : args) {
        if (v.Truthy() == (b == Builtin::kOr)) return v;
      }
      return args.back();
    }
    case Builtin::kNot:
      if (absl::Status s = ArgCount("not", args, 1); !s.ok()) return s;
      return Value::Bool(!args[0].Truthy());
    case Builtin::kLen: {
      if (absl::Status s = ArgCount("len", args, 1); !s.ok()) return s;
      const Value& v = args[0];
      if (IsTextual(v)) return Value::Int(static_cast<int64_t>(v.AsText().size()));
      if (v.kind() == Value::Kind::kList) return Value::Int(static_cast<int64_t>(v.AsList().size()));
      if (v.kind() == Value::Kind::kMap) return Value::Int(static_cast<int64_t>(v.AsMap().size()));
      if (v.IsNil()) return absl::InvalidArgumentError("len of nil");
      return absl::InvalidArgumentError(absl::StrFormat("len of type %s", KindName(v)));
    }
    case Builtin::kIndex:
      return Index(args);
    case Builtin::kSlice:
      return Slice(args);
    case Builtin::kEq:
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe:
      return Compare(b, args);
    case Builtin::kPrint:
      return Value::Text(Sprint(args.data(), args.size()));
    case Builtin::kPrintln: {
      std::string out;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        AppendV(&out, args[i]);
      }
      out.push_back('\n');
      return Value::Text(std::move(out));
    }
    case Builtin::kPrintf: {
      if (args.empty()) return absl::InvalidArgumentError("wrong number of args for printf: want at least 1 got 0");
      if (!IsTextual(args[0])) {
        return absl::InvalidArgumentError(
            absl::StrFormat("format must be text, not %s", KindName(args[0])));
      }
      return Value::Text(Sprintf(args[0].AsText(), args.data() + 1, args.size() - 1));
    }
    case Builtin::kHtml: {
      std::string out;
      EscapeHtml(&out, EscaperInput(args));
      return Value::Text(std::move(out));
    }
    case Builtin::kJs: {
      std::string out;
      JsEscapeBuiltin(&out, EscaperInput(args));
      return Value::Text(std::move(out));
    }
    case Builtin::kUrlquery: {
      std::string out;
      QueryEscape(&out, EscaperInput(args));
      return Value::Text(std::move(out));
    }
    case Builtin::kNone:
      break;
  }
  return absl::InternalError("unknown built-in function");
}

}  // namespace tmpl::internal
