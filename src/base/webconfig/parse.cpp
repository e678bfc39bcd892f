// Strict decoding of the web configuration file: every key must be one the
// format defines, as the exporters read it, so that a misspelt security
// setting stops the load instead of being dropped without a word.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/webconfig/internal.h"
#include "base/webconfig/webconfig.h"
#include "yaml-cpp/yaml.h"

namespace webconfig {
namespace {

// Keys of the format that this server does not implement: refused by name,
// since ignoring one would loosen what the operator asked for.
constexpr std::string_view kUnsupported[] = {
    "cert", "key", "client_ca", "client_allowed_sans", "rate_limit",
};

// Links the name a file uses to the one OpenSSL takes. An empty openssl marks a name that is
// accepted but adds nothing to the list CheckTls builds.
struct Name {
  std::string_view go, openssl;
};
// The suites Go's crypto/tls counts as secure (tls.CipherSuites()), the only
// ones the format accepts. The TLS 1.3 suites are accepted and, as in Go,
// change nothing: TLS 1.3 always offers all three.
constexpr Name kCipherSuites[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
};
// CheckTls compares the left-hand name exactly, so a file that says "P-256" or "x25519" is refused
// as naming an unknown curve.
constexpr Name kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// Both name and values are compared byte for byte in CheckHeaders: "x-frame-options" is not a
// known header, and "DENY" is not an allowed value.
struct HeaderRule {
  std::string_view name;
  std::vector<std::string_view> values;  // empty: any value
};
// The headers the format lets an operator set, with their allowed values.
const HeaderRule kHeaders[] = {
    {"Content-Security-Policy", {}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-XSS-Protection", {}},
    {"Strict-Transport-Security", {}},
};

// What the decoder gathers for later steps: the TLS settings as written, which CheckTls turns into
// a TlsServerConfig, and line numbers for messages. Headers and users bypass it; they go straight
// into Config and are checked there.
struct Raw {
  // Set only when tls_server_config holds a mapping; the key with nothing under it counts as not
  // given.
  bool tls_given = false;
  std::string cert_file, key_file, client_ca_file, client_auth_type, min_version, max_version;
  std::vector<std::string> cipher_suites, curve_preferences;
  // This default stands when the key is absent, because Bool writes its output only after a
  // successful decode.
  bool prefer_server_cipher_suites = true;
  std::vector<int> user_lines;  // of each basic_auth_users entry, 1-based
  int null_users_line = 0;      // of a basic_auth_users key without a value
};

// Walks the YAML tree and collects errors instead of stopping at the first, so one failed load can
// report several mistakes. A field that failed to decode keeps its earlier value or becomes empty
// text, so the output may be used only when errors() is empty.
class Decoder {
 public:
  void Top(const YAML::Node& n, Config* out, Raw* raw);
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  using EntryFn = std::function<void(const std::string&, const YAML::Node&)>;
  // Calls fn for each key of the mapping `n` named `where`; unknown,
  // unsupported and repeated keys are errors. False when `n` is no mapping.
  bool Entries(const YAML::Node& n, std::string_view where, const std::set<std::string_view>& known,
               const EntryFn& fn);
  void Text(const YAML::Node& n, std::string* out);
  void Texts(const YAML::Node& n, std::vector<std::string>* out);
  void Bool(const YAML::Node& n, bool* out);
  // `lines`, when given, gets the line of each pair.
  void Pairs(const YAML::Node& n, std::string_view where,
             std::vector<std::pair<std::string, std::string>>* out, std::vector<int>* lines = nullptr);
  void Error(const YAML::Node& n, std::string text) {
    errors_.push_back(absl::StrFormat("line %d: %s", n.Mark().line + 1, text));
  }
  static std::string_view Kind(const YAML::Node& n) { return n.IsSequence() ? "!!seq" : "!!map"; }

  std::vector<std::string> errors_;
};

// The result says only that the node was a mapping. It is true even when keys inside were refused,
// so success must be read from errors(), not from here.
bool Decoder::Entries(const YAML::Node& n, std::string_view where,
                      const std::set<std::string_view>& known, const EntryFn& fn) {
  // No error is recorded for a section without a value: a bare "tls_server_config:" reads as if
  // the key were left out.
  if (n.IsNull()) return false;
  if (!n.IsMap()) {
    Error(n, absl::StrFormat("cannot unmarshal %s into %s",
                             n.IsScalar() ? "!!str `" + n.Scalar() + "`" : std::string(Kind(n)), where));
    return false;
  }
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) {
      Error(key, absl::StrFormat("cannot unmarshal %s into a key of %s", Kind(key), where));
      continue;
    }
    const std::string& name = key.Scalar();
    // Names are recorded before they are looked up in known, so fn runs at most once per name,
    // with the first value, and a later duplicate cannot override it. A misspelt key written twice
    // gives two errors: "not found" for the first, "already set" for the second.
    if (!seen.insert(name).second) {
      Error(key, absl::StrFormat("key %s already set in %s", name, where));
      continue;
    }
    if (known.count(name) == 0) {
      bool unsupported = false;
      // The list only chooses the wording; the key is refused either way. Under tls_server_config,
      // "cert" is reported as not supported, while "crt_file" is reported as not found.
      for (std::string_view u : kUnsupported) unsupported |= (u == name);
      Error(key, unsupported ? absl::StrFormat("field %s of %s is not supported", name, where)
                             : absl::StrFormat("field %s not found in %s", name, where));
      continue;
    }
    fn(name, value);
  }
  return true;
}

// A null gives empty text, so "cert_file:" with no value is the same as no cert_file to the checks
// that follow. Numbers and booleans are scalars too and are taken as they are spelt.
void Decoder::Text(const YAML::Node& n, std::string* out) {
  if (n.IsNull()) {
    out->clear();
  } else if (n.IsScalar()) {
    *out = n.Scalar();
  } else {
    Error(n, absl::StrFormat("cannot unmarshal %s into string", Kind(n)));
  }
}

// A null list is an empty one. A null element becomes an empty string and stays in the list, so
// CheckTls later refuses it as an unknown cipher or curve.
void Decoder::Texts(const YAML::Node& n, std::vector<std::string>* out) {
  out->clear();
  if (n.IsNull()) return;
  if (!n.IsSequence()) {
    Error(n, absl::StrFormat("cannot unmarshal %s into []string",
                             n.IsScalar() ? "!!str `" + n.Scalar() + "`" : std::string(Kind(n))));
    return;
  }
  for (const YAML::Node& element : n) {
    std::string text;
    Text(element, &text);
    out->push_back(std::move(text));
  }
}

// On failure the output is left alone and an error recorded, so the caller's default survives.
// yaml-cpp also reads words such as "yes" and "off" as booleans.
void Decoder::Bool(const YAML::Node& n, bool* out) {
  bool value = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, value)) {
    Error(n, absl::StrFormat("cannot unmarshal %s into bool",
                             n.IsScalar() ? "!!str `" + n.Scalar() + "`" : std::string(Kind(n))));
    return;
  }
  *out = value;
}

