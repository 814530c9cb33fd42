// The Stream over Asio's TCP socket and TLS stream, for the server's connections and the
// client's alike; they differ only in how errors read and in how a close ends the connection.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

#include "platform/base/block_cache.h"
#include "platform/http/core/native.h"
#include "platform/http/core/readable.h"
#include "platform/http/core/stream_life.h"

namespace http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// The operations of the stream's reads and writes come from the thread's block cache: Asio's
// own recycling keeps a few blocks a thread, first fit across sizes, which many connections in
// flight outrun.
auto Awaited() {
  // as_tuple returns the error code as the first element of the awaited tuple instead of throwing
  // it, so callers unpack ec and must test it.
  return asio::bind_allocator(base::CachedAllocator<void>(), as_tuple(use_awaitable));
}

// Plain sockets read so that the reactor knows when a read emptied the socket (readable.h).
template <class Protocol, class Executor>
auto Read(asio::basic_stream_socket<Protocol, Executor>& s, asio::mutable_buffer b) {
  return AsyncReadSome(s, b, Awaited());
}
auto Read(TLSSocket& s, asio::mutable_buffer b) { return s.async_read_some(b, Awaited()); }

// A v4 peer accepted on a v6 socket shows up as a v4-mapped address; it is unwrapped so that the
// peer reads the same whichever socket took it.
std::string EndpointString(const asio::ip::tcp::endpoint& ep) {
  NetAddr a;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    a.IP = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  } else {
    a.IP = addr.to_string();
  }
  a.Port = ep.port();
  return a.String();
}

// These overloads reach the TCP layer under each kind of stream, so address lookups and Close need
// no case for TLS.
TCPSocket& Socket(TCPSocket& s) { return s; }
ServerSocket& Socket(ServerSocket& s) { return s; }
TCPSocket& Socket(TLSSocket& s) { return s.next_layer(); }

// `Owned` is the socket itself or a pointer to the TLS stream (which must not move).
template <class S, class Owned>
class AsioStream final : public Stream, public internal::LiveStream {
 public:
  // Both addresses are taken while the socket is open, since a closed one can no longer be asked
  // and later errors still name them. A failed lookup leaves its string empty.
  AsioStream(Owned s, StreamSide side) : s_(std::move(s)), side_(side) {
    boost::system::error_code ec;
    if (auto l = Socket(sock()).local_endpoint(ec); !ec) {
      local_ = EndpointString(l);
    }
    if (auto r = Socket(sock()).remote_endpoint(ec); !ec) {
      remote_ = EndpointString(r);
    }
  }
  AsioStream(Owned s, std::string local, std::string remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~AsioStream() override { Detach(); }

  Task<base::Result<size_t>> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await Read(sock(), asio::buffer(buf.data(), buf.size()));
    if (ec) {
      co_return Err("read", ec);
    }
    co_return n;
  }
  // async_write goes on until every byte is sent or an error ends it, so no partial count is
  // reported. The caller keeps data alive and starts no second write until this one completes.
  Task<base::Status> Write(std::string_view data) override {
    auto [ec, n] =
        co_await asio::async_write(sock(), asio::buffer(data.data(), data.size()), Awaited());
    if (ec) {
      co_return Err("write", ec);
    }
    co_return base::Ok();
  }
  // Gathers the non-empty pieces into one write. Up to 16 need no heap; the 17th moves the list to
  // the vector, so 20 pieces of which 3 are empty end as 17 entries in big.
  Task<base::Status> WriteV(std::span<const std::string_view> bufs) override {
    std::array<asio::const_buffer, 16> small;
    std::vector<asio::const_buffer> big;
    size_t n = 0;
    for (std::string_view v : bufs) {
      if (v.empty()) {
        continue;
      }
      if (n < small.size()) {
        small[n++] = asio::buffer(v.data(), v.size());
      } else {
        if (big.empty()) {
          big.assign(small.begin(), small.end());
        }
        big.emplace_back(v.data(), v.size());
      }
    }
    // list only points into small or big, which the coroutine's frame keeps alive across the
    // await.
    auto list = big.empty() ? std::span<const asio::const_buffer>(small.data(), n)
                            : std::span<const asio::const_buffer>(big);
    auto [ec, written] = co_await asio::async_write(sock(), list, Awaited());
    if (ec) {
      co_return Err("write", ec);
    }
    co_return base::Ok();
  }
  // Errors are ignored, so closing twice does no harm. Closing cancels outstanding reads and
  // writes, which then complete with operation_aborted.
  void Close() override {
    boost::system::error_code ec;
    // The client's end sends its FIN even while another descriptor of the socket lives.
    if (side_ == StreamSide::kClient) {
      Socket(sock()).shutdown(TCPSocket::shutdown_both, ec);
    }
    Socket(sock()).close(ec);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  // The stream still owns what the pointer refers to; asking for a kind other than the one it
  // holds gives null.
  void* NativeHandle(NativeKind k) override {
    if constexpr (std::is_same_v<S, TLSSocket>) {
      return k == NativeKind::TLSStream ? &sock() : nullptr;
    } else if constexpr (std::is_same_v<S, ServerSocket>) {
      return k == kServerSocketKind ? &sock() : nullptr;
    } else {
      return k == NativeKind::TCPSocket ? &sock() : nullptr;
    }
  }
  void CloseStream() override { Close(); }

 private:
  S& sock() {
    if constexpr (std::is_same_v<Owned, S>) {
      return s_;
    } else {
      return *s_;
    }
  }
  base::Error Err(std::string_view op, const boost::system::error_code& ec) const {
    if (side_ == StreamSide::kServer) {
      return NetError(ec, op);
    }
    // A TLS peer that closes the connection without close_notify gives stream_truncated, which
    // reads as the end of the stream like a plain EOF.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return base::ErrEOF;
    }
    return client_internal::NetOpError(op, local_, remote_, ec);
  }

