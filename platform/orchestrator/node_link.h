// A node's link to the leader's dispatcher. It connects to the managers it knows in turn,
// follows redirects, and connects again with a back-off when the link breaks; meanwhile the
// node's tasks run on. Once linked it heartbeats, hands the sets it receives to the task runner
// and reports the runner's task states, also those of the time it was not linked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/orchestrator/clusterport.h"
#include "platform/orchestrator/executor.h"
#include "platform/orchestrator/proto/dispatcher.pb.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

struct NodeLinkConfig {
  // The node's credentials as they are now: a renewal replaces them.
  std::function<NodeCredentials()> Credentials;
  // Tried first; then the managers as the cluster last listed them.
  std::string JoinAddr;
  std::vector<v1::Peer> Managers;
  // Describe, Configure and SetNetworkBootstrapKeys are called once per link.
  std::shared_ptr<exec::Executor> executor;
  std::string Hostname;  // the description's host name when the executor gives none
  // Given each set received (the task runner's Apply).
  std::function<void(const v1::Assignments&)> Apply;
  // Told when the list of managers changed.
  std::function<void(const std::vector<v1::Peer>&)> OnManagers;
  // Told, from the link's own routines, when the manager at `addr` refuses the link because
  // this node was removed from the cluster. The link goes on trying.
  std::function<void(const std::string& addr)> OnRemoved;
  Tuning tuning;
};

class NodeLink {
 public:
  explicit NodeLink(NodeLinkConfig config);
  ~NodeLink();  // Close
  NodeLink(const NodeLink&) = delete;
  NodeLink& operator=(const NodeLink&) = delete;

  void Start();
  // A task's new state, sent now or once linked again. Only the latest per task is kept.
  void Report(const std::string& taskID, const v1::TaskStatus& status);
  // Closed once the first whole set was applied.
  base::Chan<base::Unit> Ready() const;
  // Tells the leader that the node is leaving, once linked; gives up when `ctx` ends.
  base::Status Leave(const base::Context& ctx);
  // Waits until every state reported so far was sent, or `ctx` ends.
  base::Status Flush(const base::Context& ctx);
  // Ends the link for good.
  void Close();

  std::vector<v1::Peer> Managers() const;
  // The manager linked to now; empty while not linked.
  std::string Leader() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qvorch
