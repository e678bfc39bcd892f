// The built executable as an operator runs it: flags, start-up lines, exit
// statuses, the listening server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using ::testing::ElementsAre;

// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix; fails on a line
// without one.
std::vector<std::string> Lines(const std::string& log) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(log, '\n', absl::SkipEmpty())) {
    std::string l(line);
    EXPECT_TRUE(std::regex_search(l, kPrefix)) << l;
    out.push_back(std::regex_replace(l, kPrefix, ""));
  }
  return out;
}

class StartupTest : public ::testing::Test {
 protected:
  void WriteConfig(std::string_view text, const std::string& name = "config/config.yaml") {
    support::WriteFile(dir() / name, text);
  }
  support::Process& Run(std::vector<std::string> args, std::vector<std::string> env = {"PROMETHEUS_URL="}) {
    return service_.Start(std::move(args), std::move(env));
  }
  const std::filesystem::path& dir() const { return service_.dir(); }

  support::Service service_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

const char kUsage[] =
    "  -config string\n"
    "    \tPath to configuration file (default \"config/config.yaml\")\n"
    "  -log.level string\n"
    "    \tOnly log messages with the given severity or above: debug, info, warn, error.\n"
    "    \twarn leaves out the trace of each query and sample, keeping one line per check (default \"info\")\n"
    "  -port string\n"
    "    \tPort to run the HTTP server on (default \"8091\")\n";

TEST_F(StartupTest, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
  };
  const Case kCases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"--port"}, 2, "flag needs an argument: -port\n"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1\n"},
      {{"-log.level", "warning"}, 2,
       "invalid value \"warning\" for flag -log.level: want one of debug, info, warn, error\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    support::Process& p = Run(c.args);
    EXPECT_EQ(p.Wait(), c.code);
    EXPECT_EQ(p.Log(), c.first_line + "Usage of " + support::PromspectBinary() + ":\n" + kUsage);
  }
}

TEST_F(StartupTest, FatalSetupErrors) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::vector<std::string> env;
    std::string line;
  };
  const Case kCases[] = {
      {"missing file", "", {"PROMETHEUS_URL="},
       "Error setting up: loading config: reading config file: open config/config.yaml: no such file or directory"},
      {"bad yaml", "threshold: [", {"PROMETHEUS_URL="}, "Error setting up: loading config: parsing config file: yaml: "},
      {"bad address", "prometheus_url: \"http://host:port/\"\n", {"PROMETHEUS_URL="},
       "Error setting up: initializing Prometheus client: creating prometheus client: "},
      {"address without scheme", "project_name: p\n", {"PROMETHEUS_URL=ops:S3CRET@host:9090"},
       "Error setting up: initializing Prometheus client: PROMETHEUS_URL \"ops:xxxxx@host:9090\" has no scheme "
       "and host"},
      {"unparsable address", "prometheus_url: \"ht tp://ops:S3CRET@host:9090\"\n", {"PROMETHEUS_URL="},
       "Error setting up: initializing Prometheus client: creating prometheus client: parse "
       "\"ht tp://ops:xxxxx@host:9090\": first path segment in URL cannot contain colon"},
      {"missing reports_dir", "reports_dir: /nonexistent-promspect/reports\n", {"PROMETHEUS_URL="},
       "Error setting up: reports_dir /nonexistent-promspect/reports: stat /nonexistent-promspect/reports: "
       "no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir() / "config/config.yaml");
    if (!c.config.empty()) WriteConfig(c.config);
    support::Process& p = Run({}, c.env);
    EXPECT_EQ(p.Wait(), 1);
    std::vector<std::string> lines = Lines(p.Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), testing::StartsWith(c.line));
    EXPECT_THAT(p.Log(), testing::Not(testing::HasSubstr("S3CRET")));
    // A missing file yields exactly one line.
    if (c.config.empty()) {
      EXPECT_EQ(lines.size(), 1u);
    }
  }
}

