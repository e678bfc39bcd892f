#ifndef PROMSPECT_DELIVERY_WEBHOOK_H_
#define PROMSPECT_DELIVERY_WEBHOOK_H_

// Webhook receivers: their URL, how it is shown in the log, the body sent to
// them, and one POST.

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/tmpl/tmpl.h"
#include "config/config.h"
#include "delivery/delivery.h"

namespace delivery {

// `url`, or the first line of `url_file` read now, blanks around it removed.
// Errors read "reading url_file <path>: <why>" and never show the URL.
absl::StatusOr<std::string> WebhookURL(const config::WebhookConfig& hook);

// Scheme, host and port only: a path or query, where chat services keep the
// token, is shown as "/…". Unparsable text shows as "(invalid url)".
std::string RedactURL(std::string_view address);
// The receiver as the log names it before its URL is known.
std::string RedactedHook(const config::WebhookConfig& hook);

// The generic body, or the file `hook.body_template` (a relative one is
// under the configuration's directory: config::ReadConfig resolves it), read
// anew, rendered in text mode with MessageValue.
// Template errors read "body template: ...".
// Body templates have, besides the built-ins, the functions "markdown" and
// "mrkdwn" (one text made inert for that chat format, see .Markdown) and
// "markdownMessage" and "mrkdwnMessage" (the summary in that format within
// the byte limit given, 0 for none), which the shipped templates use.
absl::StatusOr<std::string> RenderWebhookBody(const config::WebhookConfig& hook, const Snapshot& s,
                                              const Changes& changes, const std::string& url,
                                              int64_t max_rows = kDefaultMaxRows);

// Reads and parses the body template at `path` as RenderWebhookBody does,
// without rendering it: "body template: open ...: no such file or
// directory", "body template: template: slack.json:3: ...".
absl::Status CheckBodyTemplate(const std::string& path);

// What a body template sees (field names as in the generic body, upper
// camel case): Project, Title, Generated (time), File, URL, the whole
// summary as Text (plain), Markdown (WeCom, DingTalk, Feishu; at most
// kMarkdownLimit bytes) and Mrkdwn (Slack, Mattermost; at most
// kMrkdwnLimit bytes), Counts {Total, Normal, Warning, Critical}, Groups
// [{Type, Total, Warning, Critical, FailedChecks}], Incomplete [{Group,
// Metric, Reason}], AllFailed, Alerts [row], Changes {HasPrevious,
// PreviousFile, Alerting [row], Recovered [row], NewlyFailing [{Group,
// Metric}], NewlyWorking [...]}. A row: Group, Metric, Labels (text
// "alias=value, ..."), LabelMap (alias → value), Value (number), ValueText
// (as the page shows it, "88.28 %"), Unit, Threshold, ThresholdText
// ("> 85 %"), Status, StatusText, Previous. Only the summaries are bounded
// by max_rows; the lists hold every row.
//
// The summaries: an all-failed line first when no check ran, title,
// counts, the incomplete checks with their reasons, the critical and
// warning rows, the changes (each list at most max_rows, worst first when
// cut, then "还有 N 条"), link. Outside text is made inert for the format;
// over `limit` bytes (0: none) rows are dropped from the end with a note.
std::string PlainSummary(const Snapshot& s, const Changes& changes, const std::string& url,
                         int64_t max_rows = kDefaultMaxRows);
std::string MarkdownSummary(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows,
                            size_t limit);
std::string MrkdwnSummary(const Snapshot& s, const Changes& changes, const std::string& url, int64_t max_rows,
                          size_t limit);

// WeCom and DingTalk refuse markdown content over 4,096 bytes; Slack cuts
// text at 40,000 characters.
constexpr size_t kMarkdownLimit = 4096;
constexpr size_t kMrkdwnLimit = 40000;

tmpl::Value MessageValue(const Snapshot& s, const Changes& changes, const std::string& url,
                         int64_t max_rows = kDefaultMaxRows);

// POSTs `body` as application/json. Only http and https; 30 s in all.
// With `http` (the receiver's http_config), its credentials, TLS, proxy and
// redirect settings apply. Errors name the reason ("connection: ...",
// "TLS: ...", "HTTP 500") and never the URL's path or query.
absl::Status PostJSON(const std::string& target, const std::string& body,
                      const std::optional<config::HTTPClientConfig>& http = std::nullopt);

}  // namespace delivery

#endif  // PROMSPECT_DELIVERY_WEBHOOK_H_
