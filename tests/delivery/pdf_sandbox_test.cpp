// The PDF attachment printed under the restrictions of deploy/promspect.service:
// as an unprivileged user (nobody when the test runs as root, as the unit's
// promspect user), no new privileges, memory never writable and executable
// at once, and new namespaces only of the kinds Chromium's sandbox needs.
// The restrictions the unit sets that a process cannot set on itself
// without systemd (ProtectSystem=, PrivateTmp=, PrivateDevices=,
// RestrictAddressFamilies=, CapabilityBoundingSet= and the Protect*= file
// system views) are not applied here.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kPrinter = fs::path(PROMSPECT_BINARY_DIR_DEFAULT) / "tests/delivery/sandboxed_print";

// A page whose second line only its script writes, so that the PDF shows
// that JavaScript ran (the report draws its charts with it).
constexpr char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<p>巡检报告 static text</p><p id="s"></p>
<script>document.getElementById("s").textContent = "drawn by " + ["the", "script"].join(" ");</script>
</body></html>
)";

struct Case {
  std::string name;
  std::vector<std::string> restrictions;
  std::string chromium;  // empty: the deliverer's default
  int limit_seconds;     // of the printer
  bool prints;
};

class PdfSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable, and the PDF writable, by the unprivileged user.
    ::chmod(scratch_.path().c_str(), 0777);
    support::WriteFile(scratch_.path() / "page.html", kPage);
    ::chmod((scratch_.path() / "page.html").c_str(), 0644);
    // Chromium as it would run without the deliverer's --jitless.
    support::WriteFile(scratch_.path() / "chromium-with-jit",
                       "#!/bin/sh\nfor a; do shift; [ \"$a\" = --js-flags=--jitless ] || set -- \"$@\" \"$a\"; done\n"
                       "exec chromium \"$@\"\n");
    ::chmod((scratch_.path() / "chromium-with-jit").c_str(), 0755);
  }

  // The printer's output, or its error.
  absl::StatusOr<std::string> Print(const Case& c) {
    std::vector<std::string> argv = {kPrinter.string()};
    if (::geteuid() == 0) argv.insert(argv.end(), {"--user", "nobody"});
    argv.insert(argv.end(), c.restrictions.begin(), c.restrictions.end());
    if (!c.chromium.empty()) argv.insert(argv.end(), {"--chromium", (scratch_.path() / c.chromium).string()});
    argv.insert(argv.end(), {"--limit", std::to_string(c.limit_seconds)});
    const std::string base = absl::StrReplaceAll(c.name, {{" ", "_"}, {",", ""}});
    const fs::path pdf = scratch_.path() / (base + ".pdf");
    argv.insert(argv.end(), {(scratch_.path() / "page.html").string(), pdf.string()});
    absl::StatusOr<std::string> printed =
        support::RunCommand(argv, absl::Seconds(120), (scratch_.path() / (base + ".log")).string());
    if (!printed.ok()) return printed.status();
    return support::RunCommand({"pdftotext", pdf.string(), "-"}, absl::Seconds(30),
                               (scratch_.path() / (base + ".txt")).string());
  }

  support::TempDir scratch_{"pdf_sandbox"};
};

// The unit's settings print the page with its script run; each setting the
// unit relaxes or adds for Chromium is needed: without it the same printer
// fails under the restriction. Chromium with its JIT fails under
// MemoryDenyWriteExecute= by never finishing, hence the shorter limit there;
// the row before it shows that the same Chromium prints without that
// restriction.
TEST_F(PdfSandboxTest, UnitRestrictions) {
  const Case kCases[] = {
      {"unit", {"--no-new-privileges", "--memory-deny-write-execute", "--restrict-namespaces=user pid net"}, "", 90,
       true},
      {"no namespaces at all", {"--no-new-privileges", "--restrict-namespaces="}, "", 90, false},
      {"with the JIT, unrestricted", {"--no-new-privileges"}, "chromium-with-jit", 90, true},
      {"with the JIT, no write and execute", {"--no-new-privileges", "--memory-deny-write-execute"},
       "chromium-with-jit", 20, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> text = Print(c);
    if (c.prints) {
      ASSERT_TRUE(text.ok()) << text.status();
      EXPECT_THAT(*text, HasSubstr("巡检报告 static text"));
      EXPECT_THAT(*text, HasSubstr("drawn by the script"));
    } else {
      EXPECT_FALSE(text.ok()) << *text;
    }
  }
}

}  // namespace
