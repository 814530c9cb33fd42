// Stored password hashes of the users files, as htpasswd and htdigest write them, and their
// comparison with a password in constant time. Basic authentication accepts "{SHA}" (Base64 of
// the SHA-1), bcrypt ("$2a$", "$2b$", "$2x$", "$2y$"), MD5-crypt under any magic word
// ("$apr1$salt$hash", "$1$salt$hash"), DES crypt (13 characters of the crypt alphabet) and plain
// text; digest authentication stores the hex MD5 of "user:realm:password".
#pragma once

#include <string>
#include <string_view>

namespace korvane::middlewares::auth {

enum class HashKind { kSHA, kBcrypt, kMD5Crypt, kDESCrypt, kPlain };

// The format of a stored basic hash, told by its prefix. 13 characters of the crypt alphabet
// are a DES crypt hash, never plain text: read as plain text, the hash would log in and the
// password would not.
HashKind KindOf(std::string_view stored);

// Whether `password` is the one `stored` was made from. A malformed hash matches nothing.
// bcrypt costs what its stored cost says: callers keep it off the request workers.
bool CheckPassword(std::string_view password, std::string_view stored);

// "$" magic "$" salt "$" hash: MD5-crypt with the magic word mixed in ("apr1", "1"); at most
// 8 characters of the salt count.
std::string MD5Crypt(std::string_view password, std::string_view magic, std::string_view salt);

// Compares in a time that depends on the lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace korvane::middlewares::auth
