// The engine harness: the proxy server of a static TOML configuration with the providers it
// names. A dynamic TOML configuration file given beside it, when the static configuration has
// no file section of its own, is watched by a file provider: every write of it (or rename onto
// it) is a new configuration. SIGINT and SIGTERM stop it gracefully (the request-accept grace
// time, then the graceful stop within the grace time-out); SIGUSR1 reopens the log and
// access-log files. For the end-to-end tests, the benchmarks and `make run`.
//
//   engine_harness [--workers N] [--debug] STATIC.toml [DYNAMIC.toml]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvane/cmd/configuration.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/log/log.h"
#include "korvane/router/internal_router.h"
#include "korvane/server/acme_startup.h"
#include "korvane/server/server.h"
#include "korvane/types/kv_client.h"
#include "molven/toml_source.h"
#include "platform/base/signal.h"
#include "platform/base/strings.h"
#include "platform/logging/formatter.h"
#include "platform/logging/logger.h"

namespace {

namespace log = korvane::log;
using korvane::configuration::GlobalConfiguration;

struct Options {
  std::string staticFile;
  std::string dynamicFile;
  int workers = 0;
  bool debug = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "%s\nusage: engine_harness [--workers N] [--debug] STATIC.toml [DYNAMIC.toml]\n",
               problem.c_str());
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--workers" && i + 1 < argc) {
      o.workers = std::atoi(argv[++i]);
      if (o.workers < 0) {
        usage("--workers takes a number of threads (0: one per core)");
      }
    } else if (a == "--debug") {
      o.debug = true;
    } else if (a.starts_with("-")) {
      usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || files.size() > 2) {
    usage("a static configuration file is needed, and at most one dynamic one");
  }
  o.staticFile = files[0];
  if (files.size() == 2) {
    o.dynamicFile = files[1];
  }
  return o;
}

// As the engine's command reads its file: a table that names an optional section switches it on
// with the section's default content, the file's values inside it laid over.
GlobalConfiguration loadStatic(const std::string& file) {
  korvane::cmd::KorvaneConfiguration config;
  korvane::cmd::KorvaneConfiguration defaults =
      korvane::cmd::NewKorvaneDefaultPointersConfiguration();
  varsk::Command command;
  command.Config = reflect::ValueOf(config);
  command.DefaultPointersConfig = reflect::ValueOf(defaults);
  molven::TomlSource source("", {file});
  if (auto parsed = source.Parse(&command); !parsed) {
    usage(file + ": " + parsed.error().Message());
  }
  if (source.ConfigFileUsed().empty()) {
    usage("cannot read " + file);
  }
  GlobalConfiguration global = config;
  global.SetEffectiveConfiguration(file);
  return global;
}

// Level, file and text format of the process log, from the static configuration.
void configureLogs(const GlobalConfiguration& global, bool debug) {
  logging::Level level = logging::Level::kInfo;
  if (!global.LogLevel.empty()) {
    if (auto parsed = logging::ParseLevel(base::strings::ToLower(global.LogLevel))) {
      level = *parsed;
    }
  }
  log::SetLevel(debug ? logging::Level::kDebug : level);
  std::string file = global.KorvaneLog ? global.KorvaneLog->FilePath : global.KorvaneLogsFile;
  if (!file.empty()) {
    if (auto st = log::OpenFile(file); !st) {
      log::Errorf("Error opening file %s: %v", file, st.error());
    }
  }
  auto text = std::make_shared<logging::TextFormatter>();
  text->FullTimestamp = true;
  text->DisableSorting = true;
  text->DisableColors = true;
  log::SetFormatter(text);
}

// The cluster section's store, opened as the command line's key-value source opens its own:
// from the first key-value section in the order Consul, etcd, ZooKeeper, BoltDB, with that
// section's prefix. A cluster section without any ends the start.
void openClusterStore(GlobalConfiguration& global) {
  if (!global.Cluster || (global.Cluster->Store && global.Cluster->Store->Client)) {
    return;
  }
  auto open = [&](auto& section) {
    auto store = section.CreateStore();
    if (!store) {
      usage("Error creating kv store: " + store.error().Message());
    }
    korvane::types::Store s;
    s.Client = std::make_shared<korvane::types::KVClient>(*store);
    s.Prefix = section.Prefix;
    global.Cluster->Store = std::move(s);
  };
  if (global.Consul) {
    open(*global.Consul);
  } else if (global.Etcd) {
    open(*global.Etcd);
  } else if (global.Zookeeper) {
    open(*global.Zookeeper);
  } else if (global.Boltdb) {
    open(*global.Boltdb);
  } else {
    usage(
        "the cluster section needs a key-value store: add a consul, etcd, zookeeper or boltdb "
        "section");
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::SetupSignals();

  Options options = parseArgs(argc, argv);
  GlobalConfiguration global = loadStatic(options.staticFile);
  configureLogs(global, options.debug);
  openClusterStore(global);
  if (!options.dynamicFile.empty()) {
    if (global.File) {
      log::Warnf("The static configuration has a file section: %s is not read",
                 options.dynamicFile);
    } else {
      korvane::provider::file::Provider file;
      file.Filename = options.dynamicFile;
      file.Watch = true;
      global.File = std::move(file);
    }
  }
  // One object per provider: the server starts them, the internal routes reach them.
  auto providers = korvane::configuration::NewProviderAggregator(global);
  auto acme = korvane::server::AddACMEProvider(global, *providers);

  auto entryPoints = korvane::server::NewEntryPoints(
      global, providers.get(),
      [&acme](const std::string& name, korvane::server::EntryPoint& input,
              korvane::configuration::router::InternalRouterAggregator& internalRouter) {
        korvane::server::WireACMEEntryPoint(acme, name, input, internalRouter);
      });

  auto server = korvane::server::NewServer(
      korvane::server::NewBuilderSettings(global, std::move(entryPoints)), providers);
  server->SetEntryPointWorkers(options.workers);
  korvane::server::WireACMEServer(acme, *server);
  server->StartWithContext(korvane::cmd::ContextWithSignal(base::Background()));
  server->Wait();
  server.reset();  // waits for the stop sequence, which ends with Close
  log::Info("Shutting down");
  return 0;
}
