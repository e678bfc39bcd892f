// The server behind a web configuration file, as an operator runs it: basic
// authentication, TLS with and without client certificates, extra headers,
// and the file read again when it changes.

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/bcrypt.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using ::support::Bcrypt;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Basic(const std::string& user_pass) {
  return "Authorization: Basic " + absl::Base64Escape(user_pass) + "\r\n";
}

// A test CA, a server certificate for 127.0.0.1 and localhost, a client
// certificate from the same CA and one from a CA nobody trusts, made once
// with the openssl command.
class Certificates {
 public:
  Certificates() {
    const std::string ec = "ec_paramgen_curve:prime256v1";
    support::WriteFile(dir_.path() / "server.ext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    support::WriteFile(dir_.path() / "client.ext", "extendedKeyUsage=clientAuth\n");
    for (const std::string ca : {"ca", "stranger-ca"}) {
      Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", ca + ".key", "-out", ca + ".crt",
           "-days", "2", "-subj", "/CN=" + ca});
    }
    struct Leaf {
      std::string name, ca, ext;
    };
    for (const Leaf& l : {Leaf{"server", "ca", "server.ext"}, Leaf{"client", "ca", "client.ext"},
                          Leaf{"stranger", "stranger-ca", "client.ext"}}) {
      Run({"req", "-new", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", l.name + ".key", "-out",
           l.name + ".csr", "-subj", "/CN=" + l.name});
      Run({"x509", "-req", "-in", l.name + ".csr", "-CA", l.ca + ".crt", "-CAkey", l.ca + ".key", "-CAcreateserial",
           "-out", l.name + ".crt", "-days", "2", "-extfile", l.ext});
    }
  }
  std::string operator()(const std::string& file) const { return (dir_.path() / file).string(); }
  bool ok() const { return ok_; }

 private:
  void Run(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    support::Process p({.argv = args, .workdir = dir_.path().string()});
    std::optional<int> code = p.Wait(absl::Seconds(30));
    ok_ = ok_ && code == 0;
  }

  support::TempDir dir_{"certs"};
  bool ok_ = true;
};

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

struct Client {
  std::string ca = {};  // trusted CA file; empty: the system's
  std::string cert = {}, key = {};
  std::string userpwd = {};
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET through libcurl, which speaks TLS.
Answer CurlGet(const std::string& url, const Client& c) {
  Answer a;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &a.headers);
  if (!c.ca.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, c.ca.c_str());
  if (!c.cert.empty()) curl_easy_setopt(h.get(), CURLOPT_SSLCERT, c.cert.c_str());
  if (!c.key.empty()) curl_easy_setopt(h.get(), CURLOPT_SSLKEY, c.key.c_str());
  if (!c.userpwd.empty()) curl_easy_setopt(h.get(), CURLOPT_USERPWD, c.userpwd.c_str());
  a.code = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

class SecuredServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    certs_ = new Certificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << "openssl could not make the test certificates"; }

  void WriteWebConfig(const std::string& text) { support::WriteFile(dir() / "config/web.yml", text); }
  // Copies a test certificate or key into config/, beside web.yml.
  void Install(const std::string& file) {
    std::filesystem::copy_file((*certs_)(file), dir() / "config" / file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Starts promspect with web_config_file set; the port, 0 if it failed.
  int Start() {
    support::WriteFile(dir() / "config/config.yaml", "web_config_file: config/web.yml\n");
    support::Process& p = service_.Start({"-port", "0"}, {"PROMETHEUS_URL=http://127.0.0.1:1"});
    const int port = support::WaitForListeningPort(p.pid());
    if (port == 0 || !p.WaitForLog("健康看板地址: ")) return 0;
    return port;
  }
  std::string Url(int port, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port) + "/reports/";
  }
  const std::filesystem::path& dir() const { return service_.dir(); }

  static Certificates* certs_;
  support::Service service_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

Certificates* SecuredServerTest::certs_ = nullptr;

TEST_F(SecuredServerTest, BasicAuthAndHeaders) {
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("s3cret") +
                 "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    int status;
  };
  const Case kCases[] = {
      {"no credentials", "/reports/", "", 401},
      {"wrong password", "/reports/", Basic("ops:s3cre"), 401},
      {"unknown user", "/reports/", Basic("root:s3cret"), 401},
      {"right password", "/reports/", Basic("ops:s3cret"), 200},
      {"right password, no such route", "/nothing-here", Basic("ops:s3cret"), 404},
      {"no credentials, no such route", "/nothing-here", "", 401},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    support::HttpAnswer a = support::Fetch(port, "GET", c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.Header("X-Frame-Options"), "deny") << a.raw;
    if (c.status == 401) {
      EXPECT_THAT(a.Header("WWW-Authenticate"), StartsWith("Basic"));
      EXPECT_EQ(a.body, "Unauthorized\n");
    } else {
      EXPECT_FALSE(a.Has("WWW-Authenticate"));
    }
  }
  // The routes behind the guard answer as they do without it.
  EXPECT_EQ(support::Fetch(port, "GET", "/nothing-here", Basic("ops:s3cret")).body, "404 page not found\n");
  EXPECT_TRUE(service_.StopCleanly());
}

