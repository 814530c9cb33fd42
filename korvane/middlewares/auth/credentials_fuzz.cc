// Feeds arbitrary bytes to the readers of outside input: users files in both formats (and the
// stored hashes they yield, bcrypt excepted: its cost is part of the input) and the digest
// "Authorization" value. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/middlewares/auth/httpauth.h"
#include "korvane/middlewares/auth/password.h"
#include "korvane/middlewares/auth/users.h"

using namespace korvane::middlewares::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      const UserFormat format = data[0] % 3 == 0 ? UserFormat::kBasic : UserFormat::kDigest;
      Users users;
      if (!ParseUsersFile(text, "fuzz", format, users)) {
        return 0;
      }
      for (const auto& [key, hash] : users) {
        if (key.find('\n') != std::string::npos || hash.find('\n') != std::string::npos) {
          __builtin_trap();
        }
        if (format == UserFormat::kBasic && KindOf(hash) != HashKind::kBcrypt) {
          (void)CheckPassword("password", hash);
        }
      }
      break;
    }
    default:
      (void)ParseDigestAuthorization(text);
      break;
  }
  return 0;
}
