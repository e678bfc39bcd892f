// edge_bench: promspect's HTTP edge under the floods it must withstand, at
// full size. For each flood it prints the worst wait of a good client
// fetching /-/healthy every 100 ms meanwhile and the server's most threads;
// for a burst of large heads the server's resident memory before, during
// and after; for a listing of 150,000 reports how long it took and the
// worst wait of a good client meanwhile.
//
//   edge_bench [--quick] [--binary PATH]
//
// PATH defaults to src/app/promspect of the build tree this program is in.
// --quick shortens every flood to a second and skips the cost-14 user and
// the listing. Every server listens on 127.0.0.1 only and is stopped by its
// process id.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "support/bcrypt.h"
#include "support/files.h"
#include "support/floods.h"
#include "support/http_client.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Measures how long a well-behaved client waits while a real promspect process is flooded with
// idle, slow or half-open connections, wrong passwords, huge request heads or an expensive
// listing. Each scenario starts its own Server, so threads and memory left by one flood cannot
// colour the next. The flood runs in the background while the foreground sends health requests or
// samples the process through /proc, and the result becomes a table row. Setup problems end the
// whole run through Die, because figures from an incomplete flood would mislead.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "edge_bench: %s\n", message.c_str());
  std::exit(1);
}

// With "task" as the directory this is the thread count, since Linux keeps one entry there per
// thread; names starting with a dot are skipped. Returns -1 when the directory cannot be opened,
// which never raises a maximum that starts at 0.
int CountEntries(pid_t pid, const char* dir) {
  DIR* d = ::opendir(absl::StrCat("/proc/", pid, "/", dir).c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Reads the resident size from the VmRSS line: atoll skips the padding after the six-character
// prefix and stops at the unit, so "VmRSS:   51200 kB" gives 51200. Returns -1 if the process or
// the line is gone.
int64_t RssKb(pid_t pid) {
  std::ifstream in(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// promspect in a scratch directory with `config` (listen_address is added)
// and, when given, a web configuration file and files beside it.
class Server {
 public:
  Server(const std::string& binary, const std::string& config, const std::string& web = "",
         const std::function<void(const fs::path&)>& prepare = nullptr)
      : dir_("edge-bench") {
    // Everything the server reads is laid out before it starts, including whatever prepare adds,
    // such as certificates that the web configuration names.
    fs::create_directories(dir_.path() / "config");
    fs::create_directories(dir_.path() / "reports");
    fs::copy(fs::path(PROMSPECT_SOURCE_DIR) / "templates", dir_.path() / "templates", fs::copy_options::recursive);
    std::string text = "listen_address: 127.0.0.1\n" + config;
    if (!web.empty()) {
      support::WriteFile(dir_.path() / "config/web.yml", web);
      text += "web_config_file: config/web.yml\n";
    }
    support::WriteFile(dir_.path() / "config/config.yaml", text);
    if (prepare) prepare(dir_.path());
    // Port 0 lets the system pick a free port, which is then looked up by process id. The
    // Prometheus address is a loopback placeholder, as the floods only touch the server's own
    // pages.
    process_.emplace(support::Process::Options{.argv = {binary, "-port", "0"},
                                               .workdir = dir_.path().string(),
                                               .env = {"PROMETHEUS_URL=http://127.0.0.1:1"},
                                               .log_path = (dir_.path() / "promspect.log").string()});
    port_ = support::WaitForListeningPort(process_->pid());
    // A listening port alone is not enough: waiting for the log line as well keeps startup work
    // out of the measured waits.
    if (port_ == 0 || !process_->WaitForLog("健康看板地址: ", absl::Seconds(30))) {
      Die("promspect did not start:\n" + process_->Log());
    }
  }
  // Runs before the members are destroyed, so the process has stopped by the time its working
  // directory goes.
  ~Server() { process_->Stop(); }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

 private:
  // Declared before process_ so that it is built first and destroyed last.
  support::TempDir dir_;
  std::optional<support::Process> process_;
  int port_ = 0;
};

// Callers fill in threads_before themselves, because by the time GoodClient runs the flood is
// already in place.
struct Figures {
  absl::Duration worst;
  int answered = 0, failed = 0;
  int threads_before = 0, max_threads = 0;
};

// A good client fetching /-/healthy every 100 ms for `span` (`headers`
// added; over TLS when `tls`).
Figures GoodClient(const Server& s, absl::Duration span, bool tls = false, const std::string& headers = "") {
  Figures f;
  // Closing after each answer makes every round open a new connection, so the client must get past
  // the flood again each time.
  const std::string request = support::Request("GET", "/-/healthy", headers + "Connection: close\r\n");
  const absl::Time end = absl::Now() + span;
  // The deadline is checked only between requests, so one slow answer can carry the loop past
  // span, by as much as its 120 s timeout.
  while (absl::Now() < end) {
    // Sampled once per round, before the request, so a thread peak that falls between two rounds
    // is not seen.
    f.max_threads = std::max(f.max_threads, CountEntries(s.pid(), "task"));
    const absl::Time start = absl::Now();
    const int status = tls ? support::TlsFetchStatus(s.port(), request, absl::Seconds(120))
                           : support::Exchange(s.port(), request, absl::Seconds(120)).status;
    // Failed requests count towards the worst wait too, so a timeout shows up as a long wait
    // rather than vanishing.
    f.worst = std::max(f.worst, absl::Now() - start);
    (status == 200 ? f.answered : f.failed) += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f;
}

// Prints answered out of total requests, then threads before and at most. The flush shows each row
// as soon as its flood ends, even when output goes to a file.
void PrintFlood(const std::string& name, const Figures& f) {
  std::printf("| %-46s | %9.3f s | %4d / %-4d | %3d → %-3d |\n", name.c_str(), absl::ToDoubleSeconds(f.worst),
              f.answered, f.answered + f.failed, f.threads_before, f.max_threads);
  std::fflush(stdout);
}

// Returns a complete header line with its CRLF, so it can be put directly in front of further
// headers.
std::string Basic(const std::string& user_pass) {
  return "Authorization: Basic " + absl::Base64Escape(user_pass) + "\r\n";
}

// Each count is above the limit of 512 connections named in the table head (600, 1,000 and 515),
// so the good client arrives when the limit is already exceeded. The flood is declared after the
// server and therefore ends before the server stops.
void ConnectionFloods(const std::string& binary, absl::Duration span) {
  struct Case {
    std::string name;
    support::FloodKind kind;
    int count;
  };
  const Case kCases[] = {
      {"600 idle connections", support::FloodKind::kIdle, 600},
      {"1,000 slowloris (a header byte every 200 ms)", support::FloodKind::kSlowloris, 1000},
  };
  for (const Case& c : kCases) {
    Server s(binary, "");
    Figures f;
    f.threads_before = CountEntries(s.pid(), "task");
    support::Flood flood(c.kind, s.port(), c.count);
    if (flood.connected() != c.count) Die(absl::StrFormat("%s: only %d connected", c.name, flood.connected()));
    Figures g = GoodClient(s, span);
    g.threads_before = f.threads_before;
    PrintFlood(c.name, g);
  }
  Server s(binary, "", "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n", [](const fs::path& dir) {
    // Runs in the config directory, beside web.yml, which names both files without a path. -nodes
    // leaves the key unencrypted, so no passphrase is needed to load it.
    support::Process p({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                                 "-days", "2", "-subj", "/CN=127.0.0.1"},
                        .workdir = (dir / "config").string()});
    if (p.Wait(absl::Seconds(30)) != 0) Die("openssl failed");
  });
  const int before = CountEntries(s.pid(), "task");
  support::Flood flood(support::FloodKind::kHalfTls, s.port(), 515);
  if (flood.connected() != 515) Die(absl::StrFormat("half TLS: only %d connected", flood.connected()));
  Figures g = GoodClient(s, span, /*tls=*/true);
  g.threads_before = before;
  PrintFlood("515 half-done TLS handshakes", g);
}

// Every wrong password is a candidate for a costly hash. Bcrypt doubles its work with each cost
// step, so one cost-14 check takes 2^4 = 16 times as long as a cost-10 check; the second case
// shows what a single such user does to the others.
void BcryptFloods(const std::string& binary, absl::Duration span, bool with_cost_14) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"300 parallel wrong passwords, cost 10", "basic_auth_users:\n  ops: " + support::Bcrypt("s3cret", 10) + "\n"}};
  if (with_cost_14) {
    cases.push_back({"the same, a cost-14 user configured", "basic_auth_users:\n  ops: " + support::Bcrypt("s3cret", 10) +
                                                                "\n  slow: " + support::Bcrypt("other", 14) + "\n"});
  }
  for (const auto& [name, web] : cases) {
    Server s(binary, "", web);
    // Verified once before the flood.
    if (support::Fetch(s.port(), "GET", "/-/healthy", Basic("ops:s3cret")).status != 200) Die("no 200 for ops");
    const int before = CountEntries(s.pid(), "task");
    std::atomic<bool> stop{false};
    std::atomic<int> too_many{0}, refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 300; ++i) {
      flood.emplace_back([&, i] {
        while (!stop) {
          // Unknown and known users alike.
          const std::string user = i % 2 ? "ops" : "nobody" + std::to_string(i);
          int status = support::Fetch(s.port(), "GET", "/-/healthy", Basic(user + ":wrong"), absl::Seconds(120)).status;
          (status == 429 ? too_many : refused) += 1;
        }
      });
    }
    // Gives the 300 threads time to pile up requests before the first wait is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figures g = GoodClient(s, span, false, Basic("ops:s3cret"));
    g.threads_before = before;
    stop = true;
    // Joined before the counters are printed, so the totals are final, and before the server and
    // the flags that the threads hold by reference go away. Each thread first finishes the request
    // it is in.
    for (std::thread& t : flood) t.join();
    PrintFlood(absl::StrFormat("%s (%d × 429, %d × 401)", name, too_many.load(), refused.load()), g);
  }
}

