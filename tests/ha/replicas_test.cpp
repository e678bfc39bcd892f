// Three replicas of the built service on one schedule, coordinated through a
// real three-member etcd cluster, delivering to one webhook receiver.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "support/etcd.h"
#include "support/fake_prometheus.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/receivers.h"
#include "support/service.h"
#include "support/tcp_proxy.h"

namespace {

using support::EtcdCluster;
using support::FakeAnswer;
using support::FakeRequest;
using support::Service;

// The report file each delivery names ("inspection_report_<time>.html"):
// two replicas running one due time would deliver the same second.
std::vector<std::string> DeliveredFiles(const support::WebhookReceiver& hook) {
  std::vector<std::string> files;
  for (const std::string& body : hook.bodies()) {
    const size_t at = body.find("inspection_report_");
    files.push_back(at == std::string::npos ? "<no file in the body>" : body.substr(at, 33));
  }
  return files;
}

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<EtcdCluster>(3);
    ASSERT_TRUE(cluster_->ok()) << cluster_->Log(0);
    prom_ = std::make_unique<support::FakePrometheus>([this](const FakeRequest&) {
      FakeAnswer a = support::Json(support::VectorBody({{{{"__name__", "up"}, {"instance", "a"}}, "1"}}));
      a.delay = absl::Milliseconds(delay_ms_.load());
      return a;
    });
    hook_ = std::make_unique<support::WebhookReceiver>(std::vector<int>{});
  }

  std::string Config(std::string_view schedule) const {
    return absl::StrCat(
        "project_name: ha-e2e\n"
        "cron_schedule: \"", std::string(schedule), "\"\n"
        "listen_address: 127.0.0.1\n"
        "report_json: true\n"
        "delivery:\n"
        "  on: [schedule]\n"
        "  webhooks:\n"
        "    - url: ", hook_->url(), "\n"
        "high_availability:\n"
        "  kvstore:\n"
        "    store: etcd\n"
        "    etcd:\n"
        "      endpoints: [", absl::StrJoin(cluster_->Endpoints(), ", "), "]\n"
        "      dial_timeout: 1s\n"
        "  lease_ttl: 3s\n"
        "metric_types:\n"
        "  - type: Host\n"
        "    metrics:\n"
        "      - name: up\n"
        "        query: up\n"
        "        threshold: 1\n"
        "        threshold_type: equal\n"
        "        unit: \"\"\n");
  }

  void StartReplicas(std::string_view schedule) {
    for (int i = 0; i < 3; ++i) {
      replicas_.push_back(std::make_unique<Service>(absl::StrCat("ha-replica-", i), Config(schedule), prom_->url()));
      ASSERT_TRUE(replicas_.back()->started()) << replicas_.back()->Tail();
    }
  }

  // The value of the claim key of `due` ("running <replica>", "done ..."),
  // "" when there is none.
  std::string Claim(absl::Time due) const {
    std::optional<std::string> out = cluster_->Ctl(
        {"get", "--print-value-only",
         absl::StrCat("promspect/ha-e2e/report/", absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", due, absl::UTCTimeZone()))});
    return out ? std::string(absl::StripTrailingAsciiWhitespace(*out)) : "<etcdctl failed>";
  }

  // Every delivery names a report of its own: no due time went out twice.
  void ExpectEachFileOnce() const {
    std::map<std::string, int> seen;
    for (const std::string& f : DeliveredFiles(*hook_)) ++seen[f];
    for (const auto& [file, n] : seen) EXPECT_EQ(n, 1) << file << " delivered " << n << " times";
  }

  std::unique_ptr<EtcdCluster> cluster_;
  std::atomic<int> delay_ms_{0};
  std::unique_ptr<support::FakePrometheus> prom_;
  std::unique_ptr<support::WebhookReceiver> hook_;
  std::vector<std::unique_ptr<Service>> replicas_;
};

// Over 30 s of "@every 2s", every due time is delivered once, by whichever
// replica claimed it; the others log and count their skips.
TEST_F(Replicas, EveryDueTimeIsDeliveredOnce) {
  StartReplicas("@every 2s");
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const std::vector<std::string> files = DeliveredFiles(*hook_);
  ExpectEachFileOnce();
  // 15 due times in 30 s, less the first one or two while the replicas
  // started; each of them delivered once.
  EXPECT_GE(files.size(), 13u) << absl::StrJoin(files, "\n");
  EXPECT_LE(files.size(), 16u) << absl::StrJoin(files, "\n");
  int replicas_that_skipped = 0, runs = 0;
  for (auto& r : replicas_) {
    const std::string log = r->Log();
    const int skipped = Count(log, "skipped: run by ");
    const int ran = Count(log, "定时任务成功生成报告");
    replicas_that_skipped += skipped > 0;
    runs += ran;
    std::printf("replica :%d ran %d due times, skipped %d\n", r->port(), ran, skipped);
  }
  std::printf("%zu deliveries of %zu distinct reports\n", files.size(), std::set<std::string>(files.begin(), files.end()).size());
  EXPECT_GE(replicas_that_skipped, 2);
  EXPECT_EQ(static_cast<size_t>(runs), files.size());
  support::HttpAnswer metrics = support::Fetch(replicas_[0]->port(), "GET", "/metrics");
  EXPECT_TRUE(absl::StrContains(metrics.body, "promspect_ha_enabled 1")) << metrics.body;
  EXPECT_TRUE(absl::StrContains(metrics.body, "promspect_ha_etcd_requests_total{result=\"success\"}"));
  EXPECT_TRUE(absl::StrContains(metrics.body, "promspect_schedule_runs_total{job=\"report\",result=\"skipped_peer\"}"));
  for (auto& r : replicas_) EXPECT_TRUE(r->StopCleanly());
}

// The replica running a due time is killed mid-run (the backend is slow):
// its lease runs out and another replica delivers that due time, once; the
// following due times go on from the survivors.
TEST_F(Replicas, AKilledRunnersDueTimeIsDeliveredByAnother) {
  delay_ms_ = 4000;
  StartReplicas("@every 10s");
  // The next due time on the schedule, with time for the claim to be made.
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  const absl::Time due = absl::FromUnixSeconds((now / 10 + 1) * 10);
  std::string holder;
  ASSERT_TRUE(support::WaitFor(
      [&] {
        const std::string v = Claim(due);
        if (!absl::StartsWith(v, "running ")) return false;
        holder = v.substr(8);
        return true;
      },
      absl::Seconds(25)))
      << Claim(due);
  Service* winner = nullptr;
  for (auto& r : replicas_) {
    if (absl::EndsWith(holder, absl::StrCat(":", r->port()))) winner = r.get();
  }
  ASSERT_NE(winner, nullptr) << holder;
  winner->process().Signal(SIGKILL);
  const absl::Time killed = absl::Now();
  ASSERT_TRUE(support::WaitFor(
      [&] {
        for (auto& r : replicas_) {
          if (r.get() != winner && absl::StrContains(r->Log(), "taking over promspect/ha-e2e/report/")) return true;
        }
        return false;
      },
      absl::Seconds(20)));
  // The lease (3 s) runs out, a watcher notices within a second.
  EXPECT_LT(absl::Now() - killed, absl::Seconds(3 + 1 + 2));
  std::printf("taken over %s after the kill\n", absl::FormatDuration(absl::Trunc(absl::Now() - killed, absl::Milliseconds(100))).c_str());
  ASSERT_TRUE(support::WaitFor([&] { return absl::StartsWith(Claim(due), "done "); }, absl::Seconds(20)))
      << Claim(due);
  EXPECT_NE(Claim(due), "done " + holder);
  // The next due time goes out from a survivor.
  const size_t before = hook_->bodies().size();
  EXPECT_TRUE(support::WaitFor([&] { return hook_->bodies().size() > before; }, absl::Seconds(20)));
  ExpectEachFileOnce();
  EXPECT_TRUE(absl::StartsWith(Claim(due + absl::Seconds(10)), "done ")) << Claim(due + absl::Seconds(10));
}

// One etcd member down: still once. Two of three down: nobody runs, every
// replica says why and counts it, on-demand reports still work. Back up:
// scheduled reports resume.
TEST_F(Replicas, WithoutAMajorityNobodyRuns) {
  StartReplicas("@every 2s");
  cluster_->Stop(2);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ExpectEachFileOnce();
  EXPECT_GE(hook_->bodies().size(), 3u);

  cluster_->Stop(1);
  // A request in flight may still finish; after that nothing is delivered.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t before = hook_->bodies().size();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(hook_->bodies().size(), before);
  for (auto& r : replicas_) {
    EXPECT_TRUE(absl::StrContains(r->Log(), "not run: etcd could not grant the claim: ")) << r->Tail();
    support::HttpAnswer metrics = support::Fetch(r->port(), "GET", "/metrics");
    EXPECT_FALSE(absl::StrContains(metrics.body, "promspect_schedule_runs_total{job=\"report\",result=\"no_quorum\"} 0"))
        << metrics.body;
  }
  support::HttpAnswer report = support::Fetch(replicas_[0]->port(), "GET", "/getreport");
  EXPECT_EQ(report.status, 303) << report.body;

  ASSERT_TRUE(cluster_->Start(1)) << cluster_->Log(1);
  EXPECT_TRUE(support::WaitFor([&] { return hook_->bodies().size() > before; }, absl::Seconds(20)));
  ExpectEachFileOnce();
}

// Holds the requests a fake server answers while it is closed, until it is
// opened.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Called by the server's handler.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++held_;
    cv_.wait(lock, [&] { return !closed_; });
    --held_;
  }
  // Requests held now.
  int held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int held_ = 0;         // guarded by mu_
};

