#ifndef PROMSPECT_TESTS_FAKES_PROCESS_H_
#define PROMSPECT_TESTS_FAKES_PROCESS_H_

// Runs the built promspect executable as a child process in a given working
// directory, with its standard error going to a file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string PromspectBinary() {
  const char* dir = std::getenv("PROMSPECT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/app/promspect";
}

class Process {
 public:
  // `env` entries "NAME=value" are added to (or replace) the environment.
  Process(std::vector<std::string> args, const std::string& workdir, const std::vector<std::string>& env = {})
      : stderr_path_(workdir + "/stderr.log") {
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
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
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
