// Slow work of a request handler (a bcrypt check, a blocking store read) run on a thread pool of
// its own, so that the worker's other connections go on meanwhile; the handler resumes on its
// own worker once the work is done.
#pragma once

#include <functional>

#include "platform/http/core/handler.h"

namespace http {

// Runs `work` on the pool and resumes the caller on its worker. `work` must hold what it uses
// (copies, shared pointers): the caller's request may go while it runs.
Task<void> RunOffWorker(std::function<void()> work);

}  // namespace http