std::string HAConfig(std::string_view schedule, const std::vector<std::string>& endpoints, const std::string& hook,
                     std::string_view more = "") {
  return absl::StrCat(
      "project_name: ha-cut\n"
      "cron_schedule: \"", std::string(schedule), "\"\n"
      "listen_address: 127.0.0.1\n"
      "report_json: true\n"
      "delivery:\n"
      "  on: [schedule]\n"
      "  webhooks:\n"
      "    - url: ", hook, "\n"
      "high_availability:\n"
      "  kvstore:\n"
      "    store: etcd\n"
      "    etcd:\n"
      "      endpoints: [", absl::StrJoin(endpoints, ", "), "]\n"
      "      dial_timeout: 1s\n"
      "  lease_ttl: 2s\n", std::string(more),
      "metric_types:\n"
      "  - type: Host\n"
      "    metrics:\n"
      "      - name: up\n"
      "        query: up\n"
      "        threshold: 1\n"
      "        threshold_type: equal\n"
      "        unit: \"\"\n");
}

int Port(std::string_view endpoint) { return std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1))); }

// Two replicas, each through a proxy of its own to a one-member etcd; the
// runner of a due time is cut off mid-run (its backend held). Its peer
// takes the due time over and keeps its own claim until its delivery has
// ended; the cut-off runner, once it can go on, does not deliver (logged,
// counted).
TEST(ReplicaCutOff, NeverDeliversAfterLosingItsClaim) {
  EtcdCluster cluster(1);
  ASSERT_TRUE(cluster.ok()) << cluster.Log(0);
  struct Replica {
    std::unique_ptr<support::TcpProxy> proxy;
    Gate backend_gate, hook_gate;
    std::unique_ptr<support::FakePrometheus> prom, hook;
    std::unique_ptr<Service> service;
  };
  Replica replicas[2];
  absl::Cleanup open_gates = [&replicas] {
    for (Replica& r : replicas) r.backend_gate.Open(), r.hook_gate.Open();
  };
  for (int i = 0; i < 2; ++i) {
    Replica& r = replicas[i];
    r.proxy = std::make_unique<support::TcpProxy>(Port(cluster.Endpoints()[0]));
    r.prom = std::make_unique<support::FakePrometheus>([&r](const FakeRequest&) {
      r.backend_gate.Pass();
      return support::Json(support::VectorBody({{{{"__name__", "up"}, {"instance", "a"}}, "1"}}));
    });
    r.hook = std::make_unique<support::FakePrometheus>([&r](const FakeRequest&) {
      r.hook_gate.Pass();
      return support::Json("{}");
    });
    r.service = std::make_unique<Service>(absl::StrCat("ha-cut-", i),
                                          HAConfig("@every 10s", {r.proxy->endpoint()}, r.hook->url() + "/hook"),
                                          r.prom->url());
    ASSERT_TRUE(r.service->started()) << r.service->Tail();
  }
  auto claim = [&cluster](absl::Time due) {
    std::optional<std::string> out = cluster.Ctl(
        {"get", "--print-value-only",
         absl::StrCat("promspect/ha-cut/report/", absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", due, absl::UTCTimeZone()))});
    return out ? std::string(absl::StripTrailingAsciiWhitespace(*out)) : "<etcdctl failed>";
  };
  // A due time both replicas saw ends: both are idle until the next one,
  // which the test holds. The takeover of that one starts within the lease's
  // time to live and a poll of its cut, well before the one after it.
  const absl::Time first = absl::FromUnixSeconds((absl::ToUnixSeconds(absl::Now()) / 10 + 1) * 10);
  ASSERT_TRUE(support::WaitFor([&] { return absl::StartsWith(claim(first), "done "); }, absl::Seconds(20)))
      << claim(first);
  const absl::Time due = first + absl::Seconds(10);
  for (Replica& r : replicas) {
    r.backend_gate.Close();
    r.hook_gate.Close();
    r.hook->ClearRequests();  // the first due time's delivery ended before "done"
  }
  std::string holder;
  ASSERT_TRUE(support::WaitFor(
      [&] {
        holder = claim(due);
        return absl::StartsWith(holder, "running ");
      },
      absl::Seconds(15)))
      << holder;
  const int w = absl::EndsWith(holder, absl::StrCat(":", replicas[0].service->port())) ? 0 : 1;
  Replica& runner = replicas[w];
  Replica& peer = replicas[1 - w];
  ASSERT_TRUE(absl::EndsWith(holder, absl::StrCat(":", runner.service->port()))) << holder;

  runner.proxy->Cut();
  peer.backend_gate.Open();
  // The peer takes over and delivers; its claim stays "running" until the
  // delivery has ended.
  ASSERT_TRUE(support::WaitFor([&] { return peer.hook_gate.held() == 1; }, absl::Seconds(15)))
      << peer.service->Tail();
  EXPECT_TRUE(absl::StartsWith(claim(due), "running ")) << claim(due);
  EXPECT_TRUE(absl::EndsWith(claim(due), absl::StrCat(":", peer.service->port()))) << claim(due);
  EXPECT_TRUE(absl::StrContains(peer.service->Log(), "taking over promspect/ha-cut/report/")) << peer.service->Tail();
  peer.hook_gate.Open();
  EXPECT_TRUE(support::WaitFor([&] { return absl::StartsWith(claim(due), "done "); }, absl::Seconds(10)))
      << claim(due);
  EXPECT_TRUE(absl::EndsWith(claim(due), absl::StrCat(":", peer.service->port()))) << claim(due);

  // The runner goes on: its report is made, its delivery is not.
  runner.backend_gate.Open();
  EXPECT_TRUE(runner.service->process().WaitForLog("报告投递未开始（定时任务的认领已失效）", absl::Seconds(15)))
      << runner.service->Tail();
  EXPECT_EQ(runner.hook->RequestCount(), 0u);
  support::HttpAnswer metrics = support::Fetch(runner.service->port(), "GET", "/metrics");
  EXPECT_TRUE(absl::StrContains(metrics.body, "\npromspect_ha_deliveries_withheld_total 1\n")) << metrics.body;
  for (Replica& r : replicas) EXPECT_TRUE(r.service->StopCleanly());
}

// One replica whose etcd cannot grant a claim: a member that answers what
// is not etcd's answer is no majority, not a peer; a peer's name from etcd
// cannot forge a log line; the one replica set to run without quorum runs
// the due time and says so.
TEST(ReplicaAlone, WhenNoClaimCanBeMade) {
  const std::string header = R"("header":{"cluster_id":"1","member_id":"2","revision":"9","raft_term":"3"})";
  const std::string peer_claim = absl::StrCat(
      "{", header, R"(,"responses":[{"response_range":{)", header, R"(,"kvs":[{"key":"aw==","value":")",
      absl::Base64Escape(std::string("running evil\n2027/01/01 00:00:00 forged")), R"("}],"count":"1"}}]})");
  support::PortHold nobody;
  struct Case {
    std::string name;
    std::string txn;  // "" for a member that refuses connections
    std::string more;
    std::string log;  // a line each due time writes
    std::string result;  // the count of promspect_schedule_runs_total it makes
    bool delivers;
  };
  const Case kCases[] = {
      {"a member that answers no claim", absl::StrCat("{", header, "}"), "",
       "not run: etcd could not grant the claim: etcd: txn: an answer that cannot be read", "no_quorum", false},
      {"a peer's name with a line break", peer_claim, "",
       "skipped: run by evil\\n2027/01/01 00:00:00 forged", "skipped_peer", false},
      {"unreachable, run without quorum", "", "  run_without_quorum: true\n",
       "run without a claim: etcd could not grant it: ", "run_without_quorum", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::FakePrometheus prom([](const FakeRequest&) {
      return support::Json(support::VectorBody({{{{"__name__", "up"}, {"instance", "a"}}, "1"}}));
    });
    support::FakePrometheus member([&](const FakeRequest& r) {
      if (r.path == "/v3/lease/grant") return support::Json(absl::StrCat("{", header, R"(,"ID":"77","TTL":"2"})"));
      if (r.path == "/v3/kv/txn") return support::Json(c.txn);
      return support::Json(absl::StrCat("{", header, "}"));
    });
    support::FakePrometheus hook([](const FakeRequest&) { return support::Json("{}"); });
    const std::string endpoint =
        c.txn.empty() ? absl::StrCat("127.0.0.1:", nobody.port()) : absl::StrCat("127.0.0.1:", member.port());
    Service replica("ha-alone", HAConfig("@every 1s", {endpoint}, hook.url() + "/hook", c.more), prom.url());
    ASSERT_TRUE(replica.started()) << replica.Tail();
    ASSERT_TRUE(replica.process().WaitForLog(c.log)) << replica.Tail();
    if (c.delivers) {
      EXPECT_TRUE(support::WaitFor([&] { return hook.RequestCount() > 0; }, absl::Seconds(10)));
    }
    const std::string series = absl::StrCat("\npromspect_schedule_runs_total{job=\"report\",result=\"", c.result, "\"} ");
    const std::string metrics = support::Fetch(replica.port(), "GET", "/metrics").body;
    EXPECT_TRUE(absl::StrContains(metrics, series)) << metrics;
    EXPECT_FALSE(absl::StrContains(metrics, series + "0\n")) << metrics;
    EXPECT_TRUE(replica.StopCleanly());
    const std::string log = replica.Log();
    EXPECT_FALSE(absl::StrContains(log, "\n2027/01/01 00:00:00 forged")) << log;
    EXPECT_FALSE(absl::StrContains(log, "skipped: run by \n")) << log;
    EXPECT_EQ(absl::StrContains(log, "定时任务成功生成报告"), c.delivers) << log;
    if (!c.delivers) {
      EXPECT_EQ(hook.RequestCount(), 0u);
    }
  }
}

}  // namespace
