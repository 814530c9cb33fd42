#include "korvane/server/server.h"

#include "korvane/log/log.h"
#include "korvane/metrics/metrics.h"
#include "korvane/server/header.h"
#include "platform/base/signal.h"

namespace korvane::server {

Server::Server(configuration::GlobalConfiguration globalConfiguration,
               std::shared_ptr<provider::Provider> provider,
               std::map<std::string, EntryPoint> entryPoints)
    : currentConfigurations(
          std::make_shared<safe::Safe<types::Configurations>>(types::Configurations())),
      globalConfiguration(std::move(globalConfiguration)),
      metricsRegistry(metrics::NewVoidRegistry()),
      provider(std::move(provider)),
      entryPoints(std::move(entryPoints)),
      bufferPool(newBufferPool()),
      BuildBalancerMiddlewares(&Server::buildBalancerMiddlewares) {
  routinesPool = safe::NewPool(base::Background());
  auto transport = createHTTPTransport(this->globalConfiguration);
  if (!transport) {
    log::Errorf("failed to create HTTP transport: %v", transport.error());
    // Forwarders still need a transport: the process's default one (HTTP/1.1 and HTTP/2 over
    // TLS, proxies from the environment) stands in.
    defaultForwardingRoundTripper = http::DefaultTransport();
  } else {
    defaultForwardingRoundTripper = std::move(*transport);
  }
}

Server::~Server() {
  // The stop sequence of StartWithContext uses the server to the end.
  stopSequence_.Wait();
  routinesPool->Cleanup();
  configurationChan.Close();
  providerRoutine_.Wait();
  base::StopNotifySignals(signals);
  // Serving routines end once their server is shut down; one that was never stopped is closed.
  for (const auto& [name, ep] : serverEntryPoints) {
    if (ep->httpServer && !ep->httpServer->ShuttingDown()) {
      (void)ep->httpServer->Close();
    }
  }
  servingRoutines_.Wait();
}

http::HandlerPtr Server::WrapHTTPHandlerWithAccessLog(http::HandlerPtr handler,
                                                      const std::string& frontendName) const {
  return withRecorders(std::move(handler), frontendName, "Korvane");
}

}  // namespace korvane::server
