/*
 * Turns a task's JSON payload into a configured proxy server, runs it until the context ends, and
 * records how it ended. Prepare parses the payload, lays the imposed settings over it and leaves
 * the result in `server`; Wait needs that pointer and starts the server with a callback that waits
 * for the known providers' configurations. Whatever ends Wait is reduced to an optional panic
 * text, which stop turns into the flag that Close reads, so the order is Prepare, Wait, Close. The
 * last closing of the server runs on a routine with its own share of it, which may outlast the
 * controller.
 */
#include "pkg/exec/server.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "korvane/configuration/configuration.h"
#include "korvane/log/log.h"
#include "korvane/ping/ping.h"
#include "korvane/provider/acme/provider.h"
#include "korvane/router/internal_router.h"
#include "korvane/safe/routine.h"
#include "korvane/server/acme_startup.h"
#include "korvane/server/server.h"
#include "pkg/distributed/middleware/builder.h"
#include "pkg/provider/provider.h"
#include "pkg/types/configuration.h"
#include "pkg/types/quorvessa_entry.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;
using korvane::configuration::GlobalConfiguration;

namespace {

// What the ACME section asks of the entry points.
struct acmeEntryPoints {
  std::string httpChallenge;  // the entry point that answers HTTP-01; empty: none
  std::string acme;           // the ACME entry point; empty: none
  bool tlsALPNOnly = false;   // TLS-ALPN-01 and no other challenge
};

// Copies the answers out as plain values, because Prepare clears the ACME section right after the
// call. It has to run after the defaults are applied, since they can drop a challenge that the
// payload names.
acmeEntryPoints readACME(const GlobalConfiguration& global) {
  acmeEntryPoints out;
  if (!global.ACME) {
    return out;
  }
  const auto& a = *global.ACME;
  if (a.HTTPChallenge) {
    out.httpChallenge = a.HTTPChallenge->EntryPoint;
  }
  out.acme = a.EntryPoint;
  // TLSChallenge alone gives true; TLSChallenge together with DNSChallenge gives false, and the
  // entry point then gets no TLS-ALPN getter.
  out.tlsALPNOnly = a.TLSChallenge && !a.HTTPChallenge && !a.DNSChallenge;
  return out;
}

}  // namespace

ServerController::ServerController(v1::Task t, ServerDependencies deps)
    : task(std::move(t)), deps_(std::move(deps)) {}

ServerController::~ServerController() = default;

