// Claims in etcd: one key per job and due time, its value "<state> <replica>"
// with state "running" (bound to a lease the runner keeps alive) or "done"
// (bound to a lease that outlives the claim window, so that etcd forgets old
// due times by itself).

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log/log.h"
#include "ha/ha.h"

namespace ha {
namespace {

constexpr char kRunning[] = "running";
constexpr char kDone[] = "done";

struct Value {
  std::string_view state;
  std::string_view replica;
};

Value Split(std::string_view v) {
  const size_t blank = v.find(' ');
  if (blank == std::string_view::npos) return {v, ""};
  return {v.substr(0, blank), v.substr(blank + 1)};
}

// Renews a lease every third of its time to live until stopped.
class KeepAlive {
 public:
  KeepAlive(Etcd& etcd, int64_t lease, absl::Duration ttl, std::string key)
      : thread_([this, &etcd, lease, every = ttl / 3, key = std::move(key)] {
          std::unique_lock<std::mutex> lock(mu_);
          bool lost = false;
          while (!cv_.wait_for(lock, absl::ToChronoNanoseconds(every), [&] { return stop_; })) {
            lock.unlock();
            absl::Status s = etcd.KeepAlive(lease);
            if (!s.ok() && !lost && s.code() == absl::StatusCode::kNotFound) {
              lost = true;
              logging::Printf("high availability: the claim on %s expired while it ran: %s", key, s.message());
            }
            lock.lock();
          }
        }) {}
  ~KeepAlive() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

absl::Duration ClaimWindow(absl::Duration lease_ttl) { return lease_ttl + absl::Minutes(1); }

struct Coordinator::Watch {
  std::string key;
  absl::Time due;
  std::function<void()> run;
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

Claim Coordinator::ClaimAndRun(const std::string& key, const std::function<void()>& run) {
  Claim claim;
  absl::StatusOr<int64_t> lease = etcd_->Grant(ttl_);
  if (!lease.ok()) {
    claim.result = Claim::Result::kNoQuorum;
    claim.reason = std::string(lease.status().message());
    return claim;
  }
  std::string existing;
  const std::string me = identity();
  absl::StatusOr<bool> created = etcd_->Create(key, absl::StrCat(kRunning, " ", me), *lease, &existing);
  if (!created.ok() || !*created) {
    etcd_->Revoke(*lease).IgnoreError();  // unused; it expires by itself otherwise
    if (!created.ok()) {
      claim.result = Claim::Result::kNoQuorum;
      claim.reason = std::string(created.status().message());
    } else {
      claim.result = Claim::Result::kPeer;
      claim.peer = std::string(Split(existing).replica);
    }
    return claim;
  }
  {
    KeepAlive alive(*etcd_, *lease, ttl_, key);
    run();
  }
  // Done: the key stays, on a lease of its own, until no replica could
  // claim its due time any more.
  absl::StatusOr<int64_t> keep = etcd_->Grant(ClaimWindow(ttl_) + ttl_);
  absl::Status marked = keep.ok() ? etcd_->Put(key, absl::StrCat(kDone, " ", me), *keep) : keep.status();
  if (marked.ok()) {
    etcd_->Revoke(*lease).IgnoreError();
  } else {
    logging::Printf("high availability: cannot mark %s done: %s", key, marked.message());
  }
  return claim;
}

Claim Coordinator::Run(std::string_view project, std::string_view job, absl::Time due, std::function<void()> run) {
  const std::string key = Key(project, job, due);
  Claim claim = ClaimAndRun(key, run);
  if (claim.result != Claim::Result::kPeer) return claim;
  // Watched until the peer's run ends one way or the other.
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stop) return claim;
  state_->watches.push_back(Watch{key, due, std::move(run)});
  if (!state_->watcher.joinable()) state_->watcher = std::thread([this] { WatchLoop(); });
  state_->cv.notify_all();
  return claim;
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
      } else if (Split(**value).state == kRunning) {
        keep.push_back(std::move(w));
      }
    }
    lock.lock();
    state_->watches.splice(state_->watches.end(), keep);
    if (state_->stop) break;
    for (Watch& w : orphaned) {
      state_->takeovers.emplace_back([this, w = std::move(w)] {
        Claim c = ClaimAndRun(w.key, [&] {
          logging::Printf("high availability: taking over %s, whose runner's claim expired", w.key);
          w.run();
        });
        if (c.result == Claim::Result::kNoQuorum) {
          logging::Printf("high availability: cannot take over %s: %s", w.key, c.reason);
        }
      });
    }
  }
}

}  // namespace ha
