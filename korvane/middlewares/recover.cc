#include "korvane/middlewares/recover.h"

#include <exception>
#include <string>
#include <typeinfo>

#include "korvane/log/log.h"
#include "korvane/middlewares/chain/record.h"
#include "platform/base/fmt.h"
#include "platform/base/panic.h"
#include "platform/http/core/abort_handler.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares {

namespace {

constexpr size_t kMaxStack = 64 << 10;

struct Failure {
  bool raised = false;
  bool aborted = false;
  std::string value;
  std::string stack;
};

// Logs the failure and answers for it. An abandoned answer is ended as failed, so that a client
// never takes what it got so far for the whole answer.
http::Task<void> recoverFunc(http::ResponseWriter& w, http::Request& r, const Failure& f) {
  if (f.aborted) {
    log::Debugf("Request has been aborted [%s - %s]: %v", r.RemoteAddr, r.URL(), f.value);
    if (http::Aborter* a = w.AsAborter(); a != nullptr) {
      a->Abort();
    }
    co_return;
  }
  log::Errorf("Recovered from panic in HTTP handler [%s - %s]: %+v", r.RemoteAddr, r.URL(),
              f.value);
  if (!f.stack.empty()) {
    log::Errorf("Stack: %s", std::string_view(f.stack).substr(0, kMaxStack));
  }
  co_await http::Error(w, http::StatusText(http::StatusInternalServerError),
                       http::StatusInternalServerError);
}

// Puts the request's record on its context for the call and the caller's context back after.
class AttachedRecord {
 public:
  AttachedRecord(http::Request& r, http::RequestRecord& record) : r_(r), outer_(r.Context()) {
    r_.SetContext(http::WithRecord(outer_, &record));
  }
  AttachedRecord(const AttachedRecord&) = delete;
  AttachedRecord& operator=(const AttachedRecord&) = delete;
  ~AttachedRecord() { r_.SetContext(std::move(outer_)); }

 private:
  http::Request& r_;
  base::Context outer_;
};

class RecoverHandler final : public ChainedHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    Failure f;
    // The request's record lives on this frame: the layers below it run inside this call.
    EntryRecord record;
    AttachedRecord attached(r, record);
    try {
      co_await next.ServeHTTP(w, r);
    } catch (const http::AbortHandler& e) {
      f = {true, true, e.what(), {}};
    } catch (const base::Panic& p) {
      f = {true, false, p.Value(), p.Stack()};
    } catch (const std::exception& e) {
      // Only a panic carries the stack where it was raised; the stack here would be this
      // handler's own. The exception's type and message say where it came from.
      f = {true, false, base::fmt_internal::Demangle(typeid(e).name()) + ": " + e.what(), {}};
    } catch (...) {
      f = {true, false, "unknown failure", {}};
    }
    if (f.raised) {
      co_await recoverFunc(w, r, f);
    }
  }
};

}  // namespace

ChainedHandlerPtr ChainRecoverHandler() { return std::make_shared<RecoverHandler>(); }

}  // namespace korvane::middlewares
