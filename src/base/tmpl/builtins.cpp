// Built-in template functions.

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

// Read in both directions: LookupBuiltin goes from name to id, BuiltinName from id to name for
// error messages. A function missing here cannot be found by name, even if CallBuiltin handles its
// id.
const BuiltinEntry kBuiltins[] = {
    {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
    {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
    {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
    {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
    {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
    {"html", Builtin::kHtml},   {"js", Builtin::kJs},         {"urlquery", Builtin::kUrlquery},
};

// Text and script values count as the same family for comparing, indexing, slicing and escaping.
// AsText is called in these functions only once the kind is known to be one of the two.
bool IsTextual(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kScript;
}
bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat;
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

// Escapes each byte by itself, so a two-byte character such as é becomes %C3%A9. A space becomes a
// plus sign and a real plus sign becomes %2B, which keeps the two apart.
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

// For functions with one fixed operand count. Those that take a range or a minimum check the size
// themselves.
absl::Status ArgCount(std::string_view name, const std::vector<Value>& args, size_t want) {
  if (args.size() == want) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrFormat("wrong number of args for %s: want %d got %d", name, want, args.size()));
}

// Accepts int values only; a float is refused even when it is whole. The range is left to the
// caller, who knows the length.
absl::StatusOr<int64_t> IndexArg(const Value& v, std::string_view what) {
  if (v.kind() == Value::Kind::kInt) return v.AsInt();
  return absl::InvalidArgumentError(absl::StrFormat("cannot index %s with type %s", what, KindName(v)));
}

// Applies the keys from left to right, each to the result of the one before: index x 1 "a" gives
// x[1]["a"]. With no key at all the first operand comes back as it is.
absl::StatusOr<Value> Index(const std::vector<Value>& args) {
  if (args.empty()) return absl::InvalidArgumentError("wrong number of args for index: want at least 1 got 0");
  Value item = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& key = args[i];
    switch (item.kind()) {
      case Value::Kind::kList: {
        absl::StatusOr<int64_t> k = IndexArg(key, "list");
        if (!k.ok()) return k.status();
        // The sign is tested before the cast to unsigned. A list of 3 items accepts 0, 1 and 2.
        if (*k < 0 || static_cast<uint64_t>(*k) >= item.Len()) {
          return absl::OutOfRangeError(absl::StrFormat("index out of range: %d", *k));
        }
        item = item.At(static_cast<size_t>(*k));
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
        // Picks a byte, not a character: index "A" 0 gives the int 65. Being an int, the result
        // cannot take a further key. The reference `text` points into item, so it must not be used
        // after this assignment.
        item = Value::Int(static_cast<unsigned char>(text[*k]));
        break;
      }
      case Value::Kind::kMap: {
        if (!IsTextual(key)) {
          return absl::InvalidArgumentError(absl::StrFormat("cannot index map with type %s", KindName(key)));
        }
        const Map& map = item.AsMap();
        auto it = map.find(key.AsText());
        // A key that is not in the map gives a default Value instead of an error. The conditional
        // makes a copy first, so the found element need not outlive the map that item is about to
        // drop.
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

// Cuts the half-open range from the first bound up to, but not including, the second. Lengths and
// bounds of text are in bytes, so a cut can fall inside a multi-byte character.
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
    size = item.Len();
  } else if (item.IsNil()) {
    return absl::InvalidArgumentError("slice of untyped nil");
  } else {
    return absl::InvalidArgumentError(absl::StrFormat("can't slice item of type %s", KindName(item)));
  }
  // Missing bounds keep these defaults, the whole length. For slice "hello" 1 3 the pair becomes 1
  // and 3 and the result is "el"; for slice "hello" 2 it is 2 and 5, giving "llo".
  int64_t idx[2] = {0, static_cast<int64_t>(size)};
  for (size_t i = 1; i < args.size(); ++i) {
    absl::StatusOr<int64_t> k = IndexArg(args[i], "slice");
    if (!k.ok()) return k.status();
    // Unlike in Index, a bound equal to the size is allowed: it marks the end, and slicing from
    // there gives an empty result.
    if (*k < 0 || static_cast<uint64_t>(*k) > size) {
      return absl::OutOfRangeError(absl::StrFormat("index out of range: %d", *k));
    }
    idx[i - 1] = *k;
  }
  // Each bound may be in range while the pair is reversed. The lengths computed below would then
  // be negative and turn into huge unsigned sizes.
  if (idx[0] > idx[1]) {
    return absl::OutOfRangeError(absl::StrFormat("invalid slice index: %d > %d", idx[0], idx[1]));
  }
  if (IsTextual(item)) return Value::Text(item.AsText().substr(idx[0], idx[1] - idx[0]));
  List part;
  part.reserve(static_cast<size_t>(idx[1] - idx[0]));
  for (int64_t i = idx[0]; i < idx[1]; ++i) part.push_back(item.At(static_cast<size_t>(i)));
  return Value::MakeList(std::move(part));
}

absl::StatusOr<Value> Compare(Builtin b, const std::vector<Value>& args) {
  std::string_view name = BuiltinName(b);
  // eq takes two or more operands and asks whether the first equals any of the others. It stops at
  // the first match, so eq 1 1 "x" is true while eq 1 "x" 1 fails on the incompatible pair.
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
  // There is only a less-than test, so a > b is worked out as b < a.
  bool swap = b == Builtin::kGt || b == Builtin::kGe;
  absl::StatusOr<bool> less = swap ? LessValues(c, a) : LessValues(a, c);
  if (!less.ok()) return less.status();
  // For lt and gt the answer is final here. le and ge go on to an equality test instead of
  // negating the opposite comparison, so with a NaN operand both are false.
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
  // kNone has no table entry and ends up here.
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

// Text and script contents are appended as they stand; the other kinds write themselves.
void AppendText(std::string* out, const Value& v) {
  if (IsTextual(v)) {
    out->append(v.AsText());
  } else {
    v.AppendTo(out);
  }
}

absl::StatusOr<bool> EqualValues(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) {
    // Two ints are compared as ints, because a double cannot tell all values above 2^53 apart.
    // Once a float is involved both sides are read as floats, so 1 equals 1.0.
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) return a.AsInt() == b.AsInt();
    return a.AsFloat() == b.AsFloat();
  }
  if (IsTextual(a) && IsTextual(b)) return a.AsText() == b.AsText();
  // nil equals only nil. This comes before the kind errors below, so comparing a list with nil
  // gives false, not an error.
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) return a.AsBool() == b.AsBool();
  if (a.kind() == Value::Kind::kTime && b.kind() == Value::Kind::kTime) return a.AsTime() == b.AsTime();
  // Only picks the better message: a list, map or record is named as non-comparable by itself,
  // before the pair is reported as incompatible.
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
  // Orders by byte value, without regard to language or case, so "Z" comes before "a".
  if (IsTextual(a) && IsTextual(b)) return a.AsText() < b.AsText();
  if (a.kind() == Value::Kind::kTime && b.kind() == Value::Kind::kTime) return a.AsTime() < b.AsTime();
  for (const Value* v : {&a, &b}) {
    // Kinds without an order, such as bool, nil or list, are reported alone. The last return is
    // reached when both operands have an order but belong to different families, such as an int
    // and a text.
    if (!IsNumber(*v) && !IsTextual(*v) && v->kind() != Value::Kind::kTime) {
      return absl::InvalidArgumentError(absl::StrFormat("invalid type for comparison: %s", KindName(*v)));
    }
  }
  return absl::InvalidArgumentError(
      absl::StrFormat("incompatible types for comparison: %s and %s", KindName(a), KindName(b)));
}

// The operands arrive as finished values, so and and or only choose among them here and skip no
// evaluation. Wrong counts and kinds come back as an error status.
absl::StatusOr<Value> CallBuiltin(Builtin b, const std::vector<Value>& args) {
  switch (b) {
    case Builtin::kAnd:
    case Builtin::kOr: {
      if (args.empty()) {
        return absl::InvalidArgumentError(
            absl::StrFormat("wrong number of args for %s: want at least 1 got 0", BuiltinName(b)));
      }
      for (const Value& v : args) {
        // and returns the first operand that is not truthy, or the first that is. The operand
        // itself is returned, not a bool, and the last one stands when none matched.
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
      // Counts bytes: len "é" is 2 in UTF-8.
      if (IsTextual(v)) return Value::Int(static_cast<int64_t>(v.AsText().size()));
      if (v.kind() == Value::Kind::kList) return Value::Int(static_cast<int64_t>(v.Len()));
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
      // Each operand is formatted by its own Sprint call so that one space separates every pair;
      // print hands over all operands at once and leaves spacing to Sprint. Without operands the
      // result is a lone newline.
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += Sprint(&args[i], 1);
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
      // The check for empty args above is what keeps the pointer and the count valid; a format
      // without operands passes a count of 0.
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
