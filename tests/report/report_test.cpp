/*
 * Exercises the report library on hand-built records, from plain computations on memory to files
 * on disk. The first tests pass ReportData through statistics, chart series and the template view,
 * comparing exact text because NaN, signed zeros and JSON output matter there. The later ones run
 * in a scratch working directory, where the default relative paths "templates" and "reports"
 * resolve, and follow a report from template to published page, then through cleanup by age. Log
 * lines are captured and compared as part of the expected behaviour, so changing their wording or
 * order fails tests here.
 */
#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The minimum of a group without rows: the "empty" case below expects it, next to a maximum and an
// average of 0.
constexpr double kMaxDouble = std::numeric_limits<double>::max();

// Leaves the note empty, which makes the row count as a sample with a value. Fields not passed
// here keep their defaults.
MetricData Row(double value, std::string status, std::vector<LabelData> labels = {}) {
  MetricData m;
  m.Value = value;
  m.Status = std::move(status);
  m.Labels = std::move(labels);
  return m;
}

// The note, not the NaN, keeps the row out of the figures. A plain NaN beside 5 makes the maximum
// NaN, while a noted NaN beside 4 leaves it at 4.
MetricData Noted(const char* note, std::string status) {
  MetricData m = Row(std::numeric_limits<double>::quiet_NaN(), std::move(status));
  m.Note = note;
  return m;
}

// Renders a double so that EXPECT_EQ can tell what == cannot: NaN matches NaN, and -0.0 ("--0")
// differs from 0.0 ("+0"). The stream's default precision applies, so differences beyond six
// significant digits go unnoticed.
std::string Bits(double v) {
  std::ostringstream s;
  s << (std::signbit(v) ? "-" : "+") << v;
  return s.str();
}

// Covers comparison, copying, printf-style width and precision, and streaming, since a Text has to
// work wherever a string did. Width pads to the right or left ("%8s" puts six spaces before "ab")
// and precision cuts ("%.3s" keeps "abc").
TEST(Text, ReadsAndFormatsLikeTheStringItHolds) {
  const Text empty;
  const Text name = std::string("使用率");
  Text copy = name;
  copy = Text("other");  // assigning a copy leaves the original alone
  EXPECT_EQ(name, "使用率");
  EXPECT_EQ(copy, std::string("other"));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_FALSE(name == Text("使用"));
  EXPECT_EQ(absl::StrFormat("[%s|%8s|%-4s|%.3s]", name, Text("ab"), Text("c"), Text("abcdef")),
            "[使用率|      ab|c   |abc]");
  std::ostringstream os;
  os << name << empty << Text(std::string_view("x"));
  EXPECT_EQ(os.str(), "使用率x");
  const std::string& as_string = name;
  // Length is in bytes: three characters of three UTF-8 bytes each.
  EXPECT_EQ(as_string.size(), 9u);
}

