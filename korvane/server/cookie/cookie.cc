/*
 * Picks a backend's cookie name: a configured name is cleaned one character at a time, and a
 * missing one is replaced by the start of a SHA-1 digest in hexadecimal.
 */
#include "korvane/server/cookie/cookie.h"

#include <openssl/evp.h>

#include <memory>

#include "korvane/log/log.h"
#include "platform/base/utf8.h"

namespace korvane::server::cookie {

std::string GetName(std::string_view configured, std::string_view backend) {
  if (!configured.empty()) {
    return sanitizeName(configured);
  }
  return GenerateName(backend);
}

std::string GenerateName(std::string_view backend) {
  const std::string data = "_KORVANE_BACKEND_" + std::string(backend);
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    // The name is still built from the (zeroed) digest, as when a hash write fails.
    log::Errorf("Fail to create cookie name: %v", "SHA-1 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "_";
  // Two digits come from a byte, high half first, and the inner size test stops between them: a
  // digest that begins fe 9c 0 fills "_" to "_fe9c0", using half of the third byte.
  for (int i = 0; name.size() < 6; i++) {
    name.push_back(kHex[digest[i] >> 4]);
    if (name.size() < 6) {
      name.push_back(kHex[digest[i] & 0xF]);
    }
  }
  return name;
}

namespace {

bool IsTokenChar(char32_t r) {
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) {
    return true;
  }
  // The range test has to come before the cast: U+0121 cut to one byte would be 0x21, '!', and
  // would pass as allowed.
  return r < 0x80 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(r)) !=
                         std::string_view::npos;
}

}  // namespace

std::string sanitizeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::utf8::DecodeRune(name.substr(i));
    if (IsTokenChar(r) && n == 1) {
      out.push_back(static_cast<char>(r));
    } else {
      out.push_back('_');
    }
    // n is the number of bytes decoded, so a longer sequence is stepped over whole.
    i += n;
  }
  return out;
}

}  // namespace korvane::server::cookie
