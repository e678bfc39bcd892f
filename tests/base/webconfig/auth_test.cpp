// Basic authentication as the server asks for it: what is decided at once
// and what waits for a bcrypt check, the stand-in hash for unknown users and
// the bounded queue of checks.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "base/webconfig/internal.h"
#include "base/webconfig/webconfig.h"
#include "gtest/gtest.h"
#include "support/bcrypt.h"
#include "support/files.h"

namespace webconfig::internal {
namespace {

http::Request WithAuthorization(const std::string& value) {
  http::Request r;
  r.method = "GET";
  r.path = "/x";
  if (!value.empty()) r.headers = {{"Authorization", value}};
  return r;
}

std::string Basic(const std::string& user_pass) { return "Basic " + absl::Base64Escape(user_pass); }

// A queue whose only thread is held by a job until Release, with its one
// waiting place taken: full until released.
class FullQueue {
 public:
  FullQueue() {
    EXPECT_TRUE(queue_.Submit([this] {
      std::unique_lock<std::mutex> lock(mu_);
      started_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }));
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return started_; });
    lock.unlock();
    EXPECT_TRUE(queue_.Submit([] {}));
  }
  ~FullQueue() { Release(); }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  CheckQueue& queue() { return queue_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, released_ = false;
  CheckQueue queue_{1, 1};  // last: its thread goes before what it uses
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two users at different costs: the stand-in takes the higher.
    support::WriteFile(dir_.path() / "web.yml", "basic_auth_users:\n  ops: " + support::Bcrypt("s3cret", 4) +
                                                    "\n  admin: " + support::Bcrypt("other", 6) +
                                                    "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
    absl::StatusOr<std::shared_ptr<Watcher>> w = Watcher::Open((dir_.path() / "web.yml").string());
    ASSERT_TRUE(w.ok()) << w.status();
    watcher_ = *std::move(w);
    settings_ = watcher_->Current();
  }

  // The decision, if Decide took it before returning.
  std::optional<http::Admission> DecideNow(const std::string& authorization, CheckQueue& checks) {
    std::optional<http::Admission> got;
    Decide(settings_, WithAuthorization(authorization), [&](http::Admission a) { got = std::move(a); }, checks);
    return got;
  }

  support::TempDir dir_{"auth"};
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<const Settings> settings_;
};

// An unknown user is checked against the stand-in hash, at the highest cost
// of the file, as a known user with a wrong password is against theirs;
// only a password that verified before, or none at all, needs no check.
TEST_F(AuthTest, WhatEachCredentialNeeds) {
  const Settings& s = *settings_;
  ASSERT_EQ(BcryptCost(s.dummy_hash), 6);
  const std::string& ops_hash = s.config.basic_auth_users[0].second;
  using V = Credentials::Verdict;
  struct Case {
    std::string name;
    std::string authorization;
    V verdict;
    std::string hash;  // checked against, for kCheck
  };
  const Case kCases[] = {
      {"none", "", V::kRefuse, ""},
      {"other scheme", "Bearer abc", V::kRefuse, ""},
      {"not base64", "Basic !!!", V::kRefuse, ""},
      {"no colon", Basic("ops"), V::kRefuse, ""},
      {"unknown user", Basic("nobody:s3cret"), V::kCheck, s.dummy_hash},
      {"known user, wrong password", Basic("ops:wrong"), V::kCheck, ops_hash},
      {"known user, right password, not yet verified", Basic("ops:s3cret"), V::kCheck, ops_hash},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Credentials got;
    Examine(s, WithAuthorization(c.authorization), &got);
    EXPECT_EQ(got.verdict, c.verdict);
    if (c.verdict == V::kCheck) EXPECT_EQ(got.hash, c.hash);
  }
  // The stand-in never matches, whatever the password.
  Credentials unknown;
  Examine(s, WithAuthorization(Basic("nobody:")), &unknown);
  EXPECT_FALSE(Verify(s, unknown));

  Credentials right;
  Examine(s, WithAuthorization(Basic("ops:s3cret")), &right);
  ASSERT_TRUE(Verify(s, right));
  Credentials again;
  Examine(s, WithAuthorization(Basic("ops:s3cret")), &again);
  EXPECT_EQ(again.verdict, V::kAdmit);
  // The cache answers for that very password only.
  Credentials other;
  Examine(s, WithAuthorization(Basic("ops:s3cret ")), &other);
  EXPECT_EQ(other.verdict, V::kCheck);
}

// With the queue of checks full, a password that verified before is
// admitted and a request without credentials refused, both at once; one
// that needs a check gets 429 with Retry-After at once, the unknown user
// included. Every answer carries the file's headers.
TEST_F(AuthTest, AFullQueueHoldsUpNoOneElse) {
  {
    Credentials right;
    Examine(*settings_, WithAuthorization(Basic("ops:s3cret")), &right);
    ASSERT_TRUE(Verify(*settings_, right));
  }
  FullQueue full;
  struct Case {
    std::string name;
    std::string authorization;
    bool admitted;
    int status;  // of the refusal
  };
  const Case kCases[] = {
      {"verified before", Basic("ops:s3cret"), true, 0},
      {"no credentials", "", false, 401},
      {"wrong password", Basic("ops:wrong"), false, 429},
      {"unknown user", Basic("nobody:s3cret"), false, 429},
      {"right password, not yet verified", Basic("admin:other"), false, 429},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<http::Admission> a = DecideNow(c.authorization, full.queue());
    ASSERT_TRUE(a) << "not decided at once";
    EXPECT_EQ(a->admitted, c.admitted);
    const std::string* frame = a->answer.Header("X-Frame-Options");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(*frame, "deny");
    if (c.admitted) continue;
    EXPECT_EQ(a->answer.status(), c.status);
    if (c.status == 429) {
      const std::string* retry = a->answer.Header("Retry-After");
      ASSERT_NE(retry, nullptr);
      EXPECT_GE(std::stoi(*retry), 1);
    }
  }
}

// Credentials that need a check are decided on the queue's thread, the
// unknown user's too: after the check, not before Decide returns.
TEST_F(AuthTest, ChecksRunOnTheQueue) {
  CheckQueue checks(2, 4);
  struct Case {
    std::string name;
    std::string authorization;
    bool admitted;
  };
  const Case kCases[] = {
      {"right password", Basic("admin:other"), true},
      {"wrong password", Basic("admin:wrong"), false},
      {"unknown user", Basic("nobody:other"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<http::Admission> got;
    std::thread::id decided_on;
    Decide(settings_, WithAuthorization(c.authorization),
           [&](http::Admission a) {
             std::lock_guard<std::mutex> lock(mu);
             decided_on = std::this_thread::get_id();
             got = std::move(a);
             cv.notify_all();
           },
           checks);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); }));
    EXPECT_NE(decided_on, std::this_thread::get_id());
    EXPECT_EQ(got->admitted, c.admitted);
    if (!c.admitted) EXPECT_EQ(got->answer.status(), 401);
  }
}

// The queue takes jobs up to its bound, refuses more, and takes them again
// once its thread is free.
TEST(CheckQueue, IsBounded) {
  FullQueue full;
  EXPECT_FALSE(full.queue().Submit([] {}));
  full.Release();
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The waiting job and the one held run; then there is room again.
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    taken = full.queue().Submit([&] {
      std::lock_guard<std::mutex> lock(mu);
      ran = true;
      cv.notify_all();
    });
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(taken);
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran; }));
}

}  // namespace
}  // namespace webconfig::internal
