/*
 * Table-driven tests of how cron expressions are read and which run times follow from them. A row
 * gives an expression, a start and the run times expected after it; ExpectRuns parses the
 * expression with New York as the default zone and feeds each Next result back in as the next
 * start, so a row checks a chain of times. At turns table text into instants and Show turns
 * instants back into text for comparison. The epoch-aligned table has its own loop because it goes
 * through ParseAligned, which is called with the expression alone. Refusals checks the status code
 * and the whole message of expressions that must fail.
 */
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/cron/cron.h"
#include "gtest/gtest.h"

namespace cron {
namespace {

// Stands in the tables for absl::InfiniteFuture(), which Next returns when no run follows. At and
// Show both translate it, so the two must keep using the same word.
constexpr std::string_view kNever = "never";

// The offset is part of the text, so the result does not depend on the machine's zone:
// 10:00:00-05:00 and 15:00:00Z on one day give the same instant.
absl::Time At(std::string_view rfc3339) {
  // Must come before ParseTime, which would refuse the word as a malformed time.
  if (rfc3339 == kNever) return absl::InfiniteFuture();
  absl::Time t;
  std::string err;
  // RFC3339_full also takes fractional seconds, which starts such as 10:44:59.999 rely on.
  if (!absl::ParseTime(absl::RFC3339_full, std::string(rfc3339), &t, &err)) {
    // A fatal ASSERT only compiles in a function returning void, so a bad row is recorded here and
    // the test goes on.
    ADD_FAILURE() << "bad time in table: " << rfc3339 << ": " << err;
  }
  return t;
}

// Formatting in UTC makes equal instants give equal text whatever offset the table used:
// 2024-03-10T03:00:00-04:00 shows as 07:00:00+00:00. Fractions of a second are printed too, so a
// result that is off by less than a second still fails.
std::string Show(absl::Time t) {
  return t == absl::InfiniteFuture() ? std::string(kNever)
                                     : absl::FormatTime(absl::RFC3339_full, t, absl::UTCTimeZone());
}

// The views point at string literals, which live as long as the program, so rows can be copied
// freely. Nothing is checked beyond the last entry of `want`.
struct NextCase {
  std::string_view expr;
  std::string_view from;
  std::vector<std::string_view> want;  // successive Next results; "never" for none
};

// Expressions without a zone prefix are read in New York.
void ExpectRuns(const NextCase& c) {
  absl::TimeZone new_york;
  // Needs a time zone database on the machine. A fatal failure here or below returns from this
  // helper only, so the calling test still tries its remaining rows.
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &new_york));
  SCOPED_TRACE(c.expr);
  // The start is traced as well because one expression can appear in several rows with different
  // starts.
  SCOPED_TRACE(c.from);
  // The default zone is passed in explicitly, which keeps rows without a prefix independent of the
  // machine's local zone.
  absl::StatusOr<std::unique_ptr<Schedule>> s = internal::Parse(c.expr, new_york);
  ASSERT_TRUE(s.ok()) << s.status();
  absl::Time t = At(c.from);
  for (std::string_view want : c.want) {
    // Each result becomes the next start, so Next has to move strictly forward: "5/20" from 10:00
    // gives 10:05, 10:25, 10:45, then 11:05. A Next that returned its own argument would fail at
    // the second entry.
    t = (*s)->Next(t);
    // Stops at the first mismatch, since later entries would be computed from a wrong start.
    ASSERT_EQ(Show(t), Show(At(want)));
  }
}

