// The dashboard's cache of ended days, against a scripted Prometheus and a
// clock the test moves.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "base/log/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "status/status.h"
#include "support/scripted_api.h"

namespace status {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A day's samples that differ by query and day, so that an answer filed
// under the wrong check or day shows on the page: one normal, one warning,
// one abnormal and one empty check among every four, and now and then one
// whose samples are all NaN.
absl::StatusOr<prometheus::QueryResult> Answer(const support::Call& c) {
  const int64_t t0 = absl::ToUnixMillis(c.range.start);
  if (absl::StrContains(c.query, "/empty")) return support::MatrixOf({});
  if (absl::StrContains(c.query, "/nan")) return support::MatrixOf({{{{"job", "node"}}, {{t0, std::nan("")}}}});
  if (absl::StrContains(c.query, "/fail")) return absl::UnavailableError("server_error: server error: 503");
  const double base = static_cast<double>(c.query.size() % 7 * 10 + (t0 / 86'400'000) % 5);
  return support::MatrixOf({{{{"job", "node"}}, {{t0, base}, {t0 + 5 * 3'600'000, base + 40}}}});
}

config::Config Checks(int n) {
  config::Config cfg;
  cfg.MetricTypes.push_back({"主机", {}});
  for (int i = 0; i < n; ++i) {
    config::MetricConfig m;
    m.Name = absl::StrCat("check ", i);
    m.Query = absl::StrCat("q", i, i % 10 == 3 ? "/empty" : i % 10 == 7 ? "/nan" : "");
    m.Threshold = 80;
    m.Unit = "%";
    m.Kind = config::ThresholdKind::kGreater;
    cfg.MetricTypes[0].Metrics.push_back(m);
  }
  return cfg;
}

class DayCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &zone_)); }
  absl::Time At(int d, int hh, int mm) { return absl::FromCivil(absl::CivilSecond(2026, 5, d, hh, mm, 0), zone_); }

  // One view at `now`: the range queries it sent and the page it rendered
  // with the shipped template.
  struct View {
    size_t queries = 0;
    std::string page;
    std::vector<std::string> queried;  // query texts, in order
    int64_t hits = 0, misses = 0;      // as the record counts them
  };
  View Show(const config::Config& cfg, absl::Time now, DayCache* cache) {
    support::ScriptedAPI api(Answer);
    absl::StatusOr<StatusData> data = internal::CollectMetricStatusAt(api, cfg, now, zone_, cache);
    EXPECT_TRUE(data.ok());
    View v;
    for (const support::Call& c : api.calls()) v.queried.push_back(c.query);
    v.queries = v.queried.size();
    v.hits = data->CacheHits;
    v.misses = data->CacheMisses;
    tmpl::FuncMap funcs = statusFuncMap();
    funcs["now"] = [now](const std::vector<tmpl::Value>&) -> absl::StatusOr<tmpl::Value> {
      return tmpl::Value::Time(now, absl::UTCTimeZone());
    };
    tmpl::Template page("status.html");
    page.Funcs(funcs);
    const char* source = std::getenv("PROMSPECT_SOURCE_DIR");
    EXPECT_TRUE(page.ParseFile(absl::StrCat(source ? source : ".", "/templates/status.html")).ok());
    EXPECT_TRUE(page.Execute(&v.page, CopyToValue(*data)).ok());
    return v;
  }

  absl::TimeZone zone_;
  logging::Capture log_;
};

// 200 checks: the first view asks all seven days of each, every later view
// only today, and renders the same page as a view without the cache.
TEST_F(DayCacheTest, SecondViewAsksOnlyToday) {
  const config::Config cfg = Checks(200);
  const absl::Time now = At(14, 10, 0);
  DayCache cache([&] { return now; });
  const View uncached = Show(cfg, now, nullptr);
  EXPECT_EQ(uncached.queries, 1400u);
  EXPECT_EQ(uncached.hits, 0);
  EXPECT_EQ(uncached.misses, 0);
  EXPECT_THAT(log_.Text(), Not(HasSubstr("仪表盘缓存")));

  const View first = Show(cfg, now, &cache);
  EXPECT_EQ(first.queries, 1400u);
  EXPECT_EQ(cache.days(), 1200u);
  EXPECT_EQ(first.hits, 0);
  EXPECT_EQ(first.misses, 1200);
  EXPECT_THAT(log_.Text(), HasSubstr("仪表盘缓存: 已结束的日查询 0 个由缓存回答, 1200 个向 Prometheus 查询"));
  const View second = Show(cfg, now, &cache);
  EXPECT_EQ(second.queries, 200u);
  EXPECT_EQ(second.hits, 1200);
  EXPECT_EQ(second.misses, 0);
  EXPECT_THAT(log_.Text(), HasSubstr("仪表盘缓存: 已结束的日查询 1200 个由缓存回答, 0 个向 Prometheus 查询"));

  EXPECT_EQ(first.page, uncached.page);
  EXPECT_EQ(second.page, uncached.page);
  // Queries in flight together find and fill the cache alike.
  config::Config parallel = cfg;
  parallel.QueryConcurrency = 8;
  DayCache shared([&] { return now; });
  EXPECT_EQ(Show(parallel, now, &shared).page, uncached.page);
  const View again = Show(parallel, now, &shared);
  EXPECT_EQ(again.queries, 200u);
  EXPECT_EQ(again.hits, 1200);
  EXPECT_EQ(again.misses, 0);
  EXPECT_EQ(again.page, uncached.page);

  // The page is not trivially the same: it holds all three words and days
  // without data.
  for (std::string_view word : {"\"normal", "\"warning", "\"abnormal", "当天查询无结果", "当天的样本都是 NaN"}) {
    EXPECT_THAT(second.page, HasSubstr(word));
  }
}

