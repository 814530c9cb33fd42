// The proxy server under configuration reloads. Two modes:
//
//   reload_server build FRONTENDS [ROUNDS]
//     Times the build and swap of a configuration of FRONTENDS frontends (each with its own
//     backend of one server and a Path rule) on one entry point: ROUNDS reloads alternating
//     between two such configurations, then the median and the slowest.
//
//   reload_server serve PORT WORKERS BACKEND_URL FRONTENDS INTERVAL_MS
//     Serves the entry point on 127.0.0.1:PORT with FRONTENDS frontends routed to BACKEND_URL
//     (paths /f0 ... /fN-1); with INTERVAL_MS > 0 it reloads the whole configuration every
//     INTERVAL_MS on the reload routine while serving. Ends on SIGINT or SIGTERM and prints
//     the number of reloads and their median and slowest build-and-swap times.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/server/server.h"
#include "platform/reflect/toml.h"

namespace {

using korvane::server::Server;
using Clock = std::chrono::steady_clock;

// FRONTENDS frontends f<i> on "http", each over its own backend b<i> whose server is `url`.
// `generation` changes the servers' weights, so that two generations differ in every backend.
std::shared_ptr<korvane::types::Configuration> Configuration(int frontends, const std::string& url,
                                                             int generation) {
  auto config = std::make_shared<korvane::types::Configuration>();
  for (int i = 0; i < frontends; i++) {
    std::string n = std::to_string(i);
    korvane::types::Backend backend;
    backend.Servers["s"] = korvane::types::Server{url, 1 + generation % 2};
    backend.LoadBalancer = korvane::types::LoadBalancer{.Method = "wrr"};
    config->Backends["b" + n] = backend;
    korvane::types::Frontend frontend;
    frontend.EntryPoints = {"http"};
    frontend.Backend = "b" + n;
    frontend.PassHostHeader = true;
    frontend.Routes["r"] = korvane::types::Route{"Path:/f" + n};
    config->Frontends["f" + n] = frontend;
  }
  return config;
}

std::unique_ptr<Server> NewServer() {
  korvane::configuration::GlobalConfiguration global;
  auto st = reflect::UnmarshalTOML(R"(
defaultEntryPoints = ["http"]
[entryPoints.http]
address = ":80"
[entryPoints.http.forwardedHeaders]
insecure = true
)",
                                   global);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    std::exit(1);
  }
  std::map<std::string, korvane::server::EntryPoint> inputs;
  inputs["http"].Configuration = *global.EntryPoints["http"];
  global.MaxIdleConnsPerHost = 256;
  auto s = std::make_unique<Server>(std::move(global), nullptr, std::move(inputs));
  s->EntryPoints().Open(s->Settings());
  return s;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times one reload: the build of every entry point's tree and the swap.
double Reload(Server& s, std::shared_ptr<korvane::types::Configuration> config) {
  auto start = Clock::now();
  s.loadConfiguration(korvane::types::ConfigMessage{"file", std::move(config)});
  return Millis(Clock::now() - start);
}

void Report(const char* what, std::vector<double> times) {
  if (times.empty()) {
    std::printf("%s: no reload\n", what);
    return;
  }
  std::sort(times.begin(), times.end());
  std::printf("%s: %zu reloads, median %.1f ms, slowest %.1f ms\n", what, times.size(),
              times[times.size() / 2], times.back());
}

int Build(int frontends, int rounds) {
  auto s = NewServer();
  std::vector<std::shared_ptr<korvane::types::Configuration>> generations = {
      Configuration(frontends, "http://127.0.0.1:1", 0),
      Configuration(frontends, "http://127.0.0.1:1", 1)};
  std::vector<double> times;
  for (int i = 0; i < rounds; i++) {
    times.push_back(Reload(*s, generations[i % 2]));
  }
  std::string what = "build and swap of " + std::to_string(frontends) + " frontends";
  Report(what.c_str(), times);
  return 0;
}

std::atomic<bool> gStop{false};

int Serve(int port, int workers, const std::string& backend, int frontends, int intervalMs) {
  auto s = NewServer();
  std::vector<std::shared_ptr<korvane::types::Configuration>> generations = {
      Configuration(frontends, backend, 0), Configuration(frontends, backend, 1)};
  Reload(*s, generations[0]);

  auto& ep = s->EntryPoints().Running().at("http");
  korvane::server::Builder builder(s->Settings());
  auto middlewares = builder.buildServerEntryPointMiddlewares("http");
  if (!middlewares) {
    std::fprintf(stderr, "%s\n", middlewares.error().Message().c_str());
    return 1;
  }
  http::Server srv;
  srv.Workers = workers;
  srv.Handler = builder.buildEntryPointHandler("http", ep->httpRouter, *middlewares);
  srv.IdleTimeout = std::chrono::seconds(180);
  auto l = http::Listen("127.0.0.1:" + std::to_string(port));
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv.Serve(*l); });

  std::vector<double> times;
  for (int generation = 1; !gStop.load(); generation++) {
    if (intervalMs <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    times.push_back(Reload(*s, generations[generation % 2]));
  }
  (void)srv.Close();
  serving.join();
  if (intervalMs > 0) {
    std::string what = "reloads while serving " + std::to_string(frontends) + " frontends";
    Report(what.c_str(), times);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::log::SetLevel(logging::Level::kError);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "build" && argc >= 3) {
    return Build(std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 9);
  }
  if (mode == "serve" && argc >= 7) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) { gStop = true; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return Serve(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                 std::atoi(argv[6]));
  }
  std::fprintf(stderr,
               "usage: %s build FRONTENDS [ROUNDS]\n"
               "       %s serve PORT WORKERS BACKEND_URL FRONTENDS INTERVAL_MS\n",
               argv[0], argv[0]);
  return 2;
}
