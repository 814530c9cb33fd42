// The Consul catalog watch: two watchers (the catalog's service list and the health of every
// check) on blocking queries, and a consumer that reads the healthy, enabled instances of every
// service whenever a watcher saw a change, builds the configuration and sends it.
#include "korvane/provider/consulcatalog/provider.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/api_client.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/routine.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::consulcatalog {

namespace {

namespace consul = ::clients::consul;

// getenv returns null for an unset variable, and a std::string must not be built from null, so
// unset reads as empty.
std::string SystemGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

template <class T>
std::set<T> SetOf(const std::vector<T>& v) {
  return std::set<T>(v.begin(), v.end());
}

// The elements of `a` that `b` lacks, then those of `b` that `a` lacks.
template <class T>
std::pair<std::vector<T>, std::vector<T>> Differences(const std::vector<T>& a,
                                                      const std::vector<T>& b) {
  // set_difference needs sorted ranges, which the sets supply. The results are therefore sorted
  // and free of duplicates: {3, 2, 2, 1} against {3, 4} gives {1, 2} and {4}.
  std::set<T> sa = SetOf(a), sb = SetOf(b);
  std::pair<std::vector<T>, std::vector<T>> out;
  std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(out.first));
  std::set_difference(sb.begin(), sb.end(), sa.begin(), sa.end(), std::back_inserter(out.second));
  return out;
}

template <class T>
bool SameSet(const std::vector<T>& a, const std::vector<T>& b) {
  auto [onlyA, onlyB] = Differences(a, b);
  return onlyA.empty() && onlyB.empty();
}

// Sends `services` to the consumer; false when `stop` ended first.
bool Offer(const base::Context& stop, const base::Chan<ServiceMap>& watchCh, ServiceMap services) {
  // Checked first so that a stopped run offers nothing more, even when the channel could take a
  // value at once.
  if (stop.Ended()) {
    return false;
  }
  // Stays false when the stop case is the one that fires; the watchers then return without
  // updating what they remember.
  bool sent = false;
  base::Select()
      .Send(watchCh, std::move(services), [&](bool ok) { sent = ok; })
      .Recv(stop.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return sent;
}

// Runs `routine` on a thread of its own; a panic is logged with its stack and reported, so the
// run ends and is retried.
std::thread Routine(std::function<void()> routine, Provider::ErrorNotifier notifyError) {
  // The routine and the notifier are moved into the thread, so they do not depend on the caller's
  // temporaries. Without the notification a panicking routine would vanish while watch went on
  // waiting for an error.
  return std::thread([routine = std::move(routine), notifyError = std::move(notifyError)] {
    safe::RunProtected(routine, [&](const base::Panic& p) {
      safe::defaultRecoverRoutine(p);
      notifyError(base::Errorf("panic in a Consul catalog routine: %s", p.what()));
    });
  });
}

}  // namespace

// The character after the key is checked so that "korvane.enabled=true" does not answer for
// "korvane.enable". The first matching tag wins, and the default is returned only when none
// matches: "korvane.enable=" gives an empty string.
std::string getTag(std::string_view key, const std::vector<std::string>& tags,
                   std::string_view defaultValue) {
  std::string k = base::strings::ToLower(key);
  for (const auto& tag : tags) {
    std::string lower = base::strings::ToLower(tag);
    if ((lower.starts_with(k) && lower.size() > k.size() && lower[k.size()] == '=') || lower == k) {
      // The cut is made in the tag as written, not in its lower-cased copy, to keep the case of
      // the value. In "rule=Host:a=b" only the first "=" separates, leaving "Host:a=b".
      size_t eq = tag.find('=');
      return eq == std::string::npos ? tag : tag.substr(eq + 1);
    }
  }
  return std::string(defaultValue);
}

// Uses the same match as getTag, and the two must stay in step: a key is present here exactly when
// getTag would not fall back to its default.
bool hasTag(std::string_view key, const std::vector<std::string>& tags) {
  std::string k = base::strings::ToLower(key);
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
    std::string lower = base::strings::ToLower(tag);
    return (lower.starts_with(k) && lower.size() > k.size() && lower[k.size()] == '=') ||
           lower == k;
  });
}

