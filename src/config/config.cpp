#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "base/log/log.h"
#include "base/url/url.h"

namespace config {
namespace {

absl::Status Annotate(const absl::Status& s, std::string_view context) {
  return absl::Status(s.code(), absl::StrFormat("%s: %s", context, s.message()));
}

// "open config.yaml: no such file or directory": the operation, the path and
// the system's reason in lower case.
absl::Status FileError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  absl::StatusCode code = absl::StatusCode::kUnknown;
  if (err == ENOENT || err == ENOTDIR) code = absl::StatusCode::kNotFound;
  if (err == EACCES || err == EPERM) code = absl::StatusCode::kPermissionDenied;
  if (err == EISDIR) code = absl::StatusCode::kFailedPrecondition;
  return absl::Status(code, absl::StrFormat("%s %s: %s", op, path, reason));
}

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return FileError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);  // read-only: nothing to lose if close fails
  return data;
}

}  // namespace

absl::StatusOr<Config> loadConfig(const std::string& path) {
  absl::StatusOr<std::string> text = ReadFile(path);
  if (!text.ok()) return Annotate(text.status(), "reading config file");
  absl::StatusOr<Config> config = Parse(*text);
  if (!config.ok()) return Annotate(config.status(), "parsing config file");

  const char* env = std::getenv("PROMETHEUS_URL");
  if (env != nullptr && *env != '\0') {
    logging::Printf("使用环境变量中的 Prometheus URL: %s", url::Redacted(env));
    config->PrometheusURL = env;
  } else {
    logging::Printf("使用配置文件中的 Prometheus URL: %s", url::Redacted(config->PrometheusURL));
  }
  return config;
}

}  // namespace config
