#ifndef PROMSPECT_TESTS_BASE_TMPL_TMPL_TEST_UTIL_H_
#define PROMSPECT_TESTS_BASE_TMPL_TMPL_TEST_UTIL_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/tmpl/tmpl.h"

namespace tmpl_test {

// Parses `text` as template "t" with `funcs` and executes it with `root`.
// A parse error comes back as "parse: <message>", an execution error as
// "exec: <message>" (after the partial output, if any).
inline std::string Render(std::string_view text, const tmpl::Value& root, tmpl::FuncMap funcs = {}) {
  tmpl::Template t("t");
  t.Funcs(std::move(funcs));
  absl::Status s = t.Parse(text);
  if (!s.ok()) return "parse: " + std::string(s.message());
  std::string out;
  s = t.Execute(&out, root);
  if (!s.ok()) out += "exec: " + std::string(s.message());
  return out;
}

inline absl::TimeZone Shanghai() {
  absl::TimeZone z;
  if (!absl::LoadTimeZone("Asia/Shanghai", &z)) z = absl::FixedTimeZone(8 * 3600);
  return z;
}

// 2026-05-01 13:04:05.25 in Shanghai.
inline tmpl::Value SampleTime() {
  return tmpl::Value::Time(absl::FromUnixNanos(1777611845250000000LL), Shanghai());
}

}  // namespace tmpl_test

#endif  // PROMSPECT_TESTS_BASE_TMPL_TMPL_TEST_UTIL_H_
