// Server TLS over OpenSSL: certificates, the client-hello callback that picks the certificate,
// ALPN in the server's order, client certificate modes, and the settled connection state.
#include "platform/http/server/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/http/server/internal/handshake_suspend.h"
#include "platform/http/server/internal/server_internal.h"

namespace http {

namespace {

// Builds a message from the oldest entry in the thread's OpenSSL error queue, then empties the
// queue so that leftovers don't get blamed on a later call. With an empty queue the text is just
// `what`, without a colon.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
  }
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : "");
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Falls back to the epoch when the time is null or doesn't parse. ASN1_TIME_to_tm yields UTC,
// hence timegm and not mktime, which would apply the local zone.
std::chrono::system_clock::time_point AsnTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return {};
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// i2d_X509 allocates the output itself when handed a null pointer, so the buffer is copied and
// then released with OPENSSL_free. A certificate that can't be encoded gives an empty string.
std::string DER(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) {
    return "";
  }
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// Lower-case ASCII comparison of a host with a certificate name (one leading "*." wildcard).
bool NameMatches(std::string_view pattern, std::string_view host) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return o;
  };
  std::string p = lower(pattern), h = lower(host);
  if (p == h) {
    return true;
  }
  // The wildcard stands for exactly one label: for "*.example.com", the host "a.example.com"
  // leaves ".example.com" after its first label and matches, while "a.b.example.com" leaves
  // ".b.example.com" and "example.com" leaves ".com", so neither does.
  if (p.starts_with("*.")) {
    size_t dot = h.find('.');
    return dot != std::string::npos && h.substr(dot) == p.substr(1);
  }
  return false;
}

