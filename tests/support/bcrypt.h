#ifndef PROMSPECT_TESTS_SUPPORT_BCRYPT_H_
#define PROMSPECT_TESTS_SUPPORT_BCRYPT_H_

// Password hashes for tests of basic authentication.

#include <string>

namespace support {

// A bcrypt hash of `password` at `cost` with a fresh salt ("$2b$05$..."), as
// `htpasswd -B` writes one; empty when the system's crypt library fails.
std::string Bcrypt(const std::string& password, int cost = 5);

}  // namespace support

#endif  // PROMSPECT_TESTS_SUPPORT_BCRYPT_H_
