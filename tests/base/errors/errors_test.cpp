/*
 * Checks the error helpers by comparing whole absl::Status values, so the code and the message
 * text are both pinned. Annotate is driven by nested calls, OsError and EqualsIgnoreCase by tables
 * in which a SCOPED_TRACE tells which row failed.
 */
#include "base/errors/errors.h"

#include <cerrno>

#include "gtest/gtest.h"

namespace errors {
namespace {

TEST(Annotate, PrefixesTheMessageAndKeepsTheCode) {
  const absl::Status cause = absl::NotFoundError("open x: no such file or directory");
  // The inner call runs first, so the context added last stands leftmost in the message.
  EXPECT_EQ(Annotate(Annotate(cause, "reading config file"), "loading config"),
            absl::NotFoundError("loading config: reading config file: open x: no such file or directory"));
  EXPECT_TRUE(Annotate(absl::OkStatus(), "ignored").ok());
}

TEST(OsError, TextAndCode) {
  struct Case {
    int err;
    absl::Status want;
  };
  // EIO and ENOTEMPTY take their expected code from absl::ErrnoToStatusCode, so those rows pin the
  // wording and leave the code to Abseil.
  const Case kCases[] = {
      {ENOENT, absl::NotFoundError("open a/b: no such file or directory")},
      {EACCES, absl::PermissionDeniedError("open a/b: permission denied")},
      {EIO, absl::Status(absl::ErrnoToStatusCode(EIO), "open a/b: input/output error")},
      {ENOTEMPTY, absl::Status(absl::ErrnoToStatusCode(ENOTEMPTY), "open a/b: directory not empty")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(OsError("open", "a/b", c.err), c.want);
  }
}

TEST(EqualsIgnoreCase, AsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The accented pair must differ, since case folding stops at ASCII letters.
  const Case kCases[] = {
      {"localhost", "LocalHost", true}, {"Host", "host", true},  {"", "", true},
      {"host", "hosts", false},         {"é", "É", false},        {"a-b", "A_B", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace errors