// Here the prefix is compared with its case, unlike in getTag. With prefix "korvane", the tag
// "korvane.frontend.rule=Host:a" becomes the "frontend.rule" label under label::kPrefix, with the
// value "Host:a".
label::Labels tagsToNeutralLabels(const std::vector<std::string>& tags, std::string_view prefix) {
  label::Labels labels;
  std::string dotted = std::string(prefix) + ".";
  for (const auto& tag : tags) {
    size_t eq = tag.find('=');
    if (!tag.starts_with(prefix) || eq == std::string::npos) {
      continue;
    }
    std::string_view key = std::string_view(tag).substr(0, eq);
    if (key.starts_with(dotted)) {
      key.remove_prefix(dotted.size());
    }
    // A later tag with the same key replaces the earlier one, whereas getTag takes the first.
    labels.insert_or_assign(std::string(label::kPrefix) + std::string(key), tag.substr(eq + 1));
  }
  return labels;
}

std::string Provider::getPrefixedName(std::string_view name) const {
  if (Prefix.empty() || name.empty()) {
    return std::string(name);
  }
  return Prefix + "." + std::string(name);
}

std::string Provider::getAttribute(std::string_view name, const std::vector<std::string>& tags,
                                   std::string_view defaultValue) const {
  return getTag(getPrefixedName(name), tags, defaultValue);
}

bool Provider::hasAttribute(std::string_view name, const std::vector<std::string>& tags) const {
  return hasTag(getPrefixedName(name), tags);
}

// Change detection.

std::vector<std::string> getChangedServiceKeys(const std::map<std::string, Service>& current,
                                               const std::map<std::string, Service>& previous) {
  // Added names come first and removed names after them, in one list, each part in the maps'
  // sorted order. Services whose contents alone differ are not listed; hasServiceChanged finds
  // those.
  std::vector<std::string> out;
  for (const auto& [name, _] : current) {
    if (!previous.contains(name)) {
      out.push_back(name);
    }
  }
  for (const auto& [name, _] : previous) {
    if (!current.contains(name)) {
      out.push_back(name);
    }
  }
  return out;
}

bool hasServiceChanged(const std::map<std::string, Service>& current,
                       const std::map<std::string, Service>& previous) {
  for (const auto& [name, now] : current) {
    auto before = previous.find(name);
    // A name missing from the earlier map is passed over here because getChangedServiceKeys
    // already reports it.
    if (before == previous.end()) {
      continue;
    }
    if (!SameSet(now.Nodes, before->second.Nodes) || !SameSet(now.Tags, before->second.Tags) ||
        !SameSet(now.Addresses, before->second.Addresses) ||
        !SameSet(now.Ports, before->second.Ports)) {
      return true;
    }
  }
  return false;
}

bool hasChanged(const std::map<std::string, Service>& current,
                const std::map<std::string, Service>& previous) {
  // A shortcut: maps of different size cannot have the same keys. Equal sizes prove nothing, since
  // {a, b} and {a, c} both have two, so the keys are compared next.
  if (current.size() != previous.size()) {
    return true;
  }
  if (!getChangedServiceKeys(current, previous).empty()) {
    return true;
  }
  return hasServiceChanged(current, previous);
}

std::pair<std::vector<std::string>, std::vector<std::string>> getChangedStringKeys(
    const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Differences(a, b);
}

std::pair<std::vector<int>, std::vector<int>> getChangedIntKeys(const std::vector<int>& a,
                                                                const std::vector<int>& b) {
  return Differences(a, b);
}

// With {a: [n1], b: [n2]} now and {b: [n3], c: [n4]} before, this gives a as added, c as removed
// and b as changed.
std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>
getChangedHealth(const HealthMap& current, const HealthMap& previous) {
  std::vector<std::string> added, removed, changed;
  for (const auto& [key, nodes] : current) {
    auto before = previous.find(key);
    if (before == previous.end()) {
      added.push_back(key);
    } else if (!SameSet(nodes, before->second)) {
      changed.push_back(key);
    }
  }
  for (const auto& [key, _] : previous) {
    if (!current.contains(key)) {
      removed.push_back(key);
    }
  }
  return {added, removed, changed};
}

// One value is kept for each entry, repeats included; the comparison in hasServiceChanged drops
// them later.
std::vector<std::string> getServiceIds(const std::vector<consul::CatalogService>& s) {
  std::vector<std::string> out;
  for (const auto& e : s) {
    out.push_back(e.ID);
  }
  return out;
}

