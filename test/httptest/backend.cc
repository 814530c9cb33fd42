// IOThread, scripted backends and the forward proxy.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <list>
#include <stdexcept>

#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/client/client_internal.h"
#include "platform/http/core/header.h"
#include "platform/http/core/status.h"
#include "test/httptest/httptest.h"

namespace httptest {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using http::client_internal::kTuple;

// --- IOThread -------------------------------------------------------------------------------

IOThread::IOThread() : io_(std::make_unique<asio::io_context>(1)) {
  // The work guard keeps `run()` from returning while nothing is queued, so the thread lives until
  // the destructor stops the context.
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(*io_);
    io_->run();
  });
}

// `stop()` makes `run()` return even though the guard is still held; without it the join would
// never end. Coroutines still suspended at that point are not resumed.
IOThread::~IOThread() {
  io_->stop();
  thread_.join();
}

// The callable is moved into the outer lambda, which outlives the inner coroutine. That matters
// because a coroutine made from a lambda reads its captures from the lambda object, not from its
// own frame.
void IOThread::Spawn(std::move_only_function<Task<void>()> fn) {
  asio::co_spawn(
      *io_, [fn = std::move(fn)]() mutable -> Task<void> { co_await fn(); }, asio::detached);
}

// --- parsed requests ------------------------------------------------------------------------

std::string ParsedRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (http::EqualFold(k, name)) {
      return v;
    }
  }
  return "";
}

size_t ParsedRequest::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : Headers) {
    n += http::EqualFold(k, name) ? 1 : 0;
  }
  return n;
}

// --- Backend --------------------------------------------------------------------------------

namespace {

// One accepted connection as a handler sees it. `buf_` holds received bytes, of which those from
// `pos_` on are not yet consumed, so pipelined requests and data after a head survive between
// calls. `raw_` keeps everything `Read` and `ReadSome` took from the socket, consumed or not.
class Conn final : public BackendConn {
 public:
  Conn(tcp::socket s, uint64_t id) : sock_(std::move(s)), id_(id) {}

  Task<base::Result<ParsedRequest>> ReadRequest() override { return Read(false); }
  Task<base::Result<ParsedRequest>> ReadHead() override { return Read(true); }

  // Leftovers of an earlier `ReadRequest` or `ReadHead` go out first, and the socket is read only
  // once they are used up. Leftovers are not added to `raw_` again, since `Read` recorded them on
  // arrival. A socket error of whatever kind is reported as end of stream.
  Task<base::Result<size_t>> ReadSome(std::span<char> buf) override {
    if (pos_ < buf_.size()) {
      size_t n = std::min(buf.size(), buf_.size() - pos_);
      std::memcpy(buf.data(), buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) {
      co_return base::ErrEOF;
    }
    raw_.append(buf.data(), n);
    co_return n;
  }

  Task<base::Status> Write(std::string_view data) override {
    auto [ec, n] =
        co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) {
      co_return base::Error(ec.message());
    }
    co_return base::Ok();
  }

  Task<void> Sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(sock_.get_executor(), d);
    (void)co_await t.async_wait(kTuple);
  }