TEST_F(SecuredServerTest, TlsOnly) {
  Install("server.crt");
  Install("server.key");
  // Paths in the file are taken against its own directory.
  WriteWebConfig("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  EXPECT_THAT(service_.Log(), HasSubstr("健康看板地址: https://localhost:0/status"));

  // Plain HTTP gets no answer at all.
  support::HttpAnswer plain = support::Fetch(port, "GET", "/reports/");
  EXPECT_EQ(plain.status, 0) << plain.raw;
  EXPECT_TRUE(service_.LogHas(0, "http: TLS handshake error from 127.0.0.1:"));

  struct Case {
    std::string name;
    std::string host;
    Client client;
    CURLcode code;
    long status;
  };
  const Case kCases[] = {
      {"trusting the CA", "127.0.0.1", {.ca = (*certs_)("ca.crt")}, CURLE_OK, 200},
      {"by name", "localhost", {.ca = (*certs_)("ca.crt")}, CURLE_OK, 200},
      {"trusting another CA", "127.0.0.1", {.ca = (*certs_)("stranger-ca.crt")}, CURLE_PEER_FAILED_VERIFICATION, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = CurlGet(Url(port, c.host), c.client);
    EXPECT_EQ(a.code, c.code) << curl_easy_strerror(a.code);
    EXPECT_EQ(a.status, c.status);
  }
  EXPECT_TRUE(service_.StopCleanly());
}

TEST_F(SecuredServerTest, ClientCertificates) {
  for (const std::string f : {"server.crt", "server.key", "ca.crt"}) Install(f);
  WriteWebConfig(
      "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  const std::string ca = (*certs_)("ca.crt");
  struct Case {
    std::string name;
    Client client;
    bool served;
  };
  const Case kCases[] = {
      {"no client certificate", {.ca = ca}, false},
      {"certificate from the client CA", {.ca = ca, .cert = (*certs_)("client.crt"), .key = (*certs_)("client.key")}, true},
      {"certificate from another CA", {.ca = ca, .cert = (*certs_)("stranger.crt"), .key = (*certs_)("stranger.key")}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t log_from = service_.Log().size();
    Answer a = CurlGet(Url(port), c.client);
    if (c.served) {
      EXPECT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
      EXPECT_EQ(a.status, 200);
    } else {
      EXPECT_NE(a.code, CURLE_OK);
      EXPECT_EQ(a.status, 0);
      EXPECT_TRUE(service_.LogHas(log_from, "http: TLS handshake error from 127.0.0.1:"));
    }
  }
  EXPECT_TRUE(service_.StopCleanly());
}

// A changed file counts once it has been left alone for a second (so that
// one rewritten in place is never read half-written): each change is
// awaited for up to kWait.
TEST_F(SecuredServerTest, ChangesArePickedUp) {
  constexpr absl::Duration kWait = absl::Seconds(15);
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("one") + "\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  auto status = [&](const std::string& password) {
    return support::Fetch(port, "GET", "/reports/", Basic("ops:" + password)).status;
  };
  EXPECT_EQ(status("one"), 200);

  // A new password and a new header count from then on.
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("two") +
                 "\nhttp_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n");
  ASSERT_TRUE(support::WaitFor([&] { return status("two") == 200; }, kWait)) << service_.Log();
  EXPECT_EQ(status("one"), 401);
  EXPECT_EQ(support::Fetch(port, "GET", "/reports/", Basic("ops:two")).Header("X-Content-Type-Options"), "nosniff");

  // A broken change: the settings before it stay, the error is logged once.
  const size_t log_from = service_.Log().size();
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("three") + "\n  bogus_key: [\n");
  const std::string error = "Error reloading web config file, keeping the previous settings: config/web.yml: yaml: line ";
  ASSERT_TRUE(support::WaitFor(
      [&] {
        status("two");
        return service_.Log().find(error, log_from) != std::string::npos;
      },
      kWait));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status("two"), 200);
    EXPECT_EQ(status("three"), 401);
  }
  const std::string log = service_.Log().substr(log_from);
  EXPECT_EQ(log.find("Error reloading"), log.rfind("Error reloading")) << log;
  EXPECT_TRUE(service_.Running());

  // TLS for a port that opened without it: the rest of the file counts, the
  // port keeps speaking plain HTTP until a restart, and the log says so.
  Install("server.crt");
  Install("server.key");
  WriteWebConfig("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\nbasic_auth_users:\n  ops: " +
                 Bcrypt("four") + "\n");
  ASSERT_TRUE(support::WaitFor([&] { return status("four") == 200; }, kWait)) << service_.Log();
  EXPECT_TRUE(service_.LogHas(
      0, "Reloaded web config file config/web.yml; it sets up TLS, but the port keeps serving plain HTTP until a restart"));
  EXPECT_NE(CurlGet(Url(port), {.ca = (*certs_)("ca.crt")}).code, CURLE_OK);
  EXPECT_TRUE(service_.StopCleanly());
}

