#include "korvane/middlewares/auth/users.h"

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace korvane::middlewares::auth {

namespace {

// Splits an entry at ":" into exactly as many parts as the format has; false otherwise.
bool SplitEntry(std::string_view entry, UserFormat format, std::string_view (&out)[3]) {
  const size_t want = static_cast<size_t>(format);
  size_t n = 0;
  while (true) {
    size_t colon = entry.find(':');
    if (n == want - 1) {
      if (colon != std::string_view::npos) {
        return false;
      }
      out[n++] = entry;
      return true;
    }
    if (colon == std::string_view::npos) {
      return false;
    }
    out[n++] = entry.substr(0, colon);
    entry.remove_prefix(colon + 1);
  }
}

void Add(Users& users, UserFormat format, const std::string_view (&parts)[3]) {
  if (format == UserFormat::kBasic) {
    users.insert_or_assign(std::string(parts[0]), std::string(parts[1]));
    return;
  }
  std::string key(parts[0]);
  key += ':';
  key += parts[1];
  users.insert_or_assign(std::move(key), std::string(parts[2]));
}

base::Result<Users> Parse(const types::Users& entries, const std::string& file, UserFormat format) {
  Users users;
  std::string_view parts[3];
  for (const std::string& entry : entries) {
    if (!SplitEntry(entry, format, parts)) {
      std::string_view shown = std::string_view(entry).substr(0, entry.find(':'));
      return base::Errorf("error parsing Authenticator user: %v", shown);
    }
    Add(users, format, parts);
  }
  if (!file.empty()) {
    auto content = base::ReadFile(file);
    if (!content) {
      return content.error();
    }
    if (auto st = ParseUsersFile(*content, file, format, users); !st) {
      return st.error();
    }
  }
  return users;
}

}  // namespace

base::Status ParseUsersFile(std::string_view content, std::string_view fileName, UserFormat format,
                            Users& users) {
  std::string_view parts[3];
  int lineNo = 0;
  while (!content.empty()) {
    lineNo++;
    size_t lf = content.find('\n');
    std::string_view line = base::strings::TrimSpace(content.substr(0, lf));
    content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    if (!SplitEntry(line, format, parts)) {
      return base::Errorf("error parsing Authenticator user: %s, line %d", fileName, lineNo);
    }
    Add(users, format, parts);
  }
  return base::Ok();
}

base::Result<Users> parserBasicUsers(const types::Basic& basic) {
  return Parse(basic.Users, basic.UsersFile, UserFormat::kBasic);
}

base::Result<Users> parserDigestUsers(const types::Digest& digest) {
  return Parse(digest.Users, digest.UsersFile, UserFormat::kDigest);
}

}  // namespace korvane::middlewares::auth
