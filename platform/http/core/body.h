// Request and response bodies: asynchronous streams with a known length or none (chunked),
// replaceable by any layer (a buffering middleware puts a rewindable copy in place).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/core/stream.h"

namespace http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads at least one byte; base::ErrEOF once the body is complete. Other errors end it.
  virtual Task<base::Result<size_t>> Read(std::span<char> buf) = 0;
  // Ends reading early. A server body left unread makes the connection not reusable unless
  // the rest is small enough to be drained.
  virtual base::Status Close() { return base::Ok(); }
  // Whether reading the rest cannot wait on the network (it is in memory or already read from
  // the connection), and whether the next Read cannot. A body that does not know says no.
  virtual bool RestIsBuffered() const { return false; }
  virtual bool ReadIsReady() const { return RestIsBuffered(); }
  // The next bytes of the body when they are in memory already, lent instead of copied: at
  // most `max` of them, valid until the next call on the body or its end; `last` tells that
  // they end it. No bytes when the next ones are not at hand (Read gets them) or the body lends
  // none.
  struct Lent {
    std::string_view bytes;
    bool last = false;
  };
  virtual Lent Lend(size_t /*max*/) { return {}; }
};

using BodyPtr = std::shared_ptr<Body>;

// The shared empty body (reads give ErrEOF at once).
const BodyPtr& NoBody();

// A body over bytes held in memory; Rewind() lets a retry read it again.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override;
  bool RestIsBuffered() const override { return true; }
  void Rewind() { pos_ = 0; }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads the rest of `body`; fails with "http: request body too large" past `limit` bytes.
Task<base::Result<std::string>> ReadAll(Body& body,
                                        size_t limit = std::numeric_limits<size_t>::max());

}  // namespace http
