/*
 * Table tests for the text helpers behind the HTTP server: path cleaning and escaping, request
 * targets, dates, byte ranges, host and port splitting, and content type detection. Each test
 * holds its inputs and expected results in a local array and loops over it, with a trace naming
 * the input that failed. The helpers are called directly, without a server or socket. Where a
 * helper can fail, the outcome is asserted first, and results are compared only for inputs that
 * should succeed.
 */
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "gtest/gtest.h"

namespace http::internal {
namespace {

using namespace std::string_view_literals;

TEST(CleanPath, Cases) {
  struct Case {
    std::string_view in, want, want_request;
  };
  // The two functions differ in two ways. CleanRequestPath makes the result start with a slash, so
  // "../x" becomes "/x" where CleanPath keeps the "..", and it keeps a trailing slash, so "/a/b//"
  // gives "/a/b/" instead of "/a/b". Neither decodes escapes: "..%2f" is an ordinary name here.
  const Case kCases[] = {
      {"", ".", "/"},
      {"/", "/", "/"},
      {"abc", "abc", "/abc"},
      {"/a//b///c", "/a/b/c", "/a/b/c"},
      {"/a/./b/.", "/a/b", "/a/b"},
      {"/a/b/../c", "/a/c", "/a/c"},
      {"/../../x", "/x", "/x"},
      {"../x", "../x", "/x"},
      {"a/../..", "..", "/"},
      {"/a/b/", "/a/b", "/a/b/"},
      {"/a/b//", "/a/b", "/a/b/"},
      {"/a/../b/./", "/b", "/b/"},
      {"/..", "/", "/"},
      {"/a/..%2f", "/a/..%2f", "/a/..%2f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    EXPECT_EQ(CleanRequestPath(c.in), c.want_request);
  }
}

TEST(PathEscaping, Cases) {
  struct Case {
    std::string_view decoded, escaped, relative;
  };
  // RelativeUrl puts "./" before "x:y" because a colon in the first segment would make x read as a
  // URL scheme; in "d/x:y" the slash comes first and nothing is added. Escaping works byte by
  // byte, so a two-byte UTF-8 character becomes two escapes.
  const Case kCases[] = {
      {"/a b", "/a%20b", "/a%20b"},
      {"a&b<c>.txt", "a&b%3Cc%3E.txt", "a&b%3Cc%3E.txt"},
      {"q?#.txt", "q%3F%23.txt", "q%3F%23.txt"},
      {"x:y", "x:y", "./x:y"},
      {"d/x:y", "d/x:y", "d/x:y"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"$&+,/:;=@-_.~", "$&+,/:;=@-_.~", "$&+,/:;=@-_.~"},
      {"!*'()%", "%21%2A%27%28%29%25", "%21%2A%27%28%29%25"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.decoded);
    EXPECT_EQ(PathEscape(c.decoded), c.escaped);
    EXPECT_EQ(RelativeUrl(c.decoded), c.relative);
    std::string back;
    // Unescaping must bring back the original, which ties the two directions together.
    ASSERT_TRUE(PathUnescape(c.escaped, &back));
    EXPECT_EQ(back, c.decoded);
  }
  std::string out;
  // A percent sign needs two hex digits after it; these have none, one, or a wrong character.
  for (std::string_view bad : {"%", "%4", "%zz", "/a%g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathUnescape(bad, &out));
  }
}

TEST(ParseTarget, Cases) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, raw_path, query;
  };
  // The raw path is filled only when escaping the decoded path wouldn't give the target's own
  // spelling. "/a%20b" decodes to "/a b" and escapes back the same, so it stays empty; "/a%2Fb"
  // decodes to "/a/b", which would lose the escaped slash, so it is kept. "*" is taken as it
  // stands, with no raw path. The query isn't decoded, so "%zz" is accepted there but fails in a
  // path. Dot segments survive parsing.
  const Case kCases[] = {
      {"/reports/x.html", true, "/reports/x.html", "", ""},
      {"/a%20b?x=%zz&y", true, "/a b", "", "x=%zz&y"},
      {"/a%2Fb", true, "/a/b", "/a%2Fb", ""},
      {"/%2e%2e/x", true, "/../x", "/%2e%2e/x", ""},
      {"/a%5c..", true, "/a\\..", "/a%5c..", ""},
      {"/a!b", true, "/a!b", "/a!b", ""},
      {"/x%00y", true, "/x\0y"sv, "", ""},
      {"http://host:80/p?q=1", true, "/p", "", "q=1"},
      {"http://host", true, "", "", ""},
      {"*", true, "*", "", ""},
      {"/bad%zz", false, "", "", ""},
      {"relative", false, "", "", ""},
      {"", false, "", "", ""},
      {"/a\x01", false, "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r;
    absl::Status s = ParseTarget(c.target, &r);
    // Compares the outcome itself, so a target that is wrongly accepted fails as well as one
    // wrongly refused.
    ASSERT_EQ(s.ok(), c.ok) << s;
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.query, c.query);
  }
}

TEST(HttpTime, FormatAndParse) {
  const absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 12, 3, 4),
                                       absl::UTCTimeZone());
  // Fractions are cut off, not rounded: 4.9 seconds still prints as 04.
  EXPECT_EQ(FormatHttpTime(t + absl::Milliseconds(900)), "Wed, 01 May 2024 12:03:04 GMT");
  struct Case {
    std::string_view in;
    bool ok;
  };
  // Three date layouts are accepted, including the one with a two-digit year and the one without a
  // zone. Another zone name, a day or hour out of range, or a trailing space is refused.
  const Case kCases[] = {
      {"Wed, 01 May 2024 12:03:04 GMT", true},
      {"Wednesday, 01-May-24 12:03:04 GMT", true},
      {"Wed May  1 12:03:04 2024", true},
      {"Wed May 01 12:03:04 2024", true},
      {"Wed, 01 May 2024 12:03:04 UTC", false},
      {"Wed, 31 Feb 2024 12:03:04 GMT", false},
      {"Wed, 01 May 2024 24:03:04 GMT", false},
      {"Wed, 01 May 2024 12:03:04 GMT ", false},
      {"yesterday", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    absl::Time got;
    ASSERT_EQ(ParseHttpTime(c.in, &got), c.ok);
    if (c.ok) {
      // The accepted spellings all mean the same moment, so one expected value serves them all.
      EXPECT_EQ(got, t);
    }
  }
}

TEST(ParseRange, Cases) {
  struct Case {
    std::string_view header;
    int64_t size;
    std::vector<ByteRange> want;
    std::string_view error;  // empty: success
  };
  // Ranges are start and length, so "0-4" becomes {0, 5}. A suffix counts from the end: the last 3
  // of 10 bytes are {7, 3}, and a suffix longer than the content yields all of it. An end past the
  // content is cut, so "8-100" gives {8, 2}. A range starting beyond the content is dropped if
  // another one fits; when none fits, the error is "failed to overlap", distinct from bad syntax.
  // The twenty-digit start doesn't fit in 64 bits.
  const Case kCases[] = {
      {"", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},
      {"bytes=8-100", 10, {{8, 2}}, ""},
      {"bytes= 0-1 , 4-5,", 10, {{0, 2}, {4, 2}}, ""},
      {"bytes=0-1,20-30", 10, {{0, 2}}, ""},
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=0-0", 0, {}, "invalid range: failed to overlap"},
      {"bytes=5-4", 10, {}, "invalid range"},
      {"bytes=abc", 10, {}, "invalid range"},
      {"bytes=-", 10, {}, "invalid range"},
      {"bytes=--1", 10, {}, "invalid range"},
      {"bytes=1-x", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
      {"bytes=99999999999999999999-", 10, {}, "invalid range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    absl::StatusOr<std::vector<ByteRange>> got = ParseRange(c.header, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(std::string(got.status().message()), c.error);
    }
  }
}

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  };
  // Brackets around an IPv6 address are removed from the host. Without them "::1:80" is refused,
  // since its colons don't show where the port starts. The colon is required, but either side of
  // it may be empty.
  const Case kCases[] = {
      {":8091", true, "", "8091"},
      {":", true, "", ""},
      {"127.0.0.1:0", true, "127.0.0.1", "0"},
      {"[::1]:80", true, "::1", "80"},
      {"8091", false, "", ""},
      {"::1:80", false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    ASSERT_EQ(SplitHostPort(c.in, &host, &port).ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(DetectContentType, Cases) {
  struct Case {
    std::string_view data, want;
  };
  // The sv suffix keeps NUL bytes inside the data, where a plain literal would end at the first.
  // Some literals are split after a hex escape because the next letter, such as the a of "asm",
  // would otherwise be read as another hex digit. HTML tags match in any letter case and after
  // leading white space.
  const Case kCases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"  \r\n\t<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<a", "text/plain; charset=utf-8"},       // no byte after the tag
      {"<ahref>", "text/plain; charset=utf-8"},  // tag must end
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBF" "abc"sv, "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"sv, "video/mp4"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x00" "asm\x01\x00\x00\x00"sv, "application/wasm"},
      {"wOFF", "font/woff"},
      {"text then \x01 control"sv, "application/octet-stream"},
      {"\x00\x01\x02"sv, "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    // Prints the data with escapes, since many inputs hold bytes that would be unreadable in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
  // Only the first 512 bytes count.
  std::string late_binary = std::string(512, 'a') + "\x01";
  // The control byte sits at offset 512, just past the part examined; inside it, the result would
  // be application/octet-stream, as for "text then \x01 control".
  EXPECT_EQ(DetectContentType(late_binary), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace http::internal
