#include "base/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/cancel/cancel.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/textform/textform.h"

namespace httpclient {
namespace {

// Idle handles kept beyond this many are closed with their connections.
constexpr size_t kMaxIdleHandles = 16;

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ShareCleanup {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

void GlobalInit() {
  static std::once_flag once;
  // Never paired with curl_global_cleanup: handles may live until exit.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool IsLoopback(std::string_view host) {
  if (errors::EqualsIgnoreCase(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// "Post", "Get": the method as transport errors name it.
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Tracks one exchange for the TLS handshake limit, which applies only when
// the exchange opened a connection of its own. libcurl reports neither the
// TCP connect nor the handshake until both are done, so the connect is seen
// on the socket itself.
struct Exchange {
  CURL* handle = nullptr;
  bool https = false;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  bool tls_timed_out = false;
  std::chrono::microseconds tls_limit{0};
  bool cancelled = false;

  bool Handshaking() {
    if (!https || socket == CURL_SOCKET_BAD) return false;
    curl_off_t handshaken_us = 0;
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
    if (handshaken_us != 0) return false;
    if (!connected_at) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
      connected_at = std::chrono::steady_clock::now();
    }
    return true;
  }
};

int OnSocket(void* user, curl_socket_t socket, curlsocktype) {
  auto* x = static_cast<Exchange*>(user);
  x->socket = socket;
  x->connected_at.reset();
  return CURL_SOCKOPT_OK;
}

// libcurl calls this at least once a second while an exchange waits, which
// bounds how long a cancelled exchange goes on.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (cancel::Cancelled()) {
    x->cancelled = true;
    return 1;  // abort the exchange
  }
  if (!x->Handshaking()) return 0;
  if (std::chrono::steady_clock::now() - *x->connected_at > x->tls_limit) {
    x->tls_timed_out = true;
    return 1;  // abort the exchange
  }
  return 0;
}

// The whole-exchange limit, or nullopt for none.
std::optional<absl::Duration> ExchangeLimit(const Options& options) {
  if (options.timeout <= absl::ZeroDuration() || options.timeout == absl::InfiniteDuration()) {
    return std::nullopt;
  }
  return options.timeout;
}

// Milliseconds for libcurl, rounded up: a limit below 1ms must not become 0,
// which libcurl reads as no limit.
long CeilMilliseconds(absl::Duration d) {
  return static_cast<long>(absl::ToInt64Milliseconds(absl::Ceil(d, absl::Milliseconds(1))));
}

// What one exchange needs of the http_config, its files read afresh: a
// rotated password, token or certificate takes effect at the next exchange.
// Lives until the exchange ends; libcurl copies what it keeps.
struct Secured {
  bool basic_auth = false;
  std::string username;
  std::string password;
  std::vector<std::string> header_lines;
  std::string ca;  // PEM; empty: the system's trust store
  std::string cert;
  std::string key;
  HeaderList connect_to;  // the server_name in place of the address's host
  std::string wire_host;
};

// A file's content, trimmed of surrounding blanks and line ends as Prometheus
// trims secret files. Errors name the key and the path, never the content.
absl::StatusOr<std::string> ReadFileOf(std::string_view key, const std::string& path, bool trim) {
  absl::StatusOr<std::string> text = fsutil::ReadFile(path);
  if (!text.ok()) return errors::Annotate(text.status(), absl::StrFormat("reading %s", key));
  if (trim) {
    const size_t begin = text->find_first_not_of(" \t\r\n");
    const size_t end = text->find_last_not_of(" \t\r\n");
    *text = begin == std::string::npos ? "" : text->substr(begin, end - begin + 1);
  }
  return text;
}

// A header value read from a file must stay one header.
absl::StatusOr<std::string> ReadHeaderFile(std::string_view key, const std::string& path) {
  absl::StatusOr<std::string> text = ReadFileOf(key, path, true);
  if (text.ok() && text->find_first_of("\r\n") != std::string::npos) {
    return absl::InvalidArgumentError(absl::StrFormat("%s %s: holds more than one line", key, textform::Quote(path)));
  }
  return text;
}

absl::StatusOr<Secured> Secure(const HTTPClientConfig& c, const url::URL& u) {
  Secured out;
  if (const auto& basic = c.BasicAuth) {
    out.basic_auth = true;
    out.username = basic->Username;
    out.password = basic->Password;
    if (!basic->PasswordFile.empty()) {
      absl::StatusOr<std::string> pw = ReadFileOf("basic_auth.password_file", basic->PasswordFile, true);
      if (!pw.ok()) return pw.status();
      out.password = *std::move(pw);
    }
  } else if (const auto& auth = c.Authorization) {
    std::string credentials = auth->Credentials;
    if (!auth->CredentialsFile.empty()) {
      absl::StatusOr<std::string> file = ReadHeaderFile("authorization.credentials_file", auth->CredentialsFile);
      if (!file.ok()) return file.status();
      credentials = *std::move(file);
    }
    out.header_lines.push_back(absl::StrFormat("Authorization: %s %s", auth->Type, credentials));
  }
  for (const HTTPHeader& h : c.HTTPHeaders) {
    for (const std::string& v : h.Values) out.header_lines.push_back(absl::StrFormat("%s: %s", h.Name, v));
    for (const std::string& v : h.Secrets) out.header_lines.push_back(absl::StrFormat("%s: %s", h.Name, v));
    for (const std::string& file : h.Files) {
      absl::StatusOr<std::string> v = ReadHeaderFile(absl::StrFormat("http_headers.%s.files", h.Name), file);
      if (!v.ok()) return v.status();
      out.header_lines.push_back(absl::StrFormat("%s: %s", h.Name, *v));
    }
  }
  if (u.scheme != "https") return out;  // TLS settings concern https only
  const TLSConfig& tls = c.TLSConfig;
  struct FileField {
    std::string_view key;
    const std::string& path;
    std::string* content;
  };
  for (const FileField& f : {FileField{"tls_config.ca_file", tls.CAFile, &out.ca},
                             FileField{"tls_config.cert_file", tls.CertFile, &out.cert},
                             FileField{"tls_config.key_file", tls.KeyFile, &out.key}}) {
    if (f.path.empty()) continue;
    absl::StatusOr<std::string> content = ReadFileOf(f.key, f.path, false);
    if (!content.ok()) return content.status();
    *f.content = *std::move(content);
  }
  if (!tls.ServerName.empty()) {
    // The exchange names the server_name (SNI and the certificate's name)
    // and connects to the configured host; the Host header stays the
    // configured one, as with Prometheus.
    std::string port = u.Port();
    if (port.empty()) port = "443";
    std::string host = u.Hostname();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    out.connect_to.reset(
        curl_slist_append(nullptr, absl::StrFormat("%s:%s:%s:%s", tls.ServerName, port, host, port).c_str()));
    out.wire_host = absl::StrFormat("%s:%s", tls.ServerName, port);
    out.header_lines.push_back("Host: " + u.host);
  }
  return out;
}

long TLSVersion(std::string_view name, bool max) {
  struct Version {
    std::string_view name;
    long min, max;
  };
  static constexpr Version kVersions[] = {
      {"TLS10", CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
      {"TLS11", CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1},
      {"TLS12", CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
      {"TLS13", CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3},
  };
  for (const Version& v : kVersions) {
    if (v.name == name) return max ? v.max : v.min;
  }
  return max ? static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT) : static_cast<long>(CURL_SSLVERSION_DEFAULT);
}

void SetBlob(CURL* h, CURLoption option, const std::string& content) {
  if (content.empty()) {
    curl_easy_setopt(h, option, nullptr);
    return;
  }
  curl_blob blob{const_cast<char*>(content.data()), content.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

// A certificate problem in words an operator acts on: not trusted, expired,
// or issued for another name. Empty when the failure is not one.
std::string TLSCause(CURLcode code, CURL* h, const char* errbuf, const url::URL& u,
                     const HTTPClientConfig& c) {
  const std::string kVerify = "tls: failed to verify certificate: ";
  const std::string name = c.TLSConfig.ServerName.empty() ? u.Hostname() : c.TLSConfig.ServerName;
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = X509_V_OK;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &result);
      // libcurl checks the name itself once the chain verified, and says so
      // only in its message.
      if (std::string_view(errbuf).find("subject name") != std::string_view::npos) {
        result = X509_V_ERR_HOSTNAME_MISMATCH;
      }
      switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          return kVerify + "x509: certificate has expired or is not yet valid";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
          return kVerify +
                 "x509: certificate signed by unknown authority (not trusted: tls_config.ca_file names the CA "
                 "to trust)";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return kVerify + absl::StrFormat("x509: certificate is not valid for %s (issued for another name: "
                                           "tls_config.server_name sets the name to expect)",
                                           textform::Quote(name));
        default:
          break;
      }
      return kVerify + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      // The server's alert when it wants a client certificate, or refuses
      // the one it got. Under TLS 1.3 the alert may come after the request
      // went out, and the client then sees a reset connection instead.
      for (std::string_view alert : {"alert certificate required", "alert bad certificate", "alert unknown ca"}) {
        if (std::string_view(errbuf).find(alert) != std::string_view::npos) {
          return "remote error: tls: bad certificate (the server did not accept the client certificate, or wants "
                 "one: tls_config.cert_file and key_file)";
        }
      }
      return "";
    case CURLE_SSL_CACERT_BADFILE:
      return absl::StrFormat("tls_config.ca_file %s: no usable CA certificate in it", textform::Quote(c.TLSConfig.CAFile));
    case CURLE_SSL_CERTPROBLEM:
      return absl::StrFormat("tls_config.cert_file %s, key_file %s: the client certificate cannot be used: %s",
                             textform::Quote(c.TLSConfig.CertFile), textform::Quote(c.TLSConfig.KeyFile),
                             errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
    default:
      return "";
  }
}

bool IsTLSCode(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Client::Impl {
  Options options;
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  // One lock per kind of shared data (DNS cache, TLS sessions); declared
  // before the share, whose clean-up still takes them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  ShareHandle share;

  // Handles not in use, each with the connections it keeps open. A handle
  // serves one exchange at a time; the shared connection cache of libcurl
  // is not safe across threads, so reuse goes through this pool instead.
  mutable std::mutex mu;
  mutable std::vector<EasyHandle> idle ABSL_GUARDED_BY(mu);

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  EasyHandle Acquire() const {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    EasyHandle handle(curl_easy_init());
    CURL* h = handle.get();
    if (h == nullptr) return handle;
    if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    absl::Duration connect_timeout = options.connect_timeout;
    if (std::optional<absl::Duration> limit = ExchangeLimit(options)) {
      connect_timeout = std::min(connect_timeout, *limit);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, CeilMilliseconds(*limit));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, CeilMilliseconds(connect_timeout));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    const long keep_alive_s = std::max<long>(1, static_cast<long>(absl::ToInt64Seconds(options.keep_alive)));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keep_alive_s);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keep_alive_s);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "promspect");
    // Redirects are followed as browsers do: a POST answered with 301, 302
    // or 303 becomes a GET, one answered with 307 or 308 stays a POST.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return handle;
  }

