#ifndef PROMSPECT_REPORT_REPORT_H_
#define PROMSPECT_REPORT_REPORT_H_

// Inspection reports: the records one collection fills, their statistics and
// chart texts, the rendered report files under "reports", and their removal
// once they are too old. The field names are the report template's vocabulary.

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/tmpl/tmpl.h"

namespace report {

// An immutable text whose copies share one string. A report holds a record
// per sample, and most of a record's texts (the metric's name, description
// and unit, the status words, label names, aliases and common label values)
// are the same in thousands of records: shared, they are stored once. Reads
// as a const std::string&.
class Text {
 public:
  Text();
  Text(const char* s);         // NOLINT: implicit, like std::string
  Text(std::string s);         // NOLINT
  Text(std::string_view s);    // NOLINT

  const std::string& str() const ABSL_ATTRIBUTE_LIFETIME_BOUND { return *text_; }
  operator const std::string&() const ABSL_ATTRIBUTE_LIFETIME_BOUND { return *text_; }  // NOLINT
  operator std::string_view() const ABSL_ATTRIBUTE_LIFETIME_BOUND { return *text_; }    // NOLINT
  bool empty() const { return text_->empty(); }
  size_t size() const { return text_->size(); }

  friend bool operator==(const Text& a, const Text& b) { return a.text_ == b.text_ || *a.text_ == *b.text_; }
  friend bool operator==(const Text& a, std::string_view b) { return std::string_view(*a.text_) == b; }
  friend bool operator==(const Text& a, const std::string& b) { return *a.text_ == b; }
  friend bool operator==(const Text& a, const char* b) { return *a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << *t.text_; }
  // As "%s" in absl::StrFormat, like a std::string.
  friend absl::FormatConvertResult<absl::FormatConversionCharSet::kString> AbslFormatConvert(
      const Text& t, const absl::FormatConversionSpec& conversion, absl::FormatSink* sink) {
    const std::string& s = *t.text_;
    return {sink->PutPaddedString(absl::string_view(s.data(), s.size()), conversion.width(),
                                  conversion.precision(), conversion.has_left_flag())};
  }

