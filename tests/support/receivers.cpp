/*
 * Provides local mail and webhook endpoints for delivery tests, and reads back what reached them.
 * The SMTP side is a Python child process: the constructor learns its port from the first line the
 * script prints, and accepted messages are later found as files on disk. The webhook side runs
 * inside the test process, where a server thread appends to vectors that the accessors copy under
 * the same mutex. Certificates and mail parsing go through short-lived child processes whose exit
 * status is checked with gtest macros.
 */
#include "support/receivers.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <openssl/ssl.h>
#include <utility>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "support/files.h"

namespace support {
namespace {

namespace fs = std::filesystem;

// Debian's interpreter, which has python3-aiosmtpd.
constexpr char kPython[] = "/usr/bin/python3";

std::string Script(std::string_view name) {
  return absl::StrCat(std::getenv("PROMSPECT_SOURCE_DIR"), "/tests/support/", std::string(name));
}

// Returns void because a fatal gtest assertion requires it. The assertion leaves only this
// function, so MakeCertificate still returns its two paths after a failed command.
void Run(std::vector<std::string> argv, const fs::path& log) {
  Process::Options options;
  options.argv = std::move(argv);
  // With log_path empty, standard error lands in this file too, so the failure message below shows
  // what the command complained about.
  options.output_path = log.string();
  Process p(options);
  std::optional<int> status = p.Wait(absl::Seconds(60));
  ASSERT_EQ(status, 0) << ReadFile(log);
}

}  // namespace

Certificate MakeCertificate(const fs::path& dir) {
  Certificate c{dir / "cert.pem", dir / "key.pem"};
  // -nodes leaves the key unencrypted, so a server can load it without a passphrase. The IP entry
  // in subjectAltName matters because url() addresses the receiver as 127.0.0.1.
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key.string(), "-out",
       c.cert.string(), "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
      dir / "openssl.log");
  return c;
}

SmtpServer::SmtpServer(const fs::path& dir, const Certificate* tls, bool auth, const std::string& refuse)
    : dir_(dir / (refuse.empty() ? "mail" : "refused")) {
  fs::create_directory(dir_);
  std::vector<std::string> argv = {kPython, Script("smtp_server.py"), "--dir", dir_.string()};
  if (tls != nullptr) argv.insert(argv.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
  if (auth) argv.insert(argv.end(), {"--user", kSmtpUser, "--password", kSmtpPassword});
  if (!refuse.empty()) argv.insert(argv.end(), {"--refuse", refuse});
  Process::Options options;
  options.argv = argv;
  options.pipe_output = true;
  options.log_path = (dir / (refuse.empty() ? "smtp.log" : "smtp-refused.log")).string();
  // Standard output is a pipe so that ReadLine can hold the constructor until the script has
  // reported its port.
  process_.emplace(options);
  const std::string line = process_->ReadLine();
  EXPECT_TRUE(line.starts_with("port ")) << line << ReadFile(dir / "smtp.log");
  // The prefix "port " is five characters long: "port 2525" gives 2525, and a line with nothing
  // after the prefix gives 0.
  port_ = line.size() > 5 ? std::atoi(line.c_str() + 5) : 0;
}

std::vector<fs::path> SmtpServer::messages() const {
  std::vector<std::pair<int, fs::path>> numbered;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".eml") numbered.emplace_back(std::atoi(e.path().stem().c_str()), e.path());
  }
  // Directory iteration has no fixed order, and sorting by name would put 10.eml before 2.eml,
  // hence the numeric key.
  std::sort(numbered.begin(), numbered.end());
  std::vector<fs::path> out;
  for (auto& [n, path] : numbered) out.push_back(std::move(path));
  return out;
}

std::string ParseMail(const fs::path& message, const fs::path& out) {
  fs::create_directories(out);
  Process::Options options;
  options.argv = {kPython, Script("parse_mail.py"), message.string(), out.string()};
  options.output_path = (out / "listing.txt").string();
  Process parse(options);
  EXPECT_EQ(parse.Wait(absl::Seconds(30)), 0) << parse.Output();
  return parse.Output();
}

WebhookReceiver::WebhookReceiver(std::vector<int> statuses, const Certificate* tls)
    : statuses_(std::move(statuses)), tls_(tls != nullptr) {
  http::TlsContexts contexts;
  if (tls != nullptr) {
    std::signal(SIGPIPE, SIG_IGN);  // TLS writes to a peer that left
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), tls->cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), tls->key.c_str(), SSL_FILETYPE_PEM), 1);
    // The lambda holds a share of the context, which keeps it alive after this block ends.
    contexts = [ctx] { return ctx; };
  }
  auto server = http::Server::Listen("127.0.0.1:0", [this](const http::Request& r, http::Response& w) {
    int status = 200;
    {
      // Recording the request and taking its status happen under one lock, so the nth body
      // recorded gets the nth status. With statuses {500, 429}, the first two requests get those
      // and the third gets 200.
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(r.body);
      const std::string* auth = r.Header("Authorization");
      authorizations_.push_back(auth != nullptr ? *auth : "");
      if (next_ < statuses_.size()) status = statuses_[next_++];
    }
    if (status != 200) {
      http::Error(w, "no", status);
    } else {
      w.Write("ok");
    }
  }, contexts);
  server_ = *std::move(server);
  // Started last, since the thread goes through server_, which must be set by then.
  thread_ = std::thread([this] { server_->Serve(); });
}

WebhookReceiver::~WebhookReceiver() {
  // Shutdown comes before join, which waits for Serve to return. Once joined, the thread no longer
  // uses the members about to be destroyed.
  server_->Shutdown();
  thread_.join();
}

std::string WebhookReceiver::url(std::string_view path) const {
  return absl::StrCat(tls_ ? "https" : "http", "://127.0.0.1:", server_->port(), std::string(path));
}

std::vector<std::string> WebhookReceiver::authorizations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authorizations_;
}

std::vector<std::string> WebhookReceiver::bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

}  // namespace support