// Pins how the figures treat special values. A NaN takes over the maximum and the minimum unless
// an infinity already settles the result: +Inf stays the maximum and -Inf stays the minimum, while
// the average becomes NaN either way.
TEST(ComputeStats, Table) {
  struct Case {
    std::string name;
    std::vector<MetricData> rows;
    double max, min, average;
    int64_t warning, critical;
  };
  // The numbers after the rows are maximum, minimum, average, warnings and criticals. "all
  // negative" would give a maximum of 0 if 0 took part in the comparison. "Warning" with a capital
  // is not counted as a warning, yet its 6 enters the average: (1+2+3+6)/4 = 3. A group with only
  // noted rows gives NaN, unlike a group with no rows.
  const Case kCases[] = {
      {"empty", {}, 0, kMaxDouble, 0, 0, 0},
      {"all negative", {Row(-5, "normal"), Row(-2, "normal")}, -2, -5, -3.5, 0, 0},
      {"NaN and 5", {Row(kNaN, "normal"), Row(5, "normal")}, kNaN, kNaN, kNaN, 0, 0},
      {"NaN and +Inf", {Row(kNaN, "normal"), Row(kInf, "normal")}, kInf, kNaN, kNaN, 0, 0},
      {"-Inf and NaN", {Row(-kInf, "normal"), Row(kNaN, "normal")}, kNaN, -kInf, kNaN, 0, 0},
      {"only +Inf", {Row(kInf, "normal")}, kInf, kInf, kInf, 0, 0},
      {"signed zeros", {Row(-0.0, "normal"), Row(0.0, "normal")}, 0.0, -0.0, 0, 0, 0},
      {"statuses",
       {Row(1, "warning"), Row(2, "critical"), Row(3, "normal"), Row(6, "Warning")},
       6, 1, 3, 1, 1},
      // Rows that stand for no data or a vanished series count, but have no value.
      {"no data and 4", {Noted(kNoDataNote, "critical"), Row(4, "normal")}, 4, 4, 4, 0, 1},
      {"only vanished", {Noted(kVanishedNote, "warning")}, kNaN, kNaN, kNaN, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MetricGroup group{"T", {{"a", c.rows}}, {}};
    // Splitting the rows over two metrics changes nothing.
    if (c.rows.size() > 1) {
      // The group holds its own copy of the rows, so the last one can still be taken from the case
      // afterwards. The split also catches an average of averages: 1, 2, 3 and then 6 would give
      // (2+6)/2 = 4 instead of 3.
      group.MetricsByName["a"].pop_back();
      group.MetricsByName["b"] = {c.rows.back()};
    }
    GroupStats s = internal::ComputeStats(group);
    EXPECT_EQ(Bits(s.MaxValue), Bits(c.max));
    EXPECT_EQ(Bits(s.MinValue), Bits(c.min));
    EXPECT_EQ(Bits(s.Average), Bits(c.average));
    EXPECT_EQ(s.WarningCount, c.warning);
    EXPECT_EQ(s.CriticalCount, c.critical);
    EXPECT_EQ(s.AlertCount, c.warning + c.critical);
    // Rows with a note are included here, although they add nothing to the maximum, minimum or
    // average.
    EXPECT_EQ(s.TotalCount, static_cast<int64_t>(c.rows.size()));
  }
}

// The charts share one axis: the sorted set of label values from all groups. Each metric's series
// has one entry per axis position, so its length must equal that of the axis even if the metric
// has no labels.
TEST(FillChartData, AlignsSeriesWithLabels) {
  ReportData data;
  data.MetricGroups["CPU"] = {"CPU",
                              {{"usage",
                                {Row(10, "normal", {{"instance", "主机", "b"}}),
                                 Row(20, "normal", {{"instance", "主机", "a"}, {"job", "任务", "x"}}),
                                 Row(30, "normal", {{"instance", "主机", "b"}})}},
                               {"nolabels", {Row(7, "normal")}}},
                              {}};
  data.MetricGroups["Disk"] = {"Disk",
                               {{"free", {Row(kNaN, "normal", {{"dev", "设备", "</script>"}}),
                                          Row(1e21, "normal", {{"dev", "设备", "c"}})}}},
                               {}};
  logging::Capture log;
  internal::FillChartData(data);
  // Angle brackets are written as JSON escapes, because this text is placed inside a script
  // element, where a literal closing tag would end the element early.
  EXPECT_EQ(data.ChartData.at("labels"), R"(["\u003c/script\u003e","a","b","c","x"])");
  // One entry per label: the value, 0 for a label only carried by a later
  // label of a record, null where the metric has no such label value.
  EXPECT_EQ(data.ChartData.at("CPU_usage"), "[null,20,30,null,0]");
  // The row exists, but without a label its value 7 has no position on the axis, so it appears
  // neither here nor in the log.
  EXPECT_EQ(data.ChartData.at("CPU_nolabels"), "[null,null,null,null,null]");
  // JSON has no NaN, so the first entry becomes null, just like a missing value. The log below
  // still shows it as NaN.
  EXPECT_EQ(data.ChartData.at("Disk_free"), "[null,null,null,1e+21,null]");
  // Each metric logs its own label values in sorted order, not in row order. For "b" the later row
  // wins, 30 over 10, both here and in the series.
  EXPECT_THAT(log.Messages(), ElementsAre("标签值： a 指标值： 20", "标签值： b 指标值： 30", "标签值： x 指标值： 0",
                                          "标签值： </script> 指标值： NaN", "标签值： c 指标值： 1e+21"));
}

TEST(FillChartData, CoincidingKeysShareTheLaterMetricsLabelValues) {
  // "a" + "b_c" and "a_b" + "c" both chart under "a_b_c"; the later one's
  // series is kept, and each logs its values over the later one's set.
  ReportData data;
  data.MetricGroups["a"] = {"a", {{"b_c", {Row(1, "normal", {{"l", "L", "x"}}), Row(2, "normal", {{"l", "L", "y"}})}}}, {}};
  data.MetricGroups["a_b"] = {"a_b", {{"c", {Row(5, "normal", {{"l", "L", "y"}}), Row(6, "normal", {{"l", "L", "z"}})}}}, {}};
  logging::Capture log;
  internal::FillChartData(data);
  EXPECT_EQ(data.ChartData.at("labels"), R"(["x","y","z"])");
  // The series is rebuilt from the later metric's rows alone: "x" occurs only in the earlier
  // metric and becomes null, and "y" is 5 rather than 2.
  EXPECT_EQ(data.ChartData.at("a_b_c"), "[null,5,6]");
  // The first three lines belong to the earlier metric. It has no "z" row, so that value, known
  // from the later metric, is logged as 0.
  EXPECT_THAT(log.Messages(), ElementsAre("标签值： x 指标值： 1", "标签值： y 指标值： 2", "标签值： z 指标值： 0",
                                          "标签值： y 指标值： 5", "标签值： z 指标值： 6"));
}

// With an empty axis a series is an empty list, not a list with one null, even though the metric
// has a row. The axis itself is still written, so a template can index it without a check.
TEST(FillChartData, NoLabelsAnywhere) {
  ReportData data;
  data.MetricGroups["T"] = {"T", {{"m", {Row(1, "normal")}}}, {}};
  data.MetricGroups["U"] = {"U", {}, {}};
  internal::FillChartData(data);
  EXPECT_EQ(data.ChartData.at("labels"), "[]");
  EXPECT_EQ(data.ChartData.at("T_m"), "[]");
  // The two keys are the axis and "T_m"; a group without metrics adds none.
  EXPECT_EQ(data.ChartData.size(), 2u);
}

// Runs each test in a fresh working directory with templates/ and reports/.
class WorkDir : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent test processes apart, and a leftover directory of
  // the same name is cleared first. The working directory belongs to the whole process, so tests
  // on this fixture cannot run in parallel threads.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("promspect_report_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "templates");
    std::filesystem::create_directories(dir_ / "reports");
    std::filesystem::current_path(dir_);
  }
  // Moves back before deleting, so that the process is not left in a removed directory when the
  // next test asks for its current path.
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Replaces existing content. The stream is a temporary that closes at the end of the statement,
  // so the bytes are written out before the caller's next step.
  static void Write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so compare against expected content
  // rather than relying on this to report a missing file.
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names of direct entries only, sorted because directory iteration has no defined order. A
  // missing directory throws.
  static std::vector<std::string> Entries(const std::filesystem::path& p) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path old_, dir_;
};

