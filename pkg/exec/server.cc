#include "pkg/exec/server.h"

#include <iostream>
#include <thread>

#include "korvane/configuration/configuration.h"
#include "korvane/log/log.h"
#include "korvane/ping/ping.h"
#include "korvane/provider/acme/provider.h"
#include "korvane/router/internal_router.h"
#include "korvane/safe/routine.h"
#include "korvane/server/acme_startup.h"
#include "korvane/server/server.h"
#include "pkg/distributed/middleware/builder.h"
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
  out.tlsALPNOnly = a.TLSChallenge && !a.HTTPChallenge && !a.DNSChallenge;
  return out;
}

}  // namespace

ServerController::ServerController(v1::Task t, ServerDependencies deps)
    : task(std::move(t)), deps_(std::move(deps)) {}

ServerController::~ServerController() = default;

base::Status ServerController::Prepare(const base::Context&) {
  GlobalConfiguration global;
  const std::string& payload = task.spec().runtime().payload().value();
  if (auto st = reflect::UnmarshalJSON(payload, global); !st) {
    // The payload carries the server's credentials: its size is logged, not its text.
    log::Errorf("Unable to unmarshal configuration (%d bytes): %v", payload.size(), st.error());
    return base::Ok();
  }
  global.SetEffectiveConfiguration("");
  global.ProvidersThrottleDuration = korvane::configuration::Duration(std::chrono::seconds(1));
  log::Debug("Global configuration loaded");

  if (task.spec().resources_size() > 0) {
    const std::string& id = task.spec().resources(0).id();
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
  global.ACME.reset();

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
  if (global.LifeCycle) {
    requestAcceptGraceTimeout = global.LifeCycle->RequestAcceptGraceTimeout.Std();
  }
  auto settings = korvane::server::NewBuilderSettings(std::move(global), std::move(entryPoints));
  settings.BuildBalancerMiddlewares = middleware::Builder{deps_.ratelimitServer}.Bind();
  server = korvane::server::NewServer(std::move(settings), deps_.provider);
  return base::Ok();
}

base::Status ServerController::Wait(const base::Context& ctx) {
  if (!server) {
    return base::NewError("server is not initialized");
  }
  std::optional<std::string> panicked;
  try {
    if (deps_.beforeStart) {
      deps_.beforeStart();
    }
    server->Start();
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
    if (panicked->find(types::kFatalPrefix) != std::string::npos) {
      log::Info("Panic recovered, the server will not be restarted.");
    } else {
      log::Info("Panic recovered, the server will be restarted automatically.");
      closeInError_ = true;
    }
  }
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
