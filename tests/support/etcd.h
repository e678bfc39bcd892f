#ifndef PROMSPECT_TESTS_SUPPORT_ETCD_H_
#define PROMSPECT_TESTS_SUPPORT_ETCD_H_

// A real etcd cluster of one or more members on 127.0.0.1, each in a data
// directory of its own, for the tests of replicas that coordinate through it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace support {

class EtcdCluster {
 public:
  // Starts `members` members with fast elections (heartbeat 50 ms, election
  // 500 ms) and waits until the cluster has a leader; ok() tells whether it
  // did. Ports are picked free by the OS just before start.
  explicit EtcdCluster(int members);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  bool ok() const { return ok_; }
  // "127.0.0.1:<client port>" of every member, in order.
  std::vector<std::string> Endpoints() const;
  // Stops member `i` (SIGTERM) / starts it again on its ports and data.
  void Stop(int i);
  bool Start(int i);
  // etcdctl against the members' endpoints; its output, or nullopt.
  std::optional<std::string> Ctl(std::vector<std::string> args) const;
  // The log of member `i`, for failure messages.
  std::string Log(int i) const;

 private:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    std::unique_ptr<Process> process;
  };
  std::vector<std::string> Args(const Member& m) const;
  bool WaitHealthy(const Member& m) const;

  TempDir dir_;
  std::vector<Member> members_;
  std::string initial_cluster_;
  bool ok_ = false;
};

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_ETCD_H_
