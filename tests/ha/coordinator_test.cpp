// Claims of due times against a real one-member etcd.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "ha/ha.h"
#include "observe/hooks.h"
#include "support/etcd.h"
#include "support/fake_prometheus.h"
#include "support/process.h"
#include "support/tcp_proxy.h"

namespace ha {
namespace {

using Result = Claim::Result;

class CoordinatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new support::EtcdCluster(1); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(cluster_->ok()) << cluster_->Log(0); }

  // Keys of each test under a prefix of their own.
  config::HighAvailability Settings(std::vector<std::string> endpoints = {}) const {
    config::HighAvailability s;
    s.Enabled = true;
    s.Store = "etcd";
    s.Etcd.Endpoints = endpoints.empty() ? cluster_->Endpoints() : endpoints;
    s.Etcd.DialTimeout = absl::Seconds(2);
    s.KeyPrefix = absl::StrCat("t/", ::testing::UnitTest::GetInstance()->current_test_info()->name(), "/");
    s.LeaseTTL = absl::Seconds(2);
    return s;
  }
  std::unique_ptr<Coordinator> Replica(const std::string& name, const config::HighAvailability& s) const {
    absl::StatusOr<std::unique_ptr<Etcd>> etcd = NewEtcd(s.Etcd, absl::Seconds(2));
    EXPECT_TRUE(etcd.ok()) << etcd.status();
    return std::make_unique<Coordinator>(*std::move(etcd), s, name);
  }
  std::string Value(const std::string& key) const {
    std::optional<std::string> out = cluster_->Ctl({"get", "--print-value-only", key});
    return out ? std::string(absl::StripTrailingAsciiWhitespace(*out)) : "<etcdctl failed>";
  }

  static support::EtcdCluster* cluster_;
};

support::EtcdCluster* CoordinatorTest::cluster_ = nullptr;

