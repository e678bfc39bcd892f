#ifndef PROMSPECT_BASE_TMPL_TMPL_H_
#define PROMSPECT_BASE_TMPL_TMPL_H_

// HTML templates in the double-brace notation ({{.Field}}, {{range}}, pipes,
// {{define}}/{{template}}) with contextual auto-escaping: at parse time every
// printing action is assigned the HTML, attribute, URL, script, JS-string or
// CSS context its output lands in; at run time values are escaped for it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace tmpl {

class Value;
using List = std::vector<Value>;
// Walked in byte-wise key order.
using Map = std::map<std::string, Value>;
// A record: named fields in declaration order.
using Fields = std::vector<std::pair<std::string, Value>>;

// Borrowed records and lists are read in place from the caller's own data
// instead of copies of it: such a value holds a pointer to the data and to a
// type that knows its layout (Value::BorrowRecord, Value::BorrowList). Large
// pages (a row per sample) are rendered this way without a value per row.
// The type and the data must outlive every execution, and every value taken
// from them, that sees the borrowed value.
class RecordType {
 public:
  virtual ~RecordType() = default;
  // Field names in declaration order.
  virtual const std::vector<std::string>& Names() const = 0;
  // Field `i` (an index into Names()) of the record at `data`.
  virtual Value Get(const void* data, size_t i) const = 0;
};

class ListType {
 public:
  virtual ~ListType() = default;
  virtual size_t Size(const void* data) const = 0;
  // Element `i` (< Size) of the list at `data`.
  virtual Value At(const void* data, size_t i) const = 0;
};

// One dynamic value as templates see it. Cheap to copy: texts, lists, maps
// and records are shared immutable payloads, or borrowed from the caller by
// the Borrow* constructors. Accessors of the wrong kind return an empty/zero
// value.
class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kFloat, kText, kScript, kTime, kList, kMap, kRecord };

  Value();  // nil
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Float(double v);
  static Value Text(std::string v);
  // Trusted JavaScript text: inserted unchanged where a script expects a value.
  static Value Script(std::string v);
  static Value Time(absl::Time t, absl::TimeZone zone);
  static Value MakeList(List items);
  static Value MakeMap(Map entries);
  static Value MakeRecord(Fields fields);
  // Borrowed values (see RecordType): no copy is made, so what they are
  // given must outlive the value, its copies and every execution that sees
  // them. Temporaries are refused at compile time.
  static Value BorrowText(const std::string& text ABSL_ATTRIBUTE_LIFETIME_BOUND);
  static Value BorrowText(const std::string&&) = delete;
  static Value BorrowScript(const std::string& text ABSL_ATTRIBUTE_LIFETIME_BOUND);
  static Value BorrowScript(const std::string&&) = delete;
  // `data` is the record `type` reads.
  static Value BorrowRecord(const RecordType& type ABSL_ATTRIBUTE_LIFETIME_BOUND,
                            const void* data ABSL_ATTRIBUTE_LIFETIME_BOUND);
  static Value BorrowRecord(const RecordType&&, const void*) = delete;
  // `data` is the list `type` reads.
  static Value BorrowList(const ListType& type ABSL_ATTRIBUTE_LIFETIME_BOUND,
                          const void* data ABSL_ATTRIBUTE_LIFETIME_BOUND);
  static Value BorrowList(const ListType&&, const void*) = delete;

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }

  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  // Text of a text or script value; empty otherwise.
  const std::string& AsText() const;
  absl::Time AsTime() const;
  absl::TimeZone AsZone() const;
  // The items of a built list; empty for a borrowed one (use Len and At).
  const List& AsList() const;
  const Map& AsMap() const;
  // The fields of a built record; empty for a borrowed one (use GetField and
  // ForEachField).
  const Fields& AsFields() const;
  // The named field of a built record, or nullptr (also for other kinds and
  // for borrowed records). `hint`, when given, is the field index tried first,
  // and is set to the one found: a chain reading the same field of many
  // records then finds it with one comparison.
  const Value* Field(std::string_view name, size_t* hint = nullptr) const;

  // Lists of either form: the number of items, item `i` (< Len()).
  size_t Len() const;
  Value At(size_t i) const;
  // A borrowed list or record, read through its ListType or RecordType.
  bool IsView() const { return (kind_ == Kind::kList || kind_ == Kind::kRecord) && view_ != nullptr; }
  // Records of either form: the named field into *out; false when the record
  // has no such field (or this is no record). `hint` as for Field.
  bool GetField(std::string_view name, Value* out, size_t* hint = nullptr) const;
  // Records of either form: every field in declaration order.
  void ForEachField(const std::function<void(std::string_view, const Value&)>& visit) const;

  // Truth as templates test it: false, 0, 0.0, nil, "", empty list/map/record
  // are false.
  bool Truthy() const;
  // The default text form ("80", "true", "[a b]", "map[k:v]", "{v1 v2}", ...).
  std::string ToString() const;
  void AppendTo(std::string* out) const;

 private:
  // A value of `kind` over the caller's `data`, read through `view` if given.
  static Value Borrowing(Kind kind, const void* view, const void* data);

  struct TimeData {
    absl::Time time;
    absl::TimeZone zone;
  };
  Kind kind_ = Kind::kNil;
  union {
    bool b_;
    int64_t i_ = 0;
    double f_;
    const void* view_;  // RecordType or ListType of a borrowed list or record
  };
  // Text (std::string), TimeData, List, Map or Fields, by kind_; for a
  // borrowed value the caller's data, without ownership.
  std::shared_ptr<const void> ptr_;
};

