#include <string>
#include <utility>

#include "base/textform/textform.h"
#include "base/tmpl/internal.h"
#include "base/tmpl/tmpl.h"

namespace tmpl {

namespace {

const std::string& EmptyText() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}
const List& EmptyList() {
  static const List* const kEmpty = new List();
  return *kEmpty;
}
const Map& EmptyMap() {
  static const Map* const kEmpty = new Map();
  return *kEmpty;
}
const Fields& EmptyFields() {
  static const Fields* const kEmpty = new Fields();
  return *kEmpty;
}

// Values inside lists, maps and records: nil shows as "<nil>" there, while a
// nil inserted on its own prints nothing.
void AppendNested(std::string* out, const Value& v) {
  if (v.IsNil()) {
    out->append("<nil>");
  } else {
    v.AppendTo(out);
  }
}

}  // namespace

Value::Value() {}

Value Value::Bool(bool v) {
  Value r;
  r.kind_ = Kind::kBool;
  r.b_ = v;
  return r;
}

Value Value::Int(int64_t v) {
  Value r;
  r.kind_ = Kind::kInt;
  r.i_ = v;
  return r;
}

Value Value::Float(double v) {
  Value r;
  r.kind_ = Kind::kFloat;
  r.f_ = v;
  return r;
}

Value Value::Text(std::string v) {
  Value r;
  r.kind_ = Kind::kText;
  r.ptr_ = std::make_shared<const std::string>(std::move(v));
  return r;
}

Value Value::Script(std::string v) {
  Value r;
  r.kind_ = Kind::kScript;
  r.ptr_ = std::make_shared<const std::string>(std::move(v));
  return r;
}

Value Value::Time(absl::Time t, absl::TimeZone zone) {
  Value r;
  r.kind_ = Kind::kTime;
  r.ptr_ = std::make_shared<const TimeData>(TimeData{t, zone});
  return r;
}

Value Value::MakeList(List items) {
  Value r;
  r.kind_ = Kind::kList;
  r.ptr_ = std::make_shared<const List>(std::move(items));
  return r;
}

Value Value::MakeMap(Map entries) {
  Value r;
  r.kind_ = Kind::kMap;
  r.ptr_ = std::make_shared<const Map>(std::move(entries));
  return r;
}

Value Value::MakeRecord(Fields fields) {
  Value r;
  r.kind_ = Kind::kRecord;
  r.ptr_ = std::make_shared<const Fields>(std::move(fields));
  return r;
}

namespace {
// A pointer to data the caller keeps alive: shares no ownership, so copies
// of the value cost no reference counting.
std::shared_ptr<const void> Borrowed(const void* data) {
  return std::shared_ptr<const void>(std::shared_ptr<const void>(), data);
}
}  // namespace

Value Value::Borrowing(Kind kind, const void* view, const void* data) {
  Value r;
  r.kind_ = kind;
  r.view_ = view;
  r.ptr_ = Borrowed(data);
  return r;
}

Value Value::BorrowText(const std::string& text) { return Borrowing(Kind::kText, nullptr, &text); }
Value Value::BorrowScript(const std::string& text) { return Borrowing(Kind::kScript, nullptr, &text); }
Value Value::BorrowRecord(const RecordType& type, const void* data) { return Borrowing(Kind::kRecord, &type, data); }
Value Value::BorrowList(const ListType& type, const void* data) { return Borrowing(Kind::kList, &type, data); }

bool Value::AsBool() const { return kind_ == Kind::kBool && b_; }
int64_t Value::AsInt() const { return kind_ == Kind::kInt ? i_ : 0; }
double Value::AsFloat() const {
  if (kind_ == Kind::kFloat) return f_;
  if (kind_ == Kind::kInt) return static_cast<double>(i_);
  return 0;
}

const std::string& Value::AsText() const {
  if (kind_ == Kind::kText || kind_ == Kind::kScript) {
    return *static_cast<const std::string*>(ptr_.get());
  }
  return EmptyText();
}

absl::Time Value::AsTime() const {
  if (kind_ != Kind::kTime) return absl::UnixEpoch();
  return static_cast<const TimeData*>(ptr_.get())->time;
}

absl::TimeZone Value::AsZone() const {
  if (kind_ != Kind::kTime) return absl::UTCTimeZone();
  return static_cast<const TimeData*>(ptr_.get())->zone;
}

const List& Value::AsList() const {
  return kind_ == Kind::kList && view_ == nullptr ? *static_cast<const List*>(ptr_.get()) : EmptyList();
}

