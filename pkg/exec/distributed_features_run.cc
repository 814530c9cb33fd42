// The run loops of the two distributed-features tasks: the control node's dialer and the data
// node's gRPC endpoint.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <unistd.h>

#include <thread>

#include "korvane/log/log.h"
#include "pkg/exec/distributed_features.h"
#include "pkg/ip/ip.h"
#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/grpcserve/grpcserve.h"
#include "platform/orchestrator/credentials.h"

namespace quorvessa::exec {

namespace log = korvane::log;

// Waits for either the end of the context or a tick, and dials on this same thread, so
// connections_ needs no lock. A slow dial therefore delays the reaction to a stop.
base::Status DistributedFeaturesController::Wait(const base::Context& ctx) {
  base::Ticker ticker(tickPeriod);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ctx.Done(), [&](auto) { done = true; })
        .Recv(ticker.C(), [&](auto) { connectDataNodes(ctx); })
        .Wait();
  }
  ticker.Stop();
  // All streams are closed before the first join, so the handlers wind down together instead of
  // one after another. The joins must come before the clear, because destroying a std::thread that
  // is still joinable ends the process.
  for (connection& c : connections_) {
    c.stream->Close();
  }
  for (connection& c : connections_) {
    c.handler.join();
  }
  connections_.clear();
  return base::Ok();
}

// Does one round of dialing. A node that cannot be listed, reached or dialed is skipped without a
// stored failure, so the next tick tries it again.
void DistributedFeaturesController::connectDataNodes(const base::Context& ctx) {
  if (!cluster || !cluster->client || !credentials) {
    return;
  }
  auto nodes = cluster->client->listNodes({v1::WORKER}, "", std::nullopt);
  if (!nodes) {
    log::Debugf("unable to list data nodes: %v", nodes.error());
    return;
  }
  for (const v1::Node& node : *nodes) {
    {
      // The lock covers just the lookup. Holding it while dialing would block the handlers, which
      // need it to remove their node's id.
      std::lock_guard lock(connectedLock);
      if (connectedClients.contains(node.meta().id())) {
        continue;
      }
    }
    if (!node.has_description()) {
      continue;
    }
    const std::string port = base::Sprintf(":%d", kRatelimitPort);
    // The host name comes first and the address from the node's status second, each with the fixed
    // port, as in "node1:8484".
    std::vector<std::string> candidates = {node.description().hostname() + port,
                                           node.status().addr() + port};
    auto addr = ip::GetValidPeer(candidates);
    if (!addr) {
      log::Debugf("Unable to reach data node API: unable to reach node %v: %v", candidates,
                  addr.error());
      continue;
    }
    if (addr->empty()) {
      continue;
    }
    auto stream = ratelimit::Connect(qvorch::DialNode(*addr, *credentials, v1::WORKER));
    if (!stream) {
      log::Errorf("unable to create ratelimit client: %v", stream.error());
      continue;
    }
    // The context may have ended during the dial. Returning here keeps a late stream from being
    // registered or given a handler.
    if (ctx.Err()) {
      return;
    }
    {
      std::lock_guard lock(connectedLock);
      // Registered before the handler starts. In the other order, a stream that ended at once
      // could have its id erased first and inserted afterwards, and the node would never be dialed
      // again.
      connectedClients.insert(node.meta().id());
    }
    // The handlers of ended streams are joined here, so that reconnections pile up nothing.
    std::erase_if(connections_, [](connection& c) {
      if (!c.ended->load()) {
        return false;
      }
      c.handler.join();
      return true;
    });
    // Shared by the handler, which reads from it, and by connections_, through which Wait closes
    // it on a stop.
    std::shared_ptr<ConnectClient> shared = std::move(*stream);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The id is copied because node refers into a list that is gone once this round returns.
    std::thread handler([this, shared, ended, id = node.meta().id()] {
      HandleConnection(*shared, id);
      {
        std::lock_guard lock(connectedLock);
        connectedClients.erase(id);
      }
      // The handler's last step, so the join made after seeing the flag hardly waits.
      ended->store(true);
    });
    connections_.push_back({shared, ended, std::move(handler)});
  }
}

// Opens the port, starts the gRPC server behind the guard, then blocks until the context ends and
// takes things down in a fixed order. Callers are admitted only if their node credentials show the
// manager role.
base::Status DistributedFeaturesDatanodeController::Wait(const base::Context& ctx) {
  if (!credentials_) {
    return base::NewError("the node's credentials are not known yet");
  }
  auto self = credentials_;
  base::Chan<bool> stop;
  auto service = ratelimit::NewAPIService(
      ratelimitServer,
      [self](const grpc::ServerContext& c) {
        auto peer = qvorch::CallerNode(c, *self);
        return peer && peer->Role == v1::MANAGER;
      },
      stop);
  auto fd = grpcserve::ListenTCP(listenAddress);
  if (!fd) {
    return base::Errorf("unable to open the rate-limit endpoint: %v", fd.error());
  }
  // Any host may reach the port: its connections come through the guard, which bounds those
  // that have not finished their handshake.
  const grpcserve::HandshakeLimits limits = grpcserve::DefaultHandshakeLimits();
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  // The guard is made before the acceptor exists, so the route captures the variable by reference
  // and reads it per connection. That works because Run starts only after the acceptor is set and
  // the server is up.
  auto guard = grpcserve::Guard::New(*fd, {.first = grpcserve::FirstMessage::kTLSRecord,
                                           .limits = limits,
                                           .route = [&acceptor](int) { return acceptor.get(); }});
  if (!guard) {
    // Without a guard, the descriptor is still this function's to close.
    close(*fd);
    return base::Errorf("unable to open the rate-limit endpoint: %v", guard.error());
  }
  grpc::ServerBuilder builder;
  using Type = grpc::ServerBuilder::experimental_type::ExternalConnectionType;
  // With FROM_FD, gRPC opens no port of its own: it takes over connections already accepted and
  // runs the TLS handshake on them.
  acceptor = builder.experimental().AddExternalConnectionAcceptor(
      Type::FROM_FD, qvorch::NodeServerCredentials(*self));
  grpcserve::SetHandshakeTimeout(builder, limits.Timeout);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    return base::Errorf("listen tcp %s: unable to open the rate-limit endpoint", listenAddress);
  }
  // Run keeps accepting until the guard is stopped, so it gets its own thread while this one waits
  // for the context.
  std::thread accepting([g = guard->get(), this] {
    if (auto st = g->Run(); !st) {
      log::Errorf("Rate-limit endpoint %s: %v", listenAddress, st.error());
    }
  });
  ctx.Wait();
  (*guard)->Stop();
  // The accepting thread is joined and the guard destroyed before the server shuts down, so no
  // connection is routed to an acceptor whose server is going away.
  accepting.join();
  guard->reset();
  // The pumps wait for questions, not for their calls: they are told first.
  stop.Close();
  // A deadline of now makes gRPC cancel the calls still running instead of waiting for them.
  server->Shutdown(std::chrono::system_clock::now());
  return base::Ok();
}

}  // namespace quorvessa::exec
