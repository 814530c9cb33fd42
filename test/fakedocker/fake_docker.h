// A Docker Engine for tests, at the wire: the Engine API's paths under any "/vX.Y" prefix,
// answered with the engine's status codes and JSON shapes (system information, containers,
// configs, secrets, services with versioned updates, tasks, networks, nodes, the multiplexed
// service log stream and the chunked event stream), on a unix socket and on TLS over loopback
// with a test CA that also checks the client's certificate. State lives in memory; tests seed
// every kind of object and read back what was asked.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace test::fakedocker {

using json = nlohmann::json;

// PEM files a client needs for the TLS listener, written into Dir().
struct ClientTLS {
  std::string Dir;
  std::string CAFile;    // Dir + "/ca.pem"
  std::string CertFile;  // Dir + "/cert.pem"
  std::string KeyFile;   // Dir + "/key.pem"
  std::string CA, Cert, Key;
};

class FakeDocker {
 public:
  FakeDocker();
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  std::string UnixHost() const;  // "unix:///.../docker.sock"
  std::string TLSHost() const;   // "tcp://127.0.0.1:port"
  const ClientTLS& ClientFiles() const;

  // System information: the swarm part of /info.
  void SetSwarm(std::string localNodeState, bool controlAvailable);

  // Seeding. Each returns the new object's ID. `spec` objects are the engine's own shapes.
  std::string AddNetwork(const std::string& name, const std::string& driver = "overlay",
                         const std::string& scope = "swarm");
  std::string AddService(json spec);
  std::string AddTask(const std::string& serviceID, const std::string& state);
  std::string AddNode(const std::string& role, std::map<std::string, std::string> labels = {});
  // `inspect` is a container inspection; the list entry is derived from it.
  std::string AddContainer(json inspect);
  std::string AddConfig(const std::string& name, const std::string& data);
  std::string AddSecret(const std::string& name, const std::string& data);

  void SetServiceUpdateState(const std::string& serviceID, const std::string& state);
  void SetTaskState(const std::string& taskID, const std::string& state);
  void RemoveTasks(const std::string& serviceID);
  // The log stream of the service: stdout and stderr frames, in that order.
  void SetServiceLogs(const std::string& serviceID, std::string out, std::string err);
  // When set, network removal answers success but leaves the network listed.
  void KeepNetworksOnRemove(bool keep);

  // The API version /version reports ("1.41" by default).
  void SetAPIVersion(const std::string& version);
  // Inspections of the container answer `status` (404: as if it vanished after the listing);
  // 0 never answers until the fake stops.
  void FailInspect(const std::string& containerID, int status);
  // Task listings filtered on the service fail with 500.
  void FailTaskList(const std::string& serviceID);
  // The service's "Endpoint"."VirtualIPs": [{"NetworkID":...,"Addr":"10.0.0.2/24"}].
  void SetServiceVirtualIPs(const std::string& serviceID, json vips);
  // The task's "NetworksAttachments": [{"Network":{"ID":...},"Addresses":[...]}].
  void SetTaskNetworks(const std::string& taskID, json attachments);
  // Sends an event to every open event stream whose filters it passes.
  void Emit(json event);
  // Waits until `n` event streams are open.
  void WaitForEventStreams(int n);
  // Ends every open event stream (as an engine restart would).
  void EndEventStreams();

  // Reading the state back.
  json Service(const std::string& id) const;
  json Services() const;
  json Configs() const;
  json Networks() const;
  int ServiceUpdates() const;
  // Request lines as received: "GET /v1.30/info".
  std::vector<std::string> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test::fakedocker
