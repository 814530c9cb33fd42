// The users of basic and digest authentication: inline "user:hash" or "user:realm:hash" entries
// followed by the lines of a users file in the htpasswd or htdigest format.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "korvane/types/dynamic.h"
#include "platform/base/error.h"

namespace korvane::middlewares::auth {

// Basic: user name -> stored hash. Digest: user name ":" realm -> stored hash.
using Users = std::map<std::string, std::string, std::less<>>;

// The inline entries, then the users file when one is named; a later entry for the same key
// replaces an earlier one. An unreadable file fails with the file system's error; an entry
// that is not user:hash (basic) or user:realm:hash (digest) fails with "error parsing
// Authenticator user: %v", showing an inline entry up to its first ":" and, for a file, its
// name and line number only (a file's lines may hold secrets).
base::Result<Users> parserBasicUsers(const types::Basic& basic);
base::Result<Users> parserDigestUsers(const types::Digest& digest);

// How many ":"-separated parts an entry has: 2 for basic, 3 for digest.
enum class UserFormat { kBasic = 2, kDigest = 3 };

// Adds the entries of a users file's content: lines split at line feeds, trimmed of white
// space; empty lines and lines that begin with "#" are skipped. `fileName` names the file in
// errors.
base::Status ParseUsersFile(std::string_view content, std::string_view fileName, UserFormat format,
                            Users& users);

}  // namespace korvane::middlewares::auth
