#include "korvane/middlewares/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/base/encoding.h"
#include "platform/base/hash.h"

namespace korvane::middlewares::auth {

namespace {

constexpr std::string_view kSHAPrefix = "{SHA}";
constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool IsBcrypt(std::string_view stored) {
  return stored.size() > 4 && stored[0] == '$' && stored[1] == '2' && stored[3] == '$' &&
         (stored[2] == 'a' || stored[2] == 'b' || stored[2] == 'x' || stored[2] == 'y');
}

class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr);
  }
  MD5& Add(std::string_view s) {
    EVP_DigestUpdate(ctx_.get(), s.data(), s.size());
    return *this;
  }
  std::array<unsigned char, 16> Sum() {
    std::array<unsigned char, 16> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string_view View(const std::array<unsigned char, 16>& d, size_t n = 16) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), n);
}

// Three bytes as four characters of the crypt alphabet, least significant six bits first.
void To64(std::string& out, unsigned value, int chars) {
  for (int i = 0; i < chars; i++) {
    out += kCryptAlphabet[value & 0x3f];
    value >>= 6;
  }
}

bool CheckMD5Crypt(std::string_view password, std::string_view stored) {
  // "$magic$salt$hash"
  if (stored.size() < 3 || stored[0] != '$') {
    return false;
  }
  size_t magicEnd = stored.find('$', 1);
  if (magicEnd == std::string_view::npos) {
    return false;
  }
  size_t saltEnd = stored.find('$', magicEnd + 1);
  if (saltEnd == std::string_view::npos) {
    return false;
  }
  std::string_view magic = stored.substr(1, magicEnd - 1);
  std::string_view salt = stored.substr(magicEnd + 1, saltEnd - magicEnd - 1);
  return ConstantTimeEqual(MD5Crypt(password, magic, salt), stored);
}

// Two characters of salt and eleven of hash, as `htpasswd -d` writes them.
bool IsDESCrypt(std::string_view stored) {
  return stored.size() == 13 && stored.find_first_not_of(kCryptAlphabet) == std::string_view::npos;
}

// The hashes that the system's crypt(3) computes (bcrypt, DES).
bool CheckCrypt(std::string_view password, std::string_view stored) {
  // crypt(3) reads C strings: a password or hash holding NUL would be cut short there.
  if (password.find('\0') != std::string_view::npos ||
      stored.find('\0') != std::string_view::npos) {
    return false;
  }
  // The work area is large (tens of KiB); one per thread that checks.
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const std::string setting(stored);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  // libxcrypt answers a setting it cannot use with a text starting with "*".
  if (out == nullptr || out[0] == '*') {
    return false;
  }
  return ConstantTimeEqual(out, stored);
}

}  // namespace

HashKind KindOf(std::string_view stored) {
  if (stored.starts_with(kSHAPrefix)) {
    return HashKind::kSHA;
  }
  if (IsBcrypt(stored)) {
    return HashKind::kBcrypt;
  }
  if (stored.starts_with('$')) {
    return HashKind::kMD5Crypt;
  }
  if (IsDESCrypt(stored)) {
    return HashKind::kDESCrypt;
  }
  return HashKind::kPlain;
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  if (stored.empty()) {
    return false;
  }
  switch (KindOf(stored)) {
    case HashKind::kSHA:
      return ConstantTimeEqual(base::base64::StdEncoding.EncodeToString(base::Sha1(password)),
                               stored.substr(kSHAPrefix.size()));
    case HashKind::kBcrypt:
    case HashKind::kDESCrypt:
      return CheckCrypt(password, stored);
    case HashKind::kMD5Crypt:
      return CheckMD5Crypt(password, stored);
    case HashKind::kPlain:
      return ConstantTimeEqual(password, stored);
  }
  return false;
}

std::string MD5Crypt(std::string_view password, std::string_view magic, std::string_view salt) {
  salt = salt.substr(0, 8);
  const std::string prefix = "$" + std::string(magic) + "$";

  std::array<unsigned char, 16> alternate = MD5().Add(password).Add(salt).Add(password).Sum();
  MD5 ctx;
  ctx.Add(password).Add(prefix).Add(salt);
  for (size_t left = password.size(); left > 0; left -= std::min<size_t>(left, 16)) {
    ctx.Add(View(alternate, std::min<size_t>(left, 16)));
  }
  // One byte per bit of the length: a NUL for a set bit, the first password byte otherwise.
  for (size_t bits = password.size(); bits != 0; bits >>= 1) {
    ctx.Add((bits & 1) != 0 ? std::string_view("\0", 1) : password.substr(0, 1));
  }
  std::array<unsigned char, 16> digest = ctx.Sum();

  // A thousand rounds, to make each guess slower.
  for (int round = 0; round < 1000; round++) {
    MD5 r;
    if ((round & 1) != 0) {
      r.Add(password);
    } else {
      r.Add(View(digest));
    }
    if (round % 3 != 0) {
      r.Add(salt);
    }
    if (round % 7 != 0) {
      r.Add(password);
    }
    if ((round & 1) != 0) {
      r.Add(View(digest));
    } else {
      r.Add(password);
    }
    digest = r.Sum();
  }

  std::string out = prefix;
  out += salt;
  out += '$';
  constexpr int kGroups[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& g : kGroups) {
    To64(out, (unsigned(digest[g[0]]) << 16) | (unsigned(digest[g[1]]) << 8) | digest[g[2]], 4);
  }
  To64(out, digest[11], 2);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvane::middlewares::auth
