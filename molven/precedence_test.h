// The precedence of the three sources (TOML file, command line, key-value store), as a table
// that runs against any store: the in-memory one of the unit tests and a real etcd on either
// API.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "molven/kv_source.h"
#include "molven/molven.h"
#include "molven/sample_test.h"
#include "molven/toml_source.h"

namespace molven {

// A directory of its own below $TMPDIR (or /tmp), removed with everything in it.
struct TempDir {
  std::filesystem::path path;

  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/molven-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; path then holds the name really created.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before a source opens the file. Directories in the name must already exist.
    std::ofstream(path / name) << text;
  }
};

// Runs each row with its own records, file and key prefix, and compares the whole record, so a
// stray write to another field fails too. Sources are added in the order file, flags, store, and
// the later one wins.
inline void RunPrecedenceTable(const std::function<clients::kv::StorePtr()>& newStore,
                               const std::string& prefix) {
  using namespace std::chrono_literals;
  sample::Docker fileDocker = *sample::DefaultPointers().Docker;
  fileDocker.TLS.reset();
  fileDocker.Endpoint = "tcp://file";
  sample::Docker mixed = fileDocker;
  // Watch comes from the flag and the interval from the store, while the endpoint remains the
  // file's: a later source changes only the field it names.
  mixed.Watch = false;
  mixed.RefreshInterval = 30s;
  // A bare --docker puts the defaults back, so the endpoint from the file is lost to the default
  // one.
  sample::Docker switched = *sample::DefaultPointers().Docker;
  switched.TLS.reset();

  struct Case {
    std::string name;
    std::string toml;
    std::vector<std::string> args;
    std::map<std::string, std::string> kv;
    std::function<void(sample::Root&)> want;
  };
  const Case cases[] = {
      {"file only", "loglevel = \"file\"\n", {}, {}, [](sample::Root& r) { r.LogLevel = "file"; }},
      {"command line over file",
       "loglevel = \"file\"\n",
       {"--loglevel=flag"},
       {},
       [](sample::Root& r) { r.LogLevel = "flag"; }},
      {"store over command line and file",
       "loglevel = \"file\"\n",
       {"--loglevel=flag"},
       {{"loglevel", "store"}},
       [](sample::Root& r) { r.LogLevel = "store"; }},
      {"durations from each",
       "gracetimeout = 10\n",
       {"-g", "20s"},
       {{"gracetimeout", "30"}},
       [](sample::Root& r) { r.GraceTimeOut = 30s; }},
      {"each source one field of a section",
       "[docker]\nendpoint = \"tcp://file\"\n",
       {"--docker.watch=false"},
       {{"docker/refreshinterval", "30s"}},
       [&](sample::Root& r) { r.Docker = mixed; }},
      {"a switch on the command line resets what the file wrote",
       "[docker]\nendpoint = \"tcp://file\"\n",
       {"--docker"},
       {},
       [&](sample::Root& r) { r.Docker = switched; }},
      {"a switch off on the command line keeps it",
       "[docker]\nendpoint = \"tcp://file\"\n",
       {"--docker=false"},
       {},
       [&](sample::Root& r) { r.Docker = fileDocker; }},
      {"the store replaces a list",
       "defaultentrypoints = [\"a\", \"b\", \"c\"]\n",
       {},
       {{"defaultentrypoints/0", "x"}},
       [](sample::Root& r) { r.DefaultEntryPoints = {"x"}; }},
      {"the store creates a section",
       "",
       {"--debug"},
       {{"web/url", "http://store"}},
       [](sample::Root& r) {
         r.Debug = true;
         // Weight stays 0, not the 1 of DefaultPointers: a section that the store creates does not
         // start from the defaults.
         r.Web = sample::Server{.URL = "http://store"};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // With the prefix /korvane the rows use /korvane/case0, /korvane/case1 and so on, so keys left
    // in a store that outlives a row are not seen by the next.
    std::string casePrefix = prefix + "/case" + std::to_string(n++);
    auto store = newStore();
    for (const auto& [key, value] : c.kv) {
      ASSERT_TRUE(store->Put(casePrefix + "/" + key, value, {})) << c.name;
    }
    TempDir dir;
    dir.Write("deploy.toml", c.toml);

    sample::Root config;
    sample::Root defaults = sample::DefaultPointers();
    varsk::Command root{.Name = "quorvessa",
                        .Config = reflect::ValueOf(config),
                        .DefaultPointersConfig = reflect::ValueOf(defaults)};
    auto flags = varsk::New(&root, c.args);
    TomlSource toml("deploy", {dir.path.string()});
    KvSource kv(store, casePrefix);
    Molven m(&root);
    m.AddSource(&toml);
    m.AddSource(flags.get());
    m.AddSource(&kv);
    auto loaded = m.LoadConfig();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().Message();
    sample::Root want;
    c.want(want);
    // A mismatch here lets the remaining rows run, whereas the ASSERT checks above leave the
    // function.
    EXPECT_EQ(config, want) << c.name << ": " << base::Sprintf("%+v", config);
  }
}

}  // namespace molven