void HeadBurst(const std::string& binary) {
  support::RaiseFileLimit();
  Server s(binary, "");
  // Lets memory settle after startup, so the baseline does not include work still going on.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t before = RssKb(s.pid());
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak, so the separate read and store lose no update.
      peak = std::max<int64_t>(peak, RssKb(s.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // 500 connections at once, each sending 1 MB of headers.
  std::vector<std::thread> senders;
  std::atomic<int> answered431{0};
  // Ten threads with 50 connections each make the 500.
  for (int t = 0; t < 10; ++t) {
    senders.emplace_back([&] {
      std::vector<support::HttpConnection> conns;
      for (int i = 0; i < 50; ++i) conns.emplace_back(s.port(), absl::Seconds(60));
      const std::string head = "GET /-/healthy HTTP/1.1\r\nHost: a\r\n";
      for (auto& c : conns) c.Send(head);
      const std::string line = "X-Big: " + std::string(1000, 'a') + "\r\n";
      // One line goes to each connection per round, so all heads grow together instead of one
      // after another. A line is 7 + 1000 + 2 = 1009 bytes, about 1 MB after 1000 rounds, and the
      // blank line that would end the head is never sent.
      for (int k = 0; k < 1000; ++k) {
        for (auto& c : conns) c.Send(line);
      }
      for (auto& c : conns) {
        std::optional<support::HttpAnswer> a = c.Read();
        answered431 += a && a->status == 431;
      }
    });
  }
  // The connection vectors die with their threads, so the 3 s and 5 s readings count from here.
  for (std::thread& t : senders) t.join();
  const absl::Time closed = absl::Now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t after3 = RssKb(s.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  done = true;
  sampler.join();
  const int64_t after5 = RssKb(s.pid());
  (void)closed;
  std::printf("\n| 500 connections × 1 MB of headers (%d × 431) | RSS before %.1f MB | peak %.1f MB | "
              "3 s after %.1f MB | 5 s after %.1f MB |\n",
              answered431.load(), before / 1024.0, peak / 1024.0, after3 / 1024.0, after5 / 1024.0);
  std::fflush(stdout);
}

void LargeListing(const std::string& binary) {
  constexpr int kFiles = 150000;
  Server s(binary, "", "", [](const fs::path& dir) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = absl::StrFormat("%s/reports/inspection_report_%08d.html", dir.string(), i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  });
  std::atomic<bool> done{false};
  absl::Duration listing;
  size_t bytes = 0;
  // The listing time and size are plain variables, which is fine because they are read only after
  // the join below.
  std::thread lister([&] {
    const absl::Time start = absl::Now();
    support::HttpAnswer a = support::Fetch(s.port(), "GET", "/reports/", "", absl::Seconds(120));
    listing = absl::Now() - start;
    bytes = a.body.size();
    done = true;
  });
  Figures g;
  while (!done) {
    const absl::Time start = absl::Now();
    int status = support::Exchange(s.port(), support::Request("GET", "/-/healthy", "Connection: close\r\n"),
                                   absl::Seconds(120))
                     .status;
    g.worst = std::max(g.worst, absl::Now() - start);
    (status == 200 ? g.answered : g.failed) += 1;
    // Much shorter than GoodClient's 100 ms pause, as a single listing may be over quickly and a
    // stall must not fall between two requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  lister.join();
  std::printf("\n| /reports/ of %d files | listing %.3f s, %zu bytes | good client worst wait %.3f s (%d answered) |\n",
              kFiles, absl::ToDoubleSeconds(listing), bytes, absl::ToDoubleSeconds(g.worst), g.answered);
}

// Removes the program name and two directories: BUILD/bench/edge/edge_bench leads to
// BUILD/src/app/promspect. If the link cannot be read, the result is src/app/promspect relative to
// the current directory.
std::string DefaultBinary() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path().parent_path() / "src/app/promspect").string();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string binary = DefaultBinary();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      Die("usage: edge_bench [--quick] [--binary PATH]");
    }
  }
  // Comes before the first server starts, as child processes inherit the limit; 1,000 sockets
  // would come close to a common default of 1024.
  support::RaiseFileLimit();
  const absl::Duration span = quick ? absl::Seconds(1) : absl::Seconds(5);
  std::printf("| flood (web_max_connections 512, web_read_header_timeout 10s) | good client's worst wait | "
              "answered | threads before → max |\n|---|---|---|---|\n");
  ConnectionFloods(binary, span);
  BcryptFloods(binary, span, !quick);
  HeadBurst(binary);
  if (!quick) LargeListing(binary);
  return 0;
}
