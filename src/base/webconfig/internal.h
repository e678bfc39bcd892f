#ifndef PROMSPECT_BASE_WEBCONFIG_INTERNAL_H_
#define PROMSPECT_BASE_WEBCONFIG_INTERNAL_H_

// Shared by the files of this layer and reached by its tests. Not part of
// the layer's interface.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A request's Basic credentials, judged as far as they can be without a
// bcrypt check.
struct Credentials {
  enum class Verdict {
    kAdmit,   // a configured user whose very password verified before
    kRefuse,  // none, or not Basic credentials
    kCheck,   // a check against `hash` decides
  };
  Verdict verdict = Verdict::kRefuse;
  std::string user;
  std::string password;  // wiped with the record
  // The user's hash, or for a user not configured the stand-in hash
  // (Settings::dummy_hash), so that both cost one check at the same cost.
  std::string hash;
  bool known = false;
  std::string cache_key;

  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
};

// What the request's Authorization header asks of `settings`. Takes no
// bcrypt check: cheap enough for an I/O thread.
void Examine(const Settings& settings, const http::Request& r, Credentials* out);

// The bcrypt check of credentials Examine left to one; a verified password
// is remembered for the settings' lifetime.
bool Verify(const Settings& settings, const Credentials& c);

// Whether the request carries Basic credentials of a configured user with
// the right password. Every well-formed credential costs one bcrypt check
// unless that very triple verified before.
bool Authorized(const Settings& settings, const http::Request& r);

// Runs bcrypt checks on a few threads of its own, behind a bounded queue.
// Thread-safe.
class CheckQueue {
 public:
  // Threads start as jobs come, up to `threads`; at most `max_waiting`
  // jobs wait for one.
  CheckQueue(int threads, int max_waiting) : max_threads_(threads), max_waiting_(max_waiting) {}
  // Drops the jobs not started and joins the threads.
  ~CheckQueue();
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // False, and the job dropped unrun, when max_waiting jobs wait already.
  bool Submit(std::function<void()> job);
  // Seconds after which a check submitted now would likely start: the jobs
  // waiting over the threads, times the mean time of a check; at least 1.
  int RetryAfterSeconds();

 private:
  void Work();

  const int max_threads_;
  const int max_waiting_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  double mean_seconds_ = 0;                  // guarded by mu_; a moving average
};

// The process-wide queue of the server's checks: BcryptSlots() threads and
// kMaxWaitingChecks per thread.
inline constexpr int kMaxWaitingChecks = 8;
CheckQueue& Checks();

// Decides a request from its head as http::Authorizer does, with `settings`:
// admitted at once when no users are configured or the password verified
// before; refused with 401 at once when it carries no Basic credentials;
// otherwise after a check on `checks`, or with 429 and Retry-After at once
// when that queue is full. Every answer carries the file's extra headers.
void Decide(std::shared_ptr<const Settings> settings, const http::Request& head,
            std::function<void(http::Admission)> decide, CheckQueue& checks = Checks());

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
