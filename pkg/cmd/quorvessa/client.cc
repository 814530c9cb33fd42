// The client commands: deploy, env, healthcheck-node, list-nodes, rm-node, support, version.
#include "platform/http/client/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "korvane/log/log.h"
#include "pkg/acme/acme.h"
#include "pkg/action/action.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/cmd/quorvessa/commands.h"
#include "pkg/cmd/quorvessa/logs/logs.h"
#include "pkg/list/list.h"
#include "pkg/version/version.h"
#include "platform/base/fmt.h"

namespace quorvessa::cmd::quorvessa {

namespace log = korvane::log;
namespace v1 = qvorch::v1;

namespace {

// The facade over a client of the control socket. The client reads the socket's credentials
// when it opens, and dials when it first calls.
base::Result<std::shared_ptr<core::Quorvessa>> newFacade(const std::string& socket) {
  // The error of opening is wrapped here, so the commands that call this return it as it stands.
  auto client = core::NewOrchestratorClient(socket);
  if (!client) {
    return base::Errorf("unable to initialize Quorvessa client: %v", client.error());
  }
  auto facade = std::make_shared<core::Quorvessa>();
  facade->client = std::move(*client);
  return facade;
}

// Success means only that the path resolves: the kind of file isn't looked at. In cli_test.cc the
// support case passes "/" as the socket, gets past this check and ends at the unsupported
// component error.
bool socketAccessible(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string toolchainVersion() { return std::string("g++ ") + __VERSION__; }

// The choice falls at compile time, so the name is that of the target the binary was built for.
std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

constexpr std::string_view kHealthcheckURL = "http://:4545/ping";

// These names have to match the branches of runSupportCommand. A name missing here is refused
// before a client opens, and one missing there ends at that function's last return.
const std::vector<std::string_view> kSupportCommands = {"list-nodes", "list-tasks", "list-configs",
                                                        "list-secrets", "list-services"};

// Both refusals share this text, which the tests compare word for word.
base::Error unsupportedComponent() {
  return base::NewError("the component you requested is not yet supported");
}

}  // namespace

// The log options are settled first, because that step edits config and prints its lines before
// the socket is touched. With --loglevel=debug and --quorvessalog.korvane=warn the delivered
// payload carries "LogLevel":"warn". The same record then goes to Do, so a reordering would change
// both the output and what is deployed.
base::Status runDeployCommand(ClusterConfiguration& config) {
  config.setKorvaneLogOption(std::cout);
  // A missing QuorvessaLog section is passed as null; otherwise the pointer refers into config,
  // which outlives the call.
  logs::configureLogs(config.QuorvessaLog ? &*config.QuorvessaLog : nullptr, config.Debug);
  auto facade = newFacade(config.QuorvessaSocket);
  if (!facade) {
    return facade.error();
  }
  // The account and certificate managers share one adapter over the facade's client, so no second
  // client is opened for them.
  auto adapter = std::make_shared<acme::ClientAdapter>((*facade)->client);
  action::Deploy deploy{
      action::NewDeployer(*facade),
      action::NewAccountView(std::make_shared<acme::AccountManager>(adapter)),
      action::NewCertificateView(std::make_shared<acme::CertificateManager>(adapter)),
  };
  return deploy.Do(config);
}

// The socket isn't checked beforehand as list-nodes does it; a bad path shows up as an error of
// the client or of the token call.
TreeCommandPtr NewEnvCmd() {
  RunWith<envConfig> run = [](envConfig& config) -> base::Status {
    auto facade = newFacade(config.QuorvessaSocket);
    if (!facade) {
      return facade.error();
    }
    auto tokens = (*facade)->GetTokens();
    if (!tokens) {
      return base::Errorf("unable to get Quorvessa tokens: %v", tokens.error());
    }
    // %q puts each token in double quotes, so a shell can evaluate the two lines. The Env test
    // matches this text in full, the leading newline included.
    std::cout << base::Sprintf("\nexport CONTROL_NODE_TOKEN=%q\nexport DATA_NODE_TOKEN=%q\n",
                               tokens->ControlNode, tokens->DataNode);
    return base::Ok();
  };
  return makeCommand("env", "Print environment variables", run);
}

// Each path ends in Exit, so the lambda needs no final return and Main's error line isn't reached:
// failures are printed to standard output with status 1, success with status 0.
TreeCommandPtr NewHealthcheckNodeCmd() {
  RunWith<emptyConfig> run = [](emptyConfig&) -> base::Status {
    http::Client client;
    client.Timeout = std::chrono::seconds(5);
    auto res = client.Head(kHealthcheckURL);
    if (!res) {
      std::cout << base::Sprintf("Unable to call healthcheck-node: %s\n", res.error());
      Exit(1);
    }
    // Exactly 200 counts as healthy; a 204, for example, ends with status 1.
    if (res->StatusCode != 200) {
      std::cout << base::Sprintf("Bad healthcheck-node status: %s\n", res->Status);
      Exit(1);
    }
    // The constant URL stands in when the response carries no request.
    std::string url = res->Request ? res->Request->URL().String() : std::string(kHealthcheckURL);
    std::cout << base::Sprintf("OK: %s\n", url);
    Exit(0);
  };
  return makeCommand("healthcheck-node",
                     "Calls the Quorvessa ping entrypoint to check health on data nodes", run);
}

TreeCommandPtr NewListNodesCmd() {
  // This runs when the command is built, and Main builds it on each start whichever command was
  // asked for. Deploy sets its own log configuration later, when it runs.
  logs::configureLogs(nullptr, false);
  RunWith<ListNodesCmd> run = [](ListNodesCmd& config) -> base::Status {
    // Checked ahead of the client so that a wrong path gets this message. Main puts "quorvessa
    // encountered an error: " before it.
    if (!socketAccessible(config.QuorvessaSocket)) {
      return base::Errorf(
          "the configured socket %q cannot be accessed; please check that it exists and is "
          "readable",
          config.QuorvessaSocket);
    }
    auto facade = newFacade(config.QuorvessaSocket);
    if (!facade) {
      return facade.error();
    }
    return list::Nodes(**facade, config.Details, std::cout);
  };
  return makeCommand("list-nodes", "List all nodes of the cluster and their statuses", run);
}

// A node given by name is returned as typed, without asking the cluster. Otherwise the nodes are
// sorted by state: of one READY, one DOWN and one UNKNOWN node, the DOWN one goes to remove, the
// UNKNOWN one to unknown, and the READY one to neither.
base::Result<NodesToRemove> listNodesToRemove(const SwarmRemoveNodeCmd& config,
                                              core::Quorvessa& facade) {
  NodesToRemove nodes;
  if (!config.Node.empty()) {
    nodes.remove.push_back(config.Node);
    return nodes;
  }
  auto listed = facade.ListNodes();
  if (!listed) {
    return base::Errorf("unable to get the nodes list: %v", listed.error());
  }
  for (const auto& n : *listed) {
    switch (n.status().state()) {
      case v1::NodeStatus::DOWN:
        nodes.remove.push_back(n.meta().id());
        break;
      case v1::NodeStatus::UNKNOWN: {
        std::string name = n.spec().annotations().name();
        // The annotation name may be empty; the host name then identifies the node in the log.
        if (name.empty()) {
          name = n.description().hostname();
        }
        log::Infof("Node %s is in state %s", name, "UNKNOWN");
        nodes.unknown.push_back(n.meta().id());
        break;
      }
      default:
        break;
    }
  }
  return nodes;
}

// Nodes in the unknown list are never removed here: each gets a log line with the command that
// would do it, such as quorvessa rm-node --node="abc" for the id abc.
base::Status removeNodes(const SwarmRemoveNodeCmd& config, core::Quorvessa& facade) {
  auto nodes = listNodesToRemove(config, facade);
  if (!nodes) {
    return nodes.error();
  }
  if (!nodes->unknown.empty()) {
    log::Infof("Nodes in state %q can be removed manually thanks to the commands described below:",
               "UNKNOWN");
    for (const auto& id : nodes->unknown) {
      log::Infof("quorvessa rm-node --node=%q", id);
    }
  }
  // With nothing to remove the cluster gets no removal call, as in the RemoveDownNodes test.
  if (!nodes->remove.empty()) {
    facade.client->removeNodes(nodes->remove);
  }
  return base::Ok();
}

TreeCommandPtr NewRemoveNodeCmd() {
  RunWith<SwarmRemoveNodeCmd> run = [](SwarmRemoveNodeCmd& config) -> base::Status {
    // Both checks come before the client opens, so they need no reachable socket. Past them
    // exactly one option is set, which is why listNodesToRemove can decide on Node alone.
    if (config.Node.empty() && !config.Down) {
      return base::Errorf("one of the options %q or %q has to be set", "--node", "--down");
    }
    if (!config.Node.empty() && config.Down) {
      return base::Errorf("the options %q or %q can not be used together", "--node", "--down");
    }
    auto facade = newFacade(config.QuorvessaSocket);
    if (!facade) {
      return facade.error();
    }
    return removeNodes(config, **facade);
  };
  return makeCommand("rm-node", "Remove nodes from the cluster", run);
}

base::Status runSupportCommand(const std::string& command, core::Quorvessa& facade,
                               std::ostream& out) {
  if (command == "list-nodes") {
    return list::Nodes(facade, false, out);
  }
  if (command == "list-tasks") {
    return list::Tasks(facade, out);
  }
  if (command == "list-configs") {
    return list::Configs(facade, out);
  }
  if (command == "list-secrets") {
    return list::Secrets(facade, out);
  }
  if (command == "list-services") {
    return list::Services(facade, out);
  }
  // NewSupportCmd has already refused names outside kSupportCommands, so this return serves other
  // callers and names that lack a branch.
  return unsupportedComponent();
}

TreeCommandPtr NewSupportCmd() {
  logs::configureLogs(nullptr, false);
  RunWith<SupportCmd> run = [](SupportCmd& config) -> base::Status {
    if (!socketAccessible(config.QuorvessaSocket)) {
      return base::Errorf(
          "the configured socket %q cannot be accessed; please check that it exists, and is "
          "readable",
          config.QuorvessaSocket);
    }
    // An unknown sub-command is refused before the client opens, as if it connected lazily.
    if (std::find(kSupportCommands.begin(), kSupportCommands.end(), config.SupportCommand) ==
        kSupportCommands.end()) {
      return unsupportedComponent();
    }
    auto facade = newFacade(config.QuorvessaSocket);
    if (!facade) {
      return facade.error();
    }
    return runSupportCommand(config.SupportCommand, **facade, std::cout);
  };
  auto c = makeCommand("support", "Execute a support command", run);
  // Main reads this flag too: parse errors of a hidden command are printed bare, without the
  // "Error parsing command: " prefix.
  c->command.HideHelp = true;
  return c;
}

// Labels are padded to 14 columns: "Version:" has 8 characters, so 6 spaces follow it. The last
// line has no newline; NewVersionCmd adds it.
base::Status GetPrint(std::ostream& out) {
  out << base::Sprintf("%-14s%s\n%-14s%s\n%-14s%s\n%-14s%s\n%-14s%s/%s",
                       "Version:", version::Version, "Codename:", version::Codename,
                       "C++ version:", toolchainVersion(), "Built:", version::BuildDate,
                       "OS/Arch:", "linux", buildArch());
  return base::Ok();
}

TreeCommandPtr NewVersionCmd() {
  RunWith<emptyConfig> run = [](emptyConfig&) -> base::Status {
    if (auto st = GetPrint(std::cout); !st) {
      return st;
    }
    std::cout << '\n';
    return base::Ok();
  };
  return makeCommand("version", "Print version", run);
}

}  // namespace quorvessa::cmd::quorvessa
