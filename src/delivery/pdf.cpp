// The report as PDF, printed by headless Chromium.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "delivery/email.h"

extern char** environ;

namespace delivery {

absl::StatusOr<std::string> RenderPDF(const std::string& chromium, const std::string& html_path,
                                      absl::Duration limit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path page = fs::absolute(html_path, ec);
  if (ec) return absl::InternalError(absl::StrCat("PDF: ", ec.message()));
  std::string scratch_template = (fs::temp_directory_path() / "promspect_pdf_XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so `scratch` may be taken from it only
  // afterwards.
  if (mkdtemp(scratch_template.data()) == nullptr) {
    return errors::Annotate(errors::OsError("mkdtemp", scratch_template, errno), "PDF");
  }
  const fs::path scratch = scratch_template;
  // Removes the directory with the profile, the log and the PDF on every return below. The
  // error_code overload keeps the destructor from throwing.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{scratch};
  const fs::path out = scratch / "report.pdf";
  std::vector<std::string> args = {chromium, "--headless", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--disable-extensions", "--user-data-dir=" + (scratch / "profile").string(),
                                   "--no-pdf-header-footer", "--print-to-pdf=" + out.string(),
                                   // No JIT: nothing needs memory both writable and executable,
                                   // so the service may run with that refused.
                                   "--js-flags=--jitless",
                                   // a path, not a URL: Chromium opens the file
                                   "file://" + page.string()};
  // Chromium's sandbox refuses to run as root.
  if (geteuid() == 0) args.insert(args.begin() + 2, "--no-sandbox");
  // The pointers refer to the buffers of `args`, so no argument may be inserted once this list is
  // built. posix_spawn expects a null pointer at the end.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (scratch / "chromium.log").string();
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: descriptor 1 must already be the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Chromium starts helper processes. In a group of its own, whose id equals its pid, kill(-pid)
  // reaches them all without touching this process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for a name without a slash and returns the error number instead of
  // setting errno, hence ErrnoText(rc) below.
  const int rc = posix_spawnp(&pid, chromium.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return absl::NotFoundError(absl::StrCat("PDF: cannot run ", chromium, ": ", errors::ErrnoText(rc)));

  const absl::Time deadline = absl::Now() + limit;
  int status = 0;
  while (true) {
    // The exit is checked before the deadline, so a process that has just finished is not reported
    // as late. With polling every 100 ms, its end may be noticed that much later.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return absl::InternalError(absl::StrCat("PDF: waitpid: ", errors::ErrnoText(errno)));
    if (absl::Now() >= deadline) {
      kill(-pid, SIGKILL);
      // After SIGKILL this blocking wait collects the process, so that no zombie remains and
      // Cleanup runs after Chromium's end.
      waitpid(pid, &status, 0);
      return absl::DeadlineExceededError(
          absl::StrCat("PDF: ", chromium, " did not finish within ", absl::FormatDuration(limit)));
    }
    absl::SleepFor(absl::Milliseconds(100));
  }
  kill(-pid, SIGKILL);  // helpers it left behind
  // An exit code of 0 is not enough; the PDF must also exist. A death by signal has no exit code
  // and is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(out)) {
    return absl::InternalError(absl::StrCat("PDF: ", chromium, " failed (status ", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                                            ")"));
  }
  absl::StatusOr<std::string> bytes = fsutil::ReadFile(out.string());
  if (!bytes.ok()) return errors::Annotate(bytes.status(), "PDF");
  return bytes;
}

}  // namespace delivery