std::vector<int> getServicePorts(const std::vector<consul::CatalogService>& s) {
  std::vector<int> out;
  for (const auto& e : s) {
    out.push_back(e.ServicePort);
  }
  return out;
}

std::vector<std::string> getServiceAddresses(const std::vector<consul::CatalogService>& s) {
  std::vector<std::string> out;
  for (const auto& e : s) {
    out.push_back(e.ServiceAddress);
  }
  return out;
}

// Set-up.

base::Status Provider::Init(const types::Constraints& constraints) {
  return init(constraints, SystemGetenv);
}

// The environment reader is a parameter so that the client can be built from other variables than
// the process's own. When the client cannot be made, runtime.client stays as it was and the rule
// template is not set up.
base::Status Provider::init(const types::Constraints& constraints, const consul::Getenv& getenv) {
  (void)BaseProvider::Init(constraints);
  auto client = createClient(getenv);
  if (!client) {
    return client.error();
  }
  runtime.client = std::move(*client);
  setupFrontEndRuleTemplate();
  return base::Ok();
}

base::Result<std::shared_ptr<const consul::Catalog>> Provider::createClient(
    const consul::Getenv& getenv) const {
  consul::Config config = consul::DefaultConfig(getenv);
  // An empty Endpoint keeps the address that DefaultConfig worked out from the environment.
  if (!Endpoint.empty()) {
    config.Address = Endpoint;
  }
  if (TLS) {
    // The section's TLS replaces the environment's.
    config.Scheme = "https";
    // Cleared before ClientOptions reads the configuration, so certificate files named by the
    // environment are not mixed with the section's own settings.
    config.CAFile = config.CAPath = config.CertFile = config.KeyFile = "";
  }
  auto options = consul::ClientOptions(config);
  if (!options) {
    return options.error();
  }
  if (TLS && options->Endpoints.front().starts_with("http://")) {
    options->Endpoints.front().replace(0, 4, "https");
  }
  auto api = NewAPIClient(std::move(*options), TLS, Trace);
  if (!api) {
    return api.error();
  }
  return std::make_shared<const consul::Catalog>(std::move(*api));
}

base::Status Provider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) {
  return provide(std::move(configurationChan), pool, SystemLoopClock());
}

base::Status Provider::provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                               LoopClock& clock) {
  // Init must have succeeded before this: the watchers and the consumer use the client without
  // testing it again.
  if (!runtime.client) {
    return base::NewError("the Consul catalog provider was not initialised");
  }
  // The routine works on its own copy of the settings, so it does not need this object to stay
  // alive and sees no later change to it. The client is shared with the copy, but `clock` is held
  // by reference and must outlive the routine.
  auto settings = std::make_shared<const Provider>(*this);
  pool.GoCtx([settings, configurationChan, &clock](base::Context ctx) {
    // Each retry calls watch afresh, with new channels and threads and nothing remembered, so the
    // first reads after an error are compared with an empty state again.
    auto operation = [&]() { return settings->watch(configurationChan, ctx); };
    auto notify = [](const base::Error& err, base::Duration wait) {
      log::Errorf("Consul connection error %+v, retrying in %s", err.Message(),
                  base::FormatDuration(wait));
    };
    auto done = RunWithRetry(ctx, safe::OperationWithRecover(operation), notify, clock);
    // A stopped pool is a normal end and is not logged as a failure to connect.
    if (!done && !ctx.Ended()) {
      log::Errorf("Cannot connect to consul server %+v", done.error().Message());
    }
  });
  return base::Ok();
}

// The run.