// The template's vocabulary: every field of every record under its name and,
// where a record is shown whole, in declaration order.
TEST(ViewOf, RecordsReadAsTheTemplateSpellsThem) {
  ReportData data;
  data.Project = "生产";
  data.Timestamp = absl::FromUnixSeconds(1700000000);
  MetricData m = Row(91.5, "critical", {{"instance", "主机", "a"}, {"job", "任务", "b"}});
  m.Instance = "inst";
  m.Name = "使用率";
  m.Description = "desc";
  m.Threshold = 80;
  m.Unit = "%";
  m.StatusText = "严重";
  m.Timestamp = absl::FromUnixSeconds(1700000001);
  // The key and the record's type differ in case on purpose of the check below: "cpu" in the
  // output can only come from the record, not from the map key.
  data.MetricGroups["CPU"] = {"cpu", {{"使用率", {m}}}, {}};
  data.MetricGroups["CPU"].Stats.TotalCount = 7;
  data.ChartData["labels"] = "[\"a\"]";
  // Computed rather than written out, since the text depends on the time zone of the machine
  // running the test.
  const std::string when =
      absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", absl::FromUnixSeconds(1700000001), absl::LocalTimeZone());

  struct Case {
    std::string text;  // inside the first record when it starts with "."
    std::string want;
  };
  const Case kCases[] = {
      {".Instance", "inst"},
      {".Name", "使用率"},
      {".Description", "desc"},
      {".Value", "91.5"},
      {".Threshold", "80"},
      {".Unit", "%"},
      {".Status", "critical"},
      {".StatusText", "严重"},
      {".Timestamp", when},
      {"range .Labels}}{{.Name}}/{{.Alias}}/{{.Value}};{{end", "instance/主机/a;job/任务/b;"},
      // The last field is the row's Note, empty for a row of a sample.
      {".", "{inst 使用率 desc 91.5 80 % critical 严重 " + when + " [{instance 主机 a} {job 任务 b}] }"},
      {"len .Labels", "2"},
  };
  // The view reads the report in place, so `data` has to outlive it. One view serves all the
  // templates below.
  const tmpl::Value root = ViewOf(data);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    tmpl::Template t("t");
    // The case text is pasted between an opening and a closing pair of braces. That is why the
    // label case starts with a bare "range" and stops at a bare "end": the surrounding braces
    // complete both actions.
    ASSERT_TRUE(t.Parse("{{with index (index .MetricGroups \"CPU\").MetricsByName \"使用率\"}}{{with index . 0}}{{" +
                        c.text + "}}{{end}}{{end}}")
                    .ok());
    std::string out;
    ASSERT_TRUE(t.Execute(&out, root).ok());
    EXPECT_EQ(out, c.want);
  }

  tmpl::Template t("t");
  ASSERT_TRUE(t.Parse("{{.Project}} {{with index .MetricGroups \"CPU\"}}{{.Type}} {{.Stats.TotalCount}}{{end}}"
                      "<script>var l = {{index .ChartData \"labels\"}};</script>")
                  .ok());
  std::string out;
  ASSERT_TRUE(t.Execute(&out, root).ok());
  // Chart data arrives in the script as an array literal. Escaped like ordinary text it would
  // become a quoted string, and the page's script could not use it as a list.
  EXPECT_EQ(out, "生产 cpu 7<script>var l = [\"a\"];</script>");
  // A name the records do not have is an error, not an empty text.
  ASSERT_TRUE(t.Parse("{{range (index .MetricGroups \"CPU\").MetricsByName}}{{range .}}{{.Labels}}{{.Nope}}"
                      "{{end}}{{end}}")
                  .ok());
  EXPECT_FALSE(t.Execute(&out, root).ok());
}