  void Release(EasyHandle handle) const {
    CURL* h = handle.get();
    // Pointers into the finished exchange must not outlive it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
    }
  }

  std::string DialAddress(CURL* h, const url::URL& u) const {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
    std::string host = ip != nullptr && *ip != '\0' ? std::string(ip) : u.Hostname();
    std::string port_text = port > 0 ? std::to_string(port) : u.Port();
    if (port_text.empty()) port_text = u.scheme == "https" ? "443" : "80";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + port_text;
  }

  // True when the failure came from the whole-exchange limit. libcurl
  // reports the connect limit and the whole-exchange limit alike; only the
  // latter lets the exchange run for the full limit. While connecting,
  // libcurl, counting whole milliseconds, gives up as much as a millisecond
  // short of its limit, and CURLINFO_TOTAL_TIME_T then reads short of it
  // too; so `elapsed` is measured around the exchange and that millisecond
  // allowed.
  bool ExchangeTimedOut(CURLcode code, absl::Duration elapsed) const {
    std::optional<absl::Duration> limit = ExchangeLimit(options);
    if (code != CURLE_OPERATION_TIMEDOUT || !limit) return false;
    return elapsed + absl::Milliseconds(1) >= *limit;
  }

  // The cause of a failed exchange, worded like the Prometheus tooling
  // words it where the kind is clear, else libcurl's own message.
  std::string Cause(CURLcode code, Exchange& x, const char* errbuf, const url::URL& u) const {
    long os_errno = 0;
    curl_off_t connected_us = 0;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return absl::StrFormat("dial tcp: lookup %s: no such host", u.Hostname());
      case CURLE_COULDNT_CONNECT:
        curl_easy_getinfo(x.handle, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno != 0) {
          return absl::StrFormat("dial tcp %s: connect: %s", DialAddress(x.handle, u),
                                 errors::ErrnoText(static_cast<int>(os_errno)));
        }
        break;
      case CURLE_OPERATION_TIMEDOUT:
        if (x.connected_at && x.Handshaking()) return "net/http: TLS handshake timeout";
        curl_easy_getinfo(x.handle, CURLINFO_CONNECT_TIME_T, &connected_us);
        if (connected_us == 0) return absl::StrFormat("dial tcp %s: i/o timeout", DialAddress(x.handle, u));
        break;
      case CURLE_GOT_NOTHING:
        return "EOF";
      case CURLE_ABORTED_BY_CALLBACK:
        if (x.tls_timed_out) return "net/http: TLS handshake timeout";
        break;
      default:
        break;
    }
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(code);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = options;
  impl_->http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
  impl_->https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  impl_->no_proxy = EnvAny("NO_PROXY", "no_proxy");
  impl_->share.reset(curl_share_init());
  if (CURLSH* share = impl_->share.get(); share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // The handles go before the share they use.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->idle.clear();
}

Outcome Client::Send(std::string_view method, const url::URL& u, std::string_view form,
                     std::string_view content_type) const {
  auto fail = [](std::string cause, Failure failure = Failure::kSetup) {
    Outcome out;
    out.failure = failure;
    out.cause = std::move(cause);
    return out;
  };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(absl::StrFormat("unsupported protocol scheme %s", textform::Quote(u.scheme)));
  }
  if (u.host.empty()) return fail("http: no Host in request URL");
  if (cancel::Cancelled()) return fail("canceled", Failure::kCancelled);

