// The quorvessa executable's nodes as tests run them: loopback ports for a node (its cluster
// port, with the two after it free for its etcd member), the wait for a line of its log, and
// the join commands a bootstrap prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "test/peerprocess/peer_process.h"

namespace test::nodeprocess {

// `n` node ports whose two successors (the etcd member's ports) are free as well, three apart
// at least and outside the kernel's ephemeral range; fewer when not enough were found.
std::vector<int> NodePorts(size_t n);

// What the log file holds so far; empty when there is none.
std::string ReadLog(const std::string& path);

// Waits until the log holds `text`, or the process ended, or the limit passed.
bool WaitForLog(test::peerprocess::Process& p, const std::string& path, const std::string& text,
                base::Duration limit = std::chrono::seconds(120));

// The join command a bootstrap printed for `command` ("start-control-node",
// "start-data-node"): the peer addresses and the token.
struct JoinCommand {
  std::string peers;
  std::string token;
};
std::optional<JoinCommand> PrintedJoin(const std::string& log, std::string_view command);

}  // namespace test::nodeprocess