const absl::Time kDue = absl::FromUnixSeconds(1'800'000'000);

// Of replicas asking for the same due time, the first runs it and marks it
// done; the others are told who has it. Another due time is free again.
TEST_F(CoordinatorTest, EachDueTimeRunsOnce) {
  const config::HighAvailability s = Settings();
  std::unique_ptr<Coordinator> a = Replica("host-a/:8091", s), b = Replica("host-b/:8091", s);
  int ran_a = 0, ran_b = 0;
  Claim first = a->Run("proj", "report", kDue, [&] { ++ran_a; });
  Claim second = b->Run("proj", "report", kDue, [&] { ++ran_b; });
  EXPECT_EQ(first.result, Result::kRun);
  EXPECT_EQ(second.result, Result::kPeer);
  EXPECT_EQ(second.peer, "host-a/:8091");
  EXPECT_EQ(ran_a, 1);
  EXPECT_EQ(ran_b, 0);
  const std::string key = a->Key("proj", "report", kDue);
  EXPECT_EQ(key, absl::StrCat(s.KeyPrefix, "proj/report/2027-01-15T08:00:00Z"));
  EXPECT_EQ(Value(key), "done host-a/:8091");

  // The next due time, and another job at the same time, are claims of
  // their own.
  EXPECT_EQ(b->Run("proj", "report", kDue + absl::Seconds(2), [&] { ++ran_b; }).result, Result::kRun);
  EXPECT_EQ(b->Run("proj", "cleanup", kDue, [&] { ++ran_b; }).result, Result::kRun);
  EXPECT_EQ(ran_b, 2);
}

// A runner that died leaves a key whose lease nobody renews: once it
// expires, a replica that saw it taken runs the due time in its stead, and
// marks it done.
TEST_F(CoordinatorTest, ADeadRunnersDueTimeIsTakenOver) {
  const config::HighAvailability s = Settings();
  std::unique_ptr<Coordinator> b = Replica("host-b/:8091", s);
  const absl::Time due = absl::Now();
  const std::string key = b->Key("proj", "report", due);
  {
    absl::StatusOr<std::unique_ptr<Etcd>> dead = NewEtcd(s.Etcd, absl::Seconds(2));
    ASSERT_TRUE(dead.ok());
    absl::StatusOr<int64_t> lease = (*dead)->Grant(absl::Seconds(2));
    ASSERT_TRUE(lease.ok()) << lease.status();
    std::string existing;
    ASSERT_TRUE(*(*dead)->Create(key, "running host-dead/:8091", *lease, &existing));
  }
  std::promise<absl::Time> ran;
  const absl::Time asked = absl::Now();
  Claim c = b->Run("proj", "report", due, [&] { ran.set_value(absl::Now()); });
  EXPECT_EQ(c.result, Result::kPeer);
  EXPECT_EQ(c.peer, "host-dead/:8091");
  std::future<absl::Time> took_over = ran.get_future();
  ASSERT_EQ(took_over.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  // Within the lease's time to live and a second of polling, and a margin.
  EXPECT_LT(took_over.get() - asked, absl::Seconds(2 + 1 + 2));
  EXPECT_TRUE(support::WaitFor([&] { return Value(key) == "done host-b/:8091"; }, absl::Seconds(5))) << Value(key);
}

// A claim that ends in "done" is never run again, also by a replica that
// watched it while it ran.
TEST_F(CoordinatorTest, AFinishedRunIsNotRepeated) {
  const config::HighAvailability s = Settings();
  std::unique_ptr<Coordinator> a = Replica("host-a/:8091", s), b = Replica("host-b/:8091", s);
  std::atomic<int> ran_b{0};
  std::promise<void> b_asked;
  std::thread runner([&] {
    Claim c = a->Run("proj", "report", kDue, [&] { b_asked.get_future().wait(); });
    EXPECT_EQ(c.result, Result::kRun);
  });
  // b asks while a's run goes on (a holds the key once its value shows).
  ASSERT_TRUE(support::WaitFor([&] { return Value(a->Key("proj", "report", kDue)) == "running host-a/:8091"; },
                               absl::Seconds(10)));
  Claim c = b->Run("proj", "report", kDue, [&] { ++ran_b; });
  EXPECT_EQ(c.result, Result::kPeer);
  b_asked.set_value();
  runner.join();
  // Past the lease's time to live and b's polling: a's key is done, not
  // expired, so b has nothing to take over.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(ran_b, 0);
  EXPECT_EQ(Value(a->Key("proj", "report", kDue)), "done host-a/:8091");
}

// Without etcd nobody can claim, so nobody runs, and the reason says why;
// unless this replica is the one that runs without quorum.
TEST_F(CoordinatorTest, WithoutEtcdNothingRuns) {
  support::PortHold nobody;  // connections to it are refused
  const std::string endpoint = absl::StrCat("127.0.0.1:", nobody.port());
  config::HighAvailability s = Settings({endpoint});
  std::unique_ptr<Coordinator> a = Replica("host-a/:8091", s);
  int ran = 0;
  Claim c = a->Run("proj", "report", kDue, [&] { ++ran; });
  EXPECT_EQ(c.result, Result::kNoQuorum);
  EXPECT_NE(c.reason.find(endpoint), std::string::npos) << c.reason;
  EXPECT_EQ(ran, 0);

  s.RunWithoutQuorum = true;
  std::unique_ptr<Coordinator> lone = Replica("host-a/:8091", s);
  bool held = false;
  c = lone->Run("proj", "report", kDue, Job{.run = [&](const Lease& lease) { held = lease.Held(), ++ran; }, .takeover = nullptr});
  EXPECT_EQ(c.result, Result::kRunWithoutQuorum);
  EXPECT_NE(c.reason.find(endpoint), std::string::npos) << c.reason;
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(held);  // nothing to lose: its delivery goes out
}

// A member that answers what cannot be read is no majority: nobody runs
// (a missed report is alerted on; a claim read as a peer's is not). A
// peer's name is passed on as etcd holds it, for the log to neutralise.
TEST_F(CoordinatorTest, AnswersThatCannotBeReadAreNoQuorum) {
  const std::string header = R"("header":{"cluster_id":"1","member_id":"2","revision":"9","raft_term":"3"})";
  auto failed_txn = [&](const std::string& value) {
    return absl::StrCat("{", header, R"(,"responses":[{"response_range":{)", header,
                        R"(,"kvs":[{"key":"aw==","create_revision":"5","mod_revision":"5","version":"1","value":")",
                        absl::Base64Escape(std::string(value)), R"(","lease":"77"}],"count":"1"}}]})");
  };
  struct Case {
    std::string name;
    support::FakeAnswer grant;
    support::FakeAnswer txn;
    Result want;
    std::string peer;
  };
  const support::FakeAnswer granted = support::Json(absl::StrCat("{", header, R"(,"ID":"77","TTL":"2"})"));
  const Case kCases[] = {
      {"grant not JSON", support::Json("<html>bad gateway</html>"), {}, Result::kNoQuorum, ""},
      {"grant without a lease", support::Json(absl::StrCat("{", header, "}")), {}, Result::kNoQuorum, ""},
      {"txn empty object", granted, support::Json("{}"), Result::kNoQuorum, ""},
      {"txn failed without the key", granted, support::Json(absl::StrCat("{", header, "}")), Result::kNoQuorum, ""},
      {"txn succeeded not a bool", granted, support::Json(absl::StrCat("{", header, R"(,"succeeded":"yes"})")),
       Result::kNoQuorum, ""},
      {"txn cut short", granted, support::Json(R"({"header":{"revision":"9"},"responses":[{"respo)"),
       Result::kNoQuorum, ""},
      {"value not base64", granted, support::Json(absl::StrCat("{", header,
                                                               R"(,"responses":[{"response_range":{"kvs":[{"value":"%%%"}]}}]})")),
       Result::kNoQuorum, ""},
      {"value of no claim", granted, support::Json(failed_txn("hello")), Result::kNoQuorum, ""},
      {"value without a replica", granted, support::Json(failed_txn("running ")), Result::kNoQuorum, ""},
      {"a peer's claim", granted, support::Json(failed_txn("running host-b/:8091")), Result::kPeer, "host-b/:8091"},
      {"a peer's hostile name", granted, support::Json(failed_txn("done b\n2027/01/01 00:00:00 forged\x1b[2J")),
       Result::kPeer, "b\n2027/01/01 00:00:00 forged\x1b[2J"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::FakePrometheus member([&c, &header](const support::FakeRequest& r) {
      if (r.path == "/v3/lease/grant") return c.grant;
      if (r.path == "/v3/kv/txn") return c.txn;
      return support::Json(absl::StrCat("{", header, "}"));  // revoke
    });
    std::unique_ptr<Coordinator> a = Replica("host-a/:8091", Settings({absl::StrCat("127.0.0.1:", member.port())}));
    int ran = 0;
    Claim claim = a->Run("proj", "report", kDue, [&] { ++ran; });
    a->Stop();  // no watching of a peer's claim beyond the case
    EXPECT_EQ(claim.result, c.want) << claim.reason;
    EXPECT_EQ(claim.peer, c.peer);
    EXPECT_EQ(ran, 0);
  }
}

