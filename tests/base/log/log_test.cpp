#include "base/log/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

TEST(FormatLine, PrefixAndNewline) {
  absl::Time t = absl::FromCivil(absl::CivilSecond(2026, 5, 1, 3, 4, 5), absl::LocalTimeZone()) +
                 absl::Milliseconds(900);
  struct Case {
    std::string_view message;
    std::string_view want;
  };
  const Case kCases[] = {
      {"hello", "2026/05/01 03:04:05 hello\n"},
      {"ends\n", "2026/05/01 03:04:05 ends\n"},
      {"", "2026/05/01 03:04:05 \n"},
      {"\nfirst empty\nsecond", "2026/05/01 03:04:05 \nfirst empty\nsecond\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLine(t, c.message), c.want);
  }
}

// Line breaks are the message's own; every other control character is
// written as an escape, so that nothing can hide or rewrite the time stamp.
TEST(Capture, ControlCharactersOtherThanLineBreaksAreEscaped) {
  Capture capture;
  struct Case {
    std::string message;
    std::string want;
  };
  const Case kCases[] = {
      {"a\rb", R"(a\rb)"},
      {std::string("nul\x00" "byte", 8), R"(nul\x00byte)"},
      {"\x1b[2Kbell\x07\x7f", R"(\x1b[2Kbell\x07\x7f)"},
      {"\nblock\n\tline", "\nblock\n\tline"},
      {"plain 中文", "plain 中文"},
  };
  for (const Case& c : kCases) Print(c.message);
  Printf("%s|%s", "x\r", std::string("\x00", 1));
  std::vector<std::string> got = capture.Messages();
  ASSERT_EQ(got.size(), std::size(kCases) + 1);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].want);
    EXPECT_EQ(got[i], kCases[i].want);
  }
  EXPECT_EQ(got.back(), R"(x\r|\x00)");
}

TEST(Capture, CollectsWholeMessagesFromThreads) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int k = 0; k < 100; ++k) Printf("thread %d message %d", i, k);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> got = capture.Messages();
  ASSERT_EQ(got.size(), 400u);
  for (const std::string& m : got) EXPECT_TRUE(m.rfind("thread ", 0) == 0) << m;
}

// A fixture's capture around a test's own: the inner one takes what is logged
// while it lives, the outer one resumes after it and still has its own.
TEST(Capture, NestedCaptureHandsBackToTheOuterOne) {
  Capture outer;
  Print("before");
  {
    Capture inner;
    Print("inside");
    EXPECT_EQ(inner.Messages(), std::vector<std::string>{"inside"});
  }
  Print("after");
  EXPECT_EQ(outer.Messages(), (std::vector<std::string>{"before", "after"}));
}

// A message logged while a Line is being built on the same thread (a
// collector logging an error mid-line, say) must neither take the Line's text
// nor be logged twice; nor may a Line nested in another.
TEST(Line, OtherMessagesWhileBuilding) {
  Capture capture;
  {
    Line outer;
    outer.text()->append("outer ");
    Printf("printf %d", 1);
    outer.text()->append("continues ");
    {
      Line inner;
      inner.text()->append("inner");
      Print("print");
    }
    outer.text()->append("ends");
  }
  Printf("after %s", "line");
  const std::vector<std::string> want = {"printf 1", "print", "inner", "outer continues ends", "after line"};
  EXPECT_EQ(capture.Messages(), want);
}

