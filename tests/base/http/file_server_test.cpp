/*
 * Tests FileServer against a real directory tree, built afresh for each test with links, a fifo,
 * unreadable entries and fixed modification times. Most tests mount it under /reports/ in a Mux,
 * start a TestServer and compare the answers that come back over a socket. Two checks call the
 * handler directly with a hand-made Request: one to feed it paths in raw form, one to run in a
 * child process without privileges. The expected dates, lengths and listing order all derive from
 * what SetUp writes, so a change there has to be carried into the tables.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/http/http.h"
#include "base/http/test_server.h"
#include "gtest/gtest.h"
#include "support/http_client.h"

namespace http {
namespace {

namespace fs = std::filesystem;
using http_test::TestServer;
using http_test::kAbsent;
using support::Fetch;
using support::HttpAnswer;
using support::HttpConnection;

// ModTime() written as an HTTP date, which has whole seconds only.
constexpr std::string_view kModified = "Wed, 01 May 2024 12:00:00 GMT";
// One second before kModified, the nearest date that must count as older than the file.
constexpr std::string_view kBefore = "Wed, 01 May 2024 11:59:59 GMT";
// The length is built into the expected ranges and Content-Length values below; changing the text
// means changing those too.
constexpr std::string_view kText = "hello, world\n";  // 13 bytes

// The extra quarter second puts the file slightly later than kModified. A request with
// If-Modified-Since set to kModified must still get 304, which holds only when whole seconds are
// compared.
absl::Time ModTime() {
  return absl::FromCivil(absl::CivilSecond(2024, 5, 1, 12, 0, 0), absl::UTCTimeZone()) +
         absl::Milliseconds(250);  // sub-second part, dropped by the header
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW would stamp a link itself and not
// its target. A failed ASSERT_EQ leaves only this helper, so the caller carries on with the
// failure recorded.
void SetModTime(const fs::path& p, absl::Time t = ModTime()) {
  timespec ts[2] = {absl::ToTimespec(t), absl::ToTimespec(t)};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A served tree and a file beside it that no request may reach:
//   tmp/outside.txt, tmp/root/{a.txt, page.html, UPPER.HTML, noext, blob.xyz,
//   empty.txt, big.dat, link -> a.txt, out_link -> ../outside.txt,
//   up_link -> .. (a link to a directory outside), secret.txt (mode 000),
//   noread/ (000), site/index.html, linked_site/index.html -> ../a.txt,
//   sub/{Z.txt, a&b<c>.txt, b.txt, dir2/{in.txt}, ldir -> dir2, fifo,
//   q?#.txt, x:y, é.txt}}
class FileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/http_fs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "root";
    fs::create_directories(root_ / "sub" / "dir2");
    fs::create_directories(root_ / "site");
    fs::create_directories(root_ / "noread");
    Write(tmp_ / "outside.txt", "SECRET");
    Write(root_ / "a.txt", kText);
    Write(root_ / "page.html", "<p>hi</p>");
    Write(root_ / "UPPER.HTML", "x");
    Write(root_ / "noext", "  <html><body>x");
    // The explicit length is needed: the data begins with a zero byte, at which a plain C string
    // would end.
    Write(root_ / "blob.xyz", std::string("\x00\x01\x02\x03", 4));
    Write(root_ / "empty.txt", "");
    Write(root_ / "secret.txt", "hidden");
    Write(root_ / "site" / "index.html", "<h1>index</h1>");
    // 3 << 20 is 3145728 bytes.
    big_.resize(3 << 20);
    // Runs a, h, o, v, c and so on, and repeats only every 26 bytes because 7 and 26 share no
    // factor. Data sent from a wrong offset therefore differs, unless the error is a multiple of
    // 26.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7) % 26);
    Write(root_ / "big.dat", big_);
    // Names that need care in a listing: HTML specials, URL specials, a colon, and a letter
    // outside ASCII. Each file holds its own name as content.
    for (const char* name : {"Z.txt", "a&b<c>.txt", "b.txt", "q?#.txt", "x:y", "\xC3\xA9.txt"}) {
      Write(root_ / "sub" / name, name);
    }
    Write(root_ / "sub" / "dir2" / "in.txt", "in");
    // Link targets are resolved from the directory that holds the link, so "dir2" here means
    // sub/dir2.
    fs::create_directory_symlink("dir2", root_ / "sub" / "ldir");
    fs::create_symlink("a.txt", root_ / "link");
    fs::create_symlink("../outside.txt", root_ / "out_link");
    fs::create_directory_symlink("..", root_ / "up_link");
    fs::create_directories(root_ / "linked_site");
    fs::create_symlink("../a.txt", root_ / "linked_site" / "index.html");
    ASSERT_EQ(::mkfifo((root_ / "sub" / "fifo").c_str(), 0644), 0);
    // Listings go newest first: a time for each entry of sub, the same
    // for the two oldest.
    const std::pair<const char*, int> kAges[] = {{"b.txt", 0},         {"x:y", 1},    {"dir2", 2}, {"a&b<c>.txt", 3},
                                                 {"\xC3\xA9.txt", 4}, {"q?#.txt", 5}, {"Z.txt", 5}};
    // Ages are minutes before ModTime(), so a larger number sorts further down. The two entries of
    // age 5 let the expected listing pin the order of a tie: q?#.txt before Z.txt.
    for (const auto& [name, age] : kAges) SetModTime(root_ / "sub" / name, ModTime() - absl::Minutes(age));
    SetModTime(root_ / "a.txt");
    SetModTime(root_ / "empty.txt");
    // Must come after the last entry is created in sub, since adding an entry updates the
    // directory's own time. The 304 row for /reports/sub/ depends on this value.
    SetModTime(root_ / "sub");
    // mkdtemp makes the directory accessible to its owner alone. The child process in
    // UnreadableIsForbidden runs as another user and must be able to pass through it to reach the
    // root.
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Permissions are taken away last, after the content has been written.
    fs::permissions(root_ / "secret.txt", fs::perms::none);
    fs::permissions(root_ / "noread", fs::perms::none);
  }
  void TearDown() override {
    // With an error_code remove_all does not throw on a file system error, so trouble in cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  static void Write(const fs::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  // The tree behind the route the service uses for it.
  Mux RoutedMux() const {
    Mux mux;
    // The prefix is stripped before the file server sees the path, so /reports/a.txt is looked up
    // as a.txt under the root.
    mux.Handle("/reports/", StripPrefix("/reports/", FileServer(root_.string())));
    return mux;
  }

  fs::path tmp_, root_;
  // The content of big.dat, kept so that bodies and slices of it can be compared.
  std::string big_;
};

// "0-0,2-2,4-4,...": `n` one-byte ranges that neither overlap nor touch.
std::string ManyRanges(int n) {
  std::string out;
  // The last offset is 2 * (n - 1), so 17 ranges reach byte 32, far inside big.dat. Every second
  // byte is skipped, which keeps neighbours from being merged.
  for (int i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return out;
}

TEST_F(FileServerTest, Rows) {
  Mux mux = RoutedMux();
  TestServer server(mux.AsHandler());
  // Newest first, with ldir and fifo left out because only plain files and real directories are
  // listed. Names are escaped in two ways: percent-encoded in the link, where "<" becomes %3C, and
  // HTML-escaped in the text, where it becomes &lt;. The "./" before x:y keeps a browser from
  // reading "x:" as a URL scheme.
  const std::string listing =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"b.txt\">b.txt</a>\n"
      "<a href=\"./x:y\">x:y</a>\n"
      "<a href=\"dir2/\">dir2/</a>\n"
      "<a href=\"a&b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
      "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>\n"
      "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
      "<a href=\"Z.txt\">Z.txt</a>\n"
      "</pre>\n";
  const std::string kHtml = "text/html; charset=utf-8", kPlain = "text/plain; charset=utf-8";
  // Has to equal kAbsent, the fallback passed to Header() below, or the rows that expect a missing
  // header would fail.
  const std::string kNone = "<absent>";
  struct Case {
    std::string method, target, headers;
    int status;
    std::string content_type, location, body;
  };
  // Redirects are relative and keep the query, so they hold under any mount point. A path ending
  // in index.html is redirected without a look at the disk: the root has no such file, yet the
  // answer is 301. In linked_site the index is a link, so it is neither served nor listed and the
  // listing is empty. If-Modified-Since has no effect on POST. Asking for 0-12 twice means 26
  // bytes of a 13-byte file, and the whole file is sent instead.
  const Case kCases[] = {
      {"GET", "/reports/a.txt", "", 200, kPlain, kNone, std::string(kText)},
      {"GET", "/reports/page.html", "", 200, kHtml, kNone, "<p>hi</p>"},
      {"GET", "/reports/UPPER.HTML", "", 200, kHtml, kNone, "x"},
      {"GET", "/reports/noext", "", 200, kHtml, kNone, "  <html><body>x"},
      {"GET", "/reports/blob.xyz", "", 200, "application/octet-stream", kNone,
       std::string("\x00\x01\x02\x03", 4)},
      // Links inside the tree are never followed, wherever they stand.
      {"GET", "/reports/link", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/out_link", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/up_link/outside.txt", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/up_link/", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/sub/ldir/in.txt", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/sub/ldir/", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/sub/dir2/in.txt", "", 200, kPlain, kNone, "in"},
      {"GET", "/reports/linked_site/",  "", 200, kHtml, kNone,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "</pre>\n"},
      {"GET", "/reports/sub/", "", 200, kHtml, kNone, listing},
      {"GET", "/reports/site/", "", 200, kHtml, kNone, "<h1>index</h1>"},
      {"GET", "/reports/sub", "", 301, kNone, "sub/", ""},
      {"GET", "/reports/sub?x=1", "", 301, kNone, "sub/?x=1", ""},
      {"GET", "/reports/sub/dir2", "", 301, kNone, "dir2/", ""},
      {"GET", "/reports/a.txt/", "", 301, kNone, "../a.txt", ""},
      {"GET", "/reports/site/index.html", "", 301, kNone, "./", ""},
      {"GET", "/reports/index.html?q", "", 301, kNone, "./?q", ""},
      {"GET", "/reports/missing.html", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/a.txt/x", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/..%5coutside.txt", "", 404, kPlain, kNone, "404 page not found\n"},
      {"GET", "/reports/x%00y", "", 500, kPlain, kNone, "500 Internal Server Error\n"},
      {"GET", "/reports/" + std::string(300, 'n'), "", 500, kPlain, kNone,
       "500 Internal Server Error\n"},
      // Conditional requests on the modification time.
      {"GET", "/reports/a.txt", "If-Modified-Since: " + std::string(kModified) + "\r\n", 304,
       kNone, kNone, ""},
      {"GET", "/reports/a.txt", "If-Modified-Since: " + std::string(kBefore) + "\r\n", 200,
       kPlain, kNone, std::string(kText)},
      {"GET", "/reports/a.txt", "If-Modified-Since: yesterday\r\n", 200, kPlain, kNone,
       std::string(kText)},
      {"POST", "/reports/a.txt", "If-Modified-Since: " + std::string(kModified) + "\r\n", 200,
       kPlain, kNone, std::string(kText)},
      {"GET", "/reports/sub/", "If-Modified-Since: " + std::string(kModified) + "\r\n", 304,
       kNone, kNone, ""},
      {"GET", "/reports/a.txt", "If-Unmodified-Since: " + std::string(kBefore) + "\r\n", 412,
       kNone, kNone, ""},
      {"GET", "/reports/a.txt", "If-Unmodified-Since: " + std::string(kModified) + "\r\n", 200,
       kPlain, kNone, std::string(kText)},
      {"GET", "/reports/a.txt", "If-None-Match: *\r\n", 304, kNone, kNone, ""},
      {"POST", "/reports/a.txt", "If-None-Match: *\r\n", 412, kNone, kNone, ""},
      {"GET", "/reports/a.txt", "If-Match: \"v1\"\r\n", 412, kNone, kNone, ""},
      // Byte ranges.
      {"GET", "/reports/a.txt", "Range: bytes=0-4\r\n", 206, kPlain, kNone, "hello"},
      {"GET", "/reports/a.txt", "Range: bytes=-6\r\n", 206, kPlain, kNone, "world\n"},
      {"GET", "/reports/a.txt", "Range: bytes=5-100\r\n", 206, kPlain, kNone, ", world\n"},
      {"GET", "/reports/a.txt", "Range: bytes=20-\r\n", 416, kPlain, kNone,
       "invalid range: failed to overlap\n"},
      {"GET", "/reports/a.txt", "Range: bytes=abc\r\n", 416, kPlain, kNone, "invalid range\n"},
      {"GET", "/reports/a.txt", "Range: bytes=0-12,0-12\r\n", 200, kPlain, kNone,
       std::string(kText)},
      {"GET", "/reports/a.txt",
       "Range: bytes=0-4\r\nIf-Range: " + std::string(kModified) + "\r\n", 206, kPlain, kNone,
       "hello"},
      {"GET", "/reports/a.txt", "Range: bytes=0-4\r\nIf-Range: " + std::string(kBefore) + "\r\n",
       200, kPlain, kNone, std::string(kText)},
      {"GET", "/reports/empty.txt", "Range: bytes=5-\r\n", 200, kPlain, kNone, ""},
      // More than 16 ranges, however small, get the whole file.
      {"GET", "/reports/big.dat", "Range: bytes=" + ManyRanges(17) + "\r\n", 200, kPlain, kNone, big_},
      {"GET", "/reports/big.dat", "Range: bytes=" + ManyRanges(16) + "\r\n", 206, "<multipart>",
       kNone, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    HttpAnswer r = Fetch(server.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // A marker, not a real type. The boundary is part of the header, so only the start is
    // compared, and the body is left to SeveralRangesAreMultipart.
    if (c.content_type == "<multipart>") {
      EXPECT_EQ(r.Header("Content-Type", kAbsent).rfind("multipart/byteranges; ", 0), 0u);
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type", kAbsent), c.content_type);
    EXPECT_EQ(r.Header("Location", kAbsent), c.location);
    // Compared as a bool so that a mismatch in big.dat prints 200 bytes, not the whole 3 MiB.
    EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 200);
    // 412 is left out because it is answered without a body or a content type; the other errors
    // carry text that a browser must not reinterpret.
    if (c.status >= 400 && c.status != 412) {
      EXPECT_EQ(r.Header("X-Content-Type-Options", kAbsent), "nosniff");
    }
    // Holds for every status this path gets in the table, 304, 412 and 416 included.
    if (c.target == "/reports/a.txt") {
      EXPECT_EQ(r.Header("Last-Modified", kAbsent), kModified);
    }
  }
}

TEST_F(FileServerTest, RangeAndLengthHeaders) {
  Mux mux = RoutedMux();
  TestServer server(mux.AsHandler());
  struct Case {
    std::string method, range;
    int status;
    std::string content_length, content_range;
  };
  const Case kCases[] = {
      {"GET", "", 200, "13", "<absent>"},
      {"HEAD", "", 200, "13", "<absent>"},
      {"GET", "bytes=0-4", 206, "5", "bytes 0-4/13"},
      {"HEAD", "bytes=0-4", 206, "5", "bytes 0-4/13"},
      {"GET", "bytes=-6", 206, "6", "bytes 7-12/13"},
      {"GET", "bytes=5-100", 206, "8", "bytes 5-12/13"},
      {"GET", "bytes=20-", 416, "33", "bytes */13"},
      {"GET", "bytes=abc", 416, "14", "<absent>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.range);
    // An empty range sends no Range header at all, which differs from sending one with an empty
    // value.
    HttpAnswer r = Fetch(server.port(), c.method, "/reports/a.txt",
                         c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Length", kAbsent), c.content_length);
    EXPECT_EQ(r.Header("Content-Range", kAbsent), c.content_range);
    if (c.status != 416) EXPECT_EQ(r.Header("Accept-Ranges", kAbsent), "bytes");
    // HEAD must announce the same lengths as GET and still send nothing after the headers.
    if (c.method == "HEAD") EXPECT_EQ(r.body, "");
  }
}