// A runner cut off from etcd while it runs: by the time its lease expired
// and a peer took the due time over, the runner knows it no longer holds
// its claim (its delivery is not started), and its late end does not mark
// the peer's claim done.
TEST_F(CoordinatorTest, ARunnerCutOffKnowsItLostItsClaim) {
  const config::HighAvailability direct = Settings();
  support::TcpProxy proxy(std::stoi(cluster_->Endpoints()[0].substr(cluster_->Endpoints()[0].rfind(':') + 1)));
  std::unique_ptr<Coordinator> a = Replica("host-a/:8091", Settings({proxy.endpoint()}));
  std::unique_ptr<Coordinator> b = Replica("host-b/:8091", direct);
  const absl::Time due = absl::Now();
  const std::string key = a->Key("proj", "report", due);

  std::promise<const Lease*> a_runs;
  std::promise<void> a_may_end;
  std::thread runner([&] {
    Claim c = a->Run("proj", "report", due, Job{.run = [&](const Lease& lease) {
                       a_runs.set_value(&lease);
                       a_may_end.get_future().wait();
                     },
                                                       .takeover = nullptr});
    EXPECT_EQ(c.result, Result::kRun);
  });
  const Lease* a_lease = a_runs.get_future().get();
  EXPECT_TRUE(a_lease->Held());
  std::promise<bool> b_took_over;  // with whether a still thought it held the claim
  Claim c = b->Run("proj", "report", due, [&] { b_took_over.set_value(a_lease->Held()); });
  EXPECT_EQ(c.result, Result::kPeer);
  EXPECT_EQ(c.peer, "host-a/:8091");

  proxy.Cut();
  std::future<bool> took_over = b_took_over.get_future();
  ASSERT_EQ(took_over.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_FALSE(took_over.get());
  EXPECT_FALSE(a_lease->Held());
  a_may_end.set_value();
  runner.join();
  EXPECT_TRUE(support::WaitFor([&] { return Value(key) == "done host-b/:8091"; }, absl::Seconds(5))) << Value(key);
}

// Each request to a member is counted, answered or not, in the metrics the
// client was given: a member that refuses and then the one that answers;
// the next request goes to the one that answered.
TEST_F(CoordinatorTest, RequestsAreCountedPerMember) {
  support::PortHold nobody;
  config::HighAvailability s = Settings();
  s.Etcd.Endpoints.insert(s.Etcd.Endpoints.begin(), absl::StrCat("127.0.0.1:", nobody.port()));
  observe::Metrics metrics;
  metrics.HAEnabled();
  absl::StatusOr<std::unique_ptr<Etcd>> etcd = NewEtcd(s.Etcd, absl::Seconds(2), &metrics);
  ASSERT_TRUE(etcd.ok()) << etcd.status();
  auto counted = [&metrics] {
    const std::string text = metrics.Exposition();
    auto value = [&text](const char* result) {
      const std::string line = absl::StrCat("\npromspect_ha_etcd_requests_total{result=\"", result, "\"} ");
      const size_t at = text.find(line);
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + line.size());
    };
    return std::pair(value("success"), value("failure"));
  };
  EXPECT_EQ(counted(), std::pair(0, 0));
  ASSERT_TRUE((*etcd)->Grant(absl::Seconds(2)).ok());
  EXPECT_EQ(counted(), std::pair(1, 1));
  ASSERT_TRUE((*etcd)->Grant(absl::Seconds(2)).ok());
  EXPECT_EQ(counted(), std::pair(2, 1));
}

// A user's password gets a token, and claims work with it; a wrong password
// claims nothing.
TEST_F(CoordinatorTest, AuthenticatedUser) {
  support::EtcdCluster secured(1);
  ASSERT_TRUE(secured.ok()) << secured.Log(0);
  ASSERT_TRUE(secured.Ctl({"user", "add", "root:rootpw"}));
  ASSERT_TRUE(secured.Ctl({"auth", "enable"}));
  config::HighAvailability s = Settings(secured.Endpoints());
  s.Etcd.Username = "root";
  s.Etcd.Password = "rootpw";
  int ran = 0;
  EXPECT_EQ(Replica("host-a/:8091", s)->Run("proj", "report", kDue, [&] { ++ran; }).result, Result::kRun);
  s.Etcd.Password = "wrong";
  Claim refused = Replica("host-b/:8091", s)->Run("proj", "report", kDue + absl::Seconds(2), [&] { ++ran; });
  EXPECT_EQ(refused.result, Result::kNoQuorum);
  EXPECT_NE(refused.reason.find("authentication failed"), std::string::npos) << refused.reason;
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace ha
