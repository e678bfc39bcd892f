#ifndef PROMSPECT_OBSERVE_OBSERVE_H_
#define PROMSPECT_OBSERVE_OBSERVE_H_

// The decorators that count for /metrics what the Prometheus client and the
// HTTP routes do, over the hooks of observe/hooks.h (included: this header
// serves both).

#include <memory>
#include <string>

#include "base/http/http.h"
#include "observe/hooks.h"
#include "prometheus/client.h"

namespace observe {

// `api` with every query counted by kind ("instant", "range") and result
// ("success", or prometheus::FailureClass of the error) and timed. The
// answers and errors pass through unchanged.
std::shared_ptr<const prometheus::PrometheusAPI> Instrument(std::shared_ptr<const prometheus::PrometheusAPI> api);

// `h` with each answer counted under `handler` and its status code.
http::Handler InstrumentHandler(std::string handler, http::Handler h);

}  // namespace observe

#endif  // PROMSPECT_OBSERVE_OBSERVE_H_
