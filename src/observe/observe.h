#ifndef PROMSPECT_OBSERVE_OBSERVE_H_
#define PROMSPECT_OBSERVE_OBSERVE_H_

// The decorators that count for /metrics what the Prometheus client and the
// HTTP routes do, through an observe::Metrics (observe/hooks.h, included:
// this header serves both).

#include <memory>
#include <string>

#include "base/http/http.h"
#include "observe/hooks.h"
#include "prometheus/client.h"

namespace observe {

// `api` with every query counted in `metrics` by kind ("instant", "range")
// and result ("success", or prometheus::FailureClass of the error) and
// timed. The answers and errors pass through unchanged. `metrics` must
// outlive the result; null: `api` itself, nothing counted.
std::shared_ptr<const prometheus::PrometheusAPI> Instrument(std::shared_ptr<const prometheus::PrometheusAPI> api,
                                                            Metrics* metrics);

// `h` with each answer counted in `metrics` under `handler` and its status
// code. `metrics` must outlive the result; null: `h` itself.
http::Handler InstrumentHandler(std::string handler, http::Handler h, Metrics* metrics);

}  // namespace observe

#endif  // PROMSPECT_OBSERVE_OBSERVE_H_
