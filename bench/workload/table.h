#ifndef PROMSPECT_BENCH_WORKLOAD_TABLE_H_
#define PROMSPECT_BENCH_WORKLOAD_TABLE_H_

// The one results table of the benchmark run: every figure with its target
// beside it.

#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string section;
  std::string figure;
  std::string value;
  std::string target;  // empty: a figure without a target
  std::string verdict;  // "met", "missed" or empty
};

class Table {
 public:
  void Add(std::string section, std::string figure, std::string value);
  // A figure with a target; `met` decides the verdict.
  void Add(std::string section, std::string figure, std::string value, std::string target, bool met);
  // Markdown, also readable as plain text.
  std::string Markdown() const;
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

}  // namespace bench

#endif  // PROMSPECT_BENCH_WORKLOAD_TABLE_H_
