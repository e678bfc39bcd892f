// Attacks on the network edge of a live promspect: an unauthenticated upload,
// a thousand half-sent headers, more idle clients than the connection cap.
// Each takes the attack as its input and checks what it must not achieve.

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "support/bcrypt.h"
#include "support/files.h"
#include "support/floods.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using support::HttpAnswer;
using support::HttpConnection;
using support::Service;

// Entries of /proc/<pid>/<dir> ("task": threads, "fd": descriptors).
int CountEntries(pid_t pid, const char* dir) {
  std::string path = absl::StrCat("/proc/", pid, "/", dir);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Resident memory in KiB.
int64_t RssKb(pid_t pid) {
  std::ifstream in(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      int64_t kb = 0;
      std::string digits;
      for (char c : line) {
        if (c >= '0' && c <= '9') digits += c;
      }
      if (absl::SimpleAtoi(digits, &kb)) return kb;
    }
  }
  return -1;
}

// promspect with `extra` added to its configuration, on 127.0.0.1 and a port
// the OS picks.
class Edge {
 public:
  Edge(const std::string& name, const std::string& extra, const std::string& web_config = "")
      : service_(name) {
    std::string config = "listen_address: 127.0.0.1\n" + extra;
    if (!web_config.empty()) {
      support::WriteFile(service_.dir() / "config/web.yml", web_config);
      config += "web_config_file: config/web.yml\n";
    }
    support::WriteFile(service_.dir() / "config/config.yaml", config);
    support::Process& p = service_.Start({"-port", "0"}, {"PROMETHEUS_URL=http://127.0.0.1:1"});
    port_ = support::WaitForListeningPort(p.pid());
    if (port_ != 0 && !p.WaitForLog("健康看板地址: ")) port_ = 0;
  }
  int port() const { return port_; }
  pid_t pid() const { return service_.pid(); }
  Service& service() { return service_; }

 private:
  Service service_;
  int port_ = 0;
};

std::string Basic(const std::string& user_pass) {
  return "Authorization: Basic " + absl::Base64Escape(user_pass) + "\r\n";
}

// A 60 MB upload with `headers`, sent as fast as the server takes it: the
// answer, how many body bytes went out and the peak growth of the server's
// resident memory meanwhile.
struct Upload {
  std::optional<HttpAnswer> answer;
  uint64_t sent = 0;
  int64_t peak_growth_kb = 0;
};