using GenerateReportTest = WorkDir;

// The template reads a report in place, so only a report that outlives the
// call can be handed to it: a temporary one does not compile.
template <typename T>
constexpr bool kCanView = requires(T&& data) { ViewOf(std::forward<T>(data)); };
// An lvalue argument makes T a reference, so forwarding keeps it an lvalue; a plain type in the
// lines below stands for a temporary or moved report.
static_assert(kCanView<const ReportData&>);
static_assert(kCanView<ReportData&>);
static_assert(!kCanView<ReportData>);
// A const rvalue needs its own check: it would bind to a const reference parameter even if only
// the non-const rvalue form were ruled out.
static_assert(!kCanView<const ReportData&&>);

// One critical row in one group, with markup in both the project name and the label value so the
// pages show how each place escapes it. Statistics and chart data are left unset, for report
// generation to fill in.
ReportData Sample() {
  ReportData data;
  data.Project = "生产<集群>";
  data.Timestamp = absl::FromUnixSeconds(1700000000);
  MetricData m = Row(91.5, "critical", {{"instance", "主机", "</script><script>alert(1)</script>"}});
  m.Name = "使用率";
  data.MetricGroups["CPU"] = {"CPU", {{"使用率", {m}}}, {}};
  return data;
}

// The template uses statistics and chart series that the sample lacks, so the page comes out right
// only if both are computed before rendering. They are also written back into the caller's record,
// which is why `data` is not const.
TEST_F(GenerateReportTest, WritesPageAndCompletesRecord) {
  Write("templates/report.html",
        "<h1>{{.Project}}</h1>{{range $t, $g := .MetricGroups}}<p>{{$t}} {{$g.Stats.MaxValue}} "
        "{{$g.Stats.CriticalCount}}</p>{{range $n, $rows := $g.MetricsByName}}{{range $rows}}"
        "<td>{{(index .Labels 0).Value}}</td>{{end}}{{end}}{{end}}"
        "<script>var labels = {{index .ChartData \"labels\"}}; var v = {{index .ChartData \"CPU_使用率\"}};</script>\n");
  ReportData data = Sample();
  logging::Capture log;
  absl::StatusOr<std::string> path = GenerateReport(data);
  ASSERT_TRUE(path.ok()) << path.status();
  EXPECT_TRUE(std::regex_match(*path, std::regex(R"(reports/inspection_report_\d{8}_\d{6}\.html)"))) << *path;
  EXPECT_EQ(data.MetricGroups.at("CPU").Stats.CriticalCount, 1);
  // The sample has one label value in total, so the series has one entry.
  EXPECT_EQ(data.ChartData.at("CPU_使用率"), "[91.5]");
  std::string page = Read(*path);
  EXPECT_THAT(page, HasSubstr("<h1>生产&lt;集群&gt;</h1><p>CPU 91.5 1</p>"));
  EXPECT_THAT(page, HasSubstr("<td>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</td>"));
  // The same label value as in the table cell, but escaped for a script: the JSON escapes pass
  // through unchanged instead of turning into HTML entities.
  EXPECT_THAT(page, HasSubstr(R"(var labels = ["\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e"]; var v = [91.5];)"));
  EXPECT_THAT(log.Messages().back(), "项目[生产<集群>]报告生成成功: " + *path);
  // The page is the only entry, so no temporary file is left behind by a successful run.
  EXPECT_THAT(Entries("reports"), ElementsAre(std::filesystem::path(*path).filename().string()));
}