  // Errors go into `ec` and are dropped, so closing twice does not throw: `Stop` and the end of
  // the handler may both get here. A read pending on the socket ends with an error.
  void Close() override {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  const std::string& Raw() const override { return raw_; }
  uint64_t ID() const override { return id_; }
  // Hands over the socket along with the bytes received but not consumed; with a null `buffered`
  // those bytes are dropped. `Close` afterwards acts on the moved-from socket, so it no longer
  // ends the connection.
  http::StreamPtr TakeStream(std::string* buffered) override {
    if (buffered != nullptr) {
      *buffered = buf_.substr(pos_);
    }
    buf_.clear();
    pos_ = 0;
    return http::NewTCPStream(std::move(sock_), http::StreamSide::kClient);
  }

 private:
  // Feeds the buffer to a fresh parser and reads more from the socket until the message, or just
  // its head, is complete. A malformed request gives "bad request"; a connection ending part way
  // through gives end of stream, as one ending between requests does.
  Task<base::Result<ParsedRequest>> Read(bool headOnly) {
    bhttp::request_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    p.header_limit(1 << 20);
    // Without eager parsing the parser stops after the header block, so in head-only mode the body
    // stays in `buf_` for `ReadSome`.
    p.eager(!headOnly);
    while (true) {
      if (pos_ < buf_.size()) {
        boost::system::error_code ec;
        size_t n = p.put(asio::buffer(buf_.data() + pos_, buf_.size() - pos_), ec);
        pos_ += n;
        // `need_more` is the normal case of a partial message. The parser may then have consumed
        // nothing: "GET / HT" stays in `buf_` and is offered again once the rest of the line is
        // appended.
        if (ec && ec != bhttp::error::need_more) {
          co_return base::Errorf("bad request: %s", ec.message());
        }
        if (p.is_done() || (headOnly && p.is_header_done())) {
          break;
        }
        // Part of the buffer was taken without an error, so what remains is parsed before waiting
        // on the socket, which might have nothing more to send.
        if (n > 0 && !ec) {
          continue;
        }
      }
      // The buffer is emptied only when fully consumed; an unfinished line must stay for the next
      // round.
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      char tmp[16384];
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(tmp), kTuple);
      if (ec) {
        co_return base::ErrEOF;
      }
      buf_.append(tmp, n);
      raw_.append(tmp, n);
    }
    const auto& m = p.get();
    ParsedRequest r;
    r.Method = std::string(m.method_string());
    r.Target = std::string(m.target());
    // The parser gives the version as major times ten plus minor: 11 for HTTP/1.1.
    r.Version = int(m.version());
    for (const auto& f : m) {
      r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.Body = m.body();
    r.KeepAlive = m.keep_alive();
    co_return r;
  }

  tcp::socket sock_;
  uint64_t id_;
  std::string buf_;
  size_t pos_ = 0;
  std::string raw_;
};

}  // namespace

struct Backend::Impl {
  // Declared first so that it is built before the acceptor, which needs its context, and destroyed
  // last.
  IOThread io;
  tcp::acceptor acceptor{io.Context()};
  Handler handler;
  std::mutex mu;
  // Weak references: each connection is owned by its handler's coroutine. One that has ended
  // leaves an expired entry, which `Stop` passes over.
  std::list<std::weak_ptr<Conn>> conns;
  std::atomic<uint64_t> ids{1};
};

// Port 0 lets the system choose, and the number is read back after the bind. The socket is
// listening before the constructor returns, so a client can connect at once, even before the
// accept loop has run.
Backend::Backend(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  Impl* impl = impl_.get();
  auto* accepted = &accepted_;
  impl_->io.Spawn([impl, accepted]() -> Task<void> {
    while (true) {
      auto [ec, sock] = co_await impl->acceptor.async_accept(kTuple);
      // Closing the acceptor in `Stop` fails the pending accept, which ends this loop.
      if (ec) {
        co_return;
      }
      accepted->fetch_add(1);
      auto c = std::make_shared<Conn>(std::move(sock), impl->ids.fetch_add(1));
      {
        std::lock_guard lock(impl->mu);
        impl->conns.push_back(c);
      }
      // Each connection gets its own coroutine, so a slow handler doesn't hold up further accepts.
      // The captured `c` keeps the connection alive across the handler's waits, and a handler that
      // returns closes it.
      asio::co_spawn(
          impl->acceptor.get_executor(),
          [c, impl]() -> Task<void> {
            co_await impl->handler(*c);
            c->Close();
          },
          asio::detached);
    }
  });
}

Backend::~Backend() { Stop(); }

// Must be called from a thread other than the loop's: it blocks until closures posted to that loop
// have run. A second call finds `impl_` empty and returns, so the destructor may follow an
// explicit stop.
void Backend::Stop() {
  if (!impl_) {
    return;
  }
  std::promise<void> done;
  // The sockets are in use on the loop's thread, so they are closed there too. `done` lives on
  // this stack, which the wait below keeps in place.
  asio::post(impl_->io.Context(), [this, &done] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->conns) {
      if (auto c = w.lock()) {
        c->Close();
      }
    }
    done.set_value();
  });
  done.get_future().wait();
  // The loop stops before the rest goes: a connection accepted just before the close, or a
  // handler woken by it, would otherwise run on while the list and the handler are destroyed.
  // What is still queued goes with the loop, never run.
  std::promise<void> stopped;
  // Stopping from inside the loop still lets this closure finish, so `stopped` gets its value;
  // nothing queued behind it runs.
  asio::post(impl_->io.Context(), [this, &stopped] {
    impl_->io.Context().stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  impl_.reset();
}

std::string Backend::Addr() const { return base::Sprintf("127.0.0.1:%d", port_); }

std::string Backend::URL(std::string_view scheme) const {
  return base::Sprintf("%s://127.0.0.1:%d", scheme, port_);
}

// Answers every request on a connection alike until the client asks to close or an operation
// fails. `headers` are whole lines without the line ending, such as "X-A: 1".
SimpleBackend::SimpleBackend(int status, std::string body, std::vector<std::string> headers)
    : server([this, status, body = std::move(body),
              headers = std::move(headers)](BackendConn& c) -> Task<void> {
        while (true) {
          auto r = co_await c.ReadRequest();
          if (!r) {
            co_return;
          }
          {
            // Recorded before the answer is written, so a client holding the response finds its
            // request in `Requests()`.
            std::lock_guard lock(mu_);
            requests_.push_back(*r);
          }
          std::string out = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n", status,
                                          http::StatusText(status), body.size());
          for (const auto& h : headers) {
            out += h;
            out += "\r\n";
          }
          out += "\r\n";
          // A HEAD answer keeps the Content-Length of the body it leaves out: 2 for the body "ok".
          if (r->Method != "HEAD") {
            out += body;
          }
          if (!co_await c.Write(out) || !r->KeepAlive) {
            co_return;
          }
        }
      }) {}

