/*
 * Turns what a Docker engine reports into dockerData records and sends the configurations built
 * from them over a channel. Provide starts a pool routine that runs attempt with retries; an
 * attempt connects, lists containers or, in swarm mode, services and tasks, and sends a first
 * message. With watch on it then relists, on container events or at a fixed interval in swarm
 * mode. An attempt that returns an error is retried from the start, and one that returns success
 * ends the routine's work. Cancelling the contexts ends the waiting calls.
 */
#include "korvane/provider/docker/provider.h"

#include <string>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/docker/register.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/loop.h"
#include "korvane/provider/section_provider.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/routine.h"
#include "korvane/version/version.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"

namespace korvane::provider::docker {

namespace {

constexpr std::string_view kSwarmLBLabel = "korvane.backend.loadbalancer.swarm";

// The address part of "10.0.0.2/24".
std::string addressOf(std::string_view cidr) {
  auto slash = cidr.find('/');
  // Text without a slash is returned whole.
  return std::string(slash == std::string_view::npos ? cidr : cidr.substr(0, slash));
}

// Splits at every dot and keeps empty parts: "1.29" gives "1" and "29", and an empty text gives
// one empty part.
std::vector<std::string> splitDots(std::string_view v) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    parts.emplace_back(v.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      return parts;
    }
    start = dot + 1;
  }
}

int64_t partNumber(const std::string& part) {
  auto n = base::ParseInt(part, 10, 64);
  // A part that is not a decimal number counts as 0, so a malformed version still compares without
  // an error.
  return n ? *n : 0;
}

}  // namespace

