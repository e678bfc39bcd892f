// capRows, the report template's split of a large table: which rows are
// shown, and the rest as the page's script reads them, in the same texts the
// template prints for a rendered row.

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "report/report.h"
#include "support/files.h"

namespace report {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

MetricData Row(std::string status, double value, std::string label) {
  MetricData r;
  r.Name = "m";
  r.Value = value;
  r.Unit = "%";
  r.Status = status;
  r.StatusText = GetStatusText(status);
  r.Labels = {{"instance", "实例", label}};
  return r;
}

class CapRowsTest : public ::testing::Test {
 protected:
  // The page of one check of `rows` through `page`, a template body run
  // once for that check with $v := capRows $rows CAP.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "templates");
    std::filesystem::create_directories(dir_.path() / "reports");
  }
  std::string Render(std::vector<MetricData> rows, const std::string& page) {
    support::WriteFile(dir_.path() / "templates/report.html",
                       absl::StrCat("{{range $g := .Groups}}{{range $g.Checks}}{{$rows := .Rows}}", page,
                                    "{{end}}{{end}}"));
    ReportData data;
    data.MetricGroups["t"].Type = "t";
    data.MetricGroups["t"].MetricsByName["m"] = std::move(rows);
    absl::StatusOr<Published> p =
        Publish(data, Dirs{(dir_.path() / "reports").string(), (dir_.path() / "templates").string()});
    EXPECT_TRUE(p.ok()) << p.status();
    return p.ok() ? support::ReadFile(p->Page()) : "";
  }
  const support::TempDir dir_{"cap_rows"};
  logging::Capture log_;
};

TEST_F(CapRowsTest, ShowsTheWorstRowsInTheirOrderAndKeepsTheRest) {
  const std::vector<MetricData> rows = {
      Row("normal", 1, "a"),   Row("warning", 2, "b"), Row("normal", 3, "c"),
      Row("critical", 4, "d"), Row("normal", 5, "e"),  Row("critical", 6, "f"),
  };
  struct Case {
    int cap;
    std::string want;  // shown labels | RestCount Capped Total | indices of Rest
  };
  const Case kCases[] = {
      {6, "a b c d e f |0 false 6|"},
      {100, "a b c d e f |0 false 6|"},
      {2, "d f |4 true 6|0 1 2 4 "},  // critical rows only
      {3, "b d f |3 true 6|0 2 4 "},  // then warning
      {4, "a b d f |2 true 6|2 4 "},  // then the first normal
      {1, "d |5 true 6|0 1 2 4 5 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cap);
    EXPECT_EQ(Render(rows, absl::StrCat("{{$v := capRows $rows ", c.cap,
                                        "}}{{range $v.Shown}}{{range .Labels}}{{.Value}}{{end}} {{end}}|"
                                        "{{$v.RestCount}} {{$v.Capped}} {{$v.Total}}|"
                                        "{{range $v.Rest}}{{index . 0}} {{end}}")),
              c.want);
  }
}

// A kept row carries the texts the template prints for a rendered one, its
// label escaped for a script as JSON.
TEST_F(CapRowsTest, KeptRowsReadAsTheTemplatePrintsThem) {
  const std::vector<MetricData> rows = {
      Row("critical", 1, "x"), Row("normal", NAN, "</script>\u2028&'\""), Row("warning", kInf, "i"),
      Row("normal", -kInf, "j"), Row("normal", 0.125, "k"), Row("normal", 1e21, "l"),
  };
  const std::string printed =
      Render(rows, "{{range $rows}}[{{printf \"%.2f\" .Value}} %|{{.Value}}]{{end}}");
  EXPECT_EQ(printed, "[1.00 %|1][NaN %|NaN][+Inf %|+Inf][-Inf %|-Inf][0.12 %|0.125][1000000000000000000000.00 %|1e+21]");
  const std::string kept = Render(rows, "<script type=\"application/json\">{{(capRows $rows 1).Rest}}</script>");
  EXPECT_EQ(kept,
            "<script type=\"application/json\">["
            R"([1,"normal","正常","NaN %","NaN",["\u003c/script\u003e\u2028\u0026\u0027\u0022"]],)"
            R"([2,"warning","警告","+Inf %","+Inf",["i"]],)"
            R"([3,"normal","正常","-Inf %","-Inf",["j"]],)"
            R"([4,"normal","正常","0.12 %","0.125",["k"]],)"
            R"([5,"normal","正常","1000000000000000000000.00 %","1e+21",["l"]]])"
            "</script>");
}

TEST_F(CapRowsTest, RefusesOtherArguments) {
  support::WriteFile(dir_.path() / "templates/report.html", "{{capRows 1 2}}");
  ReportData data;
  absl::StatusOr<Published> p =
      Publish(data, Dirs{(dir_.path() / "reports").string(), (dir_.path() / "templates").string()});
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.status().message(), ::testing::HasSubstr("capRows takes a list of rows and a number"));
}

}  // namespace
}  // namespace report
