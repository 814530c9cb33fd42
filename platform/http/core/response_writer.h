// ResponseWriter: what a handler answers through. Headers are recorded until the first write;
// Flush, Hijack, close notification and Abort are capabilities a writer may or may not offer,
// and each wrapping writer decides per capability whether to pass it on. A wrapper that passes
// a capability on returns its inner writer's (`AsAborter() { return inner_.AsAborter(); }`).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/core/header.h"
#include "platform/http/core/stream.h"

namespace http {

class Flusher {
 public:
  virtual ~Flusher() = default;
  // Sends what has been written so far to the client.
  virtual Task<base::Status> Flush() = 0;
};

// A connection taken over from the server.
struct Hijacked {
  StreamPtr Conn;        // the raw byte stream (TCP or TLS)
  std::string Buffered;  // bytes the server had read beyond the request
  ConnPtr Identity;      // the connection as the state hook knows it
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Takes the connection over: the server writes what it has buffered, reports the connection
  // "hijacked" and never touches it again; whoever holds it reports "closed" at its end.
  // Fails on HTTP/2 streams and after the response has been sent.
  virtual Task<base::Result<Hijacked>> Hijack() = 0;
};

class CloseNotifier {
 public:
  virtual ~CloseNotifier() = default;
  // A context that ends when the client goes away.
  virtual base::Context CloseNotify() = 0;
};

class Aborter {
 public:
  virtual ~Aborter() = default;
  // Ends the answer as failed, so that the client cannot take what it received for the whole
  // answer: HTTP/1.1 closes the connection without the final chunk (nor TLS close_notify);
  // HTTP/2 resets the stream with INTERNAL_ERROR. Later writes fail. For a body copy that broke
  // after the header went out.
  virtual void Abort() = 0;
};

// A writer that knows how much its connection takes without waiting. A body copier asks before
// it reads the next bytes and reads no more than that: a slow client then makes the copier wait
// for room with no bytes in hand, instead of holding a full buffer while the write waits.
class RoomWaiter {
 public:
  virtual ~RoomWaiter() = default;
  // Waits until the connection takes some bytes at once, and says how many (0: it cannot tell).
  // Small while the client does not keep up.
  virtual Task<base::Result<size_t>> WaitRoom() = 0;
  // The last write did not go out whole at once: the copier asks for room before its next read,
  // however little of the answer it copied so far.
  virtual bool Behind() const { return false; }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map to send; changes after WriteHeader have no effect except for trailers:
  // keys prefixed "Trailer:" and keys announced in a "Trailer" header go out after the body.
  virtual http::Header& Header() = 0;
  // Records the status; the first call wins (1xx informational answers excepted).
  virtual void WriteHeader(int statusCode) = 0;
  // Writes body bytes, sending the header first (status 200 when none was set).
  virtual Task<base::Result<size_t>> Write(std::string_view data) = 0;

  virtual Flusher* AsFlusher() { return nullptr; }
  virtual Hijacker* AsHijacker() { return nullptr; }
  virtual CloseNotifier* AsCloseNotifier() { return nullptr; }
  virtual Aborter* AsAborter() { return nullptr; }
  virtual RoomWaiter* AsRoomWaiter() { return nullptr; }
  // The writer's type as messages print it ("*http.response").
  virtual std::string_view TypeName() const = 0;
};

// The prefix that marks a header key as a trailer to send after the body.
inline constexpr std::string_view TrailerPrefix = "Trailer:";

}  // namespace http
