#ifndef PROMSPECT_TESTS_SUPPORT_FILES_H_
#define PROMSPECT_TESTS_SUPPORT_FILES_H_

// Scratch directories and whole-file reads and writes for tests and
// benchmarks.

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A fresh directory "promspect_<tag>_XXXXXX" under the system's temporary
// directory, removed with everything in it by the destructor. Aborts the
// program when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content; aborts the program when it cannot be written
// (a scratch file that cannot be written leaves nothing to test).
void WriteFile(const std::filesystem::path& path, std::string_view text);

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_FILES_H_