// A port that opened with TLS keeps it: a file that drops tls_server_config
// keeps the TLS settings in force, and an emptied or removed file keeps the
// users as well.
TEST_F(SecuredServerTest, TlsAndUsersStayWhenTheFileDropsThem) {
  constexpr absl::Duration kWait = absl::Seconds(15);
  for (const std::string f : {"server.crt", "server.key", "ca.crt"}) Install(f);
  WriteWebConfig(
      "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
      "basic_auth_users:\n  ops: " + Bcrypt("one") + "\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  const Client with_cert = {.ca = (*certs_)("ca.crt"), .cert = (*certs_)("client.crt"), .key = (*certs_)("client.key")};
  auto tls_status = [&](const Client& c, const std::string& userpwd) {
    Client with_password = c;
    with_password.userpwd = userpwd;
    return CurlGet(Url(port), with_password).status;
  };
  ASSERT_EQ(tls_status(with_cert, "ops:one"), 200);

  // The file drops TLS and changes the password: the password counts, TLS
  // with its client certificates stays.
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("two") + "\n");
  ASSERT_TRUE(support::WaitFor([&] { return tls_status(with_cert, "ops:two") == 200; }, kWait)) << service_.Log();
  EXPECT_TRUE(service_.LogHas(0, "Reloaded web config file config/web.yml; it no longer sets up TLS, which stays on "
                                 "with the previous TLS settings until a restart"));
  EXPECT_EQ(support::Fetch(port, "GET", "/reports/", Basic("ops:two")).status, 0);
  EXPECT_EQ(tls_status({.ca = (*certs_)("ca.crt")}, "ops:two"), 0);  // no client certificate
  EXPECT_EQ(tls_status(with_cert, "ops:one"), 401);

  // Emptied, nulled, cut off, then removed: none turns authentication or
  // TLS off.
  struct Step {
    std::string name;
    std::string text;  // empty: the file is removed
    std::string logged;
  };
  const std::string kept = "Error reloading web config file, keeping the previous settings: ";
  const std::string empty = kept + "config/web.yml: the document is empty (null or {}): it would turn authentication off";
  const Step kSteps[] = {
      {"emptied", "\n# nothing here\n", empty},
      {"zero bytes", "-", empty},
      {"null", "~\n", empty},
      {"empty mapping", "{}\n", empty},
      {"cut off after the users key", "basic_auth_users:\n",
       kept + "config/web.yml: basic_auth_users: line 1: the key has no value"},
      {"removed", "", kept + "open config/web.yml: no such file or directory"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    const size_t log_from = service_.Log().size();
    if (step.text.empty()) {
      std::filesystem::remove(dir() / "config/web.yml");
    } else {
      WriteWebConfig(step.text == "-" ? "" : step.text);
    }
    ASSERT_TRUE(support::WaitFor(
        [&] {
          tls_status(with_cert, "");
          return service_.Log().find(step.logged, log_from) != std::string::npos;
        },
        kWait))
        << service_.Log().substr(log_from);
    EXPECT_EQ(tls_status(with_cert, ""), 401);
    EXPECT_EQ(tls_status(with_cert, "ops:two"), 200);
    EXPECT_EQ(tls_status({.ca = (*certs_)("ca.crt")}, "ops:two"), 0);
    EXPECT_EQ(support::Fetch(port, "GET", "/reports/").status, 0);
  }
  EXPECT_TRUE(service_.StopCleanly());
}

// Authentication turned off on purpose counts, but never silently: the log
// warns and /metrics shows it.
TEST_F(SecuredServerTest, AuthTurnedOffIsLoggedAndShown) {
  constexpr absl::Duration kWait = absl::Seconds(15);
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("one") + "\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  auto auth_gauge = [&](const std::string& headers) {
    const std::string body = support::Fetch(port, "GET", "/metrics", headers).body;
    const std::string name = "\npromspect_web_auth_enabled ";
    const size_t at = body.find(name);
    return at == std::string::npos ? std::string("absent") : body.substr(at + name.size(), 1);
  };
  EXPECT_EQ(auth_gauge(Basic("ops:one")), "1");
  EXPECT_EQ(support::Fetch(port, "GET", "/reports/").status, 401);

  WriteWebConfig("http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  ASSERT_TRUE(support::WaitFor([&] { return support::Fetch(port, "GET", "/reports/").status == 200; }, kWait))
      << service_.Log();
  EXPECT_TRUE(service_.LogHas(0, "Warning: web config file config/web.yml turned off basic authentication: every "
                                 "request is now served without authentication"));
  EXPECT_EQ(auth_gauge(""), "0");
  EXPECT_TRUE(service_.StopCleanly());
}

// A cost whose every check would take seconds is refused, at start-up and on
// a change, with the line of the user.
TEST_F(SecuredServerTest, ExpensiveHashesAreRefused) {
  // A well-formed cost-16 hash; made by hand, since making one takes seconds.
  const std::string slow = "$2b$16$" + std::string(53, 'a');
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("one") + "\n  slow: " + slow + "\n");
  support::WriteFile(dir() / "config/config.yaml", "web_config_file: config/web.yml\n");
  support::Process& p = service_.Start({"-port", "0"}, {"PROMETHEUS_URL="});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Log(), HasSubstr("Error setting up: loading web config file: config/web.yml: basic_auth_users: line 3: "
                                 "user \"slow\": bcrypt cost 16 is above 14, the highest this server accepts\n"));

  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("one") + "\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("two") + "\n  slow: " + slow + "\n");
  ASSERT_TRUE(support::WaitFor(
      [&] {
        support::Fetch(port, "GET", "/reports/");
        return service_.Log().find("bcrypt cost 16 is above 14") != std::string::npos;
      },
      absl::Seconds(15)))
      << service_.Log();
  EXPECT_EQ(support::Fetch(port, "GET", "/reports/", Basic("ops:one")).status, 200);
  EXPECT_EQ(support::Fetch(port, "GET", "/reports/", Basic("ops:two")).status, 401);
  EXPECT_TRUE(service_.StopCleanly());
}

