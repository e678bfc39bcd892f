// Claims in etcd: one key per job and due time, its value "<state> <replica>"
// with state "running" (bound to a lease the runner keeps alive) or "done"
// (bound to a lease that outlives the claim window, so that etcd forgets old
// due times by itself). A value of any other form is not one of ours: it is
// read as no answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log/log.h"
#include "base/textform/textform.h"
#include "ha/ha.h"

namespace ha {
namespace {

constexpr char kRunning[] = "running";
constexpr char kDone[] = "done";

// A claim's value, "<state> <replica>"; nullopt for any other text.
struct Value {
  std::string_view state;
  std::string_view replica;
};

std::optional<Value> Split(std::string_view v) {
  const size_t blank = v.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  Value out{v.substr(0, blank), v.substr(blank + 1)};
  if ((out.state != kRunning && out.state != kDone) || out.replica.empty()) return std::nullopt;
  return out;
}

int64_t Ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Renews a lease every third of its time to live, and every second after a
// renewal failed, until stopped; knows until when etcd surely holds it.
class KeepAlive final : public Lease {
 public:
  // `granted_at` (Ticks) is when the grant was asked for.
  KeepAlive(Etcd& etcd, int64_t lease, absl::Duration ttl, std::string key, int64_t granted_at)
      : ttl_ns_(absl::ToInt64Nanoseconds(ttl)),
        renewed_at_(granted_at),
        thread_([this, &etcd, lease, ttl, key = std::move(key)] {
          const absl::Duration every = ttl / 3;
          const absl::Duration retry = std::min(every, absl::Seconds(1));
          std::unique_lock<std::mutex> lock(mu_);
          absl::Duration wait = every;
          bool failing = false;
          while (!cv_.wait_for(lock, absl::ToChronoNanoseconds(wait), [&] { return stop_; })) {
            lock.unlock();
            const int64_t sent = Ticks();
            absl::Status s = etcd.KeepAlive(lease);
            if (s.ok()) {
              renewed_at_.store(sent);
              if (failing) logging::Printf("high availability: the lease of %s is renewed again", key);
              failing = false;
            } else if (s.code() == absl::StatusCode::kNotFound) {
              if (!expired_.exchange(true)) {
                logging::Printf("high availability: the claim on %s expired while it ran: %s", key,
                                textform::Inert(std::string(s.message())));
              }
            } else if (!failing) {
              failing = true;
              logging::Printf("high availability: cannot renew the lease of %s: %s", key, textform::Inert(std::string(s.message())));
            }
            lock.lock();
            wait = failing && !expired_.load() ? retry : every;
            if (expired_.load()) break;  // nothing left to renew
          }
        }) {}
  ~KeepAlive() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  bool Held() const override { return !expired_.load() && Ticks() - renewed_at_.load() < ttl_ns_; }

 private:
  const int64_t ttl_ns_;
  std::atomic<int64_t> renewed_at_;  // Ticks when the last renewal that succeeded was sent
  std::atomic<bool> expired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;  // last: it reads the members above
};

}  // namespace

absl::Duration ClaimWindow(absl::Duration lease_ttl) { return lease_ttl + absl::Minutes(1); }

struct Coordinator::Watch {
  std::string key;
  absl::Time due;
  Job job;
};

struct Coordinator::State {
  std::mutex mu;
  std::string identity;               // guarded by mu
  std::condition_variable cv;
  bool stop = false;                  // guarded by mu
  std::list<Watch> watches;           // guarded by mu
  std::vector<std::thread> takeovers;  // guarded by mu
  std::thread watcher;                 // started with the first watch; guarded by mu
};

Coordinator::Coordinator(std::unique_ptr<Etcd> etcd, const config::HighAvailability& settings, std::string identity)
    : etcd_(std::move(etcd)),
      ttl_(settings.LeaseTTL),
      prefix_(settings.KeyPrefix),
      run_without_quorum_(settings.RunWithoutQuorum),
      state_(std::make_unique<State>()) {
  state_->identity = std::move(identity);
}

std::string Coordinator::identity() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->identity;
}

void Coordinator::SetIdentity(std::string identity) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->identity = std::move(identity);
}

Coordinator::~Coordinator() {
  Stop();
  std::vector<std::thread> takeovers;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    takeovers.swap(state_->takeovers);
  }
  for (std::thread& t : takeovers) t.join();
}

void Coordinator::Stop() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    state_->watches.clear();
    watcher.swap(state_->watcher);
  }
  state_->cv.notify_all();
  if (watcher.joinable()) watcher.join();
}

