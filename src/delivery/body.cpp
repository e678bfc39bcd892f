// The data a webhook's body template sees, and rendering it.

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_format.h"
#include "base/errors/errors.h"
#include "base/textform/textform.h"
#include "delivery/webhook.h"
#include "report/report.h"

namespace delivery {

namespace {

using tmpl::Value;

Value RowValue(std::string_view group, std::string_view metric, std::string_view unit, double threshold,
               const Row& r, std::string_view status, std::string_view previous) {
  std::vector<std::string> shown;
  tmpl::Map label_map;
  for (const Label& l : r.labels) {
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
      {"ValueText", Value::Text(textform::Float(r.value))},
      {"Unit", Value::Text(std::string(unit))},
      {"Threshold", Value::Float(threshold)},
      {"Status", Value::Text(std::string(status))},
      {"StatusText", Value::Text(report::GetStatusText(status))},
      {"Previous", Value::Text(std::string(previous))},
  });
}

Value ChangedList(const std::vector<ChangedRow>& rows) {
  tmpl::List out;
  for (const ChangedRow& c : rows) out.push_back(RowValue(c.group, c.metric, c.unit, c.threshold, c.row, c.now, c.before));
  return Value::MakeList(std::move(out));
}

Value RefList(const std::vector<MetricRef>& refs) {
  tmpl::List out;
  for (const MetricRef& m : refs) {
    out.push_back(Value::MakeRecord({{"Group", Value::Text(m.group)}, {"Metric", Value::Text(m.metric)}}));
  }
  return Value::MakeList(std::move(out));
}

// The message as chat markup: the title, the counts, every critical and
// warning row, the changes and the link. `bold` wraps emphasised text,
// `link` makes a link of (text, url).
struct Markup {
  std::string (*bold)(const std::string&);
  std::string (*link)(const std::string& text, const std::string& url);
};

std::string RowLine(const std::string& group, const std::string& metric, const Row& r, const std::string& unit,
                    double threshold) {
  std::vector<std::string> shown;
  for (const Label& l : r.labels) shown.push_back(absl::StrCat(l.alias.empty() ? l.name : l.alias, "=", l.value));
  return absl::StrCat(group, " / ", metric, shown.empty() ? "" : " {" + absl::StrJoin(shown, ", ") + "}", ": ",
                      textform::Float(r.value), unit, " (阈值 ", textform::Float(threshold), unit, ")");
}

std::string Summary(const Snapshot& s, const Changes& c, const std::string& url, const Markup& m) {
  std::string out = m.bold(Title(s));
  absl::StrAppend(&out, "\n共 ", s.counts.total, " 项 · 正常 ", s.counts.normal, " · 警告 ", s.counts.warning,
                  " · 严重 ", s.counts.critical);
  for (const std::string_view want : {"critical", "warning"}) {
    for (const Group& g : s.groups) {
      for (const Metric& mt : g.metrics) {
        for (const Row& r : mt.rows) {
          if (r.status != want) continue;
          absl::StrAppend(&out, "\n- ", report::GetStatusText(r.status), " ", RowLine(g.type, mt.name, r, mt.unit, mt.threshold));
        }
      }
    }
  }
  if (c.has_previous && !c.empty()) {
    absl::StrAppend(&out, "\n", m.bold("与上次报告相比"));
    for (const ChangedRow& r : c.alerting) {
      absl::StrAppend(&out, "\n- 新", report::GetStatusText(r.now), " ", RowLine(r.group, r.metric, r.row, r.unit, r.threshold));
    }
    for (const ChangedRow& r : c.recovered) {
      absl::StrAppend(&out, "\n- 已恢复 ", RowLine(r.group, r.metric, r.row, r.unit, r.threshold));
    }
    for (const MetricRef& f : c.newly_failing) absl::StrAppend(&out, "\n- 检查失败 ", f.group, " / ", f.metric);
    for (const MetricRef& f : c.newly_working) absl::StrAppend(&out, "\n- 检查恢复 ", f.group, " / ", f.metric);
  }
  if (!url.empty()) absl::StrAppend(&out, "\n", m.link("查看报告", url));
  return out;
}

const Markup kMarkdown = {
    [](const std::string& t) { return absl::StrCat("**", t, "**"); },
    [](const std::string& text, const std::string& url) { return absl::StrCat("[", text, "](", url, ")"); },
};
const Markup kMrkdwn = {
    [](const std::string& t) { return absl::StrCat("*", t, "*"); },
    [](const std::string& text, const std::string& url) { return absl::StrCat("<", url, "|", text, ">"); },
};
const Markup kPlain = {
    [](const std::string& t) { return std::string(t); },
    [](const std::string& text, const std::string& url) { return absl::StrCat(text, ": ", url); },
};

}  // namespace

std::string PlainSummary(const Snapshot& s, const Changes& changes, const std::string& url) {
  return Summary(s, changes, url, kPlain);
}

tmpl::Value MessageValue(const Snapshot& s, const Changes& changes, const std::string& url) {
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
  for (const std::string_view want : {"critical", "warning"}) {
    for (const Group& g : s.groups) {
      for (const Metric& m : g.metrics) {
        for (const Row& r : m.rows) {
          if (r.status == want) alerts.push_back(RowValue(g.type, m.name, m.unit, m.threshold, r, r.status, ""));
        }
      }
    }
  }
  return Value::MakeRecord({
      {"Project", Value::Text(s.project)},
      {"Title", Value::Text(Title(s))},
      {"Generated", Value::Time(s.generated, absl::LocalTimeZone())},
      {"File", Value::Text(s.file)},
      {"URL", Value::Text(url)},
      {"Text", Value::Text(Summary(s, changes, url, kPlain))},
      {"Markdown", Value::Text(Summary(s, changes, url, kMarkdown))},
      {"Mrkdwn", Value::Text(Summary(s, changes, url, kMrkdwn))},
      {"Counts", Value::MakeRecord({
                     {"Total", Value::Int(s.counts.total)},
                     {"Normal", Value::Int(s.counts.normal)},
                     {"Warning", Value::Int(s.counts.warning)},
                     {"Critical", Value::Int(s.counts.critical)},
                 })},
      {"Groups", Value::MakeList(std::move(groups))},
      {"Alerts", Value::MakeList(std::move(alerts))},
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

absl::StatusOr<std::string> RenderWebhookBody(const config::WebhookConfig& hook, const Snapshot& s,
                                              const Changes& changes, const std::string& url) {
  if (hook.BodyTemplate.empty()) return WebhookBody(s, changes, url);
  const std::string& path = hook.BodyTemplate;
  tmpl::Template t(path.substr(path.rfind('/') + 1));
  t.TextMode();
  if (absl::Status st = t.ParseFile(path); !st.ok()) return errors::Annotate(st, "body template");
  std::string out;
  if (absl::Status st = t.Execute(&out, MessageValue(s, changes, url)); !st.ok()) {
    return errors::Annotate(st, "body template");
  }
  return out;
}

}  // namespace delivery
