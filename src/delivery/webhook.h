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

// The generic body, or the file `hook.body_template` (relative to the
// working directory), read anew, rendered in text mode with MessageValue.
// Template errors read "body template: ...".
absl::StatusOr<std::string> RenderWebhookBody(const config::WebhookConfig& hook, const Snapshot& s, const Changes& changes, const std::string& url);

// What a body template sees (field names as in the generic body, upper
// camel case): Project, Title, Generated (time), File, URL, the whole
// summary as Text (plain), Markdown (WeCom, DingTalk, Feishu) and Mrkdwn
// (Slack, Mattermost), Counts {Total,
// Normal, Warning, Critical}, Groups [{Type, Total, Warning, Critical,
// FailedChecks}], Alerts [row], Changes {HasPrevious, PreviousFile,
// Alerting [row], Recovered [row], NewlyFailing [{Group, Metric}],
// NewlyWorking [...]}. A row: Group, Metric, Labels (text "alias=value,
// ..."), LabelMap (alias → value), Value (number), ValueText (its text form),
// Unit, Threshold, Status, StatusText, Previous.
// The summary as plain text: title, counts, alert rows, changes, link.
std::string PlainSummary(const Snapshot& s, const Changes& changes, const std::string& url);

tmpl::Value MessageValue(const Snapshot& s, const Changes& changes, const std::string& url);

// POSTs `body` as application/json. Only http and https; 30 s in all.
// With `http` (the receiver's http_config), its credentials, TLS, proxy and
// redirect settings apply. Errors name the reason ("connection: ...",
// "TLS: ...", "HTTP 500") and never the URL's path or query.
absl::Status PostJSON(const std::string& target, const std::string& body,
                      const std::optional<config::HTTPClientConfig>& http = std::nullopt);

}  // namespace delivery

#endif  // PROMSPECT_DELIVERY_WEBHOOK_H_
