// deploy/install into a scratch root, as a package build would run it,
// twice: the second time as an upgrade over local edits.

#include <filesystem>
#include <string>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kSource = PROMSPECT_SOURCE_DIR_DEFAULT;
const fs::path kBuild = PROMSPECT_BINARY_DIR_DEFAULT;

// A copy of the parts of the repository the script installs from, so that
// the test can ship "a new version" of a template.
void CopySourceTree(const fs::path& to) {
  for (const char* dir : {"deploy", "config", "templates"}) {
    fs::copy(kSource / dir, to / dir, fs::copy_options::recursive);
  }
  fs::copy_file(kSource / "README.md", to / "README.md");
}

absl::StatusOr<std::string> Install(const fs::path& source, const fs::path& root, const fs::path& log) {
  return support::RunCommand({"env", "DESTDIR=" + root.string(), "PROMSPECT_BUILD_DIR=" + kBuild.string(),
                              "bash", (source / "deploy/install").string()},
                             absl::Seconds(60), log.string());
}

TEST(Install, UpgradeKeepsEditedTemplates) {
  support::TempDir scratch("install");
  const fs::path source = scratch.path() / "src";
  const fs::path root = scratch.path() / "root";
  const fs::path prefix = root / "opt/promspect";
  fs::create_directories(source);
  CopySourceTree(source);

  absl::StatusOr<std::string> first = Install(source, root, scratch.path() / "first.log");
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_TRUE(fs::exists(prefix / "bin/promspect"));
  EXPECT_TRUE(fs::exists(prefix / "bin/promspect-check"));
  EXPECT_TRUE(fs::exists(root / "etc/systemd/system/promspect.service"));
  EXPECT_EQ(support::ReadFile(prefix / "templates/report.html"), support::ReadFile(kSource / "templates/report.html"));
  EXPECT_EQ(support::ReadFile(prefix / "templates/status.html"), support::ReadFile(kSource / "templates/status.html"));
  EXPECT_THAT(*first, testing::Not(HasSubstr("local changes")));

  // The operator edits the report template and the configuration; a new
  // version of both templates ships.
  const std::string edited = support::ReadFile(prefix / "templates/report.html") + "<!-- ours -->\n";
  support::WriteFile(prefix / "templates/report.html", edited);
  support::WriteFile(prefix / "config/config.yaml", "project_name: ours\n");
  const std::string new_report = support::ReadFile(source / "templates/report.html") + "<!-- v2 -->\n";
  const std::string new_status = support::ReadFile(source / "templates/status.html") + "<!-- v2 -->\n";
  support::WriteFile(source / "templates/report.html", new_report);
  support::WriteFile(source / "templates/status.html", new_status);

  absl::StatusOr<std::string> second = Install(source, root, scratch.path() / "second.log");
  ASSERT_TRUE(second.ok()) << second.status();
  // Edited: kept, the new version beside it, and the operator told.
  EXPECT_EQ(support::ReadFile(prefix / "templates/report.html"), edited);
  EXPECT_EQ(support::ReadFile(prefix / "templates/report.html.new"), new_report);
  EXPECT_THAT(*second, HasSubstr("install: /opt/promspect/templates/report.html has local changes; kept it and "
                                 "installed the new version as /opt/promspect/templates/report.html.new"));
  // Unchanged since installed: replaced.
  EXPECT_EQ(support::ReadFile(prefix / "templates/status.html"), new_status);
  EXPECT_FALSE(fs::exists(prefix / "templates/status.html.new"));
  EXPECT_THAT(*second, testing::Not(HasSubstr("status.html has local changes")));
  EXPECT_EQ(support::ReadFile(prefix / "config/config.yaml"), "project_name: ours\n");

  // A third run with nothing new says the same about the edited template,
  // and once the operator takes the new version over, it counts as
  // unchanged again.
  absl::StatusOr<std::string> third = Install(source, root, scratch.path() / "third.log");
  ASSERT_TRUE(third.ok()) << third.status();
  EXPECT_THAT(*third, HasSubstr("report.html has local changes"));
  fs::rename(prefix / "templates/report.html.new", prefix / "templates/report.html");
  const std::string new_report3 = new_report + "<!-- v3 -->\n";
  support::WriteFile(source / "templates/report.html", new_report3);
  absl::StatusOr<std::string> fourth = Install(source, root, scratch.path() / "fourth.log");
  ASSERT_TRUE(fourth.ok()) << fourth.status();
  EXPECT_EQ(support::ReadFile(prefix / "templates/report.html"), new_report3);
  EXPECT_THAT(*fourth, testing::Not(HasSubstr("local changes")));
}

}  // namespace
