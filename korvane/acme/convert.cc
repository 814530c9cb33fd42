/*
 * Moves ACME data from the older account record to the newer store's record at the same path. The
 * path is opened twice: the newer store decides whether there is anything to do and yields its
 * certificates, then the older reader decodes the account. The backup is written before the
 * account is altered, and the converted record is written last, so an earlier failure returns with
 * no converted record saved.
 */
#include "korvane/acme/convert.h"

#include "korvane/log/log.h"
#include "korvane/provider/acme/local_store.h"
#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/reflect/json.h"

namespace korvane::acme {

namespace newer = provider::acme;

base::Result<std::optional<Account>> LocalStore::Get() const {
  auto hasData = newer::CheckFile(file_);
  if (!hasData) {
    return hasData.error();
  }
  // Engaged from the start: an empty file returns it as it is, and the decoder below needs an
  // object to fill.
  std::optional<Account> account = Account();
  if (!*hasData) {
    return account;
  }
  auto text = base::ReadFile(file_);
  if (!text) {
    return text.error();
  }
  // Answered before decoding, since `account` is already engaged and the decoder gets the object
  // inside it, so it could not report the absence.
  if (base::strings::TrimSpace(*text) == "null") {
    return std::optional<Account>();
  }
  if (auto st = reflect::UnmarshalJSON(*text, *account); !st) {
    return st.error();
  }
  return account;
}

LocalStore NewLocalStore(std::string file) { return LocalStore(std::move(file)); }

base::Status backupACMEFile(const std::string& path, const Account& account) {
  auto text = reflect::MarshalJSONIndent(reflect::ValueOf(account), "", "  ");
  if (!text) {
    return text.error();
  }
  // Written through a temporary file with mode 0600: an existing backup with a wider mode is
  // replaced, not reused.
  return newer::WritePrivateFile(path + ".bak", *text);
}

void ConvertToNewFormat(const std::string& path) {
  reflect::List<std::optional<newer::Certificate>> certificates;
  {
    // Dropped before the conversion writes: what its loading saves is written first.
    auto store = newer::NewLocalStore(path);
    auto account = store->GetAccount();
    if (!account) {
      log::Errorf("Failed to read new account, ACME data conversion is not available : %v",
                  account.error());
      return;
    }
    auto certs = store->GetCertificates();
    if (!certs) {
      log::Errorf("Failed to read new certificates, ACME data conversion is not available : %v",
                  certs.error());
      return;
    }
    if (*account) {
      return;  // already in the newer format
    }
    certificates = std::move(*certs);
  }

  auto old = NewLocalStore(path).Get();
  if (!old) {
    log::Errorf("Failed to read old account, ACME data conversion is not available : %v",
                old.error());
    return;
  }

  newer::StoredData converted;
  converted.Account = newer::Account();
  // A null document and an account without an email both go to the else branch, which writes no
  // backup and keeps the certificates the newer store read.
  if (*old && !(*old)->Email.empty()) {
    Account& oldAccount = **old;
    // The backup comes first because RemoveAccountV1Values changes this same object; afterwards
    // the old registration and key could be gone.
    if (auto st = backupACMEFile(path, oldAccount); !st) {
      log::Errorf("Unable to create a backup for the V1 formatted ACME file: %v", st.error());
      return;
    }
    if (auto st = oldAccount.RemoveAccountV1Values(); !st) {
      log::Errorf("Unable to remove ACME Account V1 values during format conversion: %v",
                  st.error());
      return;
    }
    converted.Account->PrivateKey = oldAccount.PrivateKey;
    converted.Account->Registration = oldAccount.Registration;
    converted.Account->Email = oldAccount.Email;
    converted.Account->KeyType = oldAccount.KeyType;
    // Even an account with no certificates gets a list that is not nil.
    converted.Certificates.SetNil(false);
    for (const DomainsCertificate& c : oldAccount.DomainsCertificate.Certs) {
      newer::Certificate cert;
      cert.Domain = c.Domains;
      // Without a pair the entry still goes over, with its domain alone.
      if (c.Certificate) {
        cert.Certificate = c.Certificate->Certificate;
        cert.Key = c.Certificate->PrivateKey;
      }
      converted.Certificates.push_back(std::move(cert));
    }
  } else {
    converted.Certificates = std::move(certificates);
  }
  if (auto st = newer::WriteStoredData(path, converted); !st) {
    log::Errorf("Error while saving ACME data to %s: %s", path, st.error().Message());
  }
}

}  // namespace korvane::acme
