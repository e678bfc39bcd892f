#include "base/url/url.h"

#include <string>
#include <string_view>

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace url {
namespace {

TEST(Parse, Accepted) {
  struct Case {
    std::string_view in;
    std::string_view scheme, opaque, host, path, raw_query, fragment;
    std::string_view string;  // String() of the result
  };
  const Case kCases[] = {
      {"http://localhost:9090", "http", "", "localhost:9090", "", "", "", "http://localhost:9090"},
      {"HTTP://Prom:9090/", "http", "", "Prom:9090", "/", "", "", "http://Prom:9090/"},
      {"https://prom.example/prom/?a=1#top", "https", "", "prom.example", "/prom/", "a=1", "top",
       "https://prom.example/prom/?a=1#top"},
      // A host name with port but no scheme reads as scheme and opaque part.
      {"localhost:9090", "localhost", "9090", "", "", "", "", "localhost:9090"},
      {"", "", "", "", "", "", "", ""},
      {"/prom/", "", "", "", "/prom/", "", "", "/prom/"},
      {"//prom:9090/x", "", "", "prom:9090", "/x", "", "", "//prom:9090/x"},
      {"http://h:", "http", "", "h:", "", "", "", "http://h:"},
      {"http://[::1]:9090/", "http", "", "[::1]:9090", "/", "", "", "http://[::1]:9090/"},
      {"http://[fe80::1%25en0]:9090", "http", "", "[fe80::1%en0]:9090", "", "", "",
       "http://[fe80::1%25en0]:9090"},
      {"http://h/a%2Fb", "http", "", "h", "/a/b", "", "", "http://h/a%2Fb"},
      {"http://h/a b", "http", "", "h", "/a b", "", "", "http://h/a%20b"},
      {"http://h/x?", "http", "", "h", "/x", "", "", "http://h/x?"},
      {"http:/x", "http", "", "", "/x", "", "", "http:/x"},
      {"mailto:ops@example.com", "mailto", "ops@example.com", "", "", "", "", "mailto:ops@example.com"},
      {"http://u:p%40ss@h", "http", "", "h", "", "", "", "http://u:p%40ss@h"},
      // A path that starts with two slashes but has no authority keeps the
      // second one escaped, or it would read back as a host.
      {"/%2F\xff@h", "", "", "", "//\xff@h", "", "", "/%2F%FF@h"},
      {"http:/%2F\xff@h", "http", "", "", "//\xff@h", "", "", "http:/%2F%FF@h"},
      {"/%2Fh", "", "", "", "//h", "", "", "/%2Fh"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    absl::StatusOr<URL> u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << u.status();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.string);
    absl::StatusOr<URL> again = Parse(u->String());
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->path, u->path);
  }
}

TEST(Parse, Userinfo) {
  absl::StatusOr<URL> u = Parse("http://ops:p%40ss@prom:9090");
  ASSERT_TRUE(u.ok()) << u.status();
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "ops");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_TRUE(u->user->has_password);
  EXPECT_EQ(u->Hostname(), "prom");
  EXPECT_EQ(u->Port(), "9090");

  u = Parse("http://ops@[::1]");
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_FALSE(u->user->has_password);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "");
}

