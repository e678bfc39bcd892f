#ifndef PROMSPECT_BASE_LOG_LOG_H_
#define PROMSPECT_BASE_LOG_LOG_H_

// The process log: every message is written whole, one at a time, to standard
// error behind the local date and time ("2026/05/01 13:04:05 "), with a
// newline appended unless the message already ends with one. Lines reach
// standard error in order within a few milliseconds, in batches; Fatal, exit
// and Flush write out whatever waits. Control characters other than newlines
// and tabs are written as escapes ("\r"); text from outside goes through
// textform::Inert first, which escapes line breaks too, since only the log's
// own multi-line messages may span lines.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"

namespace logging {

namespace internal {
// Writes the time prefix of now into `line` (replacing what it held) and
// returns its length.
size_t BeginLine(std::string& line);
// The calling thread's buffer for Print and Printf, already holding the time
// prefix of now; *prefix is its length. Line has storage of its own, so a
// message logged while a Line is being built leaves the Line's text alone.
std::string& StartLine(size_t* prefix);
// Writes control characters of `line` from `from` on, other than newlines
// and tabs, as escapes ("\r", "\x00").
void EscapeControls(std::string& line, size_t from);
// Hands the message in `line` (after its prefix) on to the log.
void FinishLine(std::string& line, size_t prefix);
}  // namespace internal

// How much the process logs, as -log.level says. Messages themselves carry
// no level: the few places that write many lines (the trace of each query
// and sample) ask Enabled first, and everything else is always written.
//   debug, info: everything (info is the default);
//   warn: without the per-query and per-sample trace;
//   error: as warn, and without the summaries that stand in for that trace.
enum class Level { kDebug, kInfo, kWarn, kError };

// The names the flag takes, in order: "debug", "info", "warn", "error".
std::string_view LevelName(Level level);
// The level of a name; false for any other text.
bool ParseLevel(std::string_view name, Level* level);
// Thread-safe; set once at start-up.
void SetLevel(Level level);
Level CurrentLevel();
// Whether lines of `level` are written: the level set is `level` or a more
// talkative one.
inline bool Enabled(Level level) { return CurrentLevel() <= level; }

// Thread-safe.
void Print(std::string_view message);

// Formats straight into the line, without a temporary message.
template <typename... Args>
void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  size_t prefix;
  std::string& line = internal::StartLine(&prefix);
  absl::StrAppendFormat(&line, format, args...);
  internal::FinishLine(line, prefix);
}

// One message built in place by appending to text(), for lines whose parts
// come from append functions rather than a format: it is logged, like Print,
// when the Line goes out of scope. Print and Printf may be called while a
// Line is being built; the first Line of a thread reuses a per-thread buffer,
// a Line nested in it has a buffer of its own.
class Line {
 public:
  Line();
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  std::string* text() { return text_; }

 private:
  std::string own_;     // used only when the thread's Line buffer is taken
  std::string* text_;   // the thread's Line buffer or own_
  size_t prefix_;
};

// Lines held back instead of written: while a Redirect on some thread points
// at it, every message that thread logs is kept here whole, with the time it
// was logged in front, until Write hands them all on to the log in one piece.
// Used by one thread at a time; moving it between threads is the caller's
// synchronisation.
class Held {
 public:
  bool empty() const { return text_.empty(); }

 private:
  friend void internal::FinishLine(std::string& line, size_t prefix);
  friend void Write(Held& held);
  std::string text_;  // whole lines, time prefix and newline included
  // Where each message starts and where its text after the prefix starts,
  // for a Capture.
  std::vector<std::pair<size_t, size_t>> starts_;
};

// While it lives, messages of the calling thread go to `held` (nullptr: to
// the log again); the previous target comes back when it is destroyed.
// Fatal always writes to the log.
class Redirect {
 public:
  explicit Redirect(Held* held);
  ~Redirect();
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  Held* previous_;
};

// Hands the held lines on to the log, in order and without another message
// among them, and empties `held`. Thread-safe for distinct Helds.
void Write(Held& held);

// Writes out every line that waits. For paths that end the process without
// running exit handlers (std::_Exit).
void Flush();

// Writes the message like Print, then ends the process with exit status 1
// without any further clean-up.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Fatal(absl::StrFormat(format, args...));
}

// The line as written for `message` at `when`, in the process's local zone.
std::string FormatLine(absl::Time when, std::string_view message);

// While a Capture lives, messages go to it instead of standard error (Fatal
// still exits). Captures nest: the newest one receives, and the one it
// interrupted receives again once it is gone. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The messages as passed in, without the time prefix and without the
  // newline that Print adds.
  std::vector<std::string> Messages() const;
  // Messages joined by newlines, one per line, for substring assertions.
  std::string Text() const;
  void Clear();

 private:
  std::vector<std::string> messages_;
  std::vector<std::string>* outer_ = nullptr;
};

}  // namespace logging

#endif  // PROMSPECT_BASE_LOG_LOG_H_
