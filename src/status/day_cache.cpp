/*
 * Remembers which answer decided a day, under the query text and the day's start, so that a
 * repeated collection can skip the query. Find and Store derive query text and pick from the
 * metric in the same way, and an entry answers only a check that would pick its sample by the same
 * rule. Both build their keys before they take mu_, which guards checks_.
 */
#include <utility>

#include "status/status.h"

namespace status {

std::optional<DayCache::Answer> DayCache::Find(const config::MetricConfig& metric, config::DailyValue daily,
                                               absl::Duration resolution, absl::Time start, absl::Time end) const {
  const std::pair<int, uint64_t> pick = internal::DayValue(metric, daily).PickKey();
  const std::string query = internal::DayQuery(metric, daily, resolution);
  std::lock_guard<std::mutex> lock(mu_);
  auto check = checks_.find(query);
  if (check == checks_.end() || check->second.pick != pick) return std::nullopt;
  auto day = check->second.by_start.find(start);
  // The same start with another end is another range, so it counts as a miss.
  if (day == check->second.by_start.end() || day->second.first != end) return std::nullopt;
  return day->second.second;
}

void DayCache::Store(const config::MetricConfig& metric, config::DailyValue daily, absl::Duration resolution,
                     absl::Time start, absl::Time end, const Answer& answer) {
  const std::pair<int, uint64_t> pick = internal::DayValue(metric, daily).PickKey();
  std::string query = internal::DayQuery(metric, daily, resolution);
  std::lock_guard<std::mutex> lock(mu_);
  Days& days = checks_[std::move(query)];
  if (days.pick != pick) {
    // Two checks of one query text picking differently take turns.
    days.by_start.clear();
    days.pick = pick;
  }
  days.by_start.insert_or_assign(start, std::make_pair(end, answer));
  while (days.by_start.size() > kDaysPerCheck) days.by_start.erase(days.by_start.begin());
}

void DayCache::Retain(const std::set<std::string>& queries) {
  std::lock_guard<std::mutex> lock(mu_);
  // The texts must come from DayQuery with the daily value and resolution of the coming lookups,
  // or entries still in use are dropped.
  std::erase_if(checks_, [&](const auto& entry) { return !queries.contains(entry.first); });
}

void DayCache::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  checks_.clear();
}

size_t DayCache::days() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [query, days] : checks_) n += days.by_start.size();
  return n;
}

}  // namespace status
