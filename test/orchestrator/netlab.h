// Network namespaces for the partition tests: one a node, each with a veth pair whose other
// end is on a bridge in a namespace of its own, and nftables rules that cut a node off from
// the bridge and let it back. The namespaces are made by the test and removed with the lab.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace test::orchestrator {

class NetLab {
 public:
  // Why the machine cannot make namespaces (not root, or refused), or empty when it can.
  // A missing ip or nft program is an error that names its Debian package.
  static base::Result<std::string> Unavailable();

  // A namespace for each name, addressed 10.231.0.1, .2, ... in the order given.
  static base::Result<std::unique_ptr<NetLab>> Make(const std::vector<std::string>& names);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  const std::string& IP(const std::string& name) const { return nodes_.at(name).ip; }
  // The words that run a program inside the node's namespace.
  std::vector<std::string> Wrapper(const std::string& name) const;
  // Drops every packet in and out of the node's link to the bridge; Heal removes the rule.
  base::Status Cut(const std::string& name);
  base::Status Heal(const std::string& name);

 private:
  NetLab() = default;
  struct Node {
    std::string ns;
    std::string ip;
  };
  base::Status Run(std::vector<std::string> cmd) const;

  std::string bridge_;  // the bridge's namespace
  std::map<std::string, Node> nodes_;
  std::vector<std::string> made_;  // namespaces to remove
};

}  // namespace test::orchestrator