Upload SendUpload(int port, pid_t pid, const std::string& headers) {
  constexpr uint64_t kSize = 62914560;
  Upload u;
  const int64_t baseline = RssKb(pid);
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{baseline};
  std::thread sampler([&] {
    while (!done) {
      int64_t now = RssKb(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  HttpConnection conn(port, absl::Seconds(30));
  conn.Send(support::Request("POST", "/-/healthy", headers + "Content-Length: " + std::to_string(kSize) + "\r\n"));
  // The body goes out until the server stops taking it (it closes the
  // connection) or all of it is sent; the answer waits in the socket.
  uint64_t sent = 0;
  const std::string piece(1 << 20, 'x');
  while (sent < kSize && conn.Send(piece)) sent += piece.size();
  u.answer = conn.Read();
  done = true;
  sampler.join();
  u.sent = sent;
  u.peak_growth_kb = peak - baseline;
  return u;
}

// The body of an unauthenticated request is never read: the server answers
// 401 from the head and closes, so the upload stops far short of its size
// and the server's memory hardly moves. An authenticated one declaring a
// body no route takes gets 413, also unread.
TEST(Edge, UploadsAreRefusedBeforeTheirBody) {
  Edge edge("upload", "", "basic_auth_users:\n  ops: " + support::Bcrypt("s3cret") + "\n");
  ASSERT_NE(edge.port(), 0) << edge.service().Log();
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  const Case kCases[] = {
      {"no credentials", "", 401},
      {"wrong password", Basic("ops:wrong"), 401},
      {"right password, body beyond the limit", Basic("ops:s3cret"), 413},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Upload u = SendUpload(edge.port(), edge.pid(), c.headers);
    ASSERT_TRUE(u.answer) << "no answer";
    EXPECT_EQ(u.answer->status, c.status);
    EXPECT_LT(u.sent, uint64_t{16} << 20);
    EXPECT_LT(u.peak_growth_kb, 4096);
  }
  // A request without a body is served as ever.
  EXPECT_EQ(support::Fetch(edge.port(), "GET", "/-/healthy", Basic("ops:s3cret")).status, 200);
  EXPECT_TRUE(edge.service().StopCleanly());
}

// 1,000 connections that each send half a head are all closed once
// web_read_timeout passes, the server's threads stay few, and a good client
// is served throughout.
TEST(Edge, HalfSentHeadersAreClosed) {
  Edge edge("half-headers", "web_read_timeout: 3s\n");
  ASSERT_NE(edge.port(), 0) << edge.service().Log();
  std::vector<HttpConnection> half;
  half.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    half.emplace_back(edge.port(), absl::Seconds(60));
    ASSERT_TRUE(half.back().Send("GET /-/healthy HTTP/1.1\r\nHost: a\r\nX-Half: "));
  }
  const absl::Time opened = absl::Now();
  int max_threads = 0;
  int served = 0;
  while (absl::Now() - opened < absl::Seconds(2)) {
    max_threads = std::max(max_threads, CountEntries(edge.pid(), "task"));
    served += support::Fetch(edge.port(), "GET", "/-/healthy", "", absl::Seconds(10)).status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(served, 0);
  EXPECT_LT(max_threads, 64);
  for (HttpConnection& c : half) {
    EXPECT_TRUE(c.Closed(absl::Seconds(20)));
    max_threads = std::max(max_threads, CountEntries(edge.pid(), "task"));
  }
  // Closed within the 3 s limit and a margin for a loaded machine.
  EXPECT_LT(absl::Now() - opened, absl::Seconds(20));
  EXPECT_LT(max_threads, 64);
  EXPECT_EQ(support::Fetch(edge.port(), "GET", "/-/healthy").status, 200);
  EXPECT_TRUE(edge.service().StopCleanly());
}

// 200 idle clients against web_max_connections: 100: no more than 100 are
// accepted at once, and a good client behind them is served because the
// idle ones make way, oldest first, rather than waiting for them to time
// out.
TEST(Edge, ConnectionCapMakesIdleClientsGiveWay) {
  Edge edge("max-connections", "web_max_connections: 100\nweb_read_timeout: 1m\n");
  ASSERT_NE(edge.port(), 0) << edge.service().Log();
  const int fds_before = CountEntries(edge.pid(), "fd");
  std::vector<HttpConnection> idle;
  idle.reserve(200);
  for (int i = 0; i < 200; ++i) idle.emplace_back(edge.port(), absl::Seconds(60));
  // Give the server the chance to take more than it may.
  int max_fds = 0;
  for (int i = 0; i < 20; ++i) {
    max_fds = std::max(max_fds, CountEntries(edge.pid(), "fd"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(max_fds - fds_before, 100);
  EXPECT_GE(max_fds - fds_before, 90);  // the cap is reached, not starved
  HttpAnswer good = support::Fetch(edge.port(), "GET", "/-/healthy", "", absl::Seconds(10));
  EXPECT_EQ(good.status, 200);
  // The first hundred made way for the second and those for the good
  // client, long before web_read_header_timeout.
  int closed = 0;
  for (int i = 0; i < 101; ++i) closed += idle[i].Closed(absl::Seconds(5));
  EXPECT_EQ(closed, 101);
  EXPECT_TRUE(edge.service().StopCleanly());
}

// The worst wait of a good client fetching /-/healthy (over TLS when `tls`)
// every 50 ms for `span`, and the most threads the server had meanwhile.
struct Served {
  int answered = 0, failed = 0;
  absl::Duration worst;
  int max_threads = 0;
};

Served ServeAGoodClient(const Edge& edge, absl::Duration span, bool tls = false) {
  Served s;
  const absl::Time end = absl::Now() + span;
  while (absl::Now() < end) {
    s.max_threads = std::max(s.max_threads, CountEntries(edge.pid(), "task"));
    const absl::Time start = absl::Now();
    const std::string request = support::Request("GET", "/-/healthy", "Connection: close\r\n");
    const int status = tls ? support::TlsFetchStatus(edge.port(), request, absl::Seconds(20))
                           : support::Exchange(edge.port(), request, absl::Seconds(20)).status;
    s.worst = std::max(s.worst, absl::Now() - start);
    (status == 200 ? s.answered : s.failed) += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

// Floods of connections that never finish a request, beyond a cap of 50:
// those beyond the cap make way at once, a good client is served
// throughout without more threads, and every flood connection is closed
// once web_read_header_timeout passes, though the slow ones go on sending.
TEST(Edge, FloodsMakeWayForAGoodClient) {
  support::RaiseFileLimit();
  Edge edge("floods", "web_max_connections: 50\nweb_read_header_timeout: 3s\n");
  ASSERT_NE(edge.port(), 0) << edge.service().Log();
  ASSERT_EQ(support::Fetch(edge.port(), "GET", "/-/healthy").status, 200);
  const int threads_before = CountEntries(edge.pid(), "task");
  for (const support::FloodKind kind : {support::FloodKind::kIdle, support::FloodKind::kSlowloris}) {
    SCOPED_TRACE(kind == support::FloodKind::kIdle ? "idle" : "slowloris");
    support::Flood flood(kind, edge.port(), 120);
    ASSERT_EQ(flood.connected(), 120);
    EXPECT_TRUE(flood.Closed(70, absl::Milliseconds(1500)));  // long before the deadline
    Served s = ServeAGoodClient(edge, absl::Milliseconds(500));
    EXPECT_GT(s.answered, 0);
    EXPECT_EQ(s.failed, 0);
    EXPECT_LE(s.max_threads, threads_before + 2);  // a worker for the good client at most
    EXPECT_TRUE(flood.AllClosed(absl::Seconds(20)));
  }
  EXPECT_TRUE(edge.service().StopCleanly());
}

// A self-signed certificate for 127.0.0.1 and its key, as cert.pem and
// key.pem in `dir`; false when the openssl command fails.
bool MakeCertificate(const std::filesystem::path& dir) {
  support::Process p({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                               "-addext", "subjectAltName=IP:127.0.0.1"},
                      .workdir = dir.string()});
  return p.Wait(absl::Seconds(30)) == 0;
}

// Half-done TLS handshakes beyond the cap: they make way at once, a good
// client is served throughout, and all are closed once
// web_read_header_timeout passes.
TEST(Edge, HalfTlsHandshakesMakeWay) {
  support::RaiseFileLimit();
  Service service("half-tls");
  std::filesystem::create_directories(service.dir() / "config");
  ASSERT_TRUE(MakeCertificate(service.dir() / "config"));
  support::WriteFile(service.dir() / "config/web.yml",
                     "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  support::WriteFile(service.dir() / "config/config.yaml",
                     "listen_address: 127.0.0.1\nweb_max_connections: 50\nweb_read_header_timeout: 3s\n"
                     "web_config_file: config/web.yml\n");
  support::Process& p = service.Start({"-port", "0"}, {"PROMETHEUS_URL=http://127.0.0.1:1"});
  const int port = support::WaitForListeningPort(p.pid());
  ASSERT_NE(port, 0) << service.Log();
  ASSERT_TRUE(p.WaitForLog("健康看板地址: "));
  const std::string request = support::Request("GET", "/-/healthy", "Connection: close\r\n");
  ASSERT_EQ(support::TlsFetchStatus(port, request, absl::Seconds(20)), 200);
  const int threads_before = CountEntries(service.pid(), "task");
  support::Flood flood(support::FloodKind::kHalfTls, port, 120);
  ASSERT_EQ(flood.connected(), 120);
  EXPECT_TRUE(flood.Closed(70, absl::Milliseconds(1500)));  // long before the deadline
  int served = 0;
  int max_threads = 0;
  const absl::Time end = absl::Now() + absl::Milliseconds(500);
  while (absl::Now() < end) {
    max_threads = std::max(max_threads, CountEntries(service.pid(), "task"));
    ASSERT_EQ(support::TlsFetchStatus(port, request, absl::Seconds(20)), 200);
    ++served;
  }
  EXPECT_GT(served, 0);
  EXPECT_LE(max_threads, threads_before + 2);
  EXPECT_TRUE(flood.AllClosed(absl::Seconds(20)));
  EXPECT_TRUE(service.StopCleanly());
}

// Wrong passwords from many clients at once fill the queue of bcrypt
// checks: beyond it they get 429 with Retry-After, while a client whose
// password verified before, and one without credentials, are answered
// without waiting for a check.
TEST(Edge, BcryptFloodHoldsUpNoVerifiedClient) {
  Edge edge("bcrypt-flood", "", "basic_auth_users:\n  ops: " + support::Bcrypt("s3cret", 9) + "\n");
  ASSERT_NE(edge.port(), 0) << edge.service().Log();
  ASSERT_EQ(support::Fetch(edge.port(), "GET", "/-/healthy", Basic("ops:s3cret")).status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, too_many{0}, retry_after{0}, other{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 48; ++i) {
    flood.emplace_back([&, i] {
      while (!stop) {
        HttpAnswer a = support::Fetch(edge.port(), "GET", "/-/healthy", Basic("ops:wrong" + std::to_string(i)),
                                      absl::Seconds(60));
        if (a.status == 401) {
          ++refused;
        } else if (a.status == 429) {
          ++too_many;
          int seconds = 0;
          retry_after += absl::SimpleAtoi(a.Header("Retry-After"), &seconds) && seconds >= 1;
        } else {
          ++other;
        }
      }
    });
  }
  // Until the queue is full, then a while longer.
  const absl::Time deadline = absl::Now() + absl::Seconds(20);
  while (too_many == 0 && absl::Now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  const Case kCases[] = {
      {"verified before", Basic("ops:s3cret"), 200},
      {"no credentials", "", 401},
  };
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(support::Fetch(edge.port(), "GET", "/-/healthy", c.headers, absl::Seconds(20)).status, c.status);
    }
  }
  const int too_many_meanwhile = too_many;
  stop = true;
  for (std::thread& t : flood) t.join();
  EXPECT_GT(too_many_meanwhile, 0);
  EXPECT_EQ(retry_after, too_many);
  EXPECT_GT(refused, 0);  // checked, not only turned away
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(edge.service().StopCleanly());
}

// Heads beyond 64 KiB from many clients at once get 431; the server holds
// little of them meanwhile and serves on.
TEST(Edge, LargeHeadsAre431) {
  Edge edge("large-heads", "");
  ASSERT_NE(edge.port(), 0) << edge.service().Log();
  const int64_t baseline = RssKb(edge.pid());
  std::vector<HttpConnection> conns;
  conns.reserve(100);
  const std::string start = "GET /-/healthy HTTP/1.1\r\nHost: a\r\nX-Big: ";
  // Every connection first sends 60 KB of its head, which the server holds
  // until the head is whole or too long.
  for (int i = 0; i < 100; ++i) {
    conns.emplace_back(edge.port(), absl::Seconds(30));
    ASSERT_TRUE(conns.back().Send(start + std::string(60000, 'a')));
  }
  int64_t peak = RssKb(edge.pid());
  int answered = 0;
  for (HttpConnection& c : conns) {
    c.Send(std::string(1 << 20, 'a'));  // the server stops taking it past the limit
    peak = std::max(peak, RssKb(edge.pid()));
    std::optional<HttpAnswer> a = c.Read();
    answered += a && a->status == 431;
  }
  EXPECT_EQ(answered, 100);
  // 100 heads of 64 KiB and a read each: some 10 to 30 MB (by allocator and
  // sanitizer), far from the 100 MB the clients offered.
  EXPECT_LT(peak - baseline, 64 * 1024);
  EXPECT_EQ(support::Fetch(edge.port(), "GET", "/-/healthy").status, 200);
  EXPECT_TRUE(edge.service().StopCleanly());
}

TEST(Edge, UnknownTransferCodingIs501) {
  Edge edge("transfer-encoding", "");
  ASSERT_NE(edge.port(), 0) << edge.service().Log();
  for (const std::string coding : {"xchunked", "chunked, identity"}) {
    SCOPED_TRACE(coding);
    HttpAnswer a = support::Exchange(
        edge.port(),
        "POST /-/healthy HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + coding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        absl::Seconds(10));
    EXPECT_EQ(a.status, 501) << a.raw;
    EXPECT_EQ(a.body, "Unsupported transfer encoding");
  }
  EXPECT_TRUE(edge.service().StopCleanly());
}

}  // namespace
