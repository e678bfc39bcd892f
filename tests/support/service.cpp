/*
 * Runs the promspect executable in a scratch directory and judges how it starts, logs and stops.
 * Start launches a run, WaitUntilStarted fills in the port and the started flag, and StopCleanly
 * ends the run and inspects its exit status and log. The constructor that takes a config does the
 * first two steps itself. Log checks read what the child wrote to standard error, so failure
 * messages can quote it.
 */
#include "support/service.h"

#include <signal.h>

#include <cstdlib>
#include <optional>

namespace support {

namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Text a sanitizer or a failed assertion leaves on standard error.
bool HasSanitizerReport(const std::string& log) {
  // "runtime error:" is listed apart because UndefinedBehaviorSanitizer's diagnostics carry that
  // phrase and need not name the tool.
  for (std::string_view mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                                "UndefinedBehaviorSanitizer", "runtime error:", "Assertion"}) {
    if (log.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string PromspectBinary() { return EnvOr("PROMSPECT_BINARY_DIR", ".") + "/src/app/promspect"; }

WorkDir::WorkDir(std::string_view name) : dir_(name) {
  std::filesystem::create_directories(path() / "config");
  std::filesystem::create_directories(path() / "reports");
  std::filesystem::copy(std::filesystem::path(EnvOr("PROMSPECT_SOURCE_DIR", ".")) / "templates", path() / "templates",
                        std::filesystem::copy_options::recursive);
}

Service::Service(std::string_view name) : dir_(name) {}

Service::Service(std::string_view name, const std::string& config, const std::string& prometheus_url,
                 const std::string& tz)
    : dir_(name) {
  // Written before Start, and found by the relative path in the arguments because the child's
  // working directory is dir().
  WriteFile(dir() / "config/config.yaml", config);
  // Port 0: the OS picks a free port, read back once the process listens.
  Start({"-config", "config/config.yaml", "-port", "0"}, {"PROMETHEUS_URL=" + prometheus_url, "TZ=" + tz});
  // The result is kept in started_, which a test checks through started().
  WaitUntilStarted(absl::Seconds(30));
}

Process& Service::Start(std::vector<std::string> args, std::vector<std::string> env) {
  // Ends the earlier run before the new one is launched, so two runs never share the directory and
  // log. Clearing the port and flag keeps the old run's values from being taken for the new one's.
  process_.reset();
  port_ = 0;
  started_ = false;
  args.insert(args.begin(), PromspectBinary());
  process_ = std::make_unique<Process>(Process::Options{.argv = std::move(args),
                                                        .workdir = dir().string(),
                                                        .env = std::move(env),
                                                        .log_path = (dir() / "promspect.log").string()});
  return *process_;
}

bool Service::WaitUntilStarted(absl::Duration timeout) {
  // Each wait gets the full `timeout`, so the call can take up to twice that long. Port 0 means
  // the process ended or never listened, and the log is then not waited for.
  port_ = WaitForListeningPort(process_->pid(), timeout);
  // The log reaches its file a little after the lines are logged, later on
  // a busy machine; the last start-up line means all of them are in.
  started_ = port_ != 0 && process_->WaitForLog("健康看板地址: ", timeout);
  return started_;
}

::testing::AssertionResult Service::LogHas(size_t from, const std::string& text) const {
  // The log is read again on each poll. Passing the log's size from before an action as `from`
  // excludes text that was already there.
  if (WaitFor([&] { return Log().find(text, from) != std::string::npos; }, absl::Seconds(2))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "log lacks \"" << text << "\":\n" << Log().substr(from, 4000);
}

::testing::AssertionResult Service::StopCleanly() {
  // Checked first so that a process that ended earlier is reported as such, not as a failed
  // shutdown.
  if (!Running()) return ::testing::AssertionFailure() << "promspect died:\n" << Tail();
  process_->Signal(SIGTERM);
  std::optional<int> code = process_->Wait(absl::Seconds(30));
  if (!code.has_value()) return ::testing::AssertionFailure() << "still running 30 s after SIGTERM:\n" << Tail();
  // Death by a signal also ends here: signal 11 gives status 139.
  if (*code != 0) return ::testing::AssertionFailure() << "exit status " << *code << ":\n" << Tail();
  // Read after the exit, since leak reports are written as the process ends. Status 0 alone is not
  // enough, because UndefinedBehaviorSanitizer can report an error and let the program go on.
  if (HasSanitizerReport(Log())) return ::testing::AssertionFailure() << Tail();
  return ::testing::AssertionSuccess();
}

std::string Service::Tail() const {
  std::string log = Log();
  return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
}

}  // namespace support