std::vector<ParsedRequest> SimpleBackend::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The acceptor closes on return, so the port is free for the caller to bind but not held for it.
int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// --- ForwardProxy ---------------------------------------------------------------------------

namespace {

// Copies until the client's side ends or a write fails, then shuts down the sending side of `to`.
// The first reads may return bytes that `ReadHead` left buffered, such as the start of a request
// body.
Task<void> Pump(BackendConn& from, tcp::socket& to) {
  char buf[16384];
  while (true) {
    auto n = co_await from.ReadSome(buf);
    if (!n) {
      break;
    }
    auto [ec, w] = co_await asio::async_write(to, asio::buffer(buf, *n), kTuple);
    if (ec) {
      break;
    }
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

ForwardProxy::ForwardProxy(std::string auth) : auth_(std::move(auth)) {
  server_ = std::make_unique<Backend>([this](BackendConn& c) { return Serve(c); });
}

std::string ForwardProxy::URL() const { return server_->URL(); }

std::vector<std::string> ForwardProxy::RequestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Handles one request per connection: reads the head, checks credentials, connects upstream, then
// copies bytes both ways. Only the head is parsed; a body passes through `Pump` unchanged.
Task<void> ForwardProxy::Serve(BackendConn& c) {
  auto head = co_await c.ReadHead();
  if (!head) {
    co_return;
  }
  {
    // Noted before the credentials check, so `RequestLines` also lists requests refused with 407.
    std::lock_guard lock(mu_);
    lines_.push_back(head->Method + " " + head->Target);
  }
  // An empty `auth_` turns the check off. Otherwise the whole header value has to match, scheme
  // included.
  if (!auth_.empty() && head->Get("Proxy-Authorization") != auth_) {
    co_await c.Write(
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n");
    co_return;
  }
  std::string hostport;
  std::string rewritten;
  if (head->Method == "CONNECT") {
    hostport = head->Target;
  } else {
    // "http://host:port/path" -> origin form, sent on a connection of its own.
    std::string_view t = head->Target;
    if (!t.starts_with("http://")) {
      co_await c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    t.remove_prefix(7);
    size_t slash = t.find('/');
    hostport = std::string(t.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    rewritten = head->Method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : head->Headers) {
      // The proxy's own credentials are not passed on, and the client's Connection header gives
      // way to the "close" added below. An upstream that closes after its one response ends the
      // copy back to the client.
      if (http::EqualFold(k, "Proxy-Authorization") || http::EqualFold(k, "Connection")) {
        continue;
      }
      rewritten += k + ": " + v + "\r\n";
    }
    rewritten += "Connection: close\r\n\r\n";
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto hp = base::net::SplitHostPort(hostport);
  if (!hp) {
    co_await c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, kTuple);
  auto upstream = std::make_shared<tcp::socket>(ex);
  // Starts from the resolver's error, so that a failed lookup skips the connect and both failures
  // share the 502 answer.
  boost::system::error_code cec = rec;
  if (!cec) {
    auto [e, ep] = co_await asio::async_connect(*upstream, results, kTuple);
    cec = e;
  }
  if (cec) {
    co_await c.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  if (head->Method == "CONNECT") {
    co_await c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    (void)co_await asio::async_write(*upstream, asio::buffer(rewritten), kTuple);
  }
  // Upstream to client on its own coroutine; client to upstream here.
  auto* conn = &c;
  // A timer that never expires serves as a signal: cancelling it wakes the waiter. A cancel with
  // no one waiting is lost, so `finished` covers the case where the other coroutine ends first.
  // Both run on the backend's single loop thread, so nothing slips in between the check and the
  // wait.
  auto pumpDone = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [upstream, conn, pumpDone, finished]() -> Task<void> {
        char buf[16384];
        while (true) {
          auto [ec, n] = co_await upstream->async_read_some(asio::buffer(buf), kTuple);
          if (ec || !co_await conn->Write(std::string_view(buf, n))) {
            break;
          }
        }
        // Ends the client read that `Pump` may be waiting in, so `Serve` can go on.
        conn->Close();
        *finished = true;
        pumpDone->cancel();
      },
      asio::detached);
  co_await Pump(c, *upstream);
  boost::system::error_code ec;
  // Fails a read still pending in the other coroutine, without which the wait below could last as
  // long as the upstream stays silent.
  upstream->close(ec);
  // The other direction holds `c`: wait for it to end.
  if (!*finished) {
    (void)co_await pumpDone->async_wait(kTuple);
  }
}

}  // namespace httptest

namespace httptest {

// Throws on a URL that doesn't parse. An empty body leaves `Body` and `ContentLength` at their
// defaults.
http::Request NewRequest(std::string_view method, std::string_view url, std::string body) {
  http::Request r;
  r.SetMethod(std::string(method));
  auto u = http::Parse(url);
  if (!u) {
    throw std::runtime_error("bad test URL: " + std::string(url));
  }
  r.SetURL(*u);
  if (!body.empty()) {
    // The size is taken before the string is moved away.
    r.ContentLength = int64_t(body.size());
    r.Body = std::make_shared<http::StringBody>(std::move(body));
  }
  return r;
}

// Reads the body to its end before returning. If that read fails, the caller gets only the error,
// not the response head.
Task<base::Result<Fetched>> Fetch(http::RoundTripper& rt, http::Request req) {
  auto r = co_await rt.RoundTrip(req);
  if (!r) {
    co_return r.error();
  }
  Fetched f{std::move(*r), ""};
  auto b = co_await http::ReadAll(*f.Res.Body);
  if (!b) {
    co_return b.error();
  }
  f.Body = std::move(*b);
  co_return f;
}

// Shared by the reading coroutine and the pushing threads; `mu` guards all of it. `wake` is a
// single slot, so there can be one waiting reader at a time.
struct PipeBody::State {
  std::mutex mu;
  std::deque<std::string> chunks;
  bool finished = false;
  // The waiting reader, woken from the pushing thread through its executor.
  std::function<void()> wake;
};

PipeBody::PipeBody() : st_(std::make_shared<State>()) {}
PipeBody::~PipeBody() = default;

// Returns at most one chunk per call: with "hello" queued and room for 3, it gives "hel", and "lo"
// stays in front for the next read. With nothing queued it waits for `Push` or `Finish`, then
// looks again.
Task<base::Result<size_t>> PipeBody::Read(std::span<char> buf) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // A new timer each round, so a late cancel meant for an earlier wait can't disturb this one.
    // It is shared because the posted cancel may outlive the round.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(st_->mu);
      if (!st_->chunks.empty()) {
        std::string& c = st_->chunks.front();
        size_t n = std::min(buf.size(), c.size());
        std::memcpy(buf.data(), c.data(), n);
        c.erase(0, n);
        if (c.empty()) {
          st_->chunks.pop_front();
        }
        st_->wake = nullptr;
        co_return n;
      }
      // Checked only once the queue is empty, so data pushed before `Finish` is delivered ahead of
      // the end of stream.
      if (st_->finished) {
        st_->wake = nullptr;
        co_return base::ErrEOF;
      }
      // The cancel is posted, not called directly, because the push comes from another thread. On
      // a single-threaded executor it also can't run until this coroutine suspends, so a push just
      // after the lock is released still finds the wait in place.
      st_->wake = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
    }
    (void)co_await timer->async_wait(kTuple);
    std::lock_guard lock(st_->mu);
    st_->wake = nullptr;
  }
}

// Never blocks on the reader: the queue has no limit.
void PipeBody::Push(std::string data) {
  std::lock_guard lock(st_->mu);
  st_->chunks.push_back(std::move(data));
  if (st_->wake) {
    st_->wake();
  }
}

void PipeBody::Finish() {
  std::lock_guard lock(st_->mu);
  st_->finished = true;
  if (st_->wake) {
    st_->wake();
  }
}

}  // namespace httptest
