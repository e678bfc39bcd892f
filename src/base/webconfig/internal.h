#ifndef PROMSPECT_BASE_WEBCONFIG_INTERNAL_H_
#define PROMSPECT_BASE_WEBCONFIG_INTERNAL_H_

// Shared by the files of this layer and reached by its tests. Not part of
// the layer's interface.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/webconfig/webconfig.h"

namespace webconfig {

struct Settings {
  Config config;
  std::string fingerprint;  // SHA-256 of the file and the files it names
  std::shared_ptr<ssl_ctx_st> tls;  // null: plain HTTP
  // Checked for a user name that is not configured, so that an unknown user
  // costs what a known one does: a hash of the highest cost in the file.
  std::string dummy_hash;
  // Keys of (user, hash, password) triples that verified, as salted SHA-256
  // digests: a password is never kept. Dropped with the settings.
  std::string cache_salt;
  mutable std::mutex mu;
  mutable std::set<std::string> verified;  // guarded by mu
};

namespace internal {

// The highest bcrypt cost a file may give a user. A check at 14 takes about a
// second of one core; each step above doubles it, which would let a handful
// of wrong passwords hold up every request.
inline constexpr int kMaxBcryptCost = 14;

// How many bcrypt checks run at once, process-wide (the cores, 2 to 4).
int BcryptSlots();

// The cost of a "$2a$", "$2b$" or "$2y$" bcrypt hash of the usual 60
// characters; -1 for anything else.
int BcryptCost(std::string_view hash);

// A bcrypt hash at `cost` that no password matches and that takes no bcrypt
// run to make: its salt is fresh, its digest random. Empty when the system's
// crypt library has no bcrypt.
std::string DummyHash(int cost);

// Whether the request carries Basic credentials of a configured user with
// the right password. Every well-formed credential costs one bcrypt check
// unless that very triple verified before.
bool Authorized(const Settings& settings, const http::Request& r);

// The server context for `tls`, made from the file contents already read
// (cert, key and client CA, in that order of `files`).
absl::StatusOr<std::shared_ptr<ssl_ctx_st>> NewTlsContext(const TlsServerConfig& tls,
                                                          const std::string& cert_pem,
                                                          const std::string& key_pem,
                                                          const std::string& ca_pem);

std::string Sha256(std::string_view data);

}  // namespace internal
}  // namespace webconfig

#endif  // PROMSPECT_BASE_WEBCONFIG_INTERNAL_H_
