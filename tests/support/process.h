#ifndef PROMSPECT_TESTS_SUPPORT_PROCESS_H_
#define PROMSPECT_TESTS_SUPPORT_PROCESS_H_

// Programs run as child processes by tests and benchmarks, the ports they
// listen on, and waiting for what they bring about.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace support {

// A child process in a process group of its own. Destroying it stops the
// whole group (SIGTERM, then SIGKILL) by the child's process id, so nothing
// outlives a failed test; so does the end of the thread that started it
// (PR_SET_PDEATHSIG), which for tests is the main thread. Move-only; not
// thread-safe.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv = {};  // argv[0]: a path, or a name looked up in PATH
    std::string workdir = {};            // empty: the current directory
    std::vector<std::string> env = {};   // "NAME=value" entries, added or replacing
    std::string output_path = {};        // standard output; empty: /dev/null
    bool pipe_output = false;            // standard output to a pipe instead (ReadLine, ReadToEnd)
    // Standard error; empty: where standard output goes, or /dev/null when
    // that is a pipe.
    std::string log_path = {};
    int pass_fd = -1;  // handed to the program as descriptor 3
  };

  // Returns once the child runs the program, or has failed to (exit status
  // 127, or 126 when a path given cannot be opened). The program gets standard input (/dev/null), output and error,
  // `pass_fd`, and no other descriptor of ours.
  explicit Process(Options options);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signal), or nullopt when the child
  // still runs after `timeout`.
  std::optional<int> Wait(absl::Duration timeout = absl::Seconds(10));
  bool Running();
  // Sends `sig` to the child alone, unless it has ended.
  void Signal(int sig);
  // Ends the group: SIGTERM, and SIGKILL after `grace`.
  void Stop(absl::Duration grace = absl::Seconds(5));

  // The output_path file.
  std::string Output() const;
  // What the program wrote to standard error: the log_path file, else the
  // output_path file.
  std::string Log() const;
  // Waits until Log() holds `text`; false after `timeout` or once the child
  // has ended without writing it.
  bool WaitForLog(std::string_view text, absl::Duration timeout = absl::Seconds(10));

  // With pipe_output: the next line of standard output, without its
  // newline, and everything until the program closes it.
  std::string ReadLine();
  std::string ReadToEnd();

 private:
  Options options_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end, its output (standard output and error) to
// `output_path`: the output on success, an error naming the command, its
// status and its output otherwise (also after `timeout`).
absl::StatusOr<std::string> RunCommand(std::vector<std::string> argv, absl::Duration timeout,
                                       const std::string& output_path);

// The TCP ports process `pid` listens on, in increasing order: the inodes of
// its sockets (the "socket:[INODE]" links in /proc/<pid>/fd) matched against
// the LISTEN entries of /proc/<pid>/net/tcp and tcp6. Empty when it listens
// on none or has ended.
std::vector<int> ListeningPorts(pid_t pid);

// Waits until process `pid` listens on a TCP port and returns it (the lowest
// when there are several); 0 when the process ends first or `timeout`
// passes. A server under test is given port 0, the OS picks a port that is
// free, and this reads it back: no other program can take the port between
// choosing and listening. `pid` must be a child that has already exec'd its
// program and holds no descriptors it did not open itself (Process sees to
// both).
int WaitForListeningPort(pid_t pid, absl::Duration timeout = absl::Seconds(30));

// A kilobyte figure of /proc/<pid>/status ("VmRSS", "VmHWM"); 0 if absent.
int64_t ProcStatusKb(pid_t pid, std::string_view field);

// Polls `done` every 20 ms; false when it is still false after `timeout`.
bool WaitFor(const std::function<bool()>& done, absl::Duration timeout);

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_PROCESS_H_