  // Credentials travel as options, and the fragment never leaves.
  url::URL wire = u;
  wire.user.reset();
  wire.fragment.clear();
  wire.raw_fragment.clear();
  const std::optional<HTTPClientConfig>& http = impl_->options.http;
  std::optional<Secured> secured;
  if (http) {
    absl::StatusOr<Secured> s = Secure(*http, u);
    if (!s.ok()) return fail(std::string(s.status().message()));
    secured = *std::move(s);
    if (!secured->wire_host.empty()) wire.host = secured->wire_host;
  }
  const std::string wire_url = wire.String();

  EasyHandle handle = impl_->Acquire();
  CURL* h = handle.get();
  if (h == nullptr) return fail("cannot create an HTTP handle", Failure::kConnection);

  Outcome out;
  Response& response = out.response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange x;
  x.handle = h;
  x.https = u.scheme == "https";
  x.tls_limit = std::chrono::microseconds(absl::ToInt64Microseconds(impl_->options.tls_handshake_timeout));

  HeaderList headers(curl_slist_append(nullptr, "Expect:"));
  curl_easy_setopt(h, CURLOPT_URL, wire_url.c_str());
  if (method == "POST") {
    headers.reset(curl_slist_append(headers.release(), absl::StrCat("Content-Type: ", std::string(content_type)).c_str()));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (secured) {
    for (const std::string& line : secured->header_lines) {
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, (http ? http->FollowRedirects : impl_->options.follow_redirects) ? 1L : 0L);
  if (secured && secured->basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, secured->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, secured->password.c_str());
  } else if (u.user && !(http && http->Authorization)) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, u.user->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, u.user->password.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  }
  if (secured) {
    const TLSConfig& tls = http->TLSConfig;
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, secured->connect_to.get());
    SetBlob(h, CURLOPT_CAINFO_BLOB, secured->ca);
    SetBlob(h, CURLOPT_SSLCERT_BLOB, secured->cert);
    SetBlob(h, CURLOPT_SSLKEY_BLOB, secured->key);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls.InsecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls.InsecureSkipVerify ? 0L : 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, TLSVersion(tls.MinVersion, false) | TLSVersion(tls.MaxVersion, true));
  }
  // An empty proxy turns off libcurl's own reading of the environment, so
  // that the choice made here is the only one. A configured proxy_url
  // serves every host that no_proxy leaves out, loopback included.
  if (http && !http->ProxyURL.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, http->ProxyURL.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, http->NoProxy.c_str());
  } else if (http && !http->ProxyFromEnvironment) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else if (IsLoopback(u.Hostname())) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, (x.https ? impl_->https_proxy : impl_->http_proxy).c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &x);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  const auto started = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(h);
  const absl::Duration elapsed = absl::FromChrono(std::chrono::steady_clock::now() - started);
  std::string cause;
  Failure failure = Failure::kConnection;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status_code = static_cast<int>(status);
  } else if (code == CURLE_ABORTED_BY_CALLBACK && x.cancelled) {
    cause = "canceled";
    failure = Failure::kCancelled;
  } else if (impl_->ExchangeTimedOut(code, elapsed)) {
    // Names the setting, so that the log says what to raise.
    cause = absl::StrFormat("timed out after %s (%s)", absl::FormatDuration(impl_->options.timeout),
                            impl_->options.timeout_key);
    failure = Failure::kTimeout;
  } else {
    cause = TLSCause(code, h, errbuf, u, http ? *http : HTTPClientConfig{});
    if (!cause.empty() || IsTLSCode(code)) failure = Failure::kTLS;
    if (cause.empty()) cause = impl_->Cause(code, x, errbuf, u);
  }
  impl_->Release(std::move(handle));
  if (code != CURLE_OK) return fail(cause, failure);
  return out;
}

