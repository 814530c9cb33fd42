// The option records of the three node commands: the bootstrap node that makes a cluster, a
// control node and a data node that join one. The command tree fills them from flags and files;
// the node constructors and the commands' run operations read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/types/configuration.h"
#include "pkg/types/peers.h"
#include "pkg/types/quorvessa_log.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace quorvessa::node {

namespace types = ::quorvessa::types;
using varsk::parse::Duration;

// Serves two purposes: its presence makes MakeByteStore choose the Kubernetes store, and
// StoreJoinTokensKubernetes reads it to find where the join tokens go.
struct BootstrapKubernetesConfiguration {
  std::string Bearer;
  // For token storage, needed when the process runs outside a Kubernetes cluster; inside one, this
  // and Bearer are not used.
  std::string Endpoint;
  // StoreJoinTokensKubernetes refuses an empty value before it builds a client.
  std::string Namespace;
  // May be empty: the join tokens are then stored under "quorvessa-tokens".
  std::string SecretName;
  // The defaulted comparison covers each member, so a new field takes part without a change here,
  // provided its type can be compared.
  bool operator==(const BootstrapKubernetesConfiguration&) const = default;
};
REFLECT(BootstrapKubernetesConfiguration, "node.BootstrapKubernetesConfiguration",
        REFLECT_FIELD(Bearer).Description("Bearer token to use for API access"),
        REFLECT_FIELD(Endpoint).Description("Kubernetes endpoint to use for API access"),
        REFLECT_FIELD(Namespace).Description("Namespace to use for storing secrets"),
        REFLECT_FIELD(SecretName).Description("Name of the secret for storing tokens"));

// Its presence selects the swarm credential store, unless the Kubernetes section is present too.
struct BootstrapSwarmConfiguration {
  std::string UCPBundlePath;
  std::string Network;
  bool NetworkAutoDiscovery = false;
  bool operator==(const BootstrapSwarmConfiguration&) const = default;
};
// UCPBundlePath carries the explicit long name `ucpbundle` here and in
// ManagerSwarmModeConfiguration; keep the two alike, or the same setting would differ between the
// commands.
REFLECT(BootstrapSwarmConfiguration, "node.BootstrapSwarmConfiguration",
        REFLECT_FIELD(UCPBundlePath)
            .Description("Path to the UCP bundle to use to access the UCP API")
            .Long("ucpbundle"),
        REFLECT_FIELD(Network).Description("Name of the swarm network to use"),
        REFLECT_FIELD(NetworkAutoDiscovery)
            .Description("Enable automatic discovery of new swarm networks"));

struct BootstrapQuorvessaCTLAPIConfiguration {
  std::string Address;
  std::string Socket;
  bool operator==(const BootstrapQuorvessaCTLAPIConfiguration&) const = default;
};
REFLECT(BootstrapQuorvessaCTLAPIConfiguration, "node.BootstrapQuorvessaCTLAPIConfiguration",
        REFLECT_FIELD(Address).Description("Quorvessa Control API listen address"),
        REFLECT_FIELD(Socket).Description("Quorvessa Control API socket path"));

// A view of a string literal, valid for the whole run. The default of QuorvessaCTLAPI below has to
// convert it explicitly, because std::string does not convert from a view implicitly.
inline constexpr std::string_view kDefaultControlAPIAddress = ":55055";

