/*
 * Turns a webhook's configuration into a target address, a log-ready form of it, and one JSON
 * POST. WebhookURL yields the full address PostJSON takes as its target, while RedactURL and
 * RedactedHook yield display text only. PostJSON sends once and folds the outcome into a status,
 * so repeating is up to the caller.
 */
#include "delivery/webhook.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "base/cancel/cancel.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/httpclient/httpclient.h"
#include "base/url/url.h"

namespace delivery {

absl::StatusOr<std::string> WebhookURL(const config::WebhookConfig& hook) {
  if (hook.URLFile.empty()) return hook.URL;
  absl::StatusOr<std::string> text = fsutil::ReadFile(hook.URLFile);
  if (!text.ok()) return errors::Annotate(text.status(), "reading url_file");
  absl::string_view first = *text;
  // Without a newline, find gives npos and substr keeps the whole text. The strip below also drops
  // the carriage return of a CRLF file.
  first = first.substr(0, first.find('\n'));
  std::string url(absl::StripAsciiWhitespace(first));
  if (url.empty()) return absl::InvalidArgumentError(absl::StrFormat("reading url_file %s: empty", hook.URLFile));
  return url;
}

std::string RedactURL(std::string_view address) {
  absl::StatusOr<url::URL> u = url::Parse(address);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) return "(invalid url)";
  std::string shown = absl::StrCat(u->scheme, "://", u->host);
  if (!u->path.empty() && u->path != "/") {
    absl::StrAppend(&shown, "/…");
  } else if (!u->raw_query.empty()) {
    absl::StrAppend(&shown, "/?…");
  }
  return shown;
}

std::string RedactedHook(const config::WebhookConfig& hook) {
  // Names the file without reading it, so this works even when the file is missing.
  if (!hook.URLFile.empty()) return absl::StrCat("(url_file ", hook.URLFile, ")");
  return RedactURL(hook.URL);
}

absl::Status PostJSON(const std::string& target, const std::string& body,
                      const std::optional<config::HTTPClientConfig>& http) {
  absl::StatusOr<url::URL> u = url::Parse(target);
  // The parser's own message is dropped, so it cannot carry parts of the address into the error.
  if (!u.ok()) return absl::InvalidArgumentError("connection: the URL does not parse");
  httpclient::Options options;
  options.connect_timeout = absl::Seconds(10);
  options.timeout = absl::Seconds(30);
  options.timeout_key = "webhook";
  options.follow_redirects = false;
  options.http = http;
  const httpclient::Client client(options);
  httpclient::Outcome out = client.Send("POST", *u, body, "application/json");
  switch (out.failure) {
    case httpclient::Failure::kNone:
      break;
    case httpclient::Failure::kTLS:
      return absl::UnavailableError(absl::StrCat("TLS: ", out.cause));
    case httpclient::Failure::kCancelled:
      // Kept apart from the Unavailable errors so that callers can tell a cancelled send from a
      // failed one.
      return cancel::CancelledError();
    default:
      return absl::UnavailableError(absl::StrCat("connection: ", out.cause));
  }
  const int status = out.response.status_code;
  // 204 passes; a 302 that gets this far is an error.
  if (status < 200 || status > 299) return absl::UnavailableError(absl::StrFormat("HTTP %d", status));
  return absl::OkStatus();
}

}  // namespace delivery