TEST_F(FileServerTest, SeveralRangesAreMultipart) {
  Mux mux = RoutedMux();
  TestServer server(mux.AsHandler());
  // In "hello, world" bytes 0-1 are "he" and bytes 7-8 are "wo".
  HttpAnswer r = Fetch(server.port(), "GET", "/reports/a.txt", "Range: bytes=0-1,7-8\r\n");
  EXPECT_EQ(r.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string type = r.Header("Content-Type", kAbsent);
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary is read from the answer's own header, then used to build the exact body expected.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // Each part has its own Content-Range and Content-Type, then a blank line and the data. The
  // closing delimiter is the boundary with two more dashes behind it.
  EXPECT_EQ(r.body, "--" + b +
                        "\r\nContent-Range: bytes 0-1/13\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nhe\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 7-8/13\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nwo\r\n--" +
                        b + "--\r\n");
}

TEST_F(FileServerTest, LargeFileIsSentWhole) {
  Mux mux = RoutedMux();
  TestServer server(mux.AsHandler());
  HttpAnswer whole = Fetch(server.port(), "GET", "/reports/big.dat");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Length", kAbsent), std::to_string(big_.size()));
  EXPECT_TRUE(whole.body == big_) << "body of " << whole.body.size() << " bytes differs";
  // Ten bytes from deep inside the file, so a server that ignored the start offset would send
  // other content or another length.
  HttpAnswer part = Fetch(server.port(), "GET", "/reports/big.dat", "Range: bytes=2000000-2000009\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big_.substr(2000000, 10));
}

// Files larger than a socket's buffer: two pipelined on one connection
// arrive whole and in order; clients that hang up in the middle of one cost
// the server nothing (this process does not ignore SIGPIPE) and the next
// client still gets it whole.
TEST_F(FileServerTest, LargeFilesPipelinedAndAbandoned) {
  Mux mux = RoutedMux();
  TestServer server(mux.AsHandler());
  {
    HttpConnection c(server.port());
    // Both requests go out before anything is read, so the second one is already waiting while the
    // large first answer is being sent.
    ASSERT_TRUE(c.Send("GET /reports/big.dat HTTP/1.1\r\nHost: t\r\n\r\n"
                       "GET /reports/big.dat HTTP/1.1\r\nHost: t\r\nRange: bytes=5-9\r\n\r\n"));
    std::optional<HttpAnswer> first = c.Read();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->body == big_) << "body of " << first->body.size() << " bytes differs";
    std::optional<HttpAnswer> second = c.Read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 206);
    // Range 5-9 includes both ends, hence five bytes from offset 5. Getting them right also shows
    // that the first answer ended exactly where its length said.
    EXPECT_EQ(second->body, big_.substr(5, 5));
  }
  for (int i = 0; i < 8; ++i) {
    HttpConnection c(server.port());
    ASSERT_TRUE(c.Send("GET /reports/big.dat HTTP/1.1\r\nHost: t\r\n\r\n"));
  }  // each closes with the answer unread
  // A new connection after the abandoned ones shows that the server is still running and still
  // sends the full content.
  HttpAnswer whole = Fetch(server.port(), "GET", "/reports/big.dat");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big_) << "body of " << whole.body.size() << " bytes differs";
}

