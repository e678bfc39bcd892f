/*
 * Hashes a password through the system's crypt library in two steps: make a random setting, then
 * hash with it.
 */
#include "support/bcrypt.h"

#include <crypt.h>

#include <memory>

namespace support {

std::string Bcrypt(const std::string& password, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes make the library draw the salt itself.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  auto data = std::make_unique<crypt_data>();  // tens of KiB: not on the stack
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  return out == nullptr || out[0] == '*' ? "" : out;
}

}  // namespace support
