#include "base/fsutil/fsutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/errors/errors.h"

namespace fsutil {
namespace {

constexpr char kCreating[] = "creating output file";
constexpr char kWriting[] = "writing output file";
constexpr char kClosing[] = "closing output file";

// Tries at naming an unnamed file whose temporary name a cleanup keeps
// removing before the rename.
constexpr int kAttempts = 5;

// Temporary names are unique within the process; the pid sets processes apart.
std::atomic<uint64_t> g_sequence{0};

int OpenUnnamed(const std::string& dir) { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); }

// Copies the whole file `from` to the end of `to`.
absl::Status CopyAll(int from, int to, std::string_view path) {
  std::string buffer(64 * 1024, '\0');
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::OsError("read", path, errno);
    }
    if (n == 0) return absl::OkStatus();
    if (absl::Status w = WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)), path); !w.ok()) {
      return w;
    }
    offset += n;
  }
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // No retry on EINTR: Linux has released the descriptor whatever close says.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

absl::Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::OsError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

namespace internal {

absl::StatusOr<AtomicFile> CreateAtomicFile(std::string_view dir, std::string_view name, AtomicFileHooks hooks) {
  AtomicFile file(std::string(dir), absl::StrFormat("%s/%s", dir, name), std::move(hooks));
  if (!file.hooks_.no_unnamed) file.fd_ = Fd(OpenUnnamed(file.dir_));
  while (!file.fd_.valid()) {
    std::string temp = file.TempName();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file.fd_ = Fd(fd);
      file.temp_ = std::move(temp);
    } else if (errno != EEXIST) {  // EEXIST: left behind by an earlier process with our pid
      return errors::Annotate(errors::OsError("open", temp, errno), kCreating);
    }
  }
  return file;
}

}  // namespace internal

AtomicFile::AtomicFile(std::string dir, std::string path, internal::AtomicFileHooks hooks)
    : dir_(std::move(dir)), path_(std::move(path)), hooks_(std::move(hooks)) {}

absl::StatusOr<AtomicFile> AtomicFile::Create(std::string_view dir, std::string_view name) {
  return internal::CreateAtomicFile(dir, name, {});
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)),
      state_(std::exchange(other.state_, State::kDone)),
      hooks_(std::move(other.hooks_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::move(other.fd_);
    state_ = std::exchange(other.state_, State::kDone);
    hooks_ = std::move(other.hooks_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  // An unnamed file vanishes with its last descriptor.
  fd_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());  // Nothing to be done if it is gone already.
  temp_.clear();
  state_ = State::kDone;
}

std::string AtomicFile::TempName() const {
  std::string_view name = std::string_view(path_).substr(dir_.size() + 1);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return absl::StrFormat("%s/.%s.%d.%d.tmp", dir_, name, ::getpid(), g_sequence.fetch_add(1));
}

absl::Status AtomicFile::NotWriting(std::string_view op) const {
  return absl::FailedPreconditionError(absl::StrFormat(
      "%s %s: %s", op, path_, state_ == State::kFailed ? "an earlier write failed" : "already closed"));
}

absl::Status AtomicFile::Write(std::string_view bytes) {
  if (state_ != State::kWriting) return NotWriting("write");
  absl::Status s = WriteAll(fd_.get(), bytes, temp_.empty() ? path_ : temp_);
  if (!s.ok()) state_ = State::kFailed;
  return s;
}

absl::Status AtomicFile::Commit() {
  if (state_ != State::kWriting) {
    absl::Status s = NotWriting("commit");
    Discard();
    return s;
  }
  absl::Status s = temp_.empty() ? CommitUnnamed() : CommitNamed();
  Discard();
  return s;
}

absl::Status AtomicFile::CommitUnnamed() {
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // A cleanup removed the temporary name before the rename, and a file
      // once named cannot be linked again: copy it into a new one.
      Fd again(OpenUnnamed(dir_));
      if (!again.valid()) return errors::Annotate(errors::OsError("open", dir_, errno), kCreating);
      if (absl::Status s = CopyAll(fd_.get(), again.get(), path_); !s.ok()) return errors::Annotate(s, kWriting);
      fd_ = std::move(again);
    }
    const std::string temp = TempName();
    const std::string self = absl::StrCat("/proc/self/fd/", fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return errors::Annotate(errors::OsError("link", temp, errno), kCreating);
    }
    if (hooks_.before_rename) hooks_.before_rename(temp);
    if (::rename(temp.c_str(), path_.c_str()) == 0) {
      // A failed close is of no concern now: the content is in place.
      fd_.Close();
      return absl::OkStatus();
    }
    const int err = errno;
    ::unlink(temp.c_str());  // Best effort: the name may be gone already.
    if (err != ENOENT || attempt == kAttempts - 1) {
      return errors::Annotate(errors::OsError("rename", path_, err), kCreating);
    }
  }
}

absl::Status AtomicFile::CommitNamed() {
  // A named file's close can report a write that failed late: it counts.
  if (const int err = fd_.Close(); err != 0) {
    return errors::Annotate(errors::OsError("close", temp_, err), kClosing);
  }
  if (hooks_.before_rename) hooks_.before_rename(temp_);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    return errors::Annotate(errors::OsError("rename", path_, errno), kCreating);
  }
  temp_.clear();  // now the file's own name
  return absl::OkStatus();
}

absl::Status WriteWhole(std::string_view dir, std::string_view name,
                        const std::function<absl::Status(const Writer& write)>& produce) {
  absl::StatusOr<AtomicFile> file = AtomicFile::Create(dir, name);
  if (!file.ok()) return file.status();
  absl::Status produced = produce([&](std::string_view bytes) { return file->Write(bytes); });
  if (!produced.ok()) return produced;
  return file->Commit();
}

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::OsError("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::OsError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;  // read-only: nothing to lose if close fails
}

}  // namespace fsutil
