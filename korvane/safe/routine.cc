/*
 * Turns exceptions into base::Panic values at the edge of a routine and hands them to a recover
 * function. RunProtected does the catching on the calling thread; the other entry points combine
 * it with StartThread or, for operations, with a returned status.
 */
#include "korvane/safe/routine.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "korvane/log/log.h"
#include "platform/base/timer.h"

namespace korvane::safe {

void RunProtected(const std::function<void()>& routine, const RecoverFunc& recover) {
  auto deliver = [&](const base::Panic& p) {
    try {
      recover(p);
    } catch (const std::exception& e) {
      // A failing recover function must not take the process down with it.
      std::fprintf(stderr, "panic in a recover function: %s\n", e.what());
    }
  };
  try {
    routine();
  } catch (const base::Panic& p) {
    deliver(p);
  } catch (const std::exception& e) {
    // Wrapped so that recover handles one type: a std::runtime_error("runtime") arrives as a Panic
    // with the value "runtime".
    deliver(base::Panic(e.what()));
  } catch (...) {
    deliver(base::Panic("unknown exception"));
  }
}

bool StartThread(std::function<void()> body) {
  try {
    // The try covers only the creation of the thread. An exception from body is raised on the new
    // thread, out of its reach, so callers wrap their work in RunProtected.
    std::thread([body = std::move(body)] {
      base::BlockDispatchedSignals();
      body();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::Errorf("Unable to start a routine: %s", e.what());
    return false;
  }
}

void GoWithRecover(std::function<void()> routine, RecoverFunc recover) {
  StartThread([routine = std::move(routine), recover = std::move(recover)] {
    RunProtected(routine, recover);
  });
}

void Go(std::function<void()> routine) { GoWithRecover(std::move(routine), defaultRecoverRoutine); }

void defaultRecoverRoutine(const base::Panic& p) {
  log::Errorf("Error in background routine: %s", p.Value());
  log::Errorf("Stack: %s", p.Stack());
}

std::function<base::Status()> OperationWithRecover(std::function<base::Status()> operation) {
  return [operation = std::move(operation)]() -> base::Status {
    // Filled by the operation's return value or, after a panic, by the recover function. Both run
    // on this thread before RunProtected returns, so they can capture it by reference.
    std::optional<base::Status> result;
    RunProtected([&] { result = operation(); },
                 [&](const base::Panic& p) {
                   defaultRecoverRoutine(p);
                   result = base::Errorf("panic in operation: %s", p.Value());
                 });
    return std::move(*result);
  };
}

}  // namespace korvane::safe
