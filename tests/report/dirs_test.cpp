// Where the service keeps its files when the configuration names the
// directories.

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "report/report.h"
#include "support/files.h"

namespace report {
namespace {

// The directories a configuration names: absolute or relative to the
// working directory, each checked to be a directory, and the defaults
// untouched (and unchecked) when unset.
TEST(NamedDirs, AbsoluteRelativeMissing) {
  support::TempDir scratch("dirs");
  namespace fs = std::filesystem;
  const fs::path reports = scratch.path() / "var/reports";
  const fs::path templates = scratch.path() / "etc/templates";
  fs::create_directories(reports);
  fs::create_directories(templates);
  support::WriteFile(scratch.path() / "file", "x");
  const std::string relative = fs::relative(reports, fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  const std::string missing = (scratch.path() / "missing").string();
  const std::string file = (scratch.path() / "file").string();

  const struct {
    std::string name, templates_dir, reports_dir;
    std::string want_templates, want_reports;  // when it succeeds
    std::string error;                          // else
  } kCases[] = {
      {"unset", "", "", "templates", "reports", ""},
      {"absolute", templates.string(), reports.string(), templates.string(), reports.string(), ""},
      {"relative", "", relative, "templates", relative, ""},
      {"missing reports", "", missing, "", "",
       "reports_dir " + missing + ": stat " + missing + ": no such file or directory"},
      {"missing templates", missing, reports.string(), "", "",
       "templates_dir " + missing + ": stat " + missing + ": no such file or directory"},
      {"a file", file, "", "", "", "templates_dir " + file + ": not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Dirs> dirs = NamedDirs(c.templates_dir, c.reports_dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(dirs.ok());
      EXPECT_EQ(dirs.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(dirs.ok()) << dirs.status();
    EXPECT_EQ(dirs->Templates, c.want_templates);
    EXPECT_EQ(dirs->Reports, c.want_reports);
  }
}

}  // namespace
}  // namespace report
