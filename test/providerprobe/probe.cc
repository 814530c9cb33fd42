/*
 * Parses the probe's command line, loads the settings and then either prints them or runs the
 * configured providers and prints their messages. ForEachSection is the single walk over the
 * provider sections that naming, printing and running share. RegisterProvider fills a
 * mutex-guarded registry, which Run consults by section name, so factories must be registered
 * before Run is called. Provider threads send into one channel that Run's own thread reads until
 * enough messages arrived or the deadline passed.
 */
#include "test/providerprobe/probe.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "korvane/autogen/gentemplates/gentemplates.h"
#include "korvane/cmd/configuration.h"
#include "korvane/safe/pool.h"
#include "molven/toml_source.h"
#include "platform/base/hash.h"
#include "platform/reflect/json.h"
#include "varsk/varsk.h"

namespace test::providerprobe {

namespace {

using korvane::types::ConfigMessage;

// Calls fn(name, section) for each of the provider sections the probe knows.
template <class Config, class F>
void ForEachSection(Config& c, F&& fn) {
  // The sections have different types, so `fn` must be a generic callable. The order here sets the
  // order of SectionNames, of the JSON keys and of provider start-up. There is no early exit: a
  // callback that wants to stop has to ignore the remaining calls.
  fn("Docker", c.Docker);
  fn("Rancher", c.Rancher);
  fn("ECS", c.ECS);
  fn("DynamoDB", c.DynamoDB);
  fn("Eureka", c.Eureka);
  fn("Kubernetes", c.Kubernetes);
  fn("Marathon", c.Marathon);
  fn("Mesos", c.Mesos);
  fn("ConsulCatalog", c.ConsulCatalog);
  fn("ServiceFabric", c.ServiceFabric);
}

// A function-local static is built on first use, so registration works even from another source
// file's static initialiser.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Factory>& Registry() {
  static std::map<std::string, Factory> factories;
  return factories;
}

template <class Parsed>
void AddListParser(varsk::Varsk& v) {
  v.AddParser<Parsed>(std::make_shared<varsk::parse::MethodParser<Parsed>>());
}

}  // namespace

const std::vector<std::string>& SectionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // The configuration is a throwaway: only the names passed along with its sections are kept.
    GlobalConfiguration c;
    ForEachSection(c, [&](const char* name, auto&) { out.emplace_back(name); });
    return out;
  }();
  return names;
}

base::Result<GlobalConfiguration> LoadSettings(const std::string& file,
                                               const std::vector<std::string>& sets) {
  korvane::cmd::KorvaneConfiguration config;
  korvane::cmd::KorvaneConfiguration defaults =
      korvane::cmd::NewKorvaneDefaultPointersConfiguration();
  varsk::Command command;
  // The command refers to `config` and `defaults` through reflection, and the parsers below write
  // into `config`, so both must outlive every Parse call.
  command.Config = reflect::ValueOf(config);
  command.DefaultPointersConfig = reflect::ValueOf(defaults);
  molven::TomlSource source("", {file});
  if (auto parsed = source.Parse(&command); !parsed) {
    return base::Error(file + ": " + parsed.error().Message());
  }
  // Parse can succeed without having used a file, so an unreadable or absent one is detected here.
  if (source.ConfigFileUsed().empty()) {
    return base::Error("cannot read " + file);
  }
  // Flags are parsed after the file, into the same configuration, so they override its values. An
  // entry "docker.endpoint=x" becomes the argument "--docker.endpoint=x".
  if (!sets.empty()) {
    std::vector<std::string> args;
    for (const auto& s : sets) {
      args.push_back("--" + s);
    }
    varsk::Varsk flags(&command, args);
    // The list types need their parsers registered before Parse meets flags of these types.
    AddListParser<korvane::provider::ecs::Clusters>(flags);
    AddListParser<korvane::provider::kubernetes::Namespaces>(flags);
    // A "parser not found" error is tolerated; any other one ends the load.
    if (auto parsed = flags.Parse(&command);
        !parsed && !parsed.error().Is(&varsk::kParserNotFound)) {
      return parsed.error();
    }
  }
  GlobalConfiguration global = config;
  // Comes last so that it works on the file's values and the flags together.
  global.SetEffectiveConfiguration(file);
  return global;
}

