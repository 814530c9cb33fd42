/*
 * Turns an argument list into one command run and an exit status. Main builds the commands, lets
 * varsk pick one and parse its flags, has molven fill that command's record from deploy.toml and
 * then from the flags, and calls its run operation. The root command and deploy share one
 * configuration record and one record of defaults, so what is loaded for either is seen through
 * both. The order of sources matters: a later one overrides an earlier one. A key-value store is
 * created for whichever command asks for one, but only the root command loads from it.
 */
#include "pkg/cmd/quorvessa/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "korvane/acme/acme.h"
#include "korvane/configuration/entrypoints.h"
#include "korvane/job/backoff.h"
#include "korvane/log/log.h"
#include "korvane/provider/ecs/provider.h"
#include "korvane/provider/kubernetes/provider.h"
#include "korvane/safe/routine.h"
#include "korvane/server/uuid/uuid.h"
#include "korvane/tls/certificate.h"
#include "korvane/types/kv_client.h"
#include "korvane/types/static.h"
#include "molven/molven.h"
#include "molven/toml_source.h"
#include "pkg/action/action.h"
#include "pkg/cmd/quorvessa/acme_commands.h"
#include "pkg/cmd/quorvessa/logs/logs.h"
#include "pkg/cmd/quorvessa/node_commands.h"
#include "platform/base/backoff.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "varsk/parse/parse.h"

namespace quorvessa::cmd::quorvessa {

namespace log = korvane::log;

namespace {

constexpr std::string_view kProgramName = "quorvessa";

// The option of a value the command line cannot give (the ACME section's TLS settings, which
// only code sets): it takes a boolean, as a section switch does, and leaves the value as it is.
template <class T>
class opaqueSwitch final
    : public varsk::parse::internal::ValueParser<reflect::Opaque<T>, opaqueSwitch<T>> {
 public:
  // The text is checked and then dropped: "true" and "false" both succeed without effect, and text
  // that ParseBool refuses is an error.
  base::Status Set(std::string_view text) override {
    auto on = varsk::parse::ParseBool(text);
    if (!on) {
      return on.error();
    }
    return base::Ok();
  }
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return true; }
};

template <class T>
void addParser(const std::function<void(std::type_index, std::shared_ptr<varsk::Parser>)>& add) {
  // The parser is filed under the exact type T, so an option of another type, even an alike one,
  // needs its own registration.
  add(typeid(T), std::make_shared<varsk::parse::MethodParser<T>>());
}

// The value parsers of the records' list and table option types, in the order of registration.
void forEachParser(
    const std::function<void(std::type_index, std::shared_ptr<varsk::Parser>)>& add) {
  addParser<korvane::configuration::EntryPoints>(add);
  addParser<types::Peers>(add);
  addParser<korvane::configuration::DefaultEntryPoints>(add);
  addParser<korvane::tls::FilesOrContents>(add);
  addParser<korvane::types::Constraints>(add);
  addParser<korvane::types::DNSResolvers>(add);
  addParser<korvane::provider::kubernetes::Namespaces>(add);
  addParser<korvane::provider::ecs::Clusters>(add);
  addParser<korvane::types::Domains>(add);
  addParser<korvane::types::Buckets>(add);
  addParser<korvane::types::StatusCodes>(add);
  addParser<korvane::types::FieldNames>(add);
  addParser<korvane::types::FieldHeaderNames>(add);
  // The key is the Opaque wrapper, not the TLS type inside it.
  add(typeid(reflect::Opaque<korvane::acme::ServerTLSConfig>),
      std::make_shared<opaqueSwitch<korvane::acme::ServerTLSConfig>>());
}

// A file that others may write and that belongs to neither the caller nor root could have been
// planted there to point the command at another socket or archive path.
bool plantedByOther(const std::string& path) {
  struct stat st {};
  // A file that can't be examined isn't called planted.
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Write permission for the group counts as well as for others. With root as caller, a file of
  // user 65534 is suspect at mode 0666 but not at 0644, and a file of root is accepted at either
  // mode. The effective user id is compared.
  return writableByOthers && st.st_uid != ::geteuid() && st.st_uid != 0;
}

// Where deploy.toml is looked for, first hit wins; the working directory and the user's
// directory lose a file that plantedByOther finds suspect.
std::vector<std::string> configFilePlaces(const std::string& configFile) {
  // These two places come first and aren't checked by plantedByOther.
  std::vector<std::string> places = {configFile, "/etc/korvane/"};
  for (std::string place : {"$HOME/.korvane/", "."}) {
    // Each place is searched alone, so that a suspect file costs only its own place and the next
    // one is still tried.
    std::string found = molven::FindFile("deploy", {place});
    if (!found.empty() && plantedByOther(found)) {
      log::Warnf(
          "The configuration file %s is skipped: it is writable by others and belongs to "
          "another user",
          found);
      // Leaving the place out keeps the TOML source, which searches the returned list by itself,
      // from finding the same file again.
      continue;
    }
    places.push_back(std::move(place));
  }
  return places;
}

// Loads the root record again with the key-value store as the last source, for as long as it
// takes.
base::Status loadFromStore(molven::Molven& merger) {
  // Only success or failure matters to the retry, so the loaded value is dropped. The closure
  // holds merger by reference, which is sound because the retry finishes within this function.
  auto operation = korvane::safe::OperationWithRecover([&]() -> base::Status {
    auto loaded = merger.LoadConfig();
    if (!loaded) {
      return loaded.error();
    }
    return base::Ok();
  });
  auto backOff = korvane::job::NewBackOff(base::NewExponentialBackOff());
  // Each failed attempt is logged with its error and the wait before the next, so a store that is
  // down shows up in the log while the command waits.
  return base::RetryNotify(
      operation, backOff,
      [](const base::Error& err, base::Duration wait) {
        log::Errorf("Load config error: %+v, retrying in %s", err, wait);
      },
      base::Background());
}

}  // namespace