// An optional section has two distinct states, absent and present with empty fields, and code such
// as MakeByteStore branches on presence alone. NewBootstrap takes this record by mutable reference
// because it writes `recovering` back.
struct BootstrapConfiguration {
  std::string Listen = "0.0.0.0:4242";
  std::string Advertise;
  std::string StateDir = "/var/lib/quorvessa_state";
  // Used twice by NewBootstrap, as the node's control socket and as the socket its executor is
  // given, so both refer to the same path.
  std::string QuorvessaSocket = "/var/run/quorvessa.sock";
  // Also the prefix of the swarm join secrets: "quorvessa" gives "quorvessa-data-node-join-token".
  // Two clusters in one swarm therefore need different names.
  std::string ClusterName = "quorvessa";
  // MakeByteStore reads this when neither the Kubernetes nor the swarm section is present.
  std::string MTLSCertsOutputDir = "./.quorvessa";
  bool Debug = false;
  std::optional<BootstrapKubernetesConfiguration> Kubernetes;
  std::optional<BootstrapSwarmConfiguration> SwarmMode;
  std::optional<::quorvessa::types::QuorvessaLog> QuorvessaLog;
  // Absent: no cluster API. Its empty addresses take ":8080" and ":4646" at start-up.
  std::optional<types::BootstrapAPIConfiguration> API;
  int Timeout = 120;  // seconds; 0: none
  // Decides how NewBootstrap treats StateDir and locking. With 1 it looks for an earlier state to
  // recover and leaves manager auto-lock off; with 3 it prepares the directory for a new node and
  // turns auto-lock on.
  int ControlNodes = 1;
  Duration CleanupPeriod{std::chrono::seconds(5)};
  Duration DataNodeGracePeriod{std::chrono::seconds(5)};
  std::string FromBackup;
  // Present by default, unlike the other sections. Resetting it makes NewBootstrap skip the
  // preparation of this second socket.
  std::optional<BootstrapQuorvessaCTLAPIConfiguration> QuorvessaCTLAPI =
      BootstrapQuorvessaCTLAPIConfiguration{std::string(kDefaultControlAPIAddress),
                                            "/var/run/quorvessactl.sock"};
  // Set at start-up when the state directory holds an earlier node's state.
  bool recovering = false;
  // `recovering` is compared as well, so a record may stop being equal to its earlier copy once
  // NewBootstrap has run.
  bool operator==(const BootstrapConfiguration&) const = default;

  bool Recovering() const { return recovering; }
};
// `recovering` is not among the fields described here: it is a result of start-up and not an
// option.
REFLECT(
    BootstrapConfiguration, "node.BootstrapConfiguration",
    REFLECT_FIELD(Listen).Description("Address to listen on"),
    REFLECT_FIELD(Advertise).Description(
        "Address to advertise. Defaults to the address specified by '--listen'"),
    REFLECT_FIELD(StateDir).Description("Directory in which to store node state files"),
    REFLECT_FIELD(QuorvessaSocket).Description("Path to the Quorvessa socket"),
    REFLECT_FIELD(ClusterName).Description("Name of the cluster"),
    REFLECT_FIELD(MTLSCertsOutputDir)
        .Description("Directory in which Quorvessa Control API certificates are generated"),
    REFLECT_FIELD(Debug).Description("Enable debug mode"),
    REFLECT_FIELD(Kubernetes).Description("Enable bootstrap token storage in the kubernetes API"),
    REFLECT_FIELD(SwarmMode).Description("Enable swarm mode integration"),
    REFLECT_FIELD(QuorvessaLog).Description("Quorvessa log settings"),
    REFLECT_FIELD(API).Description("Enable cluster API on all Control Nodes"),
    REFLECT_FIELD(Timeout).Description(
        "Timeout in seconds for bootstrapping cluster. Set to 0 to disable"),
    REFLECT_FIELD(ControlNodes).Description("Control Node count for bootstrapping cluster"),
    REFLECT_FIELD(CleanupPeriod).Description("Period between each cluster cleanup"),
    REFLECT_FIELD(DataNodeGracePeriod)
        .Description("Period after which a down data node is removed from the cluster"),
    REFLECT_FIELD(FromBackup).Description("Path to the backup archive to be restored"),
    REFLECT_FIELD(QuorvessaCTLAPI).Description("Configuration of the Quorvessa Control API"));

