#ifndef PROMSPECT_HA_HA_H_
#define PROMSPECT_HA_HA_H_
// Replicas that share a schedule run each due time once: before a scheduled
// job runs, the replica claims the key "<prefix><project>/<job>/<due time>"
// in etcd (created only if absent, bound to a lease it keeps alive while the
// job runs, its delivery included). The one whose creation succeeds runs the
// job and then marks the key done; the others skip it. When the winner dies,
// its lease expires, the key goes, and a replica that saw it taken claims the
// due time in its stead, as long as the due time is younger than the claim
// window. Without a majority of etcd nobody can claim, so nobody runs: a
// missed report is preferred to a report sent twice. Any answer of etcd that
// cannot be read counts as no majority.
//
// etcd is spoken to through its v3 JSON gateway (POST /v3/...), over the
// service's HTTP client, with TLS and user authentication as configured.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "config/config.h"
#include "observe/hooks.h"

namespace ha {

// How long after its due time a time may still be claimed (by a replica
// taking over from one that died): the lease's time to expire plus a minute.
absl::Duration ClaimWindow(absl::Duration lease_ttl);

// The etcd v3 operations the claims need. Thread-safe. Every call tries the
// endpoints in turn, starting with the one that answered last; a failure is
// Unavailable (or DeadlineExceeded) naming the last endpoint's reason.
class Etcd {
 public:
  virtual ~Etcd() = default;
  // A lease of `ttl` (whole seconds, at least etcd's minimum); its ID.
  virtual absl::StatusOr<int64_t> Grant(absl::Duration ttl) = 0;
  // Renews the lease; NotFound once it has expired.
  virtual absl::Status KeepAlive(int64_t lease) = 0;
  virtual absl::Status Revoke(int64_t lease) = 0;
  // Creates `key` with `value` bound to `lease` if no such key exists, in one
  // transaction. true: created; false: it existed, and *existing holds its
  // value. An answer that says neither (no header, a failed transaction
  // without the key) is Unavailable, as is every answer that cannot be
  // read.
  virtual absl::StatusOr<bool> Create(std::string_view key, std::string_view value, int64_t lease,
                                      std::string* existing) = 0;
  // Sets `key` (bound to `lease`, 0 for none).
  virtual absl::Status Put(std::string_view key, std::string_view value, int64_t lease) = 0;
  // Sets `key` to `value` bound to `lease` if it is still bound to `held`, in
  // one transaction. true: set; false: the key is gone or bound to another
  // lease (the claim was lost).
  virtual absl::StatusOr<bool> Replace(std::string_view key, int64_t held, std::string_view value, int64_t lease) = 0;
  // The value, or nullopt when the key does not exist.
  virtual absl::StatusOr<std::optional<std::string>> Get(std::string_view key) = 0;
};

// An etcd client for `settings` (endpoints, timeouts, TLS, credentials);
// relative file paths in them are taken as they stand (the working
// directory). Files are read when a request needs them. Each request to a
// member is counted in `metrics` (when not null), which must outlive the
// client.
absl::StatusOr<std::unique_ptr<Etcd>> NewEtcd(const config::EtcdConfig& settings, absl::Duration request_timeout,
                                              observe::Metrics* metrics = nullptr);

// What became of one due time on this replica.
struct Claim {
  enum class Result {
    kRun,       // claimed here, and run
    kPeer,      // another replica holds it (or has run it)
    kNoQuorum,  // etcd could not be reached, could not decide or answered
                // what cannot be read
    kRunWithoutQuorum,  // as kNoQuorum, and run here unclaimed all the same
                        // (run_without_quorum)
  };
  Result result = Result::kRun;
  std::string peer;    // kPeer: the replica that holds it, as etcd says it
  std::string reason;  // kNoQuorum, kRunWithoutQuorum: why (may quote etcd's answer)
};

// The claim a run holds, as the run sees it. Thread-safe.
class Lease {
 public:
  virtual ~Lease() = default;
  // Whether etcd surely still holds the claim: its lease was granted or last
  // renewed (counting from when that request was sent) less than the lease's
  // time to live ago, on the monotonic clock. False for good once etcd said
  // the lease had expired.
  virtual bool Held() const = 0;
};

// A due time's job as the coordinator runs it.
struct Job {
  // The job, on the calling thread, under the claim `lease` tells of.
  std::function<void(const Lease& lease)> run;
  // How a due time taken over from a replica whose claim expired runs, on a
  // thread of the coordinator: it is handed `claim`, which claims the due
  // time and runs the function it is given under that claim, and calls it on
  // its own thread, or does not call it (the job cannot start now, and the
  // due time is left to other replicas). Unset: `claim(run)`.
  using Claimer = std::function<void(const std::function<void(const Lease&)>& run)>;
  std::function<void(const Claimer& claim)> takeover;
};

// Claims, runs and takes over due times. Thread-safe.
class Coordinator {
 public:
  // `identity` names this replica in the keys it holds ("host/address:port").
  Coordinator(std::unique_ptr<Etcd> etcd, const config::HighAvailability& settings, std::string identity);
  // Stop, and waits for the runs it took over.
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Runs `run.run` now, on this thread, if this replica claims `job` at
  // `due` first; keeps the claim alive (renewing its lease every third of
  // its time to live, more often after a failed renewal) while it runs and
  // marks it done after, unless the claim was lost meanwhile (logged). When
  // another replica's claim is still running, the due time is watched:
  // should that claim expire unfinished within the claim window, this
  // replica claims the time again, on a thread of its own, through
  // `run.takeover` (logging the takeover), unless another replica was
  // quicker. With run_without_quorum set, a due time that cannot be claimed
  // for want of etcd runs here unclaimed (logged first; its lease is held
  // throughout) and is not watched.
  Claim Run(std::string_view project, std::string_view job, absl::Time due, Job run);
  // The same for a job that needs not know its claim.
  Claim Run(std::string_view project, std::string_view job, absl::Time due, std::function<void()> run);

  // Stops watching: no due time is taken over any more (the service is
  // stopping). Runs already taken over go on.
  void Stop();

  // "<prefix><project>/<job>/<due, RFC 3339 in UTC>".
  std::string Key(std::string_view project, std::string_view job, absl::Time due) const;
  std::string identity() const;
  // Names this replica anew: the port the server listens on is known only
  // once it listens when it was asked to pick one.
  void SetIdentity(std::string identity);

 private:
  struct Watch;
  // Claims the key; runs `run` when it was won.
  Claim ClaimAndRun(const std::string& key, const std::function<void(const Lease&)>& run);
  // A takeover of `w`'s due time, on a thread of its own.
  void TakeOver(const Watch& w);
  void WatchLoop();

  std::unique_ptr<Etcd> etcd_;
  const absl::Duration ttl_;
  const std::string prefix_;
  const bool run_without_quorum_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ha

#endif  // PROMSPECT_HA_HA_H_
