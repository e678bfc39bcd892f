// Row selection and escaping shared by every message.

#include "delivery/message.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "base/textform/textform.h"

namespace delivery::internal {
namespace {

int Severity(std::string_view status) { return status == "critical" ? 0 : 1; }

// U+200B ZERO WIDTH SPACE: keeps "@all" from reading as a mention.
constexpr char kZeroWidthSpace[] = "\xE2\x80\x8B";

}  // namespace

double Distance(double value, double threshold) {
  if (std::isnan(value) || std::isnan(threshold)) return -1;
  const double d = std::fabs(value - threshold);
  return threshold != 0 && std::isfinite(threshold) ? d / std::fabs(threshold) : d;
}

std::vector<AlertLine> PickAlerts(const Snapshot& s, int64_t max_rows, int64_t* omitted) {
  std::vector<AlertLine> all;
  for (const std::string_view want : {"critical", "warning"}) {
    for (const Group& g : s.groups) {
      for (const Metric& m : g.metrics) {
        for (const Row& r : m.rows) {
          if (r.status == want) all.push_back({&g, &m, &r});
        }
      }
    }
  }
  *omitted = 0;
  if (max_rows <= 0 || static_cast<int64_t>(all.size()) <= max_rows) return all;
  std::stable_sort(all.begin(), all.end(), [](const AlertLine& a, const AlertLine& b) {
    const int sa = Severity(a.row->status), sb = Severity(b.row->status);
    if (sa != sb) return sa < sb;
    return Distance(a.row->value, a.metric->threshold) > Distance(b.row->value, b.metric->threshold);
  });
  *omitted = static_cast<int64_t>(all.size()) - max_rows;
  all.resize(max_rows);
  return all;
}

std::vector<const ChangedRow*> PickChanged(const std::vector<ChangedRow>& rows, int64_t max_rows,
                                           int64_t* omitted) {
  std::vector<const ChangedRow*> all;
  for (const ChangedRow& r : rows) all.push_back(&r);
  *omitted = 0;
  if (max_rows <= 0 || static_cast<int64_t>(all.size()) <= max_rows) return all;
  std::stable_sort(all.begin(), all.end(), [](const ChangedRow* a, const ChangedRow* b) {
    const std::string_view na = a->now.empty() ? a->before : a->now;
    const std::string_view nb = b->now.empty() ? b->before : b->now;
    const int sa = Severity(na), sb = Severity(nb);
    if (sa != sb) return sa < sb;
    return Distance(a->row.value, a->threshold) > Distance(b->row.value, b->threshold);
  });
  *omitted = static_cast<int64_t>(all.size()) - max_rows;
  all.resize(max_rows);
  return all;
}

std::string EscapePlain(std::string_view s) { return textform::Inert(s); }

// The length of the bidirectional embedding, override or isolate control at
// the start of `s` (U+202A..U+202E, U+2066..U+2069), 0 when there is none:
// in a label they reorder the text around it, so that a chat line reads
// otherwise than it is.
size_t BidiControl(std::string_view s) {
  if (s.size() < 3 || s[0] != '\xE2') return 0;
  const unsigned char b1 = s[1], b2 = s[2];
  if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) return 3;
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
  return 0;
}

// Text from outside made inert (control characters and bidirectional
// controls as escapes), then each byte passed through `escape`, which
// appends it in its escaped form; "@" always gets a zero-width space after
// it, so that no mention fires.
template <typename Escape>
std::string EscapeEach(std::string_view s, Escape escape) {
  const std::string inert = textform::Inert(s);
  std::string out;
  out.reserve(inert.size() + 8);
  for (size_t i = 0; i < inert.size(); ++i) {
    const char c = inert[i];
    if (const size_t n = BidiControl(std::string_view(inert).substr(i)); n > 0) {
      const unsigned code = ((inert[i] & 0x0F) << 12) | ((inert[i + 1] & 0x3F) << 6) | (inert[i + 2] & 0x3F);
      absl::StrAppend(&out, "\\u", absl::Hex(code, absl::kZeroPad4));
      i += n - 1;
      continue;
    }
    if (c == '@') {
      out.push_back(c);
      out.append(kZeroWidthSpace);
    } else {
      escape(c, out);
    }
  }
  return out;
}

std::string EscapeMarkdown(std::string_view s) {
  return EscapeEach(s, [](char c, std::string& out) {
    switch (c) {
      case '\\': case '`': case '*': case '_': case '[': case ']': case '(': case ')':
      case '#': case '>': case '<': case '~': case '|': case '!':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  });
}

std::string EscapeMrkdwn(std::string_view s) {
  return EscapeEach(s, [](char c, std::string& out) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.push_back(c);
    }
  });
}

std::string FitLines(const std::vector<std::string>& lines, size_t first_cut, size_t cuttable_end, size_t limit) {
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out.append(parts[i]);
    }
    return out;
  };
  std::string out = join(lines);
  if (limit == 0 || out.size() <= limit) return out;
  size_t end = std::min(cuttable_end, lines.size());
  size_t size = out.size();
  size_t dropped = 0;
  auto note = [&] { return absl::StrCat("……消息过长，另有 ", dropped, " 行未列出，请查看完整报告"); };
  while (end > first_cut) {
    --end;
    size -= lines[end].size() + 1;
    ++dropped;
    if (size + note().size() + 1 <= limit) break;
  }
  if (dropped > 0) {
    std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end));
    kept.push_back(note());
    kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(cuttable_end, lines.size())),
                lines.end());
    out = join(kept);
  }
  if (out.size() <= limit) return out;
  // Still too long: cut at a character boundary.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace delivery::internal
