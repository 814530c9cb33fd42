// Websocket peers for tests, on Beast's websocket stream with blocking calls: an echo server
// (a thread per connection) and a client driven from the test thread.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <list>

#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/core/header.h"
#include "platform/http/core/status.h"
#include "test/httptest/httptest.h"

namespace httptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Provides both ends of a websocket for tests, using blocking calls only. On the server, one
// thread accepts connections and starts a further thread for each, which reads the HTTP request,
// then either refuses it or upgrades and echoes messages until an error. The mutex guards what
// these threads share with the test: sockets, threads, pings, headers and the pending refusal; the
// close code and drop flag are atomics in the owner. On the client, Dial creates the stream, so it
// must succeed before anything is sent or received.
struct WebsocketEchoServer::Impl {
  WebsocketEchoServer* owner;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex mu;
  std::list<std::thread> threads;
  // Entries stay until destruction, finished connections included, so the destructor can reach
  // each socket that may still block a thread.
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::string> pings;
  std::vector<std::pair<std::string, std::string>> lastHeaders;
  int refuseStatus = 0;
  std::string refuseBody;
  std::atomic<bool> stopping{false};

  // Each way out of ServeConn leads here. The explicit close is needed because the sockets list
  // still shares ownership: dropping this pointer alone would leave the connection open for the
  // client.
  void Serve(std::shared_ptr<tcp::socket> sock) {
    ServeConn(*sock);
    beast::error_code ec;
    std::lock_guard lock(mu);  // the destructor shuts sockets down under it
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
  }

  // Reads the handshake request itself instead of leaving that to the websocket stream, so the
  // headers can be recorded and the upgrade refused with a plain HTTP answer. Otherwise the parsed
  // request is passed on to accept.
  void ServeConn(tcp::socket& conn) {
    auto* sock = &conn;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::error_code ec;
    beast::http::read(*sock, buf, req, ec);
    if (ec) {
      return;
    }
    int refuse;
    std::string body;
    {
      std::lock_guard lock(mu);
      lastHeaders.clear();
      for (const auto& f : req) {
        lastHeaders.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      // Taking the refusal and resetting it under one lock makes it count for a single handshake,
      // even when two connections arrive together.
      refuse = refuseStatus;
      body = refuseBody;
      refuseStatus = 0;
    }
    if (refuse != 0) {
      beast::http::response<beast::http::string_body> res{beast::http::status(refuse), 11};
      res.set("X-Refused", "yes");
      res.body() = body;
      res.prepare_payload();
      beast::http::write(*sock, res, ec);
      return;
    }
    ws::stream<tcp::socket&> w(*sock);
    std::string proto(req[beast::http::field::sec_websocket_protocol]);
    // An offer of "chat, superchat" gives "chat". Without a comma, find returns npos and the whole
    // value stays; without the header it is empty and the answer names no subprotocol.
    proto = proto.substr(0, proto.find(','));
    w.set_option(ws::stream_base::decorator([proto](ws::response_type& res) {
      if (!proto.empty()) {
        res.set(beast::http::field::sec_websocket_protocol, proto);
      }
    }));
    // Beast sends the pong by itself; this callback only records. It runs inside read on the
    // connection's thread, hence the lock, and the payload view is copied because it does not
    // outlive the call.
    w.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping) {
        std::lock_guard lock(mu);
        pings.emplace_back(payload);
      }
    });
    w.accept(req, ec);
    if (ec) {
      return;
    }
    bool first = true;
    while (true) {
      beast::flat_buffer msg;
      w.read(msg, ec);
      if (ec) {
        // The close frame may have come even when the teardown after it failed: a proxy that
        // ends the connection without reading our close reply resets it.
        if (ec == ws::error::closed || w.reason().code != ws::close_code::none) {
          owner->closeCode_ = int(w.reason().code);
        }
        return;
      }
      // Sets the type of the next outgoing message to that of the one just read, so binary comes
      // back as binary.
      w.text(w.got_text());
      w.write(msg.data(), ec);
      if (ec) {
        return;
      }
      // Looked at only after the first echo: setting the flag later does not affect a connection
      // that is already past it.
      if (first && owner->drop_) {
        // Gone without a close frame.
        return;
      }
      first = false;
    }
  }
};

// The owner pointer is set and the acceptor is listening before the thread starts, so Addr()
// already gives the port the system chose, and clients can connect, once the constructor returns.
WebsocketEchoServer::WebsocketEchoServer() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  Impl* impl = impl_.get();
  impl_->acceptThread = std::thread([impl] {
    while (!impl->stopping) {
      auto sock = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*sock, ec);
      // The second look at `stopping` catches the destructor's wake-up connection, which must not
      // get a thread.
      if (ec || impl->stopping) {
        return;
      }
      std::lock_guard lock(impl->mu);
      impl->sockets.push_back(sock);
      impl->threads.emplace_back([impl, sock] { impl->Serve(sock); });
    }
  });
}

