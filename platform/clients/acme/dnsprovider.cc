/*
 * Turns a plug-in name into a configured DNS provider. Factories sit in one process-wide table
 * behind a mutex; a lookup copies the factory out, then calls it with a settings object whose
 * variable prefix is derived from the same name. The factory pulls its values through that object,
 * which asks the caller's lookup or, without one, the process environment. A plug-in has to be
 * registered before it is asked for by name.
 */
#include "platform/clients/acme/dnsprovider.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/base/duration.h"
#include "platform/base/fmt.h"
#include "platform/clients/acme/plugins.h"

namespace clients::acme {

namespace {

struct Registry {
  std::mutex mutex;
  // Guarded by `mutex`. The transparent comparator lets find() take a string_view without building
  // a string.
  std::map<std::string, DNSProviderFactory, std::less<>> factories;
};

Registry& TheRegistry() {
  // Never deleted, so the table stays usable while other statics are destroyed at exit. The
  // initializer runs once even when first calls race.
  static Registry* r = [] {
    auto* reg = new Registry();
    reg->factories["rfc2136"] = plugins::NewRFC2136;
    reg->factories["exec"] = plugins::NewExec;
    return reg;
  }();
  return *r;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

DNSProviderSettings::DNSProviderSettings(std::string_view pluginName, EnvLookup env)
    : env_(env ? std::move(env) : EnvLookup(ProcessEnv)) {
  // ASCII only, whatever the locale: "my-dns" gives the prefix "MY_DNS_".
  for (char c : pluginName) {
    if (c >= 'a' && c <= 'z') {
      prefix_.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      prefix_.push_back(c);
    } else {
      prefix_.push_back('_');
    }
  }
  prefix_.push_back('_');
}

std::string DNSProviderSettings::VariableName(std::string_view key) const {
  return prefix_ + std::string(key);
}

std::optional<std::string> DNSProviderSettings::Get(std::string_view key) const {
  auto v = env_(VariableName(key));
  // A variable set to nothing counts as unset, so fallbacks apply and Required() fails.
  if (v && v->empty()) {
    return std::nullopt;
  }
  return v;
}

base::Result<std::string> DNSProviderSettings::Required(std::string_view key) const {
  auto v = Get(key);
  if (!v) {
    return base::Errorf("the setting %s is missing", VariableName(key));
  }
  return std::move(*v);
}

base::Result<base::Duration> DNSProviderSettings::Duration(std::string_view key,
                                                           base::Duration fallback) const {
  auto v = Get(key);
  if (!v) {
    return fallback;
  }
  int64_t seconds = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
  // A bare number must use up the whole text: "90" is 90 seconds here, while "90s" stops at the
  // "s" and goes to ParseDuration.
  if (ec == std::errc() && p == v->data() + v->size() && seconds > 0) {
    return std::chrono::seconds(seconds);
  }
  auto d = base::ParseDuration(*v);
  if (!d || *d <= base::Duration::zero()) {
    return base::Errorf("the setting %s is not a positive duration: %q", VariableName(key), *v);
  }
  return *d;
}

base::Result<std::optional<ChallengeTimeout>> DNSProviderSettings::PropagationTimeout() const {
  if (!Get("PROPAGATION_TIMEOUT") && !Get("POLLING_INTERVAL")) {
    return std::optional<ChallengeTimeout>();
  }
  // With one of the two set, the other takes its default: an interval of "5" alone gives 60 s and
  // 5 s.
  auto timeout = Duration("PROPAGATION_TIMEOUT", std::chrono::seconds(60));
  if (!timeout) {
    return timeout.error();
  }
  auto interval = Duration("POLLING_INTERVAL", std::chrono::seconds(2));
  if (!interval) {
    return interval.error();
  }
  return std::optional<ChallengeTimeout>(ChallengeTimeout{*timeout, *interval});
}

void RegisterDNSProvider(std::string name, DNSProviderFactory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.factories[std::move(name)] = std::move(factory);
}

base::Result<std::shared_ptr<DNSProvider>> NewDNSProviderByName(std::string_view name,
                                                                EnvLookup env) {
  DNSProviderFactory factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) {
      return base::Errorf("acme: unknown DNS plug-in %q", name);
    }
    // Copied so that the factory runs without the lock and may itself use the registry.
    factory = it->second;
  }
  auto provider = factory(DNSProviderSettings(name, std::move(env)));
  if (!provider) {
    return base::Errorf("acme: DNS plug-in %q: %v", name, provider.error());
  }
  return provider;
}

}  // namespace clients::acme
