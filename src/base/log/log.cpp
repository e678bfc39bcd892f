#include "base/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "absl/strings/str_join.h"
#include "absl/time/clock.h"

namespace logging {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Guarded by Mu(); non-null while a Capture lives.
std::vector<std::string>* captured = nullptr;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLine(absl::Time when, std::string_view message) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", when, absl::LocalTimeZone());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  // Format outside the lock; only the single write is serialised.
  std::string line = FormatLine(absl::Now(), message);
  std::lock_guard<std::mutex> lock(Mu());
  if (captured != nullptr) {
    std::string_view m = message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    captured->emplace_back(m);
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

Capture::Capture() {
  std::lock_guard<std::mutex> lock(Mu());
  captured = new std::vector<std::string>();
}

Capture::~Capture() {
  std::lock_guard<std::mutex> lock(Mu());
  delete captured;
  captured = nullptr;
}

std::vector<std::string> Capture::Messages() const {
  std::lock_guard<std::mutex> lock(Mu());
  return *captured;
}

std::string Capture::Text() const { return absl::StrJoin(Messages(), "\n"); }

void Capture::Clear() {
  std::lock_guard<std::mutex> lock(Mu());
  captured->clear();
}

}  // namespace logging
