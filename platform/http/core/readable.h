// Reads from a socket that cost no system call the reactor can do without, and that take a
// buffer only once there are bytes for it. Heavy: include only in .cc files.
//
// Asio's epoll reactor keeps, per socket, whether anything may have arrived since a read last
// found the socket empty: it then tries the next read at once, else it queues the read for the
// next edge. Two things spoil that on a keep-alive connection, at a system call per request
// each:
// - its reads mark the socket as emptied only at the end of the stream, so every read after a
//   read is tried at once, and one that comes before the peer answered fails with EAGAIN first;
// - a connection that waits for its peer without holding a buffer has only the readability
//   wait (`async_wait(wait_read)`), which asks the epoll set again (EPOLL_CTL_MOD) every time.
// These reads mark the socket as emptied when the kernel says that a read left nothing behind
// (TCP_INQ: no bytes and no end of stream; a short read alone does not tell, as the end of the
// stream may wait behind it with no edge to come), and take their buffer when the read is
// tried: at the edge, or at once when something may have arrived. A try that finds nothing
// gives the buffer back and waits for the next edge. Sockets that do not report what is left
// read as Asio's reads do.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace http {

// Asks the kernel to report, with every read of this TCP socket, what the socket still holds
// (see above); sockets accepted from a listening socket that reports it report it too. False
// when the kernel cannot.
inline bool EnableLeftCounts(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// Where a read puts its bytes. `Take` gives the buffer when the read is tried (it must have
// room); `Got(n)` records the bytes read into it, at once, before any handler runs (0 at the
// end of the stream); `GiveBack` takes the buffer back when the try found nothing.
struct FixedBuffer {
  boost::asio::mutable_buffer buf;
  boost::asio::mutable_buffer Take() const { return buf; }
  void Got(std::size_t) const {}
  void GiveBack() const {}
};

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

namespace readable_internal {

namespace asio = boost::asio;
namespace detail = boost::asio::detail;

// The socket's implementation: the descriptor, its state bits and the reactor's record of it.
template <class Socket>
struct Access : Socket {
  static auto& Impl(Socket& s) { return (s.*(&Access::impl_)).get_implementation(); }
};

// Cancels one operation of a socket, as the cancellation slot of its handler asks.
class Cancellation {
 public:
  Cancellation(detail::reactor* r, detail::reactor::per_descriptor_data* d, int fd)
      : reactor_(r), data_(d), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, detail::reactor::read_op, this);
    }
  }

 private:
  detail::reactor* reactor_;
  detail::reactor::per_descriptor_data* data_;
  int fd_;
};

// recv() that also tells how many bytes the socket still holds, when the socket reports it
// (TCP_INQ, see EnableLeftCounts): `left` is 0 when nothing is left, not even the end of the
// stream, and stays -1 when the socket does not say. Retries on EINTR.
inline ssize_t RecvCountingWhatIsLeft(int fd, asio::mutable_buffer b, int& left) {
  iovec iov{b.data(), b.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &m, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
      }
    }
  }
  return n;
}

template <class Source, class Handler, class IoExecutor>
class ReadOp : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(int fd, Source source, Handler& handler, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), &ReadOp::Perform, &ReadOp::Complete),
        fd_(fd),
        source_(std::move(source)),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  static status Perform(reactor_op* base) {
    auto* o = static_cast<ReadOp*>(base);
    asio::mutable_buffer b = o->source_.Take();
    int left = -1;
    ssize_t n = RecvCountingWhatIsLeft(o->fd_, b, left);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      o->source_.GiveBack();
      return not_done;
    }
    if (n < 0) {
      o->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
      o->source_.GiveBack();
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
      o->ec_ = asio::error::eof;
    }
    o->source_.Got(o->bytes_transferred_);
    // The socket had nothing more (no bytes, no end of stream) when the kernel said so, or
    // this was its end: the next read waits for the next edge.
    return n == 0 || left == 0 ? done_and_exhausted : done;
  }

  static void Complete(void* owner, detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler may own the memory of the operation: move it out before freeing.
    detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                             o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      w.complete(handler, handler.handler_);
    }
  }

  int fd_;
  Source source_;
  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

// Bumped whenever an execution context that a read looked its reactor up in goes away.
inline std::atomic<uint64_t> gContextEpoch{0};

// Marks the end of an execution context for the threads' reactor look-ups.
class EpochService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit EpochService(asio::execution_context& ctx) : service(ctx) {}
  ~EpochService() override { gContextEpoch.fetch_add(1, std::memory_order_release); }

 private:
  void shutdown() override {}
};

