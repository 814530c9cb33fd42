// Master detection through ZooKeeper: every Mesos master registers a record under one path of
// the ensemble as a child "json.info_<sequence>" holding its MasterInfo as JSON; the child with
// the lowest sequence is the leader. The detector follows the children with ZooKeeper watches
// (through the key-value back-end's sessions, set again after every change and on a new
// session) and reports each change of leader and of the set of masters to an observer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace clients::kv {
class Store;
}  // namespace clients::kv

namespace mesos {

// The address record of a master.
struct Address {
  std::string Hostname;
  std::string IP;
  std::optional<int32_t> Port;
  bool operator==(const Address&) const = default;
};

// A master's record, the members the provider uses.
struct MasterInfo {
  std::string ID;
  uint32_t IP = 0;  // IPv4, in network byte order read as a little-endian number
  std::optional<int32_t> Port;
  std::string PID;
  std::string Hostname;
  std::optional<mesos::Address> Address;
  bool operator==(const MasterInfo&) const = default;
};

// A record as written by a master: a JSON object; members of the wrong type fail.
base::Result<MasterInfo> DecodeMasterInfo(std::string_view json);

// "zk://host:port[,host:port...]/path": the servers and the path.
struct ZkURL {
  std::vector<std::string> Servers;
  std::string Path;
};
base::Result<ZkURL> ParseZkURL(std::string_view url);

struct MasterObserver {
  // The new leader, or none when the leader is lost.
  std::function<void(const MasterInfo* leader)> OnMasterChanged;
  // Every registered master, leader first.
  std::function<void(const std::vector<MasterInfo>& masters)> OnMastersChanged;
};

class MasterDetector {
 public:
  // Fails when the URL does not parse. Connecting happens in Detect.
  static base::Result<std::unique_ptr<MasterDetector>> New(std::string_view zkURL,
                                                           base::Duration sessionTimeout);
  // Ends the detection and waits for it.
  ~MasterDetector();
  MasterDetector(const MasterDetector&) = delete;
  MasterDetector& operator=(const MasterDetector&) = delete;

  // Starts reporting to `observer` from a routine of its own until `ctx` ends: the leader when
  // it changes (the first report comes once a record exists), then the set when it changes. A
  // record that does not decode is logged and left out; while the leading record does not
  // decode nothing is reported. A lost connection is retried until `ctx` ends. Fails when the
  // detection runs already.
  base::Status Detect(const base::Context& ctx, MasterObserver observer);

 private:
  MasterDetector() = default;
  void Run(const base::Context& ctx, const MasterObserver& observer);

  ZkURL url_;
  std::shared_ptr<clients::kv::Store> store_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace mesos