// Paths that a router would never pass on must still stay inside the root.
// A large directory is listed a thousand entries to a page, newest first,
// each page linking its neighbours; a page past the end is 404, a page that
// is no positive number 400.
TEST_F(FileServerTest, LargeListingsArePaged) {
  const fs::path many = root_ / "many";
  fs::create_directories(many);
  // Gives two full pages of 1000 and a last one of 345.
  constexpr int kFiles = 2345;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = many / ("f" + std::to_string(i));
    Write(p, "");
    // Times one second apart leave no ties, so the first and last name on each page are fixed:
    // f2344 to f1345, f1344 to f345, then f344 to f0.
    SetModTime(p, ModTime() + absl::Seconds(i));  // f2344 is the newest
  }
  Mux mux = RoutedMux();
  TestServer server(mux.AsHandler());
  // Collects the href values in page order. The marker <a href=" is 9 characters long, so a name
  // starts at at + 9 and runs up to the next quote.
  auto links = [](const std::string& body) {
    std::vector<std::string> names;
    for (size_t at = body.find("<a href=\""); at != std::string::npos; at = body.find("<a href=\"", at + 1)) {
      names.push_back(body.substr(at + 9, body.find('"', at + 9) - at - 9));
    }
    return names;
  };
  struct Case {
    std::string query;
    int status;
    size_t entries;  // file links
    std::string first, last;
    std::string pager;  // the line after the list
  };
  // The first page has no "newer" link and the last no "older" one. Pager links carry only the
  // page number: the request with x=1 gets "?page=2" back without it.
  const Case kCases[] = {
      {"", 200, 1000, "f2344", "f1345", "<p>entries 1 to 1000 of 2345 · <a href=\"?page=2\">older</a></p>\n"},
      {"?page=2", 200, 1000, "f1344", "f345",
       "<p><a href=\"?page=1\">newer</a> · entries 1001 to 2000 of 2345 · <a href=\"?page=3\">older</a></p>\n"},
      {"?x=1&page=3", 200, 345, "f344", "f0", "<p><a href=\"?page=2\">newer</a> · entries 2001 to 2345 of 2345</p>\n"},
      {"?page=4", 404, 0, "", "", ""},
      {"?page=0", 400, 0, "", "", ""},
      {"?page=two", 400, 0, "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    HttpAnswer a = Fetch(server.port(), "GET", "/reports/many/" + c.query);
    EXPECT_EQ(a.status, c.status);
    // For the 404 and 400 rows the status is the whole check; their other fields are unused.
    if (c.status != 200) continue;
    std::vector<std::string> names = links(a.body);
    // Pager links start with "?" and would otherwise be counted as entries. No file name here
    // begins that way.
    std::erase_if(names, [](const std::string& n) { return n[0] == '?'; });
    // ASSERT, not EXPECT, because front() and back() below are undefined on an empty vector.
    ASSERT_EQ(names.size(), c.entries);
    EXPECT_EQ(names.front(), c.first);
    EXPECT_EQ(names.back(), c.last);
    EXPECT_TRUE(a.body.ends_with("</pre>\n" + c.pager)) << a.body.substr(a.body.size() - 200);
  }
}

