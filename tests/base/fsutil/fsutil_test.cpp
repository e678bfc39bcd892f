#include "base/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace fsutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test in a fresh directory; both kinds of file, unnamed and the hidden
// named stand-in, are tried wherever the behaviour must not depend on it.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("promspect_fsutil_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  absl::StatusOr<AtomicFile> Create(bool unnamed, std::string_view name = "r.html",
                                    std::function<void(const std::string&)> before_rename = nullptr) const {
    return internal::CreateAtomicFile(dir_.string(), name, {!unnamed, std::move(before_rename)});
  }
  // The hidden named stand-in for "r.html" as it lies in the directory.
  static bool IsHiddenTemp(const std::string& entry) {
    return std::regex_match(entry, std::regex(R"(\.r\.\d+\.\d+\.tmp)"));
  }

  std::filesystem::path dir_;
};

const bool kModes[] = {true, false};
std::string ModeName(bool unnamed) { return unnamed ? "unnamed" : "hidden named"; }

TEST_F(AtomicFileTest, AppearsWholeUnderItsNameOnlyOnCommit) {
  for (bool unnamed : kModes) {
    SCOPED_TRACE(ModeName(unnamed));
    std::filesystem::remove_all(dir_ / "r.html");
    absl::StatusOr<AtomicFile> file = Create(unnamed);
    ASSERT_TRUE(file.ok()) << file.status();
    EXPECT_EQ(file->path(), (dir_ / "r.html").string());
    ASSERT_TRUE(file->Write("<p>").ok());
    ASSERT_TRUE(file->Write(std::string(200000, 'x')).ok());
    ASSERT_TRUE(file->Write("</p>").ok());
    // Before the commit a reader of the directory finds nothing to read.
    std::vector<std::string> before = Entries();
    if (unnamed) {
      EXPECT_THAT(before, IsEmpty());
    } else {
      ASSERT_EQ(before.size(), 1u);
      EXPECT_TRUE(IsHiddenTemp(before[0])) << before[0];
    }
    ASSERT_TRUE(file->Commit().ok());
    EXPECT_THAT(Entries(), ElementsAre("r.html"));
    EXPECT_EQ(Read("r.html"), "<p>" + std::string(200000, 'x') + "</p>");
  }
}

TEST_F(AtomicFileTest, ReplacesAFileOfTheSameNameWhole) {
  for (bool unnamed : kModes) {
    SCOPED_TRACE(ModeName(unnamed));
    std::ofstream(dir_ / "r.html") << "old page";
    // A reader that opened the old page keeps reading the old page.
    std::ifstream reader(dir_ / "r.html");
    absl::StatusOr<AtomicFile> file = Create(unnamed);
    ASSERT_TRUE(file.ok()) << file.status();
    ASSERT_TRUE(file->Write("new").ok());
    EXPECT_EQ(Read("r.html"), "old page");
    ASSERT_TRUE(file->Commit().ok());
    EXPECT_EQ(Read("r.html"), "new");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old page");
    EXPECT_THAT(Entries(), ElementsAre("r.html"));
  }
}

// Whatever goes wrong before a successful commit, nothing stays behind: not
// the file, not a temporary name.
TEST_F(AtomicFileTest, NothingStaysBehindWithoutACommit) {
  struct Case {
    std::string name;
    std::function<absl::Status(AtomicFile& file)> use;  // leaves the file uncommitted
    absl::Status want;
  };
  const Case kCases[] = {
      {"dropped after writing", [](AtomicFile& f) { return f.Write("partial"); }, absl::OkStatus()},
      {"dropped before writing", [](AtomicFile&) { return absl::OkStatus(); }, absl::OkStatus()},
      {"moved from, then dropped",
       [](AtomicFile& f) {
         AtomicFile taken = std::move(f);
         return taken.Write("partial");
       },
       absl::OkStatus()},
      {"moved onto", [&](AtomicFile& f) {
         absl::StatusOr<AtomicFile> other = Create(false, "other.html");
         if (!other.ok()) return other.status();
         f = *std::move(other);  // drops what f held
         return f.Write("partial");
       },
       absl::OkStatus()},
  };
  for (bool unnamed : kModes) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(ModeName(unnamed) + ": " + c.name);
      {
        absl::StatusOr<AtomicFile> file = Create(unnamed);
        ASSERT_TRUE(file.ok()) << file.status();
        EXPECT_EQ(c.use(*file), c.want);
      }
      EXPECT_THAT(Entries(), IsEmpty());
    }
  }
}