// Returns -1, 0 or 1 for a below, equal to or above b. Parts are compared as numbers, not as text,
// so "1.9" is below "1.29" because 9 is less than 29. Absent parts count as 0, which makes "1.29"
// equal to "1.29.0".
int compareVersions(std::string_view a, std::string_view b) {
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? partNumber(pa[i]) : 0;
    int64_t y = i < pb.size() ? partNumber(pb[i]) : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

base::Result<::docker::ClientPtr> createClient(const Provider& p) {
  ::docker::ClientOptions options;
  options.Host = p.Endpoint;
  // The version is fixed and not negotiated, so request paths stay the same whichever engine
  // answers.
  options.APIVersion = std::string(kAPIVersion);
  options.Headers["User-Agent"] = "Korvane " + std::string(version::Version);
  if (p.TLS) {
    auto config = p.TLS->CreateTLSConfig();
    if (!config) {
      return config.error();
    }
    options.TLSMaterial = ::docker::TLSPEM{.CA = config->RootCAs,
                                           .Cert = config->CertificateChain,
                                           .Key = config->PrivateKey,
                                           .InsecureSkipVerify = config->InsecureSkipVerify};
  }
  return ::docker::Client::New(std::move(options));
}

// Flattens an inspection answer into a record. For a container both names are the container's
// name; they differ only for swarm tasks.
dockerData parseContainer(const ::docker::ContainerJSON& container) {
  dockerData d;
  d.ServiceName = container.Name;
  d.Name = container.Name;
  d.Labels.insert(container.Config.Labels.begin(), container.Config.Labels.end());
  d.NetworkSettings.NetworkMode = container.HostConfig.NetworkMode;
  d.NetworkSettings.Ports = container.Ports;
  // Network settings and health can be absent from the answer. The record then has no networks or
  // an empty health, which the filter takes as no health check.
  if (container.NetworkSettings) {
    for (const auto& [name, endpoint] : container.NetworkSettings->Networks) {
      d.NetworkSettings.Networks[name] =
          networkData{.Name = name, .Addr = endpoint.IPAddress, .ID = endpoint.NetworkID};
    }
  }
  if (container.State && container.State->Health) {
    d.Health = container.State->Health->Status;
  }
  d.Node = container.Node;
  return d;
}

// Returns an empty record for a container that cannot be inspected or is not running. Callers
// recognize it by its empty name.
dockerData inspectContainers(const base::Context& ctx, ::docker::Client& client,
                             std::string_view containerID) {
  auto container = client.ContainerInspect(ctx, containerID);
  if (!container) {
    log::Warnf("Failed to inspect container %s, error: %s", containerID, container.error());
    return {};
  }
  if (!container->State || !container->State->Running) {
    return {};
  }
  return parseContainer(*container);
}

// The listing gives only the IDs that are needed here, and each container is inspected in turn.
// Only a failure of the listing itself is an error; a container that vanishes before its
// inspection is just left out.
base::Result<std::vector<dockerData>> listContainers(const base::Context& ctx,
                                                     ::docker::Client& client) {
  auto list = client.ContainerList(ctx);
  if (!list) {
    return list.error();
  }
  std::vector<dockerData> containers;
  for (const auto& c : *list) {
    auto d = inspectContainers(ctx, client, c.ID);
    if (!d.Name.empty()) {
      containers.push_back(std::move(d));
    }
  }
  return containers;
}

// Fills in networks only for the "vip" endpoint mode. In the other cases the record carries just
// name and labels, and listServices uses it as the pattern for the records of the service's tasks.
dockerData parseService(const ::docker::Service& service, const networkMap& networks) {
  dockerData d;
  d.ServiceName = service.Spec.Name;
  d.Name = service.Spec.Name;
  d.Labels.insert(service.Spec.Labels.begin(), service.Spec.Labels.end());
  if (!service.Spec.HasEndpointSpec) {
    return d;
  }
  if (service.Spec.EndpointMode == "dnsrr") {
    if (label::GetBoolValue(d.Labels, kSwarmLBLabel, false)) {
      log::Warnf(
          "Ignored %s endpoint-mode not supported, service name: %s. Fallback to Korvane load "
          "balancing",
          "dnsrr", service.Spec.Name);
    }
  } else if (service.Spec.EndpointMode == "vip") {
    // Addresses refer to networks by ID, while the record is keyed by network name, hence the
    // lookup. A second address in the same network replaces the first.
    for (const auto& vip : service.VirtualIPs) {
      auto it = networks.find(vip.NetworkID);
      if (it == networks.end()) {
        log::Debugf("Network not found, id: %s", vip.NetworkID);
      } else if (vip.Addr.empty()) {
        log::Debugf("No virtual IPs found in network %s", vip.NetworkID);
      } else {
        d.NetworkSettings.Networks[it->second.Name] =
            networkData{.Name = it->second.Name, .Addr = addressOf(vip.Addr), .ID = vip.NetworkID};
      }
    }
  }
  return d;
}

dockerData parseTasks(const ::docker::Task& task, const dockerData& serviceDockerData,
                      const networkMap& networks, bool isGlobalSvc) {
  dockerData d;
  d.ServiceName = serviceDockerData.Name;
  // Tasks of a replicated service are numbered by slot, as in "web.2". Tasks of a global service
  // have no slot to tell them apart, so the task ID takes its place.
  d.Name = serviceDockerData.Name + "." + (isGlobalSvc ? task.ID : base::Sprintf("%d", task.Slot));
  // The task gets the service's labels, so label settings on the service apply to each of its
  // tasks.
  d.Labels = serviceDockerData.Labels;
  for (const auto& attachment : task.NetworksAttachments) {
    auto it = networks.find(attachment.NetworkID);
    if (it == networks.end()) {
      continue;
    }
    if (attachment.Addresses.empty()) {
      log::Debugf("No IP addresses found for network %s", attachment.NetworkID);
      continue;
    }
    for (const auto& address : attachment.Addresses) {
      d.NetworkSettings.Networks[it->second.Name] = networkData{
          .Name = it->second.Name, .Addr = addressOf(address), .ID = attachment.NetworkID};
    }
  }
  return d;
}

base::Result<std::vector<dockerData>> listTasks(const base::Context& ctx, ::docker::Client& client,
                                                std::string_view serviceID,
                                                const dockerData& serviceDockerData,
                                                const networkMap& networks, bool isGlobalSvc) {
  ::docker::Filters filters{{"service", {std::string(serviceID)}}, {"desired-state", {"running"}}};
  auto tasks = client.TaskList(ctx, filters);
  if (!tasks) {
    return tasks.error();
  }
  std::vector<dockerData> records;
  for (const auto& task : *tasks) {
    // The filter above selects by desired state only. A task that should run may still be starting
    // or may have failed, so its actual state is checked as well.
    if (task.Status.State != "running") {
      continue;
    }
    auto d = parseTasks(task, serviceDockerData, networks, isGlobalSvc);
    // A task without an address in a known network cannot receive traffic and gets no record.
    if (!d.NetworkSettings.Networks.empty()) {
      records.push_back(std::move(d));
    }
  }
  return records;
}

// Produces one record per service that uses swarm load balancing and one per running task for the
// others. Failing to read services, version or networks fails the whole listing, because no record
// could be completed without them.
base::Result<std::vector<dockerData>> listServices(const base::Context& ctx,
                                                   ::docker::Client& client) {
  auto services = client.ServiceList(ctx);
  if (!services) {
    return services.error();
  }
  auto version = client.ServerVersion(ctx);
  if (!version) {
    return version.error();
  }
  ::docker::Filters filter;
  // The filter depends on the version the engine reports about itself, not on the version the
  // client asks for. From 1.29 on networks are chosen by scope, before that by the overlay driver.
  if (compareVersions(version->APIVersion, "1.29") >= 0) {
    filter["scope"] = {"swarm"};
  } else {
    filter["driver"] = {"overlay"};
  }
  auto networkList = client.NetworkList(ctx, filter);
  if (!networkList) {
    log::Debugf("Failed to network inspect on client for docker, error: %s", networkList.error());
    return networkList.error();
  }
  networkMap networks;
  for (auto& n : *networkList) {
    networks[n.ID] = n;
  }
  std::vector<dockerData> records;
  for (const auto& service : *services) {
    auto d = parseService(service, networks);
    // The swarm balances behind a virtual address, so the service itself is the only server. The
    // dnsrr mode has no such address, which is why it goes on to the tasks despite the label.
    if (label::GetBoolValue(d.Labels, kSwarmLBLabel, false) &&
        service.Spec.EndpointMode != "dnsrr") {
      if (!d.NetworkSettings.Networks.empty()) {
        records.push_back(std::move(d));
      }
      continue;
    }
    auto tasks = listTasks(ctx, client, service.ID, d, networks, service.Spec.Global);
    // A failed task listing costs only this service; the remaining ones are still listed.
    if (!tasks) {
      log::Warnf("%s", tasks.error());
      continue;
    }
    for (auto& t : *tasks) {
      records.push_back(std::move(t));
    }
  }
  return records;
}

namespace {

// Declared ahead because Provide uses it before its definition below.
base::Status attempt(const Provider& p, const base::Context& routineCtx,
                     const base::Chan<types::ConfigMessage>& configurationChan, safe::Pool& pool);

}  // namespace

// Returns at once with success; connection errors appear only in the log, from the routine.
base::Status LiveProvider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                                   safe::Pool& pool) const {
  // The routine can outlive this object, so it works on its own shared copy of the settings.
  auto settings = std::make_shared<const Provider>(*this);
  pool.GoCtx([settings, configurationChan, &pool](base::Context ctx) {
    auto operation = [&]() { return attempt(*settings, ctx, configurationChan, pool); };
    auto notify = [](const base::Error& err, base::Duration wait) {
      log::Errorf("Provider connection error %+v, retrying in %s", err, base::FormatDuration(wait));
    };
    // An error from the operation leads to notify and another attempt, while success ends the
    // loop. The wrapper sits around each attempt, inside the retry, so what it recovers counts as
    // a failure of that attempt.
    auto status = RunWithRetry(ctx, safe::OperationWithRecover(operation), notify);
    if (!status) {
      log::Errorf("Cannot connect to docker server %+v", status.error());
    }
  });
  return base::Status();
}

