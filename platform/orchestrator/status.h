// The status codes of the orchestration layer's errors. They are gRPC's codes, because the
// control API hands them to its callers unchanged, and callers act on them: NOT_FOUND for an
// absent object, ALREADY_EXISTS for a name clash, FAILED_PRECONDITION "update out of sequence"
// for a stale version, INVALID_ARGUMENT for a bad request, UNAVAILABLE when there is no quorum.
// INTERNAL is kept for objects that cannot be used at all.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qvorch {

enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The identity of every error made by StatusError.
extern const base::ErrorIdentity kStatus;

// The texts callers know.
inline constexpr std::string_view kOutOfSequence = "update out of sequence";
inline constexpr std::string_view kNoLeader = "the cluster has no leader";
// A write that was sent and not answered in time: it may have been applied, or may be still.
inline constexpr std::string_view kOutcomeUnknown =
    "outcome unknown: the write may have been applied";
// A leader's work refused once its leadership has lapsed.
inline constexpr std::string_view kLeadershipLost = "leadership lost";

base::Error StatusError(Code code, std::string message);
// The code of an error: the one StatusError gave it (looked for along the causes); canceled or
// deadline-exceeded for an ended context; unknown for anything else.
Code CodeOf(const base::Error& err);
// gRPC's name of a code: "NotFound", "FailedPrecondition"...
std::string_view CodeName(Code code);

}  // namespace qvorch
