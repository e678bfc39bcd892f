#ifndef PROMSPECT_BASE_FSUTIL_FSUTIL_H_
#define PROMSPECT_BASE_FSUTIL_FSUTIL_H_

// Files on disk: an owned descriptor, and a file that appears under its name
// whole or not at all, for everything the service writes for others to read.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace fsutil {

// An open file descriptor, closed by the destructor. Move-only.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // Ignores a failed close: callers that must know call Close first.
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now: 0, or the errno of a failed close (the descriptor is gone
  // either way). Afterwards get() is -1.
  int Close();

 private:
  int fd_;
};

// The whole file at `path`, no size limit. Errors read
// "open <path>: <reason>" or "read <path>: <reason>".
absl::StatusOr<std::string> ReadFile(const std::string& path);

// Writes all of `bytes` to `fd`, going on after short writes and
// interruptions. Errors read "write <path>: <reason>".
absl::Status WriteAll(int fd, std::string_view bytes, std::string_view path);

class AtomicFile;

namespace internal {
// Seams for tests of AtomicFile.
struct AtomicFileHooks {
  // Act as if unnamed files were not available.
  bool no_unnamed = false;
  // Called with the temporary name between its link and its rename.
  std::function<void(const std::string& temp_path)> before_rename;
};
absl::StatusOr<AtomicFile> CreateAtomicFile(std::string_view dir, std::string_view name, AtomicFileHooks hooks);
}  // namespace internal

// A new file `name` in directory `dir` that no reader sees before it is
// complete. It is written as an unnamed file in `dir` (O_TMPFILE), which
// neither listings nor a cleanup of the directory can see, and Commit links
// it under a temporary name that is renamed onto `name`: a file of that name
// is replaced whole, and of several written at once the last Commit wins. A
// cleanup that removes the temporary name in between costs a retry (the
// content is copied into a fresh unnamed file), not the file. Where unnamed
// files are not available, a hidden named file ".<name without its
// extension>.<pid>.<sequence>.tmp" in `dir` stands in for it.
//
// Without a successful Commit, nothing of the file stays behind. Errors of
// its own begin "creating output file: " (no file could be made, or it could
// not be put under its name), "writing output file: " (copying it into a
// fresh file failed) or "closing output file: " (closing the hidden named
// file failed) and then name the operation and the path ("creating output
// file: open reports/.x.12.0.tmp: no such file or directory"); Write errors
// are left for the caller to put in context. One owner; not thread-safe.
class AtomicFile {
 public:
  static absl::StatusOr<AtomicFile> Create(std::string_view dir, std::string_view name);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile();

  // Appends `bytes`; errors read "write <path>: <reason>". After a failed
  // write the file can no longer be committed (FailedPrecondition).
  absl::Status Write(std::string_view bytes);
  // Puts the file under its name. Whatever the outcome, the file takes no
  // more writes and no second Commit (FailedPrecondition).
  absl::Status Commit();

  // "<dir>/<name>".
  const std::string& path() const { return path_; }

 private:
  friend absl::StatusOr<AtomicFile> internal::CreateAtomicFile(std::string_view dir, std::string_view name,
                                                               internal::AtomicFileHooks hooks);
  enum class State { kWriting, kFailed, kDone };
  AtomicFile(std::string dir, std::string path, internal::AtomicFileHooks hooks);
  std::string TempName() const;
  // Why `op` ("write", "commit") is refused in this state.
  absl::Status NotWriting(std::string_view op) const;
  absl::Status CommitUnnamed();
  absl::Status CommitNamed();
  // Drops the file: closes it and removes a hidden named one.
  void Discard();

  std::string dir_;
  std::string path_;
  std::string temp_;  // the hidden named file; empty for an unnamed one
  Fd fd_;
  State state_ = State::kWriting;
  internal::AtomicFileHooks hooks_;
};

using Writer = std::function<absl::Status(std::string_view bytes)>;

// Creates `name` in `dir` whole or not at all (see AtomicFile) from what
// `produce` hands to its writer. `produce`'s errors, including the writer's
// it passes on, come back unchanged; the file's own as for AtomicFile.
absl::Status WriteWhole(std::string_view dir, std::string_view name,
                        const std::function<absl::Status(const Writer& write)>& produce);

}  // namespace fsutil

#endif  // PROMSPECT_BASE_FSUTIL_FSUTIL_H_
