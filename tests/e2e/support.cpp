#include "e2e/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "fakes/http_client.h"
#include "fakes/process.h"

extern char** environ;

namespace e2e {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

absl::string_view Absl(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

// --- Child ---

Child::Child(Options options) : options_(std::move(options)) {
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may follow it.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options_.env) {
      if (entry.substr(0, entry.find('=')) == name) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : options_.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options_.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* workdir = options_.workdir.empty() ? nullptr : options_.workdir.c_str();
  const char* output = options_.output_path.empty() ? "/dev/null" : options_.output_path.c_str();
  const char* errors = options_.error_path.empty() ? nullptr : options_.error_path.c_str();

  // The child's end closes when it runs the program or exits.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test process that dies takes its server along
    if (workdir != nullptr && ::chdir(workdir) != 0) ::_exit(126);
    int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = errors == nullptr ? out : ::open(errors, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    fakes::CloseOnExecFrom3();
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // whichever of the two runs first
  ::close(exec_pipe[1]);
  char unused;
  while (pid_ > 0 && ::read(exec_pipe[0], &unused, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
}

Child::~Child() { Stop(); }

std::optional<int> Child::Wait(absl::Duration timeout) {
  if (status_.has_value() || pid_ <= 0) return status_.has_value() ? status_ : std::optional<int>(127);
  absl::Time deadline = absl::Now() + timeout;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Child::Running() { return !Wait(absl::ZeroDuration()).has_value(); }

void Child::Stop(absl::Duration grace) {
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

std::string Child::Output() const { return options_.output_path.empty() ? "" : ReadFile(options_.output_path); }

std::string Child::Errors() const { return options_.error_path.empty() ? "" : ReadFile(options_.error_path); }

bool Child::WaitForOutput(std::string_view text, absl::Duration timeout) {
  absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (!Running() || absl::Now() >= deadline) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

absl::StatusOr<std::string> RunCommand(std::vector<std::string> argv, absl::Duration timeout,
                                       const std::string& output_path) {
  std::string name = argv.empty() ? "" : argv[0];
  Child child({.argv = std::move(argv), .output_path = output_path});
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

TempDir::TempDir(std::string_view tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("promspect_e2e_" + std::string(tag) + "_XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temporary directory harms nobody
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WaitForHttp(int port, std::string_view target, int status, absl::Duration timeout) {
  absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    if (fakes::HttpDo(port, "GET", target).status == status) return true;
    if (absl::Now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// --- Prometheus ---

absl::StatusOr<std::unique_ptr<Prometheus>> Prometheus::Start(const std::string& openmetrics,
                                                              const std::string& route_prefix) {
  std::unique_ptr<Prometheus> p(new Prometheus());
  p->dir_ = std::make_unique<TempDir>("prometheus");
  const std::filesystem::path& dir = p->dir_->path();
  WriteFile(dir / "series.om", openmetrics);
  // One block for the whole week: promtool's default of two-hour blocks
  // costs a pass over the input per block.
  absl::StatusOr<std::string> made =
      RunCommand({"promtool", "tsdb", "create-blocks-from", "openmetrics", "--max-block-duration=240h",
                  (dir / "series.om").string(), (dir / "data").string()},
                 absl::Minutes(2), (dir / "promtool.log").string());
  if (!made.ok()) return made.status();
  WriteFile(dir / "prometheus.yml", "# No scraping: the data comes from generated blocks.\nscrape_configs: []\n");

  // Port 0: the OS picks a free port, read back once Prometheus listens.
  std::vector<std::string> argv = {"prometheus",
                                   "--config.file=" + (dir / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir / "data").string(),
                                   "--storage.tsdb.retention.time=30d",
                                   "--web.listen-address=127.0.0.1:0"};
  if (!route_prefix.empty()) argv.push_back("--web.route-prefix=" + route_prefix);
  p->child_ = std::make_unique<Child>(
      Child::Options{.argv = argv, .output_path = (dir / "prometheus.log").string()});
  absl::Time deadline = absl::Now() + absl::Minutes(1);
  const int port = fakes::WaitForListeningPort(p->child_->pid(), std::chrono::minutes(1));
  if (port == 0) {
    return absl::UnavailableError("prometheus did not listen on a port; its log:\n" + Tail(p->log()));
  }
  while (fakes::HttpDo(port, "GET", route_prefix + "/-/ready").status != 200) {
    if (!p->child_->Running()) {
      return absl::UnavailableError("prometheus ended during start-up; its log:\n" + Tail(p->log()));
    }
    if (absl::Now() >= deadline) {
      return absl::DeadlineExceededError("prometheus did not become ready; its log:\n" + Tail(p->log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  p->url_ = absl::StrCat("http://127.0.0.1:", port, route_prefix);
  return p;
}

// --- Promspect ---

absl::StatusOr<std::unique_ptr<Promspect>> Promspect::Start(const std::string& config_yaml,
                                                            const std::string& prometheus_url,
                                                            const std::string& tz) {
  std::unique_ptr<Promspect> p(new Promspect());
  p->dir_ = std::make_unique<TempDir>("promspect");
  const std::filesystem::path& dir = p->dir_->path();
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "reports");
  std::filesystem::create_directories(dir / "templates");
  std::filesystem::path source = EnvOr("PROMSPECT_SOURCE_DIR", ".");
  for (const char* name : {"report.html", "status.html"}) {
    std::error_code ec;
    std::filesystem::copy_file(source / "templates" / name, dir / "templates" / name, ec);
    if (ec) return absl::NotFoundError(absl::StrFormat("copying templates/%s: %s", name, ec.message()));
  }
  WriteFile(dir / "config/config.yaml", config_yaml);

  // Port 0: the OS picks a free port, read back once promspect listens.
  std::string binary = EnvOr("PROMSPECT_BINARY_DIR", ".") + "/src/app/promspect";
  p->child_ = std::make_unique<Child>(Child::Options{
      .argv = {binary, "-config", "config/config.yaml", "-port", "0"},
      .workdir = dir.string(),
      .env = {{"PROMETHEUS_URL", prometheus_url}, {"TZ", tz}},
      .output_path = (dir / "promspect.log").string()});
  absl::Time deadline = absl::Now() + absl::Seconds(30);
  p->port_ = fakes::WaitForListeningPort(p->child_->pid(), std::chrono::seconds(30));
  if (p->port_ == 0) return absl::UnavailableError("promspect did not listen on a port:\n" + p->log());
  while (fakes::HttpDo(p->port_, "GET", "/reports/").status != 200) {
    if (!p->child_->Running()) return absl::UnavailableError("promspect ended during start-up:\n" + p->log());
    if (absl::Now() >= deadline) return absl::DeadlineExceededError("promspect did not serve:\n" + p->log());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log reaches its file a few milliseconds after the lines are logged,
  // later on a busy machine; its last start-up line means all of them are in.
  if (!p->child_->WaitForOutput("健康看板地址: ", deadline - absl::Now())) {
    return absl::DeadlineExceededError("promspect's start-up lines did not reach its log:\n" + p->log());
  }
  return p;
}

std::vector<std::string> LogLines(const std::string& log) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    out.push_back(std::regex_replace(std::string(line), kPrefix, ""));
  }
  return out;
}

// --- HTML ---

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string DecodeEntities(std::string_view s) {
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    if (auto it = kNamed.find(name); it != kNamed.end()) {
      out += it->second;
    } else if (name.size() > 2 && (name[1] == 'x' || name[1] == 'X') && name[0] == '#' &&
               absl::SimpleHexAtoi(Absl(name.substr(2)), &cp)) {
      AppendUtf8(out, cp);
    } else if (name.size() > 1 && name[0] == '#' && absl::SimpleAtoi(Absl(name.substr(1)), &cp)) {
      AppendUtf8(out, cp);
    } else {
      out += s[i];
      continue;
    }
    i = semi;
  }
  return out;
}

}  // namespace

std::string HtmlText(std::string_view html) {
  std::string text;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;
      i = close;
      text += ' ';
      continue;
    }
    text += html[i];
  }
  std::string decoded = DecodeEntities(text);
  std::string out;
  for (char c : decoded) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::vector<Cell>> TableRows(std::string_view html) {
  std::vector<std::vector<Cell>> rows;
  for (size_t at = html.find("<tr"); at != std::string_view::npos; at = html.find("<tr", at + 3)) {
    size_t end = html.find("</tr>", at);
    std::string_view row = html.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::vector<Cell> cells;
    for (size_t td = row.find("<td"); td != std::string_view::npos; td = row.find("<td", td + 3)) {
      size_t open_end = row.find('>', td);
      size_t close = row.find("</td>", open_end);
      std::string_view inner = row.substr(open_end + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                       : close - open_end - 1);
      cells.push_back({HtmlText(inner), std::string(inner)});
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  return rows;
}

std::vector<std::string_view> Pieces(std::string_view html, std::string_view open, std::string_view end) {
  std::vector<size_t> starts;
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + open.size())) {
    starts.push_back(at);
  }
  std::vector<std::string_view> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t stop = i + 1 < starts.size() ? starts[i + 1] : html.size();
    if (i + 1 == starts.size() && !end.empty()) {
      size_t e = html.find(end, starts[i]);
      if (e != std::string_view::npos) stop = e;
    }
    out.push_back(html.substr(starts[i], stop - starts[i]));
  }
  return out;
}

std::optional<std::string> Attribute(std::string_view html, std::string_view name) {
  std::string key = " " + std::string(name) + "=\"";
  size_t at = html.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = at + key.size();
  size_t end = html.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return DecodeEntities(html.substr(begin, end - begin));
}

}  // namespace e2e
