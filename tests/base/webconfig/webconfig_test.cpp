// The web configuration file: strict parsing, basic authentication and
// reading the file again when it changes.

#include "base/webconfig/webconfig.h"


#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <crypt.h>
#include <openssl/ssl.h>

#include "absl/strings/escaping.h"
#include "base/log/log.h"
#include "base/webconfig/internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/bcrypt.h"
#include "support/files.h"
#include "support/process.h"

namespace webconfig {
namespace {

using ::support::Bcrypt;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Parse, FullFile) {
  const std::string hash = Bcrypt("pw");
  absl::StatusOr<Config> c = Parse(
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: /abs/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.crt\n"
      "  min_version: TLS13\n"
      "http_server_config:\n"
      "  http2: false\n"
      "  headers:\n"
      "    X-Frame-Options: deny\n"
      "    Strict-Transport-Security: max-age=31536000\n"
      "basic_auth_users:\n"
      "  ops: " + hash + "\n"
      "  ro: " + hash + "\n",
      "/etc/promspect");
  ASSERT_TRUE(c.ok()) << c.status();
  Config want;
  want.tls = TlsServerConfig{"/etc/promspect/server.crt", "/abs/server.key", "/etc/promspect/ca.crt",
                             ClientAuth::kRequireAndVerifyClientCert, TLS1_3_VERSION, 0};
  want.basic_auth_users = {{"ops", hash}, {"ro", hash}};
  want.headers = {{"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=31536000"}};
  EXPECT_EQ(*c, want);
}

TEST(Parse, WhenTlsIsOn) {
  struct Case {
    std::string text;
    bool tls;
    int min_version;
  };
  const Case kCases[] = {
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n", false, 0},
      {"tls_server_config:\n", false, 0},
      // As the exporters read it: a version alone does not turn TLS on.
      {"tls_server_config:\n  min_version: TLS13\n", false, 0},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n", true, TLS1_2_VERSION},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS10\n", true, TLS1_VERSION},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<Config> got = Parse(c.text, "");
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ(got->tls.has_value(), c.tls);
    if (c.tls) {
      EXPECT_EQ(got->tls->min_version, c.min_version);
    }
  }
}

// Go's names in the file, OpenSSL's in the settings.
TEST(Parse, CipherSuitesAndCurves) {
  struct Case {
    std::string keys;
    std::vector<std::string> suites;
    bool prefer_server;
    std::vector<std::string> curves;
    int min_version;
  };
  const Case kCases[] = {
      {"", {}, true, {}, TLS1_2_VERSION},
      {"  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]\n"
       "  prefer_server_cipher_suites: false\n  curve_preferences: [X25519, CurveP384]\n",
       {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       false,
       {"X25519", "P-384"},
       TLS1_2_VERSION},
      // TLS 1.3 suites are always on; naming only them leaves TLS 1.2 none.
      {"  cipher_suites: [TLS_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]\n",
       {"ECDHE-RSA-AES128-SHA"}, true, {}, TLS1_2_VERSION},
      {"  cipher_suites: [TLS_AES_256_GCM_SHA384]\n", {}, true, {}, TLS1_3_VERSION},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keys);
    absl::StatusOr<Config> got = Parse("tls_server_config:\n  cert_file: c\n  key_file: k\n" + c.keys, "");
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_TRUE(got->tls.has_value());
    EXPECT_EQ(got->tls->cipher_suites, c.suites);
    EXPECT_EQ(got->tls->prefer_server_cipher_suites, c.prefer_server);
    EXPECT_EQ(got->tls->curve_preferences, c.curves);
    EXPECT_EQ(got->tls->min_version, c.min_version);
  }
}

