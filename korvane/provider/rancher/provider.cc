// The two sources of Rancher services: the server's API (listed at start and on every tick
// after a cheap API-key probe) and the metadata service (read at start, then on an interval
// poll or a long poll on its version).
#include "korvane/provider/rancher/provider.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/api_client.h"
#include "korvane/safe/pool.h"
#include "platform/clients/rancher/rancher.h"

namespace korvane::provider::rancher {
namespace {

namespace api = ::rancher;

// Fetches services from Rancher, flattens them into records, builds a configuration from these and
// sends it on a channel. Provide picks one source, copies the provider's settings into a shared
// constant Source and starts a single pool task on it. That task connects with retries, sends a
// first message and, if watching is on, stays in a refresh loop until its context ends or the loop
// cannot go on. Both sources pass their containers through the same filter and produce the same
// record type, so the steps after parsing are shared.
constexpr std::string_view kProviderName = "rancher";
// Containers from the API name their service in this label as "stack/service", which is how they
// are matched to it.
constexpr std::string_view kStackServiceLabel = "io.rancher.stack_service.name";
// Applied to the API client; the metadata client is created without setting a request timeout.
constexpr auto kRequestTimeout = std::chrono::seconds(10);

std::string SystemGetenv(const char* name) {
  // getenv returns null for an unset variable, and building a std::string from null is undefined,
  // so null becomes an empty string.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The environment variable when it is set and not empty, else the configured value.
std::string EnvOr(const SourceHooks& hooks, const char* name, const std::string& configured) {
  // Getenv must be set by now, which provide ensures before it creates the source.
  std::string v = hooks.Getenv(name);
  return v.empty() ? configured : v;
}

// An unset configuration still produces a message, one with a null Configuration pointer. A caller
// that wants to send nothing after a failed build has to check first, as apiWatch does.
bool Send(const base::Context& ctx, const base::Chan<types::ConfigMessage>& ch,
          std::optional<types::Configuration> configuration) {
  types::ConfigMessage message;
  message.ProviderName = std::string(kProviderName);
  if (configuration) {
    message.Configuration = std::make_shared<types::Configuration>(std::move(*configuration));
  }
  return SendConfiguration(ctx, ch, std::move(message));
}

// The result of one complete round of API calls. It is filled after all three lists have been
// read, so stacks, services and containers come from the same round.
struct Listing {
  std::vector<api::Stack> stacks;
  std::vector<api::Service> services;
  std::vector<api::Container> containers;
};

// Logs its own failure, as the other two list functions do, so callers pass the error on without
// logging it again.
base::Result<std::vector<api::Stack>> listRancherStacks(const base::Context& ctx,
                                                        const api::APIClient& client) {
  auto page = client.ListStacks(ctx);
  if (!page) {
    log::Errorf("Cannot get Provider Stacks %+v", page.error().Message());
    return page.error();
  }
  return std::move(page->Data);
}

base::Result<std::vector<api::Service>> listRancherServices(const base::Context& ctx,
                                                            const api::APIClient& client) {
  auto page = client.ListServices(ctx);
  if (!page) {
    log::Errorf("Cannot get Provider Services %+v", page.error().Message());
    return page.error();
  }
  return std::move(page->Data);
}

// Every page of containers; an error while paging is returned after the pages read so far
// (which the caller then drops with the attempt).
base::Result<std::vector<api::Container>> listRancherContainer(const base::Context& ctx,
                                                               const api::APIClient& client) {
  auto page = client.ListContainers(ctx);
  if (!page) {
    log::Errorf("%s", page.error().Message());
    return page.error();
  }
  std::vector<api::Container> out;
  api::Collection<api::Container> current = std::move(*page);
  while (true) {
    for (auto& c : current.Data) {
      out.push_back(std::move(c));
    }
    // The elements were moved out above. The page object itself is still needed, because the next
    // page is looked up from it.
    current.Data.clear();
    auto next = client.NextContainers(ctx, current);
    if (!next) {
      log::Errorf("%s", next.error().Message());
      return next.error();
    }
    // Paging ends when there is no next page or when the next page is empty.
    if (!*next || (*next)->Data.empty()) {
      return out;
    }
    current = std::move(**next);
  }
}

// The calls run one after another and the first failure ends the round, so no partial listing
// reaches the parser.
base::Result<Listing> listAll(const base::Context& ctx, const api::APIClient& client) {
  Listing l;
  auto stacks = listRancherStacks(ctx, client);
  if (!stacks) {
    return stacks.error();
  }
  auto services = listRancherServices(ctx, client);
  if (!services) {
    return services.error();
  }
  auto containers = listRancherContainer(ctx, client);
  if (!containers) {
    return containers.error();
  }
  l.stacks = std::move(*stacks);
  l.services = std::move(*services);
  l.containers = std::move(*containers);
  return l;
}

// Everything a running source needs, held by value. The settings are a copy, so later changes to
// the Provider do not affect a task already started. provide fills this struct by position, so the
// order of the fields matters.
struct Source {
  Provider settings;
  base::Chan<types::ConfigMessage> ch;
  SourceHooks hooks;

  LoopClock& clock() const { return hooks.Clock ? *hooks.Clock : SystemLoopClock(); }

  std::optional<types::Configuration> build(const std::vector<rancherData>& services) const {
    return settings.buildConfiguration(services);
  }

  // The API source, from the first attempt to the end of the watch loop.
  void apiProvide(const base::Context& ctx) const {
    // Declared outside the operation so that a retry reuses the HTTP client made by an earlier
    // attempt.
    std::shared_ptr<apiclient::Client> http;
    // Kept beyond the operation because the watch loop goes on using the client of the successful
    // attempt.
    std::unique_ptr<api::APIClient> client;
    // One attempt covers creating the client, a full listing and the first message. Failing to
    // create the client or to list is returned as an error and leads to a retry.
    auto operation = [&]() -> base::Status {
      auto made = createClient(ctx, http);
      if (!made) {
        log::Errorf("Failed to create a client for rancher, error: %s", made.error().Message());
        return made.error();
      }
      client = std::move(*made);
      auto listing = listAll(ctx, *client);
      if (!listing) {
        return listing.error();
      }
      // A failed build is not a connection error: the message then goes out without a
      // configuration and the attempt still counts as successful.
      Send(ctx, ch,
           build(parseAPISourcedRancherData(listing->stacks, listing->services,
                                            listing->containers)));
      return base::Ok();
    };
    auto notify = [](const base::Error& err, base::Duration wait) {
      log::Errorf("Provider connection error %+v, retrying in %s", err.Message(), wait);
    };
    if (auto done = RunWithRetry(ctx, operation, notify, clock()); !done) {
      // An ended context is a normal shutdown, so it is not logged as a failed connection.
      if (!ctx.Ended()) {
        log::Errorf("Cannot connect to Provider Endpoint %+v", done.error().Message());
      }
      return;
    }
    if (settings.Watch) {
      // The client is set here, because the operation returns Ok only after assigning it.
      apiWatch(ctx, *client);
    }
  }

  // Environment values win over the configured ones. The credentials are read once, when the HTTP
  // client is first made, while the URL is looked up again on every attempt.
  base::Result<std::unique_ptr<api::APIClient>> createClient(
      const base::Context& ctx, std::shared_ptr<apiclient::Client>& http) const {
    // Dereferencing is valid because this source runs when Metadata is unset, and provide then
    // makes sure that API has a value.
    const APIConfiguration& conf = *settings.API;
    std::string url = EnvOr(hooks, "CATTLE_URL", conf.Endpoint);
    if (!http) {
      // The HTTP client is given just the origin of the URL, while the API client below receives
      // the URL in full.
      auto origin = api::Origin(url);
      if (!origin) {
        return origin.error();
      }
      apiclient::Options options;
      options.Endpoints = {*origin};
      options.RequestTimeout = kRequestTimeout;
      options.Auth.User = EnvOr(hooks, "CATTLE_ACCESS_KEY", conf.AccessKey);
      options.Auth.Password = EnvOr(hooks, "CATTLE_SECRET_KEY", conf.SecretKey);
      auto made = NewAPIClient(std::move(options), std::nullopt, settings.Trace);
      if (!made) {
        return made.error();
      }
      http = std::move(*made);
    }
    return api::APIClient::New(ctx, http, url);
  }

  void apiWatch(const base::Context& ctx, const api::APIClient& client) const {
    // If the ticker cannot be created, watching ends here and the configuration already sent is
    // the last one.
    auto ticker = Ticker::New(ctx, std::chrono::seconds(settings.RefreshSeconds), clock());
    if (!ticker) {
      log::Errorf("%s", ticker.error().Message());
      return;
    }
    while ((*ticker)->Wait(ctx)) {
      // The key listing is a probe whose content is not used. If it fails, the three larger
      // listings are skipped for this tick and the loop waits for the next.
      auto keys = client.ListAPIKeys(ctx);
      if (!keys) {
        // Checked before logging so that a request cut off by shutdown is not reported as a lost
        // connection.
        if (ctx.Ended()) {
          return;
        }
        log::Errorf(
            "Cannot establish connection: %+v, Rancher API return: %+v; Skipping refresh Data "
            "from Rancher API.",
            keys.error().Message(), "<nil>");
        continue;
      }
      log::Debugf("Refreshing new Data from Rancher API");
      auto listing = listAll(ctx, client);
      if (!listing) {
        // listAll has already logged the reason, and the next tick tries again.
        continue;
      }
      auto configuration = build(
          parseAPISourcedRancherData(listing->stacks, listing->services, listing->containers));
      // A failed build sends nothing on this tick. If sending a built configuration fails, the
      // watch ends.
      if (configuration && !Send(ctx, ch, std::move(configuration))) {
        return;
      }
    }
  }

  // The metadata source.
  void metadataProvide(const base::Context& ctx) const {
    std::string host = EnvOr(hooks, "RANCHER_METADATA_HOST", std::string(kMetadataHost));
    std::string prefix = settings.Metadata->Prefix.empty() ? "latest" : settings.Metadata->Prefix;
    std::string url = "http://" + host + "/" + prefix;
    std::unique_ptr<api::MetadataClient> client;
    // Each attempt makes a new HTTP client, unlike the API source, which keeps its first one.
    auto operation = [&]() -> base::Status {
      apiclient::Options options;
      options.Endpoints = {url};
      auto http = NewAPIClient(std::move(options), std::nullopt, settings.Trace);
      // Folds a failure of the HTTP client and one of the metadata client into a single result, so
      // the branch below handles both.
      base::Result<std::unique_ptr<api::MetadataClient>> made =
          http ? api::MetadataClient::New(ctx, *http)
               : base::Result<std::unique_ptr<api::MetadataClient>>(std::unexpected(http.error()));
      if (!made) {
        log::Errorf("Failed to create Rancher metadata service client: %v", made.error().Message());
        return made.error();
      }
      client = std::move(*made);
      // "init" is a word for the log, not a real version. update returns nothing, so a failed
      // first read of the stacks does not cause a retry.
      update(ctx, *client, "init");
      return base::Ok();
    };
    auto notify = [](const base::Error& err, base::Duration wait) {
      log::WithField("error", err.Message())
          .WithField("retry_in", wait)
          .Error("Rancher metadata service connection error");
    };
    if (auto done = RunWithRetry(ctx, operation, notify, clock()); !done) {
      if (!ctx.Ended()) {
        log::WithField("endpoint", url).Error("Cannot connect to Rancher metadata service");
      }
      return;
    }
    // Without watching, the task ends after the first read.
    if (!settings.Watch) {
      return;
    }
    // Interval polling asks for the version on a ticker and compares it here. Otherwise OnChange
    // does the waiting and calls back with the version; the callback holds the context and the
    // client by reference, so both must outlive that call.
    if (settings.Metadata->IntervalPoll) {
      intervalPoll(ctx, *client);
    } else {
      client->OnChange(ctx, settings.RefreshSeconds,
                       [&](const std::string& version) { update(ctx, *client, version); });
    }
  }

  // Reads all stacks afresh and sends the result. The version is used for the log line alone, so
  // it does not limit what is fetched. If the query fails, the error is logged and no message is
  // sent.
  void update(const base::Context& ctx, const api::MetadataClient& client,
              const std::string& version) const {
    log::WithField("metadata_version", version)
        .Debug("Refreshing configuration from Rancher metadata service");
    auto stacks = client.GetStacks(ctx);
    if (!stacks) {
      log::Errorf("Failed to query Rancher metadata service: %v", stacks.error().Message());
      return;
    }
    Send(ctx, ch, build(parseMetadataSourcedRancherData(*stacks)));
  }

  void intervalPoll(const base::Context& ctx, const api::MetadataClient& client) const {
    auto ticker = Ticker::New(ctx, std::chrono::seconds(settings.RefreshSeconds), clock());
    if (!ticker) {
      log::Errorf("%s", ticker.error().Message());
      return;
    }
    // Starts empty, so the first non-empty version read triggers an update even though a
    // configuration was already sent at connection time.
    std::string current;
    while ((*ticker)->Wait(ctx)) {
      auto version = client.GetVersion(ctx);
      if (!version) {
        if (ctx.Ended()) {
          return;
        }
        log::WithField("error", version.error().Message())
            .Error("Failed to read Rancher metadata service version");
        continue;
      }
      // The stacks are fetched again just when the version differs from the last one seen, which
      // keeps idle ticks down to one small request.
      if (*version != current) {
        current = *version;
        update(ctx, client, current);
      }
    }
  }
};

}  // namespace

// Decides whether a container's address may be used. An empty health or state says nothing against
// the container: health "" with state "running" passes, while "unhealthy" is refused before the
// state is looked at. The name is used for the log alone.
bool containerFilter(std::string_view name, std::string_view healthState, std::string_view state) {
  if (!healthState.empty() && healthState != "healthy" && healthState != "updating-healthy") {
    log::Debugf("Filtering container %s with healthState of %s", name, healthState);
    return false;
  }
  if (!state.empty() && state != "running" && state != "updating-running" && state != "upgraded") {
    log::Debugf("Filtering container %s with state of %s", name, state);
    return false;
  }
  return true;
}

// Joins three flat lists by stack id and by the container label. Records come out in stack order,
// then service order, and a service whose stack is not in the list produces none. A service
// without usable containers is still returned, with an empty address list.
std::vector<rancherData> parseAPISourcedRancherData(const std::vector<api::Stack>& stacks,
                                                    const std::vector<api::Service>& services,
                                                    const std::vector<api::Container>& containers) {
  std::vector<rancherData> out;
  for (const auto& stack : stacks) {
    for (const auto& service : services) {
      if (service.StackId != stack.Id) {
        continue;
      }
      rancherData d;
      // Service first, then stack: service "web" in stack "shop" is named "web/shop". The
      // container label uses the opposite order, "shop/web", so the two strings cannot be swapped.
      d.Name = service.Name + "/" + stack.Name;
      d.Health = service.HealthState;
      d.State = service.State;
      // A service without labels is kept with an empty label map; whether it is used is left to
      // the service filter.
      if (service.LaunchConfigLabels) {
        d.Labels = *service.LaunchConfigLabels;
      } else {
        log::Warnf("Rancher Service Labels are missing. Stack: %s, service: %s", stack.Name,
                   service.Name);
      }
      const std::string owner = stack.Name + "/" + service.Name;
      for (const auto& container : containers) {
        auto label = container.Labels.find(kStackServiceLabel);
        // The order of the tests matters: the end check protects the access to the label, and the
        // filter comes last so that it logs nothing about containers of other services.
        if (label == container.Labels.end() || label->second != owner ||
            !containerFilter(container.Name, container.HealthState, container.State)) {
          continue;
        }
        // Outside host networking the container's primary address is taken as it is, even when
        // empty.
        if (container.NetworkMode != "host") {
          d.Containers.push_back(container.PrimaryIpAddress);
          continue;
        }
        // For host networking the address is taken from the service's public endpoints instead of
        // the container. If they cannot be decoded, this container is left out and the service is
        // kept.
        auto endpoints = api::DecodePublicEndpoints(service.PublicEndpointsJSON);
        if (!endpoints) {
          log::Errorf("Failed to decode PublicEndpoint: %v", endpoints.error().Message());
          continue;
        }
        // front() on an empty list would be undefined, so a service without endpoints adds no
        // address here.
        if (!endpoints->empty()) {
          d.Containers.push_back(endpoints->front().IPAddress);
        }
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Metadata already nests containers in services and services in stacks, so no matching by id or
// label is needed. Health is left empty in these records, since nothing here sets it.
std::vector<rancherData> parseMetadataSourcedRancherData(
    const std::vector<api::MetadataStack>& stacks) {
  std::vector<rancherData> out;
  for (const auto& stack : stacks) {
    for (const auto& service : stack.Services) {
      rancherData d;
      for (const auto& c : service.Containers) {
        if (containerFilter(c.Name, c.HealthState, c.State)) {
          d.Containers.push_back(c.PrimaryIp);
        }
      }
      // Uses the same "service/stack" form as the API source, so names and rules derived from it
      // do not depend on the source.
      d.Name = service.Name + "/" + stack.Name;
      d.Labels = service.Labels;
      d.State = service.State;
      out.push_back(std::move(d));
    }
  }
  return out;
}

base::Status Provider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) {
  // Empty hooks stand for the real environment and the system clock.
  return provide(std::move(configurationChan), pool, SourceHooks{});
}

// Completes the hooks and settings, then starts exactly one source; Metadata takes precedence when
// both are configured.
base::Status Provider::provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                               SourceHooks hooks) {
  if (!hooks.Getenv) {
    hooks.Getenv = SystemGetenv;
  }
  // With neither source configured, the API is used with default settings, and the CATTLE_
  // variables can then supply the address and the keys. This has to come before the copy below,
  // because the source reads the copied settings.
  if (!Metadata && !API) {
    API = APIConfiguration{};
  }
  // The task captures this shared pointer, so the source stays alive as long as the task,
  // independently of the Provider.
  auto source = std::make_shared<const Source>(Source{*this, std::move(configurationChan), hooks});
  if (Metadata) {
    pool.GoCtx([source](base::Context ctx) { source->metadataProvide(ctx); });
  } else {
    pool.GoCtx([source](base::Context ctx) { source->apiProvide(ctx); });
  }
  // Ok means that the task was handed to the pool. Connection failures come later and appear in
  // the log, not in this status.
  return base::Ok();
}

}  // namespace korvane::provider::rancher
