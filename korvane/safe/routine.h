// Panic guards: a background routine or a retried operation whose panic stops at its boundary,
// is logged with its stack (or handed to a recover function), and ends only that routine.
#pragma once

#include <functional>

#include "platform/base/error.h"
#include "platform/base/panic.h"

namespace korvane::safe {

using RecoverFunc = std::function<void(const base::Panic&)>;

// Starts `routine` on a new thread and returns at once. When it panics (any exception; others
// than base::Panic carry the stack where they were caught), `recover` is called once on that
// thread with the panic, and the thread ends.
void GoWithRecover(std::function<void()> routine, RecoverFunc recover);
// GoWithRecover with defaultRecoverRoutine.
void Go(std::function<void()> routine);
// Logs at the error level the panic value, then "Stack: %s" with the stack.
void defaultRecoverRoutine(const base::Panic& p);
// An operation whose panic is logged as defaultRecoverRoutine does and becomes the error
// "panic in operation: %s".
std::function<base::Status()> OperationWithRecover(std::function<base::Status()> operation);

// Runs `routine` on the calling thread with the same protection.
void RunProtected(const std::function<void()>& routine, const RecoverFunc& recover);
// Starts a thread that blocks the dispatched signals, then runs `body`. When no thread can be
// made, `body` is not run, the failure is logged and false is returned.
bool StartThread(std::function<void()> body);

}  // namespace korvane::safe
