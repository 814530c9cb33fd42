// What the Mesos provider reads from a Mesos cluster: the leading master's state document
// (frameworks with their tasks, and the slaves) read over HTTP from a list of masters, and the
// master records a ZooKeeper ensemble holds for master detection (detector.h). The decoders are
// separate so that documents can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace mesos {

struct Label {
  std::string Key;
  std::string Value;
  bool operator==(const Label&) const = default;
};

struct NetworkAddress {
  std::string IPAddress;
  bool operator==(const NetworkAddress&) const = default;
};

struct NetworkInfo {
  std::vector<NetworkAddress> IPAddresses;
  std::string IPAddress;
  bool operator==(const NetworkInfo&) const = default;
};

struct ContainerStatus {
  std::vector<NetworkInfo> NetworkInfos;
  bool operator==(const ContainerStatus&) const = default;
};

struct Status {
  double Timestamp = 0;
  std::string State;
  std::vector<Label> Labels;
  mesos::ContainerStatus ContainerStatus;
  std::optional<bool> Healthy;  // absent when the task has no health check
  bool operator==(const Status&) const = default;
};

struct DiscoveryPort {
  std::string Protocol;
  int32_t Number = 0;
  std::string Name;
  bool operator==(const DiscoveryPort&) const = default;
};

struct Discovery {
  std::string Visibility;
  std::string Version;
  std::string Name;
  std::string Location;
  std::string Environment;
  std::vector<Label> Labels;         // "labels" -> "labels"
  std::vector<DiscoveryPort> Ports;  // "ports" -> "ports"
  bool operator==(const Discovery&) const = default;
};

struct Task {
  std::string ID;
  std::string Name;
  std::string SlaveID;
  std::string State;
  std::vector<Status> Statuses;
  mesos::Discovery Discovery;
  std::vector<Label> Labels;
  std::string Ports;  // "resources" -> "ports": "[31000-31005, 31010-31010]"
  bool operator==(const Task&) const = default;
};

struct Framework {
  std::vector<Task> Tasks;
};

struct Slave {
  std::string ID;
  std::string PID;  // "slave(1)@host:port"
};

struct State {
  std::vector<Framework> Frameworks;
  std::vector<Slave> Slaves;
  std::string Leader;  // "master@host:port"
};

// The document at "/master/state.json". Members not listed above are ignored; a listed member
// of the wrong JSON type fails the decoding (null counts as absent).
base::Result<State> DecodeState(std::string_view body);

// The host part of a process id "name@host:port" (without "name@" when there is none; the
// whole rest when it has no port).
std::string PIDHost(std::string_view pid);

// Carried by the error of GetState when no master counted and some master answered with a
// document that does not decode.
extern const base::ErrorIdentity kUndecodableState;

// The state of the leading master. `masters` holds "host:port" entries, the first the leader
// hint (may be empty): the hint is asked first, then the other entries in order, each with a
// GET of "http://host:port/master/state.json" bounded by `timeout` (0: no bound). When a
// document names a leader on another host, the document is read again from that host at the
// candidate's port. The first candidate whose document decodes and names a leader gives the
// state; a candidate that cannot be read is passed over (its failure is logged at debug level).
// "no master" when none counts, unless a master answered with a document that does not decode:
// then that decoding error (with kUndecodableState).
base::Result<State> GetState(const base::Context& ctx, const std::vector<std::string>& masters,
                             base::Duration timeout);

}  // namespace mesos
