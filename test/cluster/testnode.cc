#include "test/cluster/testnode.h"

namespace test::cluster {

std::string TestNodeBinary() { return QUORVESSA_TESTNODE; }

base::Result<std::unique_ptr<TestNode>> StartNode(std::vector<std::string> args,
                                                  std::string logPath) {
  return TestNode::Start(std::move(args), std::move(logPath), TestNodeBinary());
}

}  // namespace test::cluster
