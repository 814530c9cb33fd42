/*
 * Runs the server side of a TLS connection over a non-blocking socket, turning OpenSSL's "try
 * again" results into coroutine waits. Handshake, ReadSome, Write and Shutdown share one pattern:
 * clear the thread's error queue, make the OpenSSL call, let After classify the result, then Wait
 * for the socket and repeat the same call. Handshake has to succeed before data moves, and it
 * alone can also pause for a slow certificate choice. End of stream is reported as base::ErrEOF,
 * and other failures become network errors.
 */
#include "platform/http/server/internal/tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/native.h"
#include "platform/http/server/internal/handshake_suspend.h"

namespace http::internal {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Takes the newest queued OpenSSL error as the reason, then empties the queue, which belongs to
// the thread and would otherwise colour the next connection handled there.
base::Error SSLFailure(std::string_view op) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string msg(op);
  msg += ": ";
  msg += reason != nullptr ? reason : "TLS failure";
  ERR_clear_error();
  return base::Error(std::move(msg), &base::kNetwork);
}

}  // namespace

ServerTLSStream::ServerTLSStream(Socket sock, SSL_CTX* ctx, std::string local, std::string remote)
    : sock_(std::move(sock)),
      ssl_(SSL_new(ctx)),
      local_(std::move(local)),
      remote_(std::move(remote)) {
  boost::system::error_code ec;
  // OpenSSL's calls must return instead of blocking the worker.
  sock_.non_blocking(true, ec);
  if (ssl_ != nullptr) {
    SSL_set_fd(ssl_, sock_.native_handle());
    // The first mode lets a repeated SSL_write come from another buffer address; the second frees
    // the record buffers while a connection is idle.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
  }
}

ServerTLSStream::~ServerTLSStream() {
  Detach();
  if (ssl_ != nullptr) {
    SSL_free(ssl_);  // the socket BIO leaves the descriptor to sock_
  }
}

ServerTLSStream::Next ServerTLSStream::After(int ret, std::string_view op, base::Error& err) {
  // errno is saved first because any later call may overwrite it, and the SSL_ERROR_SYSCALL case
  // needs it.
  int sysErr = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Next::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Next::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      err = base::ErrEOF;
      break;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (ret == 0 || sysErr == 0) {
        err = base::ErrEOF;  // the peer closed without close_notify
      } else {
        err = NetError(boost::system::error_code(sysErr, boost::system::system_category()), op);
      }
      break;
    default:
      // OpenSSL 3 reports a close without close_notify as a protocol error, so it is mapped to the
      // same ErrEOF as the syscall case.
      if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        err = base::ErrEOF;
      } else {
        err = SSLFailure(op);
      }
      break;
  }
  return Next::kFailed;
}

Task<base::Status> ServerTLSStream::Wait(Next next, std::string_view op) {
  auto what = next == Next::kRead ? Socket::wait_read : Socket::wait_write;
  auto [ec] = co_await sock_.async_wait(what, as_tuple(use_awaitable));
  if (ec) {
    co_return NetError(ec, op);
  }
  co_return base::Ok();
}

Task<base::Status> ServerTLSStream::Handshake() {
  if (ssl_ == nullptr) {
    co_return SSLFailure("handshake");
  }
  while (true) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      co_return base::Ok();
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
      co_await internal::RunSuspendedChoice(ssl_);  // a slow certificate choice, off the worker
      continue;
    }
    base::Error err;
    Next next = After(r, "handshake", err);
    if (next == Next::kFailed) {
      // A bare EOF would read as an orderly end, so during the handshake it becomes an error of
      // its own.
      co_return err.Is(base::ErrEOF) ? base::Error("handshake: connection closed") : err;
    }
    if (auto st = co_await Wait(next, "handshake"); !st) {
      co_return st;
    }
  }
}

Task<void> ServerTLSStream::Shutdown() {
  while (ssl_ != nullptr && sock_.is_open()) {
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    // Zero means our close_notify went out and the peer's has not come; that is enough, so the
    // peer is not awaited.
    if (r >= 0) {
      break;
    }
    base::Error err;
    Next next = After(r, "shutdown", err);
    if (next == Next::kFailed || !co_await Wait(next, "shutdown")) {
      break;
    }
  }
}

Task<base::Result<size_t>> ServerTLSStream::ReadSome(std::span<char> buf) {
  while (true) {
    ERR_clear_error();
    int r = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
    if (r > 0) {
      co_return size_t(r);
    }
    base::Error err;
    Next next = After(r, "read", err);
    if (next == Next::kFailed) {
      co_return err;
    }
    if (auto st = co_await Wait(next, "read"); !st) {
      co_return st.error();
    }
  }
}

Task<base::Status> ServerTLSStream::Write(std::string_view data) {
  while (!data.empty()) {
    ERR_clear_error();
    int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    // After a want-read or want-write result OpenSSL demands the same data and length again; data
    // is unchanged then, so the next turn repeats the call exactly.
    int r = SSL_write(ssl_, data.data(), len);
    if (r > 0) {
      data.remove_prefix(size_t(r));
      continue;
    }
    base::Error err;
    Next next = After(r, "write", err);
    if (next == Next::kFailed) {
      co_return err;
    }
    if (auto st = co_await Wait(next, "write"); !st) {
      co_return st;
    }
  }
  co_return base::Ok();
}

// Joins small pieces so that they share one TLS record: a 200-byte head and a 50-byte body become
// one 250-byte Write. Empty pieces are not counted, so a head with an empty body is written
// without a copy.
Task<base::Status> ServerTLSStream::WriteV(std::span<const std::string_view> bufs) {
  size_t total = 0;
  size_t pieces = 0;
  for (std::string_view b : bufs) {
    total += b.size();
    pieces += b.empty() ? 0 : 1;
  }
  if (pieces <= 1 || total > kCopyBufferSize) {
    // One piece, or enough to fill records of its own: no copy.
    for (std::string_view b : bufs) {
      if (auto st = co_await Write(b); !st) {
        co_return st;
      }
    }
    co_return base::Ok();
  }
  // Small pieces go out as one record, from a block lent for the write alone.
  Buffer block = DefaultBufferPool()->Get();
  size_t n = 0;
  for (std::string_view b : bufs) {
    std::memcpy(block.data() + n, b.data(), b.size());
    n += b.size();
  }
  base::Status st = co_await Write(std::string_view(block.data(), n));
  DefaultBufferPool()->Put(std::move(block));
  co_return st;
}

void ServerTLSStream::Close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

}  // namespace http::internal