std::string Coordinator::Key(std::string_view project, std::string_view job, absl::Time due) const {
  return absl::StrCat(prefix_, std::string(project), "/", std::string(job), "/", absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", due, absl::UTCTimeZone()));
}

Claim Coordinator::ClaimAndRun(const std::string& key, const std::function<void(const Lease&)>& run) {
  Claim claim;
  const int64_t asked = Ticks();
  absl::StatusOr<int64_t> lease = etcd_->Grant(ttl_);
  if (!lease.ok()) {
    claim.result = Claim::Result::kNoQuorum;
    claim.reason = std::string(lease.status().message());
    return claim;
  }
  std::string existing;
  const std::string me = identity();
  absl::StatusOr<bool> created = etcd_->Create(key, absl::StrCat(kRunning, " ", me), *lease, &existing);
  std::optional<Value> peer;
  if (created.ok() && !*created) {
    peer = Split(existing);
    if (!peer) created = absl::UnavailableError(absl::StrCat("etcd: the claim holds ", textform::Quote(existing)));
  }
  if (!created.ok() || !*created) {
    etcd_->Revoke(*lease).IgnoreError();  // unused; it expires by itself otherwise
    if (!created.ok()) {
      claim.result = Claim::Result::kNoQuorum;
      claim.reason = std::string(created.status().message());
    } else {
      claim.result = Claim::Result::kPeer;
      claim.peer = std::string(peer->replica);
    }
    return claim;
  }
  {
    KeepAlive alive(*etcd_, *lease, ttl_, key, asked);
    run(alive);
  }
  // Done: the key stays, on a lease of its own, until no replica could
  // claim its due time any more; unless it is no longer this run's.
  absl::StatusOr<int64_t> keep = etcd_->Grant(ClaimWindow(ttl_) + ttl_);
  absl::StatusOr<bool> marked = keep.ok() ? etcd_->Replace(key, *lease, absl::StrCat(kDone, " ", me), *keep)
                                          : absl::StatusOr<bool>(keep.status());
  if (marked.ok() && *marked) {
    etcd_->Revoke(*lease).IgnoreError();
  } else {
    if (keep.ok()) etcd_->Revoke(*keep).IgnoreError();
    logging::Printf("high availability: cannot mark %s done: %s", key,
                    marked.ok() ? std::string("the claim expired while it ran") : textform::Inert(std::string(marked.status().message())));
  }
  return claim;
}

Claim Coordinator::Run(std::string_view project, std::string_view job, absl::Time due, std::function<void()> run) {
  return Run(project, job, due, Job{.run = [run = std::move(run)](const Lease&) { run(); }, .takeover = nullptr});
}

Claim Coordinator::Run(std::string_view project, std::string_view job, absl::Time due, Job run) {
  const std::string key = Key(project, job, due);
  Claim claim = ClaimAndRun(key, run.run);
  if (claim.result == Claim::Result::kNoQuorum && run_without_quorum_) {
    logging::Printf("high availability: running %s without a claim (run_without_quorum): %s", key,
                    textform::Inert(claim.reason));
    struct Unclaimed final : Lease {
      bool Held() const override { return true; }
    } unclaimed;
    run.run(unclaimed);
    claim.result = Claim::Result::kRunWithoutQuorum;
    return claim;
  }
  if (claim.result != Claim::Result::kPeer) return claim;
  // Watched until the peer's run ends one way or the other.
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stop) return claim;
  state_->watches.push_back(Watch{key, due, std::move(run)});
  if (!state_->watcher.joinable()) state_->watcher = std::thread([this] { WatchLoop(); });
  state_->cv.notify_all();
  return claim;
}

void Coordinator::TakeOver(const Watch& w) {
  const Job::Claimer claim = [this, &w](const std::function<void(const Lease&)>& run) {
    Claim c = ClaimAndRun(w.key, [&](const Lease& lease) {
      logging::Printf("high availability: taking over %s, whose runner's claim expired", w.key);
      run(lease);
    });
    if (c.result == Claim::Result::kNoQuorum) {
      logging::Printf("high availability: cannot take over %s: %s", w.key, textform::Inert(c.reason));
    }
  };
  if (w.job.takeover) {
    w.job.takeover(claim);
  } else {
    claim(w.job.run);
  }
}

void Coordinator::WatchLoop() {
  const absl::Duration poll = std::min(absl::Seconds(1), ttl_ / 3);
  const absl::Duration window = ClaimWindow(ttl_);
  std::unique_lock<std::mutex> lock(state_->mu);
  while (!state_->stop) {
    if (state_->watches.empty()) {
      state_->cv.wait(lock, [&] { return state_->stop || !state_->watches.empty(); });
      continue;
    }
    state_->cv.wait_for(lock, absl::ToChronoNanoseconds(poll), [&] { return state_->stop; });
    if (state_->stop) break;
    std::list<Watch> watches;
    watches.swap(state_->watches);
    lock.unlock();
    std::list<Watch> keep;
    std::vector<Watch> orphaned;
    for (Watch& w : watches) {
      if (absl::Now() > w.due + window) continue;  // too old to claim
      absl::StatusOr<std::optional<std::string>> value = etcd_->Get(w.key);
      if (!value.ok()) {
        keep.push_back(std::move(w));  // etcd away: ask again
      } else if (!value->has_value()) {
        orphaned.push_back(std::move(w));  // the runner's lease expired
      } else if (std::optional<Value> v = Split(**value); !v || v->state == kRunning) {
        keep.push_back(std::move(w));  // running, or unreadable: ask again
      }
    }
    lock.lock();
    state_->watches.splice(state_->watches.end(), keep);
    if (state_->stop) break;
    for (Watch& w : orphaned) {
      state_->takeovers.emplace_back([this, w = std::move(w)] { TakeOver(w); });
    }
  }
}

}  // namespace ha