// NewManager does not read this section. A join token kept in a swarm secret has to be placed in
// ManagerConfiguration::Token before the node is built.
struct ManagerSwarmModeConfiguration {
  std::string JoinTokenSecret;
  std::string UCPBundlePath;
  std::string Network;
  bool operator==(const ManagerSwarmModeConfiguration&) const = default;
};
REFLECT(ManagerSwarmModeConfiguration, "node.ManagerSwarmModeConfiguration",
        REFLECT_FIELD(JoinTokenSecret)
            .Description("Name of the swarm secret where the control node join token is stored"),
        REFLECT_FIELD(UCPBundlePath)
            .Description("Path to the UCP bundle to use to access the UCP API")
            .Long("ucpbundle"),
        REFLECT_FIELD(Network).Description("Name of the swarm network to use"));

// Shared by the control node and data node records, so both commands describe the option in the
// same words.
inline constexpr std::string_view kPeerAddressesHelp =
    "List of control node addresses to contact to join the cluster (Required to join a cluster)";
inline constexpr std::string_view kTokenHelp = "Cluster token (Required to join a cluster)";

struct ManagerConfiguration {
  std::string Listen = "0.0.0.0:4242";
  std::string Advertise;
  // One reachable peer is enough: NewManager joins through the address that ip::GetValidPeer
  // returns, and fails if there is none.
  types::Peers PeerAddresses;
  // Has to hold both a cluster token and an encryption key; NewManager rejects it if either part
  // is empty.
  std::string Token;
  std::optional<::quorvessa::types::QuorvessaLog> QuorvessaLog;
  std::string StateDir = "/var/lib/quorvessa_state";
  std::string QuorvessaSocket = "/var/run/quorvessa.sock";
  bool Debug = false;
  std::optional<ManagerSwarmModeConfiguration> SwarmMode;
  bool operator==(const ManagerConfiguration&) const = default;
};
REFLECT(
    ManagerConfiguration, "node.ManagerConfiguration",
    REFLECT_FIELD(Listen).Description("Address to listen on"),
    REFLECT_FIELD(Advertise).Description("Address to advertise. Defaults to the listen address"),
    REFLECT_FIELD(PeerAddresses).Description(kPeerAddressesHelp),
    REFLECT_FIELD(Token).Description(kTokenHelp),
    REFLECT_FIELD(QuorvessaLog).Description("Quorvessa log settings"),
    REFLECT_FIELD(StateDir).Description("Directory in which to store node state files"),
    REFLECT_FIELD(QuorvessaSocket).Description("Path to the Quorvessa socket"),
    REFLECT_FIELD(Debug).Description("Enable debug mode"),
    REFLECT_FIELD(SwarmMode).Description("Enable swarm mode integration"));

struct WorkerSwarmModeConfiguration {
  std::string JoinTokenSecret;
  bool operator==(const WorkerSwarmModeConfiguration&) const = default;
};
REFLECT(WorkerSwarmModeConfiguration, "node.WorkerSwarmModeConfiguration",
        REFLECT_FIELD(JoinTokenSecret)
            .Description("Name of the swarm secret where the control node join token is stored"));

// Has no listen address, advertise address or control socket, and NewWorker leaves those node
// settings untouched.
struct WorkerConfiguration {
  types::Peers PeerAddresses;
  // Unlike a control node's token, this one may come without an encryption key; the cluster token
  // part is still required.
  std::string Token;
  std::optional<::quorvessa::types::QuorvessaLog> QuorvessaLog;
  std::string StateDir = "/var/lib/quorvessa_state";
  bool Debug = false;
  std::optional<WorkerSwarmModeConfiguration> SwarmMode;
  bool operator==(const WorkerConfiguration&) const = default;
};
REFLECT(WorkerConfiguration, "node.WorkerConfiguration",
        REFLECT_FIELD(PeerAddresses).Description(kPeerAddressesHelp),
        REFLECT_FIELD(Token).Description(kTokenHelp),
        REFLECT_FIELD(QuorvessaLog).Description("Quorvessa log settings"),
        REFLECT_FIELD(StateDir).Description("Directory to save the node state files"),
        REFLECT_FIELD(Debug).Description("Enable debug mode"),
        REFLECT_FIELD(SwarmMode).Description("Enable swarm mode integration"));

}  // namespace quorvessa::node
