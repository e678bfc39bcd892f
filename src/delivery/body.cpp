// The data a webhook's body template sees, and rendering it.

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_format.h"
#include "base/errors/errors.h"
#include "base/textform/textform.h"
#include "delivery/message.h"
#include "delivery/webhook.h"
#include "report/report.h"

namespace delivery {

namespace {

using tmpl::Value;

// The one record shape behind Alerts, the change lists and the Row of a vanished series, so a
// template can print any of them with the same fields. The status is passed apart from the row
// because a changed row is shown with its newer status, not the one stored in it; previous is ""
// where there is nothing to compare with.
Value RowValue(std::string_view group, std::string_view metric, std::string_view unit, double threshold,
               std::string_view threshold_text, const Row& r, std::string_view status, std::string_view previous) {
  std::vector<std::string> shown;
  tmpl::Map label_map;
  for (const Label& l : r.labels) {
    // An alias replaces the name both in the Labels text and as the key in LabelMap, so a template
    // has to look a label up by its alias once one is set.
    const std::string& name = l.alias.empty() ? l.name : l.alias;
    shown.push_back(absl::StrCat(name, "=", l.value));
    label_map.emplace(name, Value::Text(l.value));
  }
  return Value::MakeRecord({
      {"Group", Value::Text(std::string(group))},
      {"Metric", Value::Text(std::string(metric))},
      {"Labels", Value::Text(absl::StrJoin(shown, ", "))},
      {"LabelMap", Value::MakeMap(std::move(label_map))},
      {"Value", Value::Float(r.value)},
      {"ValueText", Value::Text(ValueText(r, unit))},
      {"Unit", Value::Text(std::string(unit))},
      {"Threshold", Value::Float(threshold)},
      {"ThresholdText", Value::Text(std::string(threshold_text))},
      {"Status", Value::Text(std::string(status))},
      {"StatusText", Value::Text(report::GetStatusText(status))},
      {"Previous", Value::Text(std::string(previous))},
  });
}

// Takes Status from c.now and Previous from c.before; the status inside c.row is not read. The
// list is complete, whatever row limit the rendered texts use.
Value ChangedList(const std::vector<ChangedRow>& rows) {
  tmpl::List out;
  for (const ChangedRow& c : rows) {
    out.push_back(RowValue(c.group, c.metric, c.unit, c.threshold, c.threshold_text, c.row, c.now, c.before));
  }
  return Value::MakeList(std::move(out));
}

Value RefList(const std::vector<MetricRef>& refs) {
  tmpl::List out;
  for (const MetricRef& m : refs) {
    out.push_back(Value::MakeRecord({{"Group", Value::Text(m.group)}, {"Metric", Value::Text(m.metric)}}));
  }
  return Value::MakeList(std::move(out));
}

// The message as chat markup: the title, the counts, the incomplete checks,
// the critical and warning rows, the changes and the link. `bold` wraps
// emphasised text, `link` makes a link of (text, url), `escape` makes
// outside text inert in the format.
struct Markup {
  // Gets text that is already escaped, or fixed wording with numbers; it adds the marks and
  // escapes nothing itself.
  std::string (*bold)(const std::string&);
  // Puts the URL in as it stands, so the caller answers for its characters.
  std::string (*link)(const std::string& text, const std::string& url);
  // To be applied once to each piece of outside text, before the pieces are joined with fixed
  // wording. Escaping a finished line instead would also disable the marks made by bold and link.
  std::string (*escape)(std::string_view);
};

// For group db, metric up, a label with alias 实例 and value b:9100, a value text of 1.00 and a
// threshold text of 0.5, the line before escaping is "db / up {实例=b:9100}: 1.00 (阈值 0.5)". Without
// labels the braces go too. The labels are joined first and escaped as one text, so their "=" and
// ", " pass through escape as well.
std::string RowLine(const Markup& m, const std::string& group, const std::string& metric, const Row& r,
                    const std::string& unit, const std::string& threshold_text) {
  std::vector<std::string> shown;
  for (const Label& l : r.labels) shown.push_back(absl::StrCat(l.alias.empty() ? l.name : l.alias, "=", l.value));
  return absl::StrCat(m.escape(group), " / ", m.escape(metric),
                      shown.empty() ? "" : " {" + m.escape(absl::StrJoin(shown, ", ")) + "}", ": ",
                      m.escape(ValueText(r, unit)), " (阈值 ", m.escape(threshold_text), ")");
}

// "db / up {实例=b:9100}: 最后 1.00（正常），最后出现 12-17 08:00"
std::string VanishedLine(const Markup& m, const VanishedRow& v) {
  std::vector<std::string> shown;
  for (const Label& l : v.row.labels) shown.push_back(absl::StrCat(l.alias.empty() ? l.name : l.alias, "=", l.value));
  return absl::StrCat(m.escape(v.group), " / ", m.escape(v.metric),
                      shown.empty() ? "" : " {" + m.escape(absl::StrJoin(shown, ", ")) + "}", ": 最后 ",
                      m.escape(ValueText(v.row, v.unit)), "（", report::GetStatusText(v.row.status), "），最后出现 ",
                      absl::FormatTime("%m-%d %H:%M", v.last_seen, absl::LocalTimeZone()));
}

// Closes a shortened list; without a report URL only the count is given.
std::string MoreLine(const Markup& m, int64_t omitted, const std::string& url) {
  std::string line = absl::StrCat("- 还有 ", omitted, " 条");
  if (!url.empty()) absl::StrAppend(&line, " ", m.link("查看报告", url));
  return line;
}

// Collects the message line by line and remembers two indexes that split it in three: the head
// (title and counts), the middle (lists of checks and rows) and the tail (the link). FitLines gets
// the middle as the range from first_cut up to cut_end together with the limit. A new line must
// therefore be added on the right side of these indexes.
std::string Summary(const Snapshot& s, const Changes& c, const std::string& url, const Markup& m, int64_t max_rows,
                    size_t limit) {
  std::vector<std::string> lines;
  const std::vector<IncompleteRef> incomplete = IncompleteChecks(s);
  if (AllFailed(s)) {
    lines.push_back(m.bold(absl::StrCat("全部 ", incomplete.size(), " 项检查均未完成，本报告不含任何检查结果")));
  }
  // The project is escaped before it enters the title, as the title's own brackets and wording
  // must not be.
  lines.push_back(m.bold(internal::TitleNaming(s, m.escape(s.project))));
  lines.push_back(absl::StrCat("共 ", s.counts.total, " 项 · 正常 ", s.counts.normal, " · 警告 ", s.counts.warning,
                               " · 严重 ", s.counts.critical));
  // Here 2, or 3 when the line saying that all checks failed comes first.
  const size_t first_cut = lines.size();
  if (!incomplete.empty()) {
    lines.push_back(m.bold(absl::StrCat("未完成的检查（", incomplete.size(), "）")));
    // A max_rows of zero or less means no limit. The cap holds for each list by itself: with
    // max_rows 10, 12 incomplete checks give 10 lines and one for the other 2, and the vanished
    // series below start again from 10.
    const size_t shown = max_rows > 0 ? std::min<size_t>(incomplete.size(), max_rows) : incomplete.size();
    for (size_t i = 0; i < shown; ++i) {
      const IncompleteRef& f = incomplete[i];
      lines.push_back(absl::StrCat("- ", m.escape(f.group), " / ", m.escape(f.metric), ": ", m.escape(f.reason)));
    }
    if (shown < incomplete.size()) lines.push_back(MoreLine(m, incomplete.size() - shown, url));
  }
  if (!s.vanished.empty()) {
    lines.push_back(m.bold(absl::StrCat("消失的序列（", s.vanished.size(), "）")));
    const size_t shown = max_rows > 0 ? std::min<size_t>(s.vanished.size(), max_rows) : s.vanished.size();
    for (size_t i = 0; i < shown; ++i) {
      const VanishedRow& v = s.vanished[i];
      lines.push_back(absl::StrCat("- ", VanishedLine(m, v)));
    }
    if (shown < s.vanished.size()) lines.push_back(MoreLine(m, s.vanished.size() - shown, url));
  }
  // Shared by the three picks below, so each count has to be printed before the next pick is
  // handed the same variable.
  int64_t omitted = 0;
  for (const internal::AlertLine& a : internal::PickAlerts(s, max_rows, &omitted)) {
    lines.push_back(absl::StrCat("- ", report::GetStatusText(a.row->status), " ",
                                 RowLine(m, a.group->type, a.metric->name, *a.row, a.metric->unit,
                                         ThresholdTextOf(*a.metric))));
  }
  if (omitted > 0) lines.push_back(MoreLine(m, omitted, url));
  // With no earlier report, or with no difference from it, the heading is left out as well.
  if (c.has_previous && !c.empty()) {
    lines.push_back(m.bold("与上次报告相比"));
    for (const ChangedRow* r : internal::PickChanged(c.alerting, max_rows, &omitted)) {
      lines.push_back(absl::StrCat("- 新", report::GetStatusText(r->now), " ",
                                   RowLine(m, r->group, r->metric, r->row, r->unit, r->threshold_text)));
    }
    if (omitted > 0) lines.push_back(MoreLine(m, omitted, url));
    for (const ChangedRow* r : internal::PickChanged(c.recovered, max_rows, &omitted)) {
      lines.push_back(absl::StrCat("- 已恢复 ", RowLine(m, r->group, r->metric, r->row, r->unit, r->threshold_text)));
    }
    if (omitted > 0) lines.push_back(MoreLine(m, omitted, url));
    // These two lists are not shortened by max_rows; only the byte limit applies to them.
    for (const MetricRef& f : c.newly_failing) {
      lines.push_back(absl::StrCat("- 检查失败 ", m.escape(f.group), " / ", m.escape(f.metric)));
    }
    for (const MetricRef& f : c.newly_working) {
      lines.push_back(absl::StrCat("- 检查恢复 ", m.escape(f.group), " / ", m.escape(f.metric)));
    }
  }
  // Taken before the link is added, which keeps the link outside the range.
  const size_t cut_end = lines.size();
  if (!url.empty()) lines.push_back(m.link("查看报告", url));
  return internal::FitLines(lines, first_cut, cut_end, limit);
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// Markup.
const Markup kMarkdown = {
    [](const std::string& t) { return absl::StrCat("**", t, "**"); },
    [](const std::string& text, const std::string& url) { return absl::StrCat("[", text, "](", url, ")"); },
    &internal::EscapeMarkdown,
};
// Differs from Markdown in the single asterisk and in the link, which puts the URL before its
// text.
const Markup kMrkdwn = {
    [](const std::string& t) { return absl::StrCat("*", t, "*"); },
    [](const std::string& text, const std::string& url) { return absl::StrCat("<", url, "|", text, ">"); },
    &internal::EscapeMrkdwn,
};
// There is no emphasis here, and a link becomes its text, a colon and the URL.
const Markup kPlain = {
    [](const std::string& t) { return std::string(t); },
    [](const std::string& text, const std::string& url) { return absl::StrCat(text, ": ", url); },
    &internal::EscapePlain,
};

}  // namespace

// The limit of 0 means none: the plain text is shortened by max_rows alone.
std::string PlainSummary(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows) {
  return Summary(s, changes, url, kPlain, max_rows, 0);
}

// The limit counts bytes, not characters, and 0 means none; a Chinese character takes three bytes
// in UTF-8.
std::string MarkdownSummary(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows,
                            size_t limit) {
  return Summary(s, changes, url, kMarkdown, max_rows, limit);
}

std::string MrkdwnSummary(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows,
                          size_t limit) {
  return Summary(s, changes, url, kMrkdwn, max_rows, limit);
}

// Builds the whole data tree before the template runs, including the three rendered texts, whether
// or not the template uses them. max_rows shortens just those texts; Alerts, Vanished, Incomplete
// and the lists under Changes hold all their entries, so a template that needs a bound must set
// its own.
tmpl::Value MessageValue(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows) {
  tmpl::List groups;
  for (const Group& g : s.groups) {
    int64_t failed = 0;
    for (const Metric& m : g.metrics) failed += m.failed ? 1 : 0;
    groups.push_back(Value::MakeRecord({
        {"Type", Value::Text(g.type)},
        {"Total", Value::Int(g.stats.TotalCount)},
        {"Warning", Value::Int(g.stats.WarningCount)},
        {"Critical", Value::Int(g.stats.CriticalCount)},
        {"FailedChecks", Value::Int(failed)},
    }));
  }
  tmpl::List alerts;
  // The status is the outermost loop, so critical rows from all groups come before the first
  // warning; within a status the report's own order stays. Rows with another status are left out.
  for (const std::string_view want : {"critical", "warning"}) {
    for (const Group& g : s.groups) {
      for (const Metric& m : g.metrics) {
        for (const Row& r : m.rows) {
          if (r.status == want) {
            alerts.push_back(RowValue(g.type, m.name, m.unit, m.threshold, ThresholdTextOf(m), r, r.status, ""));
          }
        }
      }
    }
  }
  tmpl::List vanished;
  for (const VanishedRow& v : s.vanished) {
    // Status in this record is the last one the series had, while Counted beside it is what it
    // counts as in this report.
    tmpl::Value row = RowValue(v.group, v.metric, v.unit, v.threshold, v.threshold_text, v.row, v.row.status, "");
    vanished.push_back(Value::MakeRecord({
        {"Row", row},
        {"LastSeen", Value::Time(v.last_seen, absl::LocalTimeZone())},
        {"Counted", Value::Text(v.counted)},
    }));
  }
  tmpl::List incomplete;
  for (const IncompleteRef& f : IncompleteChecks(s)) {
    incomplete.push_back(Value::MakeRecord(
        {{"Group", Value::Text(f.group)}, {"Metric", Value::Text(f.metric)}, {"Reason", Value::Text(f.reason)}}));
  }
  // These names are what users' templates refer to, so renaming or removing one breaks templates
  // that use it.
  return Value::MakeRecord({
      {"Project", Value::Text(s.project)},
      {"Title", Value::Text(Title(s))},
      {"Generated", Value::Time(s.generated, absl::LocalTimeZone())},
      {"File", Value::Text(s.file)},
      {"URL", Value::Text(url)},
      {"Text", Value::Text(Summary(s, changes, url, kPlain, max_rows, 0))},
      {"Markdown", Value::Text(Summary(s, changes, url, kMarkdown, max_rows, kMarkdownLimit))},
      {"Mrkdwn", Value::Text(Summary(s, changes, url, kMrkdwn, max_rows, kMrkdwnLimit))},
      {"Incomplete", Value::MakeList(std::move(incomplete))},
      {"AllFailed", Value::Bool(AllFailed(s))},
      {"Counts", Value::MakeRecord({
                     {"Total", Value::Int(s.counts.total)},
                     {"Normal", Value::Int(s.counts.normal)},
                     {"Warning", Value::Int(s.counts.warning)},
                     {"Critical", Value::Int(s.counts.critical)},
                 })},
      {"Groups", Value::MakeList(std::move(groups))},
      {"Alerts", Value::MakeList(std::move(alerts))},
      {"Vanished", Value::MakeList(std::move(vanished))},
      {"Changes", Value::MakeRecord({
                      {"HasPrevious", Value::Bool(changes.has_previous)},
                      {"PreviousFile", Value::Text(changes.previous_file)},
                      {"Alerting", ChangedList(changes.alerting)},
                      {"Recovered", ChangedList(changes.recovered)},
                      {"NewlyFailing", RefList(changes.newly_failing)},
                      {"NewlyWorking", RefList(changes.newly_working)},
                  })},
  });
}

// The functions offered to a body template: two that escape a text and two that render the whole
// message under a limit the template chooses. The last two keep references to s, changes and url,
// so all three must outlive the returned map and any template holding it.
tmpl::FuncMap MessageFuncs(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows) {
  tmpl::FuncMap funcs;
  auto escaper = [](std::string (*escape)(std::string_view), std::string name) {
    return [escape, name](const std::vector<Value>& args) -> absl::StatusOr<Value> {
      // A number such as a row's Value is refused rather than converted; its text form is in
      // ValueText.
      if (args.size() != 1 || args[0].kind() != Value::Kind::kText) {
        return absl::InvalidArgumentError(name + " takes one text");
      }
      return Value::Text(escape(args[0].AsText()));
    };
  };
  funcs["markdown"] = escaper(&internal::EscapeMarkdown, "markdown");
  funcs["mrkdwn"] = escaper(&internal::EscapeMrkdwn, "mrkdwn");
  // The captured references name the caller's objects, not this function's parameters, so they
  // stay usable after it returns. The markup pointers lead to constants that live as long as the
  // program.
  auto message = [&s, &changes, &url, max_rows](const Markup* markup, std::string name) {
    return [&s, &changes, &url, max_rows, markup, name](const std::vector<Value>& args) -> absl::StatusOr<Value> {
      // A negative limit has to be refused before the cast below: -1 as size_t would be the
      // largest possible limit.
      if (args.size() != 1 || args[0].kind() != Value::Kind::kInt || args[0].AsInt() < 0) {
        return absl::InvalidArgumentError(name + " takes a byte limit (0: none)");
      }
      return Value::Text(Summary(s, changes, url, *markup, max_rows, static_cast<size_t>(args[0].AsInt())));
    };
  };
  funcs["markdownMessage"] = message(&kMarkdown, "markdownMessage");
  funcs["mrkdwnMessage"] = message(&kMrkdwn, "mrkdwnMessage");
  return funcs;
}

// Without a template the body is the generic JSON of WebhookBody. With one, the file is read and
// parsed anew for each call, so an edited template takes effect at the next delivery.
absl::StatusOr<std::string> RenderWebhookBody(const config::WebhookConfig& hook, const Snapshot& s,
                                              const Changes& changes, const std::string& url, int64_t max_rows) {
  if (hook.BodyTemplate.empty()) return WebhookBody(s, changes, url, max_rows);
  const std::string& path = hook.BodyTemplate;
  // The file name without its directory. When there is no slash, rfind gives npos, and npos + 1
  // wraps to 0, which keeps the whole path.
  tmpl::Template t(path.substr(path.rfind('/') + 1));
  // Registered ahead of ParseFile, as CheckBodyTemplate does too although it executes nothing.
  t.Funcs(MessageFuncs(s, changes, url, max_rows));
  t.TextMode();
  if (absl::Status st = t.ParseFile(path); !st.ok()) return errors::Annotate(st, "body template");
  std::string out;
  // Output written before a failure is dropped with out, so a caller gets a whole body or an
  // error.
  if (absl::Status st = t.Execute(&out, MessageValue(s, changes, url, max_rows)); !st.ok()) {
    return errors::Annotate(st, "body template");
  }
  return out;
}

// Parses the template and does not execute it, so mistakes that show up only with data still
// surface at delivery. The empty snapshot, changes and URL exist because MessageFuncs needs
// objects to refer to; they are declared before the template and so outlive it.
absl::Status CheckBodyTemplate(const std::string& path) {
  const Snapshot s;
  const Changes changes;
  const std::string url;
  tmpl::Template t(path.substr(path.rfind('/') + 1));
  t.Funcs(MessageFuncs(s, changes, url, kDefaultMaxRows));
  t.TextMode();
  return errors::Annotate(t.ParseFile(path), "body template");
}

}  // namespace delivery