// The context's reactor. A service look-up takes the context's lock and compares the
// services' names; a thread reads on one loop, so the last answer is kept, until any context
// that was asked goes away.
inline detail::reactor& ReactorOf(asio::execution_context& ctx) {
  struct Last {
    asio::execution_context* ctx = nullptr;
    detail::reactor* reactor = nullptr;
    uint64_t epoch = 0;
  };
  static thread_local Last last;
  uint64_t epoch = gContextEpoch.load(std::memory_order_acquire);
  if (last.ctx != &ctx || last.epoch != epoch) {
    (void)asio::use_service<EpochService>(ctx);
    last = {&ctx, &asio::use_service<detail::reactor>(ctx), epoch};
  }
  return *last.reactor;
}

template <class Protocol, class Executor, class Source, class Handler>
void StartRead(asio::basic_stream_socket<Protocol, Executor>& sock, Source source,
               Handler& handler) {
  using Socket = asio::basic_stream_socket<Protocol, Executor>;
  using Op = ReadOp<Source, Handler, Executor>;
  auto& impl = Access<Socket>::Impl(sock);
  auto& reactor = ReactorOf(asio::query(sock.get_executor(), asio::execution::context));
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(impl.socket_, std::move(source), handler, sock.get_executor());
  auto slot = asio::get_associated_cancellation_slot(p.p->handler_);
  if (slot.is_connected()) {
    p.p->cancellation_key_ =
        &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
  }
  if ((impl.state_ & detail::socket_ops::non_blocking) == 0 &&
      !detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
    reactor.post_immediate_completion(p.p, false);
  } else {
    reactor.start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
  }
  p.v = p.p = nullptr;
}

}  // namespace readable_internal

// Reads what the socket has into `source` (see FixedBuffer) once there is something, then
// calls `handler(error_code, bytes)`; a try that finds nothing gives the buffer back and waits
// for the next edge. The tries run on the socket's loop, between its handlers, so `source` may
// use what that loop owns. Completes with operation_aborted when the socket's operations are
// cancelled or it closes; the handler's associated allocator allocates the operation.
template <class Protocol, class Executor, class Source, class Handler>
void AsyncReadLazily(boost::asio::basic_stream_socket<Protocol, Executor>& sock, Source source,
                     Handler&& handler) {
  std::decay_t<Handler> h(std::forward<Handler>(handler));
  readable_internal::StartRead(sock, std::move(source), h);
}

// `sock.async_read_some(buf, token)`, completing with (error_code, size_t), that leaves the
// socket marked as emptied after a short read (see above).
template <class Protocol, class Executor, class Token>
auto AsyncReadSome(boost::asio::basic_stream_socket<Protocol, Executor>& sock,
                   boost::asio::mutable_buffer buf, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&sock, buf](auto handler) {
        if (buf.size() == 0) {
          // As Asio: an empty read completes at once, with nothing read.
          auto ex = boost::asio::get_associated_executor(handler, sock.get_executor());
          boost::asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code(), std::size_t{0});
          });
          return;
        }
        readable_internal::StartRead(sock, FixedBuffer{buf}, handler);
      },
      token);
}

#else

// Other back-ends: a readability wait, then the read from the wait's handler.
namespace readable_internal {

template <class Socket, class Source, class Handler>
struct WaitThenRead {
  Socket* sock;
  Source source;
  Handler handler;
  void operator()(boost::system::error_code ec) {
    if (ec) {
      std::move(handler)(ec, std::size_t{0});
      return;
    }
    boost::asio::mutable_buffer b = source.Take();
    std::size_t n = 0;
    sock->non_blocking(true, ec);
    if (!ec) {
      n = sock->read_some(b, ec);
    }
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      source.GiveBack();
      Socket* s = sock;
      s->async_wait(Socket::wait_read, std::move(*this));
      return;
    }
    source.Got(n);
    std::move(handler)(ec, n);
  }
};

}  // namespace readable_internal

template <class Protocol, class Executor, class Source, class Handler>
void AsyncReadLazily(boost::asio::basic_stream_socket<Protocol, Executor>& sock, Source source,
                     Handler&& handler) {
  using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
  sock.async_wait(Socket::wait_read,
                  readable_internal::WaitThenRead<Socket, Source, std::decay_t<Handler> >{
                      &sock, std::move(source), std::forward<Handler>(handler)});
}

template <class Protocol, class Executor, class Token>
auto AsyncReadSome(boost::asio::basic_stream_socket<Protocol, Executor>& sock,
                   boost::asio::mutable_buffer buf, Token&& token) {
  return sock.async_read_some(buf, std::forward<Token>(token));
}

#endif

}  // namespace http
