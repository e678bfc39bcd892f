// Borrowed values read the caller's data in place. A page rendered from
// borrowed records and lists must be the page rendered from the same data
// built as values, in every context and through every construct that reaches
// into records and lists; a page handed out in pieces must be the page built
// whole; and a temporary, which would be gone before the page is rendered,
// cannot be borrowed at all.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tmpl/tmpl.h"
#include "base/tmpl/tmpl_test_util.h"
#include "gtest/gtest.h"

namespace {

using tmpl::Value;
using tmpl_test::Render;

struct Row {
  std::string name;
  double value;
  std::vector<std::string> tags;
};

class TagsType : public tmpl::ListType {
 public:
  size_t Size(const void* data) const override { return static_cast<const std::vector<std::string>*>(data)->size(); }
  Value At(const void* data, size_t i) const override {
    return Value::BorrowText((*static_cast<const std::vector<std::string>*>(data))[i]);
  }
};

class RowType : public tmpl::RecordType {
 public:
  const std::vector<std::string>& Names() const override { return names_; }
  Value Get(const void* data, size_t i) const override {
    const auto& row = *static_cast<const Row*>(data);
    switch (i) {
      case 0: return Value::BorrowText(row.name);
      case 1: return Value::Float(row.value);
      default: return Value::BorrowList(tags_, &row.tags);
    }
  }

 private:
  std::vector<std::string> names_ = {"Name", "Value", "Tags"};
  TagsType tags_;
};

class RowsType : public tmpl::ListType {
 public:
  size_t Size(const void* data) const override { return static_cast<const std::vector<Row>*>(data)->size(); }
  Value At(const void* data, size_t i) const override {
    return Value::BorrowRecord(row_, &(*static_cast<const std::vector<Row>*>(data))[i]);
  }