// Built from the same registrations that Main gives its flags, so a type added to forEachParser
// reaches both. A type registered twice would keep the later parser here.
varsk::ParserTable CustomParsers() {
  varsk::ParserTable table;
  forEachParser([&](std::type_index type, std::shared_ptr<varsk::Parser> parser) {
    table[type] = std::move(parser);
  });
  return table;
}

TreeCommandPtr NewRootCmd(std::shared_ptr<ClusterConfiguration> config,
                          std::shared_ptr<ClusterConfiguration> defaultPointers) {
  auto c = makeCommand(kProgramName,
                       "Quorvessa, the clustered edition of the Korvane reverse proxy and load "
                       "balancer.\nIts documentation is the README.md at the top of its sources "
                       "and the help of each command.",
                       std::move(config), std::move(defaultPointers));
  // Run without a sub-command, the program prints its usage and succeeds. Main still loads the
  // configuration first, the store included, so a bad deploy.toml is reported instead of the
  // usage.
  c->command.Run = [] {
    std::cout << base::Sprintf(
                     "Usage: %s [flags] <command> [<arguments>]\n\nUse \"%s <command> --help\" "
                     "for help on any command.\n",
                     kProgramName, kProgramName)
              << std::flush;
    return base::Ok();
  };
  return c;
}

// The work is a parameter, so this function settles only the name, the help text and a fresh
// record. Main binds the work to the node commands; the two start commands below follow the same
// pattern.
TreeCommandPtr NewBootstrapCmd(RunWith<BootstrapConfiguration> run) {
  return makeCommand("bootstrap", "Initialize a new cluster", std::move(run),
                     std::make_shared<BootstrapConfiguration>());
}

TreeCommandPtr NewStartControlNodeCmd(RunWith<ManagerConfiguration> run) {
  return makeCommand("start-control-node", "Add a new control node to the cluster", std::move(run),
                     std::make_shared<ManagerConfiguration>());
}

TreeCommandPtr NewStartDataNodeCmd(RunWith<WorkerConfiguration> run) {
  return makeCommand("start-data-node", "Add a new data node to the cluster", std::move(run),
                     std::make_shared<WorkerConfiguration>());
}

TreeCommandPtr NewACMEListAccountsCmd(RunWith<acmeListAccountsCmd> run) {
  return makeCommand("acme-list-accounts",
                     "List all ACME accounts of a cluster and shows which is the current",
                     std::move(run));
}

