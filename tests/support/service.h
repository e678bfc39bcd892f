#ifndef PROMSPECT_TESTS_SUPPORT_SERVICE_H_
#define PROMSPECT_TESTS_SUPPORT_SERVICE_H_

// The built promspect executable in a scratch working directory of its own,
// as an operator runs it.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "support/files.h"
#include "support/process.h"

namespace support {

// $PROMSPECT_BINARY_DIR/src/app/promspect.
std::string PromspectBinary();

// A fresh directory laid out as promspect's working directory: config/, a
// copy of the repository's templates/ and an empty reports/. Removed with
// everything in it by the destructor.
class WorkDir {
 public:
  explicit WorkDir(std::string_view name);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// promspect run in a WorkDir, its standard error in promspect.log there.
// Destroying it stops the process and removes the directory.
class Service {
 public:
  // The directory only: Start runs promspect in it.
  explicit Service(std::string_view name);
  // The directory with `config` as config/config.yaml, and promspect started
  // in it on a port the OS picks, with PROMETHEUS_URL and TZ set; started()
  // tells whether it came up.
  Service(std::string_view name, const std::string& config, const std::string& prometheus_url,
          const std::string& tz = "UTC");

  // Runs promspect with `args` and the environment entries `env`
  // ("NAME=value") added, after stopping an earlier run. The process lives
  // until the next Start or the end of the Service.
  Process& Start(std::vector<std::string> args, std::vector<std::string> env);

  // Whether the constructor that starts promspect saw it listen (port())
  // and log its last start-up line within 30 s each.
  bool started() const { return started_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The latest run; Start must have been called.
  Process& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  bool Running() { return process_->Running(); }
  // The latest run's log; empty before the first.
  std::string Log() const { return process_ ? process_->Log() : ""; }

  // Whether the log from byte `from` on holds `text`, waiting up to two
  // seconds for it (the log reaches the file a few milliseconds late).
  ::testing::AssertionResult LogHas(size_t from, const std::string& text) const;
  // Stops the process with SIGTERM; true when it ended cleanly (exit status
  // 0, which under LeakSanitizer also means no leak) and its log holds no
  // sanitizer report.
  ::testing::AssertionResult StopCleanly();
  // The last part of the log, for failure messages.
  std::string Tail() const;

  // Sets port() and started() once the latest run listens and has logged
  // its last start-up line; false when it ends first or `timeout` passes for
  // either.
  bool WaitUntilStarted(absl::Duration timeout);

 private:

  WorkDir dir_;
  std::unique_ptr<Process> process_;  // destroyed before the directory
  int port_ = 0;
  bool started_ = false;
};

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_SERVICE_H_
