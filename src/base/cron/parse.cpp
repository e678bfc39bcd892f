// Expression parsing and next-time search.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "base/cron/cron.h"
#include "base/textform/textform.h"

namespace cron {
namespace {

// Set in a day field's bits when it holds "*" or "?" without a step above 1:
// that field then does not widen the day match (see DayMatches).
constexpr uint64_t kStarBit = uint64_t{1} << 63;

struct Bounds {
  uint64_t min;
  uint64_t max;
  // Lower-case names of the values from `min` on; empty when there are none.
  std::vector<std::string_view> names;
};

const Bounds kMinutes{0, 59, {}};
const Bounds kHours{0, 23, {}};
const Bounds kDaysOfMonth{1, 31, {}};
const Bounds kMonths{1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                             "nov", "dec"}};
const Bounds kDaysOfWeek{0, 6, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}};

uint64_t Bits(uint64_t min, uint64_t max, uint64_t step) {
  uint64_t bits = 0;
  for (uint64_t i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

uint64_t All(const Bounds& r) { return Bits(r.min, r.max, 1) | kStarBit; }

bool Has(uint64_t bits, int64_t v) { return (bits >> v) & 1; }

// Five-field expressions and the fixed descriptors.
class SpecSchedule final : public Schedule {
 public:
  SpecSchedule(uint64_t minute, uint64_t hour, uint64_t dom, uint64_t month, uint64_t dow,
               absl::TimeZone zone)
      : minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow), zone_(zone),
        never_(Never()) {}

  absl::Time Next(absl::Time after) const override {
    if (never_ || after == absl::InfiniteFuture() || after == absl::InfinitePast()) {
      return absl::InfiniteFuture();
    }
    // The search starts at the next whole second; minutes are visited in wall
    // clock order, skipping whole months, days and hours that cannot match.
    const absl::CivilSecond start = zone_.At(after).cs + 1;
    const absl::civil_year_t last_year = start.year() + 5;
    absl::CivilMinute c(start);
    while (c.year() <= last_year) {
      if (!Has(month_, c.month())) {
        c = absl::CivilMinute(absl::CivilMonth(c) + 1);
      } else if (!DayMatches(absl::CivilDay(c))) {
        c = absl::CivilMinute(absl::CivilDay(c) + 1);
      } else if (!Has(hour_, c.hour())) {
        c = absl::CivilMinute(absl::CivilHour(c) + 1);
      } else if (!Has(minute_, c.minute())) {
        ++c;
      } else {
        const absl::Time t = Instant(c, after);
        if (t > after) return t;
        ++c;
      }
    }
    return absl::InfiniteFuture();
  }

 private:
  // A field left empty (",") matches nothing; spare the search its six years.
  bool Never() const {
    const uint64_t values = ~kStarBit;
    const bool no_dom = (dom_ & values) == 0, no_dow = (dow_ & values) == 0;
    const bool both_days = (dom_ & kStarBit) || (dow_ & kStarBit);
    return (minute_ & values) == 0 || (hour_ & values) == 0 || (month_ & values) == 0 ||
           (both_days ? (no_dom || no_dow) : (no_dom && no_dow));
  }

  bool DayMatches(absl::CivilDay d) const {
    const bool dom = Has(dom_, d.day());
    // absl counts Monday as 0; cron counts Sunday as 0.
    const bool dow = Has(dow_, (static_cast<int>(absl::GetWeekday(d)) + 1) % 7);
    if ((dom_ & kStarBit) || (dow_ & kStarBit)) return dom && dow;
    return dom || dow;
  }

  // The instant of wall time `c` in the zone: a skipped wall time maps to the
  // end of the gap; a repeated one to its first occurrence, or to its second
  // when the search began inside the repeat (after the transition).
  absl::Time Instant(absl::CivilMinute c, absl::Time after) const {
    const absl::TimeZone::TimeInfo info = zone_.At(absl::CivilSecond(c));
    switch (info.kind) {
      case absl::TimeZone::TimeInfo::SKIPPED:
        return info.trans;
      case absl::TimeZone::TimeInfo::REPEATED:
        return info.pre <= after && after >= info.trans ? info.post : info.pre;
      case absl::TimeZone::TimeInfo::UNIQUE:
        break;
    }
    return info.pre;
  }

  const uint64_t minute_, hour_, dom_, month_, dow_;
  const absl::TimeZone zone_;
  const bool never_;
};

// "@every": whole seconds after the last whole second before `after`; or,
// aligned, the next multiple of the interval since the Unix epoch, which
// every process computes alike.
class EverySchedule final : public Schedule {
 public:
  EverySchedule(absl::Duration delay, bool aligned) : delay_(delay), aligned_(aligned) {}

  absl::Time Next(absl::Time after) const override {
    if (after == absl::InfiniteFuture() || after == absl::InfinitePast()) {
      return absl::InfiniteFuture();
    }
    if (aligned_) {
      const int64_t step = absl::ToInt64Seconds(delay_);
      const int64_t t = absl::ToUnixSeconds(after);  // rounds down
      const int64_t floor = t - ((t % step) + step) % step;
      return absl::FromUnixSeconds(floor + step);
    }
    return absl::FromUnixSeconds(absl::ToUnixSeconds(after)) + delay_;
  }

 private:
  const absl::Duration delay_;
  const bool aligned_;
};

absl::Status Refuse(std::string message) {
  return absl::InvalidArgumentError(std::move(message));
}

// The byte length of the white-space character at s[i], or 0: the ASCII
// blanks and the Unicode space characters, as configuration files may hold
// either.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(1) == 0x80) {
        const unsigned char c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = SpaceAt(s, i)) {
      i += n;
      continue;
    }
    const size_t begin = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    fields.emplace_back(s.substr(begin, i - begin));
  }
  return fields;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Walk forward to find where the trailing run of blanks begins.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = SpaceAt(s, i)) {
      i += n;
    } else {
      end = ++i;
    }
  }
  return s.substr(0, end);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return parts;
}

