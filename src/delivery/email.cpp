/*
 * Builds the HTML body of a report mail, wraps it with a plain-text version and the attachments
 * into one MIME message, and hands that to the SMTP client. EmailHTML only reads the snapshot and
 * the changes and appends to one string from top to bottom, so the order of its blocks is the
 * order on screen. BuildMessage knows nothing of reports: it takes the finished texts,
 * base64-encodes each body and nests them between random boundaries. SendMail turns the mail
 * configuration into client options and reads the password at that moment. The random generator
 * behind the boundaries is the one piece of state shared between calls, and a mutex guards it.
 */
#include "delivery/email.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/httpclient/httpclient.h"
#include "base/textform/textform.h"
#include "delivery/message.h"
#include "report/report.h"

namespace delivery {

namespace {

// Quotes are replaced as well as angle brackets and ampersands because the result also goes into
// double-quoted attributes, such as the href of the report link. Bytes of multi-byte UTF-8
// characters match no case and pass through unchanged.
void Esc(std::string* out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '&': out->append("&amp;"); break;
      case '"': out->append("&#34;"); break;
      case '\'': out->append("&#39;"); break;
      default: out->push_back(c);
    }
  }
}

std::string E(std::string_view s) {
  std::string out;
  Esc(&out, s);
  return out;
}

// On a phone (390 px) a table may not grow past the screen, where a mail
// client would cut its last columns, the status among them: long cells
// wrap anywhere instead.
constexpr char kTable[] = "border-collapse:collapse;font-size:13px;margin:8px 0 16px 0;max-width:100%";
constexpr char kTh[] = "border:1px solid #d0d7de;padding:4px 8px;background:#f6f8fa;text-align:left";
constexpr char kTd[] = "border:1px solid #d0d7de;padding:4px 8px";
// Names and labels, which may break anywhere; values and status, which may not.
constexpr char kTdText[] = "border:1px solid #d0d7de;padding:4px 8px;overflow-wrap:anywhere;word-break:break-word";
constexpr char kTdKeep[] = "border:1px solid #d0d7de;padding:4px 8px;white-space:nowrap";

// Any status other than the two alerting ones, an empty one included, gets the green of a normal
// row.
std::string StatusColor(std::string_view status) {
  if (status == "critical") return "#cf222e";
  if (status == "warning") return "#bf8700";
  return "#1a7f37";
}

// The alias stands in for the label name when there is one: name "instance" with alias "host" and
// value "a1" gives "host=a1". The result is not escaped, so callers pass it through E.
std::string LabelsText(const Row& r) {
  std::vector<std::string> shown;
  for (const Label& l : r.labels) shown.push_back(absl::StrCat(l.alias.empty() ? l.name : l.alias, "=", l.value));
  return absl::StrJoin(shown, ", ");
}

// Writes one complete row of six cells in the column order of RowHeader. The output must end in
// exactly "</td></tr>": the table of changes in EmailHTML cuts the last five bytes to add a
// seventh cell. An empty status is shown as "-".
void RowCells(std::string* out, const std::string& group, const std::string& metric, const Row& r,
              const std::string& unit, const std::string& threshold_text, const std::string& status) {
  absl::StrAppend(out, "<tr><td style=\"", kTdText, "\">", E(group), "</td><td style=\"", kTdText, "\">", E(metric),
                  "</td><td style=\"", kTdText, "\">", E(LabelsText(r)), "</td><td style=\"", kTdKeep, "\">",
                  E(ValueText(r, unit)), "</td><td style=\"", kTdKeep, "\">", E(threshold_text),
                  "</td><td style=\"", kTdKeep, ";color:", StatusColor(status), ";font-weight:bold\">",
                  E(status.empty() ? "-" : report::GetStatusText(status)), "</td></tr>");
}

// The row count is written even without a URL; only the link depends on it. This is a paragraph,
// so it has to come after the table is closed.
void MoreRows(std::string* out, int64_t omitted, const std::string& url) {
  absl::StrAppend(out, "<p style=\"margin:0 0 12px 0\">还有 ", omitted, " 条");
  if (!url.empty()) absl::StrAppend(out, " <a href=\"", E(url), "\" style=\"color:#0969da\">查看完整报告</a>");
  out->append("</p>");
}

// Leaves the table open: the caller appends the rows and then "</table>". With `previous` set
// there is a seventh column, and each row then needs the extra cell.
void RowHeader(std::string* out, bool previous = false) {
  absl::StrAppend(out, "<table style=\"", kTable, "\"><tr>");
  for (const char* h : {"分组", "指标", "标签", "值", "阈值", "状态"}) absl::StrAppend(out, "<th style=\"", kTh, "\">", h, "</th>");
  if (previous) absl::StrAppend(out, "<th style=\"", kTh, "\">上次</th>");
  out->append("</tr>");
}

}  // namespace