base::Result<std::string> SettingsJSON(const GlobalConfiguration& config) {
  GlobalConfiguration copy = config;
  std::string out = "{";
  std::optional<base::Error> failed;
  ForEachSection(copy, [&](const char* name, auto& section) {
    // Once one section has failed, the remaining calls do nothing and the first error is the one
    // returned.
    if (!section || failed) {
      return;
    }
    auto text = reflect::MarshalJSON(reflect::ValueOf(*section), {.maskCredentials = true});
    if (!text) {
      failed = text.error();
      return;
    }
    // The opening brace alone has size 1, so the first section gets no comma and later ones do:
    // {"Docker":{...},"ECS":{...}. With no section present the result is an empty object.
    out += std::string(out.size() > 1 ? "," : "") + "\"" + name + "\":" + *text;
  });
  if (failed) {
    return *failed;
  }
  return reflect::IndentJSON(out + "}", "", "  ");
}

void RegisterProvider(std::string section, Factory factory) {
  std::lock_guard lock(RegistryMutex());
  // A second registration under the same name replaces the first.
  Registry()[std::move(section)] = std::move(factory);
}

base::Result<std::string> MessageJSON(const ConfigMessage& message, bool showTLS) {
  nlohmann::ordered_json line;
  line["ProviderName"] = message.ProviderName;
  // Set to null first, so the key is present, and ahead of "TLS", even for a message without a
  // configuration.
  line["Configuration"] = nullptr;
  if (message.Configuration) {
    auto text = reflect::MarshalJSON(*message.Configuration);
    if (!text) {
      return text.error();
    }
    // Parsed back so that the configuration is nested as JSON and not embedded as a quoted string.
    line["Configuration"] = nlohmann::ordered_json::parse(*text);
  }
  if (showTLS) {
    line["TLS"] = nlohmann::ordered_json::array();
    if (message.Configuration) {
      for (const auto& t : message.Configuration->TLS) {
        if (!t) {
          continue;
        }
        nlohmann::ordered_json entry;
        entry["entryPoints"] =
            std::vector<std::string>(t->EntryPoints.begin(), t->EntryPoints.end());
        entry["certFile"] = t->Certificate ? t->Certificate->CertFile.String() : "";
        std::string keySum;
        if (t->Certificate) {
          auto key = t->Certificate->KeyFile.Read();
          // The digest lets a test compare keys without seeing them. A read failure is reported in
          // the same field, and an entry without a certificate leaves it empty.
          keySum = key ? base::Sha256Hex(*key) : "unreadable: " + key.error().Message();
        }
        entry["keyFileSHA256"] = keySum;
        line["TLS"].push_back(std::move(entry));
      }
    }
  }
  return line.dump();
}