 private:
  RowType row_;
};

const std::vector<Row>& Rows() {
  static const auto* rows = new std::vector<Row>{
      {"a<b", 1.5, {"x", "\"q\""}},
      {"</script>", -2, {}},
      {"c&d", 1e21, {"only"}},
  };
  return *rows;
}

Value BuiltRows(const std::vector<Row>& rows) {
  tmpl::List list;
  for (const Row& r : rows) {
    tmpl::List tags;
    for (const std::string& t : r.tags) tags.push_back(Value::Text(t));
    list.push_back(Value::MakeRecord({{"Name", Value::Text(r.name)},
                                      {"Value", Value::Float(r.value)},
                                      {"Tags", Value::MakeList(std::move(tags))}}));
  }
  return Value::MakeList(std::move(list));
}

Value Root(Value rows, Value empty) {
  return Value::MakeRecord({{"Rows", std::move(rows)}, {"Empty", std::move(empty)}});
}

// Whether Borrow* accepts these arguments: a call that does not compile makes
// the requirement false instead of failing the build.
template <typename... Args>
constexpr bool kCanBorrowText = requires(Args&&... args) { Value::BorrowText(std::forward<Args>(args)...); };
template <typename... Args>
constexpr bool kCanBorrowScript = requires(Args&&... args) { Value::BorrowScript(std::forward<Args>(args)...); };
template <typename... Args>
constexpr bool kCanBorrowRecord = requires(Args&&... args) { Value::BorrowRecord(std::forward<Args>(args)...); };
template <typename... Args>
constexpr bool kCanBorrowList = requires(Args&&... args) { Value::BorrowList(std::forward<Args>(args)...); };

// Lvalues, which the caller keeps alive, can be borrowed...
static_assert(kCanBorrowText<const std::string&>);
static_assert(kCanBorrowText<std::string&>);
static_assert(kCanBorrowScript<const std::string&>);
static_assert(kCanBorrowRecord<const RowType&, const Row*>);
static_assert(kCanBorrowList<const RowsType&, const std::vector<Row>*>);
// ...temporaries cannot, nor what converts to one.
static_assert(!kCanBorrowText<std::string>);
static_assert(!kCanBorrowText<std::string&&>);
static_assert(!kCanBorrowText<const std::string&&>);
static_assert(!kCanBorrowText<const char*>);
static_assert(!kCanBorrowScript<std::string>);
static_assert(!kCanBorrowScript<const char (&)[3]>);
static_assert(!kCanBorrowRecord<RowType, const Row*>);
static_assert(!kCanBorrowRecord<const RowType&&, const Row*>);
static_assert(!kCanBorrowList<RowsType, const std::vector<Row>*>);

TEST(Views, RenderLikeBuiltValues) {
  static const RowsType kRows;
  static const std::vector<Row> kNone;
  const Value viewed = Root(Value::BorrowList(kRows, &Rows()), Value::BorrowList(kRows, &kNone));
  const Value built = Root(BuiltRows(Rows()), BuiltRows(kNone));
  const char* const kTemplates[] = {
      "{{range $i, $r := .Rows}}{{$i}}:{{$r.Name}}={{printf \"%.2f\" .Value}}[{{range .Tags}}{{.}};{{end}}]{{end}}",
      "{{range .Rows}}<a title=\"{{.Name}}\" href=\"/x?q={{.Name}}\">{{.Tags}}</a>{{end}}",
      "<script>var rows = {{.Rows}}; var first = {{index .Rows 0}}; var n = {{(index .Rows 1).Name}};</script>",
      "{{len .Rows}} {{len .Empty}} {{if .Empty}}yes{{else}}no{{end}} {{if .Rows}}yes{{end}}",
      "{{range .Empty}}x{{else}}none{{end}} {{with .Rows}}{{len .}}{{end}}",
      "{{index .Rows 2}} | {{slice .Rows 1 3}} | {{printf \"%v %s\" (index .Rows 0) (index .Rows 0).Tags}}",
      "{{$r := index .Rows 0}}{{$r.Tags}} {{index $r.Tags 1}} {{len $r.Tags}} {{printf \"%q\" $r.Tags}}",
      "{{range .Rows}}{{if gt .Value 1.0}}{{.Name}}{{end}}{{break}}{{end}}",
      "{{(index .Rows 0).Missing}}",
      "{{index .Rows 3}}",
      "{{(index .Rows 0).Name.Other}}",
  };
  for (const char* text : kTemplates) {
    SCOPED_TRACE(text);
    std::string want = Render(text, built);
    EXPECT_EQ(Render(text, viewed), want);
    EXPECT_FALSE(want.empty());
  }
}

TEST(Views, FieldsFoundWhateverTheirPositionInEachRecord) {
  // A chain remembers where it found a field last; records whose fields lie
  // elsewhere must still give the right one.
  static const RowType kRow;
  const Value mixed = Value::MakeList({
      Value::MakeRecord({{"Name", Value::Text("a")}, {"Value", Value::Int(1)}}),
      Value::MakeRecord({{"Value", Value::Int(2)}, {"Name", Value::Text("b")}}),
      Value::MakeRecord({{"Other", Value::Int(0)}, {"Value", Value::Int(3)}, {"Name", Value::Text("c")}}),
      Value::BorrowRecord(kRow, &Rows()[0]),
      Value::MakeRecord({{"Name", Value::Text("d")}, {"Value", Value::Int(4)}}),
  });
  EXPECT_EQ(Render("{{range .}}{{.Name}}={{.Value}} {{end}}", mixed), "a=1 b=2 c=3 a&lt;b=1.5 d=4 ");
  EXPECT_EQ(Render("{{range .}}{{.Other}} {{end}}", mixed).substr(0, 5), "exec:");
}

TEST(Views, PiecesMakeTheWholePage) {
  tmpl::List rows;
  for (int i = 0; i < 500; ++i) rows.push_back(Value::Int(i));
  const Value root = Value::MakeRecord({{"Rows", Value::MakeList(std::move(rows))}});
  tmpl::Template t("t");
  ASSERT_TRUE(t.Parse("<ul>{{range .Rows}}<li>{{.}}</li>{{end}}</ul>{{define \"x\"}}{{end}}").ok());
  std::string whole;
  ASSERT_TRUE(t.Execute(&whole, root).ok());

  for (size_t chunk : {size_t{1}, size_t{7}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    std::string joined;
    int calls = 0;
    absl::Status s = t.ExecuteTo(
        [&](std::string_view piece) {
          EXPECT_FALSE(piece.empty());
          joined.append(piece);
          ++calls;
          return absl::OkStatus();
        },
        root, chunk);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(joined, whole);
    if (chunk < 100) {
      EXPECT_GT(calls, 100);
    }
    if (chunk > whole.size()) {
      EXPECT_EQ(calls, 1);
    }
  }
}

TEST(Views, WriterErrorStopsTheExecution) {
  tmpl::List rows;
  for (int i = 0; i < 100; ++i) rows.push_back(Value::Int(i));
  const Value root = Value::MakeRecord({{"Rows", Value::MakeList(std::move(rows))}});
  tmpl::Template t("t");
  ASSERT_TRUE(t.Parse("{{range .Rows}}<p>{{.}}</p>{{end}}").ok());
  int calls = 0;
  absl::Status s = t.ExecuteTo(
      [&](std::string_view) {
        return ++calls == 3 ? absl::DataLossError("write reports/x.html: no space left on device") : absl::OkStatus();
      },
      root, 16);
  EXPECT_EQ(s, absl::DataLossError("write reports/x.html: no space left on device"));
  EXPECT_EQ(calls, 3);

  // An execution error is returned as such, after what was written before it.
  ASSERT_TRUE(t.Parse("<p>{{.Rows}}</p>{{.Missing.Field}}").ok());
  std::string written;
  s = t.ExecuteTo([&](std::string_view piece) { written.append(piece); return absl::OkStatus(); }, root, 4);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("Missing"), std::string_view::npos) << s;
  tmpl::Template never("never");
  EXPECT_EQ(never.ExecuteTo([](std::string_view) { return absl::OkStatus(); }, root).code(),
            absl::StatusCode::kFailedPrecondition);
}

}  // namespace
