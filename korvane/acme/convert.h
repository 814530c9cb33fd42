// The older ACME file format, whose document is the cluster mode's account record itself, and
// its conversion into the JSON file store's format, which the engine runs each time it builds
// the file store for the ACME provider.
#pragma once

#include <optional>
#include <string>

#include "korvane/acme/account.h"
#include "platform/base/error.h"

namespace korvane::acme {

// The reader of a file in the older format.
class LocalStore {
 public:
  explicit LocalStore(std::string file) : file_(std::move(file)) {}
  // The file's account: the file is checked (a missing one created with mode 0600, too-open
  // permissions refused); an empty file gives an empty account, a JSON null none.
  base::Result<std::optional<Account>> Get() const;

 private:
  std::string file_;
};

LocalStore NewLocalStore(std::string file);

// Rewrites an older-format file at `path` into the newer format, keeping the older JSON in
// `path` + ".bak" (mode 0600). A file already in the newer format is left alone. Failures are
// logged; the file then stays as it was. Returns once the file is written.
void ConvertToNewFormat(const std::string& path);

// Writes `account` as JSON indented by two spaces to `path` + ".bak", mode 0600 whether or not
// the file existed.
base::Status backupACMEFile(const std::string& path, const Account& account);

}  // namespace korvane::acme
