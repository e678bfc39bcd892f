/*
 * Answers Prometheus queries from a function supplied by the test and keeps a list of the calls.
 * Both query methods pack their arguments into one record and hand it to a shared private method,
 * which stores it under a mutex and then runs the script. The two free functions wrap samples or
 * series into results a script can return.
 */
#ifndef PROMSPECT_TESTS_SUPPORT_SCRIPTED_API_H_
#define PROMSPECT_TESTS_SUPPORT_SCRIPTED_API_H_

// An in-memory query API whose answers a test scripts, recording every call.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "prometheus/client.h"

namespace support {

struct Call {
  std::string query;
  absl::Time time;            // instant queries
  prometheus::Range range{};  // range queries
  // Tells which of `time` and `range` is meaningful; the other keeps its default value.
  bool is_range = false;
};

class ScriptedAPI : public prometheus::PrometheusAPI {
 public:
  using Script = std::function<absl::StatusOr<prometheus::QueryResult>(const Call&)>;
  explicit ScriptedAPI(Script script) : script_(std::move(script)) {}

  absl::StatusOr<prometheus::QueryResult> Query(std::string_view query, absl::Time time) const override {
    return Record(Call{std::string(query), time, {}, false});
  }
  absl::StatusOr<prometheus::QueryResult> QueryRange(std::string_view query,
                                                     const prometheus::Range& range) const override {
    return Record(Call{std::string(query), {}, range, true});
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Const because the interface's query methods are, which is why the mutex and the list are
  // mutable.
  absl::StatusOr<prometheus::QueryResult> Record(const Call& call) const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
    }
    // Runs outside the lock, so a script may itself call calls() and will find the current call in
    // it. Queries from several threads can run the script at the same time, so any state it
    // changes needs its own locking.
    return script_(call);
  }

  Script script_;
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

inline prometheus::QueryResult VectorOf(std::vector<prometheus::Sample> samples) {
  return prometheus::QueryResult{prometheus::Vector{std::move(samples)}, {}};
}

inline prometheus::QueryResult MatrixOf(std::vector<prometheus::Series> series) {
  return prometheus::QueryResult{prometheus::Matrix{std::move(series)}, {}};
}

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_SCRIPTED_API_H_
