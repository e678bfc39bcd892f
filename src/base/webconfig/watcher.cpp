// Loading the file into settings, and reading it again when it or a file it
// names changes: checked on every new connection and every request, as the
// exporters do, so that a new certificate or password counts at once.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/log/log.h"
#include "base/webconfig/internal.h"
#include "base/webconfig/webconfig.h"

namespace webconfig {
namespace {

namespace ssl = boost::asio::ssl;

std::string OpenSslErrors() {
  std::string out = http::TakeTlsErrors();
  return out.empty() ? "unknown error" : out;
}

// The file and the files it names, read once: what the settings are built
// from and what tells whether anything changed.
struct Snapshot {
  Config config;
  std::string cert_pem, key_pem, ca_pem;
  std::string fingerprint;
};

// Whether the file read as `size` bytes is a version written in full: its
// size still matches and its inode has not changed for `settle`. A file
// being rewritten in place passes through states (empty, cut short) that may
// well parse, and an empty file would open the server to everyone. The
// change time, not the modification time: truncating need not move the
// latter, and only the former cannot be set back by hand.
bool Settled(const std::string& path, size_t size, absl::Duration settle) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const absl::Time ctime = absl::TimeFromTimespec(st.st_ctim);
  return static_cast<size_t>(st.st_size) == size && absl::Now() - ctime >= settle;
}

// The file and what it names. With a `settle` time, a version modified more
// recently than that is not read yet: `*unsettled` is set instead.
absl::StatusOr<Snapshot> Read(const std::string& path, absl::Duration settle, std::string* fingerprint,
                              bool* unsettled) {
  absl::StatusOr<std::string> text = fsutil::ReadFile(path);
  if (!text.ok()) {
    *fingerprint = absl::StrCat("error:", text.status().message());
    return text.status();
  }
  if (settle > absl::ZeroDuration() && !Settled(path, text->size(), settle)) {
    *unsettled = true;
    return absl::UnavailableError("being written");
  }
  *fingerprint = internal::Sha256(*text);
  std::string dir = std::filesystem::path(path).parent_path().string();
  absl::StatusOr<Config> config = Parse(*text, dir);
  if (!config.ok()) return errors::Annotate(config.status(), path);
  Snapshot snap{*std::move(config), "", "", "", ""};
  if (snap.config.tls) {
    const TlsServerConfig& tls = *snap.config.tls;
    struct File {
      std::string_view key;
      const std::string& path;
      std::string* out;
    };
    for (const File& f : {File{"cert_file", tls.cert_file, &snap.cert_pem},
                          File{"key_file", tls.key_file, &snap.key_pem},
                          File{"client_ca_file", tls.client_ca_file, &snap.ca_pem}}) {
      if (f.path.empty()) continue;
      absl::StatusOr<std::string> data = fsutil::ReadFile(f.path);
      if (!data.ok()) {
        *fingerprint += absl::StrCat("error:", data.status().message());
        return errors::Annotate(data.status(), absl::StrFormat("%s: tls_server_config: %s", path, f.key));
      }
      *fingerprint += internal::Sha256(*data);
      *f.out = *std::move(data);
    }
  }
  snap.fingerprint = *fingerprint;
  return snap;
}

// The ways the file makes a client prove who it is, in words; empty when it
// makes none.
std::vector<std::string> AuthMeans(const Config& c) {
  std::vector<std::string> means;
  if (!c.basic_auth_users.empty()) means.push_back("basic authentication");
  if (c.tls && (c.tls->client_auth == ClientAuth::kRequireAnyClientCert ||
                c.tls->client_auth == ClientAuth::kRequireAndVerifyClientCert)) {
    means.push_back("required client certificates");
  }
  return means;
}

absl::StatusOr<std::shared_ptr<Settings>> Build(const std::string& path, Snapshot snap) {
  auto settings = std::make_shared<Settings>();
  if (snap.config.tls) {
    absl::StatusOr<std::shared_ptr<ssl_ctx_st>> ctx =
        internal::NewTlsContext(*snap.config.tls, snap.cert_pem, snap.key_pem, snap.ca_pem);
    OPENSSL_cleanse(snap.key_pem.data(), snap.key_pem.size());
    if (!ctx.ok()) return errors::Annotate(ctx.status(), absl::StrFormat("%s: tls_server_config", path));
    settings->tls = *std::move(ctx);
  }
  int cost = 0;
  for (const auto& [user, hash] : snap.config.basic_auth_users) {
    cost = std::max(cost, internal::BcryptCost(hash));
  }
  if (cost > 0) {
    settings->dummy_hash = internal::DummyHash(cost);
    if (settings->dummy_hash.empty()) {
      return absl::InternalError(absl::StrFormat("%s: basic_auth_users: the system's crypt library has no bcrypt", path));
    }
    unsigned char salt[32];
    if (RAND_bytes(salt, sizeof salt) != 1) {
      return absl::InternalError(absl::StrFormat("%s: no random bytes for the password cache", path));
    }
    settings->cache_salt.assign(reinterpret_cast<const char*>(salt), sizeof salt);
  }
  settings->config = std::move(snap.config);
  settings->fingerprint = std::move(snap.fingerprint);
  return settings;
}

// TLS 1.2 without cipher_suites: of the suites the exporters offer by
// default (Go's), those with forward secrecy and authenticated encryption,
// so neither RSA key exchange nor CBC.
constexpr std::string_view kDefaultCipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Asks for a client certificate but takes whatever is sent.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

namespace internal {

absl::StatusOr<std::shared_ptr<ssl_ctx_st>> NewTlsContext(const TlsServerConfig& tls,
                                                          const std::string& cert_pem,
                                                          const std::string& key_pem,
                                                          const std::string& ca_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  boost::system::error_code ec;
  ERR_clear_error();
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem), ec);
  if (ec) return absl::InvalidArgumentError(absl::StrFormat("cert_file %s: %s", tls.cert_file, ec.message()));
  ctx->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return absl::InvalidArgumentError(absl::StrFormat("key_file %s: %s", tls.key_file, ec.message()));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError(
        absl::StrFormat("key_file %s does not match cert_file %s", tls.key_file, tls.cert_file));
  }
  if (SSL_CTX_set_min_proto_version(native, tls.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(native, tls.max_version) != 1) {
    return absl::InvalidArgumentError(absl::StrFormat("TLS versions: %s", OpenSslErrors()));
  }
  // TLS 1.2 offers forward secrecy and AEAD ciphers only, unless the file
  // names other suites; TLS 1.3 has nothing else.
  const std::string suites =
      tls.cipher_suites.empty() ? std::string(kDefaultCipherSuites) : absl::StrJoin(tls.cipher_suites, ":");
  if (SSL_CTX_set_cipher_list(native, suites.c_str()) != 1) {
    return absl::InvalidArgumentError(absl::StrFormat("cipher_suites: %s", OpenSslErrors()));
  }
  if (tls.prefer_server_cipher_suites) {
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (!tls.curve_preferences.empty()) {
    const std::string groups = absl::StrJoin(tls.curve_preferences, ":");
    if (SSL_CTX_set1_groups_list(native, groups.c_str()) != 1) {
      return absl::InvalidArgumentError(absl::StrFormat("curve_preferences: %s", OpenSslErrors()));
    }
  }
  if (!tls.client_ca_file.empty()) {
    // Each certificate of the file is trusted for clients and named in the
    // server's request for one.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())),
                                                  &BIO_free);
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      std::unique_ptr<X509, decltype(&X509_free)> owned(cert, &X509_free);
      if (X509_STORE_add_cert(SSL_CTX_get_cert_store(native), cert) != 1 ||
          SSL_CTX_add_client_CA(native, cert) != 1) {
        return absl::InvalidArgumentError(
            absl::StrFormat("client_ca_file %s: %s", tls.client_ca_file, OpenSslErrors()));
      }
      ++count;
    }
    ERR_clear_error();  // the end of the PEM data reads as an error
    if (count == 0) {
      return absl::InvalidArgumentError(
          absl::StrFormat("client_ca_file %s: no PEM certificate in it", tls.client_ca_file));
    }
  }
  switch (tls.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  // No resumption: every connection is checked against the settings in
  // force when it starts, never against those of an earlier session.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(native, 0);
  static const unsigned char kSessionContext[] = "promspect";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  // The native handle lives as long as the context that owns it.
  return std::shared_ptr<ssl_ctx_st>(ctx, native);
}

}  // namespace internal