TEST_F(AtomicFileTest, WriteWholeHandsBackTheProducersErrorAndLeavesNothing) {
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "producer fails" : "producer succeeds");
    std::filesystem::remove_all(dir_ / "r.html");
    absl::Status s = WriteWhole(dir_.string(), "r.html", [&](const Writer& write) {
      for (int i = 0; i < 3; ++i) {
        if (absl::Status w = write("piece;"); !w.ok()) return w;
      }
      return fail ? absl::CancelledError("executing template: shutting down") : absl::OkStatus();
    });
    if (fail) {
      EXPECT_EQ(s, absl::CancelledError("executing template: shutting down"));
      EXPECT_THAT(Entries(), IsEmpty());
    } else {
      ASSERT_TRUE(s.ok()) << s;
      EXPECT_EQ(Read("r.html"), "piece;piece;piece;");
    }
  }
}

// A cleanup of the directory may remove the temporary name between link and
// rename. An unnamed file is copied into a fresh one and named again, up to
// five tries; the hidden named stand-in has no content left to name.
TEST_F(AtomicFileTest, TemporaryNameRemovedBeforeTheRename) {
  struct Case {
    bool unnamed;
    int removals;  // how many renames find their temporary name gone
    size_t want_tries;
    std::string want_error;  // empty: committed
  };
  const std::string final_path = (dir_ / "r.html").string();
  const Case kCases[] = {
      {true, 0, 1, ""},
      {true, 1, 2, ""},
      {true, 4, 5, ""},
      {true, 5, 5, "creating output file: rename " + final_path + ": no such file or directory"},
      {false, 1, 1, "creating output file: rename " + final_path + ": no such file or directory"},
  };
  const std::string content = std::string(150000, 'y') + "END";
  for (const Case& c : kCases) {
    SCOPED_TRACE(ModeName(c.unnamed) + ", removals " + std::to_string(c.removals));
    std::filesystem::remove_all(dir_ / "r.html");
    int removed = 0;
    std::vector<std::string> temps;
    absl::StatusOr<AtomicFile> file = Create(c.unnamed, "r.html", [&](const std::string& temp) {
      temps.push_back(temp);
      EXPECT_TRUE(std::filesystem::exists(temp)) << temp;
      if (removed < c.removals) {
        ++removed;
        std::filesystem::remove(temp);
      }
    });
    ASSERT_TRUE(file.ok()) << file.status();
    ASSERT_TRUE(file->Write(content).ok());
    absl::Status s = file->Commit();
    if (c.want_error.empty()) {
      ASSERT_TRUE(s.ok()) << s;
      EXPECT_THAT(Entries(), ElementsAre("r.html"));
      EXPECT_EQ(Read("r.html"), content);
    } else {
      EXPECT_EQ(s.message(), c.want_error);
      EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
      EXPECT_THAT(Entries(), IsEmpty());
    }
    EXPECT_EQ(temps.size(), c.want_tries);
    for (const std::string& temp : temps) {
      EXPECT_TRUE(IsHiddenTemp(std::filesystem::path(temp).filename())) << temp;
      EXPECT_EQ(std::filesystem::path(temp).parent_path(), dir_);
    }
    // Every try takes a fresh temporary name.
    std::sort(temps.begin(), temps.end());
    EXPECT_EQ(std::adjacent_find(temps.begin(), temps.end()), temps.end());
  }
}

