// Errors as values: Error, Result<T> and Status, with wrapping and named identities that callers
// test with Is(). Used by every room; nothing here throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A named identity that errors can carry. Sentinel errors (ErrEOF, ErrCanceled...) and error
// categories (network errors, gRPC codes) are compared by identity, never by text.
struct ErrorIdentity {
  std::string_view name;
};

class Error;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const ErrorIdentity* identity)
      : message_(std::move(message)), identity_(identity) {}

  // The text of the error, as Go's Error() would give it.
  const std::string& Message() const { return message_; }

  // The error this one wraps, or null.
  const Error* Cause() const { return cause_.get(); }
  const ErrorIdentity* Identity() const { return identity_; }
  // An optional number: an errno, a status code, a gRPC code; 0 when unset.
  int Code() const { return code_; }
  // Whether the error is a time-out (network errors, deadlines).
  bool Timeout() const { return timeout_; }
  // Whether the error is temporary (a retry may succeed).
  bool Temporary() const { return temporary_; }

  Error& WithCause(Error cause) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return *this;
  }
  Error& WithIdentity(const ErrorIdentity* identity) {
    identity_ = identity;
    return *this;
  }
  Error& WithCode(int code) {
    code_ = code;
    return *this;
  }
  Error& WithTimeout(bool timeout = true) {
    timeout_ = timeout;
    return *this;
  }
  Error& WithTemporary(bool temporary = true) {
    temporary_ = temporary;
    return *this;
  }

  // True when this error or one it wraps carries `identity`.
  bool Is(const ErrorIdentity* identity) const;
  // True when this error or one it wraps has the identity of `target` (which must have one).
  bool Is(const Error& target) const { return Is(target.identity_); }
  // The first error of the chain carrying `identity`, or null.
  const Error* Find(const ErrorIdentity* identity) const;

  bool operator==(const Error& other) const = default;

  // Lets `return err;` work in a function returning Result<T> or Status.
  template <class T>
  operator std::expected<T, Error>() const& {  // NOLINT(google-explicit-constructor)
    return std::unexpected(*this);
  }
  template <class T>
  operator std::expected<T, Error>() && {  // NOLINT(google-explicit-constructor)
    return std::unexpected(std::move(*this));
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorIdentity* identity_ = nullptr;
  int code_ = 0;
  bool timeout_ = false;
  bool temporary_ = false;
};

// A plain error with a fixed text, like Go's errors.New.
inline Error NewError(std::string message) { return Error(std::move(message)); }

// The success value of a Status.
inline Status Ok() { return {}; }

// Identities shared across the system.
extern const ErrorIdentity kEOF;
extern const ErrorIdentity kUnexpectedEOF;
extern const ErrorIdentity kCanceled;
extern const ErrorIdentity kDeadlineExceeded;
extern const ErrorIdentity kClosed;
extern const ErrorIdentity kNetwork;   // dial, read, write, TLS failures; Timeout() says which kind
extern const ErrorIdentity kNotExist;  // a file or key that does not exist

// Storage for a sentinel error that is never destroyed: a thread that outlives main (a detached
// one, or one of a library) may still copy or compare a sentinel while the process exits. A
// sentinel is declared `extern const Error& ErrX;` and bound to the `error` of one of these, a
// reference that is set before any dynamic initialization runs.
union SentinelStorage {
  template <class... Args>
  explicit SentinelStorage(Args&&... args) : error(std::forward<Args>(args)...) {}
  SentinelStorage(const SentinelStorage&) = delete;
  SentinelStorage& operator=(const SentinelStorage&) = delete;
  ~SentinelStorage() {}  // leaves `error` alive

  Error error;
};

// Sentinel errors with their Go texts; never destroyed.
extern const Error& ErrEOF;               // "EOF"
extern const Error& ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error& ErrClosed;            // "use of closed network connection"

// An error from an errno value, "<prefix>: <strerror>" (or just strerror when prefix is empty).
Error ErrnoError(int err, std::string_view prefix = {});

}  // namespace base
