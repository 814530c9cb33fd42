/*
 * Follows a host's CNAME records to the end of the chain and caches the result. Both public forms
 * try the cache first; on a miss CNAMEFlattenAsync calls cnameResolve once per link, and that asks
 * each configured name server through getRecord. The cache stores the whole chain as
 * comma-separated text, from which FirstAndLast takes the requested host and its final name.
 */
#include "korvane/hostresolver/hostresolver.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <vector>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/clients/dns/message.h"
#include "platform/clients/dns/resolvconf.h"

namespace korvane::hostresolver {

namespace dns = clients::dns;

namespace {

constexpr base::Duration kDefaultTTL = std::chrono::minutes(30);
constexpr base::Duration kPurgeInterval = std::chrono::minutes(5);

// "a,b,c" gives (a, c). Without a comma both halves are the whole text, so a host with no CNAME
// maps to itself.
std::pair<std::string, std::string> FirstAndLast(std::string_view chain) {
  const size_t first = chain.find(',');
  const size_t last = chain.rfind(',');
  return {std::string(chain.substr(0, first)),
          std::string(last == std::string_view::npos ? chain : chain.substr(last + 1))};
}

}  // namespace

std::optional<std::string> Resolver::cache::Get(const std::string& key, base::Time now) {
  std::lock_guard lock(mu_);
  purge(now);
  auto it = items_.find(key);
  // Still checked after the purge, which runs at most once in five minutes and can leave expired
  // entries behind.
  if (it == items_.end() || now >= it->second.expires) {
    return std::nullopt;
  }
  return it->second.value;
}

void Resolver::cache::Add(const std::string& key, std::string value, base::Duration ttl,
                          base::Time now) {
  std::lock_guard lock(mu_);
  purge(now);
  auto it = items_.find(key);
  // A live entry wins: when two lookups of one host overlap, the first result and its expiry stay.
  if (it != items_.end() && now < it->second.expires) {
    return;
  }
  items_[key] = item{std::move(value), now + ttl};
}

// The caller must hold mu_, as Get and Add do.
void Resolver::cache::purge(base::Time now) {
  if (now < nextPurge_) {
    return;
  }
  std::erase_if(items_, [&](const auto& kv) { return now >= kv.second.expires; });
  nextPurge_ = now + kPurgeInterval;
}

std::optional<std::pair<std::string, std::string>> Resolver::cached(const std::string& host) {
  if (auto chain = cache_.Get(host, Clock->Now())) {
    return FirstAndLast(*chain);
  }
  return std::nullopt;
}

Task<std::pair<std::string, std::string>> Resolver::CNAMEFlattenAsync(std::string host) {
  if (auto hit = cached(host)) {
    co_return std::move(*hit);
  }
  std::string chain = host;
  std::string current = host;
  base::Duration ttl{};
  // ResolvDepth bounds the number of lookups, so names that point at each other cannot loop
  // forever.
  for (int i = 0; i < ResolvDepth; i++) {
    auto answer = co_await cnameResolve(current, ResolvConfig);
    if (!answer) {
      korvane::log::Errorf("%v", answer.error());
      break;
    }
    if (!answer->has_value()) {
      break;
    }
    chain += ",";
    chain += (*answer)->Record;
    // Only the first link sets the lifetime: with a to b at 60 s and b to c at 300 s, "a,b,c" is
    // kept for 60 s.
    if (i == 0) {
      ttl = (*answer)->TTL;
    }
    current = std::move((*answer)->Record);
  }
  // ttl is zero when no CNAME was found or the first record's TTL is 0; the chain is then kept for
  // 30 minutes.
  cache_.Add(host, chain, ttl == base::Duration::zero() ? kDefaultTTL : ttl, Clock->Now());
  co_return FirstAndLast(chain);
}

std::pair<std::string, std::string> Resolver::CNAMEFlatten(std::string_view host) {
  std::string key(host);
  if (auto hit = cached(key)) {
    return std::move(*hit);
  }
  boost::asio::io_context ctx;
  auto result =
      boost::asio::co_spawn(ctx, CNAMEFlattenAsync(std::move(key)), boost::asio::use_future);
  // Nothing else drives this private context, so it must run to completion here before get(), or
  // get() would never return.
  ctx.run();
  return result.get();
}

Task<base::Result<std::optional<cnameResolv>>> Resolver::cnameResolve(std::string name,
                                                                      std::string resolvFile) {
  auto config = dns::ReadResolvConf(resolvFile);
  if (!config) {
    co_return base::Errorf("invalid resolver configuration file: %s", resolvFile);
  }
  const dns::Client client(Timeout);
  const dns::Message msg = dns::NewQuery(dns::Fqdn(name), dns::TypeCNAME);
  std::vector<cnameResolv> answers;
  for (const auto& ns : config->Servers) {
    auto r = co_await getRecord(client, msg, ns, Port);
    if (!r) {
      korvane::log::Errorf("Failed to resolve host %s: %v", name, r.error());
      continue;
    }
    answers.push_back(std::move(*r));
  }
  // No usable answer is an empty value rather than an error, which ends the chain quietly in
  // CNAMEFlattenAsync.
  if (answers.empty()) {
    co_return std::optional<cnameResolv>();
  }
  // The longest TTL comes first: of answers with 60 s and 300 s, the 300 s one is used.
  std::sort(answers.begin(), answers.end(),
            [](const cnameResolv& a, const cnameResolv& b) { return a.TTL > b.TTL; });
  co_return std::optional<cnameResolv>(std::move(answers.front()));
}

Task<base::Result<cnameResolv>> Resolver::getRecord(const dns::Client& client,
                                                    const dns::Message& msg, std::string ns,
                                                    uint16_t port) {
  const std::string server = base::net::JoinHostPort(ns, std::to_string(port));
  auto resp = co_await client.ExchangeAsync(msg, server);
  if (!resp) {
    co_return base::Errorf("exchange error for server %s: %v", server, resp.error());
  }
  if (resp->Answer.empty()) {
    co_return base::Errorf("empty answer for server %s", server);
  }
  const dns::Record& first = resp->Answer.front();
  // Only the first record is examined, so a reply that opens with another type is refused even if
  // a CNAME follows.
  if (first.Type != dns::TypeCNAME) {
    co_return base::Errorf("invalid response type for server %s", server);
  }
  std::string target = first.Target;
  // Drops the root dot, so "b.test." enters the chain as "b.test".
  if (!target.empty() && target.back() == '.') {
    target.pop_back();
  }
  co_return cnameResolv{std::chrono::seconds(first.TTL), std::move(target)};
}

}  // namespace korvane::hostresolver
