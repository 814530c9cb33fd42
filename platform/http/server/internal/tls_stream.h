// The server's TLS stream: OpenSSL reads and writes the connection's socket itself, so that no
// buffer sits between the two, and with OpenSSL's record buffers given back whenever they are
// empty an idle TLS connection keeps little more than its session. Only the server's units
// include this (it brings in Asio and OpenSSL).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "platform/http/core/native.h"
#include "platform/http/core/stream.h"
#include "platform/http/core/stream_life.h"

namespace http::internal {

class ServerTLSStream final : public Stream, public LiveStream {
 public:
  using Socket = ServerSocket;
  // Takes the accepted socket; `ctx` is the server's (the stream holds its own reference).
  ServerTLSStream(Socket sock, SSL_CTX* ctx, std::string local, std::string remote);
  ~ServerTLSStream() override;
  ServerTLSStream(const ServerTLSStream&) = delete;
  ServerTLSStream& operator=(const ServerTLSStream&) = delete;

  // The server side of the handshake; the error says what failed.
  Task<base::Status> Handshake();
  // Sends close_notify (the peer's is not waited for).
  Task<void> Shutdown();
  SSL* Native() const { return ssl_; }
  Socket& RawSocket() { return sock_; }

  Task<base::Result<size_t>> ReadSome(std::span<char> buf) override;
  Task<base::Status> Write(std::string_view data) override;
  Task<base::Status> WriteV(std::span<const std::string_view> bufs) override;
  void Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  void* NativeHandle(NativeKind kind) override {
    return kind == NativeKind::ServerTLS ? this : nullptr;
  }
  void CloseStream() override { Close(); }

 private:
  // What to wait for after an OpenSSL call returned `ret`: readability, writability, or
  // nothing because it failed for good (then `err` says why; ErrEOF for an orderly or
  // truncated end). Read at once, while errno is the call's.
  enum class Next { kRead, kWrite, kFailed };
  Next After(int ret, std::string_view op, base::Error& err);
  Task<base::Status> Wait(Next next, std::string_view op);

  Socket sock_;
  SSL* ssl_ = nullptr;
  std::string local_, remote_;
};

inline ServerTLSStream* ServerTLSOf(Stream& s) {
  return static_cast<ServerTLSStream*>(s.NativeHandle(NativeKind::ServerTLS));
}

}  // namespace http::internal