// A flood of wrong passwords against a costly hash keeps the bcrypt slots
// busy for seconds; a user whose password verified before is served from
// the cache meanwhile, and a request without credentials is answered at once.
TEST_F(SecuredServerTest, WrongPasswordFloodDoesNotHoldUpVerifiedUsers) {
  // Cost 11 rather than the 12 of a real attack keeps the test short.
  WriteWebConfig("basic_auth_users:\n  ops: " + Bcrypt("right", 11) + "\n  viewer: " + Bcrypt("seen") + "\n");
  const int port = Start();
  ASSERT_NE(port, 0) << service_.Log();
  ASSERT_EQ(support::Fetch(port, "GET", "/reports/", Basic("viewer:seen")).status, 200);  // now cached

  constexpr int kFlood = 32;
  std::atomic<int> finished{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back([&, i] {
      support::Fetch(port, "GET", "/reports/", Basic("ops:wrong" + std::to_string(i)));
      ++finished;
    });
  }
  // Each wrong password costs a cost-11 check and only a few run at a time,
  // so the flood lasts seconds once its first answer is out; these requests
  // must not wait for the rest of it.
  ASSERT_TRUE(support::WaitFor([&] { return finished.load() > 0; }, absl::Seconds(60)));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(support::Fetch(port, "GET", "/reports/", Basic("viewer:seen")).status, 200);
    EXPECT_EQ(support::Fetch(port, "GET", "/reports/").status, 401);
  }
  const int done_meanwhile = finished.load();
  for (std::thread& t : flood) t.join();
  EXPECT_LT(done_meanwhile, kFlood / 2) << "the flood ended before the other requests were answered";
  EXPECT_TRUE(service_.StopCleanly());
}