  Owned s_;
  StreamSide side_ = StreamSide::kServer;
  std::string local_, remote_;
};

using TCPStream = AsioStream<TCPSocket, TCPSocket>;
using TLSStream = AsioStream<TLSSocket, std::unique_ptr<TLSSocket>>;
using ServerTCPStream = AsioStream<ServerSocket, ServerSocket>;

}  // namespace

namespace internal {
// Clears the back pointer, so that whoever shares life_ finds null instead of a destroyed stream.
void LiveStream::Detach() {
  if (life_) {
    life_->stream = nullptr;
  }
}
}  // namespace internal

StreamPtr NewTCPStream(TCPSocket socket, StreamSide side) {
  return std::make_unique<TCPStream>(std::move(socket), side);
}
StreamPtr NewTLSStream(std::unique_ptr<TLSSocket> socket, StreamSide side) {
  return std::make_unique<TLSStream>(std::move(socket), side);
}
StreamPtr NewTCPStream(ServerSocket socket, std::string local, std::string remote) {
  return std::make_unique<ServerTCPStream>(std::move(socket), std::move(local), std::move(remote));
}

// Tries one send without waiting. The result is the number of bytes taken, which may end inside a
// part: 120 for parts of 100 and 50 leaves 30 of the second. Zero means nothing could be sent now,
// nullopt that the send failed. Just the first eight non-empty parts are offered, so the caller
// works out the rest from the count.
std::optional<size_t> SendAtOnce(int fd, std::span<const std::string_view> parts) {
  iovec iov[8];
  size_t k = 0;
  for (std::string_view p : parts) {
    if (!p.empty() && k < std::size(iov)) {
      iov[k++] = {const_cast<char*>(p.data()), p.size()};
    }
  }
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = k;
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
  // which by default ends the process.
  ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    return static_cast<size_t>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return 0;
  }
  return std::nullopt;
}

base::Error NetError(const boost::system::error_code& ec, std::string_view op) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return base::ErrEOF;
  }
  base::Error e(std::string(op) + ": " + ec.message(), &base::kNetwork);
  e.WithCode(ec.value());
  if (ec == asio::error::timed_out) {
    e.WithTimeout();
  }
  return e;
}

namespace client_internal {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

namespace {

std::string ReasonText(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "use of closed network connection";
  }
  if (ec == asio::error::timed_out) {
    return "i/o timeout";
  }
  return LowerFirst(ec.message());
}

}  // namespace

// Builds texts such as "dial tcp REMOTE: connect: connection refused" or "read tcp LOCAL->REMOTE:
// i/o timeout". The arrow needs a known local address, and closed connections and timeouts skip
// the second operation name.
base::Error NetOpError(std::string_view op, std::string_view local, std::string_view remote,
                       const boost::system::error_code& ec) {
  std::string msg(op);
  msg += " tcp ";
  if (!local.empty()) {
    msg += local;
    msg += "->";
  }
  msg += remote;
  msg += ": ";
  bool closed = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
  if (!closed && ec != asio::error::timed_out) {
    msg += op == "dial" ? "connect" : op;
    msg += ": ";
  }
  msg += ReasonText(ec);
  base::Error e(std::move(msg), closed ? &base::kClosed : &base::kNetwork);
  if (closed) {
    // Still a network error for callers that classify failures.
    base::Error outer(e.Message(), &base::kNetwork);
    // The result carries both kinds, kNetwork outside and kClosed as its cause, with the same
    // text; no code is set on this path.
    outer.WithCause(std::move(e));
    return outer;
  }
  e.WithCode(ec.value());
  if (ec == asio::error::timed_out) {
    // Unlike in NetError, a timeout is marked temporary as well.
    e.WithTimeout().WithTemporary();
  }
  return e;
}

}  // namespace client_internal

}  // namespace http