// The order matters: the accept thread is joined first, so no connection can be added afterwards;
// then the sockets are shut down, which ends blocking reads in the connection threads; only then
// are those threads joined.
WebsocketEchoServer::~WebsocketEchoServer() {
  impl_->stopping = true;
  beast::error_code ec;
  // Wake the blocking accept with a connection of our own; it sees `stopping` and ends.
  {
    tcp::socket s(impl_->io);
    s.connect(impl_->acceptor.local_endpoint(), ec);
    impl_->acceptThread.join();
  }
  impl_->acceptor.close(ec);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) {
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    // The threads are moved out so that they can be joined without the lock. Serve takes the same
    // mutex before it ends, so joining while holding it would deadlock.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) {
    t.join();
  }
}

std::string WebsocketEchoServer::Addr() const {
  return base::Sprintf("127.0.0.1:%d", impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> WebsocketEchoServer::Pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

std::string WebsocketEchoServer::LastRequestHeader(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [k, v] : impl_->lastHeaders) {
    if (http::EqualFold(k, name)) {
      return v;
    }
  }
  return "";
}

// Applies to one handshake only; a second call before that replaces the first, and status 0
// cancels it.
void WebsocketEchoServer::RefuseWith(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseStatus = status;
  impl_->refuseBody = std::move(body);
}

struct WebsocketClient::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  // Refers to the socket above, so it is declared after it and destroyed before it.
  std::unique_ptr<ws::stream<tcp::socket&>> w;
  ws::response_type res;
  mutable std::mutex mu;
  std::vector<std::string> pongs;
  int peerClose = 0;
};

WebsocketClient::WebsocketClient() : impl_(std::make_unique<Impl>()) {}
WebsocketClient::~WebsocketClient() {
  beast::error_code ec;
  impl_->sock.close(ec);
}

base::Status WebsocketClient::Dial(const std::string& hostport, const std::string& target,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   int* status) {
  auto hp = base::net::SplitHostPort(hostport);
  if (!hp) {
    return hp.error();
  }
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(std::string(hp->first), ec),
                   uint16_t(std::stoi(std::string(hp->second))));
  if (ec) {
    return base::Error(ec.message());
  }
  impl_->sock.connect(ep, ec);
  if (ec) {
    return base::Error(ec.message());
  }
  impl_->w = std::make_unique<ws::stream<tcp::socket&>>(impl_->sock);
  // The decorator runs during the handshake, so it has to be installed before that call. Since set
  // replaces a field of the same name, a header given twice goes out with its last value.
  impl_->w->set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
    for (const auto& [k, v] : headers) {
      req.set(k, v);
    }
  }));
  Impl* impl = impl_.get();
  impl_->w->control_callback([impl](ws::frame_type kind, beast::string_view payload) {
    if (kind == ws::frame_type::pong) {
      std::lock_guard lock(impl->mu);
      impl->pongs.emplace_back(payload);
    }
  });
  impl_->w->handshake(impl_->res, hostport, target, ec);
  // Stored before the error is checked, because a refused upgrade also ends in an error and the
  // caller still wants the status the server answered with.
  if (status != nullptr) {
    *status = impl_->res.result_int();
  }
  if (ec) {
    return base::Error("handshake: " + ec.message());
  }
  return base::Ok();
}

base::Status WebsocketClient::SendText(std::string_view text) {
  beast::error_code ec;
  impl_->w->text(true);
  impl_->w->write(asio::buffer(text.data(), text.size()), ec);
  return ec ? base::Status(base::Error(ec.message())) : base::Ok();
}

// Only sends. The pong is recorded when a later Receive reads it from the connection. A control
// frame carries at most 125 bytes of payload.
base::Status WebsocketClient::Ping(std::string_view payload) {
  beast::error_code ec;
  impl_->w->ping(ws::ping_data(payload.data(), payload.size()), ec);
  return ec ? base::Status(base::Error(ec.message())) : base::Ok();
}

base::Result<std::string> WebsocketClient::Receive() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->w->read(buf, ec);
  if (ec) {
    // Only a close frame from the peer sets the code; after a broken connection PeerCloseCode()
    // keeps its earlier value, 0 at first.
    if (ec == ws::error::closed) {
      std::lock_guard lock(impl_->mu);
      impl_->peerClose = int(impl_->w->reason().code);
    }
    return base::Error(ec.message());
  }
  return beast::buffers_to_string(buf.data());
}

// Blocks until the peer's close frame arrives or the connection fails, so the peer has to be
// reading for this to finish.
base::Status WebsocketClient::CloseWith(int code, std::string_view reason) {
  beast::error_code ec;
  impl_->w->close(ws::close_reason(ws::close_code(code), reason), ec);
  return ec ? base::Status(base::Error(ec.message())) : base::Ok();
}

std::vector<std::string> WebsocketClient::Pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

int WebsocketClient::PeerCloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerClose;
}

std::string WebsocketClient::ResponseHeader(std::string_view name) const {
  return std::string(impl_->res[beast::string_view(name.data(), name.size())]);
}

}  // namespace httptest
