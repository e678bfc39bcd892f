#ifndef PROMSPECT_TESTS_SUPPORT_FLOODS_H_
#define PROMSPECT_TESTS_SUPPORT_FLOODS_H_

// Clients that take a server's connections without ever finishing a
// request, for the edge tests and the edge benchmark, and a TLS client to
// be served among them.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"

namespace support {

enum class FloodKind {
  kIdle,       // connects and sends nothing
  kSlowloris,  // sends a request head one byte at a time, never ending it
  kHalfTls,    // sends a TLS ClientHello and nothing more
};

// `count` connections of one kind to 127.0.0.1:port, all opened by the
// constructor; a thread of the flood keeps the slow ones dribbling (a byte
// each every `dribble`) and notes which the server has closed. The
// destructor closes what is left.
class Flood {
 public:
  Flood(FloodKind kind, int port, int count, absl::Duration dribble = absl::Milliseconds(200));
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // How many connected (the rest failed to).
  int connected() const { return connected_; }
  // How many the server has closed so far.
  int closed() const { return closed_.load(); }
  // Waits up to `within` for the server to close `n` of them; true if it did.
  bool Closed(int n, absl::Duration within) const;
  // The same for every one.
  bool AllClosed(absl::Duration within) const { return Closed(connected_, within); }

 private:
  void Run();

  const FloodKind kind_;
  const absl::Duration dribble_;
  std::vector<int> fds_;      // open to the end, whether the server closed them or not
  std::vector<bool> done_;    // closed by the server; the thread's own
  void* tls_ctx_ = nullptr;   // SSL_CTX of kHalfTls
  int connected_ = 0;
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request over TLS on a fresh connection to 127.0.0.1:port, without
// checking the server's certificate: the answer's status, 0 when none came
// whole within `timeout`.
int TlsFetchStatus(int port, const std::string& request, absl::Duration timeout);

// Raises this process's open-file limit to its hard limit, for floods of
// more than about a thousand connections.
void RaiseFileLimit();

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_FLOODS_H_