TEST_F(GenerateReportTest, PublishedRecordNamesTheReportsFiles) {
  Write("templates/report.html", "{{.Project}}");
  ReportData data = Sample();
  absl::StatusOr<Published> p = Publish(data, Dirs{});
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->Dir, "reports");
  // The stamp is the record's own time in the local zone. Reading the clock again here could give
  // a different second.
  EXPECT_EQ(p->Base, "inspection_report_" + absl::FormatTime("%Y%m%d_%H%M%S", p->Time, absl::LocalTimeZone()));
  EXPECT_EQ(p->Page(), "reports/" + p->Base + ".html");
  EXPECT_EQ(p->Data(), "reports/" + p->Base + ".json");
  EXPECT_EQ(p->PDF(), "reports/" + p->Base + ".pdf");
  EXPECT_EQ(Read(p->Page()), "生产&lt;集群&gt;");
  EXPECT_TRUE(IsPageName(p->PageName()));
}

// The stamp must be non-empty but its form is not checked, so "1" passes. Prefix and suffix must
// match at the very ends, which excludes the data, PDF and temporary names.
TEST(IsPageName, Cases) {
  const std::pair<std::string_view, bool> kCases[] = {
      {"inspection_report_20260101_000000.html", true},
      {"inspection_report_1.html", true},
      {"inspection_report_.html", false},  // no stamp
      {"inspection_report_20260101_000000.json", false},
      {"inspection_report_20260101_000000.pdf", false},
      {"inspection_report_20260101_000000.html.tmp", false},
      {"xinspection_report_20260101_000000.html", false},
      {"other.html", false},
      {"", false},
  };
  for (const auto& [name, want] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsPageName(name), want);
  }
}

// The data of the newest report published before a given one.
TEST_F(GenerateReportTest, PreviousIsTheNewestOlderReport) {
  for (const char* n : {"inspection_report_20260101_000000.json", "inspection_report_20260102_000000.json",
                        "inspection_report_20260103_000000.json", "inspection_report_20260102_120000.html",
                        "other.json"}) {
    Write(std::filesystem::path("reports") / n, "{}");
  }
  // Of the three data files, the one from January 3 is newer and the one from January 1 is older
  // than the nearest match. The page with the same stamp and "other.json" are not candidates.
  EXPECT_EQ(PreviousDataName(Published{"reports", "inspection_report_20260102_120000", absl::Time()}),
            "inspection_report_20260102_000000.json");
  // The report's own data file exists but does not count as its predecessor. Having no predecessor
  // gives an empty name, as does a directory that does not exist.
  EXPECT_EQ(PreviousDataName(Published{"reports", "inspection_report_20260101_000000", absl::Time()}), "");
  EXPECT_EQ(PreviousDataName(Published{"missing", "inspection_report_20260101_000000", absl::Time()}), "");
}

