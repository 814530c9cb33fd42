// A Docker Engine API client over HTTP/1.1, on the daemon's unix socket or on TCP with TLS:
// system information, containers, swarm configs, secrets, services, tasks, networks, nodes and
// the event stream. The swarm layer, the client bundles, network autodiscovery and the Docker
// provider talk to the engine through it. Calls block their thread; each one ends when its
// context does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace docker {

// The engine's list filters: a set of values per key, sent as the JSON "filters" parameter.
using Filters = std::map<std::string, std::vector<std::string>>;
using Labels = std::map<std::string, std::string>;

// The object version that updates must name; a stale one is refused by the engine.
struct Version {
  uint64_t Index = 0;
};

struct SwarmInfo {
  std::string NodeID;
  std::string LocalNodeState;  // "inactive", "pending", "active", "error", "locked"
  bool ControlAvailable = false;
};

struct SystemInfo {
  std::string ID;
  std::string Name;
  std::string ServerVersion;
  SwarmInfo Swarm;
};

struct VersionInfo {
  std::string Version;
  std::string APIVersion;
  std::string MinAPIVersion;
  std::string Os;
  std::string Arch;
};

struct EndpointSettings {
  std::string NetworkID;
  std::string EndpointID;
  std::string IPAddress;
  std::string Gateway;
  std::vector<std::string> Aliases;
};

struct NetworkSettings {
  std::map<std::string, EndpointSettings> Networks;  // by network name
};

struct PortBinding {
  std::string HostIP;
  std::string HostPort;
};
// "80/tcp" -> bindings.
using PortMap = std::map<std::string, std::vector<PortBinding>>;

struct Health {
  std::string Status;  // "starting", "healthy", "unhealthy"
};

struct ContainerState {
  std::string Status;
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool Dead = false;
  std::optional<docker::Health> Health;
};

struct ContainerNode {
  std::string ID;
  std::string IP;
  std::string Addr;
  std::string Name;
};

// One entry of the container list.
struct Container {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
  docker::Labels Labels;
  std::string State;
  std::string Status;
};

// A container inspection.
struct ContainerJSON {
  std::string ID;
  std::string Name;  // begins with "/"
  std::string Image;
  std::optional<ContainerState> State;
  std::optional<ContainerNode> Node;
  struct {
    std::string Hostname;
    docker::Labels Labels;
  } Config;
  struct {
    std::string NetworkMode;
  } HostConfig;
  std::optional<docker::NetworkSettings> NetworkSettings;
  PortMap Ports;  // NetworkSettings.Ports
};

struct ConfigSpec {
  std::string Name;
  docker::Labels Labels;
  std::string Data;  // raw bytes (base64 on the wire)
};

struct Config {
  std::string ID;
  docker::Version Version;
  ConfigSpec Spec;
};

using SecretSpec = ConfigSpec;
// The engine never returns a secret's data.
using Secret = Config;

struct NetworkAttachmentConfig {
  std::string Target;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> DriverOpts;
  bool operator==(const NetworkAttachmentConfig&) const = default;
};

// A service spec. Fields the engine sends that are not modelled here are kept in
// `Raw` and sent back unchanged on update, so an update never drops the image, mounts or
// resources of the service.
struct ServiceSpec {
  std::string Name;
  docker::Labels Labels;
  std::vector<NetworkAttachmentConfig> Networks;  // TaskTemplate.Networks
  bool Global = false;                            // Mode.Global present
  std::optional<uint64_t> Replicas;               // Mode.Replicated.Replicas
  std::string EndpointMode;  // EndpointSpec.Mode ("vip", "dnsrr"), may be empty
  bool HasEndpointSpec = false;
  std::string Raw;  // the JSON object as received; empty for a new service spec
};

struct VirtualIP {
  std::string NetworkID;
  std::string Addr;  // CIDR form
};

struct UpdateStatus {
  std::string State;  // "updating", "paused", "completed", ...
  std::string Message;
};

struct Service {
  std::string ID;
  docker::Version Version;
  ServiceSpec Spec;
  std::vector<VirtualIP> VirtualIPs;  // Endpoint.VirtualIPs
  std::optional<docker::UpdateStatus> UpdateStatus;
};

struct ServiceUpdateResponse {
  std::vector<std::string> Warnings;
};

struct NetworkAttachment {
  std::string NetworkID;  // Network.ID
  std::string NetworkName;
  std::vector<std::string> Addresses;  // CIDR forms
};

struct Task {
  std::string ID;
  std::string ServiceID;
  std::string NodeID;
  int64_t Slot = 0;
  std::string DesiredState;
  struct {
    std::string State;  // "running", "shutdown", ...
    std::string Message;
    std::string Err;
  } Status;
  std::vector<NetworkAttachment> NetworksAttachments;
};

struct Network {
  std::string ID;
  std::string Name;
  std::string Driver;
  std::string Scope;
  docker::Labels Labels;
};

struct NetworkCreateOptions {
  std::string Name;
  bool CheckDuplicate = false;
  std::string Driver;
};

struct NodeSpec {
  std::string Name;
  docker::Labels Labels;
  std::string Role;          // "manager", "worker"
  std::string Availability;  // "active", "pause", "drain"
};

struct Node {
  std::string ID;
  docker::Version Version;
  NodeSpec Spec;
  std::string Hostname;  // Description.Hostname
  std::string State;     // Status.State
  std::string Addr;      // Status.Addr
  bool Leader = false;   // ManagerStatus.Leader
};

struct EventActor {
  std::string ID;
  Labels Attributes;
};

