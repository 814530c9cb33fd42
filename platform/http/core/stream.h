// Byte streams and connection identities shared by the server, hijackers and the client side:
// a type-erased asynchronous stream (TCP, TLS or a wrapper) and the stable handle of a server
// connection that the connection-state hook reports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace http {

template <class T>
using Task = boost::asio::awaitable<T>;

// Which native object NativeHandle() returns (see platform/http/core/native.h; ServerTLS: the
// server's own TLS stream, platform/http/server/internal/tls_stream.h).
enum class NativeKind { TCPSocket, TLSStream, ServerTLS };

// An asynchronous byte stream bound to one executor: use it only from coroutines running there.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `buf`; base::ErrEOF at the end of the stream.
  virtual Task<base::Result<size_t>> ReadSome(std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual Task<base::Status> Write(std::string_view data) = 0;
  // Writes all buffers in order, in as few system calls as the stream can.
  virtual Task<base::Status> WriteV(std::span<const std::string_view> bufs);
  // Ends the stream at once; pending operations end with an error. Safe to call twice.
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The underlying Asio object of the given kind, or null (a wrapper returns its inner one only
  // when reading and writing through it directly is equivalent).
  virtual void* NativeHandle(NativeKind /*kind*/) { return nullptr; }
};

using StreamPtr = std::unique_ptr<Stream>;

// A network address as the listener chain sees it.
struct NetAddr {
  std::string Network = "tcp";
  std::string IP;
  int Port = 0;
  std::string String() const;  // "ip:port", "[ip6]:port"
};

enum class ConnState { New, Active, Idle, Hijacked, Closed };
// "new", "active", "idle", "hijacked", "closed".
std::string_view ConnStateName(ConnState s);

// The identity of one server connection, from accept to close. Compare and hash by pointer;
// every report about the connection (state hook, request context) carries the same object.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual uint64_t ID() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // Closes the connection; may be called from any thread (it posts to the connection's worker).
  virtual void Close() = 0;
  // Reports the connection "closed" to the state hook of the server that accepted it: for the
  // owner of a hijacked connection at its end. Safe when that server object is gone.
  virtual void ReportClosed() = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace http
