#ifndef PROMSPECT_DELIVERY_MESSAGE_H_
#define PROMSPECT_DELIVERY_MESSAGE_H_

// What every message of a report shows, shared by the e-mail, the chat
// bodies and the generic webhook body: which rows, in which order, and the
// escaping of outside text for each chat format. Internal to delivery.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/delivery.h"

namespace delivery::internal {

struct AlertLine {
  const Group* group;
  const Metric* metric;
  const Row* row;
};

// The critical and warning rows: all of them, critical first, each in
// configuration order, when they are at most `max_rows`; otherwise the
// `max_rows` worst (critical before warning, then farthest past the
// threshold first), and `omitted` counts the others.
std::vector<AlertLine> PickAlerts(const Snapshot& s, int64_t max_rows, int64_t* omitted);
// The same for one list of changes, kept in its order when it fits.
std::vector<const ChangedRow*> PickChanged(const std::vector<ChangedRow>& rows, int64_t max_rows,
                                           int64_t* omitted);

// Title with `project` (the project name made inert for a format) in
// place of the name.
std::string TitleNaming(const Snapshot& s, std::string_view project);

// How far `value` is past `threshold`, relative to it where it is not 0;
// NaN counts as nearest.
double Distance(double value, double threshold);

// Outside text (label values, names, error texts) made inert for a format:
// control characters as visible escapes (a newline cannot start a row), and
// for Markdown (WeCom, DingTalk, Feishu) a backslash before every character
// of link, emphasis, code, heading, quote and table syntax and a zero-width
// space after "@" (no mention); for Slack's mrkdwn "&", "<" and ">" as
// entities (no link, mention or special command) and the same break after
// "@".
std::string EscapePlain(std::string_view s);
std::string EscapeMarkdown(std::string_view s);
std::string EscapeMrkdwn(std::string_view s);

// `lines` joined by newlines within `limit` bytes (0: no limit): the lines
// from `first_cut` to the end of `cuttable_end` are dropped from the end
// of that range as needed and a note counting them takes their place; a
// text that still does not fit is cut at a character boundary.
std::string FitLines(const std::vector<std::string>& lines, size_t first_cut, size_t cuttable_end, size_t limit);

}  // namespace delivery::internal

#endif  // PROMSPECT_DELIVERY_MESSAGE_H_
