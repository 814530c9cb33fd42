/*
 * Builds keys and certificates with OpenSSL and drives a client against a server on 127.0.0.1.
 * MakeCertificate returns PEM text, which can go back in as the Issuer of another certificate or
 * as the client certificate of Connect. Connect runs in a fixed order: TCP connection, TLS
 * settings, handshake, negotiated values, request and response, session export. Faults found by
 * Check abort the program, while connection, handshake and exchange failures come back in
 * Result::Error.
 */
#include "test/tlsfixture/tls_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace test::tlsfixture {

namespace {

// The free function is a template argument, so the deleter has no state and the smart pointers
// need not store a function pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls fixture: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Die(what);
  }
}

// The BIO reads the string's own memory without copying it, so `s` must outlive the result. The
// callers here pass PEM fields that last through the read.
Bio MemBio(const std::string& s) {
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// Copies the bytes, since the memory still belongs to the BIO and goes away with it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Builds the extension from OpenSSL's config text, such as "critical,CA:TRUE", and appends it (-1
// is the end). X509_add_ext stores a copy, so `ext` is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives the newest entry of this thread's error queue and empties the queue, so that old entries
// do not distort a later SSL_get_error.
std::string LastError() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) {
    return "no OpenSSL error";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

PEM MakeCertificate(const CertSpec& spec) {
  KeyPtr key(spec.RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, turning a first byte of 0xff into 0x7f. DER would otherwise put a zero
  // byte in front and make the serial 17 bytes long.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Points into the certificate: the entry added below changes the subject in place, and `name`
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!spec.CommonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.CommonName.c_str()), -1,
                               -1, 0);
  }
  // Validity starts an hour in the past, so a peer whose clock is slightly behind still accepts
  // the certificate. A negative ValidSeconds makes an expired one: -60 ends it a minute ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.ValidSeconds);
  X509_set_pubkey(cert.get(), key.get());

  X509Ptr issuerCert;
  KeyPtr issuerKey;
  if (spec.Issuer != nullptr) {
    issuerCert.reset(PEM_read_bio_X509(MemBio(spec.Issuer->Cert).get(), nullptr, nullptr, nullptr));
    issuerKey.reset(
        PEM_read_bio_PrivateKey(MemBio(spec.Issuer->Key).get(), nullptr, nullptr, nullptr));
    Check(issuerCert && issuerKey, "issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  // Without an issuer the certificate stands as its own; the signing key below is chosen the same
  // way.
  X509* signer = issuerCert ? issuerCert.get() : cert.get();
  if (spec.CA) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  for (const auto& d : spec.DNSNames) {
    san += (san.empty() ? "DNS:" : ",DNS:") + d;
  }
  for (const auto& ip : spec.IPAddresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!san.empty()) {
    AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Must come after every other change, because the signature covers the names, validity, key and
  // extensions set above.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) > 0,
        "signing");

  PEM out;
  Bio c(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(c.get(), cert.get());
  out.Cert = BioText(c.get());
  Bio k(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.Key = BioText(k.get());
  return out;
}

Result Connect(int port, const ClientOptions& o) {
  ::signal(SIGPIPE, SIG_IGN);  // a server that hangs up must not end the test program
  Result r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero seconds would turn the timeouts off, and a silent server could then block the test for
  // good.
  timeval tv{o.TimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    r.Error = "connect failed";
    return r;
  }
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // Lets the handshake complete with a self-signed or expired server certificate, so a test can
  // inspect it in the result.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (o.SeclevelZero) {
    SSL_CTX_set_security_level(ctx.get(), 0);
  }
  if (o.MinVersion != 0) {
    SSL_CTX_set_min_proto_version(ctx.get(), o.MinVersion);
  }
  if (o.MaxVersion != 0) {
    SSL_CTX_set_max_proto_version(ctx.get(), o.MaxVersion);
  }
  if (!o.CipherList.empty()) {
    Check(SSL_CTX_set_cipher_list(ctx.get(), o.CipherList.c_str()) == 1, "client cipher list");
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
  SSLPtr ssl(SSL_new(ctx.get()));
  // The descriptor stays owned by this function: SSL_free does not close it, so each return path
  // does.
  SSL_set_fd(ssl.get(), fd);
  if (!o.ServerName.empty()) {
    SSL_set_tlsext_host_name(ssl.get(), o.ServerName.c_str());
  }
  if (!o.ALPN.empty()) {
    std::string wire;
    for (const auto& p : o.ALPN) {
      // ALPN wants a length byte before each name: "h2" and "http/1.1" become 2, "h2", 8,
      // "http/1.1". One byte limits a name to 255 characters.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (o.ClientCert != nullptr) {
    X509Ptr cert(PEM_read_bio_X509(MemBio(o.ClientCert->Cert).get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(MemBio(o.ClientCert->Key).get(), nullptr, nullptr, nullptr));
    Check(cert && key, "client certificate");
    // The connection takes its own references, so `cert` and `key` may be released at the end of
    // this block.
    SSL_use_certificate(ssl.get(), cert.get());
    SSL_use_PrivateKey(ssl.get(), key.get());
  }
  if (o.Session != nullptr && !o.Session->empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(o.Session->data());
    // Bytes that do not parse are ignored, and the client then makes a full handshake. The call
    // advances `p`, which is why it is a separate pointer.
    SSL_SESSION* s = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(o.Session->size()));
    if (s != nullptr) {
      SSL_set_session(ssl.get(), s);
      SSL_SESSION_free(s);
    }
  }
  if (SSL_connect(ssl.get()) != 1) {
    r.Error = LastError();
    ::close(fd);
    return r;
  }
  r.Handshake = true;
  r.Resumed = SSL_session_reused(ssl.get()) == 1;
  r.Version = SSL_get_version(ssl.get());
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get())) {
    r.Cipher = SSL_CIPHER_standard_name(c);
  }
  const unsigned char* alpn = nullptr;
  unsigned alen = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alen);
  r.ALPN.assign(reinterpret_cast<const char*>(alpn), alen);
  if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
    char cn[256] = {};
    // A name longer than the buffer is cut to 255 characters; without a common name the call
    // returns -1 and the field stays empty.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) > 0) {
      r.CommonName = cn;
    }
    auto* sans =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    // `sans` is null when the certificate has no such extension. Entries other than DNS names,
    // such as IP addresses, are skipped.
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_DNS) {
        r.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
      }
    }
    GENERAL_NAMES_free(sans);
  }
  if (!o.Request.empty()) {
    if (SSL_write(ssl.get(), o.Request.data(), static_cast<int>(o.Request.size())) <= 0) {
      r.Error = LastError();
    }
    char buf[4096];
    // Skipped when the write failed. Otherwise it reads until the server closes, so a server that
    // keeps the connection open ends it by read timeout, which counts as an error.
    while (r.Error.empty()) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(ssl.get(), n);
        // A close_notify alert, or a system-call result with nothing in the error queue, ends the
        // response normally. The queue must be examined before LastError empties it.
        if (e != SSL_ERROR_ZERO_RETURN && !(e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          r.Error = LastError();
        }
        break;
      }
      r.Response.append(buf, static_cast<size_t>(n));
    }
  }
  if (o.Session != nullptr) {
    // Export waits until the response is read, because a TLS 1.3 server sends its tickets after
    // the handshake and the client takes them in while reading. Clearing first means a failed
    // export leaves an empty string; a failed handshake returns earlier and keeps the old session.
    o.Session->clear();
    if (SSL_SESSION* s = SSL_get1_session(ssl.get())) {
      unsigned char* der = nullptr;
      int n = i2d_SSL_SESSION(s, &der);
      if (n > 0) {
        o.Session->assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
      }
      SSL_SESSION_free(s);
    }
  }
  // Leaves no entries behind for the next OpenSSL call on this thread.
  ERR_clear_error();
  ::close(fd);
  return r;
}

}  // namespace test::tlsfixture