TEST_F(StartupTest, StartsServesAndStops) {
  WriteConfig("prometheus_url: http://file:9090\nproject_name: p\n", "config/other.yaml");
  // Port 0: the OS picks a free port, read back from the process.
  support::Process& p = Run({"-port", "0", "-config", "config/other.yaml"},
                         {"PROMETHEUS_URL=http://ops:s3cret@127.0.0.1:1/prom"});
  const int port = support::WaitForListeningPort(p.pid());
  ASSERT_NE(port, 0) << p.Log();
  ASSERT_TRUE(p.WaitForLog("健康看板地址"));
  // The lines show the port as given.
  EXPECT_THAT(Lines(p.Log()),
              ElementsAre("使用环境变量中的 Prometheus URL: http://ops:xxxxx@127.0.0.1:1/prom",
                          "未配置定时任务，请手动触发生成报告",
                          "Starting server on port: 0 with config: config/other.yaml",
                          "Prometheus URL: http://ops:xxxxx@127.0.0.1:1/prom",
                          "获取报告地址: http://localhost:0/getreport",
                          "健康看板地址: http://localhost:0/status"));
  support::HttpAnswer a = support::Fetch(port, "GET", "/nothing-here");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // The stop is the last thing the log says.
  EXPECT_EQ(Lines(p.Log()).back(), "Received SIGTERM, stopping: no new requests, finishing the work in progress");
}

TEST_F(StartupTest, ArgumentsAfterAPlainWordAreIgnored) {
  WriteConfig("");
  support::Process& p = Run({"-port", "0", "word", "-config", "missing.yaml"});
  ASSERT_TRUE(p.WaitForLog("健康看板地址"));
  EXPECT_THAT(Lines(p.Log()), testing::Contains("使用配置文件中的 Prometheus URL: "));
  EXPECT_THAT(Lines(p.Log()), testing::Contains("Starting server on port: 0 with config: config/config.yaml"));
}

TEST_F(StartupTest, PortInUse) {
  WriteConfig("cron_schedule: \"0 0 8 * * *\"\nreport_cleanup:\n  enabled: true\n");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  support::Process& p = Run({"--port=" + std::to_string(port)});
  EXPECT_EQ(p.Wait(), 1);
  ::close(fd);
  std::vector<std::string> lines = Lines(p.Log());
  ASSERT_EQ(lines.size(), 8u) << p.Log();
  EXPECT_EQ(lines[1], "设置定时任务失败: expected exactly 5 fields, found 6: [0 0 8 * * *]");
  EXPECT_EQ(lines[2], "设置清理定时任务失败: expected exactly 5 fields, found 6: [0 0 8 * * *]");
  EXPECT_THAT(lines[7], testing::StartsWith("Error starting HTTP server: "));
  EXPECT_THAT(lines[7], testing::HasSubstr("address already in use"));
}

// The port read back is the one the child opened: a listening socket of this
// process, open without close-on-exec while the child starts, does not reach
// the child to be taken for its own.
TEST_F(StartupTest, ListeningPortIsTheChildsOwn) {
  WriteConfig("");
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  absl::Cleanup close_held = [held] { ::close(held); };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const int held_port = ntohs(addr.sin_port);
  support::Process& p = Run({"-port", "0"});
  const int port = support::WaitForListeningPort(p.pid());
  ASSERT_NE(port, 0) << p.Log();
  // Nobody accepts on the held port: a request there would wait for ever.
  ASSERT_NE(port, held_port);
  EXPECT_THAT(support::ListeningPorts(p.pid()), ElementsAre(port));
  EXPECT_EQ(support::Fetch(port, "GET", "/nothing-here").status, 404);
}

