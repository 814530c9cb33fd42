/*
 * Sends one HTTP request over a new unix socket and returns a response whose body is read from
 * that socket on demand. RoundTrip connects, writes the head and the whole body, and parses until
 * the header is complete; UnixBody::Read then goes on with the same Conn, its buffer and its
 * parser. A time-out and the context's end both act by closing the socket, which makes the pending
 * step fail, and Conn::Failed turns that failure back into its cause.
 */
#include "platform/clients/apiclient/unix_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/http/core/body.h"
#include "platform/http/core/response_parser.h"

namespace apiclient {

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
template <class T>
using Task = http::Task<T>;

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kReadChunk = 16 << 10;

// The socket, the bytes read from it and not yet parsed, and the parser; shared by the
// exchange and the body it hands out.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(const asio::any_io_executor& ex)
      : sock(ex), timer(ex), parser(header, kHeaderLimit) {}
  Socket sock;
  asio::steady_timer timer;
  std::string timedOut;  // the error of the step whose time ran out
  // Must stay declared above `parser`, whose constructor takes it: members are built in
  // declaration order. Parsing fills it, and RoundTrip copies it into the response.
  http::Header header;
  http::ResponseParser parser;
  std::string buf = std::string(kReadChunk, '\0');
  size_t pos = 0;   // first unparsed byte
  size_t have = 0;  // unparsed bytes from pos
  base::ContextRegistration stop;
  base::Context ctx;

  // Closes the socket unless Disarm comes within `d` (0: never); the pending step then fails
  // with `what`.
  void Arm(base::Duration d, std::string what) {
    if (d <= base::Duration::zero()) {
      return;
    }
    timer.expires_after(d);
    // The weak pointer keeps a waiting timer from holding the connection alive. A wait cancelled
    // by Disarm also ends up here, with `ec` set, and must leave the socket open.
    timer.async_wait(
        [self = weak_from_this(), what = std::move(what)](const boost::system::error_code& ec) {
          auto c = self.lock();
          if (ec || !c) {
            return;
          }
          // Set before the close, so that the step which fails because of it finds the reason.
          c->timedOut = what;
          boost::system::error_code ignored;
          c->sock.close(ignored);
        });
  }
  void Disarm() { timer.cancel(); }

  // The error a failed step reports: the context's end, the time-out, or its own.
  base::Error Failed(base::Error own) const {
    // The context comes first: if it ended and the timer ran out as well, the caller sees the
    // cancellation.
    if (ctx.Err()) {
      return *ctx.Err();
    }
    if (!timedOut.empty()) {
      return base::Error(timedOut);
    }
    return own;
  }

  // Reads more bytes into the buffer; an error (or ErrEOF) when none came.
  Task<base::Status> Fill() {
    // Moves the unparsed bytes to the front so that all free space lies behind them: with pos 100
    // and have 50, bytes 100 to 149 go to 0 to 49. The ranges may overlap, hence memmove.
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have);
      pos = 0;
    }
    // The parser leaves an incomplete element in the buffer, which could fill up until a read had
    // no room. With 13000 of 16384 bytes held, 3384 are free, less than the 4096 wanted, so the
    // size doubles to 32768.
    if (buf.size() - have < kReadChunk / 4) {
      buf.resize(buf.size() * 2);
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                 as_tuple(use_awaitable));
    // Checked ahead of `ec`, because a socket closed by the timer or the context fails the read
    // with an error that hides the cause.
    if (ctx.Err() || !timedOut.empty()) {
      co_return Failed(base::Error("read unix"));
    }
    if (ec == asio::error::eof) {
      co_return base::ErrEOF;
    }
    if (ec) {
      co_return base::Error("read unix: " + ec.message());
    }
    have += n;
    co_return base::Ok();
  }

  // Parses what is buffered, with body bytes going to `out`, and steps over what was used.
  // RoundTrip passes an empty `out` while it is still reading the header.
  size_t Put(std::span<char> out, boost::system::error_code& ec) {
    parser.SetOutput(out);
    size_t used = parser.put(asio::buffer(buf.data() + pos, have), ec);
    pos += used;
    have -= used;
    return used;
  }
};

