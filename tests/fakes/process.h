#ifndef PROMSPECT_TESTS_FAKES_PROCESS_H_
#define PROMSPECT_TESTS_FAKES_PROCESS_H_

// Runs the built promspect executable as a child process in a given working
// directory, with its standard error going to a file, and finds the port a
// child process listens on.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fakes {

// In a child between fork and exec: marks every descriptor from 3 up
// close-on-exec, so that the program starts with standard input, output and
// error only, and not with the parent's sockets (listening ones among them,
// which would keep a port open in the child and mislead ListeningPorts).
inline void CloseOnExecFrom3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The TCP ports process `pid` listens on, in increasing order: the inodes of
// its sockets (the "socket:[INODE]" links in /proc/<pid>/fd) matched against
// the LISTEN entries of /proc/<pid>/net/tcp and tcp6. Empty when it listens
// on none or has ended.
inline std::vector<int> ListeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // a descriptor closed since the listing
    const std::string target = std::filesystem::read_symlink(it->path(), gone).string();
    if (!gone && target.rfind("socket:[", 0) == 0) inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  if (inodes.empty()) return {};
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || inodes.count(inode) == 0) continue;
      ports.insert(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
  }
  return std::vector<int>(ports.begin(), ports.end());
}

// Waits until process `pid` listens on a TCP port and returns it (the lowest
// when there are several); 0 when the process ends first or `timeout`
// passes. A server under test is given port 0, the OS picks a port that is
// free, and this reads it back: no other program can take the port between
// choosing and listening. `pid` must be a child that has already exec'd its
// program and holds no descriptors it did not open itself (Process and the
// suites' other launchers see to both).
inline int WaitForListeningPort(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<int> ports = ListeningPorts(pid);
    if (!ports.empty()) return ports.front();
    // The state follows the command name, which is in parentheses and may
    // hold any character.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t paren = stat.rfind(')');
    const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 'X';
    if (state == 'Z' || state == 'X' || std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::string PromspectBinary() {
  const char* dir = std::getenv("PROMSPECT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/app/promspect";
}

class Process {
 public:
  // `env` entries "NAME=value" are added to (or replace) the environment.
  // Returns once the child runs the program (or has failed to start it).
  Process(std::vector<std::string> args, const std::string& workdir, const std::vector<std::string>& env = {})
      : stderr_path_(workdir + "/stderr.log") {
    // The child's end closes when it runs the program or exits.
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(workdir.c_str()) != 0) ::_exit(127);
      int fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      CloseOnExecFrom3();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(exec_pipe[1]);
    char unused;
    while (pid_ > 0 && ::read(exec_pipe[0], &unused, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
  }
  ~Process() { Kill(); }

  // The exit status, or -1 when it is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }

  void Kill(int sig = SIGKILL) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      Wait(std::chrono::seconds(10));
    }
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  std::string Stderr() const {
    std::ifstream in(stderr_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until standard error holds `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string stderr_path_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace fakes

#endif  // PROMSPECT_TESTS_FAKES_PROCESS_H_