base::Status Provider::watch(const base::Chan<types::ConfigMessage>& configurationChan,
                             const base::Context& stop) const {
  // `run` ends with `stop` but can also be cancelled alone, which lets one failing routine end the
  // others without stopping the pool.
  auto [run, cancel] = base::WithCancel(stop);
  base::Chan<ServiceMap> watchCh;
  // Holds the first error of the run; later ones are dropped.
  base::Chan<base::Error> errorCh(1);
  // Shared by every copy of the notifier, so that only the first report is put into the channel,
  // whichever thread makes it.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  ErrorNotifier notifyError = [errorCh, reported](const base::Error& err) {
    if (!reported->exchange(true)) {
      errorCh.TrySend(err);
    }
  };

  // However the run ends (a thread that cannot start throws), the routines are stopped and
  // joined before it returns.
  struct Routines {
    base::CancelFunc cancel;
    base::Chan<ServiceMap> watchCh;
    std::vector<std::thread> threads;
    // The order matters: the routines are told to stop before they are joined, or the join could
    // wait without end. `routines` is declared after the channels and the notifier that the
    // threads hold by reference, so they are joined before those are destroyed.
    ~Routines() {
      cancel();
      watchCh.Close();
      for (auto& t : threads) {
        t.join();
      }
    }
  } routines{cancel, watchCh, {}};
  // `run` is copied into each lambda, while the other locals are taken by reference and rely on
  // the join above.
  routines.threads.push_back(
      Routine([&, run = run] { watchHealthState(run, watchCh, notifyError); }, notifyError));
  routines.threads.push_back(
      Routine([&, run = run] { watchCatalogServices(run, watchCh, notifyError); }, notifyError));
  // The consumer reads and sends on the pool's context: a run ended by one watcher's error still
  // sends what it was building.
  routines.threads.push_back(Routine(
      [&, run = run] {
        while (true) {
          std::optional<ServiceMap> services;
          base::Select()
              .Recv(watchCh, [&](std::optional<ServiceMap> m) { services = std::move(m); })
              .Recv(run.Done(), [](std::optional<base::Unit>) {})
              .Wait();
          // Nothing was received, because the run has ended or the channel was closed, so the
          // consumer is done.
          if (!services) {
            return;
          }
          log::Debugf("List of services changed");
          auto nodes = getNodes(stop, *services);
          // Once the pool is stopping, the result may come from an interrupted read, so it is
          // neither reported nor built into a configuration.
          if (stop.Ended()) {
            return;
          }
          std::vector<catalogUpdate> none;
          if (!nodes) {
            notifyError(nodes.error());
          }
          auto configuration = buildConfiguration(nodes ? *nodes : none);
          types::ConfigMessage message{.ProviderName = std::string(kProviderName)};
          if (configuration) {
            message.Configuration =
                std::make_shared<types::Configuration>(std::move(*configuration));
          }
          if (!SendConfiguration(stop, configurationChan, std::move(message))) {
            return;
          }
        }
      },
      notifyError));

  base::Status result = base::Ok();
  // Waits on `stop` rather than on `run`, since `run` is cancelled only after this wait. An ended
  // `stop` leaves the result Ok. The return then waits for all three threads, including a consumer
  // that is still sending.
  base::Select()
      .Recv(errorCh, [&](std::optional<base::Error> err) { result = *err; })
      .Recv(stop.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return result;
}

std::optional<std::pair<ServiceMap, consul::QueryMeta>> Provider::listServices(
    const base::Context& stop, const consul::QueryOptions& options,
    const ErrorNotifier& notifyError) const {
  auto listed = runtime.client->Services(stop, options);
  // Tested before the error: a call cut short by the stop may fail too, and that must not be
  // reported as an error of the run.
  if (stop.Ended()) {
    return std::nullopt;
  }
  if (!listed) {
    log::Errorf("Failed to list services: %v", listed.error().Message());
    notifyError(listed.error());
    return std::nullopt;
  }
  return std::move(*listed);
}

// Follows the service list with blocking queries and reads the entries of each service after a new
// index. Only the name-to-tags map is sent; the details gathered here serve to decide whether
// anything changed.
void Provider::watchCatalogServices(const base::Context& stop,
                                    const base::Chan<ServiceMap>& watchCh,
                                    const ErrorNotifier& notifyError) const {
  // Index 0 makes the first query answer at once. Later ones wait until the index moves or
  // kWaitTime has passed.
  consul::QueryOptions options{.AllowStale = Stale, .WaitIndex = 0, .WaitTime = kWaitTime};
  std::optional<std::map<std::string, Service>> flashback;
  while (!stop.Ended()) {
    auto listed = listServices(stop, options, notifyError);
    if (!listed) {
      return;
    }
    auto& [data, meta] = *listed;
    // The wait ran out with no change, so the per-service reads are skipped.
    if (options.WaitIndex == meta.LastIndex) {
      continue;
    }
    options.WaitIndex = meta.LastIndex;
    std::map<std::string, Service> current;
    for (const auto& [name, tags] : data) {
      // A plain read without a wait index, made once for each service name, so it returns without
      // waiting for a change.
      auto entries = runtime.client->Service(stop, name, {.AllowStale = Stale});
      if (stop.Ended()) {
        return;
      }
      if (!entries) {
        log::Errorf("Failed to get detail of service %s: %v", name, entries.error().Message());
        notifyError(entries.error());
        return;
      }
      current[name] = Service{name, tags, getServiceIds(entries->first),
                              getServiceAddresses(entries->first), getServicePorts(entries->first)};
    }
    // On the first pass the comparison is with an empty map, so any service at all counts as a
    // change, while an empty catalog sends nothing.
    if (hasChanged(current, flashback ? *flashback : std::map<std::string, Service>{})) {
      if (!Offer(stop, watchCh, std::move(data))) {
        return;
      }
      // Remembered only after the consumer took the map. `data` has been moved from by now, but
      // `current` holds copies of its names and tags.
      flashback = std::move(current);
    }
  }
}