// Unlike Entries, this accepts any scalar key, because the keys are the operator's own data.
// Judging them is left to CheckHeaders and CheckUsers. Pairs keep the order of the file, and a
// repeated name is an error.
void Decoder::Pairs(const YAML::Node& n, std::string_view where,
                    std::vector<std::pair<std::string, std::string>>* out, std::vector<int>* lines) {
  if (n.IsNull()) return;
  if (!n.IsMap()) {
    Error(n, absl::StrFormat("cannot unmarshal %s into %s",
                             n.IsScalar() ? "!!str `" + n.Scalar() + "`" : std::string(Kind(n)), where));
    return;
  }
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    std::string name, value;
    if (!key.IsScalar()) {
      Error(key, absl::StrFormat("cannot unmarshal %s into a key of %s", Kind(key), where));
      continue;
    }
    name = key.Scalar();
    if (!seen.insert(name).second) {
      Error(key, absl::StrFormat("key %s already set in %s", name, where));
      continue;
    }
    Text(it->second, &value);
    out->emplace_back(std::move(name), std::move(value));
    // Added in the same step as the pair, so lines[i] belongs to out[i]; keys skipped above add to
    // neither.
    if (lines != nullptr) lines->push_back(key.Mark().line + 1);
  }
}

// Each level hands Entries its set of known keys and a callback that stores the values. Refused
// keys never reach the callback, so the chains of ifs need no final else. A new key needs both a
// place in the set and a branch: with the first alone it would be accepted and ignored without a
// word.
void Decoder::Top(const YAML::Node& n, Config* out, Raw* raw) {
  Entries(n, "web config", {"tls_server_config", "http_server_config", "basic_auth_users"},
          [&](const std::string& key, const YAML::Node& v) {
            if (key == "tls_server_config") {
              // The result is kept here, unlike for the other sections, because Parse must tell a
              // section with content from an absent or null one.
              raw->tls_given = Entries(
                  v, key,
                  {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
                   "max_version", "cipher_suites", "prefer_server_cipher_suites", "curve_preferences"},
                  [&](const std::string& k, const YAML::Node& value) {
                    if (k == "cert_file") Text(value, &raw->cert_file);
                    if (k == "key_file") Text(value, &raw->key_file);
                    if (k == "client_auth_type") Text(value, &raw->client_auth_type);
                    if (k == "client_ca_file") Text(value, &raw->client_ca_file);
                    if (k == "min_version") Text(value, &raw->min_version);
                    if (k == "max_version") Text(value, &raw->max_version);
                    if (k == "cipher_suites") Texts(value, &raw->cipher_suites);
                    if (k == "curve_preferences") Texts(value, &raw->curve_preferences);
                    if (k == "prefer_server_cipher_suites") Bool(value, &raw->prefer_server_cipher_suites);
                  });
            } else if (key == "http_server_config") {
              Entries(v, key, {"headers", "http2"}, [&](const std::string& k, const YAML::Node& value) {
                // http2 is accepted for compatibility: this server speaks
                // HTTP/1.1 only, whatever it says.
                if (k == "headers") Pairs(value, "headers", &out->headers);
              });
            } else if (key == "basic_auth_users") {
              Pairs(v, key, &out->basic_auth_users, &raw->user_lines);
            }
          });
}