// A decimal integer with an optional sign; the error reads like a number
// reader's ("strconv.Atoi: parsing \"x\": invalid syntax").
absl::StatusOr<int64_t> Atoi(std::string_view s) {
  const auto fail = [&](std::string_view why) {
    return Refuse(absl::StrFormat("strconv.Atoi: parsing %s: %s", textform::Quote(s), why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid syntax");
    // Overflow is reported where it happens, even if a bad character follows.
    if (n > (std::numeric_limits<uint64_t>::max() - (ch - '0')) / 10) {
      return fail("value out of range");
    }
    n = n * 10 + (ch - '0');
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (n > kMaxPositive + (negative ? 1 : 0)) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

absl::StatusOr<uint64_t> ParseNumber(std::string_view expr) {
  absl::StatusOr<int64_t> n = Atoi(expr);
  if (!n.ok()) {
    return Refuse(
        absl::StrFormat("failed to parse int from %s: %s", expr, n.status().message()));
  }
  if (*n < 0) return Refuse(absl::StrFormat("negative number (%d) not allowed: %s", *n, expr));
  return static_cast<uint64_t>(*n);
}

absl::StatusOr<uint64_t> ParseNumberOrName(std::string_view expr, const Bounds& r) {
  if (!r.names.empty() && expr.size() == 3) {
    std::string lower(expr);
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (size_t i = 0; i < r.names.size(); ++i) {
      if (r.names[i] == lower) return r.min + i;
    }
  }
  return ParseNumber(expr);
}

// One item of a field: "*", "?", a value or a range, each with an optional
// step. The checks run in a fixed order so that an item with several faults
// is always refused for the same one.
absl::StatusOr<uint64_t> ParseItem(std::string_view expr, const Bounds& r) {
  const std::vector<std::string_view> range_and_step = Split(expr, '/');
  const std::vector<std::string_view> low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  uint64_t start, end, step = 1, extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    // Anything after a star up to the step is ignored, as older files rely on.
    start = r.min;
    end = r.max;
    extra = kStarBit;
  } else {
    absl::StatusOr<uint64_t> low = ParseNumberOrName(low_and_high[0], r);
    if (!low.ok()) return low.status();
    start = end = *low;
    if (low_and_high.size() == 2) {
      absl::StatusOr<uint64_t> high = ParseNumberOrName(low_and_high[1], r);
      if (!high.ok()) return high.status();
      end = *high;
    } else if (low_and_high.size() > 2) {
      return Refuse(absl::StrFormat("too many hyphens: %s", expr));
    }
  }
  if (range_and_step.size() == 2) {
    absl::StatusOr<uint64_t> n = ParseNumber(range_and_step[1]);
    if (!n.ok()) return n.status();
    step = *n;
    // "N/step" runs from N to the field's maximum.
    if (single) end = r.max;
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return Refuse(absl::StrFormat("too many slashes: %s", expr));
  }
  if (start < r.min) {
    return Refuse(
        absl::StrFormat("beginning of range (%d) below minimum (%d): %s", start, r.min, expr));
  }
  if (end > r.max) {
    return Refuse(
        absl::StrFormat("end of range (%d) above maximum (%d): %s", end, r.max, expr));
  }
  if (start > end) {
    return Refuse(absl::StrFormat("beginning of range (%d) beyond end of range (%d): %s", start,
                                  end, expr));
  }
  if (step == 0) {
    return Refuse(absl::StrFormat("step of range should be a positive number: %s", expr));
  }
  return Bits(start, end, step) | extra;
}

absl::StatusOr<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  uint64_t bits = 0;
  for (std::string_view item : Split(field, ',')) {
    if (item.empty()) continue;
    absl::StatusOr<uint64_t> b = ParseItem(item, r);
    if (!b.ok()) return b.status();
    bits |= *b;
  }
  return bits;
}

// The duration reader's way of quoting: bytes outside printable ASCII as \xNN.
std::string QuoteDuration(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      out += absl::StrFormat("\\x%02x", b);
    } else {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// A sequence of decimal numbers with units (h m s ms us µs μs ns), optionally
// signed: "1h30m", "1.5h", "-90s". The error reads like a duration reader's
// ("time: invalid duration \"abc\"").
absl::StatusOr<absl::Duration> ParseDuration(std::string_view orig) {
  const auto invalid = [&] {
    return Refuse(absl::StrFormat("time: invalid duration %s", QuoteDuration(orig)));
  };
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = orig;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return invalid();
  const auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + (s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        // Digits beyond what 63 bits hold add no precision; they are skipped.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + (s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    for (i = 0; i < s.size() && s[i] != '.' && !is_digit(s[i]); ++i) {
    }
    if (i == 0) {
      return Refuse(absl::StrFormat("time: missing unit in duration %s", QuoteDuration(orig)));
    }
    const std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1000 * 1000;
    } else if (unit_name == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unit_name == "m") {
      unit = uint64_t{60} * 1000 * 1000 * 1000;
    } else if (unit_name == "h") {
      unit = uint64_t{3600} * 1000 * 1000 * 1000;
    } else {
      return Refuse(absl::StrFormat("time: unknown unit %s in duration %s",
                                    QuoteDuration(unit_name), QuoteDuration(orig)));
    }
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    total += whole;
    if (total > kLimit) return invalid();
  }
  if (negative) return absl::Nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kLimit - 1) return invalid();
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

absl::StatusOr<std::unique_ptr<Schedule>> ParseDescriptor(std::string_view expr, bool aligned,
                                                          absl::TimeZone zone) {
  const auto spec_schedule = [&](uint64_t minute, uint64_t hour, uint64_t dom, uint64_t month,
                                 uint64_t dow) -> std::unique_ptr<Schedule> {
    return std::make_unique<SpecSchedule>(minute, hour, dom, month, dow, zone);
  };
  const uint64_t first_minute = Bits(0, 0, 1), first_hour = Bits(0, 0, 1);
  if (expr == "@yearly" || expr == "@annually") {
    return spec_schedule(first_minute, first_hour, Bits(1, 1, 1), Bits(1, 1, 1), All(kDaysOfWeek));
  }
  if (expr == "@monthly") {
    return spec_schedule(first_minute, first_hour, Bits(1, 1, 1), All(kMonths), All(kDaysOfWeek));
  }
  if (expr == "@weekly") {
    return spec_schedule(first_minute, first_hour, All(kDaysOfMonth), All(kMonths), Bits(0, 0, 1));
  }
  if (expr == "@daily" || expr == "@midnight") {
    return spec_schedule(first_minute, first_hour, All(kDaysOfMonth), All(kMonths),
                         All(kDaysOfWeek));
  }
  if (expr == "@hourly") {
    return spec_schedule(first_minute, All(kHours), All(kDaysOfMonth), All(kMonths),
                         All(kDaysOfWeek));
  }
  constexpr std::string_view kEvery = "@every ";
  if (expr.substr(0, kEvery.size()) == kEvery) {
    absl::StatusOr<absl::Duration> d = ParseDuration(expr.substr(kEvery.size()));
    if (!d.ok()) {
      return Refuse(absl::StrFormat("failed to parse duration %s: %s", expr, d.status().message()));
    }
    // At least a second, and whole seconds only.
    const absl::Duration delay = absl::Trunc(std::max(*d, absl::Seconds(1)), absl::Seconds(1));
    return std::make_unique<EverySchedule>(delay, aligned);
  }
  return Refuse(absl::StrFormat("unrecognized descriptor: %s", expr));
}

// Zone names of the time-zone database; paths that would reach files outside
// it are refused before the loader sees them.
absl::StatusOr<absl::TimeZone> LoadZone(std::string_view name, absl::TimeZone local) {
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return local;
  if (name[0] == '/' || name[0] == '\\' || name.find("..") != std::string_view::npos ||
      name.substr(0, 5) == "file:") {
    return Refuse("time: invalid location name");
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(std::string(name), &zone)) {
    return Refuse(absl::StrFormat("unknown time zone %s", name));
  }
  return zone;
}

}  // namespace