// File names resolve to one second, so two reports within it share a path. The later one replaces
// the earlier page without an error or a changed name.
TEST_F(GenerateReportTest, SameSecondReusesName) {
  Write("templates/report.html", "{{.Project}}");
  ReportData first = Sample(), second = Sample();
  second.Project = "second";
  absl::StatusOr<std::string> a, b;
  // Retry across a second boundary so both land in the same second.
  for (int i = 0; i < 5; ++i) {
    a = GenerateReport(first);
    b = GenerateReport(second);
    ASSERT_TRUE(a.ok() && b.ok());
    if (*a == *b) break;
  }
  ASSERT_EQ(*a, *b);
  EXPECT_EQ(Read(*b), "second");
}

TEST_F(GenerateReportTest, Failures) {
  struct Case {
    std::string name;
    std::string template_text;  // empty: no template file
    bool reports_dir;
    std::string prefix;
  };
  // The prefix tells which stage failed, in the order the stages run: parse the template, create
  // the output, render. The last template emits "partial " before it fails, so output already
  // under way has to be discarded too.
  const Case kCases[] = {
      {"no template", "", true, "parsing template: "},
      {"bad template", "{{if}}", true, "parsing template: "},
      {"no reports directory", "{{.Project}}", false, "creating output file: "},
      {"fails while rendering", "partial {{.NoSuchField}}", true, "executing template: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both paths are rebuilt for each case; a template or directory left from the previous one
    // would hide the failure being tested.
    std::filesystem::remove_all("templates/report.html");
    std::filesystem::remove_all("reports");
    if (!c.template_text.empty()) Write("templates/report.html", c.template_text);
    if (c.reports_dir) std::filesystem::create_directory("reports");
    ReportData data = Sample();
    logging::Capture log;
    absl::StatusOr<std::string> path = GenerateReport(data);
    ASSERT_FALSE(path.ok());
    EXPECT_THAT(std::string(path.status().message()), testing::StartsWith(c.prefix));
    EXPECT_THAT(log.Messages(), testing::Not(testing::Contains(HasSubstr("报告生成成功"))));
    // Nothing of a failed report stays behind, not even a temporary file.
    if (c.reports_dir) {
      EXPECT_THAT(Entries("reports"), testing::IsEmpty());
    }
    // Statistics were completed before the template was looked at.
    EXPECT_EQ(data.MetricGroups.at("CPU").Stats.TotalCount, 1);
  }
}

// Readers of reports/ and a cleanup with no age limit run beside report
// generation: no reader ever opens a partial page under any name, and a
// cleanup that removes what it finds never costs a report.
TEST_F(GenerateReportTest, CleanupAndReadersAlongside) {
  // The padding of 256 KiB makes writing the page take long enough for the reader to catch it
  // halfway, and the closing END marks a page as complete.
  Write("templates/report.html", std::string(256 << 10, 'x') + "{{.Project}}\nEND\n");
  logging::Capture log;  // keeps the cleanup's lines off the test output
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  // A limit of 0 measured from the infinite future makes every entry expired, so this thread
  // competes for each file as soon as it appears, finished or not.
  std::thread cleanup([&] {
    while (!done) (void)internal::CleanupReportsAt(0, absl::InfiniteFuture());  // races are expected
  });
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("reports", ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        if (!in) continue;  // removed since the listing
        std::string page((std::istreambuf_iterator<char>(in)), {});
        // The size test comes first because subtracting 4 from a shorter length would wrap around.
        // An empty file counts as partial.
        if (page.size() < 4 || page.compare(page.size() - 4, 4, "END\n") != 0) ++partial;
      }
    }
  });
  int failed = 0;
  for (int i = 0; i < 60; ++i) {
    ReportData data = Sample();
    absl::StatusOr<std::string> path = GenerateReport(data);
    // Records the failure and goes on instead of using ASSERT: returning from here would destroy
    // two threads that are still joinable, which terminates the process.
    if (!path.ok()) {
      ++failed;
      ADD_FAILURE() << path.status();
    }
  }
  // Has to precede the joins, since both threads loop until they see it.
  done = true;
  cleanup.join();
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(partial.load(), 0);
}

