// The decorators that count what the client and the routes do.

#include "observe/observe.h"

#include <utility>

#include "absl/time/clock.h"

namespace observe {
namespace {

// Wraps another PrometheusAPI and reports each call to Metrics once the call has returned. It
// shares ownership of the wrapped client but holds Metrics by reference, so Metrics must outlive
// it. It changes no state of its own, so concurrent calls rest on the thread safety of the two
// objects it uses.
class InstrumentedAPI final : public prometheus::PrometheusAPI {
 public:
  InstrumentedAPI(std::shared_ptr<const prometheus::PrometheusAPI> api, Metrics& metrics)
      : api_(std::move(api)), metrics_(metrics) {}

  absl::StatusOr<prometheus::QueryResult> Query(std::string_view query, absl::Time time) const override {
    const absl::Time start = absl::Now();
    absl::StatusOr<prometheus::QueryResult> r = api_->Query(query, time);
    Count("instant", r.status(), absl::Now() - start);
    return r;
  }

  absl::StatusOr<prometheus::QueryResult> QueryRange(std::string_view query,
                                                     const prometheus::Range& range) const override {
    const absl::Time start = absl::Now();
    absl::StatusOr<prometheus::QueryResult> r = api_->QueryRange(query, range);
    Count("range", r.status(), absl::Now() - start);
    return r;
  }

 private:
  void Count(std::string_view kind, const absl::Status& s, absl::Duration took) const {
    // FailureClass gives "" for an OK status, so success needs its own name here.
    std::string_view result = s.ok() ? "success" : prometheus::FailureClass(s);
    metrics_.QueryFinished(kind, result, took);
  }

  const std::shared_ptr<const prometheus::PrometheusAPI> api_;
  Metrics& metrics_;
};

}  // namespace

std::shared_ptr<const prometheus::PrometheusAPI> Instrument(std::shared_ptr<const prometheus::PrometheusAPI> api,
                                                            Metrics* metrics) {
  if (metrics == nullptr) return api;
  return std::make_shared<const InstrumentedAPI>(std::move(api), *metrics);
}

http::Handler InstrumentHandler(std::string handler, http::Handler h, Metrics* metrics) {
  if (metrics == nullptr) return h;
  // The closure owns its copy of the route pattern, because HttpRequestServed takes a view. The
  // handler runs first: the status is read from the response it has filled in.
  return [handler = std::move(handler), h = std::move(h), metrics](const http::Request& r, http::Response& w) {
    h(r, w);
    metrics->HttpRequestServed(handler, w.status());
  };
}

}  // namespace observe