std::string EmailHTML(const Snapshot& s, const Changes& c, const std::string& url, int64_t max_rows) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
      "<body style=\"font-family:Arial,'Microsoft YaHei',sans-serif;color:#1f2328;margin:0;padding:16px\">";
  const std::vector<IncompleteRef> incomplete = IncompleteChecks(s);
  // When every check failed, IncompleteChecks lists each of them, so its size is also the number
  // of configured checks that the sentence calls "all".
  if (AllFailed(s)) {
    absl::StrAppend(&out, "<p style=\"margin:0 0 8px 0;color:#cf222e;font-weight:bold\">全部 ", incomplete.size(),
                    " 项检查均未完成，本报告不含任何检查结果</p>");
  }
  absl::StrAppend(&out, "<h2 style=\"font-size:18px;margin:0 0 8px 0\">", E(Title(s)), "</h2>");
  absl::StrAppend(&out, "<p style=\"margin:0 0 12px 0\">共 ", s.counts.total, " 项 · 正常 ", s.counts.normal,
                  " · <span style=\"color:#bf8700\">警告 ", s.counts.warning,
                  "</span> · <span style=\"color:#cf222e\">严重 ", s.counts.critical, "</span></p>");
  if (!url.empty()) {
    absl::StrAppend(&out, "<p style=\"margin:0 0 12px 0\"><a href=\"", E(url), "\" style=\"color:#0969da\">查看完整报告</a></p>");
  }
  // Overview: the counts only, so that it fits a phone's width; the
  // values are on the page.
  absl::StrAppend(&out, "<h3 style=\"font-size:15px;margin:12px 0 4px 0\">概览</h3><table style=\"", kTable, "\"><tr>");
  for (const char* h : {"分组", "总数", "警告", "严重", "检查失败"}) {
    absl::StrAppend(&out, "<th style=\"", kTh, "\">", h, "</th>");
  }
  out += "</tr>";
  for (const Group& g : s.groups) {
    // Counts only checks marked failed. A check that has rows and also a reason is not counted
    // here but does appear in the list of incomplete checks below, so the two numbers may differ.
    int64_t failed = 0;
    for (const Metric& m : g.metrics) failed += m.failed ? 1 : 0;
    absl::StrAppend(&out, "<tr><td style=\"", kTdText, "\">", E(g.type), "</td><td style=\"", kTd, "\">",
                    g.stats.TotalCount, "</td><td style=\"", kTd, "\">", g.stats.WarningCount, "</td><td style=\"",
                    kTd, "\">", g.stats.CriticalCount, "</td><td style=\"", kTd, "\">", failed, "</td></tr>");
  }
  out += "</table>";
  // Checks that did not run, before anything that looks like a result.
  if (!incomplete.empty()) {
    absl::StrAppend(&out, "<h3 style=\"font-size:15px;margin:12px 0 4px 0;color:#cf222e\">未完成的检查（",
                    incomplete.size(), "）</h3><table style=\"", kTable, "\"><tr>");
    for (const char* h : {"分组", "指标", "原因"}) absl::StrAppend(&out, "<th style=\"", kTh, "\">", h, "</th>");
    out += "</tr>";
    // A limit of 0 or less means no limit. With 25 incomplete checks and max_rows 20, 20 rows are
    // shown and MoreRows reports 5; the heading still gives 25.
    const size_t shown = max_rows > 0 ? std::min<size_t>(incomplete.size(), max_rows) : incomplete.size();
    for (size_t i = 0; i < shown; ++i) {
      absl::StrAppend(&out, "<tr><td style=\"", kTdText, "\">", E(incomplete[i].group), "</td><td style=\"", kTdText,
                      "\">", E(incomplete[i].metric), "</td><td style=\"", kTdText, ";color:#cf222e\">", E(incomplete[i].reason),
                      "</td></tr>");
    }
    out += "</table>";
    if (shown < incomplete.size()) MoreRows(&out, incomplete.size() - shown, url);
  }
  // Series gone since the last report, beside the checks that could not run.
  if (!s.vanished.empty()) {
    absl::StrAppend(&out, "<h3 style=\"font-size:15px;margin:12px 0 4px 0;color:#bf8700\">消失的序列（",
                    s.vanished.size(), "）</h3><table style=\"", kTable, "\"><tr>");
    for (const char* h : {"分组", "指标", "标签", "最后的值", "最后出现"}) {
      absl::StrAppend(&out, "<th style=\"", kTh, "\">", h, "</th>");
    }
    out += "</tr>";
    const size_t shown = max_rows > 0 ? std::min<size_t>(s.vanished.size(), max_rows) : s.vanished.size();
    for (size_t i = 0; i < shown; ++i) {
      const VanishedRow& v = s.vanished[i];
      // The value is the last one seen, formatted with the unit stored in the vanished row itself,
      // since its check may no longer be in the configuration.
      absl::StrAppend(&out, "<tr><td style=\"", kTdText, "\">", E(v.group), "</td><td style=\"", kTdText, "\">",
                      E(v.metric), "</td><td style=\"", kTdText, "\">", E(LabelsText(v.row)), "</td><td style=\"",
                      kTdKeep, "\">", E(ValueText(v.row, v.unit)), "</td><td style=\"", kTdKeep, "\">",
                      E(absl::FormatTime("%m-%d %H:%M", v.last_seen, absl::LocalTimeZone())), "</td></tr>");
    }
    out += "</table>";
    if (shown < s.vanished.size()) MoreRows(&out, s.vanished.size() - shown, url);
  }
  // Alerts.
  std::string rows;
  int64_t omitted = 0;
  // The lines hold pointers into `s`, which outlives the loop. The rows are collected in a
  // separate string first, so that the code below can choose between a table and the "none"
  // sentence.
  for (const internal::AlertLine& a : internal::PickAlerts(s, max_rows, &omitted)) {
    RowCells(&rows, a.group->type, a.metric->name, *a.row, a.metric->unit, ThresholdTextOf(*a.metric), a.row->status);
  }
  absl::StrAppend(&out, "<h3 style=\"font-size:15px;margin:12px 0 4px 0\">严重与警告</h3>");
  if (rows.empty()) {
    // With no check completed, an empty list of alerts is no good news, so the sentence says that
    // nothing was completed.
    out += AllFailed(s) ? "<p style=\"margin:0 0 12px 0\">无（没有检查完成）</p>" : "<p style=\"margin:0 0 12px 0\">无</p>";
  } else {
    RowHeader(&out);
    absl::StrAppend(&out, rows, "</table>");
    if (omitted > 0) MoreRows(&out, omitted, url);
  }
  // Changes.
  if (c.has_previous) {
    absl::StrAppend(&out, "<h3 style=\"font-size:15px;margin:12px 0 4px 0\">与上次报告相比（", E(c.previous_file), "）</h3>");
    if (c.empty()) out += "<p style=\"margin:0 0 12px 0\">无变化</p>";
    if (!c.alerting.empty() || !c.recovered.empty()) {
      RowHeader(&out, true);
      int64_t changes_omitted = 0;
      // The limit applies to each list separately, while the omitted rows are added up for one
      // note. With max_rows 20, 30 alerting and 25 recovered rows give a table of 40 rows and a
      // note of 15.
      for (const auto* list : {&c.alerting, &c.recovered}) {
        int64_t list_omitted = 0;
        for (const ChangedRow* r : internal::PickChanged(*list, max_rows, &list_omitted)) {
          RowCells(&out, r->group, r->metric, r->row, r->unit, r->threshold_text, r->now);
          // "</tr>" is five characters; removing them lets the next append add the seventh cell
          // and close the row again.
          out.resize(out.size() - 5);  // reopen the row for the previous status
          absl::StrAppend(&out, "<td style=\"", kTd, "\">",
                          E(r->before.empty() ? "-" : report::GetStatusText(r->before)), "</td></tr>");
        }
        changes_omitted += list_omitted;
      }
      out += "</table>";
      if (changes_omitted > 0) MoreRows(&out, changes_omitted, url);
    }
    // Checks that began to fail or to work again are listed in full; max_rows does not apply to
    // them.
    for (const MetricRef& m : c.newly_failing) {
      absl::StrAppend(&out, "<p style=\"margin:0 0 4px 0;color:#cf222e\">检查失败: ", E(m.group), " / ", E(m.metric), "</p>");
    }
    for (const MetricRef& m : c.newly_working) {
      absl::StrAppend(&out, "<p style=\"margin:0 0 4px 0;color:#1a7f37\">检查恢复: ", E(m.group), " / ", E(m.metric), "</p>");
    }
  }
  out += "</body></html>\n";
  return out;
}