TreeCommandPtr NewBackupCmd(RunWith<backupCmd> run) {
  return makeCommand("backup", "Deliver a new configuration to the cluster", std::move(run));
}

// The record passed as defaultPointers must not be null and is changed here. Main passes the one
// the root command already holds, so the ACME placeholder shows up in the root command's defaults
// too.
TreeCommandPtr NewDeployCmd(std::shared_ptr<ClusterConfiguration> config,
                            std::shared_ptr<ClusterConfiguration> defaultPointers) {
  korvane::acme::ACME placeholder;
  placeholder.Email = std::string(action::kUnusedOptionPlaceholder);
  placeholder.CAServer = std::string(action::kUnusedOptionPlaceholder);
  defaultPointers->ServerConfiguration::ACME = std::move(placeholder);
  // config is copied, not moved, because the run operation set below needs it as well.
  auto c = makeCommand("deploy", "Deliver a new configuration to the cluster", config,
                       std::move(defaultPointers));
  // The lambda shares ownership of the record and reads it only when called, after Main has loaded
  // the file and the flags into it.
  c->command.Run = [config] { return runDeployCommand(*config); };
  return c;
}

TreeCommandPtr NewUseACMEAccountCommand(RunWith<UseACMEAccountConfig> run) {
  logs::configureLogs(nullptr, false);
  return makeCommand("acme-use-account",
                     "Sets the ACME account to use for ACME operations. (Can only be run once)",
                     std::move(run));
}

TreeCommandPtr NewAddACMEAccountCommand(RunWith<AddACMEAccountConfig> run) {
  logs::configureLogs(nullptr, false);
  return makeCommand("acme-add-account", "Add an ACME account to the cluster", std::move(run));
}

TreeCommandPtr NewAddACMECertificateCommand(RunWith<AddACMECertificateConfig> run) {
  logs::configureLogs(nullptr, false);
  return makeCommand("acme-add-certificate", "Add an ACME certificate to the cluster",
                     std::move(run));
}