TEST(Parse, Refused) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"http://prom:9090/%zz", R"(parse "http://prom:9090/%zz": invalid URL escape "%zz")"},
      {"http://prom:9090/%4", R"(parse "http://prom:9090/%4": invalid URL escape "%4")"},
      {"%", R"(parse "%": invalid URL escape "%")"},
      {"http://prom:abc", R"(parse "http://prom:abc": invalid port ":abc" after host)"},
      {"http://[::1]:80a/", R"(parse "http://[::1]:80a/": invalid port ":80a" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://prom\n:9090", R"(parse "http://prom\n:9090": net/url: invalid control character in URL)"},
      {"http://prom:9090/\x7f", R"(parse "http://prom:9090/\x7f": net/url: invalid control character in URL)"},
      {"1.2.3.4:9090", R"(parse "1.2.3.4:9090": first path segment in URL cannot contain colon)"},
      {"1.2.3.4:9090/prom", R"(parse "1.2.3.4:9090/prom": first path segment in URL cannot contain colon)"},
      {":9090", R"(parse ":9090": missing protocol scheme)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      // A password is never shown, not even a piece of it in the cause.
      {"http://u:p%zz@h/", R"(parse "http://u:xxxxx@h/": net/url: invalid userinfo)"},
      {"http://u:secret@127.0.0.1:19090/%zz",
       R"(parse "http://u:xxxxx@127.0.0.1:19090/%zz": invalid URL escape "%zz")"},
      {"http://u:secret@h:x/", R"(parse "http://u:xxxxx@h:x/": invalid port ":x" after host)"},
      {"http://u:secret@h/#%zz", R"(parse "http://u:xxxxx@h/#%zz": invalid URL escape "%zz")"},
      {"http://u:sec\nret@h/",
       R"(parse "http://u:xxxxx@h/": net/url: invalid control character in URL)"},
      // A bad fragment names the whole text, a bad rest only the part before "#".
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h:x/#top", R"(parse "http://h:x/": invalid port ":x" after host)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    absl::StatusOr<URL> u = Parse(c.in);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(std::string(u.status().message()), c.want);
  }
}

TEST(Redacted, Cases) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"http://user:pass@prom:9090", "http://user:xxxxx@prom:9090"},
      {"https://user:p%40ss@prom:9090/prom/?a=b#c", "https://user:xxxxx@prom:9090/prom/?a=b#c"},
      {"http://user:@prom", "http://user:xxxxx@prom"},
      {"http://u:p@ss@prom/x", "http://u:xxxxx@prom/x"},
      {"//user:pass@prom", "//user:xxxxx@prom"},
      // Unparsable text keeps its password hidden as well.
      {"http://user:pa%zz@prom", "http://user:xxxxx@prom"},
      // No scheme: the user information starts the text.
      {"user:S3CRET@host:9090", "user:xxxxx@host:9090"},
      {"user:S3CRET@host:9090/prom?q=a:b@c", "user:xxxxx@host:9090/prom?q=a:b@c"},
      // A scheme that is none, or a password that breaks the URL: hidden all
      // the same, up to the last "@".
      {"ht tp://user:S3CRET@prom:9090", "ht tp://user:xxxxx@prom:9090"},
      {"http://user:S3/CR?ET@prom:9090", "http://user:xxxxx@prom:9090"},
      {"http://user:S3CRET@prom:9o90/x", "http://user:xxxxx@prom:9o90/x"},
      // Nothing to hide; the text stays exactly as written.
      {"http://prom/x//y", "http://prom/x//y"},
      {"user@host:9090", "user@host:9090"},
      {"http://user@prom:9090", "http://user@prom:9090"},
      {"HTTP://Prom:9090//", "HTTP://Prom:9090//"},
      {"http://prom/a:b@c", "http://prom/a:b@c"},
      {"http://prom/?u=a:b@c", "http://prom/?u=a:b@c"},
      {"localhost:9090", "localhost:9090"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Redacted(c.in), c.want);
  }

  absl::StatusOr<URL> u = Parse("http://user:secret@prom:9090/x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@prom:9090/x");
  EXPECT_EQ(u->String(), "http://user:secret@prom:9090/x");
  // Read as scheme "user" with an opaque rest, still a password.
  u = Parse("user:S3CRET@host:9090");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "user:xxxxx@host:9090");
}

// A parse error names the text with its password hidden, and its reason
// quotes no piece of the password either.
TEST(Redacted, ParseErrorsHideThePassword) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"http://user:S3/CRET@prom:9090", "parse \"http://user:xxxxx@prom:9090\": net/url: invalid userinfo"},
      {"ht tp://user:S3CRET@prom", "parse \"ht tp://user:xxxxx@prom\": first path segment in URL cannot contain colon"},
      {"http://user:S3CRET@prom:9o90", "parse \"http://user:xxxxx@prom:9o90\": invalid port \":9o90\" after host"},
      {"http://user:S3%zzCRET@prom", "parse \"http://user:xxxxx@prom\": net/url: invalid userinfo"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    absl::StatusOr<URL> u = Parse(c.in);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(std::string(u.status().message()), c.want);
    EXPECT_FALSE(absl::StrContains(u.status().message(), "S3")) << u.status().message();
  }
}

TEST(CleanPath, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"", "."},
      {"/", "/"},
      {"abc/", "abc"},
      {"//abc//", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"./", "."},
      {"/./abc/def", "/abc/def"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/prom//api/v1/./query", "/prom/api/v1/query"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, Cases) {
  struct Case {
    std::string_view base, elem, want;
  };
  const Case kCases[] = {
      {"", "/api/v1/query", "/api/v1/query"},
      {"/prom", "/api/v1/query", "/prom/api/v1/query"},
      {"/a/..", "/api/v1/query_range", "/api/v1/query_range"},
      {"/prom", "", "/prom"},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.elem));
    EXPECT_EQ(JoinPath(c.base, c.elem), c.want);
  }
}

TEST(Query, EncodeSortsAndEscapes) {
  EXPECT_EQ(EncodeQuery({{"time", "1.25"}, {"query", R"(up{job="a b"} / 2)"}}),
            "query=up%7Bjob%3D%22a+b%22%7D+%2F+2&time=1.25");
  EXPECT_EQ(EncodeQuery({{"step", "3600"}, {"end", "2"}, {"query", "q"}, {"start", "1"}}),
            "end=2&query=q&start=1&step=3600");
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
  EXPECT_EQ(QueryEscape("-_.~ é"), "-_.~+%C3%A9");
}

TEST(Query, Parse) {
  absl::StatusOr<Values> v = ParseQuery("query=up%7Bjob%3D%22a+b%22%7D&&time=1.25&flag");
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(*v, (Values{{"query", R"(up{job="a b"})"}, {"time", "1.25"}, {"flag", ""}}));

  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"a=%zz", R"(invalid URL escape "%zz")"},
      {"a=1%", R"(invalid URL escape "%")"},
      {"a;b=1", "invalid semicolon separator in query"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    absl::StatusOr<Values> got = ParseQuery(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(std::string(got.status().message()), c.want);
  }
}

}  // namespace
}  // namespace url
