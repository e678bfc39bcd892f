/*
 * Runs etcd members as child processes on loopback ports and drives them for tests. The
 * constructor fixes names and ports, builds the member list they share, launches the processes and
 * polls their health; Start and Stop then act on one member by index. Names, ports and data
 * directories stay the same for the life of the object, which lets a stopped member come back as
 * itself.
 */
#include "support/etcd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "support/http_client.h"

namespace support {
namespace {

// A port the OS considers free at this moment.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The zeroed address asks for port 0, so bind picks a free one and getsockname reads it back; a
  // failed call leaves 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

EtcdCluster::EtcdCluster(int members) : dir_("etcd") {
  std::vector<std::string> peers;
  // All ports are chosen before any launch, because each member's arguments carry the complete
  // peer list.
  for (int i = 0; i < members; ++i) {
    Member m;
    m.name = absl::StrCat("m", i);
    m.client_port = FreePort();
    m.peer_port = FreePort();
    peers.push_back(absl::StrCat(m.name, "=http://127.0.0.1:", m.peer_port));
    members_.push_back(std::move(m));
  }
  initial_cluster_ = absl::StrJoin(peers, ",");
  // Launches all members before waiting for one: in a cluster of three, m0 alone has no majority
  // and cannot elect a leader.
  for (int i = 0; i < members; ++i) {
    Member& m = members_[i];
    m.process = std::make_unique<Process>(Process::Options{
        .argv = Args(m), .log_path = (dir_.path() / (m.name + ".log")).string()});
  }
  ok_ = true;
  // After the first unhealthy member the && skips the remaining waits.
  for (const Member& m : members_) ok_ = ok_ && WaitHealthy(m);
}

EtcdCluster::~EtcdCluster() {
  for (Member& m : members_) {
    if (m.process) m.process->Stop();
  }
}

// Also used for restarts: etcd ignores the initial-cluster flags once the data directory holds a
// member's state.
std::vector<std::string> EtcdCluster::Args(const Member& m) const {
  const std::string client = absl::StrCat("http://127.0.0.1:", m.client_port);
  const std::string peer = absl::StrCat("http://127.0.0.1:", m.peer_port);
  return {"etcd",
          "--name", m.name,
          "--data-dir", (dir_.path() / m.name).string(),
          "--listen-client-urls", client,
          "--advertise-client-urls", client,
          "--listen-peer-urls", peer,
          "--initial-advertise-peer-urls", peer,
          "--initial-cluster", initial_cluster_,
          "--initial-cluster-state", "new",
          "--initial-cluster-token", "promspect-test",
          "--heartbeat-interval", "50",
          "--election-timeout", "500",
          "--logger", "zap",
          "--log-level", "warn"};
}

bool EtcdCluster::WaitHealthy(const Member& m) const {
  return WaitFor(
      [&] {
        HttpAnswer a = Fetch(m.client_port, "GET", "/health", "", absl::Seconds(2));
        return a.status == 200 && a.body.find("\"true\"") != std::string::npos;
      },
      absl::Seconds(30));
}

std::vector<std::string> EtcdCluster::Endpoints() const {
  std::vector<std::string> out;
  for (const Member& m : members_) out.push_back(absl::StrCat("127.0.0.1:", m.client_port));
  return out;
}

void EtcdCluster::Stop(int i) {
  if (members_[i].process) members_[i].process->Stop();
}

// The old process is stopped first, since its successor needs the same ports and data directory.
// The new run logs to a path of its own, and Log(i) then asks the new process.
bool EtcdCluster::Start(int i) {
  Member& m = members_[i];
  if (m.process) m.process->Stop();
  m.process = std::make_unique<Process>(Process::Options{
      .argv = Args(m), .log_path = (dir_.path() / (m.name + ".restarted.log")).string()});
  return WaitHealthy(m);
}

std::optional<std::string> EtcdCluster::Ctl(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"etcdctl", "--endpoints", absl::StrJoin(Endpoints(), ",")};
  argv.insert(argv.end(), args.begin(), args.end());
  absl::StatusOr<std::string> out =
      RunCommand(argv, absl::Seconds(20), (dir_.path() / "etcdctl.out").string());
  if (!out.ok()) return std::nullopt;
  return *out;
}

std::string EtcdCluster::Log(int i) const {
  return members_[i].process ? members_[i].process->Log() : "";
}

}  // namespace support