// A function callable from templates: gets its arguments, returns a value or
// an error (which stops the execution, named with the template and line). It
// checks its own argument count and kinds. Executions of one template on
// several threads call it concurrently.
using Function = std::function<absl::StatusOr<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Function>;

// `v` as a JSON literal: nil as null, numbers (NaN and the infinities as
// the texts "NaN", "+Inf", "-Inf"), texts with every character that could
// end a string or a script escaped and invalid UTF-8 as U+FFFD, times in
// RFC 3339, lists as arrays, maps and records as objects.
void AppendJSON(std::string* out, const Value& v);

namespace internal {
struct Program;
}

// Parse once, execute many times. Execute is const and safe to call from
// several threads at once once parsing is done.
class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  // Copies share the parsed program, which is immutable.
  Template(const Template&);
  Template& operator=(const Template&);
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  // Before parsing; replaces built-ins of the same name.
  Template& Funcs(FuncMap funcs);
  // Before parsing: the output is not HTML. No escaping analysis, every
  // value printed in its text form unchanged, and the function "json",
  // which prints its one argument as a JSON literal (see AppendJSON): the
  // only safe way to put values into a JSON document.
  Template& TextMode();
  // Parses and runs the escaping analysis. Errors read
  // "template: <name>:<line>:<col>: <what>" (or "template: <name>:<line>: ...").
  // A successful parse replaces whatever an earlier one produced.
  absl::Status Parse(std::string_view text);
  // Reads the file anew on each call; a missing file is an error naming it.
  absl::Status ParseFile(const std::string& path);
  // Appends the output to `out`; on error `out` may hold a partial page.
  // Executing a template that was never parsed successfully is an error.
  absl::Status Execute(std::string* out, const Value& root) const;
  // Hands the output to `write` in pieces of about `chunk` bytes as it is
  // produced, so a large page never sits in memory whole; the first error
  // `write` returns stops the execution and is returned unchanged.
  using Writer = std::function<absl::Status(std::string_view)>;
  absl::Status ExecuteTo(const Writer& write, const Value& root, size_t chunk = 64 * 1024) const;

  const std::string& name() const { return name_; }

 private:
  absl::Status Unparsed() const;

  std::string name_;
  FuncMap funcs_;
  bool text_ = false;
  std::shared_ptr<const internal::Program> program_;
};

}  // namespace tmpl

#endif  // PROMSPECT_BASE_TMPL_TMPL_H_
