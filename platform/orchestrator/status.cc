#include "platform/orchestrator/status.h"

namespace qvorch {

const base::ErrorIdentity kStatus{"qvorch status"};

base::Error StatusError(Code code, std::string message) {
  base::Error err(std::move(message), &kStatus);
  err.WithCode(static_cast<int>(code));
  return err;
}

Code CodeOf(const base::Error& err) {
  if (const base::Error* s = err.Find(&kStatus)) {
    return static_cast<Code>(s->Code());
  }
  if (err.Is(base::ErrDeadlineExceeded)) {
    return Code::kDeadlineExceeded;
  }
  if (err.Is(base::ErrCanceled)) {
    return Code::kCanceled;
  }
  return Code::kUnknown;
}

std::string_view CodeName(Code code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int i = static_cast<int>(code);
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) {
    return "Unknown";
  }
  return kNames[i];
}

}  // namespace qvorch
