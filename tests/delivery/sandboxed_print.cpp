// Prints an HTML page to PDF through the deliverer's Chromium printer from a
// process confined the way the systemd unit confines the service, so that a
// test sees what the unit's sandbox leaves of the PDF. Each restriction is
// applied as systemd applies it, from inside the process, and inherited by
// Chromium and its helpers:
//
//   sandboxed_print [--user NAME] [--no-new-privileges]
//                   [--memory-deny-write-execute]
//                   [--restrict-namespaces="user pid net" | --restrict-namespaces=]
//                   [--chromium PATH] [--limit SECONDS] PAGE.html OUT.pdf
//
// --user        drops to that user and its groups first (root only), as
//               User= does;
// --memory-deny-write-execute
//               refuses mmap with write and execute together, mprotect and
//               pkey_mprotect adding execute, and shmat with SHM_EXEC, as
//               systemd's MemoryDenyWriteExecute= does with seccomp;
// --restrict-namespaces=KINDS
//               refuses unshare, clone and setns for every namespace kind
//               not listed (empty: all), and clone3, as RestrictNamespaces=.
// Exit status 0 with the PDF written; 1 with the printer's error on stderr.

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "delivery/email.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "sandboxed_print: %s\n", what.c_str());
  return 1;
}

constexpr uint32_t kArch = AUDIT_ARCH_X86_64;

// Helpers to write a classic BPF program.
sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }
uint32_t ArgLow(int n) { return offsetof(seccomp_data, args) + 8 * n; }
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
uint32_t Errno(int e) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(e) & SECCOMP_RET_DATA); }

// Appends "if syscall == nr and (arg[n] & mask) != 0 (or, with `all`,
// == mask): return err"; the accumulator holds the syscall number before and
// after.
void RefuseWhen(std::vector<sock_filter>& p, uint32_t nr, int arg, uint32_t mask, bool all, uint32_t err) {
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(arg)));
  p.push_back(Stmt(BPF_ALU | BPF_AND | BPF_K, mask));
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, all ? mask : 0, all ? 0 : 1, all ? 1 : 0));
  p.push_back(Stmt(BPF_RET | BPF_K, err));
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

bool Install(std::vector<sock_filter> body) {
  std::vector<sock_filter> p = {
      Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      Stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  p.insert(p.end(), body.begin(), body.end());
  p.push_back(Stmt(BPF_RET | BPF_K, kAllow));
  sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

bool DenyWriteExecute() {
  std::vector<sock_filter> p;
  RefuseWhen(p, __NR_mmap, 2, PROT_WRITE | PROT_EXEC, true, Errno(EPERM));
  RefuseWhen(p, __NR_mprotect, 2, PROT_EXEC, false, Errno(EPERM));
  RefuseWhen(p, __NR_pkey_mprotect, 2, PROT_EXEC, false, Errno(EPERM));
  RefuseWhen(p, __NR_shmat, 2, SHM_EXEC, false, Errno(EPERM));
  return Install(std::move(p));
}

bool RestrictNamespaces(absl::string_view allowed) {
  const struct {
    const char* name;
    uint32_t flag;
  } kKinds[] = {{"cgroup", CLONE_NEWCGROUP}, {"ipc", CLONE_NEWIPC}, {"net", CLONE_NEWNET},
                {"mnt", CLONE_NEWNS},        {"pid", CLONE_NEWPID}, {"user", CLONE_NEWUSER},
                {"uts", CLONE_NEWUTS}};
  uint32_t refused = 0;
  for (const auto& k : kKinds) refused |= k.flag;
  for (absl::string_view name : absl::StrSplit(allowed, ' ', absl::SkipEmpty())) {
    for (const auto& k : kKinds) {
      if (name == k.name) refused &= ~k.flag;
    }
  }
  std::vector<sock_filter> p;
  // clone3 hides its flags behind a pointer: refused as unknown, so that the
  // C library falls back to clone, whose flags can be read.
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1));
  p.push_back(Stmt(BPF_RET | BPF_K, Errno(ENOSYS)));
  RefuseWhen(p, __NR_unshare, 0, refused, false, Errno(EPERM));
  RefuseWhen(p, __NR_clone, 0, refused, false, Errno(EPERM));
  // setns with type 0 may enter any kind.
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_setns, 0, 5));
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(1)));
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0));
  p.push_back(Jump(BPF_JMP | BPF_JSET | BPF_K, refused, 1, 0));
  p.push_back(Stmt(BPF_RET | BPF_K, kAllow));
  p.push_back(Stmt(BPF_RET | BPF_K, Errno(EPERM)));
  return Install(std::move(p));
}

}  // namespace

int main(int argc, char** argv) {
  std::string user, chromium = "chromium";
  int limit_seconds = 90;
  bool nnp = false, mdwe = false;
  const char* namespaces = nullptr;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (a == "--chromium" && i + 1 < argc) {
      chromium = argv[++i];
    } else if (a == "--limit" && i + 1 < argc) {
      limit_seconds = std::atoi(argv[++i]);
    } else if (a == "--no-new-privileges") {
      nnp = true;
    } else if (a == "--memory-deny-write-execute") {
      mdwe = true;
    } else if (a.rfind("--restrict-namespaces=", 0) == 0) {
      namespaces = argv[i] + std::strlen("--restrict-namespaces=");
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() != 2) return Fail("usage: see the comment at the top of sandboxed_print.cpp");

  if (!user.empty()) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return Fail("no user " + user);
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
      return Fail(std::string("dropping to ") + user + ": " + std::strerror(errno));
    }
  }
  // A filter needs no-new-privileges unless the process may administer the
  // system; systemd sets it for filters of unprivileged services too.
  if ((nnp || mdwe || namespaces != nullptr) && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(std::string("no_new_privs: ") + std::strerror(errno));
  }
  if (mdwe && !DenyWriteExecute()) return Fail(std::string("seccomp: ") + std::strerror(errno));
  if (namespaces != nullptr && !RestrictNamespaces(namespaces)) {
    return Fail(std::string("seccomp: ") + std::strerror(errno));
  }

  absl::StatusOr<std::string> pdf = delivery::RenderPDF(chromium, files[0], absl::Seconds(limit_seconds));
  if (!pdf.ok()) return Fail(std::string(pdf.status().message()));
  std::ofstream(files[1], std::ios::binary) << *pdf;
  return 0;
}