class UnixBody final : public http::Body {
 public:
  explicit UnixBody(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~UnixBody() override { static_cast<void>(Close()); }

  // Parses buffered bytes first and reads the socket only when they yield no output, so data that
  // came along with the header is not left waiting.
  Task<base::Result<size_t>> Read(std::span<char> out) override {
    while (c_) {
      if (c_->parser.is_done()) {
        co_return base::ErrEOF;
      }
      if (c_->have > 0) {
        boost::system::error_code ec;
        size_t used = c_->Put(out, ec);
        namespace bh = boost::beast::http;
        // Neither of these two is a fault: need_more asks for more bytes from the socket,
        // need_buffer says that `out` is full.
        if (ec && ec != bh::error::need_more && ec != bh::error::need_buffer) {
          co_return base::Error("malformed answer body: " + ec.message());
        }
        // Output goes before the end: when the last bytes also finish the message, this call
        // returns them and the next one reports ErrEOF.
        if (size_t n = c_->parser.OutN(); n > 0) {
          co_return n;
        }
        if (c_->parser.is_done()) {
          co_return base::ErrEOF;
        }
        // Input was used without giving output, such as a chunk's size line, so the rest of the
        // buffer is tried before waiting on the socket.
        if (used > 0 && !ec) {
          continue;
        }
      }
      base::Status st = co_await c_->Fill();
      if (!st) {
        if (st.error().Is(base::ErrEOF)) {
          boost::system::error_code ec;
          // The parser decides whether closing here was a proper end. An answer without a stated
          // length ends this way, but 4 bytes of a promised 10 give ErrUnexpectedEOF.
          c_->parser.put_eof(ec);
          co_return ec ? base::ErrUnexpectedEOF : base::ErrEOF;
        }
        co_return st.error();
      }
    }
    co_return base::ErrEOF;
  }

  base::Status Close() override {
    // The destructor calls this again after an explicit Close; the reset pointer makes the second
    // call do nothing and later reads return ErrEOF.
    if (c_) {
      c_->stop.Stop();
      boost::system::error_code ec;
      c_->sock.close(ec);
      c_.reset();
    }
    return base::Ok();
  }

 private:
  std::shared_ptr<Conn> c_;
};

std::string RequestHead(const http::Request& req, size_t bodySize) {
  std::string head = req.Method() + " " + req.URL().RequestURI() + " HTTP/1.1\r\n";
  head += "Host: " + (req.Host().empty() ? req.URL().Host : req.Host()) + "\r\n";
  req.Header.Write(head);
  // A POST or PUT with an empty body still states a length of 0, so the server need not guess
  // whether a body follows.
  if (bodySize > 0 || req.Method() == "POST" || req.Method() == "PUT") {
    head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

class UnixTransport final : public http::RoundTripper {
 public:
  UnixTransport(std::string path, base::Duration connectTimeout,
                base::Duration responseHeaderTimeout)
      : path_(std::move(path)),
        connectTimeout_(connectTimeout),
        responseHeaderTimeout_(responseHeaderTimeout) {}

  Task<base::Result<http::Response>> RoundTrip(const http::Request& req) override {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Conn>(ex);
    c->ctx = req.Context();
    if (auto err = c->ctx.Err()) {
      co_return *err;
    }
    // The context's end closes the socket on its own executor: every pending step ends.
    std::weak_ptr<Conn> weak = c;
    c->stop = c->ctx.OnDone([weak, ex] {
      // The context may end on another thread, and the socket must not be closed there while this
      // executor works on it. The pointer is weak because the connection owns this registration
      // and would otherwise keep itself alive.
      asio::post(ex, [weak] {
        if (auto conn = weak.lock()) {
          boost::system::error_code ec;
          conn->sock.close(ec);
        }
      });
    });
    c->Arm(connectTimeout_, "dial unix " + path_ + ": i/o timeout");
    auto [cec] = co_await c->sock.async_connect(asio::local::stream_protocol::endpoint(path_),
                                                as_tuple(use_awaitable));
    c->Disarm();
    if (cec || c->ctx.Err()) {
      co_return c->Failed(base::Error("dial unix " + path_ + ": connect: " + cec.message()));
    }
    std::string body;
    if (req.Body) {
      // Read in full before anything is written, because the head has to state its length.
      auto all = co_await http::ReadAll(*req.Body);
      if (!all) {
        co_return all.error();
      }
      body = std::move(*all);
    }
    std::string out = RequestHead(req, body.size()) + body;
    auto [wec, wn] =
        co_await asio::async_write(c->sock, asio::buffer(out), as_tuple(use_awaitable));
    if (c->ctx.Err()) {
      co_return *c->ctx.Err();
    }
    if (wec) {
      co_return base::Error("write unix " + path_ + ": " + wec.message());
    }
    c->Arm(responseHeaderTimeout_, "net/http: timeout awaiting response headers");
    // Stops the parser at the end of the header, as there is no buffer for body bytes yet; it is
    // switched back once the header is done.
    c->parser.eager(false);
    if (req.Method() == "HEAD") {
      // The answer to a HEAD may state a length but has no body, and the parser would otherwise
      // wait for one.
      c->parser.skip(true);
    }
    while (!c->parser.is_header_done()) {
      if (c->have > 0) {
        boost::system::error_code ec;
        size_t used = c->Put({}, ec);
        if (ec && ec != boost::beast::http::error::need_more) {
          co_return base::Error("malformed answer from unix " + path_ + ": " + ec.message());
        }
        if (used > 0) {
          continue;
        }
      }
      base::Status st = co_await c->Fill();
      if (!st) {
        if (st.error().Is(base::ErrEOF)) {
          co_return base::Error("unix " + path_ + ": connection closed before the answer");
        }
        co_return st.error();
      }
    }
    // The limit covers the header only; left armed, it would cut off a body that streams for
    // longer.
    c->Disarm();
    c->parser.eager(true);
    http::Response res;
    res.StatusCode = c->parser.Status();
    res.Status = c->parser.StatusText();
    res.Header = c->header;
    if (auto n = c->parser.content_length()) {
      res.ContentLength = static_cast<int64_t>(*n);
    }
    res.Close = true;
    // The body takes over the connection, with any bytes read past the header still in its buffer.
    res.Body = std::make_shared<UnixBody>(c);
    co_return res;
  }

 private:
  std::string path_;
  base::Duration connectTimeout_;
  base::Duration responseHeaderTimeout_;
};

}  // namespace

std::shared_ptr<http::RoundTripper> NewUnixTransport(std::string socketPath,
                                                     base::Duration connectTimeout,
                                                     base::Duration responseHeaderTimeout) {
  return std::make_shared<UnixTransport>(std::move(socketPath), connectTimeout,
                                         responseHeaderTimeout);
}

}  // namespace apiclient
