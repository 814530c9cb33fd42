// The two middleware chains a request crosses besides the backend chain: the entry-point chain
// (built once per entry point, in front of the swappable router) and the frontend chain (built at
// every reload per frontend and entry point, between the route and the backend chain), with the
// frontend's response modifier and the step that connects error pages to their backends.
#include "korvane/api/stats.h"
#include "korvane/log/log.h"
#include "korvane/metrics/metrics.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "korvane/middlewares/auth/auth.h"
#include "korvane/middlewares/compress.h"
#include "korvane/middlewares/headers.h"
#include "korvane/middlewares/ip_whitelister.h"
#include "korvane/middlewares/metrics.h"
#include "korvane/middlewares/recover.h"
#include "korvane/middlewares/redirect/redirect.h"
#include "korvane/middlewares/request_host.h"
#include "korvane/middlewares/secure.h"
#include "korvane/middlewares/stats.h"
#include "korvane/middlewares/tls_client_headers.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "korvane/server/builder.h"
#include "korvane/whitelist/ip.h"

namespace korvane::server {

namespace {

// Assembles ordered lists of chained handlers in which optional features appear only if
// configured. buildServerEntryPointMiddlewares returns the list for one entry point, and
// buildMiddlewares returns a frontend's list together with a response modifier and a step to run
// later. That later step exists because error pages need the handlers of other backends, which are
// looked up in a cache handed over afterwards. Both lists use the same helpers for white lists and
// redirects, where a null handler means that the feature is not wanted and an error stops the
// build. Handlers that may answer a request themselves are mostly wrapped in access log recorders,
// so that the log can name what answered.
constexpr std::string_view kKorvane = "Korvane";

// Security headers first, then the custom ones, so that a custom header of the same name wins.
modifyResponse buildModifyResponse(std::shared_ptr<middlewares::Secure> secure,
                                   std::shared_ptr<middlewares::HeaderStruct> header) {
  // An empty modifier, not one that does nothing, tells the forwarder that there is no work to do
  // on responses.
  if (!secure && !header) {
    return {};
  }
  // The function shares ownership of the two middlewares, which also stand in the request chain,
  // so they live as long as either the chain or the forwarder needs them.
  return [secure = std::move(secure), header = std::move(header)](http::Response& res) {
    if (secure) {
      // A failure here returns at once, and the custom headers are then not applied.
      if (auto st = secure->ModifyResponseHeaders(res); !st) {
        return st;
      }
    }
    if (header) {
      return header->ModifyResponseHeaders(res);
    }
    return base::Status();
  };
}

// Drops null handlers, so that a chain holds only handlers that can be called. Use it for a source
// that may have nothing to offer.
void addIfAny(std::vector<middlewares::ChainedHandlerPtr>& chain,
              middlewares::ChainedHandlerPtr handler) {
  if (handler) {
    chain.push_back(std::move(handler));
  }
}

// The peers whose X-Forwarded-For a white list of the entry point may believe: those its
// forwarded-header settings trust (every peer when they are insecure, none without settings).
base::Result<whitelist::TrustedPeers> trustedPeers(const configuration::EntryPoint& entryPoint) {
  if (!entryPoint.ForwardedHeaders) {
    return whitelist::NewTrustedPeers(false, {});
  }
  return whitelist::NewTrustedPeers(entryPoint.ForwardedHeaders->Insecure,
                                    entryPoint.ForwardedHeaders->TrustedIPs);
}

}  // namespace

// Joins two cases, no tracing middleware and a disabled one, into a null result, so that callers
// need a single test. The pointer is borrowed from the settings: it must not be deleted or kept
// beyond them.
const middlewares::tracing::Tracing* Builder::tracingOn() const {
  const auto& tracing = settings_.tracingMiddleware;
  return tracing && tracing->IsEnabled() ? tracing.get() : nullptr;
}

// The registry is used without a null check, so the settings must always carry one, even when
// metrics are switched off.
bool Builder::metricsEnabled() const { return settings_.metricsRegistry->IsEnabled(); }

// For handlers that the proxy answers by itself: the backend in the log is the proxy's own name.
http::HandlerPtr Builder::WrapHTTPHandlerWithAccessLog(http::HandlerPtr handler,
                                                       const std::string& frontendName) const {
  return withRecorders(std::move(handler), frontendName, std::string(kKorvane));
}

// The counterpart of withRecorders for handlers that stand in a chain. With the access log off the
// handler is returned as it came. With it on, even a null handler would come back as a non-null
// wrapper, so callers test for null before calling this.
middlewares::ChainedHandlerPtr Builder::withChainRecorders(middlewares::ChainedHandlerPtr handler,
                                                           const std::string& frontend,
                                                           const std::string& backend) const {
  if (!settings_.accessLoggerMiddleware) {
    return handler;
  }
  namespace accesslog = middlewares::accesslog;
  return std::make_shared<accesslog::SaveChainFrontend>(
      std::make_shared<accesslog::SaveChainBackend>(
          std::make_shared<accesslog::SaveChainUsername>(std::move(handler)), backend),
      frontend);
}

// Nests three recorders around the handler, with the frontend outermost, then the backend, then
// the user name. Without an access logger there is nothing to record into, so the handler is
// returned unwrapped.
http::HandlerPtr Builder::withRecorders(http::HandlerPtr handler, const std::string& frontend,
                                        const std::string& backend) const {
  if (!settings_.accessLoggerMiddleware) {
    return handler;
  }
  namespace accesslog = middlewares::accesslog;
  return std::make_shared<accesslog::SaveFrontend>(
      std::make_shared<accesslog::SaveBackend>(
          std::make_shared<accesslog::SaveUsername>(std::move(handler)), backend),
      frontend);
}

// The order of the list is the order of the chain. Recovery comes first so that it covers
// everything after it; tracing, access log and metrics follow, ahead of redirect, authentication
// and white list, so that they also cover requests which those handlers answer themselves.
base::Result<std::vector<middlewares::ChainedHandlerPtr>> Builder::buildServerEntryPointMiddlewares(
    const std::string& serverEntryPointName) const {
  const configuration::GlobalConfiguration& globalConfiguration = settings_.globalConfiguration;
  const auto& accessLoggerMiddleware = settings_.accessLoggerMiddleware;
  std::vector<middlewares::ChainedHandlerPtr> serverMiddlewares;
  serverMiddlewares.push_back(middlewares::ChainRecoverHandler());

  if (const auto* tracing = tracingOn()) {
    log::Debug("Added entrypoint tracing middleware");
    addIfAny(serverMiddlewares, tracing->NewEntryPoint(serverEntryPointName));
  }
  if (accessLoggerMiddleware) {
    serverMiddlewares.push_back(accessLoggerMiddleware);
  }
  if (metricsEnabled()) {
    serverMiddlewares.push_back(middlewares::NewEntryPointMetricsMiddleware(
        *settings_.metricsRegistry, serverEntryPointName));
  }
  if (globalConfiguration.API) {
    // The collector that the engine API's health answer reads.
    addIfAny(serverMiddlewares, globalConfiguration.API->Stats);
    // Needs both the setting and a recorder; the setting alone adds nothing.
    if (globalConfiguration.API->Statistics && settings_.statsRecorder) {
      serverMiddlewares.push_back(settings_.statsRecorder);
    }
  }

  // The name must be a key of the configured entry points, since at() throws for an unknown one
  // instead of returning an error.
  const configuration::EntryPoint& ep =
      settings_.entryPoints.at(serverEntryPointName).Configuration;
  if (ep.Redirect) {
    // Builds the redirects of all entry points and then takes out its own, so a broken redirect on
    // another entry point makes this one fail as well.
    auto redirectHandlers = buildEntryPointRedirect();
    if (!redirectHandlers) {
      return base::Errorf("failed to create redirect middleware: %v", redirectHandlers.error());
    }
    // There may be no entry even though a redirect is configured, because one that points back to
    // its own entry point is left out. The handler found is already wrapped in recorders.
    if (auto it = redirectHandlers->find(serverEntryPointName); it != redirectHandlers->end()) {
      addIfAny(serverMiddlewares, it->second);
    }
  }

  if (ep.Auth) {
    auto authMiddleware =
        middlewares::auth::NewAuthenticator(&*ep.Auth, settings_.tracingMiddleware.get());
    if (!authMiddleware) {
      return base::Errorf("failed to create authentication middleware: %v", authMiddleware.error());
    }
    serverMiddlewares.push_back(withChainRecorders(
        std::move(*authMiddleware), base::Sprintf("Auth for entrypoint %s", serverEntryPointName),
        std::string(kKorvane)));
  }

  if (ep.Compress) {
    serverMiddlewares.push_back(std::make_shared<middlewares::Compress>());
  }

  auto ipWhitelistMiddleware = buildIPWhiteLister(ep.WhiteList, ep.WhitelistSourceRange, ep);
  if (!ipWhitelistMiddleware) {
    return base::Errorf("failed to create ip whitelist middleware: %v",
                        ipWhitelistMiddleware.error());
  }
  // Null means that no source ranges are configured, so all sources are let through to the next
  // handler.
  if (*ipWhitelistMiddleware) {
    serverMiddlewares.push_back(
        withChainRecorders(std::move(*ipWhitelistMiddleware),
                           base::Sprintf("ipwhitelister for entrypoint %s", serverEntryPointName),
                           std::string(kKorvane)));
  }

  serverMiddlewares.push_back(std::make_shared<middlewares::RequestHost>());
  return serverMiddlewares;
}

// Builds the frontend's chain in this order: error pages, metrics, white list, redirect, custom
// headers, security headers, basic authentication, TLS client headers, authentication. The first
// error ends the build. The caller must also pass the response modifier to the forwarder and run
// postConfig, if set, once the backend handlers exist.
base::Result<frontendMiddlewares> Builder::buildMiddlewares(
    const std::string& frontendName, const types::Frontend& frontend,
    const reflect::Map<std::optional<types::Backend>>& backends, const std::string& entryPointName,
    const configuration::EntryPoint& entryPoint, const std::string& providerName) const {
  frontendMiddlewares result;
  std::vector<middlewares::ChainedHandlerPtr>& middle = result.handlers;

  if (!frontend.Errors.empty()) {
    auto handlers =
        buildErrorPagesMiddleware(frontendName, frontend, backends, entryPointName, providerName);
    if (!handlers) {
      return handlers.error();
    }
    // Copies the pointers, so the chain and the later step refer to the same handler objects. That
    // is how postConfig can complete handlers which are already in the chain.
    for (const auto& h : *handlers) {
      middle.push_back(h);
    }
    result.postConfig = errorPagesPostConfig(std::move(*handlers));
  }

  if (metricsEnabled()) {
    middle.push_back(
        middlewares::NewBackendMetricsMiddleware(*settings_.metricsRegistry, frontend.Backend));
  }

  auto ipWhitelistMiddleware =
      buildIPWhiteLister(frontend.WhiteList, frontend.WhitelistSourceRange, entryPoint);
  if (!ipWhitelistMiddleware) {
    return base::Errorf("error creating IP Whitelister: %s", ipWhitelistMiddleware.error());
  }
  if (*ipWhitelistMiddleware) {
    if (frontend.WhiteList) {
      log::Debugf("Configured IP Whitelists: %v", frontend.WhiteList->SourceRange);
    } else {
      log::Debugf("Configured IP Whitelists: %v", frontend.WhitelistSourceRange);
    }
    auto handler = withChainRecorders(std::move(*ipWhitelistMiddleware),
                                      base::Sprintf("ipwhitelister for %s", frontendName),
                                      std::string(kKorvane));
    // The span wrapper goes around the recorders, and it receives a null tracer when tracing is
    // off.
    middle.push_back(middlewares::tracing::NewChainHandlerWrapper(tracingOn(), "IP whitelist",
                                                                  std::move(handler), false));
  }

  // A redirect to the entry point the request came in on would loop, so it is left out. A regex
  // redirect has an empty EntryPoint, which differs from a name such as "http", and so passes this
  // test.
  if (frontend.Redirect && frontend.Redirect->EntryPoint != entryPointName) {
    auto rewrite = buildRedirectHandler(entryPointName, *frontend.Redirect);
    if (!rewrite) {
      return base::Errorf("error creating Frontend Redirect: %v", rewrite.error());
    }
    if (*rewrite) {
      middle.push_back(withChainRecorders(std::move(*rewrite),
                                          base::Sprintf("frontend redirect for %s", frontendName),
                                          std::string(kKorvane)));
    }
    log::Debugf("Frontend %s redirect created", frontendName);
  }

  // Declared outside the block because the same object is needed twice: in the chain for requests
  // and in the response modifier at the end. It stays null if there are no custom headers.
  std::shared_ptr<middlewares::HeaderStruct> headerMiddleware;
  if (types::HasCustomHeadersDefined(frontend.Headers)) {
    headerMiddleware = middlewares::NewHeaderFromStruct(frontend.Headers);
    log::Debugf("Adding header middleware for frontend %s", frontendName);
    middle.push_back(middlewares::tracing::NewChainHandlerWrapper(tracingOn(), "Header",
                                                                  headerMiddleware, false));
  }

  // Null when the header settings ask for no security handling; buildModifyResponse accepts that.
  std::shared_ptr<middlewares::Secure> secureMiddleware = middlewares::NewSecure(frontend.Headers);
  if (secureMiddleware) {
    log::Debugf("Adding secure middleware for frontend %s", frontendName);
    middle.push_back(secureMiddleware);
  }

  // Independent of the Auth block further down. If both are configured both are added, this one
  // first.
  if (!frontend.BasicAuth.empty()) {
    log::Debugf("Adding basic authentication for frontend %s", frontendName);
    auto authMiddleware = buildBasicAuthMiddleware(frontend.BasicAuth);
    if (!authMiddleware) {
      return authMiddleware.error();
    }
    middle.push_back(withChainRecorders(std::move(*authMiddleware),
                                        base::Sprintf("Basic Auth for %s", frontendName),
                                        std::string(kKorvane)));
  }

  if (frontend.PassTLSClientCert) {
    log::Debugf("Adding TLSClientHeaders middleware for frontend %s", frontendName);
    middle.push_back(middlewares::tracing::NewChainHandlerWrapper(
        tracingOn(), "TLSClientHeaders",
        middlewares::NewTLSClientHeaders(*frontend.PassTLSClientCert), false));
  }

  if (frontend.Auth) {
    auto authMiddleware =
        middlewares::auth::NewAuthenticator(&*frontend.Auth, settings_.tracingMiddleware.get());
    if (!authMiddleware) {
      return authMiddleware.error();
    }
    middle.push_back(withChainRecorders(std::move(*authMiddleware),
                                        base::Sprintf("Auth for %s", frontendName),
                                        std::string(kKorvane)));
  }

  // The pointers may be moved only here, after their last use; the chain above holds its own
  // copies.
  result.responseModifier =
      buildModifyResponse(std::move(secureMiddleware), std::move(headerMiddleware));
  return result;
}

// Creates one handler per usable error page. An entry without a value, one that names the
// frontend's own backend, or one whose backend does not exist is skipped, so that the frontend
// still works without that page. Only a failure to create the handler itself is returned as an
// error.
base::Result<std::vector<std::shared_ptr<middlewares::errorpages::Handler>>>
buildErrorPagesMiddleware(const std::string& frontendName, const types::Frontend& frontend,
                          const reflect::Map<std::optional<types::Backend>>& backends,
                          const std::string& entryPointName, const std::string& providerName) {
  std::vector<std::shared_ptr<middlewares::errorpages::Handler>> errorPageHandlers;
  for (const auto& [errorPageName, errorPage] : frontend.Errors) {
    if (!errorPage) {
      continue;
    }
    if (frontend.Backend == errorPage->Backend) {
      log::Errorf(
          "Error when creating error page %q for frontend %q: error pages backend %q is the same "
          "as backend for the frontend (infinite call risk).",
          errorPageName, frontendName, errorPage->Backend);
      continue;
    }
    auto backend = backends.find(errorPage->Backend);
    // The backend map may hold a name without a value, so finding the key is not enough.
    if (backend == backends.end() || !backend->second) {
      log::Errorf(
          "Error when creating error page %q for frontend %q: the backend %q doesn't exist.",
          errorPageName, frontendName, errorPage->Backend);
      continue;
    }
    // The name joins entry point, provider and backend with nothing between them: "http", "file"
    // and "errors" give "httpfileerrors". The later step finds backend handlers in its cache by
    // name, so a change to this form must be made where the cache keys are formed too.
    auto errorPagesHandler = middlewares::errorpages::NewHandler(
        *errorPage, entryPointName + providerName + errorPage->Backend);
    if (!errorPagesHandler) {
      return base::Errorf("error creating error pages: %v", errorPagesHandler.error());
    }
    // A server with the key "error" in the error page's backend supplies the fallback URL. Without
    // one the field keeps what NewHandler gave it.
    if (auto errorServer = backend->second->Servers.find("error");
        errorServer != backend->second->Servers.end()) {
      (*errorPagesHandler)->FallbackURL = errorServer->second.URL;
    }
    errorPageHandlers.push_back(std::move(*errorPagesHandler));
  }
  return errorPageHandlers;
}

// Returns a function that gives each error page handler its backend's handler. It owns its list of
// pointers, so it can run after buildMiddlewares has returned, but it must be given a cache that
// already holds the backend handlers. It stops at the first failure, leaving later pages not
// loaded.
handlerPostConfig errorPagesPostConfig(
    std::vector<std::shared_ptr<middlewares::errorpages::Handler>> epHandlers) {
  return [epHandlers = std::move(epHandlers)](const handlerCache& backendsHandlers) {
    for (const auto& errorPageHandler : epHandlers) {
      // A backend missing from the cache is not in itself an error. The page is then loaded with a
      // null handler, and only if PostLoad refuses that does the step fail, with a message that
      // names the fallback URL.
      if (auto handler = backendsHandlers.find(errorPageHandler->BackendName);
          handler != backendsHandlers.end()) {
        if (auto st = errorPageHandler->PostLoad(handler->second); !st) {
          return base::Status(base::Errorf("failed to configure error pages for backend %s: %v",
                                           errorPageHandler->BackendName, st.error()));
        }
      } else if (auto st = errorPageHandler->PostLoad(nullptr); !st) {
        return base::Status(base::Errorf("failed to configure error pages for %s: %v",
                                         errorPageHandler->FallbackURL, st.error()));
      }
    }
    return base::Status();
  };
}

// Puts the plain user list into a full authentication setting with only the basic part filled, so
// that this older form of configuration and the Auth setting go through the same authenticator.
base::Result<middlewares::ChainedHandlerPtr> Builder::buildBasicAuthMiddleware(
    const std::vector<std::string>& users) const {
  types::Auth authConfig;
  // Basic is optional and has to hold a value before its user list can be assigned.
  authConfig.Basic = types::Basic{};
  authConfig.Basic->Users = types::Users(users);
  auto authMiddleware =
      middlewares::auth::NewAuthenticator(&authConfig, settings_.tracingMiddleware.get());
  if (!authMiddleware) {
    return base::Errorf("error creating Basic Auth: %v", authMiddleware.error());
  }
  return middlewares::ChainedHandlerPtr(std::move(*authMiddleware));
}

// Gives a map from entry point name to redirect handler. Entry points without a redirect, or whose
// redirect leads to themselves, have no entry, so callers must look a name up rather than expect
// it to be there.
base::Result<std::map<std::string, middlewares::ChainedHandlerPtr>>
Builder::buildEntryPointRedirect() const {
  std::map<std::string, middlewares::ChainedHandlerPtr> redirectHandlers;
  for (const auto& [entryPointName, ep] : settings_.entryPoints) {
    const auto& redirect = ep.Configuration.Redirect;
    if (!redirect || redirect->EntryPoint == entryPointName) {
      continue;
    }
    auto handler = buildRedirectHandler(entryPointName, *redirect);
    if (!handler) {
      return base::Errorf("error loading configuration for entrypoint %s: %v", entryPointName,
                          handler.error());
    }
    // Tested before wrapping, because the recorders would turn a null handler into one that looks
    // usable.
    if (*handler) {
      redirectHandlers[entryPointName] = withChainRecorders(
          std::move(*handler), base::Sprintf("entrypoint redirect for %s", entryPointName),
          std::string(kKorvane));
    }
  }
  return redirectHandlers;
}

// Serves both entry points and frontends. A target entry point takes precedence: if one is named,
// the regex and the replacement are not looked at.
base::Result<middlewares::ChainedHandlerPtr> Builder::buildRedirectHandler(
    const std::string& srcEntryPointName, const types::Redirect& opt) const {
  if (!opt.EntryPoint.empty()) {
    auto entryPoint = settings_.entryPoints.find(opt.EntryPoint);
    // The target must be among the configured entry points, because its configuration is what the
    // redirect handler is built from.
    if (entryPoint == settings_.entryPoints.end()) {
      return base::Errorf("unknown target entrypoint %q", opt.EntryPoint);
    }
    log::Debugf("Creating entry point redirect %s -> %s", srcEntryPointName, opt.EntryPoint);
    return middlewares::redirect::NewEntryPointHandler(entryPoint->second.Configuration,
                                                       opt.Permanent);
  }
  // Used whenever no target entry point is given, so a redirect setting with everything left blank
  // also ends up here, and NewRegexHandler decides whether its values are acceptable.
  auto handler = middlewares::redirect::NewRegexHandler(opt.Regex, opt.Replacement, opt.Permanent);
  if (!handler) {
    return handler.error();
  }
  log::Debugf("Creating regex redirect %s -> %s -> %s", srcEntryPointName, opt.Regex,
              opt.Replacement);
  return handler;
}

// Picks the source ranges from one of two settings, with the WhiteList form first. The plain list
// is used only if that form is absent or has no ranges; the two are never merged. If neither has
// ranges the result is a null handler, which callers must tell apart from an error.
base::Result<middlewares::ChainedHandlerPtr> buildIPWhiteLister(
    const std::optional<types::WhiteList>& whiteList, const std::vector<std::string>& wlRange,
    const configuration::EntryPoint& entryPoint) {
  std::vector<std::string> ranges;
  bool useXForwardedFor = false;
  if (whiteList && !whiteList->SourceRange.empty()) {
    ranges = whiteList->SourceRange;
    useXForwardedFor = whiteList->UseXForwardedFor;
  } else if (!wlRange.empty()) {
    // With the plain list useXForwardedFor stays false, even if a WhiteList without ranges had
    // asked for it.
    ranges = wlRange;
  } else {
    return middlewares::ChainedHandlerPtr();
  }
  // Worked out only if X-Forwarded-For is to be used. Otherwise the default value is passed on,
  // and a trusted address that cannot be read does not fail a white list which never needs it.
  whitelist::TrustedPeers trusted;
  if (useXForwardedFor) {
    auto peers = trustedPeers(entryPoint);
    if (!peers) {
      return peers.error();
    }
    trusted = std::move(*peers);
  }
  auto lister = middlewares::NewIPWhiteLister(ranges, useXForwardedFor, std::move(trusted));
  if (!lister) {
    return lister.error();
  }
  return middlewares::ChainedHandlerPtr(std::move(*lister));
}

}  // namespace korvane::server
