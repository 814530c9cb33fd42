/*
 * Runs a set of small HTTP servers inside the test process, one per loopback address and all on
 * one port. The constructor binds every address before it starts any server, then gives each node
 * its own thread. Handlers read the node's answer under its mutex, so Set can change it between
 * requests. Destruction raises a shared flag that frees held answers, then closes, joins and drops
 * each server in turn.
 */
#include "test/metricsnodes/metricsnodes.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/response_writer.h"
#include "platform/http/server/server.h"

namespace test::metricsnodes {

namespace asio = boost::asio;

struct Node {
  mutable std::mutex mu;  // guards answer
  Answer answer;
  std::atomic<int> requests{0};
  std::shared_ptr<http::Server> server;
  std::thread serving;
};

struct Nodes::Impl {
  std::vector<std::shared_ptr<Node>> nodes;
  std::atomic<bool> released{false};
  int port = 0;

  void Stop() {
    // Raised before any server closes, so held answers leave their polling loop at the next 10 ms
    // tick.
    released = true;
    for (auto& n : nodes) {
      if (n->server != nullptr) {
        static_cast<void>(n->server->Close());
      }
      if (n->serving.joinable()) {
        n->serving.join();
      }
      // The server's handler holds its node: dropping the server ends that cycle.
      n->server.reset();
    }
    nodes.clear();
  }
};

namespace {

std::string IPOf(size_t i) { return base::Sprintf("127.0.0.%d", i + 2); }

http::HandlerPtr Serve(std::shared_ptr<Node> node, std::shared_ptr<const std::atomic<bool>> gone) {
  return http::HandlerFunc::New(
      [node, gone](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        node->requests++;
        Answer a;
        {
          // The answer is copied so that the lock is not held across the co_await steps below.
          std::lock_guard lock(node->mu);
          a = node->answer;
        }
        if (r.URL().Path != "/metrics") {
          // A fresh Answer has hang false, so a request for another path is answered at once even
          // while the node holds its metrics.
          a = Answer{.status = 404, .contentType = "text/plain", .body = "404 page not found\n"};
        }
        if (a.hang) {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (!gone->load()) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
          }
        }
        w.Header().Set("Content-Type", a.contentType);
        w.Header().Set("Content-Length", std::to_string(a.body.size()));
        w.WriteHeader(a.status);
        co_await w.Write(a.body);
      });
}

}  // namespace

Nodes::Nodes(size_t n) : impl_(std::make_shared<Impl>()) {
  // The "released" flag lives as long as a held answer may look at it.
  auto gone = std::shared_ptr<const std::atomic<bool>>(impl_, &impl_->released);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<http::ListenerPtr> listeners;
    int port = 0;
    for (size_t i = 0; i < n; ++i) {
      auto l = http::Listen(IPOf(i) + ":" + std::to_string(port));
      if (!l) {
        error_ = base::Sprintf("listen on %s: %v", IPOf(i), l.error());
        break;
      }
      if (port == 0) {
        std::string addr = (*l)->Addr();
        port = std::stoi(addr.substr(addr.rfind(':') + 1));
      }
      listeners.push_back(std::move(*l));
    }
    if (listeners.size() != n) {
      for (auto& l : listeners) {
        static_cast<void>(l->Close());
      }
      continue;
    }
    // Drops the message a failed earlier attempt left, since a non-empty error means the nodes did
    // not start.
    error_.clear();
    impl_->port = port;
    for (size_t i = 0; i < n; ++i) {
      auto node = std::make_shared<Node>();
      node->server = std::make_shared<http::Server>();
      node->server->Handler = Serve(node, gone);
      node->serving = std::thread([srv = node->server, l = std::move(listeners[i])]() mutable {
        static_cast<void>(srv->Serve(std::move(l)));
      });
      impl_->nodes.push_back(std::move(node));
    }
    return;
  }
}

Nodes::~Nodes() { impl_->Stop(); }

std::string Nodes::MetricsAddress() const { return ":" + std::to_string(impl_->port); }

std::string Nodes::IP(size_t i) const { return IPOf(i); }

void Nodes::Set(size_t i, Answer a) {
  // Needs `i` below the number of started nodes, as the index is not checked.
  std::lock_guard lock(impl_->nodes[i]->mu);
  impl_->nodes[i]->answer = std::move(a);
}

int Nodes::Requests(size_t i) const { return impl_->nodes[i]->requests.load(); }

std::vector<qvorch::v1::Node> Nodes::Records() const {
  std::vector<qvorch::v1::Node> out;
  for (size_t i = 0; i < impl_->nodes.size(); ++i) {
    qvorch::v1::Node& n = out.emplace_back();
    n.mutable_meta()->set_id("node" + std::to_string(i));
    n.set_role(qvorch::v1::WORKER);
    n.mutable_status()->set_addr(IPOf(i));
    n.mutable_description()->set_hostname("node-" + std::to_string(i));
  }
  return out;
}

}  // namespace test::metricsnodes
