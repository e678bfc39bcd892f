#ifndef PROMSPECT_BENCH_WORKLOAD_HARNESS_H_
#define PROMSPECT_BENCH_WORKLOAD_HARNESS_H_

// HTTP requests and measurements for the end-to-end benchmarks. Every server
// started here listens on 127.0.0.1 (or inside a network namespace that holds
// only loopback) and is stopped by its process id.

// Child processes, the port a server given port 0 listens on and whole files
// come from the tests' harness (support/process.h, support/files.h).

#include <cstddef>
#include <string>

namespace bench {

struct HttpResult {
  long status = 0;
  double seconds = 0;
  size_t body_bytes = 0;
  std::string location;
  std::string body;
};

// One HTTP client connection (kept alive between calls). Redirects are not
// followed. Not thread-safe: one per thread.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // GET; keeps the body only when `keep_body`.
  HttpResult Get(const std::string& url, bool keep_body = false);

 private:
  void* handle_;
};

// Waits until GET url answers at all (any status); false after `seconds`.
bool WaitUntilServing(const std::string& url, double seconds);

double Now();
long FileSize(const std::string& path);
// Aborts the benchmark with a message on standard error.
[[noreturn]] void Die(const std::string& message);

}  // namespace bench

#endif  // PROMSPECT_BENCH_WORKLOAD_HARNESS_H_