// Reduces the checks to one entry for each node and service that has no failing check, and
// compares that with the last state sent. Health only decides when to send; what is sent is the
// service list, and the consumer reads the instances' health itself.
void Provider::watchHealthState(const base::Context& stop, const base::Chan<ServiceMap>& watchCh,
                                const ErrorNotifier& notifyError) const {
  consul::QueryOptions options{.AllowStale = Stale, .WaitIndex = 0, .WaitTime = kWaitTime};
  HealthMap flashback;
  std::vector<std::string> flashbackMaintenance;
  while (!stop.Ended()) {
    auto checks = runtime.client->State(stop, "any", options);
    if (stop.Ended()) {
      return;
    }
    if (!checks) {
      log::WithError(checks.error()).Error("Failed to retrieve health checks");
      notifyError(checks.error());
      return;
    }
    HealthMap current;
    // Keys with a failed check. They are kept for the whole pass because the checks of one
    // instance may come in any order.
    std::set<std::string, std::less<>> failing;
    std::vector<std::string> maintenance;
    for (const auto& check : checks->first) {
      std::string key = check.Node + "-" + check.ServiceID;
      // For the checks passing, critical, passing of one key, the first adds it, the second erases
      // it, and the third finds it here and cannot add it back.
      bool isFailing = failing.contains(key);
      if (check.Status == "passing" && !isFailing) {
        current[key].push_back(check.Node);
      } else if (!StrictChecks && check.Status == "warning" && !isFailing) {
        current[key].push_back(check.Node);
      } else if (check.CheckID.starts_with("_service_maintenance") ||
                 check.CheckID.starts_with("_node_maintenance")) {
        // Kept apart from the failing keys: such a check does not erase its instance, and a change
        // in the collected IDs alone is enough to trigger a send.
        maintenance.push_back(check.CheckID);
      } else {
        failing.insert(key);
        current.erase(key);
      }
    }
    // Compared before the service list is read, which saves that call when the wait merely ran
    // out.
    if (options.WaitIndex == checks->second.LastIndex) {
      continue;
    }
    options.WaitIndex = checks->second.LastIndex;

    // Sent without a wait index, so it answers at once with the list to hand over.
    auto listed = listServices(stop, {.AllowStale = Stale}, notifyError);
    if (!listed) {
      return;
    }
    auto [added, removed, changed] = getChangedHealth(current, flashback);
    if (!added.empty() || !removed.empty() || !changed.empty()) {
      log::WithField("DiscoveredServices", base::Sprint(added))
          .WithField("MissingServices", base::Sprint(removed))
          .WithField("ChangedServices", base::Sprint(changed))
          .Debug("Health State change detected.");
    } else if (!SameSet(maintenance, flashbackMaintenance)) {
      log::WithField("MaintenanceMode", base::Sprint(maintenance))
          .Debug("Maintenance change detected.");
    } else {
      // The index moved but neither the health nor the maintenance set differs, for instance when
      // only a check's output changed. What is remembered stays as it is.
      continue;
    }
    if (!Offer(stop, watchCh, std::move(listed->first))) {
      return;
    }
    // Both are replaced together, and only after a successful send, so a change in either one is
    // measured from the last state sent.
    flashback = std::move(current);
    flashbackMaintenance = std::move(maintenance);
  }
}

// The consumer's reads.

