#include "base/log/log.h"

#include <cstdlib>
#include <thread>

#include "absl/time/civil_time.h"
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

TEST(Fatal, ExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("Error setting up: %s", "boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error setting up: boom\n$");
}

}  // namespace
}  // namespace logging