namespace {

types::ConfigMessage message(std::shared_ptr<types::Configuration> configuration) {
  return types::ConfigMessage{.ProviderName = "docker", .Configuration = std::move(configuration)};
}

// Runs one connection from start to end. A success status means that there is nothing left to do,
// either without watch or after cancellation; an error asks the caller for a retry.
base::Status attempt(const Provider& p, const base::Context& routineCtx,
                     const base::Chan<types::ConfigMessage>& configurationChan, safe::Pool& pool) {
  auto [ctx, cancel] = base::WithCancel(routineCtx);
  // Cancels the child context on every way out of the function, so an event stream opened with it
  // does not live on into the next attempt.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  auto client = createClient(p);
  if (!client) {
    log::Errorf("Failed to create a client for docker, error: %s", client.error());
    return client.error();
  }
  // Asking for the version first shows whether the engine can be reached before any listing
  // starts.
  auto version = (*client)->ServerVersion(ctx);
  if (!version) {
    log::Errorf("Failed to retrieve information of the docker client and server host: %s",
                version.error());
    return version.error();
  }
  log::Debugf("Provider connection established with docker %s (API %s)", version->Version,
              version->APIVersion);

  std::vector<dockerData> records;
  if (p.SwarmMode) {
    auto list = listServices(ctx, **client);
    if (!list) {
      log::Errorf("Failed to list services for docker swarm mode, error %s", list.error());
      return list.error();
    }
    records = std::move(*list);
  } else {
    auto list = listContainers(ctx, **client);
    if (!list) {
      log::Errorf("Failed to list containers for docker, error %s", list.error());
      return list.error();
    }
    records = std::move(*list);
  }
  // This first message goes out even with a null configuration, so that receivers always hear from
  // the provider. Later updates are sent only when a configuration was built.
  SendConfiguration(routineCtx, configurationChan, message(buildConfiguration(p, records, ctx)));
  if (!p.Watch) {
    return base::Status();
  }

  if (p.SwarmMode) {
    auto ticker = Ticker::New(routineCtx, std::chrono::seconds(p.SwarmModeRefreshSeconds));
    if (!ticker) {
      return ticker.error();
    }
    base::Chan<base::Error> errChan;  // unbuffered: the poller hands over its one error
    std::shared_ptr<Ticker> shared(std::move(*ticker));
    // The poller runs in the pool and not in this call, so it holds copies of the settings, the
    // channels and the client handle instead of references to locals.
    pool.GoCtx([p, errChan, shared, c = *client, configurationChan](base::Context poolCtx) {
      // Closing the channel on every exit wakes the attempt waiting below. A close without an
      // error arrives there as an empty value.
      struct Closer {
        base::Chan<base::Error> ch;
        ~Closer() { ch.Close(); }
      } closer{errChan};
      while (shared->Wait(poolCtx)) {
        auto list = listServices(poolCtx, *c);
        if (!list) {
          log::Errorf("Failed to list services for docker, error %s", list.error());
          // The channel has no buffer, so a plain send would block for good if the attempt had
          // already returned. Waiting for the pool's cancellation as well gives the poller a way
          // out.
          base::Select()
              .Send(errChan, list.error(), [](bool) {})
              .Recv(poolCtx.Done(), [](std::optional<base::Unit>) {})
              .Wait();
          return;
        }
        if (auto configuration = buildConfiguration(p, *list, poolCtx)) {
          SendConfiguration(poolCtx, configurationChan, message(std::move(configuration)));
        }
      }
      shared->Stop();
    });
    std::optional<base::Error> received;
    base::Select()
        .Recv(errChan, [&](std::optional<base::Error> err) { received = std::move(err); })
        .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
        .Wait();
    // The poller's error becomes the error of the attempt, and the retry then connects again and
    // starts a new poller. An empty value or a cancelled context ends the attempt with success.
    if (received) {
      return *received;
    }
    return base::Status();
  }

  auto stream = (*client)->Events(ctx, ::docker::Filters{{"type", {"container"}}});
  // Each round waits for one of three things: an event, a stream error or cancellation.
  while (true) {
    std::optional<::docker::Event> event;
    std::optional<base::Error> streamErr;
    bool ended = false;
    base::Select()
        .Recv(stream.Events, [&](std::optional<::docker::Event> e) { event = std::move(e); })
        .Recv(stream.Errors, [&](std::optional<base::Error> e) { streamErr = std::move(e); })
        .Recv(ctx.Done(), [&](std::optional<base::Unit>) { ended = true; })
        .Wait();
    if (ended) {
      return base::Status();
    }
    // A closed channel delivers an empty value, so having neither event nor error means that the
    // stream is over.
    if (streamErr || (!event && !streamErr)) {
      if (!streamErr) {
        // Both channels are closed once the stream has ended.
        auto e = stream.Errors.TryRecv();
        // The select may have picked the closed event channel while an error was still waiting, so
        // that error is fetched first. If there is none, the end counts as EOF.
        streamErr = e ? *e : base::ErrEOF;
      }
      if (streamErr->Is(base::ErrEOF)) {
        log::Debugf("Provider event stream closed");
      }
      // Even a normal end of the stream is returned as an error, since only an error makes the
      // caller connect again.
      return *streamErr;
    }
    const auto& action = event->Action;
    // Health events carry their result in the action, as in "health_status: healthy", so they are
    // matched by prefix and the other two exactly.
    if (action != "start" && action != "die" && !action.starts_with("health_status")) {
      continue;
    }
    log::Debugf("Provider event received %+v", base::Sprintf("{Type:%s Action:%s Actor:%s}",
                                                             event->Type, action, event->Actor.ID));
    // The event only triggers the update. The whole list is read again, so the configuration does
    // not depend on having seen earlier events.
    auto list = listContainers(ctx, **client);
    if (!list) {
      log::Errorf("Failed to list containers for docker, error %s", list.error());
      // A failed listing keeps the stream open and leaves the last configuration in force until
      // the next matching event.
      continue;
    }
    if (auto configuration = buildConfiguration(p, *list, ctx)) {
      SendConfiguration(ctx, configurationChan, message(std::move(configuration)));
    }
  }
}

}  // namespace

}  // namespace korvane::provider::docker

namespace korvane::provider::docker {

void Register(Registry& registry) { AddSection<Provider>(registry, "Docker"); }

}  // namespace korvane::provider::docker