TEST(Parse, Errors) {
  const std::string hash = Bcrypt("pw");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case kCases[] = {
      {"tls_server_config:\n  cert_file: c\n  key_fil: k\n",
       "yaml: unmarshal errors:\n  line 3: field key_fil not found in tls_server_config"},
      {"basic_auth_user:\n  a: b\n", "yaml: unmarshal errors:\n  line 1: field basic_auth_user not found in web config"},
      {"http_server_config:\n  header:\n    X-Frame-Options: deny\n",
       "yaml: unmarshal errors:\n  line 2: field header not found in http_server_config"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_allowed_sans: [a]\n",
       "yaml: unmarshal errors:\n  line 4: field client_allowed_sans of tls_server_config is not supported"},
      // Suites without forward secrecy are not among the names the format knows.
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA]\n",
       "tls_server_config: unknown cipher: TLS_RSA_WITH_AES_128_CBC_SHA"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "tls_server_config: unknown cipher: ECDHE-RSA-AES128-GCM-SHA256"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `TLS_AES_128_GCM_SHA256` into []string"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  max_version: TLS12\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config: cipher_suites names no suite for TLS 1.2 and below"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  curve_preferences: [P-256]\n",
       "tls_server_config: unknown curve: P-256"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  prefer_server_cipher_suites: maybe\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `maybe` into bool"},
      {"rate_limit:\n  burst: 1\n", "yaml: unmarshal errors:\n  line 1: field rate_limit of web config is not supported"},
      {"tls_server_config:\n  cert_file: [a]\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"basic_auth_users:\n  a: x\n  a: y\n", "yaml: unmarshal errors:\n  line 3: key a already set in basic_auth_users"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into web config"},
      // An emptied or cut-off file would open the server to everyone.
      {"", "the document is empty (null or {}): it would turn authentication off"},
      {"# all users removed\n---\n", "the document is empty (null or {})"},
      {"~\n", "the document is empty (null or {})"},
      {"{}\n", "the document is empty (null or {})"},
      {"basic_auth_users:\n", "basic_auth_users: line 1: the key has no value; name the users, or leave the key out"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\nbasic_auth_users: ~\n",
       "basic_auth_users: line 4: the key has no value"},
      {"tls_server_config: [\n", "yaml: line "},
      {"tls_server_config:\n  key_file: k\n", "tls_server_config: missing cert_file"},
      {"tls_server_config:\n  cert_file: c\n", "tls_server_config: missing key_file"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: RequireClientCert\n",
       "tls_server_config: invalid client_auth_type RequireClientCert"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: ca\n",
       "tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS14\n",
       "tls_server_config: min_version: unknown TLS version: TLS14"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config: max_version is below min_version"},
      {"http_server_config:\n  headers:\n    X-Powered-By: me\n",
       "http_server_config: header X-Powered-By can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "http_server_config: header X-Frame-Options: invalid value allow, expected one of: deny, sameorigin"},
      {"basic_auth_users:\n  ops: secret\n", "basic_auth_users: user \"ops\": not a bcrypt hash"},
      // A hash cut short by a copy and paste.
      {"basic_auth_users:\n  ops: " + hash.substr(0, 59) + "\n", "basic_auth_users: user \"ops\": not a bcrypt hash"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "basic_auth_users: user name \"a:b\": empty or holds a colon"},
      // A cost whose every check would take seconds is refused, with its line.
      {"basic_auth_users:\n  ops: " + hash + "\n\n  slow: " + internal::DummyHash(15) + "\n",
       "basic_auth_users: line 4: user \"slow\": bcrypt cost 15 is above 14, the highest this server accepts"},
      {"basic_auth_users: {slow: " + internal::DummyHash(31) + "}\n",
       "basic_auth_users: line 1: user \"slow\": bcrypt cost 31 is above 14"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<Config> got = Parse(c.text, "");
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(std::string(got.status().message()), StartsWith(c.error));
  }
}

TEST(CheckPassword, Cases) {
  const std::string hash = Bcrypt("correct horse");
  ASSERT_EQ(internal::BcryptCost(hash), 5);
  struct Case {
    std::string password;
    std::string hash;
    bool match;
  };
  const Case kCases[] = {
      {"correct horse", hash, true},
      {"correct hors", hash, false},
      {"correct horse ", hash, false},
      {"", hash, false},
      // crypt stops at a NUL: the text before it must not pass for the whole.
      {std::string("correct horse\0x", 15), hash, false},
      {"correct horse", "", false},
      {"correct horse", "*0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.password + " / " + c.hash);
    EXPECT_EQ(CheckPassword(c.password, c.hash), c.match);
  }
}

// The stand-in hash takes no bcrypt run to make, but a check against it
// costs a full one: the library takes its setting as a real hash's.
TEST(DummyHash, IsUsableAndMatchesNothing) {
  for (int cost : {4, 5, 14}) {
    SCOPED_TRACE(cost);
    const std::string dummy = internal::DummyHash(cost);
    ASSERT_EQ(internal::BcryptCost(dummy), cost) << dummy;
    EXPECT_NE(internal::DummyHash(cost).substr(7, 22), dummy.substr(7, 22));  // a fresh salt each time
    if (cost > 5) continue;
    crypt_data data{};
    const char* out = crypt_rn("", dummy.c_str(), &data, sizeof data);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out).substr(0, 29), dummy.substr(0, 29));
    EXPECT_FALSE(CheckPassword("", dummy));
  }
}

std::string BasicHeader(const std::string& user_pass) {
  return "Basic " + absl::Base64Escape(user_pass);
}

class WatcherTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "web.yml").string(); }
  void Write(const std::string& text) { support::WriteFile(path(), text); }

  // The guarded handler's answer to a request with these headers.
  http::Response Serve(http::Handler& h, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.method = "GET";
    r.path = "/x";
    r.headers = std::move(headers);
    http::Response w;
    h(r, w);
    return w;
  }

  support::TempDir dir_{"webconfig"};
};