namespace {

// MIME allows at most 76 characters on a base64 line. 100 bytes become 136 characters, hence lines
// of 76 and 60. The last line gets its CRLF too, so the boundary that follows starts on a line of
// its own.
std::string Base64Lines(const std::string& bytes) {
  std::string b64;
  absl::Base64Escape(bytes, &b64);
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) absl::StrAppend(&out, b64.substr(i, 76), "\r\n");
  return out;
}

std::string EncodedWord(const std::string& text) {
  // Encoded words are at most 75 characters: split on whole UTF-8 characters.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // 39 bytes are a multiple of 3, so a full piece encodes to 52 characters without padding; with
    // the 12 characters of framing a word has 64. If the cut would fall inside a character, the
    // end moves back to its first byte: four-byte characters give pieces of 36 bytes.
    size_t end = std::min(text.size(), i + 39);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // A CRLF and a space fold the header. Mail readers drop white space between adjacent encoded
    // words, so the pieces join without a gap.
    if (!out.empty()) out += "\r\n ";
    absl::StrAppend(&out, "=?UTF-8?B?", absl::Base64Escape(text.substr(i, end - i)), "?=");
    i = end;
  }
  return out;
}

// The underscores cannot occur in base64 text, so no encoded body can contain a boundary. The
// generator is seeded once per process and is not thread-safe, hence the lock around each draw.
std::string Boundary() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return absl::StrFormat("=_promspect_%016x", rng());
}

}  // namespace

