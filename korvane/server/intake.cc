/*
 * Carries configurations from the providers to the validated channel. Provider routines send into
 * configurationChan_; listenProviders takes one message at a time, and preLoadConfiguration copies
 * it, fills in defaults, drops it if empty or unchanged, and hands it to the throttle of its
 * provider. A throttle keeps only the newest waiting message and pauses after publishing one. The
 * two maps keyed by provider name are used without a lock, so preLoadConfiguration must run on one
 * routine at a time.
 */
#include "korvane/server/intake.h"

#include "korvane/anonymize/anonymize.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "korvane/server/entrypoints.h"
#include "platform/base/strings.h"
#include "platform/reflect/json.h"

namespace korvane::server {

namespace {

constexpr std::string_view kDefaultStickyCookie = "_KORVANE_BACKEND";

// Takes the next value of `ch` unless `stop` fires or `ch` closes first.
template <class T>
std::optional<T> recvUnlessStopped(const base::Chan<T>& ch, const base::Chan<bool>& stop) {
  // Stays empty both when stop fires and when ch closes; callers take either as the order to end.
  std::optional<T> out;
  base::Select()
      .Recv(stop, [](std::optional<bool>) {})
      .Recv(ch, [&](std::optional<T> v) { out = std::move(v); })
      .Wait();
  return out;
}

bool emptyConfiguration(const types::Configuration* c) {
  // The test is for nil, not for size: a map that is present but has no entries counts as content,
  // so a provider can withdraw everything it sent before.
  return c == nullptr || (c->Backends.IsNil() && c->Frontends.IsNil() && c->TLS.IsNil());
}

// Header names whose values are secrets: credentials, API keys, session cookies and the like.
bool credentialLikeHeader(std::string_view name) {
  std::string lower = base::strings::ToLower(name);
  // Matches anywhere in the lowered name, so "X-Api-Key" is caught by "key". It errs towards
  // masking: "X-Author" is caught by "auth" as well.
  for (std::string_view word :
       {"auth", "cookie", "key", "token", "secret", "pass", "session", "signature", "credential"}) {
    if (base::strings::Contains(lower, word)) {
      return true;
    }
  }
  return false;
}

void maskHeaderValues(reflect::Map<std::string>& headers) {
  for (auto& [name, value] : headers) {
    if (!value.empty() && credentialLikeHeader(name)) {
      value = std::string(anonymize::kMask);
    }
  }
}

// The password of a URL's user information masked; any other URL unchanged.
void maskURLPassword(std::string& url) {
  size_t authority = url.find("://");
  if (authority == std::string::npos) {
    return;
  }
  authority += 3;
  size_t end = url.find_first_of("/?#", authority);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < authority) {
    return;
  }
  size_t colon = url.find(':', authority);
  if (colon == std::string::npos || colon > at) {
    return;
  }
  url.replace(colon + 1, at - colon - 1, anonymize::kMask);
}

// The configuration as the debug dump shows it: credentials, credential-like header values of
// the frontends and health checks, and URL passwords masked.
std::string debugDump(types::Configuration config) {
  // The parameter is a copy, so the masks do not reach the configuration that is compared and
  // published.
  for (auto& [name, frontend] : config.Frontends) {
    if (frontend && frontend->Headers) {
      maskHeaderValues(frontend->Headers->CustomRequestHeaders);
      maskHeaderValues(frontend->Headers->CustomResponseHeaders);
    }
  }
  for (auto& [name, backend] : config.Backends) {
    if (!backend) {
      continue;
    }
    for (auto& [serverName, server] : backend->Servers) {
      maskURLPassword(server.URL);
    }
    if (backend->HealthCheck) {
      maskHeaderValues(backend->HealthCheck->Headers);
    }
  }
  auto j = reflect::MarshalJSON(config, reflect::JSONOptions{.maskCredentials = true});
  return j ? std::move(*j) : std::string("null");
}

}  // namespace

bool waitThrottleInterval(base::Duration interval, const base::Chan<bool>& stop) {
  // Without an interval the answer is true even if stop has fired; the publisher notices that at
  // its next receive.
  if (interval <= base::Duration(0)) {
    return true;
  }
  bool stopped = false;
  base::Select()
      .Recv(stop, [&](std::optional<bool>) { stopped = true; })
      .Timeout(interval, [] {})
      .Wait();
  return !stopped;
}

ProviderIntake::ProviderIntake(
    const BuilderSettings& settings, std::shared_ptr<safe::Pool> routinesPool,
    std::shared_ptr<safe::Safe<types::Configurations>> currentConfigurations)
    : settings_(settings),
      routinesPool_(std::move(routinesPool)),
      currentConfigurations_(std::move(currentConfigurations)) {}

