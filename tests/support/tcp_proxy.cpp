/*
 * Forwards TCP connections from a loopback port to another local port, and on request goes silent
 * while keeping the connections open. One thread accepts, and each forwarded connection has a
 * thread copying both ways. Two pipes carry the stop and cut signals: the byte written is not read
 * back, so the pipe stays readable and wakes each thread that polls it. Connection descriptors are
 * collected in one list and closed by the destructor after the threads have been joined.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_cat.h"

namespace support {
namespace {

// Returns a connected descriptor that the caller must close, or -1.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `n` bytes; false when the peer went.
bool WriteAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of SIGPIPE.
    const ssize_t w = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still zero at bind, so the OS picks one, and getsockname writes it back
  // into `a`.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(cut_, O_CLOEXEC) != 0) {
    std::perror("TcpProxy");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

TcpProxy::~TcpProxy() {
  (void)!::write(stop_[1], "x", 1);
  // Joined first, because the acceptor is what adds pumps and descriptors; after this both lists
  // are final.
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  // Closed only after the pumps are joined: a number closed earlier could be reused while a pump
  // still polled it.
  for (int fd : fds_) ::close(fd);
  for (int fd : {listener_, stop_[0], stop_[1], cut_[0], cut_[1]}) ::close(fd);
}

std::string TcpProxy::endpoint() const { return absl::StrCat("127.0.0.1:", port_); }

void TcpProxy::Cut() {
  // The exchange lets only the first call write, so repeated cuts add nothing to the pipe.
  if (!cut_flag_.exchange(true)) (void)!::write(cut_[1], "x", 1);
}

void TcpProxy::Accept() {
  while (true) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Stop is looked at before the listener, so a waiting connection does not delay the end.
    if (p[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the checks below, so the client's descriptor stays open, and is closed at
    // the end, even when nothing is forwarded.
    fds_.push_back(client);
    if (cut_flag_.load()) continue;  // accepted, and never answered
    const int upstream = Connect(target_port_);
    if (upstream < 0) continue;  // as a refusal would look: the client sees it closed at the end
    fds_.push_back(upstream);
    pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
  }
}

void TcpProxy::Pump(int client, int upstream) {
  char buf[16384];
  bool open = true;
  while (open) {
    pollfd p[4] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}, {cut_[0], POLLIN, 0}};
    if (::poll(p, 4, -1) < 0) continue;
    // Stop is tested before cut, so a proxy that is both cut and ending returns at once.
    if (p[2].revents != 0) return;
    if (p[3].revents != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      // Any event counts, not just data: after a hang-up or error, recv returns 0 or less and that
      // clears `open`.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      open = n > 0 && WriteAll(i == 0 ? upstream : client, buf, n);
    }
  }
  // Still true only when the loop was left through the cut; a closed side or a failed write has
  // cleared it.
  if (open) {
    // Cut: silent until the proxy ends.
    pollfd stop = {stop_[0], POLLIN, 0};
    while (::poll(&stop, 1, -1) < 0) {
    }
    return;
  }
  // One side closed: so does the other, at once.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace support
