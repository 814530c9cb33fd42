/*
 * Encrypts and authenticates small values with OpenSSL's AES-256-GCM. Seal draws a nonce and
 * returns one string with nonce, ciphertext and tag; Open takes the same string apart and returns
 * the plaintext only if the tag matches. Both need the same key and associated data, and the
 * latter is not stored in the result, so the caller must supply it again.
 */
#include "platform/orchestrator/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/base/panic.h"

namespace qvorch {

namespace {

constexpr size_t kNonceSize = 12;
// The sizes add up to kSealOverhead in the header and must change together with it.
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

base::Status CheckKey(std::string_view dek) {
  if (dek.size() != kDEKSize) {
    return base::NewError("the data-encryption key must be 32 bytes");
  }
  return base::Ok();
}

}  // namespace

std::string NewDEK() {
  std::string dek(kDEKSize, '\0');
  // There is no error result to return here, so a failing random source throws, while Seal reports
  // it as an error.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(dek.data()), kDEKSize) != 1) {
    throw base::Panic("qvorch: the random source failed");
  }
  return dek;
}

base::Result<std::string> Seal(std::string_view dek, std::string_view associated,
                               std::string_view plaintext) {
  if (auto st = CheckKey(dek); !st) {
    return st.error();
  }
  // GCM ciphertext is as long as its plaintext: 5 bytes give 12 + 5 + 16 = 33, with the tag at
  // offset 17.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for every call: GCM loses its protection when a nonce repeats under one key.
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    return base::NewError("seal: the random source failed");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* body = nonce + kNonceSize;
  // The update without an output buffer feeds in the associated data and has to come before the
  // plaintext. The tag exists only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(dek), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) !=
          1) {
    return base::NewError("seal: encryption failed");
  }
  return out;
}

base::Result<std::string> Open(std::string_view dek, std::string_view associated,
                               std::string_view sealed) {
  if (auto st = CheckKey(dek); !st) {
    return st.error();
  }
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid and holds an empty
  // plaintext.
  if (sealed.size() < kNonceSize + kTagSize) {
    return base::NewError("sealed value is too short");
  }
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  // A copy, because the control call takes a pointer to mutable bytes.
  std::string tag(sealed.substr(kNonceSize + n));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  // The tag is checked in the final step, so it is set before that, and `out` is returned only
  // after the step succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(dek), U(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, U(sealed) + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
    return base::NewError("sealed value does not open: wrong key, wrong place or altered bytes");
  }
  return out;
}

}  // namespace qvorch
