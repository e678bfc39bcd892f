#ifndef PROMSPECT_TESTS_SUPPORT_FAKE_PROMETHEUS_H_
#define PROMSPECT_TESTS_SUPPORT_FAKE_PROMETHEUS_H_

// An in-process stand-in for a Prometheus server: HTTP/1.1 on 127.0.0.1 at a
// free port, one thread per connection with keep-alive, answers scripted by
// the test, every request recorded. For tests and benchmarks only.
//
//   support::FakePrometheus prom([](const support::FakeRequest& r) {
//     return support::Json(support::VectorBody({{{{"__name__", "up"}}, "1"}}));
//   });
//   auto client = prometheus::NewClient(prom.url());

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace support {

struct FakeRequest {
  std::string method;  // "POST", "GET", ...
  std::string target;  // as sent: path and query string
  std::string path;    // without the query string, not decoded
  // Query string and form body parameters, decoded; of repeated names the
  // first counts, body before query string.
  std::map<std::string, std::string> params;
  std::string content_type;
  std::string authorization;
  // Every header line as sent, in order: (name as written, value).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waits this long before answering (cut short when the server stops).
  absl::Duration delay = absl::ZeroDuration();
  // Closes the connection instead of answering.
  bool hang_up = false;
  // When not empty, sent as it is instead of an answer, and the connection
  // closed: for answers no well-behaved server sends (a body shorter than
  // its Content-Length, a broken status line).
  std::string raw = {};
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

// Keeps 127.0.0.1:port bound without listening on it: connections to it are
// refused as with no server at all, and the OS gives the port to nobody else
// (no bind to port 0 and no outgoing connection gets it, as they could if it
// were simply free). For a port nothing serves on (0: one the OS picks), and
// for a server that goes away and comes back on its port, the hold made while
// the FakePrometheus still listens there. Aborts the test program when the
// port cannot be held.
class PortHold {
 public:
  explicit PortHold(int port = 0);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Thread-safe. Stops and joins every thread when destroyed.
class FakePrometheus {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port); aborts the test
  // program when that is impossible. The listening socket allows
  // SO_REUSEPORT, so that a PortHold can keep the port while the server is
  // destroyed and made again on it.
  explicit FakePrometheus(FakeHandler handler, int port = 0);
  ~FakePrometheus();
  FakePrometheus(const FakePrometheus&) = delete;
  FakePrometheus& operator=(const FakePrometheus&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const;

  void SetHandler(FakeHandler handler);

  // Every request so far, in order of arrival.
  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;
  // TCP connections accepted so far (shows connection reuse).
  size_t ConnectionCount() const;
  void ClearRequests();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- answer bodies ----

inline constexpr double kFakeTime = 1700000000;  // 2023-11-14 22:13:20 UTC

using FakeLabels = std::vector<std::pair<std::string, std::string>>;

struct FakeSample {
  FakeLabels labels;
  std::string value;  // as the server writes it: "1.5", "NaN", "+Inf"
  double time = kFakeTime;
};

struct FakeSeries {
  FakeLabels labels;
  std::vector<std::pair<double, std::string>> values;  // (seconds, value)
};

// A JSON string literal.
std::string JsonString(std::string_view s);

// {"status":"success","data":{"resultType":...,"result":...}} with the
// warnings, if any.
std::string SuccessBody(std::string_view result_type, std::string_view result_json,
                        const std::vector<std::string>& warnings = {});
std::string VectorBody(const std::vector<FakeSample>& samples, const std::vector<std::string>& warnings = {});
std::string MatrixBody(const std::vector<FakeSeries>& series, const std::vector<std::string>& warnings = {});
std::string ScalarBody(std::string_view value, double time = kFakeTime);
std::string StringBody(std::string_view value, double time = kFakeTime);
// {"status":"error","errorType":...,"error":...}
std::string ErrorBody(std::string_view error_type, std::string_view error);

// Generated answers of a given size: `samples` samples of the metric
// "fake_metric" with `labels` further labels each; `series` series of
// `points` values `step_seconds` apart from `start`.
std::string GeneratedVectorBody(int samples, int labels = 3);
std::string GeneratedMatrixBody(int series, int points, double start = kFakeTime, int step_seconds = 3600);

// A 200 (or `status`) answer with a JSON body.
FakeAnswer Json(std::string body, int status = 200);
// `bytes` sent as they are, then the connection closed.
FakeAnswer Raw(std::string bytes);

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_FAKE_PROMETHEUS_H_