struct Event {
  std::string Type;    // "container", "service", ...
  std::string Action;  // "start", "die", "health_status: healthy", ...
  EventActor Actor;
  std::string Scope;
  int64_t Time = 0;
  int64_t TimeNano = 0;
};

struct LogsOptions {
  bool ShowStdout = false;
  bool ShowStderr = false;
  bool Timestamps = false;
  bool Details = false;
  bool Follow = false;
  std::string Since;
  std::string Until;
  std::string Tail;
};

// A body streamed from the engine (logs). Read gives base::ErrEOF at the end.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Status Close() = 0;
};

// The event stream: events until the context ends or the stream fails, then one error on
// Errors (base::ErrEOF when the engine ended the stream, the context's error when it ended).
// Both channels are closed after that.
struct EventStream {
  base::Chan<Event> Events;
  base::Chan<base::Error> Errors{1};
};

struct TLSFiles {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
};

// TLS material in PEM, for callers that hold it in memory.
struct TLSPEM {
  std::string CA;
  std::string Cert;
  std::string Key;
  bool InsecureSkipVerify = false;
};

struct ClientOptions {
  // "unix:///var/run/docker.sock", "tcp://host:port" (TLS when a TLS option is set),
  // "https://host:port" or "http://host:port".
  std::string Host = "unix:///var/run/docker.sock";
  std::string APIVersion = "1.30";
  std::optional<TLSFiles> TLS;
  std::optional<TLSPEM> TLSMaterial;
  // Sent with every request (e.g. "User-Agent").
  std::map<std::string, std::string> Headers;
  // Bodies above this size are refused.
  size_t MaxBodyBytes = 64 << 20;
};

// An engine answer with a status of 400 or more: the body's "message" as its text, and the
// status as its code.
extern const base::ErrorIdentity kEngineError;
// 404 answers ("no such ...") also carry this identity.
extern const base::ErrorIdentity kNotFound;
// 409 answers (a stale version, a name in use).
extern const base::ErrorIdentity kConflict;

class Client {
 public:
  // Checks the host and reads the TLS files; nothing is dialled yet.
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const;

  base::Result<SystemInfo> Info(const base::Context& ctx);
  base::Result<VersionInfo> ServerVersion(const base::Context& ctx);

  base::Result<std::vector<Container>> ContainerList(const base::Context& ctx,
                                                     const Filters& filters = {}, bool all = false);
  base::Result<ContainerJSON> ContainerInspect(const base::Context& ctx, std::string_view id);

  base::Result<std::string> ConfigCreate(const base::Context& ctx, const ConfigSpec& spec);
  base::Result<std::vector<Config>> ConfigList(const base::Context& ctx, const Filters& filters);
  base::Status ConfigRemove(const base::Context& ctx, std::string_view id);

  base::Result<std::string> SecretCreate(const base::Context& ctx, const SecretSpec& spec);
  base::Result<std::vector<Secret>> SecretList(const base::Context& ctx, const Filters& filters);
  base::Status SecretRemove(const base::Context& ctx, std::string_view id);

  base::Result<std::vector<Service>> ServiceList(const base::Context& ctx,
                                                 const Filters& filters = {});
  // Sends the service spec at `version`; a stale version fails with kConflict.
  base::Result<ServiceUpdateResponse> ServiceUpdate(const base::Context& ctx, std::string_view id,
                                                    Version version, const ServiceSpec& spec);
  base::Status ServiceRemove(const base::Context& ctx, std::string_view id);
  // The multiplexed log stream of the service (8-byte frame headers, as the engine sends it).
  base::Result<std::unique_ptr<Stream>> ServiceLogs(const base::Context& ctx, std::string_view id,
                                                    const LogsOptions& options);

  base::Result<std::vector<Task>> TaskList(const base::Context& ctx, const Filters& filters);

  base::Result<std::vector<Network>> NetworkList(const base::Context& ctx, const Filters& filters);
  // The ID of the new network.
  base::Result<std::string> NetworkCreate(const base::Context& ctx,
                                          const NetworkCreateOptions& create);
  base::Status NetworkRemove(const base::Context& ctx, std::string_view idOrName);

  base::Result<std::vector<Node>> NodeList(const base::Context& ctx, const Filters& filters);
  base::Status NodeUpdate(const base::Context& ctx, std::string_view id, Version version,
                          const NodeSpec& spec);

  // Starts reading the event stream on a thread of its own; see EventStream.
  EventStream Events(const base::Context& ctx, const Filters& filters);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using ClientPtr = std::shared_ptr<Client>;

// The JSON "filters" parameter: {"key":{"value":true}}.
std::string EncodeFilters(const Filters& filters);

// Decoders of the engine's answers; exposed for the fuzz target. Each fails with a clear error on
// a body that is not the expected JSON shape.
namespace decode {
base::Result<SystemInfo> InfoBody(std::string_view body);
base::Result<VersionInfo> VersionBody(std::string_view body);
base::Result<std::vector<Container>> ContainersBody(std::string_view body);
base::Result<ContainerJSON> ContainerBody(std::string_view body);
base::Result<std::vector<Config>> ConfigsBody(std::string_view body);
base::Result<std::vector<Service>> ServicesBody(std::string_view body);
base::Result<std::vector<Task>> TasksBody(std::string_view body);
base::Result<std::vector<Network>> NetworksBody(std::string_view body);
base::Result<std::vector<Node>> NodesBody(std::string_view body);
base::Result<Event> EventBody(std::string_view body);
// The "message" of an error body, or the body itself when it has none.
std::string ErrorMessage(std::string_view body);
}  // namespace decode

// The JSON object sent for a service update: `Raw` with the modelled fields put over it.
std::string EncodeServiceSpec(const ServiceSpec& spec);

}  // namespace docker
