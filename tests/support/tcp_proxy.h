#ifndef PROMSPECT_TESTS_SUPPORT_TCP_PROXY_H_
#define PROMSPECT_TESTS_SUPPORT_TCP_PROXY_H_

// A TCP proxy on 127.0.0.1 to one port of 127.0.0.1 that a test can cut off,
// as a network partition does: from Cut() on nothing passes either way, the
// connections open stay open and silent, and new ones are accepted and left
// silent too, so that a client finds out only by its own timeouts.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

// Thread-safe. Closes every connection and joins its threads when destroyed.
class TcpProxy {
 public:
  // Listens on a free port; aborts the test program when it cannot.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string endpoint() const;
  // Nothing passes from now on; for good.
  void Cut();

 private:
  void Accept();
  // Copies both ways between `client` and `upstream` until either closes,
  // the proxy is cut (then waits for the end) or ends.
  void Pump(int client, int upstream);

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};  // readable once the proxy ends
  int cut_[2] = {-1, -1};   // readable once cut
  std::atomic<bool> cut_flag_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::vector<int> fds_;            // every connection's descriptor; guarded by mu_
};

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_TCP_PROXY_H_
