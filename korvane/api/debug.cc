#include <malloc.h>

#include <fstream>
#include <iterator>

#include "korvane/anonymize/anonymize.h"
#include "korvane/api/handler.h"
#include "mux/mux.h"
#include "platform/base/strings.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/status.h"
#include "platform/reflect/json.h"

namespace korvane::api {
namespace {

// The flags whose values are secrets: the join token, the Kubernetes bearer token, the ACME
// private key.
constexpr std::string_view kSecretFlags[] = {"token", "kubernetes.bearer", "privatekey"};

// The flag's name when `arg` is "-name", "--name", "-name=..." or "--name=...".
std::string_view flagName(std::string_view arg) {
  if (!arg.starts_with('-')) {
    return {};
  }
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

bool isSecretFlag(std::string_view name) {
  for (std::string_view s : kSecretFlags) {
    if (name == s) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) {
      end = raw.size();
    }
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The number of threads of the process: the counterpart of the running routines.
int64_t threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) {
      return std::stoll(line.substr(8));
    }
  }
  return 0;
}

struct memStats {
  int64_t Alloc = 0;     // bytes in use
  int64_t Sys = 0;       // bytes obtained from the system
  int64_t HeapIdle = 0;  // free bytes kept by the allocator
  int64_t Mmapped = 0;   // bytes in separately mapped blocks
  bool operator==(const memStats&) const = default;
};
REFLECT(memStats, "runtime.MemStats", REFLECT_FIELD(Alloc), REFLECT_FIELD(Sys),
        REFLECT_FIELD(HeapIdle), REFLECT_FIELD(Mmapped));

std::string varsJSON() {
  const struct mallinfo2 m = mallinfo2();
  memStats mem{static_cast<int64_t>(m.uordblks + m.hblkhd),
               static_cast<int64_t>(m.arena + m.hblkhd), static_cast<int64_t>(m.fordblks),
               static_cast<int64_t>(m.hblkhd)};
  reflect::List<std::string> cmdline(MaskedCommandLine(commandLine()));
  // In ascending order of name: upper-case names sort first.
  std::string out = "{\n";
  out += "\"Goroutines\": " + std::to_string(threads()) + ",\n";
  out += "\"cmdline\": " + reflect::MarshalJSON(cmdline).value_or("[]") + ",\n";
  out += "\"memstats\": " + reflect::MarshalJSON(mem).value_or("{}") + "\n";
  out += "}\n";
  return out;
}

http::Task<void> notImplemented(http::ResponseWriter& w, http::Request&) {
  co_await http::Error(w, "profiling is not available in this program", http::StatusNotImplemented);
}

}  // namespace

std::vector<std::string> MaskedCommandLine(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); i++) {
    std::string& a = args[i];
    std::string_view name = flagName(a);
    if (name.empty() || !isSecretFlag(name)) {
      continue;
    }
    if (size_t eq = a.find('='); eq != std::string::npos) {
      a = a.substr(0, eq + 1) + std::string(anonymize::kMask);
    } else if (i + 1 < args.size()) {
      args[++i] = std::string(anonymize::kMask);
    }
  }
  return args;
}

void DebugHandler::AddRoutes(mux::Router& router) const {
  router.Methods({"GET"})
      ->Path("/debug/vars")
      ->HandlerFunc([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        std::string body = varsJSON();
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        (void)co_await w.Write(body);
      });
  // The block and mutex profile rates have nothing to set here: this program has no sampling
  // profiler, and its profile paths say so.
  router.Methods({"GET"})
      ->PathPrefix("/debug/pprof/cmdline")
      ->HandlerFunc([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        const std::string args =
            base::strings::Join(MaskedCommandLine(commandLine()), std::string_view("\0", 1));
        (void)co_await w.Write(args);
      });
  for (std::string_view path :
       {"/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace"}) {
    router.Methods({"GET"})->PathPrefix(path)->HandlerFunc(notImplemented);
  }
  router.Methods({"GET"})
      ->PathPrefix("/debug/pprof/")
      ->HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        if (r.URL().Path != "/debug/pprof/") {
          co_await notImplemented(w, r);
          co_return;
        }
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        (void)co_await w.Write(
            "<html><head><title>/debug/pprof/</title></head><body>\n"
            "<p>No profiles are available in this program.</p>\n"
            "<a href=\"cmdline\">cmdline</a>: the command line of this program\n"
            "</body></html>\n");
      });
}

}  // namespace korvane::api
