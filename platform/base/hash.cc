#include "platform/base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/base/encoding.h"
#include "platform/base/panic.h"

namespace base {
namespace {

// OpenSSL is set up once, at load, and without its exit-time clean-up: threads still running
// while the process exits (detached ones, the HTTP client's background) may call it after that
// clean-up, which frees what they use, and their error state made again then is never freed.
// Only the first call decides, so this one runs before any thread can make another.
[[maybe_unused]] const bool kOpenSSLReady = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot digests fail only when the library cannot allocate: nothing sensible to go on with.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw Panic("message digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha1Hex(std::string_view data) { return hex::EncodeToString(Sha1(data)); }
std::string Sha256Hex(std::string_view data) { return hex::EncodeToString(Sha256(data)); }
std::string Md5Hex(std::string_view data) { return hex::EncodeToString(Md5(data)); }

uint64_t Fnv1a64(std::string_view data, uint64_t h) {
  for (char c : data) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace base