const Map& Value::AsMap() const {
  return kind_ == Kind::kMap ? *static_cast<const Map*>(ptr_.get()) : EmptyMap();
}

const Fields& Value::AsFields() const {
  return kind_ == Kind::kRecord && view_ == nullptr ? *static_cast<const Fields*>(ptr_.get()) : EmptyFields();
}

namespace {

constexpr size_t kNoField = static_cast<size_t>(-1);

// The index of `name` among n names, trying *hint first; kNoField if absent.
template <typename NameAt>
size_t FindField(size_t n, const NameAt& name_at, std::string_view name, size_t* hint) {
  if (hint != nullptr && *hint < n && name_at(*hint) == name) return *hint;
  for (size_t i = 0; i < n; ++i) {
    if (name_at(i) == name) {
      if (hint != nullptr) *hint = i;
      return i;
    }
  }
  return kNoField;
}

}  // namespace

const Value* Value::Field(std::string_view name, size_t* hint) const {
  const Fields& fields = AsFields();
  size_t i = FindField(
      fields.size(), [&](size_t k) -> std::string_view { return fields[k].first; }, name, hint);
  return i == kNoField ? nullptr : &fields[i].second;
}

size_t Value::Len() const {
  if (kind_ != Kind::kList) return 0;
  if (view_ != nullptr) return static_cast<const ListType*>(view_)->Size(ptr_.get());
  return AsList().size();
}

Value Value::At(size_t i) const {
  if (kind_ != Kind::kList) return Value();
  if (view_ != nullptr) return static_cast<const ListType*>(view_)->At(ptr_.get(), i);
  return AsList()[i];
}

bool Value::GetField(std::string_view name, Value* out, size_t* hint) const {
  if (kind_ != Kind::kRecord) return false;
  if (view_ == nullptr) {
    const Value* v = Field(name, hint);
    if (v == nullptr) return false;
    *out = *v;
    return true;
  }
  const auto* type = static_cast<const RecordType*>(view_);
  const std::vector<std::string>& names = type->Names();
  size_t i = FindField(
      names.size(), [&](size_t k) -> std::string_view { return names[k]; }, name, hint);
  if (i == kNoField) return false;
  *out = type->Get(ptr_.get(), i);
  return true;
}

void Value::ForEachField(const std::function<void(std::string_view, const Value&)>& visit) const {
  if (kind_ != Kind::kRecord) return;
  if (view_ == nullptr) {
    for (const auto& [name, value] : AsFields()) visit(name, value);
    return;
  }
  const auto* type = static_cast<const RecordType*>(view_);
  const std::vector<std::string>& names = type->Names();
  for (size_t i = 0; i < names.size(); ++i) visit(names[i], type->Get(ptr_.get(), i));
}

bool Value::Truthy() const {
  switch (kind_) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kFloat:
      return f_ != 0;
    case Kind::kText:
    case Kind::kScript:
      return !AsText().empty();
    case Kind::kTime:
    case Kind::kRecord:
      return true;
    case Kind::kList:
      return Len() != 0;
    case Kind::kMap:
      return !AsMap().empty();
  }
  return false;
}

std::string Value::ToString() const {
  std::string out;
  AppendTo(&out);
  return out;
}

void Value::AppendTo(std::string* out) const {
  switch (kind_) {
    case Kind::kNil:
      return;
    case Kind::kBool:
      out->append(b_ ? "true" : "false");
      return;
    case Kind::kInt: {
      char buf[24];
      int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i_));
      out->append(buf, n);
      return;
    }
    case Kind::kFloat:
      textform::AppendFloat(out, f_);
      return;
    case Kind::kText:
    case Kind::kScript:
      out->append(AsText());
      return;
    case Kind::kTime: {
      const auto* td = static_cast<const TimeData*>(ptr_.get());
      out->append(absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", td->time, td->zone));
      return;
    }
    case Kind::kList: {
      out->push_back('[');
      for (size_t i = 0, n = Len(); i < n; ++i) {
        if (i > 0) out->push_back(' ');
        AppendNested(out, At(i));
      }
      out->push_back(']');
      return;
    }
    case Kind::kMap: {
      out->append("map[");
      bool first = true;
      for (const auto& [key, item] : AsMap()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(key);
        out->push_back(':');
        AppendNested(out, item);
      }
      out->push_back(']');
      return;
    }
    case Kind::kRecord: {
      out->push_back('{');
      bool first = true;
      ForEachField([&](std::string_view, const Value& v) {
        if (!first) out->push_back(' ');
        first = false;
        AppendNested(out, v);
      });
      out->push_back('}');
      return;
    }
  }
}

}  // namespace tmpl