base::Result<std::vector<catalogUpdate>> Provider::getNodes(const base::Context& ctx,
                                                            const ServiceMap& index) const {
  std::vector<catalogUpdate> nodes;
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, _] : index) {
    // Names that differ only in case are merged: "Web" and "web" lead to one query, for "web".
    std::string lower = base::strings::ToLower(name);
    if (lower.find(' ') != std::string::npos || seen.contains(lower)) {
      continue;
    }
    seen.insert(lower);
    log::WithField("service", name).Debug("Fetching service");
    auto healthy = healthyNodes(ctx, lower);
    // One failed read gives up the whole result, so the caller gets no partial list.
    if (!healthy) {
      return healthy.error();
    }
    if (!healthy->Nodes.empty()) {
      nodes.push_back(std::move(*healthy));
    }
  }
  return nodes;
}

// Tags are merged over the accepted instances only, so a tag carried just by a filtered one has no
// effect. The update may come back without nodes; getNodes then drops it.
base::Result<catalogUpdate> Provider::healthyNodes(const base::Context& ctx,
                                                   const std::string& service) const {
  auto data = runtime.client->HealthService(ctx, service, {.AllowStale = Stale});
  if (!data) {
    log::WithError(data.error()).Errorf("Failed to fetch details of %s", service);
    return data.error();
  }
  catalogUpdate update;
  std::vector<std::string> tags;
  std::set<std::string, std::less<>> seenTags;
  for (auto& node : data->first) {
    if (!nodeFilter(service, node)) {
      continue;
    }
    for (const auto& tag : node.Service.Tags) {
      // The first sighting fixes a tag's place. That order counts, because getTag takes the first
      // match when instances carry different values for one key.
      if (seenTags.insert(tag).second) {
        tags.push_back(tag);
      }
    }
    // The node is moved away here, so its tags have to be read before this line.
    update.Nodes.push_back(std::move(node));
  }
  update.Service.ServiceName = service;
  // Built before `tags` is moved into Attributes on the next line; swapping the two would leave no
  // labels.
  update.Service.KorvaneLabels = tagsToNeutralLabels(tags, Prefix);
  update.Service.Attributes = std::move(tags);
  return update;
}

// An instance passes three tests in turn: enabled by its tags, accepted by the constraints, and
// healthy enough. The status "warning" passes only without StrictChecks, as in watchHealthState.
bool Provider::nodeFilter(std::string_view service, const ServiceEntry& node) const {
  if (!isServiceEnabled(node)) {
    log::Debugf("Filtering disabled Consul service %s", service);
    return false;
  }
  auto [ok, failing] = MatchConstraints(getConstraintTags(node.Service.Tags));
  if (!ok) {
    // The constraint may be null even on a refusal, so it is tested before it is printed.
    if (failing) {
      log::Debugf("Service %v pruned by '%v' constraint", service, failing->String());
    }
    return false;
  }
  std::string status = node.AggregatedStatus();
  return status == "passing" || (!StrictChecks && status == "warning");
}

bool Provider::isServiceEnabled(const ServiceEntry& node) const {
  // The instance's own tag decides, and ExposedByDefault applies without one. Instances of the
  // same service can therefore differ.
  return getBoolAttribute(kSuffixEnable, node.Service.Tags, ExposedByDefault);
}

bool Provider::getBoolAttribute(std::string_view name, const std::vector<std::string>& tags,
                                bool defaultValue) const {
  // The empty default makes a missing tag and one with nothing after its "=" look alike, and both
  // give the caller's default without a log line.
  std::string raw = getAttribute(name, tags, "");
  if (raw.empty()) {
    return defaultValue;
  }
  auto v = varsk::parse::ParseBool(raw);
  if (!v) {
    log::Errorf("Invalid value for %s: %s", name, raw);
    return defaultValue;
  }
  return *v;
}

// Gathers the pieces of every matching tag, not just the first: with Prefix "korvane",
// "korvane.tags=a,b" and "korvane.tags=c" give a, b and c.
std::vector<std::string> Provider::getConstraintTags(const std::vector<std::string>& tags) const {
  std::vector<std::string> values;
  // The "=" is part of the marker, so cutting off its length leaves just the value.
  std::string marker = getPrefixedName("tags=");
  for (const auto& tag : tags) {
    if (base::strings::ToLower(tag).starts_with(marker)) {
      for (auto& piece :
           label::SplitAndTrimString(std::string_view(tag).substr(marker.size()), ",")) {
        values.push_back(std::move(piece));
      }
    }
  }
  return values;
}

}  // namespace korvane::provider::consulcatalog
