// The static-file handler: files, index pages, directory listings, local
// redirects, conditional requests and byte ranges over one directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/log/log.h"

namespace http {
namespace {

using internal::ByteRange;
using fsutil::Fd;

constexpr std::string_view kIndexPage = "/index.html";
// More byte ranges than this in one request get the whole file.
constexpr size_t kMaxRanges = 16;
// A directory listing shows this many entries to a page, newest first.
constexpr size_t kListingPage = 1000;

struct OpenFile {
  std::shared_ptr<const Fd> fd;
  struct stat st {};
};

absl::Time ModTime(const struct stat& st) {
  return absl::TimeFromTimespec(st.st_mtim);
}

// The Unix epoch stands for "unknown", as some file systems report it.
bool IsZeroTime(absl::Time t) { return t == absl::UnixEpoch(); }

absl::Time TruncateToSecond(absl::Time t) {
  return absl::FromUnixSeconds(absl::ToUnixSeconds(t));
}

// Opens `name` (rooted and cleaned) below `root`; on failure the errno.
// The root itself may be a link, but nothing below it is followed: each step
// is opened relative to the one before with O_NOFOLLOW, so a link anywhere on
// the way, or as the last step, fails with ELOOP (or ENOTDIR), which the
// caller answers as "not found". Checking the names first and opening the
// path afterwards would leave a window in which a link could be put in.
int Open(const std::string& root, const std::string& name, OpenFile* out) {
  if (name.find('\0') != std::string::npos) return EINVAL;
  const std::string base = root.empty() ? "." : root;
  // O_PATH needs no read right on the directories passed through, as a
  // whole-path open needs none.
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  Fd dir_fd(dir);
  std::vector<std::string_view> steps;
  for (std::string_view rest = name; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    if (!step.empty() && step != ".") steps.push_back(step);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // `name` is cleaned, so no step is "..".
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    int next = ::openat(dir_fd.get(), std::string(steps[i]).c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno;
    dir_fd = Fd(next);
  }
  // O_NONBLOCK keeps a FIFO in the tree from hanging the connection.
  int fd = steps.empty()
               ? ::openat(dir_fd.get(), ".", O_RDONLY | O_CLOEXEC | O_NONBLOCK)
               : ::openat(dir_fd.get(), std::string(steps.back()).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  auto file = std::make_shared<Fd>(fd);
  if (::fstat(fd, &out->st) != 0) return errno;
  out->fd = std::move(file);
  return 0;
}

void ReplyOpenError(Response& w, int err) {
  // ENOTDIR: a file stands where the path needs a directory, so the name
  // does not exist.
  // ELOOP: a symbolic link, which is never followed inside the tree.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
    Error(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// A redirect relative to the current URL, with the query kept; no body.
void LocalRedirect(const Request& r, Response& w, std::string location) {
  if (!r.query.empty()) absl::StrAppend(&location, "?", r.query);
  w.SetHeader("Location", std::move(location));
  w.SetStatus(301);
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "." : std::string(p);
}

std::string Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

void SetLastModified(Response& w, absl::Time mod) {
  if (!IsZeroTime(mod)) w.SetHeader("Last-Modified", internal::FormatHttpTime(mod));
}

void WriteNotModified(Response& w) {
  w.DelHeader("Content-Type");
  w.DelHeader("Content-Length");
  w.DelHeader("Content-Encoding");
  if (w.Header("Etag") != nullptr) w.DelHeader("Last-Modified");
  w.SetStatus(304);
}

enum class Cond { kNone, kTrue, kFalse };

// An entity tag at the start of `s` ("\"x\"" or "W/\"x\""), and the rest.
std::string_view ScanETag(std::string_view s, std::string_view* rest) {
  s = internal::TrimSpace(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') {
      *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

std::string_view HeaderOr(const Request& r, std::string_view name) {
  const std::string* v = r.Header(name);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

// Walks an If-Match / If-None-Match list; `match` decides per tag.
template <typename Match>
Cond CheckTagList(std::string_view list, Cond on_star, Cond on_match,
                  Cond otherwise, Match match) {
  while (true) {
    list = internal::TrimSpace(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return on_star;
    std::string_view rest;
    std::string_view tag = ScanETag(list, &rest);
    if (tag.empty()) break;
    if (match(tag)) return on_match;
    list = rest;
  }
  return otherwise;
}

Cond CheckModTime(std::string_view header, absl::Time mod, bool modified_is_true) {
  absl::Time t;
  if (header.empty() || IsZeroTime(mod) || !internal::ParseHttpTime(header, &t)) {
    return Cond::kNone;
  }
  bool not_after = TruncateToSecond(mod) <= t;
  if (modified_is_true) return not_after ? Cond::kFalse : Cond::kTrue;
  return not_after ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond CheckIfModifiedSince(const Request& r, absl::Time mod) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  return CheckModTime(HeaderOr(r, "If-Modified-Since"), mod, true);
}

// Conditional request headers in the order RFC 7232 section 6 gives. Returns
// true when the answer is complete; otherwise `range` is the Range header to
// honour (empty when If-Range says the representation changed).
bool CheckPreconditions(const Request& r, Response& w, absl::Time mod,
                        std::string* range) {
  const std::string etag = w.Header("Etag") ? *w.Header("Etag") : std::string();
  Cond c = Cond::kNone;
  if (std::string_view im = HeaderOr(r, "If-Match"); !im.empty()) {
    c = CheckTagList(im, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                     [&](std::string_view t) { return StrongMatch(t, etag); });
  } else {
    c = CheckModTime(HeaderOr(r, "If-Unmodified-Since"), mod, false);
  }
  if (c == Cond::kFalse) {
    w.SetStatus(412);
    return true;
  }
  Cond none_match = Cond::kNone;
  if (std::string_view inm = HeaderOr(r, "If-None-Match"); !inm.empty()) {
    none_match = CheckTagList(inm, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                              [&](std::string_view t) { return WeakMatch(t, etag); });
  }
  if (none_match == Cond::kFalse) {
    if (IsGetOrHead(r)) {
      WriteNotModified(w);
    } else {
      w.SetStatus(412);
    }
    return true;
  }
  if (none_match == Cond::kNone && CheckIfModifiedSince(r, mod) == Cond::kFalse) {
    WriteNotModified(w);
    return true;
  }
  *range = std::string(HeaderOr(r, "Range"));
  if (!range->empty() && IsGetOrHead(r)) {
    std::string_view ir = HeaderOr(r, "If-Range");
    if (!ir.empty()) {
      bool same = false;
      std::string_view rest;
      if (std::string_view tag = ScanETag(ir, &rest); !tag.empty()) {
        same = StrongMatch(tag, etag);
      } else if (absl::Time t; internal::ParseHttpTime(ir, &t)) {
        same = absl::ToUnixSeconds(t) == absl::ToUnixSeconds(mod);
      }
      if (!same) range->clear();
    }
  }
  return false;
}

std::string ContentRange(const ByteRange& ra, int64_t size) {
  return absl::StrFormat("bytes %d-%d/%d", ra.start, ra.start + ra.length - 1, size);
}

std::string RandomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b;
  for (int i = 0; i < 30; ++i) {
    absl::StrAppendFormat(&b, "%02x", static_cast<unsigned>(rng() & 0xff));
  }
  return b;
}

void ServeContent(const Request& r, Response& w, const std::string& name,
                  const OpenFile& f) {
  const absl::Time mod = ModTime(f.st);
  const int64_t size = f.st.st_size;
  SetLastModified(w, mod);
  std::string range_header;
  if (CheckPreconditions(r, w, mod, &range_header)) return;

  std::string ctype;
  if (const std::string* set = w.Header("Content-Type")) {
    ctype = *set;
  } else {
    ctype = std::string(internal::TypeByExtension(Extension(name)));
    if (ctype.empty()) {
      char buf[512];
      ssize_t n = ::pread(f.fd->get(), buf, sizeof buf, 0);
      if (n < 0) n = 0;  // unreadable content sniffs as empty, like a short file
      ctype = std::string(DetectContentType(std::string_view(buf, n)));
    }
    w.SetHeader("Content-Type", ctype);
  }

  absl::StatusOr<std::vector<ByteRange>> parsed = internal::ParseRange(range_header, size);
  std::vector<ByteRange> ranges;
  if (parsed.ok()) {
    ranges = *std::move(parsed);
  } else if (absl::IsOutOfRange(parsed.status()) && size == 0) {
    // Some clients send a Range with every request; an empty file simply
    // gets its (empty) whole.
  } else {
    if (absl::IsOutOfRange(parsed.status())) {
      w.SetHeader("Content-Range", absl::StrFormat("bytes */%d", size));
    }
    Error(w, std::string(parsed.status().message()), 416);
    return;
  }
  int64_t total = 0;
  for (const ByteRange& ra : ranges) total += ra.length;
  // Many ranges, or ranges that together ask for more than the file, would
  // make the answer a multiple of the file: the whole file is sent instead.
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();

  int code = 200;
  int64_t send_size = size;
  std::vector<std::pair<std::string, ByteRange>> parts;  // text before, range
  std::string closing;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    w.SetHeader("Content-Range", ContentRange(ranges[0], size));
    parts.push_back({std::string(), ranges[0]});
  } else if (ranges.size() > 1) {
    code = 206;
    const std::string boundary = RandomBoundary();
    w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = absl::StrCat(i == 0 ? "" : "\r\n", "--", boundary,
                                      "\r\nContent-Range: ", ContentRange(ranges[i], size),
                                      "\r\nContent-Type: ", ctype, "\r\n\r\n");
      send_size += head.size() + ranges[i].length;
      parts.push_back({std::move(head), ranges[i]});
    }
    closing = absl::StrCat("\r\n--", boundary, "--\r\n");
    send_size += closing.size();
  } else {
    parts.push_back({std::string(), ByteRange{0, size}});
  }

  w.SetHeader("Accept-Ranges", "bytes");
  if (w.Header("Content-Encoding") == nullptr) {
    w.SetHeader("Content-Length", absl::StrCat(send_size));
  }
  w.SetStatus(code);
  if (r.method == "HEAD") return;
  for (auto& [text, ra] : parts) {
    w.Write(text);
    w.AppendFile(f.fd, ra.start, ra.length);
  }
  w.Write(closing);
}

// The page a listing asks for with "page=N" in its query: 1 without one,
// 0 for one that is not a positive number.
size_t ListingPage(std::string_view query) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    constexpr std::string_view kKey = "page=";
    if (part.substr(0, kKey.size()) != kKey) continue;
    part.remove_prefix(kKey.size());
    size_t page = 0;
    if (part.empty() || part.size() > 9) return 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      page = page * 10 + static_cast<size_t>(c - '0');
    }
    return page;
  }
  return 1;
}

void DirList(const Request& r, Response& w, const OpenFile& f) {
  const size_t page = ListingPage(r.query);
  if (page == 0) {
    Error(w, "400 Bad Request: invalid page", 400);
    return;
  }
  struct Entry {
    std::string name;
    bool dir;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  int dup_fd = ::dup(f.fd->get());
  DIR* dir = dup_fd < 0 ? nullptr : ::fdopendir(dup_fd);
  int err = 0;
  if (dir == nullptr) {
    err = errno;
    if (dup_fd >= 0) ::close(dup_fd);
  } else {
    ::rewinddir(dir);
    while (true) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        err = errno;
        break;
      }
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      // Only what can be served is listed: regular files and directories,
      // never links (which are not followed) or special files.
      if (de->d_type != DT_UNKNOWN && de->d_type != DT_DIR && de->d_type != DT_REG) continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      entries.push_back({std::string(n), S_ISDIR(st.st_mode), st.st_mtim});
    }
    ::closedir(dir);
  }
  if (err != 0) {
    logging::Printf("http: error reading directory: %s", std::strerror(err));
    Error(w, "Error reading directory", 500);
    return;
  }
  const size_t total = entries.size();
  const size_t pages = std::max<size_t>(1, (total + kListingPage - 1) / kListingPage);
  if (page > pages) {
    Error(w, "404 page not found", 404);
    return;
  }
  // Newest first; names of the same time from the last, so that names
  // carrying their time come newest first too.
  auto newer = [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name > b.name;
  };
  const size_t first = (page - 1) * kListingPage, last = std::min(total, first + kListingPage);
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(last), entries.end(), newer);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (size_t i = first; i < last; ++i) {
    const Entry& e = entries[i];
    std::string name = e.dir ? e.name + "/" : e.name;
    absl::StrAppend(&out, "<a href=\"", internal::RelativeUrl(name), "\">",
                    internal::HtmlEscape(name), "</a>\n");
  }
  out += "</pre>\n";
  if (pages > 1) {
    out += "<p>";
    if (page > 1) absl::StrAppend(&out, "<a href=\"?page=", page - 1, "\">newer</a> · ");
    absl::StrAppendFormat(&out, "entries %d to %d of %d", first + 1, last, total);
    if (page < pages) absl::StrAppend(&out, " · <a href=\"?page=", page + 1, "\">older</a>");
    out += "</p>\n";
  }
  w.Write(out);
}

// `url_path` is the request path (rooted), `name` its cleaned form.
void ServeFile(const Request& r, Response& w, const std::string& root,
               const std::string& url_path, const std::string& name) {
  if (url_path.size() >= kIndexPage.size() &&
      url_path.compare(url_path.size() - kIndexPage.size(), kIndexPage.size(),
                       kIndexPage) == 0) {
    LocalRedirect(r, w, "./");
    return;
  }
  OpenFile f;
  if (int err = Open(root, name, &f); err != 0) {
    ReplyOpenError(w, err);
    return;
  }
  const bool is_dir = S_ISDIR(f.st.st_mode);
  if (is_dir && url_path.back() != '/') {
    LocalRedirect(r, w, BaseName(url_path) + "/");
    return;
  }
  if (!is_dir && url_path.back() == '/') {
    LocalRedirect(r, w, "../" + BaseName(url_path));
    return;
  }
  std::string served_name = BaseName(name);
  if (is_dir) {
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += kIndexPage;
    OpenFile idx;
    if (Open(root, index, &idx) == 0) {
      f = std::move(idx);
      served_name = "index.html";
    }
  }
  if (S_ISDIR(f.st.st_mode)) {
    const absl::Time mod = ModTime(f.st);
    if (CheckIfModifiedSince(r, mod) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, mod);
    DirList(r, w, f);
    return;
  }
  ServeContent(r, w, served_name, f);
}

}  // namespace

Handler FileServer(std::string root_dir) {
  return [root = std::move(root_dir)](const Request& r, Response& w) {
    std::string url_path = r.path;
    if (url_path.empty() || url_path[0] != '/') url_path.insert(0, "/");
    ServeFile(r, w, root, url_path, internal::CleanPath(url_path));
  };
}

}  // namespace http