absl::StatusOr<std::shared_ptr<Watcher>> Watcher::Open(std::string path, std::function<void(bool)> on_auth) {
  std::shared_ptr<Watcher> w(new Watcher(std::move(path)));
  w->on_auth_ = std::move(on_auth);
  std::string fingerprint;
  bool unsettled = false;
  // At start-up the file is taken as it is: nothing was in force before.
  absl::StatusOr<Snapshot> snap = Read(w->path_, absl::ZeroDuration(), &fingerprint, &unsettled);
  if (!snap.ok()) return snap.status();
  absl::StatusOr<std::shared_ptr<Settings>> settings = Build(w->path_, *std::move(snap));
  if (!settings.ok()) return settings.status();
  w->current_ = *std::move(settings);
  w->tls_at_start_ = w->current_->tls != nullptr;
  if (w->on_auth_) w->on_auth_(!AuthMeans(w->current_->config).empty());
  return w;
}

std::shared_ptr<const Settings> Watcher::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string fingerprint;
  bool unsettled = false;
  absl::StatusOr<Snapshot> snap = Read(path_, kSettle, &fingerprint, &unsettled);
  if (unsettled) return current_;  // read again once the writer is done
  if (fingerprint == current_->fingerprint) {
    failed_fingerprint_.clear();  // back as it was: a new breakage is news again
    return current_;
  }
  if (fingerprint == failed_fingerprint_) return current_;  // logged already
  absl::StatusOr<std::shared_ptr<Settings>> settings =
      snap.ok() ? Build(path_, *std::move(snap)) : snap.status();
  if (!settings.ok()) {
    failed_fingerprint_ = fingerprint;
    logging::Printf("Error reloading web config file, keeping the previous settings: %s",
                    settings.status().message());
    return current_;
  }
  failed_fingerprint_.clear();
  // Whether the port speaks TLS is fixed when it opens: a file that drops
  // TLS keeps the TLS settings in force, one that adds it is not heeded.
  std::string note;
  Settings& next = **settings;
  if (tls_at_start_ && next.tls == nullptr) {
    next.tls = current_->tls;
    next.config.tls = current_->config.tls;
    note = "; it no longer sets up TLS, which stays on with the previous TLS settings until a restart";
  } else if (!tls_at_start_ && next.tls != nullptr) {
    next.tls = nullptr;
    next.config.tls.reset();
    note = "; it sets up TLS, but the port keeps serving plain HTTP until a restart";
  }
  // Turning authentication off may be meant, but never goes unnoticed.
  std::vector<std::string> dropped;
  const std::vector<std::string> after = AuthMeans(next.config);
  for (const std::string& m : AuthMeans(current_->config)) {
    if (std::find(after.begin(), after.end(), m) == after.end()) dropped.push_back(m);
  }
  current_ = *std::move(settings);
  logging::Printf("Reloaded web config file %s%s", path_, note);
  if (!dropped.empty()) {
    logging::Printf("Warning: web config file %s turned off %s: %s", path_, absl::StrJoin(dropped, " and "),
                    after.empty() ? "every request is now served without authentication"
                                  : absl::StrCat("requests still need ", absl::StrJoin(after, " and ")));
  }
  if (on_auth_) on_auth_(!after.empty());
  return current_;
}

namespace {

// Whether `r` passes the users of `s`; if not, `w` holds the 401 answer.
bool Admit(const Settings& s, const http::Request& r, http::Response& w) {
  for (const auto& [name, value] : s.config.headers) w.SetHeader(name, value);
  if (s.config.basic_auth_users.empty() || internal::Authorized(s, r)) return true;
  w.SetHeader("WWW-Authenticate", "Basic realm=\"promspect\"");
  http::Error(w, "Unauthorized", 401);
  return false;
}

}  // namespace

http::Handler Watcher::Protect(http::Handler inner) {
  return [this, inner = std::move(inner)](const http::Request& r, http::Response& w) {
    if (Admit(*Current(), r, w)) inner(r, w);
  };
}

http::Authorizer Watcher::Authorize() {
  return [this](const http::Request& head, std::function<void(http::Admission)> decide) {
    internal::Decide(Current(), head, std::move(decide));
  };
}

http::TlsContexts Watcher::Contexts() {
  return [this] { return Current()->tls; };
}

}  // namespace webconfig