// A payload or API configuration that cannot be read still returns Ok and leaves `server` null;
// the failure surfaces later, as the error from Wait.
base::Status ServerController::Prepare(const base::Context&) {
  GlobalConfiguration global;
  const std::string& payload = task.spec().runtime().payload().value();
  if (auto st = reflect::UnmarshalJSON(payload, global); !st) {
    // The payload carries the server's credentials: its size is logged, not its text.
    log::Errorf("Unable to unmarshal configuration (%d bytes): %v", payload.size(), st.error());
    return base::Ok();
  }
  // Defaults come first, so that the settings below override them and not the reverse. A payload
  // of "{}" gains the entry point "http" on ":80" here.
  global.SetEffectiveConfiguration("");
  global.ProvidersThrottleDuration = korvane::configuration::Duration(std::chrono::seconds(1));
  log::Debug("Global configuration loaded");

  if (task.spec().resources_size() > 0) {
    const std::string& id = task.spec().resources(0).id();
    // With no getter an error result is made up, so one check below covers a missing getter, a
    // failed lookup and a null configuration.
    auto config =
        deps_.configGetter != nullptr
            ? deps_.configGetter->Get(id)
            : base::Result<std::shared_ptr<const v1::Config>>(base::NewError("no config getter"));
    if (!config || *config == nullptr) {
      log::Errorf("Unable to get configuration %v",
                  config ? base::Errorf("config %s not found", id) : config.error());
      return base::Ok();
    }
    const std::string& data = (*config)->spec().data();
    if (!data.empty()) {
      types::BootstrapAPIConfiguration api;
      if (auto st = reflect::UnmarshalJSON(data, api); !st) {
        log::Errorf("Unable to unmarshal configuration %v", st.error());
        return base::Ok();
      }
      // Just the presence of the section counts; its address is not carried over. Each emplace is
      // guarded, so buckets of [0.5] set by the payload survive, while a payload of "{}" gets a
      // default Prometheus section.
      if (api.Metrics) {
        if (!global.Metrics) {
          global.Metrics.emplace();
        }
        if (!global.Metrics->Prometheus) {
          global.Metrics->Prometheus.emplace();
        }
      }
    }
  }

  auto acme = std::make_shared<korvane::provider::acme::Provider>();
  acme->Store = deps_.store;
  const acmeEntryPoints wanted = readACME(global);
  // Cleared before `global` is handed to the router aggregators, so they see no ACME section; what
  // is still needed from it sits in `wanted`.
  global.ACME.reset();

  // Set before the loop below, so that the ping entry point gets an internal router like the
  // others. The assignment replaces a payload entry of the same name whole: ":9999" with
  // compression becomes a plain ":4545".
  global.Ping = korvane::ping::Handler(std::string(kInternalPingEntryPoint));
  korvane::configuration::EntryPoint ping;
  ping.Address = std::string(kInternalPingAddress);
  global.EntryPoints[std::string(kInternalPingEntryPoint)] = std::move(ping);

  std::map<std::string, korvane::server::EntryPoint> entryPoints;
  for (const auto& [name, configured] : global.EntryPoints) {
    korvane::server::EntryPoint ep;
    auto internalRouter = korvane::configuration::router::NewInternalRouterAggregator(global, name);
    if (name == wanted.httpChallenge) {
      log::Debugf("Add acme router on %s", name);
      internalRouter->AddRouter(korvane::server::NewChallengeRouter(acme));
    }
    ep.InternalRouter = std::move(internalRouter);
    ep.Configuration = configured.value_or(korvane::configuration::EntryPoint());
    // The certificate store depends on the entry point's name alone, whichever challenge is in
    // use; the getter also needs TLS-ALPN-01 to be the sole challenge. Its lambda holds a share of
    // `acme`, which keeps the provider alive after Prepare returns.
    if (name == wanted.acme) {
      ep.CertificateStore = deps_.certificateStore;
      if (wanted.tlsALPNOnly) {
        ep.TLSALPNGetter = [acme](const std::string& domain) {
          return acme->GetTLSALPNCertificate(domain);
        };
      }
    }
    entryPoints.emplace(name, std::move(ep));
  }

  global.ACME.reset();
  // Read here because the next statement moves `global` away.
  if (global.LifeCycle) {
    requestAcceptGraceTimeout = global.LifeCycle->RequestAcceptGraceTimeout.Std();
  }
  auto settings = korvane::server::NewBuilderSettings(std::move(global), std::move(entryPoints));
  settings.BuildBalancerMiddlewares = middleware::Builder{deps_.ratelimitServer}.Bind();
  server = korvane::server::NewServer(std::move(settings), deps_.provider);
  return base::Ok();
}

// The mutex guards no data of its own. The waiter holds it from its check until it sleeps and the
// listener takes it to notify, so a notification cannot slip in between and be lost.
struct ServerController::reloads {
  std::mutex mutex;
  std::condition_variable done;
};

// Merges two sources into a set, so a provider found in both, or labelled on several chunks, is
// awaited once. A provider of another type fails the cast and adds nothing.
std::set<std::string> ServerController::knownProviders() const {
  std::set<std::string> known;
  if (auto* cluster = dynamic_cast<const provider::Provider*>(deps_.provider.get())) {
    known = cluster->ConfiguredProviders();
  }
  if (deps_.configGetter != nullptr) {
    // The distribution labels every chunk of backends or frontends with its provider.
    for (const auto& config : deps_.configGetter->List()) {
      const auto& labels = config->spec().annotations().labels();
      auto element = labels.find("configuration-element");
      auto name = labels.find("provider");
      if (element != labels.end() && name != labels.end() &&
          (element->second == "backend" || element->second == "frontend")) {
        known.insert(name->second);
      }
    }
  }
  return known;
}