namespace internal {

absl::StatusOr<std::unique_ptr<Schedule>> Parse(std::string_view expr, absl::TimeZone local, bool aligned) {
  absl::TimeZone zone = local;
  if (expr.substr(0, 3) == "TZ=" || expr.substr(0, 8) == "CRON_TZ=") {
    const size_t eq = expr.find('=');
    const size_t blank = expr.find(' ');
    const std::string_view name =
        expr.substr(eq + 1, blank == std::string_view::npos ? std::string_view::npos
                                                            : blank - eq - 1);
    absl::StatusOr<absl::TimeZone> loaded = LoadZone(name, local);
    if (!loaded.ok()) {
      return Refuse(
          absl::StrFormat("provided bad location %s: %s", name, loaded.status().message()));
    }
    zone = *loaded;
    expr = blank == std::string_view::npos ? std::string_view() : TrimSpace(expr.substr(blank));
  }

  if (!expr.empty() && expr[0] == '@') return ParseDescriptor(expr, aligned, zone);

  const std::vector<std::string> fields = SplitFields(expr);
  if (fields.size() != 5) {
    return Refuse(absl::StrFormat("expected exactly %d fields, found %d: %s", 5, fields.size(),
                                  textform::TextList(fields)));
  }
  const std::array<const Bounds*, 5> bounds = {&kMinutes, &kHours, &kDaysOfMonth, &kMonths,
                                               &kDaysOfWeek};
  std::array<uint64_t, 5> bits{};
  for (size_t i = 0; i < fields.size(); ++i) {
    absl::StatusOr<uint64_t> b = ParseField(fields[i], *bounds[i]);
    if (!b.ok()) return b.status();
    bits[i] = *b;
  }
  return std::make_unique<SpecSchedule>(bits[0], bits[1], bits[2], bits[3], bits[4], zone);
}

}  // namespace internal

absl::StatusOr<std::unique_ptr<Schedule>> Parse(std::string_view expr) {
  return internal::Parse(expr, absl::LocalTimeZone());
}

absl::StatusOr<std::unique_ptr<Schedule>> ParseAligned(std::string_view expr) {
  return internal::Parse(expr, absl::LocalTimeZone(), /*aligned=*/true);
}

}  // namespace cron
