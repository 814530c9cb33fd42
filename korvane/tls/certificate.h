// The TLS vocabulary of the configuration: certificates and keys given as file paths or inline
// PEM, the entry point's TLS options and the dynamic certificate entries that providers send.
// Records and their text and JSON forms; the certificate store builds on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace korvane::tls {

// A file path when a file-system entry of that name exists, otherwise the PEM text itself.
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

struct Certificate {
  FileOrContent CertFile;  // the PEM chain, leaf first
  FileOrContent KeyFile;
  bool operator==(const Certificate&) const = default;
};
REFLECT(Certificate, "tls.Certificate", REFLECT_FIELD(CertFile), REFLECT_FIELD(KeyFile));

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
};

struct ClientCA {
  FilesOrContents Files;
  bool Optional = false;  // a client certificate is asked for but not required
  bool operator==(const ClientCA&) const = default;
};
REFLECT(ClientCA, "tls.ClientCA", REFLECT_FIELD(Files), REFLECT_FIELD(Optional));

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
REFLECT(TLS, "tls.TLS", REFLECT_FIELD(MinVersion).Export(), REFLECT_FIELD(CipherSuites),
        REFLECT_FIELD(Certificates), REFLECT_FIELD(ClientCAFiles), REFLECT_FIELD(ClientCA),
        REFLECT_FIELD(DefaultCertificate), REFLECT_FIELD(SniStrict).Export());

// One dynamic certificate from a provider; no entry points means the default ones.
struct Configuration {
  reflect::List<std::string> EntryPoints;
  std::optional<tls::Certificate> Certificate;
  bool operator==(const Configuration&) const = default;
};
REFLECT(Configuration, "tls.Configuration", REFLECT_FIELD(EntryPoints), REFLECT_FIELD(Certificate));

}  // namespace korvane::tls

BASE_TYPE_NAME(korvane::tls::FileOrContent, "tls.FileOrContent");
