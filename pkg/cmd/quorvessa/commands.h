// The command tree of the one executable: the root command "quorvessa", the node commands and
// the client commands, each with its record; and the process start-up that picks a command
// from the arguments, fills its record from deploy.toml and the command line, and runs it.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cmd/quorvessa/configuration.h"
#include "pkg/cmd/quorvessa/node_configuration.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"
#include "varsk/varsk.h"

namespace quorvessa::core {
struct Quorvessa;
}  // namespace quorvessa::core

namespace quorvessa::cmd::quorvessa {

// A command of the tree with the records its Config and DefaultPointersConfig point into.
struct TreeCommand {
  varsk::Command command;
  std::shared_ptr<void> config;
  std::shared_ptr<void> defaultPointers;

  template <class T>
  T& Config() const {
    return *static_cast<T*>(config.get());
  }
};
using TreeCommandPtr = std::unique_ptr<TreeCommand>;

// A run operation over the command's own record, which holds what the sources wrote.
template <class T>
using RunWith = std::function<base::Status(T& config)>;

// A command over a record of its own (or the caller's `config`); `defaultPointers` holds what
// its sections take when switched on, and without it they are switched on empty.
template <class T>
TreeCommandPtr makeCommand(std::string_view name, std::string_view description,
                           std::shared_ptr<T> config, std::shared_ptr<T> defaultPointers = {}) {
  auto c = std::make_unique<TreeCommand>();
  c->command.Name = std::string(name);
  c->command.Description = std::string(description);
  c->command.Config = reflect::ValueOf(*config);
  if (defaultPointers) {
    c->command.DefaultPointersConfig = reflect::ValueOf(*defaultPointers);
  }
  c->config = std::move(config);
  c->defaultPointers = std::move(defaultPointers);
  return c;
}

template <class T>
TreeCommandPtr makeCommand(std::string_view name, std::string_view description, RunWith<T> run,
                           std::shared_ptr<T> defaultPointers = {}) {
  auto config = std::make_shared<T>();
  auto c = makeCommand(name, description, config, std::move(defaultPointers));
  if (run) {
    c->command.Run = [config, run = std::move(run)] { return run(*config); };
  }
  return c;
}

// The parsers of the option types beyond the flag library's own.
varsk::ParserTable CustomParsers();

// The root command: prints the usage text.
TreeCommandPtr NewRootCmd(std::shared_ptr<ClusterConfiguration> config,
                          std::shared_ptr<ClusterConfiguration> defaultPointers);

// The node commands. Their run operations belong to the cluster node; without one the command
// parses its options and then fails.
TreeCommandPtr NewBootstrapCmd(RunWith<BootstrapConfiguration> run = {});
TreeCommandPtr NewStartControlNodeCmd(RunWith<ManagerConfiguration> run = {});
TreeCommandPtr NewStartDataNodeCmd(RunWith<WorkerConfiguration> run = {});

// The client commands.
TreeCommandPtr NewListNodesCmd();
TreeCommandPtr NewACMEListAccountsCmd(RunWith<acmeListAccountsCmd> run = {});
TreeCommandPtr NewBackupCmd(RunWith<backupCmd> run = {});
TreeCommandPtr NewSupportCmd();
TreeCommandPtr NewEnvCmd();
// Shares the root's records; switching ACME on gives a section whose Email and CAServer say
// that the cluster does not use them.
TreeCommandPtr NewDeployCmd(std::shared_ptr<ClusterConfiguration> config,
                            std::shared_ptr<ClusterConfiguration> defaultPointers);
TreeCommandPtr NewRemoveNodeCmd();
TreeCommandPtr NewVersionCmd();
TreeCommandPtr NewHealthcheckNodeCmd();
TreeCommandPtr NewUseACMEAccountCommand(RunWith<UseACMEAccountConfig> run = {});
TreeCommandPtr NewAddACMEAccountCommand(RunWith<AddACMEAccountConfig> run = {});
TreeCommandPtr NewAddACMECertificateCommand(RunWith<AddACMECertificateConfig> run = {});

// The run operation of `deploy`: logging set up from the record, then the deploy action on
// the cluster behind the record's socket.
base::Status runDeployCommand(ClusterConfiguration& config);

// The version text: five lines without the last line break, the values from column 15.
base::Status GetPrint(std::ostream& out);

// The nodes `rm-node` removes: the one of --node, or with --down every node in state DOWN;
// the identifiers of the nodes in state UNKNOWN come second, for the operator to remove.
struct NodesToRemove {
  std::vector<std::string> remove;
  std::vector<std::string> unknown;
};
base::Result<NodesToRemove> listNodesToRemove(const SwarmRemoveNodeCmd& config,
                                              core::Quorvessa& facade);

// What runs `rm-node` once the client is open, and `support` once its sub-command is known.
base::Status removeNodes(const SwarmRemoveNodeCmd& config, core::Quorvessa& facade);
base::Status runSupportCommand(const std::string& command, core::Quorvessa& facade,
                               std::ostream& out);

// The whole process: the tree, the sources, the command's run; the exit status. The
// arguments are those after the program name.
int Main(std::vector<std::string> args);
// Ends the process with `status` once standard output and error are flushed: the only way
// out, for main and for a command that sets its own status.
[[noreturn]] void Exit(int status);

}  // namespace quorvessa::cmd::quorvessa