// A reload that changes one query asks that check's seven days again; a
// check that leaves the configuration leaves the cache, and comes back
// without its days; a failed day is never kept.
TEST_F(DayCacheTest, ChangedRemovedAndFailingChecks) {
  config::Config cfg = Checks(4);
  const absl::Time now = At(14, 10, 0);
  DayCache cache([&] { return now; });
  EXPECT_EQ(Show(cfg, now, &cache).queries, 28u);

  config::Config changed = cfg;
  changed.MetricTypes[0].Metrics[1].Query = "q1 + 0";
  View v = Show(changed, now, &cache);
  EXPECT_EQ(v.queries, 3u + 7u);
  EXPECT_EQ(std::count(v.queried.begin(), v.queried.end(), "q1 + 0"), 7);
  EXPECT_EQ(cache.days(), 4u * 6u);  // q1's days left with q1

  // A new threshold judges the kept days anew, without asking.
  config::Config stricter = changed;
  stricter.MetricTypes[0].Metrics[0].Threshold = 45;
  v = Show(stricter, now, &cache);
  EXPECT_EQ(v.queries, 4u);
  EXPECT_EQ(v.page, Show(stricter, now, nullptr).page);
  // The worst value of a "less" check is another sample than the largest:
  // asked again. The "greater" checks pick the same way under both.
  config::Config worst = stricter;
  worst.DashboardDailyValue = config::DailyValue::kWorst;
  worst.MetricTypes[0].Metrics[0].Kind = config::ThresholdKind::kLess;
  v = Show(worst, now, &cache);
  EXPECT_EQ(v.queries, 7u + 3u);
  EXPECT_EQ(v.page, Show(worst, now, nullptr).page);

  config::Config fewer = worst;
  fewer.MetricTypes[0].Metrics.pop_back();
  EXPECT_EQ(Show(fewer, now, &cache).queries, 3u);
  EXPECT_EQ(cache.days(), 3u * 6u);
  EXPECT_EQ(Show(worst, now, &cache).queries, 3u + 7u);

  config::Config failing = Checks(1);
  failing.MetricTypes[0].Metrics[0].Query = "q/fail";
  EXPECT_EQ(Show(failing, now, &cache).queries, 7u);
  EXPECT_EQ(Show(failing, now, &cache).queries, 7u);
  EXPECT_EQ(cache.days(), 0u);
}

// dashboard_resolution asks for other answers: a cache filled without it
// answers nothing with it, and the other way round; the resolution's own
// days are kept like any others and judged as a view without the cache.
TEST_F(DayCacheTest, AResolutionIsAskedApart) {
  config::Config cfg = Checks(4);
  const absl::Time now = At(14, 10, 0);
  DayCache cache([&] { return now; });
  EXPECT_EQ(Show(cfg, now, &cache).queries, 28u);
  config::Config fine = cfg;
  fine.DashboardResolution = absl::Minutes(1);
  const View first = Show(fine, now, &cache);
  EXPECT_EQ(first.queries, 28u);
  EXPECT_THAT(first.queried[0], HasSubstr("[1h:1m]"));
  EXPECT_EQ(cache.days(), 4u * 6u);  // the hourly days left
  const View second = Show(fine, now, &cache);
  EXPECT_EQ(second.queries, 4u);
  EXPECT_EQ(second.page, Show(fine, now, nullptr).page);
  EXPECT_THAT(second.page, HasSubstr("–"));  // an hour, not a time
  fine.DashboardResolution = absl::Seconds(30);
  EXPECT_EQ(Show(fine, now, &cache).queries, 28u);
  EXPECT_EQ(Show(cfg, now, &cache).queries, 28u);
}

// Today is never kept; once it ends while the process runs, the next view
// asks it as an ended day and keeps it. A check holds at most eight days.
TEST_F(DayCacheTest, ADayThatEndsMovesIntoTheCache) {
  const config::Config cfg = Checks(3);
  absl::Time now = At(14, 23, 30);
  DayCache cache([&] { return now; });
  EXPECT_EQ(Show(cfg, now, &cache).queries, 21u);
  EXPECT_EQ(Show(cfg, now, &cache).queries, 3u);

  now = At(15, 0, 10);
  View v = Show(cfg, now, &cache);
  EXPECT_EQ(v.queries, 6u);  // 05-14, over now, and 05-15
  EXPECT_THAT(log_.Text(), HasSubstr("仪表盘缓存: 已结束的日查询 15 个由缓存回答, 3 个向 Prometheus 查询"));
  const View again = Show(cfg, now, &cache);
  EXPECT_EQ(again.queries, 3u);
  EXPECT_EQ(again.page, Show(cfg, now, nullptr).page);

  for (int day = 16; day <= 26; ++day) {
    now = At(day, 12, 0);
    SCOPED_TRACE(day);
    EXPECT_EQ(Show(cfg, now, &cache).queries, 6u);
    EXPECT_LE(cache.days(), 3u * DayCache::kDaysPerCheck);
  }
  EXPECT_EQ(cache.days(), 3u * DayCache::kDaysPerCheck);
}

}  // namespace
}  // namespace status
