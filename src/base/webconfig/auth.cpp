// Basic authentication against bcrypt hashes, through the system's crypt
// library. A wrong password, a right one and an unknown user all cost one
// bcrypt check, so the answer's timing tells nothing about either.

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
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

bool Authorized(const Settings& s, const http::Request& r) {
  const std::string* header = r.Header("Authorization");
  if (header == nullptr) return false;
  constexpr std::string_view kScheme = "Basic ";
  if (header->size() < kScheme.size() ||
      !errors::EqualsIgnoreCase(std::string_view(*header).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string decoded;
  absl::Cleanup wipe = [&decoded] { OPENSSL_cleanse(decoded.data(), decoded.size()); };
  if (!absl::Base64Unescape(header->substr(kScheme.size()), &decoded)) return false;
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view user = std::string_view(decoded).substr(0, colon);
  const std::string_view password = std::string_view(decoded).substr(colon + 1);

  // Every user is looked at, so the lookup takes as long for any name.
  const std::string* hash = nullptr;
  for (const auto& [name, h] : s.config.basic_auth_users) {
    if (ConstantTimeEquals(name, user)) hash = &h;
  }
  const bool known = hash != nullptr;
  if (!known) hash = &s.dummy_hash;

  const std::string key = CacheKey(s, user, *hash, password);
  if (known) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.verified.count(key) != 0) return true;
  }
  const bool match = CheckPassword(password, *hash) && known;
  if (match) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.verified.size() >= kMaxCached) s.verified.clear();
    s.verified.insert(key);
  }
  return match;
}

}  // namespace internal
}  // namespace webconfig
