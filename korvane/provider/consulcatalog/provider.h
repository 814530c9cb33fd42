// The Consul catalog provider: the services of a Consul catalog and the health of their
// instances, followed with blocking queries, turned into the dynamic configuration through
// their prefixed tags and the stored template "templates/consul_catalog.tmpl" (or the
// operator's file). The frontend rule is itself a small template over the service's name, the
// domain and its tags.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/label/label.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/consul/catalog.h"
#include "platform/tmpl/template.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace korvane::provider::consulcatalog {

using ::clients::consul::ServiceEntry;
using ::clients::consul::ServiceMap;

// One catalog service as remembered for change detection.
struct Service {
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<std::string> Nodes;      // the "ID" of every catalog entry
  std::vector<std::string> Addresses;  // every entry's service address
  std::vector<int> Ports;              // every entry's service port
};

// One service, or one frontend segment of it, as the builders see it.
struct serviceUpdate {
  std::string ServiceName;
  std::string ParentServiceName;
  std::vector<std::string> Attributes;  // the service's tags
  label::Labels KorvaneLabels;          // its prefixed tags as "korvane." labels
};

struct catalogUpdate {
  serviceUpdate Service;
  std::vector<ServiceEntry> Nodes;
};

struct frontendSegment {
  std::string Name;
  label::Labels Labels;
};

// Health key ("node-serviceID") -> the nodes of its passing checks.
using HealthMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The name under which the configuration messages go.
inline constexpr std::string_view kProviderName = "consul_catalog";
// Tag names read with the prefix (getAttribute).
inline constexpr std::string_view kSuffixEnable = "enable";
inline constexpr std::string_view kSuffixProtocol = "protocol";
inline constexpr std::string_view kSuffixWeight = "weight";
inline constexpr std::string_view kSuffixBackendWeight = "backend.weight";
// How long each blocking query waits on the agent.
inline constexpr base::Duration kWaitTime = std::chrono::seconds(15);

struct Provider : BaseProvider {
  std::string Endpoint;  // host:port
  std::string Domain;
  bool Stale = false;
  bool ExposedByDefault = false;
  std::string Prefix;
  bool StrictChecks = false;
  std::string FrontEndRule;  // a text template
  std::optional<types::ClientTLS> TLS;

  // What Init makes; not a setting (equal whatever it holds).
  struct Runtime {
    std::shared_ptr<const ::clients::consul::Catalog> client;
    std::shared_ptr<const tmpl::Template> frontEndRuleTemplate;
    bool operator==(const Runtime&) const { return true; }
  };
  Runtime runtime;

  bool operator==(const Provider&) const = default;

  // Appends the global constraints, makes the client (its error is returned) and the rule
  // template.
  base::Status Init(const types::Constraints& constraints);
  base::Status init(const types::Constraints& constraints, const ::clients::consul::Getenv& getenv);
  // The client of the standard environment, the address set to Endpoint (when not empty) and,
  // with TLS, https and those settings instead of the environment's.
  base::Result<std::shared_ptr<const ::clients::consul::Catalog>> createClient(
      const ::clients::consul::Getenv& getenv) const;
  void setupFrontEndRuleTemplate();