absl::StatusOr<Response> Client::Do(std::string_view method, const url::URL& u, std::string_view body,
                                    std::string_view content_type) const {
  Outcome out = Send(method, u, body, content_type);
  if (out.failure == Failure::kNone) return std::move(out.response);
  absl::StatusCode code = absl::StatusCode::kUnavailable;
  if (out.failure == Failure::kTimeout) code = absl::StatusCode::kDeadlineExceeded;
  if (out.failure == Failure::kCancelled) code = absl::StatusCode::kCancelled;
  return absl::Status(code, absl::StrFormat("%s %s: %s", Op(method), textform::Quote(u.Redacted()), out.cause));
}


// ---- SMTP -------------------------------------------------------------------

namespace {

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t ReadUpload(char* buf, size_t size, size_t n, void* arg) {
  auto* u = static_cast<Upload*>(arg);
  size_t len = std::min(size * n, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, len);
  u->pos += len;
  return len;
}

// The server's last reply line ("550 5.1.1 <x@y>: no such user"), kept from
// what libcurl shows of the conversation. Only server lines are kept: the
// client's (which carry AUTH) are never looked at.
struct Conversation {
  std::string partial;
  std::string last_reply;
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* c = static_cast<Conversation*>(user);
  c->partial.append(data, size);
  size_t end;
  while ((end = c->partial.find('\n')) != std::string::npos) {
    std::string line = c->partial.substr(0, end);
    c->partial.erase(0, end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) c->last_reply = std::move(line);
  }
  return 0;
}

int OnMailProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return cancel::Cancelled() ? 1 : 0; }