 private:
  std::shared_ptr<const std::string> text_;
};

struct LabelData {
  Text Name;   // label name as configured
  Text Alias;  // its display name
  Text Value;  // the sample's value; never empty or "-" in a report
};

struct MetricData {
  Text Instance;  // always empty
  Text Name;
  Text Description;
  double Value = 0;
  double Threshold = 0;
  Text Unit;
  Text Status;           // "normal", "warning" or "critical"
  Text StatusText;       // "正常", "警告" or "严重"
  absl::Time Timestamp;  // when the record was made
  std::vector<LabelData> Labels;
  // Empty for a row of a sample. A row that stands for what a check did not
  // see carries what the page shows in place of its value (Value is NaN):
  // kNoDataNote for a check that answered no series (no_data), kVanishedNote
  // for a series that is gone since the previous report (on_vanish).
  Text Note = {};
};

inline constexpr char kNoDataNote[] = "无数据";
inline constexpr char kVanishedNote[] = "已消失";

struct GroupStats {
  double MaxValue = 0;
  double MinValue = 0;
  double Average = 0;
  int64_t AlertCount = 0;
  int64_t CriticalCount = 0;
  int64_t WarningCount = 0;
  int64_t TotalCount = 0;
};

// Why a check's outcome is not whole in a report.
inline constexpr char kQueryFailed[] = "query_failed";            // the query reported an error
inline constexpr char kUnexpectedResult[] = "unexpected_result";  // the answer was not a vector
inline constexpr char kSamplesDropped[] = "samples_dropped";      // samples lacked a configured label

// A configured check that could not be completed: its query failed, it
// answered with something other than an instant vector, or some or all of
// its samples were dropped for lack of a configured label. MetricsByName
// keeps its own meaning (no entry for the first two, the kept rows for the
// last); this record says what is missing and why, so that nothing a check
// failed to show passes for a clean result.
struct IncompleteCheck {
  std::string Type;   // the metric type (group) the check belongs to
  std::string Name;   // the check's configured name
  std::string Query;  // its PromQL text as configured
  std::string Cause;  // kQueryFailed, kUnexpectedResult or kSamplesDropped
  // In this system's words: the query's error text as logged,
  // "unexpected result type: matrix", or "2 of 4 samples dropped: missing
  // label instance" ("... missing label instance (2), missing label job (1)"
  // when samples lacked different labels).
  std::string Reason;
  int64_t Samples = 0;  // samples in a vector answer
  int64_t Dropped = 0;  // of those, dropped
  // Configured label name → samples that lacked it (absent, empty or "-"),
  // in configuration order; only labels that some sample lacked.
  std::vector<std::pair<std::string, int64_t>> MissingLabels = {};
};

struct MetricGroup {
  std::string Type;
  std::map<std::string, std::vector<MetricData>> MetricsByName;
  GroupStats Stats;
  // The group's checks that could not be completed, in configuration order.
  std::vector<IncompleteCheck> Incomplete = {};
  // Check name → when its value is judged critical, as the reader should see
  // it: "> 80 %", "≤ 2 GiB", "≠ 1"; a kind the report does not judge reads
  // "80 %（不判定）". One entry for every configured check of the group.
  std::map<std::string, std::string> ThresholdTexts = {};
  // Check name → when its value reads "warning" by its warning_threshold:
  // "> 70 %", "无" (no warning band). Only checks that set one.
  std::map<std::string, std::string> WarningTexts = {};
  // The group's check names in configuration order when the report lists
  // them so (report_order: configuration); empty: by name.
  std::vector<std::string> CheckOrder = {};
};

// A configured check as its collection saw it: what a message or the
// report's data says about the check besides its rows.
struct ConfiguredCheck {
  std::string Name;
  std::string Description;
  std::string Unit;
  double Threshold = 0;
  std::string ThresholdType;  // as configured
};

// A group of checks in configuration order. A type configured twice is one
// group, at its first place, holding the checks of both (a name once).
struct ConfiguredGroup {
  std::string Type;
  std::vector<ConfiguredCheck> Checks;
};

// A series that the previous report showed and this one does not, although
// its check ran completely: a host that stopped reporting, a disk that was
// unmounted. Listed always; counted as a row (MetricsByName, with
// kVanishedNote) only when its check's on_vanish says so.
struct VanishedSeries {
  std::string Type;  // group
  std::string Name;  // check
  std::vector<LabelData> Labels;  // as the check displays them
  double Value = 0;               // its last value
  std::string Unit;
  std::string Status;    // its last status
  absl::Time LastSeen;   // when the last report that had it was made
  std::string Counted;   // "warning" or "critical" when counted as a row; ""
};

// A series this report shows that the previous one did not, of a check
// both ran completely. Listed, never counted.
struct AppearedSeries {
  std::string Type;
  std::string Name;
  std::vector<LabelData> Labels;
};

// What an earlier report saw, for telling which series vanished and which
// appeared: every series of its complete checks, and the series it already
// listed as vanished (with their own last sighting).
struct SeenSeries {
  std::string Type;
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Labels;  // name, value
  double Value = 0;
  std::string Status;
  absl::Time LastSeen;
};
struct History {
  std::string File;  // the earlier report's data file
  // Type and name of each check the earlier report ran completely.
  std::vector<std::pair<std::string, std::string>> Complete;
  std::vector<SeenSeries> Series;
};

struct ReportData {
  absl::Time Timestamp;  // when the collection started
  std::map<std::string, MetricGroup> MetricGroups;
  // "labels" and one entry per "<type>_<metric>": JSON texts trusted as script.
  std::map<std::string, std::string> ChartData;
  std::string Project;
  // The groups' types in configuration order when the report lists them so
  // (report_order: configuration); empty: by name.
  std::vector<std::string> GroupOrder = {};
  // Every configured group and check, in configuration order, as the
  // collection ran them; whoever writes about the report (its data file,
  // its messages) reads this, never a configuration.
  std::vector<ConfiguredGroup> Configured = {};
  // Shown under the title when set: why a printed page holds fewer rows.
  std::string PrintNote = {};
  // Against the previous report (when one was compared: ComparedWith names
  // its data file): the series gone since, and those new since, each in
  // configuration order of their checks.
  std::string ComparedWith = {};
  std::vector<VanishedSeries> Vanished = {};
  std::vector<AppearedSeries> Appeared = {};
};

// The groups in the order the report lists them: GroupOrder's, then any
// group it does not name by name; all by name when it is empty.
std::vector<const MetricGroup*> OrderedGroups(const ReportData& data ABSL_ATTRIBUTE_LIFETIME_BOUND);

// Every group's incomplete checks, groups in key order, each group's in
// configuration order.
std::vector<const IncompleteCheck*> AllIncomplete(const ReportData& data ABSL_ATTRIBUTE_LIFETIME_BOUND);

// "警告" for "warning", "严重" for "critical", "正常" for anything else.
std::string GetStatusText(std::string_view status);

// Where the service keeps its files: templates are read from `Templates`,
// reports are written to and removed from `Reports`. Relative paths are
// resolved against the working directory; start-up passes the defaults, and
// tests pass directories of their own side by side.
struct Dirs {
  std::string Reports = "reports";
  std::string Templates = "templates";
};

// The directories a configuration names with `templates_dir` and
// `reports_dir`; an empty name keeps the default. A directory named must
// exist: otherwise the error names its key, e.g.
// "reports_dir /var/lib/x: stat /var/lib/x: no such file or directory" or
// "templates_dir /etc/x: not a directory".
absl::StatusOr<Dirs> NamedDirs(const std::string& templates_dir, const std::string& reports_dir);
// A published report: its page under its final name in `Dir`, and the
// names of the files that belong to it there (its data, its PDF). This
// module alone knows how report files are named; everyone else asks here.
struct Published {
  std::string Dir;   // the reports directory, as Dirs::Reports gave it
  std::string Base;  // "inspection_report_<YYYYMMDD_HHMMSS>", local time
  absl::Time Time;   // the instant the name was taken from

