// The debugging routes: the exported runtime variables and the profile routes over the
// process's own sampler (korvane/api/sampler.h).
#include <malloc.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "korvane/anonymize/anonymize.h"
#include "korvane/api/handler.h"
#include "korvane/api/pprof.h"
#include "korvane/api/sampler.h"
#include "mux/mux.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/core/body.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/off_worker.h"
#include "platform/http/core/status.h"
#include "platform/http/server/server.h"
#include "platform/reflect/json.h"

namespace korvane::api {
namespace {

using namespace std::chrono_literals;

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

// The errors of the profile routes: plain text, and the header by which the profile tools know
// the text comes from a profile route, so that they show it.
http::Task<void> profileError(http::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("X-Go-Pprof", "1");
  w.Header().Del("Content-Disposition");
  co_await http::Error(w, text, code);
}

// What this program cannot record, by profile name, with the reason it answers instead.
struct unavailable {
  std::string_view name;
  std::string_view reason;
};
constexpr unavailable kUnavailable[] = {
    {"heap", "the memory allocator of this program records no allocation samples"},
    {"allocs", "the memory allocator of this program records no allocation samples"},
    {"block", "this program does not sample the time its threads spend blocked"},
    {"mutex", "this program does not sample lock contention"},
    {"threadcreate", "this program does not record where its threads were created"},
    {"trace", "execution traces record a runtime scheduler's events; this program has none"},
};

std::string_view unavailableReason(std::string_view name) {
  for (const auto& u : kUnavailable) {
    if (u.name == name) {
      return u.reason;
    }
  }
  return {};
}

constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 60;
constexpr size_t kMaxSymbolRequestBytes = 1 << 20;

// The "seconds" of a profile request: 30 when absent, at most 60.
base::Result<int> profileSeconds(const http::Request& r) {
  const http::Values query = r.URL().Query();
  if (!query.Has("seconds")) {
    return kDefaultProfileSeconds;
  }
  const std::string text = query.Get("seconds");
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || seconds <= 0) {
    return base::Errorf("seconds must be a positive whole number, not %q", text);
  }
  if (seconds > kMaxProfileSeconds) {
    return base::Errorf("a profile takes at most %d seconds", kMaxProfileSeconds);
  }
  if (const auto* server = r.Context().Value(http::ServerContextKey)) {
    const base::Duration limit = (*server)->WriteTimeout;
    if (limit > base::Duration(0) && std::chrono::seconds(seconds) >= limit) {
      return base::NewError("profile duration exceeds server's WriteTimeout");
    }
  }
  return static_cast<int>(seconds);
}

// Waits `seconds` on the worker's own timer, so the worker serves its other connections
// meanwhile; a client that goes away ends the wait early.
http::Task<void> sleepUnlessGone(const http::Request& r, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!r.Context().Ended()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

http::Task<void> writeProfile(http::ResponseWriter& w, std::string_view name,
                              const std::string& body) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", base::Sprintf("attachment; filename=\"%s\"", name));
  (void)co_await w.Write(body);
}

// GET "/debug/pprof/profile?seconds=N".
http::Task<void> cpuProfile(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  auto seconds = profileSeconds(r);
  if (!seconds) {
    co_await profileError(w, http::StatusBadRequest, seconds.error().Message());
    co_return;
  }
  auto started = sampler::CPUProfile::Start();
  if (!started) {
    // Named, not a temporary of the co_await expression (g++ 12 may destroy those twice).
    const std::string text = "Could not enable CPU profiling: " + started.error().Message();
    co_await profileError(w, http::StatusInternalServerError, text);
    co_return;
  }
  // Held by the work below as well: the request may go while it runs, and the profile ends
  // with whichever lets go of it last.
  std::shared_ptr<sampler::CPUProfile> profile = std::move(*started);
  co_await sleepUnlessGone(r, *seconds);
  auto body = std::make_shared<std::string>();
  // Resolving the addresses reads symbol tables: off the worker.
  std::function<void()> work = [profile, body] { *body = pprof::CPUProfile(profile->Stop()); };
  co_await http::RunOffWorker(std::move(work));
  co_await writeProfile(w, "profile", *body);
}

// The addresses of a look-up: "0x..." texts joined by "+".
std::string symbolAnswer(const std::string& input) {
  std::string out = "num_symbols: 1\n";
  for (const std::string& text : base::strings::Split(input, "+")) {
    const uint64_t pc = std::strtoull(text.c_str(), nullptr, 0);
    if (pc == 0) {
      continue;
    }
    const std::vector<pprof::Frame> frames = pprof::Symbolize(static_cast<uintptr_t>(pc));
    if (!frames.empty()) {
      out += base::Sprintf("%#x %s\n", pc, frames.front().function);
    }
  }
  return out;
}

