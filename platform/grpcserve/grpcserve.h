// gRPC servers that face the network: the cluster port, the control API's endpoints and the
// rate-limit endpoint of data nodes serve their connections through a Guard.
//
// gRPC bounds neither how many accepted connections may sit in their handshake nor, by default,
// for how long (120 s): a peer that opens connections and sends nothing holds a descriptor of
// the server each. A Guard accepts the connections itself and holds each one until its client
// has sent its first message (the whole TLS record of its client hello; any byte on a cleartext
// server), then hands it to gRPC, which gets the same time-out for the rest of the handshake
// (SetHandshakeTimeout). A connection whose first message takes longer than the time-out is
// closed; when the guard already holds as many as it may, it closes the one it has held longest,
// so that a real client, whose hello follows its connect at once, still gets through.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/unix_socket.h"

namespace grpc {
class ServerBuilder;
namespace experimental {
class ExternalConnectionAcceptor;
}  // namespace experimental
}  // namespace grpc

namespace grpcserve {

struct HandshakeLimits {
  // From the accept to the client's first message, and from there to the end of the handshake.
  base::Duration Timeout = std::chrono::seconds(10);
  // The connections a guard holds at most, each waiting for its client's first message.
  size_t MaxPending = 128;
};

// The limits of the servers that take no limits of their own: the defaults above, unless the
// program set others at start-up, before it started any server (tests shorten the time-out).
HandshakeLimits DefaultHandshakeLimits();
void SetDefaultHandshakeLimits(HandshakeLimits limits);

// Gives a server gRPC's part of the time-out: from the hand-over to the HTTP/2 settings.
void SetHandshakeTimeout(grpc::ServerBuilder& builder, base::Duration timeout);

// A TCP listening socket on "host:port" ("[::]:8484", ":4242", "127.0.0.1:0"): an empty host, or
// the IPv6 unspecified address, listens on every address of both families. Errors read
// "listen tcp <addr>: ...".
base::Result<int> ListenTCP(const std::string& addr);
// The port a listening socket is bound to; 0 when it cannot be read.
int LocalPort(int fd);
// "host:port" of a socket's local address; empty when it cannot be read.
std::string LocalAddress(int fd);

enum class FirstMessage {
  kTLSRecord,  // a TLS server: the client hello, whole
  kAnyByte,    // a cleartext server
};

struct GuardOptions {
  FirstMessage first = FirstMessage::kTLSRecord;
  HandshakeLimits limits = DefaultHandshakeLimits();
  // Which server an accepted connection goes to, decided right after the accept on the guard's
  // thread; null closes the connection.
  std::function<grpc::experimental::ExternalConnectionAcceptor*(int fd)> route;
};

class Guard {
 public:
  // Takes over the listening socket `listenFd`.
  static base::Result<std::unique_ptr<Guard>> New(int listenFd, GuardOptions options);
  // Closes what it still holds and its listening socket; only once Run has returned.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Accepts and hands over until Stop; the connections still held are closed when it returns.
  // An error only when waiting itself fails. Runs on one thread at a time.
  base::Status Run();
  // Makes Run return, or return at once when it has not begun; from any thread.
  void Stop();

  int ListenFd() const { return listen_.get(); }

 private:
  Guard(int listenFd, GuardOptions options);
  struct Held;
  struct State;

  base::Fd listen_;
  base::Fd wake_;
  base::Fd poller_;
  GuardOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace grpcserve
