// promspect as a process against VictoriaMetrics (single node), which serves
// the Prometheus query API over its own storage and query engine: the same
// week of data, the same report and dashboard checks as against Prometheus.
// Where the engine's documented semantics give another answer, the
// difference is written down below as the expectation, with its reason.

#include <filesystem>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "e2e/checks.h"
#include "e2e/dataset.h"
#include "e2e/support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace e2e {
namespace {

// The data set's OpenMetrics text (time stamps in seconds) as the
// Prometheus text format with time stamps in milliseconds, which the import
// API of VictoriaMetrics reads.
std::string PrometheusText(const std::string& openmetrics) {
  std::string out;
  out.reserve(openmetrics.size() + openmetrics.size() / 8);
  for (absl::string_view line : absl::StrSplit(openmetrics, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may hold blanks; the time stamp is the last field.
    const size_t blank = line.rfind(' ');
    absl::StrAppend(&out, line.substr(0, blank), " ", line.substr(blank + 1), "000\n");
  }
  return out;
}

// victoria-metrics on 127.0.0.1, on a port the OS chose, with its own
// storage, the data set imported and flushed so that queries see all of it.
class VictoriaMetrics {
 public:
  static absl::StatusOr<std::unique_ptr<VictoriaMetrics>> Start(const std::string& openmetrics) {
    std::unique_ptr<VictoriaMetrics> vm(new VictoriaMetrics());
    const std::filesystem::path& dir = vm->dir_.path();
    vm->process_ = std::make_unique<support::Process>(support::Process::Options{
        .argv = {"victoria-metrics", "-storageDataPath=" + (dir / "data").string(),
                 "-httpListenAddr=127.0.0.1:0", "-retentionPeriod=1y",
                 // Answers come from the data, never from a cache of earlier ones.
                 "-search.disableCache"},
        .output_path = (dir / "victoria-metrics.log").string()});
    vm->port_ = support::WaitForListeningPort(vm->process_->pid(), absl::Minutes(1));
    if (vm->port_ == 0) return absl::UnavailableError("victoria-metrics did not listen; its log:\n" + vm->log());
    const absl::Time deadline = absl::Now() + absl::Minutes(1);
    while (support::Fetch(vm->port_, "GET", "/health").status != 200) {
      if (absl::Now() >= deadline) return absl::DeadlineExceededError("victoria-metrics not healthy:\n" + vm->log());
      absl::SleepFor(absl::Milliseconds(100));
    }
    const std::string body = PrometheusText(openmetrics);
    support::HttpAnswer imported = support::Exchange(
        vm->port_,
        absl::StrCat("POST /api/v1/import/prometheus HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ", body.size(),
                     "\r\nConnection: close\r\n\r\n", body),
        absl::Minutes(1));
    if (imported.status != 204) {
      return absl::InternalError(absl::StrFormat("import answered %d: %s", imported.status, imported.body));
    }
    // Imported samples become searchable once flushed.
    if (support::Fetch(vm->port_, "GET", "/internal/force_flush").status != 200) {
      return absl::InternalError("force_flush failed:\n" + vm->log());
    }
    return vm;
  }

  std::string url() const { return absl::StrCat("http://127.0.0.1:", port_); }
  std::string log() const { return process_->Output(); }

 private:
  VictoriaMetrics() : dir_("e2e_victoria") {}
  support::TempDir dir_;
  std::unique_ptr<support::Process> process_;
  int port_ = 0;
};

// The dashboard as VictoriaMetrics judges the data set: ExpectedMetrics()
// with the cells its semantics change.
std::vector<ExpectedMetric> VictoriaMetricsDashboard() {
  std::vector<ExpectedMetric> metrics = ExpectedMetrics();
  auto change = [&](const std::string& name, int day, const std::string& cell, const std::string& max) {
    for (ExpectedMetric& m : metrics) {
      if (m.name != name) continue;
      EXPECT_NE(m.cells[day], cell) << name << " day " << day << ": not a difference";
      m.cells[day] = cell;
      m.maxima[day] = max;
    }
  };
  // A day without samples. For each point of a range query VictoriaMetrics
  // looks back over the step (here one hour) when no window is given, where
  // Prometheus looks back five minutes; so the day's 00:00 point takes the
  // previous day's last sample (23:50): db-1's 50, judged normal, where
  // Prometheus finds nothing and says abnormal.
  change("CPU 使用率", 2, "normal", "50");
  // A day of NaN samples only. VictoriaMetrics drops NaN samples on import
  // (they are not stored; /api/v1/export shows none), so the day has no
  // samples of its own, and its 00:00 point again reaches back into the
  // previous day: web-1's 8, normal for "less than 2", where Prometheus has
  // no value and says abnormal.
  change("可用内存", 1, "normal", "8");
  return metrics;
}

// VictoriaMetrics refuses a query with a syntax error in its own words and
// error type: HTTP 422 with "errorType":"422" and its parser's message, which
// promspect shows as the server gave it.
const std::string kVictoriaMetricsSyntaxError = R"(422: error when executing query=.*unexpected token.*)";

class E2EVictoriaMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = MakeDataset(absl::Now());
    absl::StatusOr<std::unique_ptr<VictoriaMetrics>> vm = VictoriaMetrics::Start(data_.openmetrics);
    ASSERT_TRUE(vm.ok()) << vm.status();
    vm_ = std::move(*vm);
    promspect_ = std::make_unique<support::Service>("e2e_victoria", ConfigYaml(""), vm_->url(), data_.tz);
    ASSERT_TRUE(promspect_->started()) << promspect_->Tail();
  }

  void TearDown() override {
    if (HasFailure() && promspect_) std::cerr << "promspect's log:\n" << promspect_->Log();
  }

  Dataset data_;
  std::unique_ptr<VictoriaMetrics> vm_;
  std::unique_ptr<support::Service> promspect_;
};

// The report's instant queries see the same rows: every series has a sample
// within a minute of the query's time, inside both engines' lookbehind.
TEST_F(E2EVictoriaMetrics, Report) { ExpectReport(GetReport(*promspect_).second, kVictoriaMetricsSyntaxError); }

TEST_F(E2EVictoriaMetrics, Dashboard) {
  const std::string page = GetStatus(*promspect_);
  ExpectDashboard(page, promspect_->Log(), data_, VictoriaMetricsDashboard(), kVictoriaMetricsSyntaxError);
}

// dashboard_resolution reads a dip between two full hours in its day's cell
// here as against Prometheus, and hourly samples do not; a second view,
// its ended days from the cache, reads the same.
TEST(E2EVictoriaMetricsResolution, ADipBetweenTheHours) {
  const Dataset data = MakeDataset(absl::Now());
  absl::StatusOr<std::unique_ptr<VictoriaMetrics>> vm = VictoriaMetrics::Start(DipOpenMetrics(data));
  ASSERT_TRUE(vm.ok()) << vm.status();
  for (const std::string keys : {"", "dashboard_resolution: 1m\ndashboard_cache: true\n"}) {
    SCOPED_TRACE(keys);
    support::Service promspect("e2e_victoria_dip", DipConfigYaml(keys), (*vm)->url(), data.tz);
    ASSERT_TRUE(promspect.started()) << promspect.Tail();
    ExpectDipDashboard(GetStatus(promspect), data, !keys.empty());
    ExpectDipDashboard(GetStatus(promspect), data, !keys.empty());  // the ended days from the cache
    if (::testing::Test::HasFailure()) std::cerr << "promspect's log:\n" << promspect.Log();
  }
}

}  // namespace
}  // namespace e2e