TEST_F(AtomicFileTest, MissingDirectoryIsNamed) {
  const std::string missing = (dir_ / "missing").string();
  for (bool unnamed : kModes) {
    SCOPED_TRACE(ModeName(unnamed));
    absl::StatusOr<AtomicFile> file = internal::CreateAtomicFile(missing, "r.html", {.no_unnamed = !unnamed, .before_rename = nullptr});
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.status().code(), absl::StatusCode::kNotFound);
    const std::string message(file.status().message());
    EXPECT_TRUE(std::regex_match(message, std::regex("creating output file: open " + missing +
                                                     R"(/\.r\.\d+\.\d+\.tmp: no such file or directory)")))
        << message;
    EXPECT_EQ(WriteWhole(missing, "r.html", [](const Writer&) { return absl::OkStatus(); }).message().substr(0, 26),
              "creating output file: open");
  }
  EXPECT_THAT(Entries(), IsEmpty());
}

// Files may grow no larger than `bytes` while this lives: writes beyond fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(AtomicFileTest, FailedWriteNamesThePathAndForbidsTheCommit) {
  for (bool unnamed : kModes) {
    SCOPED_TRACE(ModeName(unnamed));
    absl::StatusOr<AtomicFile> file = Create(unnamed);
    ASSERT_TRUE(file.ok()) << file.status();
    absl::Status s;
    {
      FileSizeLimit limit(10);
      ASSERT_TRUE(limit.ok());
      s = file->Write("0123456789abcdef");
    }
    EXPECT_EQ(s.code(), absl::StatusCode::kOutOfRange) << s;
    // An unnamed file is known by the name it is to have, the stand-in by its own.
    EXPECT_TRUE(std::regex_match(std::string(s.message()),
                                 std::regex(unnamed ? "write " + file->path() + ": file too large"
                                                    : "write " + dir_.string() + R"(/\.r\.\d+\.\d+\.tmp: file too large)")))
        << s;
    EXPECT_EQ(file->Write("more"),
              absl::FailedPreconditionError("write " + file->path() + ": an earlier write failed"));
    // Committing would publish the part that was written.
    EXPECT_EQ(file->Commit(),
              absl::FailedPreconditionError("commit " + file->path() + ": an earlier write failed"));
    EXPECT_THAT(Entries(), IsEmpty());
    EXPECT_EQ(file->Commit(), absl::FailedPreconditionError("commit " + file->path() + ": already closed"));
  }
}

// The copy made when the temporary name vanished is named for what failed.
TEST_F(AtomicFileTest, FailedCopyIsAWritingError) {
  std::optional<FileSizeLimit> limit;
  absl::StatusOr<AtomicFile> file = Create(true, "r.html", [&](const std::string& temp) {
    std::filesystem::remove(temp);
    limit.emplace(10);  // the copy, not the first file, meets the limit
  });
  ASSERT_TRUE(file.ok()) << file.status();
  ASSERT_TRUE(file->Write("0123456789abcdef").ok());
  absl::Status s = file->Commit();
  limit.reset();
  EXPECT_EQ(s, absl::OutOfRangeError("writing output file: write " + file->path() + ": file too large"));
  EXPECT_THAT(Entries(), IsEmpty());
}

TEST(Fd, ClosesOnceAndHandsOver) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fd write_end(pipe_fds[1]);
  {
    Fd read_end(pipe_fds[0]);
    Fd moved = std::move(read_end);
    EXPECT_FALSE(read_end.valid());  // NOLINT: the moved-from state is part of the contract
    EXPECT_EQ(moved.get(), pipe_fds[0]);
    EXPECT_NE(::fcntl(pipe_fds[0], F_GETFD), -1);
  }
  // The read end is closed by now: a write meets no reader.
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(write_end.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(write_end.Close(), 0);
  EXPECT_EQ(write_end.get(), -1);
  EXPECT_EQ(write_end.Close(), 0);  // closing twice closes nothing else
  EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD), -1);
}

}  // namespace
}  // namespace fsutil