using CleanupTest = WorkDir;

// Sets access and modification time to the nanosecond. A symlink gets the time itself instead of
// its target, which lets a test age the two separately.
void SetMtime(const std::filesystem::path& p, absl::Time t) {
  struct timespec times[2] = {absl::ToTimespec(t), absl::ToTimespec(t)};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Ages are set only after all entries exist, because creating an entry renews its directory's
// modification time. The root is aged as well, to show that cleanup spares it, and "keep" stays
// recent, so only its old file goes.
TEST_F(CleanupTest, RemovesExpiredInByteOrder) {
  absl::Time now = absl::Now();
  absl::Time day = now - absl::Hours(24);
  for (const char* f : {"reports/b_old.html", "reports/a_old.html", "reports/keep/new.html", "reports/keep/old.html",
                        "reports/young.html"}) {
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    Write(f, "x");
  }
  std::filesystem::create_directory("reports/empty");
  std::filesystem::create_directory("outside");
  Write("outside/precious", "x");
  // The target is resolved from the link's own directory, hence the "../". The file behind it is
  // aged too, so it would be deleted if the walk followed the link.
  std::filesystem::create_symlink("../outside", "reports/link");
  SetMtime("reports/a_old.html", day - absl::Hours(1));
  SetMtime("reports/b_old.html", day - absl::Hours(1));
  SetMtime("reports/keep/old.html", day - absl::Hours(1));
  SetMtime("reports/empty", day - absl::Hours(1));
  SetMtime("reports/link", day - absl::Hours(1));
  SetMtime("outside/precious", day - absl::Hours(1));
  SetMtime("reports", day - absl::Hours(1));
  logging::Capture log;
  // Starts at -1 so that a count which is never written cannot pass for a result.
  int64_t removed_files = -1;
  ASSERT_TRUE(CleanupReports(1, {}, &removed_files).ok());
  EXPECT_EQ(removed_files, 4);  // the link counts as a file, the empty directory not
  EXPECT_THAT(log.Messages(), ElementsAre("已删除过期报告: reports/a_old.html", "已删除过期报告: reports/b_old.html",
                                          "已删除过期报告: reports/empty", "已删除过期报告: reports/keep/old.html",
                                          "已删除过期报告: reports/link"));
  EXPECT_THAT(Entries("reports"), ElementsAre("keep", "young.html"));
  EXPECT_TRUE(std::filesystem::exists("outside/precious"));
}

// One entry that cannot be removed stops nothing: it is logged, its own
// entries are judged, the walk goes on, and its error is the run's.
TEST_F(CleanupTest, EntryThatCannotBeRemovedIsSkipped) {
  std::filesystem::create_directories("reports/a_dir/sub");
  Write("reports/a_dir/inner.html", "x");
  Write("reports/a_dir/sub/young.html", "x");
  Write("reports/0_old.html", "x");
  Write("reports/z.html", "x");
  absl::Time old = absl::Now() - absl::Hours(100);
  for (const char* p : {"reports/a_dir/inner.html", "reports/a_dir/sub", "reports/a_dir", "reports/0_old.html",
                        "reports/z.html"}) {
    SetMtime(p, old);
  }
  logging::Capture log;
  int64_t removed_files = -1;
  absl::Status s = CleanupReports(1, {}, &removed_files);
  // Two directories fail, and the returned status carries the first of them.
  EXPECT_EQ(s.message(), "remove reports/a_dir: directory not empty");
  // The files 0_old.html, inner.html and z.html. The log shows each directory tried before its
  // entries, so a_dir fails while inner.html is still in it.
  EXPECT_EQ(removed_files, 3);
  EXPECT_THAT(log.Messages(),
              ElementsAre("已删除过期报告: reports/0_old.html",
                          "删除报告文件失败 reports/a_dir: remove reports/a_dir: directory not empty",
                          "已删除过期报告: reports/a_dir/inner.html",
                          "删除报告文件失败 reports/a_dir/sub: remove reports/a_dir/sub: directory not empty",
                          "已删除过期报告: reports/z.html"));
  EXPECT_THAT(Entries("reports"), ElementsAre("a_dir"));
  EXPECT_TRUE(std::filesystem::exists("reports/a_dir/sub/young.html"));
}

TEST_F(CleanupTest, AgeLimits) {
  struct Case {
    std::string name;
    int64_t max_age;
    absl::Duration age;  // how long before the run the file was modified
    bool removed;
  };
  // A file goes when its age exceeds the limit times 24 hours, with negative limits included: at
  // -2 the cutoff lies 48 hours ahead, so a file dated 24 hours ahead goes and one dated 72 hours
  // ahead stays. A limit of 200000 days is about 1.7e19 nanoseconds, more than 64 bits hold, so
  // the arithmetic must not wrap.
  const Case kCases[] = {
      {"one day and a minute", 1, absl::Hours(24) + absl::Minutes(1), true},
      {"younger than a day", 1, absl::Hours(23), false},
      {"zero age limit", 0, absl::Seconds(1), true},
      {"negative limit takes future files", -2, -absl::Hours(24), true},
      {"negative limit spares far future", -2, -absl::Hours(72), false},
      {"huge limit never expires", std::numeric_limits<int64_t>::max(), absl::Hours(24 * 365 * 100), false},
      {"beyond nanosecond range", 200000, absl::Hours(24 * 365 * 100), false},
      {"hugely negative limit expires all", std::numeric_limits<int64_t>::min(), -absl::Hours(24 * 365 * 100), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("reports/r.html", "x");
    SetMtime("reports/r.html", absl::Now() - c.age);
    logging::Capture log;
    ASSERT_TRUE(CleanupReports(c.max_age).ok());
    EXPECT_EQ(!std::filesystem::exists("reports/r.html"), c.removed);
    // Clears the file in the cases that spare it, so each case starts from its own.
    std::filesystem::remove_all("reports/r.html");
  }
}

// At exactly three days the file stays, and one nanosecond later it goes, so the comparison is
// strict. The odd digits in the timestamp matter: cutting it to microseconds would make the file
// 789 ns older and lose it in the first run.
TEST_F(CleanupTest, NanosecondResolution) {
  Write("reports/r.html", "x");
  absl::Time modified = absl::FromUnixNanos(1700000000123456789);
  SetMtime("reports/r.html", modified);
  logging::Capture log;
  ASSERT_TRUE(internal::CleanupReportsAt(3, modified + absl::Hours(72)).ok());
  EXPECT_TRUE(std::filesystem::exists("reports/r.html"));
  ASSERT_TRUE(internal::CleanupReportsAt(3, modified + absl::Hours(72) + absl::Nanoseconds(1)).ok());
  EXPECT_FALSE(std::filesystem::exists("reports/r.html"));
}

// A missing root is an error that is returned but not logged. A root that is a plain file or a
// symlink is left alone and reported as success, even when it or what lies behind it has expired.
TEST_F(CleanupTest, RootThatIsNotADirectory) {
  std::filesystem::remove_all("reports");
  {
    logging::Capture log;
    absl::Status s = CleanupReports(0);
    EXPECT_EQ(s.message(), "lstat reports: no such file or directory");
    EXPECT_THAT(log.Messages(), testing::IsEmpty());
  }
  Write("reports", "x");
  SetMtime("reports", absl::Now() - absl::Hours(100));
  EXPECT_TRUE(CleanupReports(0).ok());
  EXPECT_TRUE(std::filesystem::exists("reports"));
  // The name has to be free before the symlink can take it.
  std::filesystem::remove("reports");
  std::filesystem::create_directory("elsewhere");
  Write("elsewhere/x.html", "x");
  SetMtime("elsewhere/x.html", absl::Now() - absl::Hours(100));
  std::filesystem::create_symlink("elsewhere", "reports");
  EXPECT_TRUE(CleanupReports(0).ok());
  EXPECT_TRUE(std::filesystem::exists("elsewhere/x.html"));
}

}  // namespace
}  // namespace report
