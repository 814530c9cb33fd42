// The TLS vocabulary of the configuration: certificates and keys given as file paths or inline
// PEM, the entry point's TLS options and the dynamic certificate entries that providers send,
// with the loader that parses certificates and files them by entry point and domain list. The
// certificate store (certificate_store.h) and the entry-point TLS set-up build on them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/tls/certificate_store.h"
#include "platform/base/error.h"
#include "platform/http/server/tls.h"
#include "platform/reflect/reflect.h"

namespace korvane::tls {

// Whether `text` names an existing file-system entry. A text with a line break never does:
// PEM always spans lines, and AsContent marks a text that must never be taken for a file name.
bool NamesFile(const std::string& text);
// `text` with a line break at its end (added when missing), so that NamesFile never holds for
// it, also after a template has written it into a multi-line string and it was read back. For
// certificates and keys from sources that must not make the proxy read its own files.
std::string AsContent(std::string text);

// A file path when a file-system entry of that name exists (see NamesFile), otherwise the PEM
// text itself.
class FileOrContent : public std::string {
 public:
  using std::string::string;
  FileOrContent() = default;
  FileOrContent(std::string s) : std::string(std::move(s)) {}  // NOLINT

  std::string String() const { return *this; }
  bool IsPath() const;
  // The file's bytes when IsPath(), else the text's own bytes.
  base::Result<std::string> Read() const;
};

class FilesOrContents : public reflect::List<FileOrContent> {
 public:
  using List::List;
  // Splits at every "," and appends each piece unchanged.
  base::Status Set(std::string_view text);
  std::string String() const;  // the items joined with ","
  const FilesOrContents& Get() const { return *this; }
  void SetValue(FilesOrContents v) { *this = std::move(v); }
  static std::string_view Type() { return "filesorcontents"; }
};

// Entry point -> (domain list -> certificate), as the loader files certificates.
using EntryPointCertificates = std::map<std::string, CertificateMap>;

struct Certificate {
  FileOrContent CertFile;  // the PEM chain, leaf first
  FileOrContent KeyFile;
  bool operator==(const Certificate&) const = default;

  // Reads and parses the pair and files it for `entryPoint` under its domain list: the
  // lower-cased common name, the sorted DNS names and the IP addresses, joined with ",". A
  // domain list already filed for the entry point keeps its first certificate (with a warning).
  base::Status AppendCertificate(EntryPointCertificates& certs,
                                 const std::string& entryPoint) const;
  // How log lines name the certificate: the CertFile text, or for long inline PEM the 50
  // characters after its first line.
  std::string getTruncatedCertificateName() const;
};
REFLECT_DECLARE(Certificate);

class Certificates : public reflect::List<Certificate> {
 public:
  using List::List;
  // "cert,key;cert,key": a part that is not exactly two pieces fails with "bad certificates
  // format: %s" (the whole text); the pairs before it stay appended.
  base::Status Set(std::string_view text);
  std::string String() const;
  const Certificates& Get() const { return *this; }
  void SetValue(Certificates v) { *this = std::move(v); }
  static std::string_view Type() { return "certificates"; }

  // Server TLS options whose Certificates are the loaded pairs (a pair that fails is logged and
  // left out), or the entry point's generated default certificate alone when no pair has both
  // a certificate and a key.
  base::Result<http::TLSOptions> CreateTLSConfig(const std::string& entryPoint) const;
};

struct ClientCA {
  FilesOrContents Files;
  bool Optional = false;  // a client certificate is asked for but not required
  bool operator==(const ClientCA&) const = default;
};
REFLECT_DECLARE(ClientCA);

// An entry point's TLS options.
struct TLS {
  std::string MinVersion;
  reflect::List<std::string> CipherSuites;
  tls::Certificates Certificates;
  FilesOrContents ClientCAFiles;  // deprecated form of ClientCA
  tls::ClientCA ClientCA;
  std::optional<Certificate> DefaultCertificate;
  bool SniStrict = false;
  bool operator==(const TLS&) const = default;
};
REFLECT_DECLARE(TLS);

// One dynamic certificate from a provider; no entry points means the default ones.
struct Configuration {
  reflect::List<std::string> EntryPoints;
  std::optional<tls::Certificate> Certificate;
  bool operator==(const Configuration&) const = default;
};
REFLECT_DECLARE(Configuration);

// Files every dynamic certificate under its entry points; one that names none gets the default
// entry points written into its EntryPoints. Failures are logged and skipped.
void SortTLSPerEntryPoints(reflect::List<std::optional<Configuration>>& configs,
                           EntryPointCertificates& certs,
                           const std::vector<std::string>& defaultEntryPoints);

// Whether a certificate for `certDomain` serves `domain`: equal texts, or `domain` with its
// left-most labels replaced by "*" one after the other (a.b.c matches *.b.c, *.*.c and *.*.*;
// a wildcard never stands for more than one label). Trailing dots of `certDomain` are ignored
// from the wildcard step on; the comparison is case-sensitive.
bool MatchDomain(std::string_view domain, std::string_view certDomain);

}  // namespace korvane::tls

BASE_TYPE_NAME(korvane::tls::FileOrContent, "tls.FileOrContent");
