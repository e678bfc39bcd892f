#ifndef PROMSPECT_DELIVERY_EMAIL_H_
#define PROMSPECT_DELIVERY_EMAIL_H_

// E-mail receivers: the message (an HTML summary with a plain-text
// alternative, and the report attached) and its sending over SMTP.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "config/config.h"
#include "delivery/delivery.h"

namespace delivery {

struct Attachment {
  std::string name;          // file name shown
  std::string content_type;  // "text/html; charset=utf-8", "application/pdf"
  std::string bytes;
};

// The summary for mail clients: inline styles only, no scripts, no external
// images; every value HTML-escaped. The incomplete checks come first, and
// each list of rows shows at most `max_rows` (see PlainSummary).
std::string EmailHTML(const Snapshot& s, const Changes& changes, const std::string& url,
                      int64_t max_rows = kDefaultMaxRows);

// The whole RFC 5322 message with CRLF line ends: headers (the subject
// encoded as UTF-8), multipart/alternative of text and HTML, and the
// attachments, everything base64-encoded.
std::string BuildMessage(const config::EmailConfig& mail, const std::string& subject, const std::string& text,
                         const std::string& html, const std::vector<Attachment>& attachments, absl::Time date);

// Sends `message` through `mail.smarthost`: implicit TLS on port 465,
// otherwise STARTTLS, required unless require_tls is false. The password is
// read from auth_password_file now. Errors name the reason ("connection:
// ...", "TLS: ...", "authentication: ...", "rejected: ...") and never the
// password.
absl::Status SendMail(const config::EmailConfig& mail, const std::string& message);

// The report at `html_path` printed by headless Chromium (`chromium`, a
// path or a name on PATH) without header and footer, within `limit`.
// Errors begin "PDF: " and say whether Chromium could not run, failed or
// took too long.
absl::StatusOr<std::string> RenderPDF(const std::string& chromium, const std::string& html_path,
                                      absl::Duration limit = absl::Seconds(60));

// "to a@x, b@y via host:port", for the log.
std::string DescribeMail(const config::EmailConfig& mail);

}  // namespace delivery

#endif  // PROMSPECT_DELIVERY_EMAIL_H_
