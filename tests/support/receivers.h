#ifndef PROMSPECT_TESTS_SUPPORT_RECEIVERS_H_
#define PROMSPECT_TESTS_SUPPORT_RECEIVERS_H_

// The far ends of delivery on 127.0.0.1: a real SMTP server (aiosmtpd, with
// STARTTLS and AUTH when asked) whose messages are read back with Python's
// email package, and a webhook receiver that keeps what was POSTed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "support/process.h"

namespace support {

// The account the SMTP server accepts when it requires AUTH.
inline constexpr char kSmtpUser[] = "promspect";
inline constexpr char kSmtpPassword[] = "s3cret-Pw";

// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl command in `dir`.
struct Certificate {
  std::filesystem::path cert, key;
};
Certificate MakeCertificate(const std::filesystem::path& dir);

// tests/support/smtp_server.py on a port the OS chose; messages are stored
// as <dir>/mail/<n>.eml, numbered in the order they were accepted. With
// `tls` STARTTLS is offered and required; with `auth` AUTH is required for
// kSmtpUser / kSmtpPassword; with `refuse` every message is answered with
// that reply ("554 5.7.1 ...") and none is stored. Stopped by the
// destructor.
class SmtpServer {
 public:
  SmtpServer(const std::filesystem::path& dir, const Certificate* tls, bool auth, const std::string& refuse = "");
  int port() const { return port_; }
  // Every stored message, in the order they were accepted.
  std::vector<std::filesystem::path> messages() const;

 private:
  std::filesystem::path dir_;
  std::optional<Process> process_;
  int port_ = 0;
};

// Parses `message` with tests/support/parse_mail.py as a mail client would,
// saving its parts into `out` (created; attachments by their file names,
// body.html, body.txt); returns the parser's listing ("subject ...",
// "to ...", one "part <type> <name or ->" line per part). Fails the test
// when the message is not well-formed MIME.
std::string ParseMail(const std::filesystem::path& message, const std::filesystem::path& out);

// A webhook receiver on 127.0.0.1 that answers each POST with the next
// status of its script (200 once the script is used up) and keeps the
// bodies, and each request's Authorization header, in the order they came.
// With `tls` it speaks HTTPS with that certificate.
class WebhookReceiver {
 public:
  explicit WebhookReceiver(std::vector<int> statuses, const Certificate* tls = nullptr);
  ~WebhookReceiver();
  std::string url(std::string_view path = "/hook/SECRET-TOKEN") const;
  std::vector<std::string> bodies() const;
  // "" for a request without one.
  std::vector<std::string> authorizations() const;

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  size_t next_ = 0;
  std::vector<std::string> bodies_;
  std::vector<std::string> authorizations_;
  bool tls_ = false;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_RECEIVERS_H_