  std::string PageName() const { return Base + ".html"; }
  std::string DataName() const { return Base + ".json"; }
  std::string PDFName() const { return Base + ".pdf"; }
  std::string Page() const { return Dir + "/" + PageName(); }
  std::string Data() const { return Dir + "/" + DataName(); }
  std::string PDF() const { return Dir + "/" + PDFName(); }
};

// Whether `file_name` (without directory) is a report page's name.
bool IsPageName(std::string_view file_name);

// The data file name of the newest report in `p.Dir` published before `p`
// ("" when there is none).
std::string PreviousDataName(const Published& p);
// The data file name of the newest report in `dir` ("" when there is none).
std::string LatestDataName(const std::string& dir);

// GenerateReport, returning the record of the page published. The page's
// path, as GenerateReport returns it, is Page().
absl::StatusOr<Published> Publish(ReportData& data, const Dirs& dirs);

// Completes `data` in place (every group's Stats, the ChartData texts),
// renders "templates/report.html" with it and writes the page, whole or not
// at all, to "reports/inspection_report_<YYYYMMDD_HHMMSS>.html" in local
// time. Returns that relative path. Errors begin "parsing template: ",
// "creating output file: " (no file could be made in "reports", or it could
// not be put under its name), "executing template: " (rendering or writing
// the page failed, or a shutdown abandoned it), "writing output file: "
// (copying the page into a fresh file after a cleanup removed its temporary
// name failed) or "closing output file: " (closing the hidden temporary file
// used where unnamed files are not available failed).
// The second form reads and writes under `dirs` instead of the defaults;
// the path returned is then "<dirs.Reports>/inspection_report_...".
absl::StatusOr<std::string> GenerateReport(ReportData& data);
absl::StatusOr<std::string> GenerateReport(ReportData& data, const Dirs& dirs);

// Removes every entry below "reports" (never the directory itself) whose
// modification time lies more than `maxAge` days of 86,400 s before now.
// An entry it cannot remove (a directory that is not empty, say) or read is
// logged and skipped, and the walk goes on; the first such error is
// returned unchanged once the walk has ended. `*removed_files` (when given)
// is the number of files, not directories, removed.
absl::Status CleanupReports(int64_t maxAge);
absl::Status CleanupReports(int64_t maxAge, const Dirs& dirs, int64_t* removed_files = nullptr);

// The page of the completed `data` (as published: Stats and ChartData
// filled) for printing a large report: the summary and the incomplete
// checks as they are, only the critical and warning rows, and `note` under
// the title. Written whole to `path`; nothing is logged. Errors as
// GenerateReport's.
absl::Status WriteAbnormalPage(const ReportData& data, const std::string& templates_dir, const std::string& note,
                               const std::string& path);

// The report template "<dirs.Templates>/report.html", read anew and parsed
// as GenerateReport uses it.
absl::StatusOr<tmpl::Template> ParseReportTemplate(const Dirs& dirs);

// The report as the template sees it, borrowed from `data`: tables as maps
// walked in key order, and beside them in the order of the report
// (OrderedGroups): Groups, each with Checks, its checks that failed (Failed:
// the incomplete record; Name) and those with rows (Name, Rows), failed ones
// first when by name; ChartData entries as trusted script, times in the
// local zone. Nothing is copied, so `data` must outlive the value and every
// execution that sees it; a temporary report is refused at compile time.
tmpl::Value ViewOf(const ReportData& data ABSL_ATTRIBUTE_LIFETIME_BOUND);
tmpl::Value ViewOf(const ReportData&&) = delete;

namespace internal {
// Statistics of one group: counts by status, largest and smallest value (0 and
// the largest finite double for an empty group), arithmetic mean.
GroupStats ComputeStats(const MetricGroup& group);
// Fills data.ChartData and writes one log line per label value of a metric.
void FillChartData(ReportData& data);
// Held by a report while it is put under its name and by a cleanup while it
// walks the directory, so that within this process a cleanup never removes
// a report's temporary name between its link and its rename.
std::mutex& PublishMutex();
// The newest "<Base>.json" in `dir` whose base name sorts before `base`.
std::string PreviousDataName(const std::string& dir, std::string_view base);
// CleanupReports with the run's clock reading given.
absl::Status CleanupReportsAt(int64_t maxAge, absl::Time now, const Dirs& dirs = {}, int64_t* removed_files = nullptr);
}  // namespace internal

}  // namespace report

#endif  // PROMSPECT_REPORT_REPORT_H_