// Many threads logging at once, through Print, Printf and Line, with lines
// long and short: on standard error every line arrives whole, each thread's
// lines in order, and none is lost when the process exits right after.
TEST(StandardError, LinesWholeOrderedAndCompleteUnderLoad) {
  char path[] = "/tmp/promspect_log_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 6;
  constexpr int kLines = 20000;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fd, STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i] {
        const std::string long_part(3000 + i, 'x');
        for (int k = 0; k < kLines; ++k) {
          if (k % 3 == 0) {
            Printf("t%d %d", i, k);
          } else if (k % 3 == 1) {
            Line line;
            line.text()->append("t").append(std::to_string(i)).append(" ").append(std::to_string(k));
            if (k % 100 == 1) line.text()->append(" ").append(long_part);
          } else {
            Print("t" + std::to_string(i) + " " + std::to_string(k) + "\n");
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    std::exit(0);  // the exit handler writes what still waits
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(path);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) (\d+)( x+)?$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    const int thread = std::stoi(m[1]);
    const int k = std::stoi(m[2]);
    ASSERT_EQ(k, next[thread]) << "thread " << thread;
    if (m[3].matched) EXPECT_EQ(m[3].length(), 3001 + thread);
    ++next[thread];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  ::close(fd);
  ::unlink(path);
}

TEST(Held, LinesWaitForWriteAndKeepTheirOrder) {
  Capture capture;
  Held held;
  {
    Redirect to(&held);
    Print("one");
    Printf("two %d", 2);
    {
      Line line;
      line.text()->append("three");
      Print("four, while a Line is built");
    }
    Print("\nfive\nspans lines\n");
    {
      Redirect direct(nullptr);
      Print("straight");
    }
    Print("six");
  }
  Print("after");
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"straight", "after"}));
  EXPECT_FALSE(held.empty());
  Write(held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"straight", "after", "one", "two 2", "four, while a Line is built", "three",
                                      "\nfive\nspans lines", "six"}));
  Write(held);  // nothing more
  EXPECT_EQ(capture.Messages().size(), 8u);
}

// A held line carries the time it was logged, not the time it was written.
TEST(Held, KeepsTheTimeOfLogging) {
  char path[] = "/tmp/promspect_log_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fd, STDERR_FILENO);
    Held held;
    absl::Time logged;
    {
      Redirect to(&held);
      logged = absl::Now();
      Print("held");
    }
    // Into the next second, however long the clock takes to get there.
    while (absl::ToUnixSeconds(absl::Now()) <= absl::ToUnixSeconds(logged)) {
    }
    Print("direct");
    Write(held);
    Flush();
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(path);
  std::string direct, held;
  ASSERT_TRUE(std::getline(in, direct));
  ASSERT_TRUE(std::getline(in, held));
  ASSERT_EQ(direct.substr(20), "direct");
  ASSERT_EQ(held.substr(20), "held");
  // "YYYY/MM/DD HH:MM:SS " sorts as time does.
  EXPECT_LT(held.substr(0, 20), direct.substr(0, 20));
  ::close(fd);
  ::unlink(path);
}

// Each level lets through itself and the quieter ones: the trace is asked
// for at info, the summaries at warn.
TEST(Level, NamesAndWhatEachLets) {
  struct Case {
    std::string_view name;
    bool info, warn, error;
  };
  const Case kCases[] = {
      {"debug", true, true, true},
      {"info", true, true, true},
      {"warn", false, true, true},
      {"error", false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Level l = Level::kInfo;
    ASSERT_TRUE(ParseLevel(c.name, &l));
    EXPECT_EQ(LevelName(l), c.name);
    SetLevel(l);
    EXPECT_EQ(Enabled(Level::kInfo), c.info);
    EXPECT_EQ(Enabled(Level::kWarn), c.warn);
    EXPECT_EQ(Enabled(Level::kError), c.error);
  }
  SetLevel(Level::kInfo);
  Level l = Level::kWarn;
  for (std::string_view bad : {"", "INFO", "warning", "fatal"}) EXPECT_FALSE(ParseLevel(bad, &l)) << bad;
  EXPECT_EQ(l, Level::kWarn);
}

TEST(Fatal, WritesEvenWhileRedirected) {
  Held held;
  Redirect to(&held);
  EXPECT_EXIT(Fatal("boom"), testing::ExitedWithCode(1), "boom\n$");
}

TEST(Fatal, ExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("Error setting up: %s", "boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error setting up: boom\n$");
}

}  // namespace
}  // namespace logging
