/*
 * Works out the TXT record that answers a dns-01 challenge and checks that the zone's own name
 * servers already serve it. The check follows CNAMEs from the record's name, finds the zone of the
 * name it ends at, and sends TXT queries to the addresses of that zone's NS hosts. Discovery goes
 * through recursive servers, while the last step asks the authoritative ones directly. Every query
 * passes through Ask, and nothing is kept between calls.
 */
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/base/strings.h"
#include "platform/clients/acme/challenge.h"
#include "platform/clients/acme/jws.h"
#include "platform/clients/dns/dns.h"

namespace clients::acme {

namespace dns = clients::dns;

namespace {

// Bounds the chain so that a loop ends: with a pointing to b and b to a, ten queries are made and
// the name reached is returned.
constexpr int kMaxCNAMEs = 10;

std::vector<std::string> Recursive(const DNS01Options& options) {
  std::vector<std::string> out;
  // Configured servers replace those of resolv.conf rather than add to them. If neither source
  // gives one, the list is empty and Ask turns that into an error.
  if (!options.Nameservers.empty()) {
    for (const auto& s : options.Nameservers) {
      out.push_back(WithPort(s));
    }
    return out;
  }
  if (auto conf = dns::ReadResolvConf("/etc/resolv.conf")) {
    for (const auto& s : conf->Servers) {
      out.push_back(WithPort(s, 53));
    }
  }
  return out;
}

// The first answer of any server; the error of the last one when none answers.
base::Result<dns::Message> Ask(const std::vector<std::string>& servers, const std::string& name,
                               uint16_t type, bool recursion = true) {
  if (servers.empty()) {
    return base::NewError("acme: no name server to ask");
  }
  dns::Client client(std::chrono::seconds(5));
  base::Error last("acme: no answer");
  for (const auto& s : servers) {
    dns::Message q = dns::NewQuery(name, type);
    q.RecursionDesired = recursion;
    auto reply = client.Exchange(std::move(q), s);
    // Rcode isn't looked at here, so later servers are tried only when the exchange itself fails.
    if (reply) {
      return reply;
    }
    last = reply.error();
  }
  return last;
}

}  // namespace

std::string WithPort(std::string_view server, uint16_t defaultPort) {
  if (base::net::TrySplitHostPort(server)) {
    return std::string(server);
  }
  std::string_view host = server;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return base::net::JoinHostPort(host, std::to_string(defaultPort));
}

std::string FollowCNAMEs(const std::vector<std::string>& servers, const std::string& fqdn) {
  std::string name = dns::Fqdn(fqdn);
  for (int i = 0; i < kMaxCNAMEs; i++) {
    auto reply = Ask(servers, name, dns::TypeCNAME);
    if (!reply) {
      // A failed lookup isn't reported: the name reached so far is the result.
      return name;
    }
    bool moved = false;
    for (const auto& r : reply->Answer) {
      if (r.Type == dns::TypeCNAME && dns::EqualNames(r.Name, name)) {
        name = dns::Fqdn(r.Target);
        moved = true;
        break;
      }
    }
    if (!moved) {
      return name;
    }
  }
  return name;
}

DNS01Record GetDNS01Record(std::string_view domain, std::string_view keyAuthorization) {
  // A wildcard is proved at its base name: "*.a.test" and "a.test" both give
  // "_acme-challenge.a.test.", so that name may hold several values at once.
  if (base::strings::HasPrefix(domain, "*.")) {
    domain.remove_prefix(2);
  }
  return DNS01Record{dns::Fqdn("_acme-challenge." + std::string(domain)),
                     DNS01Value(keyAuthorization)};
}

base::Result<std::string> FindZone(const std::string& fqdn,
                                   const std::vector<std::string>& servers) {
  std::string name = dns::Fqdn(fqdn);
  while (!name.empty() && name != ".") {
    auto reply = Ask(servers, name, dns::TypeSOA);
    if (!reply) {
      return reply.error();
    }
    // A name that doesn't exist is useful too, since the authority section of such a reply
    // normally carries the SOA of the enclosing zone. Other codes move the search on to the
    // parent.
    if (reply->Rcode == dns::RcodeSuccess || reply->Rcode == dns::RcodeNameError) {
      for (const auto& r : reply->Answer) {
        if (r.Type == dns::TypeSOA && dns::EqualNames(r.Name, name)) {
          return dns::Fqdn(r.Name);
        }
      }
      for (const auto& r : reply->Authority) {
        if (r.Type == dns::TypeSOA) {
          return dns::Fqdn(r.Name);
        }
      }
    }
    const size_t dot = name.find('.');
    name = dot == std::string::npos ? "" : name.substr(dot + 1);
  }
  return base::Errorf("acme: no zone found for %s", fqdn);
}

// True needs the value from every address found. The first server without it gives false, and a
// failed query gives an error instead.
base::Result<bool> CheckAuthoritativeServers(const DNS01Options& options, const std::string& fqdn,
                                             const std::string& value) {
  const auto recursive = Recursive(options);
  const std::string name = FollowCNAMEs(recursive, dns::Fqdn(fqdn));
  auto zone = FindZone(name, recursive);
  if (!zone) {
    return zone.error();
  }
  auto ns = Ask(recursive, *zone, dns::TypeNS);
  if (!ns) {
    return ns.error();
  }
  std::vector<std::string> authoritative;
  for (const auto& r : ns->Answer) {
    if (r.Type != dns::TypeNS) {
      continue;
    }
    std::vector<std::string> addresses;
    for (const auto& glue : ns->Additional) {
      if (glue.Type == dns::TypeA && glue.Data.size() == 4 &&
          dns::EqualNames(glue.Name, r.Target)) {
        addresses.push_back(
            base::Sprintf("%d.%d.%d.%d", glue.Data[0], glue.Data[1], glue.Data[2], glue.Data[3]));
      }
    }
    // Without glue the host's address is looked up. A host that yields no IPv4 address is passed
    // over, and it is an error only if no host yields one.
    if (addresses.empty()) {
      if (auto a = Ask(recursive, r.Target, dns::TypeA)) {
        for (const auto& rec : a->Answer) {
          if (rec.Type == dns::TypeA && rec.Data.size() == 4) {
            addresses.push_back(
                base::Sprintf("%d.%d.%d.%d", rec.Data[0], rec.Data[1], rec.Data[2], rec.Data[3]));
          }
        }
      }
    }
    for (const auto& a : addresses) {
      authoritative.push_back(
          base::net::JoinHostPort(a, std::to_string(options.AuthoritativePort)));
    }
  }
  if (authoritative.empty()) {
    return base::Errorf("acme: no authoritative name server found for %s", *zone);
  }
  for (const auto& server : authoritative) {
    // A list of one keeps Ask from falling back to another server, and recursion is off because
    // this server should answer from its own data.
    auto reply = Ask({server}, name, dns::TypeTXT, false);
    if (!reply) {
      return reply.error();
    }
    bool found = false;
    for (const auto& r : reply->Answer) {
      // One TXT record may be split into several strings, so they are joined before comparing;
      // records with other values don't matter.
      if (r.Type == dns::TypeTXT && base::strings::Join(r.Texts, "") == value) {
        found = true;
      }
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

}  // namespace clients::acme
