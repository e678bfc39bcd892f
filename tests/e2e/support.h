#ifndef PROMSPECT_TESTS_E2E_SUPPORT_H_
#define PROMSPECT_TESTS_E2E_SUPPORT_H_

// Processes and pages for the end-to-end suites: child processes that are
// always stopped, a real Prometheus over generated blocks, promspect in a
// working directory of its own, and the pages' HTML read back as rows.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace e2e {

// A child process in a process group of its own, with standard output and
// error going to one file. The destructor ends the whole group (SIGTERM, then
// SIGKILL) by the child's process id, so nothing outlives a failed test.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv = {};  // argv[0] is looked up in PATH
    std::string workdir = {};       // empty: the current directory
    std::vector<std::pair<std::string, std::string>> env = {};  // added or replaced
    std::string output_path = {};   // standard output (and error, unless error_path)
    std::string error_path = {};    // standard error, when apart from the output
  };

  // Returns once the child runs the program (or has failed to start it); the
  // program gets standard input, output and error and no other descriptor.
  explicit Child(Options options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + signal for a signal), or nullopt when the child
  // still runs after `timeout`.
  std::optional<int> Wait(absl::Duration timeout);
  bool Running();
  // Ends the group: SIGTERM, and SIGKILL after `grace`.
  void Stop(absl::Duration grace = absl::Seconds(5));
  std::string Output() const;
  std::string Errors() const;  // the error_path file
  // Waits until the output holds `text`; false after `timeout` or when the
  // child has ended without writing it.
  bool WaitForOutput(std::string_view text, absl::Duration timeout);
  pid_t pid() const { return pid_; }

 private:
  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end; the output on success, an error naming the
// command, its status and its output otherwise (also after `timeout`).
absl::StatusOr<std::string> RunCommand(std::vector<std::string> argv, absl::Duration timeout,
                                       const std::string& output_path);

// A fresh directory under the system's temporary directory, removed by the
// destructor.
class TempDir {
 public:
  explicit TempDir(std::string_view tag);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view text);
std::string ReadFile(const std::filesystem::path& path);

// GETs `target` on 127.0.0.1:port until it answers `status`; false after
// `timeout`.
bool WaitForHttp(int port, std::string_view target, int status, absl::Duration timeout);

// A Prometheus server on 127.0.0.1, on a port the OS chose, over blocks made
// by promtool from the given OpenMetrics text; no scraping. Stopped by the
// destructor.
class Prometheus {
 public:
  // `route_prefix` empty or "/prom"-like.
  static absl::StatusOr<std::unique_ptr<Prometheus>> Start(const std::string& openmetrics,
                                                           const std::string& route_prefix = "");
  // The address promspect is given, route prefix included.
  std::string url() const { return url_; }
  std::string log() const { return child_->Output(); }

 private:
  Prometheus() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> child_;
  std::string url_;
};

// The built promspect in a working directory of its own holding config/,
// the shipped templates/ and reports/, on a port the OS chose.
class Promspect {
 public:
  // Starts it with `config_yaml`, PROMETHEUS_URL and TZ, and waits until it
  // serves HTTP and its log holds every start-up line.
  static absl::StatusOr<std::unique_ptr<Promspect>> Start(const std::string& config_yaml,
                                                          const std::string& prometheus_url,
                                                          const std::string& tz);
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::string log() const { return child_->Output(); }
  Child& child() { return *child_; }

 private:
  Promspect() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Log lines without the logger's "YYYY/MM/DD HH:MM:SS " prefix; continuation
// lines of multi-line entries are kept as they are.
std::vector<std::string> LogLines(const std::string& log);

// --- Reading pages back ---

// The text of an HTML fragment: tags dropped, entities decoded, runs of
// white space made one blank, trimmed.
std::string HtmlText(std::string_view html);

struct Cell {
  std::string text;  // HtmlText of the cell
  std::string html;  // the cell's inner HTML as sent
};
// The body rows (rows with <td> cells) of every table in `html`, in order.
std::vector<std::vector<Cell>> TableRows(std::string_view html);

// Every piece of `html` that starts at an occurrence of `open` and ends
// before the next one (the last runs to `end`, or to the end of the text).
std::vector<std::string_view> Pieces(std::string_view html, std::string_view open, std::string_view end = "");

// The value of attribute `name` in the first tag of `html` that has it.
std::optional<std::string> Attribute(std::string_view html, std::string_view name);

}  // namespace e2e

#endif  // PROMSPECT_TESTS_E2E_SUPPORT_H_
