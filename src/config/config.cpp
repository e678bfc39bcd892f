#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "base/log/log.h"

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

// Hides the password of scheme://user:password@host... as "xxxxx", so the
// address can be logged.
// TODO: use url::Redacted from base/url once it lands.
std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return absl::StrFormat("%sxxxxx%s", url.substr(0, colon + 1), url.substr(at));
}

}  // namespace

absl::StatusOr<Config> loadConfig(const std::string& path) {
  absl::StatusOr<std::string> text = ReadFile(path);
  if (!text.ok()) return Annotate(text.status(), "reading config file");
  absl::StatusOr<Config> config = Parse(*text);
  if (!config.ok()) return Annotate(config.status(), "parsing config file");

  const char* env = std::getenv("PROMETHEUS_URL");
  if (env != nullptr && *env != '\0') {
    logging::Printf("使用环境变量中的 Prometheus URL: %s", RedactURL(env));
    config->PrometheusURL = env;
  } else {
    logging::Printf("使用配置文件中的 Prometheus URL: %s", RedactURL(config->PrometheusURL));
  }
  return config;
}

}  // namespace config