TEST_F(WatcherTest, BasicAuth) {
  Write("basic_auth_users:\n  ops: " + Bcrypt("s3cret") + "\n  admin: " + Bcrypt("other", 6) +
        "\nhttp_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n");
  absl::StatusOr<std::shared_ptr<Watcher>> w = Watcher::Open(path());
  ASSERT_TRUE(w.ok()) << w.status();
  EXPECT_FALSE((*w)->TlsAtStart());
  int served = 0;
  http::Handler h = (*w)->Protect([&](const http::Request&, http::Response& resp) {
    ++served;
    resp.Write("inner");
  });
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case kCases[] = {
      {"no credentials", {}, 401},
      {"wrong password", {{"Authorization", BasicHeader("ops:s3cre")}}, 401},
      {"unknown user", {{"Authorization", BasicHeader("nobody:s3cret")}}, 401},
      {"another user's password", {{"Authorization", BasicHeader("admin:s3cret")}}, 401},
      {"other scheme", {{"Authorization", "Bearer " + absl::Base64Escape("ops:s3cret")}}, 401},
      {"not base64", {{"Authorization", "Basic !!!"}}, 401},
      {"no colon", {{"Authorization", BasicHeader("ops")}}, 401},
      {"right password", {{"Authorization", BasicHeader("ops:s3cret")}}, 200},
      {"scheme in lower case", {{"authorization", "basic " + absl::Base64Escape("ops:s3cret")}}, 200},
      // The first success is cached; the cache must not answer for others.
      {"right password again", {{"Authorization", BasicHeader("ops:s3cret")}}, 200},
      {"wrong password after a cached success", {{"Authorization", BasicHeader("ops:s3cret!")}}, 401},
      {"second user", {{"Authorization", BasicHeader("admin:other")}}, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    served = 0;
    http::Response resp = Serve(h, c.headers);
    EXPECT_EQ(resp.status(), c.status);
    EXPECT_EQ(served, c.status == 200 ? 1 : 0);
    ASSERT_NE(resp.Header("X-Frame-Options"), nullptr);
    EXPECT_EQ(*resp.Header("X-Frame-Options"), "sameorigin");
    if (c.status == 401) {
      ASSERT_NE(resp.Header("WWW-Authenticate"), nullptr);
      EXPECT_THAT(*resp.Header("WWW-Authenticate"), StartsWith("Basic"));
      EXPECT_EQ(resp.body(), "Unauthorized\n");
    } else {
      EXPECT_EQ(resp.body(), "inner");
    }
  }
  // An unknown user is checked against a hash as costly as the costliest
  // user's, so that it takes as long as a known one.
  EXPECT_EQ(internal::BcryptCost((*w)->Current()->dummy_hash), 6);
}

TEST_F(WatcherTest, ReadsTheFileAgainWhenItChanges) {
  Write("basic_auth_users:\n  ops: " + Bcrypt("one") + "\n");
  std::vector<bool> auth;  // as told, under the Watcher's lock; read here between requests
  absl::StatusOr<std::shared_ptr<Watcher>> w = Watcher::Open(path(), [&](bool on) { auth.push_back(on); });
  ASSERT_TRUE(w.ok()) << w.status();
  http::Handler h = (*w)->Protect([](const http::Request&, http::Response&) {});
  auto as = [&](const std::string& password) {
    return Serve(h, {{"Authorization", BasicHeader("ops:" + password)}}).status();
  };
  // The status of a request right after a write, when it came soon enough
  // that the file could still be in the middle of being written.
  auto early = [&](absl::Time written, const std::function<int()>& request) -> std::optional<int> {
    int status = request();
    if (absl::Now() - written >= Watcher::kSettle) return std::nullopt;
    return status;
  };
  constexpr absl::Duration kWait = absl::Seconds(10);
  EXPECT_EQ(as("one"), 200);

  logging::Capture log;
  absl::Time written = absl::Now();
  Write("basic_auth_users:\n  ops: " + Bcrypt("two") + "\n");
  EXPECT_NE(early(written, [&] { return as("two"); }), 200);
  ASSERT_TRUE(support::WaitFor([&] { return as("two") == 200; }, kWait));
  EXPECT_EQ(as("one"), 401);

  // A broken change keeps what was in force and is logged once.
  Write("basic_auth_users:\n  ops: two\n");
  ASSERT_TRUE(support::WaitFor(
      [&] {
        as("two");  // the file is looked at as requests come
        return log.Text().find("Error reloading") != std::string::npos;
      },
      kWait));
  EXPECT_EQ(as("two"), 200);
  EXPECT_EQ(as("one"), 401);
  std::vector<std::string> errors;
  for (const std::string& m : log.Messages()) {
    if (m.find("Error reloading web config file") != std::string::npos) errors.push_back(m);
  }
  ASSERT_EQ(errors.size(), 1u) << log.Text();
  EXPECT_EQ(errors[0], "Error reloading web config file, keeping the previous settings: " + path() +
                           ": basic_auth_users: user \"ops\": not a bcrypt hash");

  // A file that goes away is a broken change too.
  std::filesystem::remove(path());
  EXPECT_EQ(as("two"), 200);
  EXPECT_THAT(log.Text(), HasSubstr("keeping the previous settings: open " + path() +
                                    ": no such file or directory"));

  // An emptied file, in the middle of a rewrite or not, turns nothing off:
  // it is logged and the users stay.
  written = absl::Now();
  Write("");
  EXPECT_EQ(early(written, [&] { return Serve(h, {}).status(); }).value_or(401), 401);
  ASSERT_TRUE(support::WaitFor(
      [&] {
        Serve(h, {});
        return log.Text().find(path() + ": the document is empty") != std::string::npos;
      },
      kWait));
  EXPECT_EQ(Serve(h, {}).status(), 401);
  EXPECT_EQ(as("two"), 200);
  EXPECT_THAT(log.Text(), Not(HasSubstr("Warning")));
  // A file that removes every user on purpose opens the server again, and
  // says so.
  Write("http_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n");
  ASSERT_TRUE(support::WaitFor([&] { return Serve(h, {}).status() == 200; }, kWait));
  EXPECT_THAT(log.Messages(), Contains("Warning: web config file " + path() +
                                       " turned off basic authentication: every request is now served without "
                                       "authentication"));
  // Told at the start, at each change that loaded, and off at the last.
  EXPECT_EQ(auth, (std::vector<bool>{true, true, false}));
}

// Requests on many threads while the file is rewritten in place under them,
// again and again: no request ever sees a half-written version.
TEST_F(WatcherTest, ConcurrentRequestsWhileTheFileChanges) {
  const std::string hash = Bcrypt("pw");
  const std::string versions[] = {
      "basic_auth_users:\n  ops: " + hash + "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n",
      "basic_auth_users:\n  ops: " + hash + "\nhttp_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n",
  };
  Write(versions[0]);
  absl::StatusOr<std::shared_ptr<Watcher>> w = Watcher::Open(path());
  ASSERT_TRUE(w.ok()) << w.status();
  http::Handler h = (*w)->Protect([](const http::Request&, http::Response&) {});
  logging::Capture log;  // half-written versions are logged
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        http::Response resp = Serve(h, {{"Authorization", BasicHeader("ops:pw")}});
        const std::string* frame = resp.Header("X-Frame-Options");
        if (resp.status() != 200 || frame == nullptr || (*frame != "deny" && *frame != "sameorigin")) ++bad;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !done; ++i) Write(versions[i % 2]);
  });
  for (std::thread& t : threads) t.join();
  done = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(WatcherTest, OpenNamesTheFileAndTheProblem) {
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    std::string error;
  };
  const Case kCases[] = {
      {"missing", "", "open " + path() + ": no such file or directory"},
      {"unknown key", "tls_server_confg:\n", path() + ": yaml: unmarshal errors:\n  line 1: field tls_server_confg"},
      {"missing certificate file",
       "tls_server_config:\n  cert_file: none.crt\n  key_file: none.key\n",
       "open " + (dir_.path() / "none.crt").string() + ": no such file or directory"},
      {"not a certificate", "tls_server_config:\n  cert_file: web.yml\n  key_file: web.yml\n",
       path() + ": tls_server_config: cert_file " + path() + ": "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    if (!c.text.empty()) Write(c.text);
    absl::StatusOr<std::shared_ptr<Watcher>> w = Watcher::Open(path());
    ASSERT_FALSE(w.ok());
    EXPECT_THAT(std::string(w.status().message()), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace webconfig