// "/debug/pprof/symbol": GET with the addresses as the query, or POST with them as the body;
// both answer "num_symbols: 1" (there are symbols to look up) and one "0xADDR name" line per
// address found.
http::Task<void> symbol(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string input = r.URL().RawQuery;
  if (r.Method() == "POST") {
    auto body = co_await http::ReadAll(*r.Body, kMaxSymbolRequestBytes + 1);
    if (!body) {
      co_await http::Error(w, body.error().Message(), http::StatusBadRequest);
      co_return;
    }
    if (body->size() > kMaxSymbolRequestBytes) {
      co_await http::Error(w, http::StatusText(http::StatusRequestEntityTooLarge),
                           http::StatusRequestEntityTooLarge);
      co_return;
    }
    input = std::move(*body);
  }
  auto answer = std::make_shared<std::string>();
  std::function<void()> work = [answer, input = std::move(input)] {
    *answer = symbolAnswer(input);
  };
  co_await http::RunOffWorker(std::move(work));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)co_await w.Write(*answer);
}

// "/debug/pprof/goroutine": the threads with their stacks; debug=1 groups equal stacks as
// text, debug=2 lists every thread, otherwise the profile format.
http::Task<void> threadStacks(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  const std::string debug = r.URL().Query().Get("debug");
  auto body = std::make_shared<std::string>();
  std::function<void()> work = [body, debug] {
    const std::vector<sampler::ThreadStack> all = sampler::ThreadStacks();
    if (debug.empty() || debug == "0") {
      *body = pprof::ThreadProfile(all);
    } else {
      *body = pprof::ThreadText(all, debug != "1");
    }
  };
  co_await http::RunOffWorker(std::move(work));
  if (debug.empty() || debug == "0") {
    co_await writeProfile(w, "goroutine", *body);
    co_return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)co_await w.Write(*body);
}

http::Task<void> indexPage(http::ResponseWriter& w, http::Request&) {
  std::string body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n";
  body += base::Sprintf("<tr><td>%d</td><td><a href='goroutine?debug=1'>goroutine</a></td></tr>\n",
                        threads());
  body +=
      "</table>\n<a href='goroutine?debug=2'>full thread stack dump</a>\n<br>\n"
      "<p>\nProfile Descriptions:\n<ul>\n"
      "<li><div class=profile-name>cmdline: </div> The command line invocation of the current "
      "program</li>\n"
      "<li><div class=profile-name>goroutine: </div> Stack traces of all current threads. Use "
      "debug=2 as a query parameter to list every thread on its own.</li>\n"
      "<li><div class=profile-name>profile: </div> CPU profile. You can specify the duration in "
      "the seconds GET parameter (30 by default, 60 at most). Read the file with a profile "
      "tool such as go tool pprof.</li>\n"
      "<li><div class=profile-name>symbol: </div> The function names of program addresses, "
      "given as the query or the POST body, joined by '+'.</li>\n"
      "</ul>\n</p>\n<p>\nNot available in this program:\n<ul>\n";
  for (const auto& u : kUnavailable) {
    body += base::Sprintf("<li>%s: %s</li>\n", u.name, u.reason);
  }
  body += "</ul>\n</p>\n</body>\n</html>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)co_await w.Write(body);
}

// "/debug/pprof/NAME".
http::Task<void> named(http::ResponseWriter& w, http::Request& r) {
  const std::string_view name =
      std::string_view(r.URL().Path).substr(std::string_view("/debug/pprof/").size());
  if (name.empty()) {
    co_await indexPage(w, r);
  } else if (name == "goroutine") {
    co_await threadStacks(w, r);
  } else if (std::string_view reason = unavailableReason(name); !reason.empty()) {
    co_await profileError(w, http::StatusNotImplemented, reason);
  } else {
    co_await profileError(w, http::StatusNotFound, "Unknown profile");
  }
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
  // The block and mutex rates have nothing to set: this program samples neither, and those
  // profiles say so.
  router.Methods({"GET"})
      ->PathPrefix("/debug/pprof/cmdline")
      ->HandlerFunc([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        const std::string args =
            base::strings::Join(MaskedCommandLine(commandLine()), std::string_view("\0", 1));
        (void)co_await w.Write(args);
      });
  router.Methods({"GET"})->PathPrefix("/debug/pprof/profile")->HandlerFunc(cpuProfile);
  // POST as well: the profile tools send their look-ups in the body.
  router.Methods({"GET", "POST"})->PathPrefix("/debug/pprof/symbol")->HandlerFunc(symbol);
  router.Methods({"GET"})
      ->PathPrefix("/debug/pprof/trace")
      ->HandlerFunc([](http::ResponseWriter& w, http::Request&) {
        return profileError(w, http::StatusNotImplemented, unavailableReason("trace"));
      });
  router.Methods({"GET"})->PathPrefix("/debug/pprof/")->HandlerFunc(named);
}

}  // namespace korvane::api