TEST_F(FileServerTest, NoPathLeavesTheRoot) {
  // Called without Mux or socket, so each path reaches the handler exactly as written, with
  // nothing in front to clean or decode it.
  Handler files = FileServer(root_.string());
  struct Case {
    std::string path;
    int status;
  };
  // The root holds no outside.txt, so a path whose ".." steps stop at the root finds nothing and
  // gets 404; a 200 would mean that the file beside the root was reached. The "%2e%2e" row is not
  // decoded a second time. "/.." gets a redirect, not a listing of the parent directory.
  const Case kCases[] = {
      {"/../outside.txt", 404},
      {"../outside.txt", 404},
      {"/sub/../../outside.txt", 404},
      {"/./../../../outside.txt", 404},
      {"..\\outside.txt", 404},
      {"/%2e%2e/outside.txt", 404},
      {"/..", 301},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.method = "GET";
    r.path = c.path;
    Response w;
    files(r, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_TRUE(w.tail().empty());
  }
}

// Whether an unprivileged process gets 403 for an unreadable file and an
// unreadable directory. Reports through the return value so that it can run
// in a child process.
bool ForbiddenIsAnswered(const fs::path& root) {
  Handler files = FileServer(root.string());
  // One file and one directory. The trailing slash on noread asks for the directory itself and
  // avoids the redirect that a bare directory name gets.
  for (const char* path : {"/secret.txt", "/noread/"}) {
    Request r;
    r.method = "GET";
    r.path = path;
    Response w;
    files(r, w);
    // The body must match as well as the status, and the first mismatch ends the check.
    if (w.status() != 403 || w.body() != "403 Forbidden\n") return false;
  }
  return true;
}

// The child reports through its exit status: 0 when both paths are forbidden, 1 when an answer
// differs, 2 when the privileges could not be dropped. The group is changed before the user,
// because after setuid the process may no longer change its group. std::_Exit ends the child
// without running destructors, which leaves the tree for the parent to remove.
TEST_F(FileServerTest, UnreadableIsForbidden) {
  // Permission bits already bind an ordinary user, so the check can run in this process.
  if (::geteuid() != 0) {
    EXPECT_TRUE(ForbiddenIsAnswered(root_));
    return;
  }
  // Root reads everything, so check as "nobody" in a child process.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(ForbiddenIsAnswered(root_) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace http
