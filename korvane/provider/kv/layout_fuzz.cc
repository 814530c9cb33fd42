// Arbitrary key trees through the whole build: one "key=value" per line, the key taken below the
// root "korvane/" and "\n" in a value standing for a line break. Every tree must give a
// configuration or an error, never a crash, and the first line's value, stored as the URL of a
// probe server, must come back unchanged whenever the build succeeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/log/log.h"
#include "korvane/provider/kv/layout.h"
#include "platform/clients/kv/memory/memory.h"
#include "platform/clients/kv/store.h"

namespace {

std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
      out += '\n';
      i++;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    korvane::log::SetLevel(korvane::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::provider::kv::Provider p;
  p.Prefix = "korvane";
  p.SetStoreType("etcdv3");
  p.SetKVClient(clients::kv::memory::New());

  std::string probe;
  bool first = true;
  bool probeTouched = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t eq = line.find('=');
    std::string key = "korvane/" + std::string(line.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(line.substr(eq + 1));
    if (first) {
      probe = value;
      first = false;
    }
    probeTouched = probeTouched || key.starts_with("korvane/backends/probe") ||
                   key.starts_with("korvane/alias") || key == "korvane/backends" ||
                   key == "korvane/backends/";
    (void)p.kvClient->Put(key, value);
  }
  (void)p.kvClient->Put("korvane/backends/probe/servers/s/url", probe);

  auto configuration = p.buildConfiguration();
  if (configuration && !probe.empty() && !probeTouched) {
    auto backend = configuration->Backends.find("probe");
    if (backend == configuration->Backends.end() || !backend->second ||
        !backend->second->Servers.contains("s") || backend->second->Servers.at("s").URL != probe) {
      __builtin_trap();
    }
  }
  return 0;
}