// TLS 1.2 offers forward secrecy and authenticated encryption only, unless
// cipher_suites names others; curve_preferences limits the groups.
TEST_F(SecuredServerTest, Tls12Suites) {
  Install("server.crt");
  Install("server.key");
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  auto handshake = [&](int port, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-servername", "localhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Process p({.argv = argv});
    return p.Wait(absl::Seconds(30)) == 0;
  };
  struct Case {
    std::string keys;  // added to tls_server_config
    std::vector<std::string> client;
    bool agreed;
  };
  const Case kCases[] = {
      // No forward secrecy, or no AEAD: refused by default.
      {"", {"-tls1_2", "-cipher", "AES128-SHA"}, false},
      {"", {"-tls1_2", "-cipher", "AES128-SHA256"}, false},
      {"", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, false},
      {"", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false},
      {"", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
      {"", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {"", {"-tls1_3"}, true},
      // Named suites are exactly the ones offered.
      {"  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA]\n", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"},
       true},
      {"  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA]\n",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, false},
      // The certificate's key is on P-256, which TLS 1.2 clients must allow
      // for it; the key exchange takes the groups the file names.
      {"  curve_preferences: [CurveP384]\n", {"-tls1_2", "-curves", "P-256"}, false},
      {"  curve_preferences: [CurveP384]\n", {"-tls1_2", "-curves", "P-384:P-256"}, true},
      {"  curve_preferences: [CurveP384]\n", {"-tls1_3", "-curves", "X25519"}, false},
  };
  std::string keys = "<none yet>";
  int port = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keys + absl::StrJoin(c.client, " "));
    if (c.keys != keys) {
      keys = c.keys;
      WriteWebConfig(tls + c.keys);
      port = Start();
      ASSERT_NE(port, 0) << service_.Log();
    }
    EXPECT_EQ(handshake(port, c.client), c.agreed);
  }
  EXPECT_TRUE(service_.StopCleanly());
}

TEST_F(SecuredServerTest, BrokenFileAtStartUp) {
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    std::string line;
  };
  const Case kCases[] = {
      {"missing", "",
       "Error setting up: loading web config file: open config/web.yml: no such file or directory"},
      {"unknown key", "basic_auth_user:\n  ops: x\n",
       "Error setting up: loading web config file: config/web.yml: yaml: unmarshal errors:\n"
       "  line 1: field basic_auth_user not found in web config"},
      {"null document", "~\n",
       "Error setting up: loading web config file: config/web.yml: the document is empty (null or {}): it would "
       "turn authentication off; a file without users names at least one other setting"},
      {"bad client policy", "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Always\n",
       "Error setting up: loading web config file: config/web.yml: tls_server_config: invalid client_auth_type Always"},
      {"missing certificate", "tls_server_config:\n  cert_file: none.crt\n  key_file: none.key\n",
       "Error setting up: loading web config file: config/web.yml: tls_server_config: cert_file: "
       "open config/none.crt: no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir() / "config/web.yml");
    if (!c.text.empty()) WriteWebConfig(c.text);
    support::WriteFile(dir() / "config/config.yaml", "web_config_file: config/web.yml\n");
    support::Process& p = service_.Start({"-port", "0"}, {"PROMETHEUS_URL="});
    EXPECT_EQ(p.Wait(), 1);
    const std::string log = p.Log();
    // The fatal line is the last; the start-up lines after it never come.
    const size_t at = log.find("Error setting up: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at), c.line + "\n");
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Starting server")));
  }
}

}  // namespace
