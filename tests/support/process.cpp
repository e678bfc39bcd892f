#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "support/files.h"

extern char** environ;

namespace support {

namespace {

std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// In a child between fork and exec: marks every descriptor from `first` up
// close-on-exec, so that the program does not start with the parent's
// sockets (listening ones among them, which would keep a port open in the
// child and mislead ListeningPorts). `max` bounds the fallback loop; it is
// read before the fork, as sysconf is not safe to call after it.
void CloseOnExecFrom(int first, long max) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (long fd = first; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace

Process::Process(Options options) : options_(std::move(options)) {
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may follow it in a program with other threads.
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const bool replaced = std::any_of(options_.env.begin(), options_.env.end(),
                                      [&](const std::string& added) { return name(added) == name(*e); });
    if (!replaced) env_strings.emplace_back(*e);
  }
  env_strings.insert(env_strings.end(), options_.env.begin(), options_.env.end());
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options_.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* workdir = options_.workdir.empty() ? nullptr : options_.workdir.c_str();
  const char* output = options_.output_path.empty() ? "/dev/null" : options_.output_path.c_str();
  const char* log = !options_.log_path.empty() ? options_.log_path.c_str()
                    : options_.pipe_output     ? "/dev/null"
                                               : nullptr;  // with the output
  const int pass_fd = options_.pass_fd;
  const long max_fd = ::sysconf(_SC_OPEN_MAX);

  int output_pipe[2] = {-1, -1};
  if (options_.pipe_output && ::pipe2(output_pipe, O_CLOEXEC) != 0) std::abort();
  // The child's end closes when it runs the program or exits.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test process that dies takes its children along
    // Paths are opened before the change of directory: they are the
    // caller's.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = output_pipe[1] >= 0 ? output_pipe[1] : ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = log == nullptr ? out : ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    if (workdir != nullptr && ::chdir(workdir) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (pass_fd == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (pass_fd >= 0) {
      ::dup2(pass_fd, 3);
    }
    CloseOnExecFrom(pass_fd >= 0 ? 4 : 3, max_fd);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // whichever of the two runs first
  if (output_pipe[1] >= 0) ::close(output_pipe[1]);
  output_fd_ = output_pipe[0];
  ::close(exec_pipe[1]);
  char unused;
  while (pid_ > 0 && ::read(exec_pipe[0], &unused, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
}

Process::Process(Process&& other) noexcept
    : options_(std::move(other.options_)),
      pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      status_(other.status_) {}

Process::~Process() { Stop(); }

std::optional<int> Process::Wait(absl::Duration timeout) {
  if (status_.has_value() || pid_ <= 0) return status_.has_value() ? status_ : std::optional<int>(127);
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = 127;
      return status_;
    }
    if (absl::Now() >= deadline) return std::nullopt;
    absl::SleepFor(absl::Milliseconds(20));
  }
}

bool Process::Running() { return !Wait(absl::ZeroDuration()).has_value(); }

void Process::Signal(int sig) {
  // Once reaped, the id may belong to another process.
  if (pid_ > 0 && Running()) ::kill(pid_, sig);
}

void Process::Stop(absl::Duration grace) {
  if (output_fd_ >= 0) {
    ::close(output_fd_);
    output_fd_ = -1;
  }
  if (pid_ <= 0) return;
  if (!status_.has_value()) {
    ::kill(-pid_, SIGTERM);
    if (!Wait(grace).has_value()) {
      ::kill(-pid_, SIGKILL);
      Wait(absl::Seconds(30));
    }
  }
  // Helpers the child left behind in its group (a browser's) go too.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

std::string Process::Output() const {
  return options_.output_path.empty() ? "" : ReadFile(options_.output_path);
}

std::string Process::Log() const { return options_.log_path.empty() ? Output() : ReadFile(options_.log_path); }

bool Process::WaitForLog(std::string_view text, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (!Running() || absl::Now() >= deadline) return Log().find(text) != std::string::npos;
    absl::SleepFor(absl::Milliseconds(20));
  }
}

std::string Process::ReadLine() {
  std::string line;
  char c;
  while (output_fd_ >= 0 && ::read(output_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string Process::ReadToEnd() {
  std::string text;
  char buf[4096];
  for (ssize_t n; output_fd_ >= 0 && (n = ::read(output_fd_, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

absl::StatusOr<std::string> RunCommand(std::vector<std::string> argv, absl::Duration timeout,
                                       const std::string& output_path) {
  std::string name = argv.empty() ? "" : argv[0];
  Process child({.argv = std::move(argv), .output_path = output_path});
  std::optional<int> status = child.Wait(timeout);
  if (!status.has_value()) {
    child.Stop();
    return absl::DeadlineExceededError(absl::StrFormat("%s did not finish within %s; output:\n%s", name,
                                                       absl::FormatDuration(timeout), Tail(child.Output())));
  }
  if (*status == 127) return absl::NotFoundError(absl::StrFormat("%s could not be started (not installed?)", name));
  if (*status != 0) {
    return absl::InternalError(
        absl::StrFormat("%s exited with status %d; output:\n%s", name, *status, Tail(child.Output())));
  }
  return child.Output();
}

std::vector<int> ListeningPorts(pid_t pid) {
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

int WaitForListeningPort(pid_t pid, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    std::vector<int> ports = ListeningPorts(pid);
    if (!ports.empty()) return ports.front();
    // The state follows the command name, which is in parentheses and may
    // hold any character.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 'X';
    if (state == 'Z' || state == 'X' || absl::Now() >= deadline) return 0;
    absl::SleepFor(absl::Milliseconds(10));
  }
}

int64_t ProcStatusKb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  std::string name;
  int64_t kb = 0;
  while (in >> name) {
    if (name == key && in >> kb) return kb;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& done, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  while (!done()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(20));
  }
  return true;
}

}  // namespace support
