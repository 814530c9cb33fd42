/*
 * Defines the shared error identities and sentinel errors, the search along a chain of causes, and
 * the conversion from errno. Identities are compared by address, so each must have this one
 * definition; the names in them play no part in matching. The public references are bound to
 * storage objects whose destructor leaves the error alive.
 */
#include "platform/base/error.h"

#include <cstring>

namespace base {

const ErrorIdentity kEOF{"EOF"};
const ErrorIdentity kUnexpectedEOF{"unexpected EOF"};
const ErrorIdentity kCanceled{"canceled"};
const ErrorIdentity kDeadlineExceeded{"deadline exceeded"};
const ErrorIdentity kClosed{"closed"};
const ErrorIdentity kNetwork{"network"};
const ErrorIdentity kNotExist{"not exist"};

namespace {

SentinelStorage eofStorage("EOF", &kEOF);
SentinelStorage unexpectedEOFStorage("unexpected EOF", &kUnexpectedEOF);
SentinelStorage canceledStorage("context canceled", &kCanceled);
SentinelStorage deadlineExceededStorage(
    Error("context deadline exceeded", &kDeadlineExceeded).WithTimeout().WithTemporary());
SentinelStorage closedStorage("use of closed network connection", &kClosed);

}  // namespace

const Error& ErrEOF = eofStorage.error;
const Error& ErrUnexpectedEOF = unexpectedEOFStorage.error;
const Error& ErrCanceled = canceledStorage.error;
const Error& ErrDeadlineExceeded = deadlineExceededStorage.error;
const Error& ErrClosed = closedStorage.error;

bool Error::Is(const ErrorIdentity* identity) const { return Find(identity) != nullptr; }

const Error* Error::Find(const ErrorIdentity* identity) const {
  // Errors without an identity hold null, so without this test a null argument would match the
  // first plain error in the chain.
  if (identity == nullptr) {
    return nullptr;
  }
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->identity_ == identity) {
      return e;
    }
  }
  return nullptr;
}

Error ErrnoError(int err, std::string_view prefix) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so the returned
  // pointer is what counts.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string message = prefix.empty() ? std::string(text) : std::string(prefix) + ": " + text;
  Error e(std::move(message));
  e.WithCode(err);
  if (err == ENOENT) {
    e.WithIdentity(&kNotExist);
  } else if (err == ETIMEDOUT) {
    e.WithTimeout();
  }
  return e;
}

}  // namespace base
