// The two ways into a Rancher environment: the server's API (version 2: stacks, services and
// containers behind collection links read from its schemas, HTTP basic with the access and
// secret keys) and the metadata service inside the environment's network (the version, the
// stacks with their services and containers, and a long poll on the version). The decoders are
// separate so that answers can be checked on their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/apiclient/client.h"

namespace rancher {

// Text labels; values of other JSON types are left out.
using Labels = std::map<std::string, std::string, std::less<>>;

struct Stack {
  std::string Id;
  std::string Name;
};

struct PublicEndpoint {
  std::string IPAddress;
};

struct Service {
  std::string Name;
  std::string StackId;
  std::string HealthState;
  std::string State;
  // Absent when the service has no launch configuration or it has no labels.
  std::optional<Labels> LaunchConfigLabels;
  // The "publicEndpoints" member as it came (JSON text; empty when absent).
  std::string PublicEndpointsJSON;
};

// The public endpoints of a service; fails when they are not a list of endpoint objects.
base::Result<std::vector<PublicEndpoint>> DecodePublicEndpoints(std::string_view json);

struct Container {
  std::string Name;
  rancher::Labels Labels;
  std::string HealthState;
  std::string State;
  std::string NetworkMode;
  std::string PrimaryIpAddress;
};

struct APIKey {
  std::string Id;
};

// One page of a collection; Next is the URL of the following page (empty at the end).
template <class T>
struct Collection {
  std::vector<T> Data;
  std::string Next;
};

base::Result<Collection<Stack>> DecodeStacks(std::string_view body);
base::Result<Collection<Service>> DecodeServices(std::string_view body);
base::Result<Collection<Container>> DecodeContainers(std::string_view body);
base::Result<Collection<APIKey>> DecodeAPIKeys(std::string_view body);
// Resource type -> collection URL, from a schemas collection.
base::Result<std::map<std::string, std::string>> DecodeSchemaLinks(std::string_view body);

// The API client. Links the server gives are followed only on the origin (scheme, host and
// port) of the endpoint, so that the credentials never go anywhere else.
class APIClient {
 public:
  // `http` carries the basic credentials and the time-out; its base URL is `Origin(url)`.
  // Reads the API description at `url` (or at the "X-API-Schemas" URL it names) and fails when
  // that does not succeed or lacks a collection this client lists.
  static base::Result<std::unique_ptr<APIClient>> New(const base::Context& ctx,
                                                      std::shared_ptr<apiclient::Client> http,
                                                      std::string_view url);

  // Each lists one page with the filter "limit=0".
  base::Result<Collection<Stack>> ListStacks(const base::Context& ctx) const;
  base::Result<Collection<Service>> ListServices(const base::Context& ctx) const;
  base::Result<Collection<Container>> ListContainers(const base::Context& ctx) const;
  base::Result<Collection<APIKey>> ListAPIKeys(const base::Context& ctx) const;
  // The page after `page`; none when it was the last.
  base::Result<std::optional<Collection<Container>>> NextContainers(
      const base::Context& ctx, const Collection<Container>& page) const;

 private:
  APIClient() = default;
  base::Result<std::string> Get(const base::Context& ctx, std::string_view url) const;

  std::shared_ptr<apiclient::Client> http_;
  std::string origin_;
  std::map<std::string, std::string> collections_;
};

// "scheme://host[:port]" of `url`; fails without a scheme and host.
base::Result<std::string> Origin(std::string_view url);

// The metadata service's answers.
struct MetadataContainer {
  std::string Name;
  std::string PrimaryIp;
  std::string State;
  std::string HealthState;
};
struct MetadataService {
  std::string Name;
  rancher::Labels Labels;
  std::string State;
  std::vector<MetadataContainer> Containers;
};
struct MetadataStack {
  std::string Name;
  std::vector<MetadataService> Services;
};

base::Result<std::vector<MetadataStack>> DecodeMetadataStacks(std::string_view body);
// The version, as a JSON string or as the bare text.
base::Result<std::string> DecodeMetadataVersion(std::string_view body);

// The metadata client; every request asks for JSON.
class MetadataClient {
 public:
  // `http` has the metadata URL ("http://" host "/" prefix) as its base. Waits until the
  // service answers its version, trying `attempts` times a second apart; fails with the last
  // error after that, or when `ctx` ends.
  static base::Result<std::unique_ptr<MetadataClient>> New(const base::Context& ctx,
                                                           std::shared_ptr<apiclient::Client> http,
                                                           int attempts = 10);

  base::Result<std::string> GetVersion(const base::Context& ctx) const;
  base::Result<std::vector<MetadataStack>> GetStacks(const base::Context& ctx) const;
  // The version once it differs from `version`, or after `maxWaitSeconds` (then possibly the
  // same one).
  base::Result<std::string> WaitVersion(const base::Context& ctx, int maxWaitSeconds,
                                        std::string_view version) const;
  // Long-polls the version, starting from "init", and calls `onChange` with every new one;
  // after an error waits a second and goes on. Returns when `ctx` ends.
  void OnChange(const base::Context& ctx, int intervalSeconds,
                const std::function<void(const std::string&)>& onChange) const;

 private:
  MetadataClient() = default;
  base::Result<std::string> Get(const base::Context& ctx, std::string path) const;
  std::shared_ptr<apiclient::Client> http_;
};

}  // namespace rancher