// Whether a TCP connection to `ip`:`port` is accepted.
bool Connects(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  absl::Cleanup close_fd = [fd] { ::close(fd); };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// With listen_address the server accepts on that address only; without it,
// on every local address (127.0.0.2 is a loopback address too). The
// start-up lines stay the same either way.
TEST_F(StartupTest, ListenAddress) {
  struct Case {
    std::string config;
    bool other_address_accepted;
  };
  const Case kCases[] = {
      {"listen_address: 127.0.0.1\n", false},
      {"project_name: p\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    WriteConfig(c.config);
    support::Process& p = Run({"-port", "0"});
    const int port = support::WaitForListeningPort(p.pid());
    ASSERT_NE(port, 0) << p.Log();
    EXPECT_EQ(support::Fetch(port, "GET", "/nothing-here").status, 404);
    EXPECT_EQ(Connects("127.0.0.2", port), c.other_address_accepted);
    EXPECT_TRUE(service_.LogHas(0, "Starting server on port: 0 with config: config/config.yaml\n"));
  }
}

// templates_dir and reports_dir: the service needs nothing of its working
// directory but the configuration.
TEST_F(StartupTest, DirectoriesFromTheConfiguration) {
  namespace fs = std::filesystem;
  const fs::path templates = dir() / "etc/templates";
  const fs::path reports = dir() / "var/reports";
  fs::create_directories(templates.parent_path());
  fs::create_directories(reports);
  fs::rename(dir() / "templates", templates);
  fs::remove(dir() / "reports");
  WriteConfig("project_name: dirs\ntemplates_dir: " + templates.string() + "\nreports_dir: " + reports.string() +
              "\nmetric_types:\n  - type: T\n    metrics:\n      - name: m\n        query: up\n");
  support::Process& p = Run({"-port", "0"});
  const int port = support::WaitForListeningPort(p.pid());
  ASSERT_NE(port, 0) << p.Log();

  support::HttpAnswer made = support::Fetch(port, "GET", "/getreport");
  ASSERT_EQ(made.status, 303) << made.body << p.Log();
  const std::string location = made.Header("Location");
  ASSERT_THAT(location, testing::StartsWith("/reports/inspection_report_"));
  const std::string name = location.substr(std::string("/reports/").size());
  EXPECT_TRUE(fs::exists(reports / name));
  EXPECT_FALSE(fs::exists(dir() / "reports"));
  support::HttpAnswer page = support::Fetch(port, "GET", location);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, testing::HasSubstr("dirs"));
  EXPECT_EQ(support::Fetch(port, "GET", "/status").status, 200);
  p.Stop();
}

TEST_F(StartupTest, SchedulesRunTheJobs) {
  std::filesystem::create_directories(dir() / "templates");
  std::ofstream(dir() / "templates/report.html") << "<p>{{.Project}}</p>";
  std::ofstream(dir() / "reports/old.html") << "x";
  std::filesystem::last_write_time(dir() / "reports/old.html",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(72));
  // No Prometheus at all: the queries fail, the report is still written.
  WriteConfig(
      "project_name: sched\ncron_schedule: \"@every 1s\"\nreport_cleanup:\n  enabled: true\n  max_age: 1\n"
      "metric_types:\n  - type: T\n    metrics:\n      - name: m\n        query: up\n");
  support::Process& p = Run({"-port", "0"});
  ASSERT_TRUE(p.WaitForLog("定时任务成功生成报告: reports/inspection_report_", absl::Seconds(15)))
      << p.Log();
  ASSERT_TRUE(p.WaitForLog("报告清理成功", absl::Seconds(15))) << p.Log();
  std::vector<std::string> lines = Lines(p.Log());
  EXPECT_EQ(lines[1], "已启动定时任务，执行计划: @every 1s");
  EXPECT_EQ(lines[2], "已启动清理定时任务，执行计划: @every 1s");
  EXPECT_THAT(lines, testing::Contains("已删除过期报告: reports/old.html"));
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("警告: 查询指标 m 失败: Post \"/api/v1/query\": ")));
  EXPECT_FALSE(std::filesystem::exists(dir() / "reports/old.html"));
  p.Stop();
}

}  // namespace