TEST(Next, Fields) {
  const NextCase kCases[] = {
      {"*/15 * * * *", "2024-01-15T10:07:30-05:00",
       {"2024-01-15T10:15:00-05:00", "2024-01-15T10:30:00-05:00", "2024-01-15T10:45:00-05:00",
        "2024-01-15T11:00:00-05:00"}},
      // Strictly after: a start on a run time does not return it.
      {"*/15 * * * *", "2024-01-15T10:45:00-05:00",
       {"2024-01-15T11:00:00-05:00", "2024-01-15T11:15:00-05:00"}},
      {"*/15 * * * *", "2024-01-15T10:44:59.999-05:00", {"2024-01-15T10:45:00-05:00"}},
      // Friday 09:00 to the weekdays after it.
      {"0 9 * * mon-fri", "2024-01-12T09:00:00-05:00",
       {"2024-01-15T09:00:00-05:00", "2024-01-16T09:00:00-05:00", "2024-01-17T09:00:00-05:00",
        "2024-01-18T09:00:00-05:00", "2024-01-19T09:00:00-05:00", "2024-01-22T09:00:00-05:00"}},
      // Both day fields restricted: the 13th or a Friday; Friday the 13th once.
      {"0 0 13 * 5", "2024-09-01T00:00:00-04:00",
       {"2024-09-06T00:00:00-04:00", "2024-09-13T00:00:00-04:00", "2024-09-20T00:00:00-04:00",
        "2024-09-27T00:00:00-04:00", "2024-10-04T00:00:00-04:00", "2024-10-11T00:00:00-04:00",
        "2024-10-13T00:00:00-04:00", "2024-10-18T00:00:00-04:00"}},
      // "*/1" and "?" are still stars (days must match both fields); "*/2" is not.
      {"0 0 */1 * mon", "2024-01-01T00:00:00-05:00",
       {"2024-01-08T00:00:00-05:00", "2024-01-15T00:00:00-05:00"}},
      {"0 0 ? * MON", "2024-01-01T00:00:00-05:00", {"2024-01-08T00:00:00-05:00"}},
      {"0 0 */2 * mon", "2024-01-01T00:00:00-05:00",
       {"2024-01-03T00:00:00-05:00", "2024-01-05T00:00:00-05:00", "2024-01-07T00:00:00-05:00",
        "2024-01-08T00:00:00-05:00", "2024-01-09T00:00:00-05:00"}},
      {"0 0 * * ?", "2024-01-01T00:00:00-05:00", {"2024-01-02T00:00:00-05:00"}},
      // A value with a step runs to the maximum; a range with a step stops at its end.
      {"5/20 * * * *", "2024-01-15T10:00:00-05:00",
       {"2024-01-15T10:05:00-05:00", "2024-01-15T10:25:00-05:00", "2024-01-15T10:45:00-05:00",
        "2024-01-15T11:05:00-05:00"}},
      {"10-30/10 * * * *", "2024-01-15T10:00:00-05:00",
       {"2024-01-15T10:10:00-05:00", "2024-01-15T10:20:00-05:00", "2024-01-15T10:30:00-05:00",
        "2024-01-15T11:10:00-05:00"}},
      // Names in any case, lists with empty items, blanks of any width.
      {" 0\t12  ,1,,15, jan,JUL * ", "2024-01-01T12:00:00-05:00",
       {"2024-01-15T12:00:00-05:00", "2024-07-01T12:00:00-04:00", "2024-07-15T12:00:00-04:00",
        "2025-01-01T12:00:00-05:00"}},
      {"0 0 * * sun,Sat", "2024-01-01T00:00:00-05:00",
       {"2024-01-06T00:00:00-05:00", "2024-01-07T00:00:00-05:00", "2024-01-13T00:00:00-05:00"}},
      // Never within the bound: the 30th of February, and the 29th when the
      // next leap day lies beyond the fifth year after the start (2100 is not
      // a leap year).
      {"0 0 30 2 *", "2024-01-01T00:00:00-05:00", {kNever}},
      {"0 0 29 2 *", "2024-03-01T00:00:00-05:00", {"2028-02-29T00:00:00-05:00"}},
      {"0 0 29 2 *", "2099-01-01T00:00:00-05:00", {"2104-02-29T00:00:00-05:00"}},
      {"0 0 29 2 *", "2098-03-01T00:00:00-05:00", {kNever}},
      {",, * * * *", "2024-01-01T00:00:00-05:00", {kNever}},
  };
  for (const NextCase& c : kCases) ExpectRuns(c);
}

