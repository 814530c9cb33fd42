// quorvessa-testnode processes for the multi-process tests of the control plane, started and
// ended by PID like the layer's own test nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test/orchestrator/testnode.h"

namespace test::cluster {

using test::orchestrator::TestNode;

// The path of the quorvessa-testnode program the build made.
std::string TestNodeBinary();

// Starts quorvessa-testnode with `args`; its stderr goes to `logPath`. The manager's etcd
// member is a child in the node's process group, ended with it.
base::Result<std::unique_ptr<TestNode>> StartNode(std::vector<std::string> args,
                                                  std::string logPath);

}  // namespace test::cluster