int Run(const GlobalConfiguration& config, const RunOptions& options, std::ostream& out,
        std::ostream& err) {
  std::vector<std::unique_ptr<korvane::provider::Provider>> providers;
  bool any = false;
  bool missing = false;
  GlobalConfiguration copy = config;
  ForEachSection(copy, [&](const char* name, auto& section) {
    if (!section || missing) {
      return;
    }
    any = true;
    Factory factory;
    {
      // The factory is copied under the lock and called after its release, so building a provider
      // does not hold up the registry.
      std::lock_guard lock(RegistryMutex());
      if (auto it = Registry().find(name); it != Registry().end()) {
        factory = it->second;
      }
    }
    if (!factory) {
      err << "korvane-probe: the " << name << " provider is not built yet\n";
      missing = true;
      return;
    }
    auto p = factory(config);
    if (!p) {
      err << "korvane-probe: " << name << ": " << p.error().Message() << "\n";
      missing = true;
      return;
    }
    providers.push_back(std::move(*p));
  });
  if (missing) {
    return 1;
  }
  if (!any) {
    err << "korvane-probe: the settings name no provider section (one of";
    for (const auto& n : SectionNames()) {
      err << " [" << n << "]";
    }
    err << ")\n";
    return 1;
  }
  for (auto& p : providers) {
    // All providers are initialised before any thread starts, so a failure here can return with
    // nothing to stop or join.
    if (auto st = p->Init({}); !st) {
      err << "korvane-probe: Init: " << st.error().Message() << "\n";
      return 1;
    }
  }
  auto pool = korvane::safe::NewPool(base::Background());
  base::Chan<ConfigMessage> ch;
  std::vector<std::thread> routines;
  std::mutex errMu;
  for (auto& p : providers) {
    // `prov` is copied into the closure because the loop variable `p` is gone by the time the
    // thread may read it; the rest is captured by reference and stays alive until the joins below.
    routines.emplace_back([&, prov = p.get()] {
      if (auto st = prov->Provide(ch, *pool); !st) {
        std::lock_guard lock(errMu);
        err << "korvane-probe: Provide: " << st.error().Message() << "\n";
      }
    });
  }
  int got = 0;
  const auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  bool timedOut = false;
  // Each pass handles one message or the deadline. With Messages at 0 the loop is skipped and Run
  // exits 0 after the shutdown.
  while (got < options.Messages && !timedOut) {
    base::Select()
        .Recv(ch,
              [&](std::optional<ConfigMessage> m) {
                if (!m) {
                  return;
                }
                auto line = MessageJSON(*m, options.ShowTLS);
                // A message that cannot be rendered is printed as an error line and still counts
                // towards the total.
                out << (line ? *line : "{\"error\": \"" + line.error().Message() + "\"}") << "\n";
                // Flushed per line so that a reader on a pipe sees each message as it arrives.
                out.flush();
                ++got;
              })
        .Deadline(deadline, [&] { timedOut = true; })
        .Wait();
  }
  // A provider that still sends while the pool stops must not keep the probe waiting.
  std::thread drain([&] {
    while (ch.Recv()) {
    }
  });
  pool->Stop();
  for (auto& t : routines) {
    t.join();
  }
  // Closing the channel is what ends the drain loop, so it must precede drain.join(). It follows
  // the provider joins, so that no Provide call is still running when the channel closes.
  ch.Close();
  drain.join();
  pool->Cleanup();
  if (got < options.Messages) {
    std::lock_guard lock(errMu);
    err << "korvane-probe: " << got << " of " << options.Messages
        << " messages before the time-out\n";
    return 1;
  }
  return 0;
}

// Exit status 2 stands for a malformed command line and 1 for a failure while carrying out a valid
// one.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto usage = [&] {
    err << "usage: korvane-probe run --settings S.toml [--messages N] [--timeout S] [--show-tls] "
           "[--set flag=value]...\n"
           "       korvane-probe settings --settings S.toml [--set flag=value]...\n"
           "       korvane-probe asset NAME\n";
    return 2;
  };
  if (args.empty()) {
    return usage();
  }
  const std::string& cmd = args[0];
  if (cmd == "asset") {
    if (args.size() != 2) {
      return usage();
    }
    auto text = korvane::autogen::gentemplates::Asset(args[1]);
    if (!text) {
      err << "korvane-probe: " << text.error().Message() << "\n";
      return 1;
    }
    out << *text;
    return 0;
  }
  if (cmd != "run" && cmd != "settings") {
    return usage();
  }
  std::string settings;
  std::vector<std::string> sets;
  RunOptions run;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option given last without its value matches no branch below and ends in the usage text.
    bool hasValue = i + 1 < args.size();
    if (a == "--settings" && hasValue) {
      settings = args[++i];
    } else if (a == "--set" && hasValue) {
      sets.push_back(args[++i]);
    } else if (cmd == "run" && a == "--messages" && hasValue) {
      run.Messages = std::atoi(args[++i].c_str());
    } else if (cmd == "run" && a == "--timeout" && hasValue) {
      // Goes through a double so that fractions work: "0.5" gives half a second.
      run.Timeout = std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(std::atof(args[++i].c_str())));
    } else if (cmd == "run" && a == "--show-tls") {
      run.ShowTLS = true;
    } else {
      return usage();
    }
  }
  if (settings.empty()) {
    return usage();
  }
  auto config = LoadSettings(settings, sets);
  if (!config) {
    err << "korvane-probe: " << config.error().Message() << "\n";
    return 1;
  }
  if (cmd == "settings") {
    auto text = SettingsJSON(*config);
    if (!text) {
      err << "korvane-probe: " << text.error().Message() << "\n";
      return 1;
    }
    out << *text << "\n";
    return 0;
  }
  return Run(*config, run, out, err);
}

}  // namespace test::providerprobe