TEST(Next, Descriptors) {
  // Named descriptors follow the wall clock, so "@monthly" moves from -05:00 to -04:00 by April.
  // "@every" adds elapsed seconds after dropping fractions from both the start and the interval:
  // 1h30m from 10:00:00.7 gives 11:30:00, and 1m0.5s1000ms is 61.5 seconds, cut to 61. Intervals
  // that come out below one second, including zero and negative ones, become one second.
  const NextCase kCases[] = {
      {"@yearly", "2024-06-01T00:00:00-04:00",
       {"2025-01-01T00:00:00-05:00", "2026-01-01T00:00:00-05:00"}},
      {"@annually", "2024-12-31T23:59:59-05:00", {"2025-01-01T00:00:00-05:00"}},
      {"@monthly", "2024-01-31T12:00:00-05:00",
       {"2024-02-01T00:00:00-05:00", "2024-03-01T00:00:00-05:00", "2024-04-01T00:00:00-04:00"}},
      {"@weekly", "2024-01-15T10:00:00-05:00",
       {"2024-01-21T00:00:00-05:00", "2024-01-28T00:00:00-05:00"}},
      {"@daily", "2024-01-15T00:00:00-05:00",
       {"2024-01-16T00:00:00-05:00", "2024-01-17T00:00:00-05:00"}},
      {"@midnight", "2024-01-15T23:59:00-05:00", {"2024-01-16T00:00:00-05:00"}},
      {"@hourly", "2024-01-15T10:59:59.999-05:00",
       {"2024-01-15T11:00:00-05:00", "2024-01-15T12:00:00-05:00"}},
      // "@every": whole seconds after the start's whole second, at least one.
      {"@every 1h30m", "2024-01-15T10:00:00.7-05:00",
       {"2024-01-15T11:30:00-05:00", "2024-01-15T13:00:00-05:00", "2024-01-15T14:30:00-05:00"}},
      {"@every 1.5h", "2024-01-15T10:00:00-05:00", {"2024-01-15T11:30:00-05:00"}},
      {"@every 500ms", "2024-01-15T10:00:00.3-05:00",
       {"2024-01-15T10:00:01-05:00", "2024-01-15T10:00:02-05:00"}},
      {"@every 2.9s", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:00:02-05:00"}},
      {"@every 90s", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:01:30-05:00"}},
      {"@every 1m0.5s1000ms", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:01:01-05:00"}},
      {"@every 1500000\xC2\xB5s", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:00:01-05:00"}},
      {"@every +2m", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:02:00-05:00"}},
      {"@every -5m", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:00:01-05:00"}},
      {"@every 0", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:00:01-05:00"}},
      {"@every 999999999ns", "2024-01-15T10:00:00-05:00", {"2024-01-15T10:00:01-05:00"}},
  };
  for (const NextCase& c : kCases) ExpectRuns(c);
}

// Aligned "@every": the multiples of the interval since the Unix epoch, the
// same for every process whenever it started; other expressions as Parse.
TEST(Next, AlignedEveryCountsFromTheEpoch) {
  // 2024-01-15T10:00:00Z is second 1705312800, which leaves 2 when divided by 7, so the next
  // multiple is 5 seconds on, at 10:00:05. For 1h30m the remainder is 3600 of 5400, giving 10:30
  // where the unaligned form would give 11:30. The 1969 row starts at second -1 and expects 0; a
  // division rounding toward zero instead of down would skip to 2.
  const NextCase kCases[] = {
      {"@every 2s", "2024-01-15T10:00:00.7Z", {"2024-01-15T10:00:02Z", "2024-01-15T10:00:04Z"}},
      {"@every 2s", "2024-01-15T10:00:01Z", {"2024-01-15T10:00:02Z"}},
      {"@every 2s", "2024-01-15T10:00:02Z", {"2024-01-15T10:00:04Z"}},
      {"@every 7s", "2024-01-15T10:00:00Z", {"2024-01-15T10:00:05Z", "2024-01-15T10:00:12Z"}},
      {"@every 1h30m", "2024-01-15T10:00:00Z", {"2024-01-15T10:30:00Z", "2024-01-15T12:00:00Z"}},
      {"@every 500ms", "2024-01-15T10:00:00.3Z", {"2024-01-15T10:00:01Z"}},
      {"@every 2s", "1969-12-31T23:59:59Z", {"1970-01-01T00:00:00Z"}},
      {"TZ=UTC 0 8 * * *", "2024-01-15T10:00:00Z", {"2024-01-16T08:00:00Z"}},
  };
  for (const NextCase& c : kCases) {
    SCOPED_TRACE(c.expr);
    SCOPED_TRACE(c.from);
    // No zone is passed, so the one wall-clock row names its own with a prefix.
    absl::StatusOr<std::unique_ptr<Schedule>> s = ParseAligned(c.expr);
    // Unlike in ExpectRuns, a fatal failure in this loop ends the whole test, and later rows are
    // not tried.
    ASSERT_TRUE(s.ok()) << s.status();
    absl::Time t = At(c.from);
    for (std::string_view want : c.want) {
      t = (*s)->Next(t);
      ASSERT_EQ(Show(t), Show(At(want)));
    }
  }
}

TEST(Next, Zones) {
  // The zone prefix decides the wall clock; the offset in `from` only fixes an instant. 09:00 in
  // Tokyo is therefore 00:00Z, and "TZ=Local" means the zone handed to Parse, whose midnight is
  // 05:00Z. In the spring gap 02:00 and 02:30 both fall on 03:00-04:00 and yield a single run. In
  // autumn the half-hourly row goes from 01:30-04:00 straight to 02:00-05:00, 90 minutes later,
  // because the second 01:00 and 01:30 are passed over.
  const NextCase kCases[] = {
      {"TZ=Asia/Tokyo 0 9 * * *", "2024-01-14T12:00:00Z",
       {"2024-01-15T00:00:00Z", "2024-01-16T00:00:00Z"}},
      {"CRON_TZ=Europe/Berlin 30 8 * * mon", "2024-01-15T08:00:00Z",
       {"2024-01-22T07:30:00Z"}},
      {"TZ=UTC   @daily  ", "2024-01-15T12:00:00Z", {"2024-01-16T00:00:00Z"}},
      {"TZ= 0 0 * * *", "2024-01-15T12:00:00Z", {"2024-01-16T00:00:00Z"}},
      {"TZ=Local 0 0 * * *", "2024-01-15T12:00:00Z", {"2024-01-16T05:00:00Z"}},
      // New York, clocks forward at 02:00 on 10 March 2024: a skipped wall
      // time runs once at 03:00, the first instant after the gap.
      {"30 2 * * *", "2024-03-09T12:00:00-05:00",
       {"2024-03-10T03:00:00-04:00", "2024-03-11T02:30:00-04:00"}},
      {"*/30 * * * *", "2024-03-10T00:59:00-05:00",
       {"2024-03-10T01:00:00-05:00", "2024-03-10T01:30:00-05:00", "2024-03-10T03:00:00-04:00",
        "2024-03-10T03:30:00-04:00"}},
      // Clocks back at 02:00 on 3 November 2024: a repeated wall time runs once,
      // at its first occurrence.
      {"30 1 * * *", "2024-11-02T12:00:00-04:00",
       {"2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"}},
      {"*/30 * * * *", "2024-11-03T00:59:00-04:00",
       {"2024-11-03T01:00:00-04:00", "2024-11-03T01:30:00-04:00", "2024-11-03T02:00:00-05:00"}},
      // Starting inside the repeated hour gives its remaining wall times.
      {"*/30 * * * *", "2024-11-03T01:10:00-05:00",
       {"2024-11-03T01:30:00-05:00", "2024-11-03T02:00:00-05:00"}},
      {"*/30 * * * *", "2024-11-03T01:30:00-05:00", {"2024-11-03T02:00:00-05:00"}},
      // Berlin, clocks forward at 02:00 on 31 March 2024.
      {"TZ=Europe/Berlin 0 2 * * *", "2024-03-30T12:00:00+01:00",
       {"2024-03-31T03:00:00+02:00", "2024-04-01T02:00:00+02:00"}},
      {"TZ=Europe/Berlin 0 * * * *", "2024-03-31T01:30:00+01:00",
       {"2024-03-31T03:00:00+02:00", "2024-03-31T04:00:00+02:00"}},
  };
  for (const NextCase& c : kCases) ExpectRuns(c);
}

TEST(Parse, Refusals) {
  struct Case {
    std::string_view expr;
    std::string_view want;
  };
  // Some rows also fix the order of checks: "TZ=Nowhere" has no fields, yet the zone is reported
  // first. Blanks around a descriptor count unless a zone prefix comes before it: " @daily" is
  // taken as one field and "@daily " as an unknown name. Weekdays run from 0 to 6 and ranges do
  // not wrap, so 7 and fri-mon (5 to 1) are refused.
  const Case kCases[] = {
      {"TZ=Mars/Olympus 0 * * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"CRON_TZ=../../etc/passwd 0 * * * *",
       "provided bad location ../../etc/passwd: time: invalid location name"},
      {"TZ=/usr/share/zoneinfo/UTC 0 * * * *",
       "provided bad location /usr/share/zoneinfo/UTC: time: invalid location name"},
      {"TZ=Nowhere", "provided bad location Nowhere: unknown time zone Nowhere"},
      {"TZ=UTC", "expected exactly 5 fields, found 0: []"},
      {"0 0 8 * * *", "expected exactly 5 fields, found 6: [0 0 8 * * *]"},
      {"TZ=UTC 0 8 * *", "expected exactly 5 fields, found 4: [0 8 * *]"},
      {"", "expected exactly 5 fields, found 0: []"},
      {" @daily", "expected exactly 5 fields, found 1: [@daily]"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *", R"(failed to parse int from x: strconv.Atoi: parsing "x": invalid syntax)"},
      {"5- * * * *", R"(failed to parse int from : strconv.Atoi: parsing "": invalid syntax)"},
      {"0 0 * foo *",
       R"(failed to parse int from foo: strconv.Atoi: parsing "foo": invalid syntax)"},
      {"0 0 * * monday",
       R"(failed to parse int from monday: strconv.Atoi: parsing "monday": invalid syntax)"},
      {"*/x * * * *", R"(failed to parse int from x: strconv.Atoi: parsing "x": invalid syntax)"},
      {"0 0 * * 99999999999999999999",
       "failed to parse int from 99999999999999999999: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"*/-5 * * * *", "negative number (-5) not allowed: -5"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 * 0-3 *", "beginning of range (0) below minimum (1): 0-3"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"0 12-24 * * *", "end of range (24) above maximum (23): 12-24"},
      {"0 0 * * fri-mon", "beginning of range (5) beyond end of range (1): fri-mon"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"@every abc", R"(failed to parse duration @every abc: time: invalid duration "abc")"},
      {"@every ", R"(failed to parse duration @every : time: invalid duration "")"},
      {"@every 1x", R"(failed to parse duration @every 1x: time: unknown unit "x" in duration "1x")"},
      {"@every 10", R"(failed to parse duration @every 10: time: missing unit in duration "10")"},
      {"@every .s", R"(failed to parse duration @every .s: time: invalid duration ".s")"},
      {"@every 9999999999h",
       R"(failed to parse duration @every 9999999999h: time: invalid duration "9999999999h")"},
      {"@reboot", "unrecognized descriptor: @reboot"},
      {"@daily ", "unrecognized descriptor: @daily "},
      {"@every", "unrecognized descriptor: @every"},
      {"TZ=UTC @Hourly", "unrecognized descriptor: @Hourly"},
  };
  absl::TimeZone new_york;
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &new_york));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    absl::StatusOr<std::unique_ptr<Schedule>> s = internal::Parse(c.expr, new_york);
    // Fatal, because an accepted expression has no error to compare; the two checks after it are
    // not, so a wrong code and a wrong message are both reported.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().code(), absl::StatusCode::kInvalidArgument);
    // Compares the entire text, so any change of wording in the parser's errors has to be made in
    // the table as well.
    EXPECT_EQ(std::string(s.status().message()), c.want);
  }
}

}  // namespace
}  // namespace cron
