/*
 * Collects benchmark figures as rows, in the order added, and renders them as a Markdown table.
 * Rendering passes over the rows twice: first to find the widest cell of each column, header
 * included, then to pad every line to those widths.
 */
#include "table.h"

#include <algorithm>
#include <utility>

namespace bench {
namespace {

// Display width: every code point counts one, so that CJK-free figures line
// up; the file is Markdown, so alignment is only a courtesy on a terminal.
size_t Width(const std::string& s) {
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted, so a two-byte "é" has width
  // 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The min keeps the unsigned subtraction from wrapping when s is wider than width; s then stays
// unpadded.
std::string Pad(const std::string& s, size_t width) { return s + std::string(width - std::min(width, Width(s)), ' '); }

}  // namespace

void Table::Add(std::string section, std::string figure, std::string value) {
  rows_.push_back({std::move(section), std::move(figure), std::move(value), "", ""});
}

void Table::Add(std::string section, std::string figure, std::string value, std::string target, bool met) {
  rows_.push_back({std::move(section), std::move(figure), std::move(value), std::move(target), met ? "met" : "missed"});
}

std::string Table::Markdown() const {
  const std::vector<std::string> head = {"workload", "figure", "value", "target", "verdict"};
  std::vector<size_t> w(head.size());
  for (size_t i = 0; i < head.size(); ++i) w[i] = Width(head[i]);
  for (const Row& r : rows_) {
    const std::string* cells[] = {&r.section, &r.figure, &r.value, &r.target, &r.verdict};
    for (size_t i = 0; i < head.size(); ++i) w[i] = std::max(w[i], Width(*cells[i]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t i = 0; i < cells.size(); ++i) out += " " + Pad(cells[i], w[i]) + " |";
    return out + "\n";
  };
  std::string out = line(head);
  out += "|";
  // Two extra dashes match the blanks around each cell.
  for (size_t x : w) out += std::string(x + 2, '-') + "|";
  out += "\n";
  for (const Row& r : rows_) out += line({r.section, r.figure, r.value, r.target, r.verdict});
  return out;
}

}  // namespace bench
