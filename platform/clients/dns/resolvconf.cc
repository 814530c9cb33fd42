/*
 * Turns resolver configuration text into settings one line at a time: a comment is cut off, the
 * first word picks the setting and the remaining words are its arguments. Parsing starts from the
 * struct's defaults, so a missing or unusable line leaves what was there before. Reading from a
 * path adds only the file load, whose error is passed on.
 */
#include "platform/clients/dns/resolvconf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "platform/base/file.h"

namespace clients::dns {

namespace {

// inet_pton rejects a zone suffix, so "fe80::1%eth0" is tested as "fe80::1"; the caller still
// stores the full text.
bool IsNumericAddress(const std::string& s) {
  unsigned char buf[16];
  std::string addr = s.substr(0, s.find('%'));  // an IPv6 zone follows a "%"
  return inet_pton(AF_INET, addr.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

// True means the prefix matched, even if the number was unusable, which ends the caller's ||
// chain. "ndots:20" yields 15; "ndots:3x" leaves out unchanged.
bool Option(std::string_view opt, std::string_view name, int lo, int hi, int& out) {
  if (opt.substr(0, name.size()) != name) {
    return false;
  }
  opt.remove_prefix(name.size());
  int v = 0;
  const auto [ptr, ec] = std::from_chars(opt.data(), opt.data() + opt.size(), v);
  if (ec == std::errc() && ptr == opt.data() + opt.size()) {
    out = std::clamp(v, lo, hi);
  }
  return true;
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf c;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find_first_of("#;"); hash != std::string::npos) {
      line.erase(hash);
    }
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) {
      continue;
    }
    std::vector<std::string> args;
    for (std::string w; words >> w;) {
      args.push_back(std::move(w));
    }
    if (key == "nameserver") {
      if (!args.empty() && IsNumericAddress(args[0])) {
        c.Servers.push_back(args[0]);
      }
    } else if (key == "domain") {
      if (!args.empty()) {
        c.Search = {args[0]};
      }
    } else if (key == "search") {
      // Replaces the list, so the last search or domain line wins; a bare "search" empties it.
      c.Search = args;
    } else if (key == "options") {
      for (const auto& o : args) {
        Option(o, "ndots:", 0, 15, c.Ndots) || Option(o, "timeout:", 1, 30, c.Timeout) ||
            Option(o, "attempts:", 1, 5, c.Attempts);
      }
    }
  }
  return c;
}

base::Result<ResolvConf> ReadResolvConf(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    return text.error();
  }
  return ParseResolvConf(*text);
}

}  // namespace clients::dns