std::string BuildMessage(const config::EmailConfig& mail, const std::string& subject, const std::string& text,
                         const std::string& html, const std::vector<Attachment>& attachments, absl::Time date) {
  // The two levels need different boundaries, or a reader would take the end of the inner part for
  // the end of the message.
  const std::string mixed = Boundary(), alt = Boundary();
  std::string m;
  // Message-ID reuses Boundary for its random part: the prefix "=_promspect_" has 12 characters,
  // so substr(12) leaves the 16 hex digits. The empty line after the last header ends the header
  // block.
  absl::StrAppend(&m, "From: ", mail.From, "\r\n", "To: ", absl::StrJoin(mail.To, ", "), "\r\n",
                  "Subject: ", EncodedWord(subject), "\r\n",
                  "Date: ", absl::FormatTime("%a, %d %b %Y %H:%M:%S %z", date, absl::LocalTimeZone()), "\r\n",
                  "Message-ID: <", Boundary().substr(12), ".", absl::ToUnixSeconds(date), "@promspect>\r\n",
                  "MIME-Version: 1.0\r\n",
                  "Content-Type: multipart/mixed; boundary=\"", mixed, "\"\r\n\r\n");
  absl::StrAppend(&m, "--", mixed, "\r\nContent-Type: multipart/alternative; boundary=\"", alt, "\"\r\n\r\n");
  // Plain text comes before HTML because the parts of multipart/alternative go from the simplest
  // to the preferred one, and clients show the last they can display.
  absl::StrAppend(&m, "--", alt, "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                  Base64Lines(text));
  absl::StrAppend(&m, "--", alt, "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                  Base64Lines(html));
  // The trailing "--" closes the inner part; attachments must come after it, or they would count
  // as further alternatives of the text.
  absl::StrAppend(&m, "--", alt, "--\r\n");
  for (const Attachment& a : attachments) {
    // Report file names are ASCII (report::Published).
    absl::StrAppend(&m, "--", mixed, "\r\nContent-Type: ", a.content_type, "; name=\"", a.name,
                    "\"\r\nContent-Disposition: attachment; filename=\"", a.name,
                    "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n", Base64Lines(a.bytes));
  }
  absl::StrAppend(&m, "--", mixed, "--\r\n");
  return m;
}

std::string DescribeMail(const config::EmailConfig& mail) {
  return absl::StrCat("to ", absl::StrJoin(mail.To, ", "), " via ", mail.Smarthost);
}

absl::Status SendMail(const config::EmailConfig& mail, const std::string& message) {
  httpclient::MailOptions options;
  options.smarthost = mail.Smarthost;
  options.from = mail.From;
  options.to = mail.To;
  options.username = mail.AuthUsername;
  // Without a configured file the password stays as the options have it by default. Reading on
  // every call means a changed file takes effect with the next mail.
  if (!mail.AuthPasswordFile.empty()) {
    absl::StatusOr<std::string> password = fsutil::ReadFile(mail.AuthPasswordFile);
    if (!password.ok()) return errors::Annotate(password.status(), "reading auth_password_file");
    options.password = *std::move(password);
    // Editors usually end a file with a line break, which is not part of the password: "abc\r\n"
    // becomes "abc". Spaces are kept.
    while (!options.password.empty() && (options.password.back() == '\n' || options.password.back() == '\r')) {
      options.password.pop_back();
    }
  }
  options.require_tls = mail.RequireTLS;
  options.ca_file = mail.TLSConfig.CAFile;
  options.insecure_skip_verify = mail.TLSConfig.InsecureSkipVerify;
  return httpclient::SendMail(options, message);
}

}  // namespace delivery
