// TLS material and a TLS client for tests: certificates made in process (self-signed or signed
// by a test CA, with DNS and IP names), and a blocking client that makes one handshake on
// loopback with chosen SNI, ALPN, versions, ciphers and client certificate, then one request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test::tlsfixture {

struct PEM {
  std::string Cert;
  std::string Key;
};

struct CertSpec {
  std::string CommonName;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  const PEM* Issuer = nullptr;  // null: self-signed
  bool CA = false;
  bool RSA = false;               // RSA-2048 instead of EC P-256
  long ValidSeconds = 24 * 3600;  // from now to the end of validity
};

// A certificate and its key; aborts the test program on an OpenSSL failure.
PEM MakeCertificate(const CertSpec& spec);

struct ClientOptions {
  std::string ServerName;         // SNI; empty sends none
  std::vector<std::string> ALPN;  // offered protocols
  const PEM* ClientCert = nullptr;
  uint16_t MinVersion = 0, MaxVersion = 0;  // 0: library defaults (TLS 1.2 floor here)
  std::string CipherList;                   // TLS 1.2 and below, OpenSSL names
  bool SeclevelZero = false;                // let the client offer what its defaults refuse
  std::string Request = "GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  std::string* Session = nullptr;  // in: a session to resume (DER), out: the new session
  int TimeoutSeconds = 5;          // for each read and write
};

struct Result {
  bool Handshake = false;  // the handshake completed on the client side
  std::string Error;       // OpenSSL's reason when it did not, or when the exchange failed
  std::string CommonName;  // of the server's leaf
  std::vector<std::string> DNSNames;
  std::string ALPN;
  std::string Version;  // "TLSv1.3"
  std::string Cipher;   // IANA name
  bool Resumed = false;
  std::string Response;  // all bytes read after sending the request (empty when refused)
};

Result Connect(int port, const ClientOptions& options);

}  // namespace test::tlsfixture