// An absent setting gives the fallback, which lets one function serve both ends of the range. The
// OpenSSL constants grow with the version, so callers can compare the results with <.
absl::StatusOr<int> TlsVersion(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  if (text == "TLS10") return TLS1_VERSION;
  if (text == "TLS11") return TLS1_1_VERSION;
  if (text == "TLS12") return TLS1_2_VERSION;
  if (text == "TLS13") return TLS1_3_VERSION;
  return absl::InvalidArgumentError(absl::StrFormat("unknown TLS version: %s", text));
}

// Names match exactly, and an absent setting means the same as NoClientCert.
absl::StatusOr<ClientAuth> ParseClientAuth(std::string_view text) {
  // Hides the outer Name within this function only.
  struct Name {
    std::string_view text;
    ClientAuth value;
  };
  static constexpr Name kNames[] = {
      {"", ClientAuth::kNoClientCert},
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  for (const Name& n : kNames) {
    if (n.text == text) return n.value;
  }
  return absl::InvalidArgumentError(absl::StrFormat("invalid client_auth_type %s", text));
}

// Relative paths are taken from dir: "tls.crt" with dir "/etc/web" becomes "/etc/web/tls.crt". An
// empty path must stay empty, since CheckTls tests client_ca_file for emptiness after this call.
std::string Resolve(std::string_view dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return absl::StrFormat("%s/%s", dir, path);
}

// Turns the raw TLS text into a checked configuration and stops at the first mistake, unlike the
// decoder. It works on settings alone and opens none of the files it names.
absl::StatusOr<TlsServerConfig> CheckTls(const Raw& raw, std::string_view dir) {
  TlsServerConfig tls;
  auto fail = [](std::string_view what) {
    return absl::InvalidArgumentError(absl::StrFormat("tls_server_config: %s", what));
  };
  if (raw.cert_file.empty()) return fail("missing cert_file");
  if (raw.key_file.empty()) return fail("missing key_file");
  tls.cert_file = Resolve(dir, raw.cert_file);
  tls.key_file = Resolve(dir, raw.key_file);
  tls.client_ca_file = Resolve(dir, raw.client_ca_file);
  absl::StatusOr<ClientAuth> auth = ParseClientAuth(raw.client_auth_type);
  if (!auth.ok()) return fail(std::string(auth.status().message()));
  tls.client_auth = *auth;
  // Naming a CA suggests that clients are to be verified, which this mode does not do. An absent
  // client_auth_type lands here too, as it parses to kNoClientCert.
  if (tls.client_auth == ClientAuth::kNoClientCert && !tls.client_ca_file.empty()) {
    return fail("client_ca_file is set but client_auth_type is NoClientCert");
  }
  // Verifying a certificate needs a CA to verify it against. The other two modes that ask for a
  // certificate pass with or without a CA file.
  if ((tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
       tls.client_auth == ClientAuth::kRequireAndVerifyClientCert) &&
      tls.client_ca_file.empty()) {
    return fail(absl::StrFormat("client_auth_type %s needs client_ca_file", raw.client_auth_type));
  }
  absl::StatusOr<int> min = TlsVersion(raw.min_version, TLS1_2_VERSION);
  if (!min.ok()) return fail(absl::StrFormat("min_version: %s", min.status().message()));
  // 0 stands for no upper limit, so the range test below must skip it.
  absl::StatusOr<int> max = TlsVersion(raw.max_version, 0);
  if (!max.ok()) return fail(absl::StrFormat("max_version: %s", max.status().message()));
  // The lower end may be the default: max_version TLS11 with no min_version fails here, because
  // the minimum is then TLS 1.2.
  if (*max != 0 && *max < *min) return fail("max_version is below min_version");
  tls.min_version = *min;
  tls.max_version = *max;
  for (const std::string& suite : raw.cipher_suites) {
    const Name* found = nullptr;
    for (const Name& n : kCipherSuites) {
      if (n.go == suite) found = &n;
    }
    if (found == nullptr) return fail(absl::StrFormat("unknown cipher: %s", suite));
    // A TLS 1.3 suite passes the lookup but adds nothing, so a list of only such suites leaves
    // tls.cipher_suites empty. The block after the loop depends on this.
    if (!found->openssl.empty()) tls.cipher_suites.emplace_back(found->openssl);
  }
  // Only TLS 1.3 suites named: TLS 1.2 has none left, so it is off.
  if (!raw.cipher_suites.empty() && tls.cipher_suites.empty()) {
    // With only TLS_AES_128_GCM_SHA256 named and max_version TLS12, raising the minimum to TLS 1.3
    // would put it above the maximum and leave no version to offer.
    if (tls.max_version != 0 && tls.max_version < TLS1_3_VERSION) {
      return fail("cipher_suites names no suite for TLS 1.2 and below, the versions max_version allows");
    }
    // An empty tls.cipher_suites looks the same as no cipher_suites key at all, so the raised
    // minimum is what carries the operator's choice onward.
    tls.min_version = TLS1_3_VERSION;
  }
  for (const std::string& curve : raw.curve_preferences) {
    const Name* found = nullptr;
    for (const Name& n : kCurves) {
      if (n.go == curve) found = &n;
    }
    if (found == nullptr) return fail(absl::StrFormat("unknown curve: %s", curve));
    // The order of the file is kept, as it states a preference.
    tls.curve_preferences.emplace_back(found->openssl);
  }
  tls.prefer_server_cipher_suites = raw.prefer_server_cipher_suites;
  return tls;
}

absl::Status CheckHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    const HeaderRule* rule = nullptr;
    for (const HeaderRule& r : kHeaders) {
      if (r.name == name) rule = &r;
    }
    if (rule == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrFormat("http_server_config: header %s can not be configured", name));
    }
    // A CR or LF would end the header line early and let the rest of the value pass for another
    // header. This runs before the value list, since headers that take any value need it as well.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return absl::InvalidArgumentError(
          absl::StrFormat("http_server_config: header %s: value holds a line break", name));
    }
    bool allowed = rule->values.empty();
    for (std::string_view v : rule->values) allowed |= (v == value);
    if (!allowed) {
      return absl::InvalidArgumentError(
          absl::StrFormat("http_server_config: header %s: invalid value %s, expected one of: %s",
                          name, value, absl::StrJoin(std::vector<std::string>(rule->values.begin(), rule->values.end()), ", ")));
    }
  }
  return absl::OkStatus();
}

