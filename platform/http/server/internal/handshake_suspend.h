// Suspended certificate choices: a client-hello callback whose certificate takes long (one
// obtained from a CA during the handshake) pauses the handshake, the slow work runs on a
// control-path thread of a bounded pool, and the handshake resumes with its result. The
// connection's worker never waits for it.
#pragma once

#include <openssl/ssl.h>

#include "platform/http/core/stream.h"
#include "platform/http/server/tls.h"

namespace http::internal {

// Makes SuspendHandshake calls on this thread refer to `ssl` (null: none), for the time of one
// run of the certificate choice.
void SetCurrentHandshake(SSL* ssl);
// Whether the choice failed because it asked to be suspended.
bool IsSuspension(const base::Error& err);
// Runs the slow work that the last choice of `ssl` asked for and keeps its result for the
// choice's next run; returns once it is there.
Task<void> RunSuspendedChoice(SSL* ssl);

}  // namespace http::internal