void ProviderIntake::Close() {
  // The channels are closed before the wait, so that a provider still sending is released and its
  // routine can end. The pool has to be stopped before this call, since its throttle routines use
  // this object and both channels.
  configurationChan_.Close();
  configurationValidatedChan_.Close();
  providerRoutine_.Wait();
}

void ProviderIntake::StartProvider(std::shared_ptr<provider::Provider> provider) {
  if (!provider) {
    return;
  }
  configuration::logProviderStart(*provider);
  // Joined by Close, once the pool has stopped and the channel is closed.
  goCounted(providerRoutine_,
            [p = std::move(provider), ch = configurationChan_, pool = routinesPool_] {
              if (auto st = p->Provide(ch, *pool); !st) {
                log::Errorf("Error starting provider %s: %s", p->TypeName(), st.error());
              }
            });
}

void ProviderIntake::listenProviders(const base::Chan<bool>& stop) {
  while (true) {
    auto configMsg = recvUnlessStopped(configurationChan_, stop);
    if (!configMsg) {
      return;
    }
    if (!configMsg->Configuration) {
      log::Debugf("Received nil configuration from provider %q, skipping.",
                  configMsg->ProviderName);
      continue;
    }
    preLoadConfiguration(*configMsg);
  }
}

void ProviderIntake::preLoadConfiguration(const types::ConfigMessage& received) {
  base::Duration providersThrottleDuration =
      settings_.globalConfiguration.ProvidersThrottleDuration.Std();
  // The defaults go into a copy: the provider may still hold its object, send it again, or read
  // it while the reload copies what was sent before.
  types::ConfigMessage configMsg{received.ProviderName, nullptr};
  if (received.Configuration) {
    configMsg.Configuration = std::make_shared<types::Configuration>(*received.Configuration);
  }
  types::Configuration* config = configMsg.Configuration.get();
  // Runs before the comparison further down, because the stored configurations have their defaults
  // filled in too. A frontend resent without entry points would otherwise differ from its stored
  // self each time and cause a reload.
  defaultConfigurationValues(config);
  std::shared_ptr<const types::Configurations> currentConfigs = currentConfigurations_->Get();

  if (log::Current().IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Configuration received from provider %s: %s", configMsg.ProviderName,
                config != nullptr ? debugDump(*config) : std::string("null"));
  }

  // Also catches a null config, which is what allows the plain dereference in the comparison
  // below.
  if (emptyConfiguration(config)) {
    log::Infof("Skipping empty Configuration for provider %s", configMsg.ProviderName);
    return;
  }

  // Compared with what this provider last put into its throttle, or with what is in force when
  // it never did: a provider that goes back to an earlier state while a newer one waits must
  // not be ignored.
  const types::Configuration* previous = nullptr;
  if (auto last = lastThrottled_.find(configMsg.ProviderName); last != lastThrottled_.end()) {
    previous = last->second.get();
  } else if (currentConfigs) {
    if (auto inForce = currentConfigs->find(configMsg.ProviderName);
        inForce != currentConfigs->end() && inForce->second) {
      // Points into the snapshot held by currentConfigs, which stays alive to the end of this
      // method even if a reload replaces the current configurations.
      previous = &*inForce->second;
    }
  }
  if (previous != nullptr && *previous == *config) {
    log::Infof("Skipping same configuration for provider %s", configMsg.ProviderName);
    return;
  }

  auto providerConfigUpdate = providerConfigUpdateMap_.find(configMsg.ProviderName);
  // The first message that gets this far for a provider name creates its input channel and starts
  // its throttle; later ones reuse both.
  if (providerConfigUpdate == providerConfigUpdateMap_.end()) {
    base::Chan<types::ConfigMessage> in;
    providerConfigUpdate = providerConfigUpdateMap_.emplace(configMsg.ProviderName, in).first;
    routinesPool_->Go([this, providersThrottleDuration, in](base::Chan<bool> stop) {
      throttleProviderConfigReload(providersThrottleDuration, configurationValidatedChan_, in,
                                   stop);
    });
  }
  // The map and the message share one object. Whoever receives the message must not modify it, or
  // the next comparison would be made against the changes.
  lastThrottled_[configMsg.ProviderName] = configMsg.Configuration;
  // Taken at once by the throttle's receiver; false only once the throttle has stopped.
  (void)providerConfigUpdate->second.Send(configMsg);
}

void ProviderIntake::defaultConfigurationValues(types::Configuration* configuration) const {
  // Without frontends the method ends here, so the backends keep their load balancers as received.
  if (configuration == nullptr || configuration->Frontends.IsNil()) {
    return;
  }
  configureFrontends(configuration->Frontends);
  configureBackends(configuration->Backends);
}

