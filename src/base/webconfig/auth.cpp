// Basic authentication against bcrypt hashes, through the system's crypt
// library. A wrong password, a right one and an unknown user all cost one
// bcrypt check, so the answer's timing tells nothing about either.

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/errors/errors.h"
#include "base/webconfig/internal.h"
#include "base/webconfig/webconfig.h"

namespace webconfig {
namespace {

// bcrypt is built to be slow: a few checks at a time keep a flood of guesses
// from taking every core away from the service, while no lock is held over a
// check, so that requests with verified credentials pass at once.
class CheckSlots {
 public:
  explicit CheckSlots(int slots) : free_(slots) {}
  void Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;
};

CheckSlots& Slots() {
  static auto* slots = new CheckSlots(internal::BcryptSlots());  // never destroyed: used to the end
  return *slots;
}

// A bounded cache: when full it starts over, which only costs re-checks.
constexpr size_t kMaxCached = 1024;

// Equal texts, in a time that depends on the lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CacheKey(const Settings& s, std::string_view user, std::string_view hash,
                     std::string_view password) {
  // Lengths first, so that no two triples run together into one text.
  return internal::Sha256(absl::StrFormat("%s%d:%d:%s%s%s", s.cache_salt, user.size(), hash.size(),
                                          user, hash, password));
}

}  // namespace

bool CheckPassword(std::string_view password, const std::string& hash) {
  // crypt_data is large (tens of KiB): off the connection thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof *data);
  // crypt reads a C string: a password with a NUL would be cut short there,
  // so it is hashed (same work) but can never match.
  const std::string phrase(password);
  Slots().Acquire();
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  Slots().Release();
  const bool match = out != nullptr && out[0] != '*' && ConstantTimeEquals(out, hash) &&
                     phrase.find('\0') == std::string::npos;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return match;
}

namespace internal {

int BcryptSlots() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
}

int BcryptCost(std::string_view hash) {
  // "$2b$10$" then 53 characters of salt and digest.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$' ||
      !std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return -1;
  }
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return -1;
  for (char c : hash.substr(7)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/')) return -1;
  }
  return cost;
}

std::string DummyHash(int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source lets the library draw the salt itself.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return "";
  }
  // A check reads only the setting ("$2b$NN$" and the salt) from a hash and
  // compares its digest with the rest, so random characters make the rest:
  // the hash costs nothing to make, a check against it all that one against
  // a real hash costs, and no password hashes to it.
  static constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[31];
  if (RAND_bytes(random, sizeof random) != 1) return "";
  std::string hash = setting;
  for (unsigned char r : random) hash.push_back(kAlphabet[r % 64]);
  return BcryptCost(hash) == cost ? hash : "";
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

Credentials::~Credentials() { OPENSSL_cleanse(password.data(), password.size()); }

void Examine(const Settings& s, const http::Request& r, Credentials* out) {
  out->verdict = Credentials::Verdict::kRefuse;
  const std::string* header = r.Header("Authorization");
  if (header == nullptr) return;
  constexpr std::string_view kScheme = "Basic ";
  if (header->size() < kScheme.size() ||
      !errors::EqualsIgnoreCase(std::string_view(*header).substr(0, kScheme.size()), kScheme)) {
    return;
  }
  std::string decoded;
  absl::Cleanup wipe = [&decoded] { OPENSSL_cleanse(decoded.data(), decoded.size()); };
  if (!absl::Base64Unescape(header->substr(kScheme.size()), &decoded)) return;
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return;
  out->user = decoded.substr(0, colon);
  out->password = decoded.substr(colon + 1);

  // Every user is looked at, so the lookup takes as long for any name.
  const std::string* hash = nullptr;
  for (const auto& [name, h] : s.config.basic_auth_users) {
    if (ConstantTimeEquals(name, out->user)) hash = &h;
  }
  out->known = hash != nullptr;
  out->hash = out->known ? *hash : s.dummy_hash;
  out->cache_key = CacheKey(s, out->user, out->hash, out->password);
  out->verdict = Credentials::Verdict::kCheck;
  if (out->known) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.verified.count(out->cache_key) != 0) out->verdict = Credentials::Verdict::kAdmit;
  }
}

