// The JSON file store of ACME data (the store without a cluster) and the conversion of files
// written in the older account format.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "korvane/provider/acme/provider.h"

namespace korvane::provider::acme {

// A store over the file at `path`. It reads the file on the first account or certificate
// operation and keeps the record in memory from then on; saves write the whole record, indented
// JSON, through a background save loop that replaces the file atomically (mode 0600), or writes
// it in place when the file is a mount point of its own (a single bind-mounted file). A save
// returns once the record is written, with the write's error when it was not. Dropping the
// store waits until the saves asked for are written.
std::shared_ptr<Store> NewLocalStore(const std::string& path);

// Whether the file at `path` holds data. A missing file is created empty with mode 0600 (false);
// a file granting any permission to group or others fails with
// "permissions %o for %s are too open, please use 600".
base::Result<bool> CheckFile(const std::string& path);

// The record of a file's text: an empty text is an empty record; unknown keys are ignored and
// key names match without regard to case.
base::Result<StoredData> DecodeStoredData(std::string_view text);
// The file's text of a record: two-space indent, no final newline, record keys in field order,
// sorted map keys, null for absent sections, padded base64 bytes, "<", ">", "&" escaped.
base::Result<std::string> EncodeStoredData(const StoredData& data);
// Writes the record's text to the file at once, replacing it atomically (mode 0600; in place on
// a mount point).
base::Status WriteStoredData(const std::string& path, const StoredData& data);
// Replaces the file at `path` atomically with `data`, mode 0600 whatever the file had (in place
// on a mount point, which nothing can be renamed over).
base::Status WritePrivateFile(const std::string& path, const std::string& data);
// What loading drops from a record read from file: an account registered at an ACME v1 URL,
// certificates without certificate or key bytes. True when something was dropped.
bool CleanStoredData(StoredData& data);

// Whether an account URL is an ACME v1 one: ".../acme/reg/<digits>", nothing but the digits
// after, on one line.
bool IsV1AccountURI(std::string_view uri);

}  // namespace korvane::provider::acme