void ProviderIntake::configureFrontends(
    reflect::Map<std::optional<types::Frontend>>& frontends) const {
  const auto& defaultEntrypoints = settings_.globalConfiguration.DefaultEntryPoints;
  for (auto& [frontendName, frontend] : frontends) {
    if (!frontend) {
      continue;
    }
    if (frontend->EntryPoints.empty()) {
      frontend->EntryPoints =
          std::vector<std::string>(defaultEntrypoints.begin(), defaultEntrypoints.end());
    }
    // Defaults are filtered like configured names. With only "http" defined, ["http", "foo"]
    // becomes ["http"] and "foo" is logged; a frontend may be left with no entry point.
    auto [frontendEntryPoints, undefinedEntryPoints] = filterEntryPoints(frontend->EntryPoints);
    if (!undefinedEntryPoints.empty()) {
      log::Errorf("Undefined entry point(s) '%s' for frontend %s",
                  base::strings::Join(undefinedEntryPoints, ","), frontendName);
    }
    frontend->EntryPoints = std::move(frontendEntryPoints);
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> ProviderIntake::filterEntryPoints(
    const std::vector<std::string>& entryPointNames) const {
  std::vector<std::string> defined;
  std::vector<std::string> undefined;
  for (const auto& name : entryPointNames) {
    if (settings_.entryPoints.contains(name)) {
      defined.push_back(name);
    } else {
      undefined.push_back(name);
    }
  }
  return {std::move(defined), std::move(undefined)};
}

void configureBackends(reflect::Map<std::optional<types::Backend>>& backends) {
  for (auto& [backendName, backend] : backends) {
    if (!backend) {
      continue;
    }
    std::optional<types::LoadBalancer>& lb = backend->LoadBalancer;
    if (lb && lb->Sticky) {
      log::Warnf("Deprecated configuration found: %s. Please use %s.",
                 "backend.LoadBalancer.Sticky", "backend.LoadBalancer.Stickiness");
    }
    base::Status method = types::NewLoadBalancerMethod(lb).second;
    // An accepted method keeps the load balancer as it is, except that the deprecated Sticky flag
    // becomes a Stickiness with the default cookie name. An explicit Stickiness takes precedence
    // over the flag.
    if (method) {
      if (lb && !lb->Stickiness && lb->Sticky) {
        lb->Stickiness = types::Stickiness{std::string(kDefaultStickyCookie)};
      }
      continue;
    }
    log::Debugf("Backend %s: %v", backendName, method.error());
    std::optional<types::Stickiness> stickiness;
    if (lb) {
      if (lb->Stickiness) {
        stickiness = lb->Stickiness;
      } else if (lb->Sticky) {
        stickiness = types::Stickiness{std::string(kDefaultStickyCookie)};
      }
    }
    // Starts from a fresh value: of the rejected load balancer only the stickiness worked out
    // above survives, and the method becomes "wrr".
    types::LoadBalancer fallback;
    fallback.Method = "wrr";
    fallback.Stickiness = std::move(stickiness);
    lb = std::move(fallback);
  }
}

void ProviderIntake::throttleProviderConfigReload(base::Duration throttle,
                                                  base::Chan<types::ConfigMessage> publish,
                                                  base::Chan<types::ConfigMessage> in,
                                                  const base::Chan<bool>& stop) {
  // The ring's single slot separates receiving from publishing. With a 2 s throttle, A arriving at
  // 0 s is published at once; B at 0.5 s and C at 1 s arrive during the pause, C takes B's place,
  // and C is published at 2 s.
  base::RingChan<types::ConfigMessage> ring(1);
  routinesPool_->Go([this, throttle, publish, ring](base::Chan<bool> publisherStop) {
    while (true) {
      auto nextConfig = recvUnlessStopped<types::ConfigMessage>(ring, publisherStop);
      if (!nextConfig) {
        return;
      }
      bool published = false;
      // Waits on stop as well as on the send, so a shutdown is not held up when nobody reads the
      // validated channel any more.
      base::Select()
          .Send(publish, std::move(*nextConfig), [&](bool sent) { published = sent; })
          .Recv(publisherStop, [](std::optional<bool>) {})
          .Wait();
      // The pause follows the publication, so a message after a quiet period is not delayed.
      if (!published || !throttleWait_(throttle, publisherStop)) {
        return;
      }
    }
  });
  while (true) {
    auto configMsg = recvUnlessStopped(in, stop);
    if (!configMsg) {
      // Closing the input as well frees a pre-load step that would wait for this receiver.
      ring.Close();
      in.Close();
      return;
    }
    // Does not wait for the publisher, so this loop is soon back at its input and
    // preLoadConfiguration is not held up by one provider's pause.
    ring.Send(std::move(*configMsg));
  }
}

}  // namespace korvane::server