bool Verify(const Settings& s, const Credentials& c) {
  const bool match = CheckPassword(c.password, c.hash) && c.known;
  if (match) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.verified.size() >= kMaxCached) s.verified.clear();
    s.verified.insert(c.cache_key);
  }
  return match;
}

bool Authorized(const Settings& s, const http::Request& r) {
  Credentials c;
  Examine(s, r, &c);
  switch (c.verdict) {
    case Credentials::Verdict::kAdmit:
      return true;
    case Credentials::Verdict::kRefuse:
      return false;
    case Credentials::Verdict::kCheck:
      break;
  }
  return Verify(s, c);
}

CheckQueue::~CheckQueue() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (std::thread& t : threads) t.join();
}

bool CheckQueue::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || static_cast<int>(queue_.size()) >= max_waiting_ + idle_) return false;
  queue_.push_back(std::move(job));
  if (idle_ < static_cast<int>(queue_.size()) && static_cast<int>(threads_.size()) < max_threads_) {
    try {
      threads_.emplace_back([this] { Work(); });
      return true;
    } catch (const std::system_error&) {
      // The threads there are take the job in turn; with none, it waits
      // for the next Submit to start one.
    }
  }
  ready_.notify_one();
  return true;
}

void CheckQueue::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const absl::Time start = absl::Now();
    job();
    job = nullptr;  // what the job held goes before the lock is taken again
    const double took = absl::ToDoubleSeconds(absl::Now() - start);
    lock.lock();
    mean_seconds_ = mean_seconds_ == 0 ? took : 0.8 * mean_seconds_ + 0.2 * took;
  }
}

int CheckQueue::RetryAfterSeconds() {
  std::lock_guard<std::mutex> lock(mu_);
  const double wait = (static_cast<double>(queue_.size()) / std::max(1, max_threads_) + 1) * mean_seconds_;
  return std::max(1, static_cast<int>(std::ceil(wait)));
}

CheckQueue& Checks() {
  // Never destroyed: its threads serve to the end of the process.
  static auto* checks = new CheckQueue(BcryptSlots(), BcryptSlots() * kMaxWaitingChecks);
  return *checks;
}

void Decide(std::shared_ptr<const Settings> s, const http::Request& head,
            std::function<void(http::Admission)> decide, CheckQueue& checks) {
  http::Admission a;
  for (const auto& [name, value] : s->config.headers) a.answer.SetHeader(name, value);
  auto refuse = [](http::Admission& a) {
    a.admitted = false;
    a.answer.SetHeader("WWW-Authenticate", "Basic realm=\"promspect\"");
    http::Error(a.answer, "Unauthorized", 401);
  };
  if (s->config.basic_auth_users.empty()) {
    a.admitted = true;
    return decide(std::move(a));
  }
  auto c = std::make_shared<Credentials>();
  Examine(*s, head, c.get());
  switch (c->verdict) {
    case Credentials::Verdict::kAdmit:
      a.admitted = true;
      return decide(std::move(a));
    case Credentials::Verdict::kRefuse:
      refuse(a);
      return decide(std::move(a));
    case Credentials::Verdict::kCheck:
      break;
  }
  auto pending = std::make_shared<http::Admission>(a);
  const bool queued = checks.Submit([s, c, pending, decide, refuse] {
    if (Verify(*s, *c)) {
      pending->admitted = true;
    } else {
      refuse(*pending);
    }
    decide(std::move(*pending));
  });
  if (queued) return;
  a.answer.SetHeader("Retry-After", absl::StrCat(checks.RetryAfterSeconds()));
  http::Error(a.answer, "Too Many Requests", 429);
  decide(std::move(a));
}

}  // namespace internal
}  // namespace webconfig