// Walks the server's list on the outside and the client's on the inside, so the server's order
// decides: with "h2", "http/1.1" here and "http/1.1", "h2" from the client, h2 wins. Both lists
// are in wire form, a length byte before each name. With nothing in common the handshake goes on
// without ALPN.
int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* native = static_cast<TLSConfig::Native*>(arg);
  auto* hi =
      static_cast<internal::HandshakeInfo*>(SSL_get_ex_data(ssl, internal::HandshakeInfoIndex()));
  const auto& srv = native->alpn;
  for (size_t i = 0; i < srv.size();) {
    size_t len = srv[i];
    std::string_view proto(reinterpret_cast<const char*>(&srv[i + 1]), len);
    i += 1 + len;
    // A connection may turn h2 off through its HandshakeInfo; the next server protocol is then
    // tried. Without that info h2 stays on offer.
    if (proto == "h2" && hi != nullptr && !hi->allowH2) {
      continue;
    }
    for (unsigned int j = 0; j < inlen;) {
      unsigned int clen = in[j];
      // A length that runs past the client's list ends the scan before the name is read.
      if (j + 1 + clen > inlen) {
        break;
      }
      // The result points into the client's own list, not at `proto`, so it doesn't depend on any
      // local here.
      if (std::string_view(reinterpret_cast<const char*>(&in[j + 1]), clen) == proto) {
        *out = &in[j + 1];
        *outlen = static_cast<unsigned char>(clen);
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + clen;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Runs before OpenSSL has processed the hello's extensions, so the server name and protocols are
// parsed from the raw bytes. The certificate then comes from GetCertificate or from the configured
// list, and is installed on this one SSL. A failure leaves its text in HandshakeInfo and sends an
// internal_error alert.
int ClientHello(SSL* ssl, int* alert, void* arg) {
  auto* cfg = static_cast<TLSConfig*>(arg);
  auto* hi =
      static_cast<internal::HandshakeInfo*>(SSL_get_ex_data(ssl, internal::HandshakeInfoIndex()));
  ClientHelloInfo info;
  const unsigned char* p = nullptr;
  size_t len = 0;
  // Layout: two bytes of list length, then entries of one type byte, two length bytes and the
  // name. For "example.com" the list length is 14 (1 + 2 + 11) and the extension 16 bytes; the
  // name starts at offset 5.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 2) {
    size_t listLen = size_t(p[0]) << 8 | p[1];
    size_t i = 2;
    while (i + 3 <= len && i < 2 + listLen) {
      unsigned type = p[i];
      size_t n = size_t(p[i + 1]) << 8 | p[i + 2];
      i += 3;
      // An entry longer than the extension stops the parse, leaving ServerName empty, as if the
      // client had sent none.
      if (i + n > len) {
        break;
      }
      if (type == TLSEXT_NAMETYPE_host_name) {
        info.ServerName.assign(reinterpret_cast<const char*>(p + i), n);
        break;
      }
      i += n;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) == 1 &&
      len > 2) {
    // Starts past the two-byte list length. Names read before a malformed entry are kept.
    for (size_t i = 2; i < len;) {
      size_t n = p[i];
      if (i + 1 + n > len) {
        break;
      }
      info.SupportedProtos.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
      i += 1 + n;
    }
  }
  if (hi != nullptr) {
    info.LocalAddr = hi->localAddr;
    info.RemoteAddr = hi->remoteAddr;
  }
  CertificatePtr cert;
  const TLSOptions& o = cfg->Options();
  if (o.GetCertificate) {
    // The current handshake is set just for the duration of the call and cleared before the result
    // is looked at, so it doesn't linger on the thread whichever way the call ends.
    internal::SetCurrentHandshake(ssl);
    auto r = o.GetCertificate(info);
    internal::SetCurrentHandshake(nullptr);
    // Must come before the general error branch: a suspension is not a failure. On RETRY, OpenSSL
    // calls this function again from the top when the handshake resumes, so GetCertificate is
    // called again and `info` is rebuilt.
    if (!r && internal::IsSuspension(r.error())) {
      return SSL_CLIENT_HELLO_RETRY;  // the handshake resumes once the choice has its answer
    }
    if (!r) {
      if (hi != nullptr) {
        hi->error = r.error().Message();
      }
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    cert = *r;
  } else {
    // The first certificate whose common name or a DNS name fits wins, so list order matters when
    // names overlap. IP addresses are not compared.
    for (const auto& c : o.Certificates) {
      if (!info.ServerName.empty()) {
        const auto& leaf = c->Leaf();
        bool match = NameMatches(leaf.CommonName, info.ServerName);
        for (const auto& d : leaf.DNSNames) {
          match = match || NameMatches(d, info.ServerName);
        }
        if (match) {
          cert = c;
          break;
        }
      }
    }
    // No server name, or none that matches, gets the first certificate instead of a failed
    // handshake.
    if (!cert && !o.Certificates.empty()) {
      cert = o.Certificates.front();
    }
  }
  // Reached with an empty certificate list, and also when GetCertificate succeeds with a null
  // pointer.
  if (!cert) {
    if (hi != nullptr) {
      hi->error = "tls: no certificates configured";
    }
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const auto& n = cert->native();
  // The final 1 lets this replace a certificate already set on the SSL. OpenSSL takes its own
  // references to leaf, key and chain, so `cert` may go out of scope afterwards.
  if (SSL_use_cert_and_key(ssl, n.leaf, n.key, n.chain, 1) != 1) {
    if (hi != nullptr) {
      hi->error = OpenSSLError("tls: unusable certificate");
    }
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Replaces OpenSSL's verdict on the client's chain with success, for the modes that ask for a
// certificate without verifying it.
int AcceptAnyClientCert(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// Owns the three raw OpenSSL handles. FromPEM can return before the later ones are filled, hence
// the null checks. The chain is freed together with its certificates.
Certificate::Native::~Native() {
  if (leaf != nullptr) {
    X509_free(leaf);
  }
  if (key != nullptr) {
    EVP_PKEY_free(key);
  }
  if (chain != nullptr) {
    sk_X509_pop_free(chain, X509_free);
  }
}

Certificate::~Certificate() = default;

// The first certificate in the PEM is the leaf and those after it become the chain, so the order
// of the input matters. The half-built object is owned from the start, so each early error return
// frees what was read so far.
base::Result<CertificatePtr> Certificate::FromPEM(std::string_view certPEM,
                                                  std::string_view keyPEM) {
  std::unique_ptr<BIO, BioFree> cb(
      BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  std::unique_ptr<Certificate> c(new Certificate());
  c->native_ = std::make_unique<Native>();
  c->native_->leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (c->native_->leaf == nullptr) {
    return base::Error(OpenSSLError("tls: failed to find any PEM data in certificate input"));
  }
  c->native_->chain = sk_X509_new_null();
  // The stack takes over each certificate, so there is no X509_free here.
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(c->native_->chain, x);
  }
  // The read that ends the loop leaves an error in the queue; left there, it would be the oldest
  // entry and turn up in the key errors below.
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  c->native_->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (c->native_->key == nullptr) {
    return base::Error(OpenSSLError("tls: failed to find any PEM data in key input"));
  }
  if (X509_check_private_key(c->native_->leaf, c->native_->key) != 1) {
    return base::Error(OpenSSLError("tls: private key does not match public key"));
  }
  X509* leaf = c->native_->leaf;
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn) > 0) {
    c->leaf_.CommonName = cn;
  }
  if (auto* sans = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_DNS) {
        const ASN1_IA5STRING* s = g->d.dNSName;
        c->leaf_.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                       static_cast<size_t>(ASN1_STRING_length(s)));
      } else if (g->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* s = g->d.iPAddress;
        char text[INET6_ADDRSTRLEN] = {};
        int len = ASN1_STRING_length(s);
        // An address is 4 bytes for IPv4 or 16 for IPv6; entries of other lengths are skipped.
        if (len == 4 || len == 16) {
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
          c->leaf_.IPAddresses.emplace_back(text);
        }
      }
    }
    GENERAL_NAMES_free(sans);
  }
  c->leaf_.NotBefore = AsnTime(X509_get0_notBefore(leaf));
  c->leaf_.NotAfter = AsnTime(X509_get0_notAfter(leaf));
  c->leafDER_ = DER(leaf);
  return CertificatePtr(std::move(c));
}

// The list is built once, on first use, from a throwaway context; later calls just search it.
bool SupportsCipherSuite(uint16_t id) {
  // Every suite the library was built with, TLS 1.3 ones included; not the signalling values.
  static const std::vector<uint16_t> known = [] {
    std::vector<uint16_t> ids;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx != nullptr && SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL") == 1) {
      STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
      for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
        ids.push_back(
            static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i))));
      }
    }
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return ids;
  }();
  return std::find(known.begin(), known.end(), id) != known.end();
}

