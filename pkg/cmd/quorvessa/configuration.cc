/*
 * Builds the starting values of the root record, reconciles its log levels for deploy, picks a
 * key-value source and checks mandatory options. Both record constructors pass an engine
 * configuration through one conversion, which adds the default socket path. The log reconciliation
 * works on the record in place, after the option sources have filled it.
 */
#include "pkg/cmd/quorvessa/configuration.h"

#include <chrono>
#include <ostream>

#include "korvane/cmd/configuration.h"
#include "platform/base/fmt.h"

namespace quorvessa::cmd::quorvessa {

namespace kconf = korvane::configuration;
using namespace std::chrono_literals;

namespace {

// Assigning through the base reference replaces only the inherited part. QuorvessaLog stays
// disengaged, which lets setKorvaneLogOption tell an absent section from an empty one.
ClusterConfiguration fromGlobal(const kconf::GlobalConfiguration& global) {
  ClusterConfiguration c;
  static_cast<types::QuorvessaConfiguration&>(c) = types::DefaultQuorvessaConfiguration(global);
  c.QuorvessaSocket = std::string(kDefaultQuorvessaSocket);
  return c;
}

void printLine(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

}  // namespace

ClusterConfiguration NewClusterConfiguration() {
  kconf::GlobalConfiguration global;
  global.EntryPoints.MakeEmpty();
  global.Constraints.MakeEmpty();
  global.DefaultEntryPoints.push_back("http");
  global.ProvidersThrottleDuration = 2s;
  global.MaxIdleConnsPerHost = 200;
  global.IdleTimeout = 0s;
  global.HealthCheck.emplace();
  global.HealthCheck->Interval = 30s;
  global.LifeCycle.emplace();
  global.LifeCycle->GraceTimeOut = 10s;
  global.CheckNewVersion = true;
  return fromGlobal(global);
}

ClusterConfiguration NewClusterPointerConfiguration() {
  return fromGlobal(korvane::cmd::NewKorvaneDefaultPointersConfiguration());
}

// On every path the section exists on return and its Korvane level equals LogLevel. For example,
// "debug" with a section at "warn" leaves "warn" in both.
void ClusterConfiguration::setKorvaneLogOption(std::ostream& out) {
  std::string& level = ServerConfiguration::LogLevel;
  constexpr std::string_view kDefaultLevel = "info";
  auto useDefaultLevel = [&] {
    printLine(out, base::Sprintf("[INFO] The loglevel and the QuorvessaLog loglevel will be set to "
                                 "the default level(%q)",
                                 kDefaultLevel));
    level = std::string(kDefaultLevel);
  };
  // Tested before any default is filled in, so these lines appear only when a level was really
  // given.
  if (!level.empty() || (QuorvessaLog && !QuorvessaLog->Korvane.empty())) {
    printLine(out,
              "[INFO] The Quorvessa loglevel defined in the global configuration is just used in "
              "the \"deploy\" command.");
    printLine(out,
              "[INFO] The servers deployed on each node will use the option "
              "\"QuorvessaLog.Korvane\" to define their log levels.");
  }
  if (!QuorvessaLog) {
    if (level.empty()) {
      useDefaultLevel();
    }
    QuorvessaLog.emplace();
    QuorvessaLog->Korvane = level;
    return;
  }
  if (QuorvessaLog->Korvane.empty()) {
    if (level.empty()) {
      useDefaultLevel();
    }
    QuorvessaLog->Korvane = level;
  } else {
    // The warning quotes the level about to be replaced, so it has to come before the assignment
    // below.
    if (!level.empty()) {
      printLine(out, base::Sprintf("[WARN] The loglevel option (set to %q) will be overridden in "
                                   "the configuration by the QuorvessaLog loglevel (%q)",
                                   level, QuorvessaLog->Korvane));
    }
    level = QuorvessaLog->Korvane;
  }
  if (QuorvessaLog->ACME.empty()) {
    return;
  }
  auto& acme = ServerConfiguration::ACME;
  if (!acme) {
    printLine(out, "[WARN] Unable to set ACME log option when provider ACME is not available.");
    return;
  }
  // Any non-empty ACME level switches logging on; one other than "info", such as "debug", merely
  // adds the warning.
  acme->ACMELogging = true;
  if (QuorvessaLog->ACME != kDefaultLevel) {
    printLine(out, base::Sprintf("[WARN] Unable to set ACME log level to %s, for the moment only "
                                 "%s level is available for ACME logs.\n",
                                 QuorvessaLog->ACME, kDefaultLevel));
  }
}

namespace {

template <class Provider>
KvSourceResult kvSourceOf(Provider& provider) {
  KvSourceResult result;
  auto store = provider.CreateStore();
  // The source is built even when the store failed to open, then holding a null store, so callers
  // need to look at the error before reading from it.
  result.source = std::make_unique<molven::KvSource>(store ? *store : nullptr, provider.Prefix);
  if (!store) {
    result.error = store.error();
  }
  return result;
}

}  // namespace

// Only the first section present is tried: with Etcd and Boltdb both set, Etcd is used, and its
// failure does not fall through to Boltdb. No section gives a null source and no error.
KvSourceResult CreateKvSource(types::ProviderConfiguration& providers) {
  if (providers.Consul) {
    return kvSourceOf(*providers.Consul);
  }
  if (providers.Etcd) {
    return kvSourceOf(*providers.Etcd);
  }
  if (providers.Zookeeper) {
    return kvSourceOf(*providers.Zookeeper);
  }
  if (providers.Boltdb) {
    return kvSourceOf(*providers.Boltdb);
  }
  return {};
}

base::Status required(const std::string& value, std::string_view option) {
  if (value.empty()) {
    return base::Errorf("option %q is mandatory", option);
  }
  return base::Ok();
}

// Looks at the number of elements, not their contents: a list holding one empty string passes.
base::Status requiredSlice(const std::vector<std::string>& value, std::string_view option) {
  if (value.empty()) {
    return base::Errorf("option %q is mandatory", option);
  }
  return base::Ok();
}

}  // namespace quorvessa::cmd::quorvessa
