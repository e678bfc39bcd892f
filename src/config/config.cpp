#include "config/config.h"

#include <cstdlib>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "base/errors/errors.h"
#include "base/fsutil/fsutil.h"
#include "base/log/log.h"
#include "base/url/url.h"

namespace config {
namespace {

// Relative file names of the http_config are read from the directory of the
// configuration file, so that the file and its secrets can move together.
void ResolveFiles(const std::string& config_path, HTTPClientConfig* c) {
  const size_t slash = config_path.rfind('/');
  if (slash == std::string::npos) return;  // the working directory already
  const std::string dir = config_path.substr(0, slash + 1);
  auto resolve = [&](std::string* file) {
    if (!file->empty() && (*file)[0] != '/') *file = dir + *file;
  };
  if (c->BasicAuth) resolve(&c->BasicAuth->PasswordFile);
  if (c->Authorization) resolve(&c->Authorization->CredentialsFile);
  for (std::string* file : {&c->TLSConfig.CAFile, &c->TLSConfig.CertFile, &c->TLSConfig.KeyFile}) resolve(file);
  for (HTTPHeader& h : c->HTTPHeaders) {
    for (std::string& file : h.Files) resolve(&file);
  }
}

// The relative files a configuration names, taken from its directory: those
// of the http_config blocks and the webhooks' body templates (which the
// shipped example names as "templates/webhook/slack.json" beside the file).
void ResolveAll(const std::string& config_path, Config* config) {
  if (config->PrometheusHTTPConfig) ResolveFiles(config_path, &*config->PrometheusHTTPConfig);
  const size_t slash = config_path.rfind('/');
  for (WebhookConfig& hook : config->Delivery.Webhooks) {
    if (hook.HTTPConfig) ResolveFiles(config_path, &*hook.HTTPConfig);
    if (slash != std::string::npos && !hook.BodyTemplate.empty() && hook.BodyTemplate[0] != '/') {
      hook.BodyTemplate = config_path.substr(0, slash + 1) + hook.BodyTemplate;
    }
  }
}

}  // namespace

absl::StatusOr<Config> ReadConfig(const std::string& path, SourceMap* map) {
  absl::StatusOr<std::string> text = fsutil::ReadFile(path);
  if (!text.ok()) return errors::Annotate(text.status(), "reading config file");
  absl::StatusOr<Config> config = Parse(*text, map);
  if (map != nullptr && map->decoded) ResolveAll(path, &*map->decoded);
  if (!config.ok()) return errors::Annotate(config.status(), "parsing config file");
  ResolveAll(path, &*config);
  return config;
}

std::optional<std::string> EnvironmentURL() {
  const char* env = std::getenv("PROMETHEUS_URL");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

absl::StatusOr<Config> loadConfig(const std::string& path) {
  absl::StatusOr<Config> config = ReadConfig(path, nullptr);
  if (!config.ok()) return config.status();

  if (std::optional<std::string> env = EnvironmentURL()) {
    logging::Printf("使用环境变量中的 Prometheus URL: %s", url::Redacted(*env));
    config->PrometheusURL = *std::move(env);
  } else {
    logging::Printf("使用配置文件中的 Prometheus URL: %s", url::Redacted(config->PrometheusURL));
  }
  return config;
}

}  // namespace config
