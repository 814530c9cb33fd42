// The system's join tokens: the orchestration layer's join token of one role, the node role and
// the cluster's unlock-key text, bundled as hexadecimal text with an MD5 check value that catches
// damage in copying (it protects nothing: anyone can compute it). Made on a control node by the
// cluster facade; checked by a joining node before it builds its orchestration node.
//
// Tokens are secrets: no error of this room carries any part of one.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/orchestrator/proto/records.pb.h"

namespace quorvessa::core::token {

// The pair shown to the operator.
struct JoinTokens {
  std::string DataNode;
  std::string ControlNode;
  bool operator==(const JoinTokens&) const = default;
};

// The content of one checked token.
struct MetaDataTokens {
  // The layer's join token for the role (worker for data nodes, manager for control nodes).
  std::string ClusterToken;
  // The unlock key in the layer's text form; empty when the token carries none.
  std::string EncryptionKey;
  qvorch::v1::NodeRole nodeRole = qvorch::v1::WORKER;
  bool operator==(const MetaDataTokens&) const = default;
};

// "control-node" for managers, "data-node" for workers.
std::string_view RoleName(qvorch::v1::NodeRole role);

// The data-node token carries an empty unlock-key field: data nodes do not need the managers'
// key, and that token goes to every data node and onto the platforms. Only the control-node
// token carries `unlockKey`.
JoinTokens NewJoinTokens(std::string_view workerToken, std::string_view managerToken,
                         std::string_view unlockKey);

// Checks `text` (either letter case) and that it is meant for a node of `role`.
base::Result<MetaDataTokens> CheckTokenHash(std::string_view text, qvorch::v1::NodeRole role);

// The token text of `meta`: hex of B followed by MD5(B), where B is
// base64(ClusterToken) ":" role ":" EncryptionKey. The key text must hold no ":".
std::string appendHash(const MetaDataTokens& meta);

}  // namespace quorvessa::core::token
