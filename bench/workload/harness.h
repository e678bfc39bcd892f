#ifndef PROMSPECT_BENCH_WORKLOAD_HARNESS_H_
#define PROMSPECT_BENCH_WORKLOAD_HARNESS_H_

// Processes, HTTP requests and measurements for the end-to-end benchmarks.
// Every server started here listens on 127.0.0.1 (or inside a network
// namespace that holds only loopback) and is stopped by its process id.

#include <sys/types.h>

#include <string>
#include <vector>

#include "fakes/process.h"

namespace bench {

// A child process, stopped (SIGTERM, then SIGKILL after 5 s) and reaped when
// destroyed. Move-only.
class Process {
 public:
  // Starts argv[0] (a path) in `cwd` (empty: ours). Standard output goes to
  // a pipe that FirstLine reads when `pipe_stdout`, else to `stdout_path`
  // (empty: /dev/null); standard error to `stderr_path` (empty: /dev/null).
  // The program gets no other descriptor but `pass_fd`, as descriptor 3 when
  // given; `extra_env` entries "NAME=value" are added to the environment.
  // Returns once the program runs; aborts the benchmark when it cannot be
  // started.
  Process(const std::vector<std::string>& argv, const std::string& cwd, bool pipe_stdout,
          const std::string& stdout_path = "", const std::string& stderr_path = "", int pass_fd = -1,
          const std::vector<std::string>& extra_env = {});
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The first line of the piped standard output, without its newline.
  std::string FirstLine();
  // Everything the piped standard output holds until the process exits;
  // waits for the exit and sets *status to the exit status.
  std::string ReadAll(int* status);
  // Peak resident set size in bytes (VmHWM), 0 when unknown.
  long PeakRss() const;  // VmHWM
  long Rss() const;      // VmRSS
  void Stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// The port a started server listens on (it was given port 0).
using fakes::WaitForListeningPort;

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
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// Aborts the benchmark with a message on standard error.
[[noreturn]] void Die(const std::string& message);

}  // namespace bench

#endif  // PROMSPECT_BENCH_WORKLOAD_HARNESS_H_
