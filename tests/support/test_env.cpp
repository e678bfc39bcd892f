// Linked into every test executable: tells tests where the source tree and
// the build tree are (PROMSPECT_SOURCE_DIR, PROMSPECT_BINARY_DIR), unless the
// environment already says so.

#include <cstdlib>

namespace {

const bool kEnvironmentSet = [] {
  ::setenv("PROMSPECT_SOURCE_DIR", PROMSPECT_SOURCE_DIR_DEFAULT, 0);
  ::setenv("PROMSPECT_BINARY_DIR", PROMSPECT_BINARY_DIR_DEFAULT, 0);
  return true;
}();

}  // namespace