// Returns the first mistake found. Duplicate names need no test here, because Pairs has already
// reported them as errors.
absl::Status CheckUsers(const std::vector<std::pair<std::string, std::string>>& users,
                        const std::vector<int>& lines) {
  for (size_t i = 0; i < users.size(); ++i) {
    const auto& [user, hash] = users[i];
    // Basic credentials are split at their first colon, as Examine does, so a user name holding
    // one could never match.
    if (user.empty() || user.find(':') != std::string::npos) {
      return absl::InvalidArgumentError(
          absl::StrFormat("basic_auth_users: user name \"%s\": empty or holds a colon", user));
    }
    // This also catches a user without a value: Text made the hash empty, and BcryptCost gives -1
    // for anything that is not 60 characters long.
    if (internal::BcryptCost(hash) < 0) {
      return absl::InvalidArgumentError(
          absl::StrFormat("basic_auth_users: user \"%s\": not a bcrypt hash", user));
    }
    // Kept apart from the test above so that a well-formed but costly hash gets its own message:
    // 14 passes, 15 is refused.
    if (const int cost = internal::BcryptCost(hash); cost > internal::kMaxBcryptCost) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "basic_auth_users: line %d: user \"%s\": bcrypt cost %d is above %d, the highest this server accepts",
          i < lines.size() ? lines[i] : 0, user, cost, internal::kMaxBcryptCost));
    }
  }
  return absl::OkStatus();
}