// A reply that refuses: 4xx and 5xx.
bool IsRefusal(std::string_view reply) { return !reply.empty() && (reply[0] == '4' || reply[0] == '5'); }

}  // namespace

absl::Status SendMail(const MailOptions& options, const std::string& message) {
  GlobalInit();
  if (cancel::Cancelled()) return cancel::CancelledError();
  std::string ca;
  if (!options.ca_file.empty()) {
    absl::StatusOr<std::string> pem = ReadFileOf("tls_config.ca_file", options.ca_file, false);
    if (!pem.ok()) return absl::Status(pem.status().code(), absl::StrCat("TLS: ", pem.status().message()));
    ca = *std::move(pem);
  }
  const bool implicit = options.smarthost.ends_with(":465");
  const std::string target = absl::StrCat(implicit ? "smtps://" : "smtp://", options.smarthost);
  EasyHandle handle(curl_easy_init());
  CURL* h = handle.get();
  if (h == nullptr) return absl::InternalError("connection: cannot make a client");
  HeaderList rcpt;
  for (const std::string& to : options.to) {
    rcpt.reset(curl_slist_append(rcpt.release(), absl::StrCat("<", to, ">").c_str()));
  }
  const std::string from = absl::StrCat("<", options.from, ">");
  Upload upload{&message};
  Conversation conversation;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &conversation);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnMailProgress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, CeilMilliseconds(options.timeout));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, CeilMilliseconds(options.connect_timeout));
  if (!implicit) curl_easy_setopt(h, CURLOPT_USE_SSL, options.require_tls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  SetBlob(h, CURLOPT_CAINFO_BLOB, ca);
  if (options.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!options.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, options.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options.password.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return absl::OkStatus();
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel::Cancelled()) return cancel::CancelledError();
  // The error buffer holds curl's reason; the server's own words, when it
  // refused, say more. The password is never part of either.
  const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const std::string reply = IsRefusal(conversation.last_reply) ? conversation.last_reply : "";
  if (rc == CURLE_LOGIN_DENIED) {
    return absl::PermissionDeniedError(
        absl::StrCat("authentication: ", why, reply.empty() ? "" : absl::StrCat(" (server: ", reply, ")")));
  }
  if (IsTLSCode(rc)) return absl::UnavailableError(absl::StrCat("TLS: ", why));
  if (!reply.empty()) return absl::UnavailableError(absl::StrCat("rejected: ", reply));
  switch (rc) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UPLOAD_FAILED:
      return absl::UnavailableError(absl::StrCat("rejected: ", why));
    default:
      return absl::UnavailableError(absl::StrCat("connection: ", why));
  }
}

}  // namespace httpclient