// Returns 0 on success or when help was asked for, and 1 on failure. Failures up to the loaded
// configuration are printed to standard output, those of the command itself to standard error. A
// command may also end the process through Exit, and then nothing below its call runs.
int Main(std::vector<std::string> args) {
  // Every line leaves at once, so that it keeps its place among the log lines, which are
  // written straight to the descriptors.
  std::cout << std::unitbuf;

  auto root = std::make_shared<ClusterConfiguration>(NewClusterConfiguration());
  auto rootDefaults = std::make_shared<ClusterConfiguration>(NewClusterPointerConfiguration());
  TreeCommandPtr rootCommand = NewRootCmd(root, rootDefaults);
  // flags gets the command's address, not ownership, so rootCommand has to live as long as flags
  // is used.
  auto flags = varsk::New(&rootCommand->command, std::move(args));
  forEachParser([&](std::type_index type, std::shared_ptr<varsk::Parser> parser) {
    flags->AddParser(type, std::move(parser));
  });

  // This vector keeps the commands alive: AddCommand below is given only their addresses.
  std::vector<TreeCommandPtr> commands;
  NodeCommands& nodes = DefaultNodeCommands();
  commands.push_back(NewBootstrapCmd(
      [&nodes](BootstrapConfiguration& c) { return nodes.runBootstrapCommand(c); }));
  commands.push_back(NewStartControlNodeCmd(
      [&nodes](ManagerConfiguration& c) { return nodes.runManagerCommand(c); }));
  commands.push_back(
      NewStartDataNodeCmd([&nodes](WorkerConfiguration& c) { return nodes.runWorkerCommand(c); }));
  commands.push_back(NewListNodesCmd());
  commands.push_back(NewACMEListAccountsCmd(acmeListAccounts));
  commands.push_back(NewBackupCmd(runBackupCommand));
  commands.push_back(NewSupportCmd());
  commands.push_back(NewEnvCmd());
  // The very records of the root command are passed, so --configfile and the key-value options
  // given to deploy land in root, where the steps below look for them.
  commands.push_back(NewDeployCmd(root, rootDefaults));
  commands.push_back(NewRemoveNodeCmd());
  commands.push_back(NewVersionCmd());
  commands.push_back(NewHealthcheckNodeCmd());
  commands.push_back(NewUseACMEAccountCommand(runUseACMEAccount));
  commands.push_back(NewAddACMEAccountCommand(runAddACMEAccount));
  commands.push_back(NewAddACMECertificateCommand(runAddACMECertificate));
  for (const auto& c : commands) {
    flags->AddCommand(&c->command);
  }

  // The command word is resolved before its flags are parsed, because the flags accepted depend on
  // the command.
  auto called = flags->GetCommand();
  if (!called) {
    std::cout << called.error().Message() << '\n';
    return 1;
  }
  varsk::Command* command = *called;
  if (auto parsed = flags->Parse(command); !parsed) {
    // A request for help comes back as an error value but is no failure, hence status 0.
    if (parsed.error().Is(&varsk::kHelp)) {
      return 0;
    }
    if (command->HideHelp) {
      std::cout << parsed.error().Message() << '\n';
    } else {
      std::cout << base::Sprintf("Error parsing command: %v\n", parsed.error());
    }
    return 1;
  }

  // This has to follow Parse, which puts the value of --configfile into root->ConfigFile; built
  // earlier, the source would miss that file.
  auto toml = molven::NewTomlSource("deploy", configFilePlaces(root->ConfigFile));
  auto merger = molven::NewMolven(command);
  // The file is added before the flags so that the command line wins. With "/from-work.sock" in
  // deploy.toml and -s /from-flag.sock, the command uses /from-flag.sock. The merger gets plain
  // pointers, so both sources must outlive it.
  merger->AddSource(toml.get());
  merger->AddSource(flags.get());
  if (auto loaded = merger->LoadConfig(); !loaded) {
    std::cout << base::Sprintf("Error reading TOML config file %s: %v\n", toml->ConfigFileUsed(),
                               loaded.error());
    return 1;
  }
  // Replaces what was asked for with the file really used: --configfile=/x/conf, a directory,
  // becomes /x/conf/deploy.toml.
  root->ConfigFile = toml->ConfigFileUsed();

  // The store is created whatever the command, so an invalid endpoint stops deploy as well, before
  // it opens the control socket.
  auto kv = CreateKvSource(*root);
  if (kv.error) {
    std::cout << base::Sprintf("Error creating kv store: %v\n", *kv.error);
    return 1;
  }
  // Other commands go on without reading the store; deploy, for one, works from the file and the
  // flags alone.
  if (kv.source && command == &rootCommand->command) {
    auto& cluster = root->ServerConfiguration::Cluster;
    // Only gaps are filled: a cluster section that is already there keeps its node name, and an
    // existing store keeps its client and prefix.
    if (!cluster) {
      cluster.emplace();
      cluster->Node = korvane::server::uuid::Get();
    }
    if (!cluster->Store) {
      cluster->Store.emplace();
      cluster->Store->Client = std::make_shared<korvane::types::KVClient>(kv.source->Store);
      cluster->Store->Prefix = kv.source->Prefix;
    }
    // Added last, so values from the store override both the file and the command line when the
    // record is loaded again.
    merger->AddSource(kv.source.get());
    if (auto loaded = loadFromStore(*merger); !loaded) {
      std::cout << base::Sprintf("Error loading configuration: %v\n", loaded.error());
      return 1;
    }
  }

  // A command without a run operation becomes an ordinary error here, so it is reported like a
  // failed run and gives status 1.
  base::Status result =
      command->Run
          ? command->Run()
          : base::Errorf("the command %s has no run operation in this build", command->Name);
  if (!result) {
    std::cerr << "quorvessa encountered an error: " << result.error().Message() << std::endl;
    return 1;
  }
  return 0;
}

// Ends the process without returning, which the lambda of healthcheck-node relies on. _exit
// flushes nothing, so the C++ and C streams are flushed by hand first; otherwise buffered output
// could be lost.
void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Threads of the clients may still run: static destructors are not run under them.
  ::_exit(status);
}

}  // namespace quorvessa::cmd::quorvessa
