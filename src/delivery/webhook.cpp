#include "delivery/webhook.h"

#include <curl/curl.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "base/url/url.h"

namespace delivery {

absl::StatusOr<std::string> WebhookURL(const config::WebhookConfig& hook) {
  if (hook.URLFile.empty()) return hook.URL;
  std::ifstream in(hook.URLFile);
  if (!in) return absl::NotFoundError(absl::StrFormat("reading url_file %s: cannot be opened", hook.URLFile));
  std::string line;
  std::getline(in, line);
  std::string url(absl::StripAsciiWhitespace(line));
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
  if (!hook.URLFile.empty()) return absl::StrCat("(url_file ", hook.URLFile, ")");
  return RedactURL(hook.URL);
}

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

absl::Status PostJSON(const std::string& target, const std::string& body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return absl::InternalError("connection: cannot make a client");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // curl's own texts, not its error buffer, which may repeat the URL.
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return absl::UnavailableError(absl::StrCat("TLS: ", curl_easy_strerror(rc)));
    default:
      return absl::UnavailableError(absl::StrCat("connection: ", curl_easy_strerror(rc)));
  }
  if (status < 200 || status > 299) return absl::UnavailableError(absl::StrFormat("HTTP %d", status));
  return absl::OkStatus();
}

}  // namespace delivery
