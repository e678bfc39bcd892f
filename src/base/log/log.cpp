#include "base/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "absl/strings/str_join.h"
#include "absl/time/clock.h"

namespace logging {
namespace {

// Never destroyed: the flusher thread and exit handlers use it to the end.
std::mutex& Mu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Guarded by Mu(); non-null while a Capture lives.
std::vector<std::string>* captured = nullptr;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace {
std::atomic<Level> level{Level::kInfo};
constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error"};
}  // namespace

std::string_view LevelName(Level l) { return kLevelNames[static_cast<int>(l)]; }

bool ParseLevel(std::string_view name, Level* out) {
  for (int i = 0; i < 4; ++i) {
    if (kLevelNames[i] == name) {
      *out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

void SetLevel(Level l) { level.store(l, std::memory_order_relaxed); }
Level CurrentLevel() { return level.load(std::memory_order_relaxed); }

std::string FormatLine(absl::Time when, std::string_view message) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", when, absl::LocalTimeZone());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

namespace {

// Whole lines wait here, guarded by Mu(), until the flusher thread (within a
// few milliseconds, at once when a batch is full), Flush, a backlog or the
// end of the process writes them. A write(2) per line
// cost more than building the line itself (a report of 100,000 samples logs
// some 200,000 lines); batching keeps order and wholeness of messages.
std::string* pending = nullptr;
// A quarter megabyte per write: each batch costs the flusher a wake-up that
// the logging threads pay for in their mutex.
constexpr size_t kFlushBytes = 256 << 10;
// Loggers hand full batches to the flusher thread and go on; only when the
// flusher falls this far behind does a logging thread write itself.
constexpr size_t kBacklogBytes = 8 << 20;
constexpr std::chrono::milliseconds kFlushDelay{5};

// Held across a whole Flush so that buffers taken out in order reach the file
// in that order.
std::mutex& WriteMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::condition_variable& Wake() {
  static auto* cv = new std::condition_variable();  // never destroyed: the flusher outlives exit
  return *cv;
}

void FlushLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(Mu());
      Wake().wait(lock, [] { return !pending->empty(); });
      // A few milliseconds gather more lines into one write, unless a
      // batch is already full.
      Wake().wait_for(lock, kFlushDelay, [] { return pending->size() >= kFlushBytes; });
    }
    Flush();
  }
}

// The "YYYY/MM/DD HH:MM:SS " prefix of `now`; formatting it through the
// zone rules costs as much as a short line, so it is redone once a second.
const std::string& PrefixNow(absl::Time now) {
  thread_local int64_t second = INT64_MIN;
  thread_local std::string prefix;
  int64_t s = absl::ToUnixSeconds(now);  // rounds toward the past
  if (s != second) {
    prefix = absl::FormatTime("%Y/%m/%d %H:%M:%S ", now, absl::LocalTimeZone());
    second = s;
  }
  return prefix;
}

// Where the calling thread's messages go instead of the log, if anywhere.
thread_local Held* redirect_target = nullptr;

// Appends whole lines to the waiting batch, or hands them to `capture` while
// a Capture lives.
template <typename ToCapture>
void Append(std::string_view lines, ToCapture capture) {
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(Mu());
    if (captured != nullptr) {
      capture(*captured);
      return;
    }
    if (pending == nullptr) {
      pending = new std::string();  // never destroyed, like the flusher
      std::atexit(Flush);
      std::thread(FlushLoop).detach();
    }
    const bool was_empty = pending->empty();
    const bool was_full = pending->size() >= kFlushBytes;
    pending->append(lines);
    if (was_empty || (!was_full && pending->size() >= kFlushBytes)) Wake().notify_one();
    full = pending->size() >= kBacklogBytes;
  }
  if (full) Flush();
}

}  // namespace

namespace internal {

// The log's own safety net under the escaping of outside text where it is
// formatted: no message ever writes a control character other than the line
// breaks of the multi-line blocks and tabs. A carriage return would let the
// next text overwrite the time stamp on a terminal, a NUL or an escape
// sequence would reach whatever reads the log.
void EscapeControls(std::string& line, size_t from) {
  auto is_control = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
  };
  size_t i = from;
  while (i < line.size() && !is_control(line[i])) ++i;
  if (i == line.size()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = line.substr(0, i);
  for (; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (!is_control(line[i])) {
      out.push_back(line[i]);
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  line.swap(out);
}

size_t BeginLine(std::string& line) {
  line.assign(PrefixNow(absl::Now()));
  return line.size();
}

std::string& StartLine(size_t* prefix) {
  thread_local std::string line;
  *prefix = BeginLine(line);
  return line;
}

void FinishLine(std::string& line, size_t prefix) {
  // Formatted outside the lock; only appending to the buffer is serialised.
  EscapeControls(line, prefix);
  if (line.back() != '\n') line.push_back('\n');
  if (Held* held = redirect_target; held != nullptr) {
    held->starts_.emplace_back(held->text_.size(), held->text_.size() + prefix);
    held->text_.append(line);
  } else {
    Append(line, [&](std::vector<std::string>& capture) {
      capture.emplace_back(std::string_view(line).substr(prefix, line.size() - prefix - 1));
    });
  }
  // A thread keeps its buffer between lines, but not one grown by a huge line.
  if (line.capacity() > (1 << 20)) std::string().swap(line);
}

}  // namespace internal

namespace {
// The Line buffer of this thread, and whether a Line holds it now.
thread_local std::string line_buffer;
thread_local bool line_buffer_taken = false;
}  // namespace

Line::Line() : text_(line_buffer_taken ? &own_ : &line_buffer) {
  if (text_ == &line_buffer) line_buffer_taken = true;
  prefix_ = internal::BeginLine(*text_);
}

Line::~Line() {
  internal::FinishLine(*text_, prefix_);
  if (text_ == &line_buffer) line_buffer_taken = false;
}

void Print(std::string_view message) {
  size_t prefix;
  std::string& line = internal::StartLine(&prefix);
  line.append(message);
  internal::FinishLine(line, prefix);
}

Redirect::Redirect(Held* held) : previous_(redirect_target) { redirect_target = held; }

Redirect::~Redirect() { redirect_target = previous_; }

void Write(Held& held) {
  if (held.text_.empty()) return;
  Append(held.text_, [&](std::vector<std::string>& capture) {
    const std::string_view text = held.text_;
    for (size_t i = 0; i < held.starts_.size(); ++i) {
      const size_t end = i + 1 < held.starts_.size() ? held.starts_[i + 1].first : text.size();
      const size_t from = held.starts_[i].second;
      capture.emplace_back(text.substr(from, end - 1 - from));  // without the newline
    }
  });
  held.text_.clear();
  held.starts_.clear();
}

void Flush() {
  std::lock_guard<std::mutex> write_lock(WriteMu());
  std::string out;
  {
    std::lock_guard<std::mutex> lock(Mu());
    if (pending == nullptr || pending->empty()) return;
    out.swap(*pending);
    pending->reserve(out.size());
  }
  WriteAll(STDERR_FILENO, out);
}

void Fatal(std::string_view message) {
  redirect_target = nullptr;
  Print(message);
  Flush();
  std::_Exit(1);
}

Capture::Capture() {
  std::lock_guard<std::mutex> lock(Mu());
  outer_ = captured;
  captured = &messages_;
}

Capture::~Capture() {
  std::lock_guard<std::mutex> lock(Mu());
  captured = outer_;
}

std::vector<std::string> Capture::Messages() const {
  std::lock_guard<std::mutex> lock(Mu());
  return messages_;
}

std::string Capture::Text() const { return absl::StrJoin(Messages(), "\n"); }

void Capture::Clear() {
  std::lock_guard<std::mutex> lock(Mu());
  messages_.clear();
}

}  // namespace logging