  // Starts the retried watch in `pool` and returns at once; every routine ends when the pool
  // stops.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool);
  base::Status provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                       LoopClock& clock);

  // One run of the two watchers and the consumer; ends with none when `stop` ends, else with the
  // first error a routine reports.
  base::Status watch(const base::Chan<types::ConfigMessage>& configurationChan,
                     const base::Context& stop) const;
  using ErrorNotifier = std::function<void(const base::Error&)>;
  void watchCatalogServices(const base::Context& stop, const base::Chan<ServiceMap>& watchCh,
                            const ErrorNotifier& notifyError) const;
  void watchHealthState(const base::Context& stop, const base::Chan<ServiceMap>& watchCh,
                        const ErrorNotifier& notifyError) const;
  // The service list; none when `stop` ended or the call failed (logged and notified).
  std::optional<std::pair<ServiceMap, ::clients::consul::QueryMeta>> listServices(
      const base::Context& stop, const ::clients::consul::QueryOptions& options,
      const ErrorNotifier& notifyError) const;

  // The healthy, enabled instances of every service of the map, one update per service that
  // has any (names lower-cased; one with a space, or seen already, is skipped).
  base::Result<std::vector<catalogUpdate>> getNodes(const base::Context& ctx,
                                                    const ServiceMap& index) const;
  base::Result<catalogUpdate> healthyNodes(const base::Context& ctx,
                                           const std::string& service) const;
  bool nodeFilter(std::string_view service, const ServiceEntry& node) const;
  bool isServiceEnabled(const ServiceEntry& node) const;
  std::vector<std::string> getConstraintTags(const std::vector<std::string>& tags) const;

  // Tag readers with the prefix: Prefix "." name, or the name alone when either is empty.
  std::string getPrefixedName(std::string_view name) const;
  std::string getAttribute(std::string_view name, const std::vector<std::string>& tags,
                           std::string_view defaultValue) const;
  bool hasAttribute(std::string_view name, const std::vector<std::string>& tags) const;
  int32_t getIntAttribute(std::string_view name, const std::vector<std::string>& tags,
                          int32_t defaultValue) const;
  int32_t getWeight(const std::vector<std::string>& tags) const;
  // The attribute as a bool; empty gives the default, a bad spelling too (logged).
  bool getBoolAttribute(std::string_view name, const std::vector<std::string>& tags,
                        bool defaultValue) const;

  // The version-2 configuration (the version-1 builder when TemplateVersion is 1); none when
  // rendering or decoding failed (logged).
  std::optional<types::Configuration> buildConfiguration(
      const std::vector<catalogUpdate>& catalog) const;
  std::optional<types::Configuration> buildConfigurationV2(
      const std::vector<catalogUpdate>& catalog) const;
  tmpl::FuncMap funcMap() const;
  // The deprecated version-1 configuration: every option read straight from the tags.
  std::optional<types::Configuration> buildConfigurationV1(
      const std::vector<catalogUpdate>& catalog) const;
  // The version-1 function map (19 entries).
  tmpl::FuncMap funcMapV1() const;
  std::string getFrontendRuleV1(const serviceUpdate& service) const;
  std::vector<serviceUpdate> generateFrontends(const serviceUpdate& service) const;
  std::string getFrontendRule(const serviceUpdate& service) const;
  // The rule template `text` run on the service; empty (logged) when it does not parse or run.
  std::string executeFrontendRule(std::string_view text, const serviceUpdate& service) const;
  types::Server getServer(const ServiceEntry& node) const;
};
REFLECT(Provider, "consulcatalog.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Endpoint).Description("Consul server endpoint"),
        REFLECT_FIELD(Domain).Description("Default domain used"),
        REFLECT_FIELD(Stale).Description("Use stale consistency for catalog reads").Export(),
        REFLECT_FIELD(ExposedByDefault).Description("Expose Consul services by default").Export(),
        REFLECT_FIELD(Prefix).Description("Prefix used for Consul catalog tags").Export(),
        REFLECT_FIELD(StrictChecks)
            .Description("Keep a Consul node only if all checks status are passing")
            .Export(),
        REFLECT_FIELD(FrontEndRule).Description("Frontend rule used for Consul services").Export(),
        REFLECT_FIELD(TLS).Description("Enable TLS support").Export());

// Tag lookups: the first tag whose lower-cased form starts with the lower-cased key and "=", or
// equals it; its value is what follows the first "=" (case kept), or the whole tag without one.
std::string getTag(std::string_view key, const std::vector<std::string>& tags,
                   std::string_view defaultValue);
bool hasTag(std::string_view key, const std::vector<std::string>& tags);
// Every tag that starts with `prefix` and holds "=" as a label "korvane." + key (a leading
// prefix "." removed from the key).
label::Labels tagsToNeutralLabels(const std::vector<std::string>& tags, std::string_view prefix);

// Change detection. The elements only in `a`, then those only in `b` (duplicates and order
// never count).
std::vector<std::string> getChangedServiceKeys(const std::map<std::string, Service>& current,
                                               const std::map<std::string, Service>& previous);
bool hasServiceChanged(const std::map<std::string, Service>& current,
                       const std::map<std::string, Service>& previous);
bool hasChanged(const std::map<std::string, Service>& current,
                const std::map<std::string, Service>& previous);
std::pair<std::vector<std::string>, std::vector<std::string>> getChangedStringKeys(
    const std::vector<std::string>& a, const std::vector<std::string>& b);
std::pair<std::vector<int>, std::vector<int>> getChangedIntKeys(const std::vector<int>& a,
                                                                const std::vector<int>& b);
// The added, removed and changed keys.
std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>
getChangedHealth(const HealthMap& current, const HealthMap& previous);
std::vector<std::string> getServiceIds(const std::vector<::clients::consul::CatalogService>& s);
std::vector<int> getServicePorts(const std::vector<::clients::consul::CatalogService>& s);
std::vector<std::string> getServiceAddresses(
    const std::vector<::clients::consul::CatalogService>& s);

// Pieces of the version-2 configuration.
std::vector<frontendSegment> getSegments(std::string_view path, std::string_view prefix,
                                         const label::Labels& tree);
bool nodeSorter(const ServiceEntry& a, const ServiceEntry& b);  // strictly before
std::string getNodeBackendName(const ServiceEntry& node);
std::string getServiceBackendName(const serviceUpdate& service);
std::string getBackendAddress(const ServiceEntry& node);
std::string getServerName(const ServiceEntry& node, int64_t index);
std::optional<types::CircuitBreaker> getCircuitBreaker(label::Labels labels);
std::optional<types::LoadBalancer> getLoadBalancer(label::Labels labels);
// "getEntryPoints" of version 1: the text split on "," with the pieces kept as they are.
std::vector<std::string> getEntryPointsV1(std::string_view list);

}  // namespace korvane::provider::consulcatalog

BASE_TYPE_NAME(korvane::provider::consulcatalog::Provider, "*consulcatalog.Provider");