// The decoder never sees a document that fails to parse, so this gives such failures the same
// 1-based line numbers that Decoder::Error uses.
absl::Status SyntaxError(const YAML::Exception& e) {
  // An exception without a position has no line to report.
  if (e.mark.is_null()) return absl::InvalidArgumentError(absl::StrFormat("yaml: %s", e.msg));
  return absl::InvalidArgumentError(absl::StrFormat("yaml: line %d: %s", e.mark.line + 1, e.msg));
}

}  // namespace

// Works in stages: load the YAML, decode it, then check TLS, headers and users. Exceptions from
// yaml-cpp are turned into a status here, and a Config is returned only when every stage passed.
absl::StatusOr<Config> Parse(std::string_view yaml_text, std::string_view dir) {
  Config config;
  Raw raw;
  Decoder decoder;
  try {
    YAML::Node root = YAML::Load(std::string(yaml_text));
    // A file emptied by mistake ("", "~", "{}") would otherwise read as no
    // users and no TLS: everything open.
    if (root.IsNull() || (root.IsMap() && root.size() == 0)) {
      return absl::InvalidArgumentError(
          "the document is empty (null or {}): it would turn authentication off; a file without users "
          "names at least one other setting");
    }
    // A root that is a plain scalar or a list is not caught above; Entries reports it as a
    // decoding error.
    decoder.Top(root, &config, &raw);
    if (root.IsMap()) {
      for (auto it = root.begin(); it != root.end(); ++it) {
        // Pairs returns without an error on a null value, leaving the same empty list as an absent
        // key. This second look at the root tells the two apart.
        if (it->first.IsScalar() && it->first.Scalar() == "basic_auth_users" && it->second.IsNull()) {
          raw.null_users_line = it->first.Mark().line + 1;
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return SyntaxError(e);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrFormat("yaml: %s", e.what()));
  }
  // Must come before the checks below: after a decoding error the fields may hold defaults or
  // empty text, and a check on those would report a misleading mistake.
  if (!decoder.errors().empty()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("yaml: unmarshal errors:\n  %s", absl::StrJoin(decoder.errors(), "\n  ")));
  }
  // As the exporters decide: without a certificate, key or client policy the
  // server speaks plain HTTP, even when other TLS keys are set.
  if (raw.tls_given && !(raw.cert_file.empty() && raw.key_file.empty() &&
                         raw.client_ca_file.empty() && raw.client_auth_type.empty())) {
    // Reached when any one of the four is set, so a client_auth_type alone fails with "missing
    // cert_file" instead of falling back to plain HTTP.
    absl::StatusOr<TlsServerConfig> tls = CheckTls(raw, dir);
    if (!tls.ok()) return tls.status();
    config.tls = *std::move(tls);
  }
  // "basic_auth_users:" cut off after the key, or left empty: surely not
  // meant as "no users".
  if (raw.null_users_line > 0) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "basic_auth_users: line %d: the key has no value; name the users, or leave the key out to serve "
        "without authentication",
        raw.null_users_line));
  }
  if (absl::Status s = CheckHeaders(config.headers); !s.ok()) return s;
  if (absl::Status s = CheckUsers(config.basic_auth_users, raw.user_lines); !s.ok()) return s;
  return config;
}

}  // namespace webconfig
