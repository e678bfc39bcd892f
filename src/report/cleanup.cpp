#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "report/report.h"

namespace report {
namespace {

struct Walk {
  absl::Time now;
  absl::Duration max_age;
  std::string root;  // never removed itself
  int64_t* removed_files;  // counts each file (not directory) removed
};

absl::Status ReadNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::OsError("open", dir, errno);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return errors::OsError("readdirent", dir, err);
  std::sort(names->begin(), names->end());
  return absl::OkStatus();
}

// Judges one entry; the root itself is never removed.
absl::Status Visit(const Walk& walk, const std::string& path, const struct stat& st) {
  if (path == walk.root) return absl::OkStatus();
  absl::Time modified = absl::TimeFromTimespec(st.st_mtim);
  // An infinite limit (a max age too large to represent) never passes.
  if (!(modified + walk.max_age < walk.now)) return absl::OkStatus();
  bool is_dir = S_ISDIR(st.st_mode);
  if ((is_dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
    absl::Status err = errors::OsError("remove", path, errno);
    logging::Printf("删除报告文件失败 %s: %s", path, err.message());
    return err;
  }
  if (!is_dir) ++*walk.removed_files;
  logging::Printf("已删除过期报告: %s", path);
  return absl::OkStatus();
}

// The first error of a walk is what it returns.
void Note(const absl::Status& s, absl::Status* first) {
  if (!s.ok() && first->ok()) *first = s;
}

// Depth first, names in byte order, a directory before its entries (whose
// names are read before the directory is judged); links are not followed.
// An entry that cannot be read or removed is logged and skipped: the walk
// goes on with the next one, and a directory that was not empty still has
// its own entries judged.
void WalkTree(const Walk& walk, const std::string& path, const struct stat& st, absl::Status* first) {
  if (!S_ISDIR(st.st_mode)) {
    Note(Visit(walk, path, st), first);
    return;
  }
  std::vector<std::string> names;
  if (absl::Status listed = ReadNames(path, &names); !listed.ok()) {
    // The root's own failure is the run's, which the caller reports.
    if (path != walk.root) logging::Printf("删除报告文件失败 %s: %s", path, listed.message());
    Note(listed, first);
    return;
  }
  Note(Visit(walk, path, st), first);
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    struct stat child_st;
    if (::lstat(child.c_str(), &child_st) != 0) {
      absl::Status err = errors::OsError("lstat", child, errno);
      logging::Printf("删除报告文件失败 %s: %s", child, err.message());
      Note(err, first);
      continue;
    }
    WalkTree(walk, child, child_st, first);
  }
}

}  // namespace

absl::Status CleanupReports(int64_t maxAge) { return internal::CleanupReportsAt(maxAge, absl::Now()); }

absl::Status CleanupReports(int64_t maxAge, const Dirs& dirs, int64_t* removed_files) {
  return internal::CleanupReportsAt(maxAge, absl::Now(), dirs, removed_files);
}

absl::Status internal::CleanupReportsAt(int64_t maxAge, absl::Time now, const Dirs& dirs, int64_t* removed_files) {
  int64_t uncounted = 0;
  if (removed_files == nullptr) removed_files = &uncounted;
  *removed_files = 0;
  // Duration arithmetic saturates: a limit beyond the representable range
  // becomes infinite instead of wrapping around.
  Walk walk{now, absl::Hours(24) * maxAge, dirs.Reports, removed_files};
  std::lock_guard<std::mutex> lock(PublishMutex());
  struct stat st;
  if (::lstat(walk.root.c_str(), &st) != 0) return errors::OsError("lstat", walk.root, errno);
  absl::Status first;
  WalkTree(walk, walk.root, st, &first);
  return first;
}

}  // namespace report