TLSConfig::~TLSConfig() = default;

// Sets up the SSL_CTX that the config's connections share. The callbacks get raw pointers to the
// config and its Native, and an SSL keeps the SSL_CTX alive but not the config, so the config must
// outlive the handshakes that use it.
base::Result<std::shared_ptr<TLSConfig>> TLSConfig::New(TLSOptions options) {
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->options_ = std::move(options);
  cfg->native_ = std::make_unique<Native>();
  SSL_CTX* ctx = cfg->native_->ctx.native_handle();
  // OpenSSL's own record buffers go back while a connection is idle.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  const TLSOptions& o = cfg->options_;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               (o.PreferServerCipherSuites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  SSL_CTX_set_min_proto_version(ctx, o.MinVersion);
  if (o.MaxVersion != 0) {
    SSL_CTX_set_max_proto_version(ctx, o.MaxVersion);
  }
  // A list that is present but empty differs from an absent one: `tls12` stays empty, so the
  // minimum rises to TLS 1.3, while an absent list keeps the library's defaults.
  if (o.CipherSuites) {
    SSL* probe = SSL_new(ctx);
    std::string tls12;
    for (uint16_t id : *o.CipherSuites) {
      // SSL_CIPHER_find wants the id as two big-endian bytes, 0xC02F as C0 2F, and an SSL to look
      // it up with, hence the probe.
      unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
      const SSL_CIPHER* c = SupportsCipherSuite(id) ? SSL_CIPHER_find(probe, b) : nullptr;
      if (c == nullptr) {
        SSL_free(probe);
        return base::Error(base::Sprintf("tls: unsupported cipher suite 0x%04x", id));
      }
      // TLS 1.3 ids such as 0x1301 are checked for support but left out, since
      // SSL_CTX_set_cipher_list governs the suites below 1.3. Listing one therefore doesn't narrow
      // the 1.3 suites on offer.
      if ((id >> 8) == 0x13) {
        continue;
      }
      if (!tls12.empty()) {
        tls12.push_back(':');
      }
      tls12 += SSL_CIPHER_get_name(c);
    }
    SSL_free(probe);
    if (tls12.empty()) {
      // No suite below TLS 1.3 is left, so no handshake below it can succeed.
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    } else if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
      return base::Error(OpenSSLError("tls: cipher suites"));
    }
  }
  for (const auto& p : o.NextProtos) {
    // The length must fit the single prefix byte, and ALPN has no empty names. "h2" is stored as
    // 02 'h' '2', the form AlpnSelect walks.
    if (p.empty() || p.size() > 255) {
      return base::Error("tls: invalid NextProtos value");
    }
    cfg->native_->alpn.push_back(static_cast<unsigned char>(p.size()));
    cfg->native_->alpn.insert(cfg->native_->alpn.end(), p.begin(), p.end());
  }
  SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, cfg->native_.get());
  SSL_CTX_set_client_hello_cb(ctx, ClientHello, cfg.get());

  if (!o.ClientCAsPEM.empty()) {
    std::unique_ptr<BIO, BioFree> b(
        BIO_new_mem_buf(o.ClientCAsPEM.data(), static_cast<int>(o.ClientCAsPEM.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    int count = 0;
    while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      // The store takes its own reference and the name is duplicated, so `x` is freed here. The
      // store serves verification; the names are what the server sends clients as acceptable
      // issuers.
      X509_STORE_add_cert(store, x);
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
      X509_free(x);
      count++;
    }
    ERR_clear_error();
    if (count == 0) {
      // SSL_CTX_set_client_CA_list takes ownership of `names`; on this path it isn't reached, so
      // the stack is freed by hand.
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return base::Error("tls: no client CA certificates found");
    }
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  // SSL_VERIFY_PEER asks for a certificate, FAIL_IF_NO_PEER_CERT refuses a client that sends none,
  // and the callback decides whether a chain that doesn't verify matters: null leaves OpenSSL's
  // verdict in force.
  switch (o.ClientAuth) {
    case ClientAuthType::NoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuthType::RequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyClientCert);
      break;
    case ClientAuthType::RequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         AcceptAnyClientCert);
      break;
    case ClientAuthType::VerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuthType::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  // Session resumption needs an id context once client certificates are involved.
  static const unsigned char kSid[] = "qv-http";
  // The - 1 leaves out the terminating NUL, so the id is 7 bytes.
  SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
  // The library would otherwise walk the whole session cache under its lock every 256
  // handshakes to drop expired sessions. The cache stays bounded by its size (the oldest
  // session makes room) and an expired session is dropped when a client offers it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
  return cfg;
}

namespace internal {

// One index for the whole process, allocated on first use. Code that stores a HandshakeInfo on an
// SSL and the callbacks that read it must both go through here.
int HandshakeInfoIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Copies everything out of the SSL, so the result stays valid after the connection is freed.
// Fields with nothing negotiated keep their defaults.
std::shared_ptr<const TLSConnectionState> TLSStateOf(SSL* ssl) {
  auto st = std::make_shared<TLSConnectionState>();
  st->Version = static_cast<uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    st->CipherSuite = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
  }
  if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    st->ServerName = sn;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alen);
  if (alpn != nullptr) {
    st->NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alen);
  }
  st->DidResume = SSL_session_reused(ssl) == 1;
  st->HandshakeComplete = SSL_is_init_finished(ssl) == 1;
  // On the server side OpenSSL's peer chain leaves out the client's own certificate, so it is
  // added first and the chain follows. The get0 call lends its pointer, so `peer` is not freed.
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    st->PeerCertificates.push_back(DER(peer));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); i++) {
        st->PeerCertificates.push_back(DER(sk_X509_value(chain, i)));
      }
    }
  }
  return st;
}

}  // namespace internal
}  // namespace http