// The names are gathered once, on entry: a provider that first turns up during the wait does not
// prolong it. With no known provider it returns at once.
void ServerController::awaitConfiguration(const base::Context& ctx, reloads& reloaded) {
  const std::set<std::string> known = knownProviders();
  if (known.empty()) {
    return;
  }
  const auto until = std::chrono::steady_clock::now() + deps_.configurationWait;
  // A name counts as missing when it is absent or maps to null. With `a` and `b` known and `b`
  // mapped to null, the result is [b]; with no current map it is [a, b].
  auto missing = [&] {
    std::vector<std::string> out;
    auto current = server->CurrentConfigurations()->Get();
    for (const std::string& name : known) {
      if (current == nullptr) {
        out.push_back(name);
        continue;
      }
      auto it = current->find(name);
      if (it == current->end() || !it->second) {
        out.push_back(name);
      }
    }
    return out;
  };
  std::unique_lock lock(reloaded.mutex);
  for (;;) {
    auto left = missing();
    // Tested before the deadline, so a configuration that arrives at the last moment causes no
    // warning.
    if (left.empty() || ctx.Ended()) {
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      log::Warnf("The configuration of %v is not in force after %s: serving without it", left,
                 deps_.configurationWait);
      return;
    }
    // Woken by each reload; the context is looked at again every 100 ms.
    reloaded.done.wait_until(lock, std::min(until, now + std::chrono::milliseconds(100)));
  }
}

base::Status ServerController::Wait(const base::Context& ctx) {
  if (!server) {
    return base::NewError("server is not initialized");
  }
  // Stays empty on a normal end. The try block also spans the hook and the start, so a throw from
  // either still reaches stop.
  std::optional<std::string> panicked;
  try {
    if (deps_.beforeStart) {
      deps_.beforeStart();
    }
    // Shared with the listener, since the server that holds the listener can outlive this call. It
    // is registered before Start so that reloads during the start wake the wait.
    auto reloaded = std::make_shared<reloads>();
    server->AddListener([reloaded](const korvane::types::Configuration&) {
      std::lock_guard lock(reloaded->mutex);
      reloaded->done.notify_all();
    });
    server->Start([&] { awaitConfiguration(ctx, *reloaded); });
    ctx.Wait();
    std::cout << "ctx done server" << std::endl;
  } catch (const base::Panic& p) {
    panicked = p.Value();
  } catch (const std::exception& e) {
    panicked = e.what();
  } catch (...) {
    panicked = "unknown panic";
  }
  stop(panicked);
  return base::Ok();
}

void ServerController::stop(const std::optional<std::string>& panicked) {
  closeInError_ = false;
  if (panicked) {
    // The prefix may stand anywhere in the text, not just at its beginning. A match leaves the
    // flag false, so Close returns Ok and asks for no restart.
    if (panicked->find(types::kFatalPrefix) != std::string::npos) {
      log::Info("Panic recovered, the server will not be restarted.");
    } else {
      log::Info("Panic recovered, the server will be restarted automatically.");
      closeInError_ = true;
    }
  }
  // Captures copies and not `this`, because the routine may still run after the controller is
  // destroyed. The grace sleep comes before Stop, so the server is not yet told to stop while it
  // lasts.
  auto finish = [s = server, grace = requestAcceptGraceTimeout] {
    korvane::safe::RunProtected(
        [&] {
          log::Info("I have to go...");
          if (grace > base::Duration(0)) {
            log::Infof("Waiting %s for incoming requests to cease", grace);
            std::this_thread::sleep_for(grace);
          }
          log::Info("Stopping server gracefully");
          s->Stop();
        },
        korvane::safe::defaultRecoverRoutine);
    s->Close();
  };
  if (deps_.closing != nullptr) {
    korvane::server::goCounted(*deps_.closing, std::move(finish));
  } else {
    std::thread(std::move(finish)).detach();
  }
  // Returns once Stop has finished, or at once when Close got there first.
  server->Wait();
}

base::Status ServerController::Close() {
  if (closeInError_) {
    return base::NewError("error detected, restart server");
  }
  return base::Ok();
}

}  // namespace quorvessa::exec
