/*
 * Runs HTTP requests and follows their redirects, as a coroutine or for a caller that blocks.
 * DoAsync sends one request per hop through the transport, under one deadline that a DeadlineBody
 * then carries on into the reading of the body. Do, which Get, Head and Post end in, hands DoAsync
 * to a single background thread, has the body read whole there and waits for the answer. That
 * thread starts at first use and is stopped at exit, when calls still waiting get an error.
 */
#include "platform/http/client/client.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/http/core/status.h"

namespace http {

namespace asio = boost::asio;

// DoAsync recognises this error by the address of its identity, not by its text.
const base::ErrorIdentity kUseLastResponse{"http.ErrUseLastResponse"};
const base::Error ErrUseLastResponse("net/http: use last response", &kUseLastResponse);

namespace {

// The executor lives as long as the process: other threads (a deadline's timer cancelling a
// call, a sink's sender) may still post to it while the process exits, after it stopped.
struct Background {
  asio::io_context& io = *new asio::io_context(1);
  std::thread::id threadID;
  std::thread thread;
  // The blocking calls wait here for their answers, or for the stop.
  std::mutex mutex;
  std::condition_variable answered;
  bool stopped = false;

  Background() {
    // Without OpenSSL's exit-time clean-up (platform/base sets it up so at load; this call
    // holds when it comes first): the thread may still use OpenSSL while the process exits.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread = std::thread([this, &started] {
      base::BlockDispatchedSignals();
      started.set_value(std::this_thread::get_id());
      // Without the guard, run() would return as soon as no work is queued, and later calls would
      // never be answered.
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    threadID = id.get();
  }
  // At exit. Once the thread is gone, the calls still waiting end with an error: their work
  // stays queued, never to run.
  void Stop() {
    io.stop();
    thread.join();
    {
      std::lock_guard lock(mutex);
      // Set under the mutex: otherwise a caller could see false, miss the notify and wait for
      // good.
      stopped = true;
    }
    answered.notify_all();
  }
};

Background& TheBackground() {
  // Never destroyed (a call may come after the stop); stopped by an exit-time destructor
  // instead, at the place of its own.
  static Background& bg = *new Background;
  // Statics are destroyed in reverse order of construction, so those completed before the first
  // use of the background are still there while its thread winds down.
  static struct Stopper {
    ~Stopper() { bg.Stop(); }
  } stopper;
  return bg;
}

// "Get" for "GET": the operation name of Go's url.Error.
std::string ErrorOp(std::string_view method) {
  std::string op(method.empty() ? "GET" : method);
  for (size_t i = 1; i < op.size(); i++) {
    if (op[i] >= 'A' && op[i] <= 'Z') {
      op[i] = char(op[i] - 'A' + 'a');
    }
  }
  return op;
}

std::string StripPassword(const URL& u) {
  std::string s = u.String();
  if (u.User && u.User->Password().second) {
    std::string auth = u.User->String() + "@";
    size_t pos = s.find(auth);
    if (pos != std::string::npos) {
      s.replace(pos, auth.size(), u.User->Username() + ":***@");
    }
  }
  return s;
}

// Go's url.Error: `Get "http://host/path": <cause>`, keeping the cause's identity and time-out.
base::Error URLError(std::string_view method, const std::string& url, const base::Error& err) {
  base::Error e(base::Sprintf("%s %q: %s", ErrorOp(method), url, err.Message()));
  e.WithCause(err).WithTimeout(err.Timeout()).WithTemporary(err.Temporary());
  return e;
}

// Fills in the scheme's port, so that https URLs for host h and for h:443 compare equal, and puts
// brackets around an IPv6 host.
std::string CanonicalAddr(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) {
    port = u.Scheme == "https" ? "443" : "80";
  }
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) {
    return true;
  }
  if (sub.find_first_of(":%") != std::string_view::npos) {
    return false;
  }
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Credentials go along only to the same host or its subdomains (as Go's client decides).
bool CopyHeaderOnRedirect(std::string_view key, const URL& initial, const URL& dest) {
  if (EqualFold(key, "Authorization") || EqualFold(key, "Www-Authenticate") ||
      EqualFold(key, "Cookie") || EqualFold(key, "Cookie2")) {
    return IsDomainOrSubdomain(CanonicalAddr(dest), CanonicalAddr(initial));
  }
  return true;
}

// An https URL is not disclosed to a plain http one; otherwise user info and fragment are cut and
// the query stays.
std::string RefererFor(const URL& last, const URL& next) {
  if (last.Scheme == "https" && next.Scheme == "http") {
    return "";
  }
  URL r = last;
  r.User.reset();
  r.Fragment.clear();
  r.RawFragment.clear();
  return r.String();
}

// Ends the client's deadline with the body, and names it in errors while reading.
class DeadlineBody final : public Body {
 public:
  DeadlineBody(BodyPtr inner, base::Context ctx, base::CancelFunc cancel)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~DeadlineBody() override { cancel_(); }
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    auto n = co_await inner_->Read(buf);
    if (!n) {
      // Looked at before cancel_ runs, which could change what the context reports. EOF is left
      // out, so a body that ends just as the deadline passes still ends normally.
      if (!n.error().Is(base::ErrEOF) && ctx_.Err() && ctx_.Err()->Is(base::ErrDeadlineExceeded)) {
        base::Error e(n.error().Message() +
                      " (Client.Timeout or context cancellation while reading body)");
        e.WithCause(n.error()).WithTimeout().WithTemporary();
        cancel_();
        co_return e;
      }
      cancel_();
    }
    co_return n;
  }
  base::Status Close() override {
    auto st = inner_->Close();
    cancel_();
    return st;
  }

 private:
  BodyPtr inner_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

bool IsRedirect(int code) {
  // The other 3xx codes, such as 304, are final answers for the caller.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

asio::io_context& BackgroundContext() { return TheBackground().io; }

// Reads the client's members after suspending, so the Client must outlive the task.
Task<base::Result<Response>> Client::DoAsync(Request req) const {
  RoundTripperPtr rt = Transport ? Transport : DefaultTransport();
  base::CancelFunc cancel = [] {};
  base::Context deadlineCtx;
  // The deadline spans the hops together: with 10 s, a first hop of 7 s leaves 3 s for the
  // redirects and the body.
  if (Timeout > base::Duration::zero()) {
    auto [ctx, c] = base::WithTimeout(req.Context(), Timeout);
    req.SetContext(ctx);
    deadlineCtx = ctx;
    cancel = c;
  }
  // On every way out without a body to carry it, the deadline is released.
  struct Release {
    base::CancelFunc* fn;
    ~Release() {
      if (*fn) {
        (*fn)();
      }
    }
  } release{&cancel};

  // Copied once the deadline's context is set: later hops take context, headers and body from
  // here, whereas the method follows the previous hop.
  const Request first = req;
  std::vector<Request> via;
  Request cur = std::move(req);
  while (true) {
    std::string urlStr = StripPassword(cur.URL());
    via.push_back(cur);
    auto res = co_await rt->RoundTrip(cur);
    if (!res) {
      base::Error err = res.error();
      // Only an expired deadline is renamed; when the context was cancelled instead, the
      // transport's error stands.
      if (Timeout > base::Duration::zero() && deadlineCtx.Err() &&
          deadlineCtx.Err()->Is(base::ErrDeadlineExceeded)) {
        base::Error t(err.Message() + " (Client.Timeout exceeded while awaiting headers)",
                      &base::kNetwork);
        t.WithCause(err).WithTimeout().WithTemporary();
        err = t;
      }
      co_return URLError(first.Method(), urlStr, err);
    }
    if (!IsRedirect(res->StatusCode)) {
      if (Timeout > base::Duration::zero()) {
        res->Body = std::make_shared<DeadlineBody>(res->Body, deadlineCtx, std::move(cancel));
        // The move need not leave `cancel` empty, and Release would then end the context while the
        // caller still reads the body.
        cancel = nullptr;
      }
      co_return std::move(*res);
    }
    // Go's redirect behaviour.
    std::string method = cur.Method().empty() ? "GET" : cur.Method();
    bool includeBody = true;
    // On this hop a POST answered with 302 goes on as GET without its body; HEAD stays HEAD, and
    // 307 or 308 keep both method and body.
    if (res->StatusCode == 301 || res->StatusCode == 302 || res->StatusCode == 303) {
      if (method != "GET" && method != "HEAD") {
        method = "GET";
      }
      includeBody = false;
    }
    BodyPtr body = NoBody();
    if (includeBody && first.Body && first.Body.get() != NoBody().get()) {
      // The body must be sent again: only a body held in memory can be.
      auto* sb = dynamic_cast<StringBody*>(first.Body.get());
      if (sb == nullptr) {
        co_return std::move(*res);
      }
      body = std::make_shared<StringBody>(sb->Data());
    }
    std::string_view loc = res->Header.Get("Location");
    if (loc.empty()) {
      co_return std::move(*res);
    }
    auto u = cur.URL().Parse(loc);
    if (!u) {
      co_return URLError(first.Method(), urlStr,
                         base::Errorf("failed to parse Location header %q: %v", loc, u.error()));
    }
    Request next;
    next.SetMethod(method);
    next.SetURL(*u);
    next.SetContext(first.Context());
    auto locURL = Parse(loc);
    // A Host set apart from the URL survives only a relative Location: "/login" keeps it, an
    // absolute URL brings its own host.
    if (!first.Host().empty() && first.Host() != first.URL().Host && locURL && !locURL->IsAbs()) {
      next.SetHost(first.Host());
    }
    if (body.get() != NoBody().get()) {
      next.Body = body;
      next.ContentLength = first.ContentLength;
    }
    for (const Header::Field& f : first.Header.Fields()) {
      if (CopyHeaderOnRedirect(f.Key, first.URL(), next.URL())) {
        next.Header.AddRaw(f.Key, f.Value);
      }
    }
    if (std::string ref = RefererFor(cur.URL(), next.URL()); !ref.empty()) {
      next.Header.Set("Referer", ref);
    }
    base::Status check;
    // `via` holds the requests sent so far, oldest first. Without a CheckRedirect ten requests are
    // the limit: nine redirects are followed and the tenth fails. A CheckRedirect replaces that
    // limit, so it has to end a redirect loop itself.
    if (CheckRedirect) {
      check = CheckRedirect(next, via);
    } else if (via.size() >= 10) {
      check = base::Error("stopped after 10 redirects");
    }
    // Comes before the drain, which would eat the body the caller asked to keep.
    if (!check && check.error().Is(&kUseLastResponse)) {
      co_return std::move(*res);
    }
    // Read a little of the redirect's body so that a small one frees its connection.
    if (res->ContentLength == -1 || res->ContentLength <= 2048) {
      char drain[2048];
      size_t left = sizeof drain;
      while (left > 0) {
        // Each read overwrites the last, as the bytes are thrown away; `left` caps the total at
        // 2048. The end of the body arrives as an error too.
        auto n = co_await res->Body->Read(std::span(drain, left));
        if (!n) {
          break;
        }
        left -= *n;
      }
    }
    (void)res->Body->Close();
    if (!check) {
      co_return URLError(first.Method(), std::string(loc), check.error());
    }
    cur = std::move(next);
  }
}

base::Result<Response> Client::Do(Request req) const {
  Background& bg = TheBackground();
  // The wait below would block the one thread that has to produce the answer.
  if (std::this_thread::get_id() == bg.threadID) {
    return base::Error("http: blocking Client::Do called on the background executor");
  }
  struct Call {
    std::optional<base::Result<Response>> answer;
  };
  // Shared with the coroutine: after a stop the caller returns while the queued work may still
  // hold its part.
  auto call = std::make_shared<Call>();
  std::string method = req.Method();
  std::string urlStr = StripPassword(req.URL());
  auto exiting = [&] {
    return URLError(method, urlStr, base::Error("http: the process is exiting"));
  };
  {
    std::lock_guard lock(bg.mutex);
    if (bg.stopped) {
      return exiting();
    }
  }
  asio::co_spawn(
      bg.io,
      [this, &bg, call, method, urlStr, req = std::move(req)]() mutable -> Task<void> {
        auto res = co_await DoAsync(std::move(req));
        if (res) {
          auto body = co_await ReadAll(*res->Body, MaxBodyBytes);
          if (!body) {
            res = URLError(method, urlStr, body.error());
          } else {
            res->Body = std::make_shared<StringBody>(std::move(*body));
          }
        }
        {
          std::lock_guard lock(bg.mutex);
          call->answer = std::move(res);
        }
        // The blocking calls wait on one condition variable, so waking a single one could pick the
        // wrong call.
        bg.answered.notify_all();
      },
      asio::detached);
  std::unique_lock lock(bg.mutex);
  // `stopped` is tested again because the stop may come after the check above, leaving the new
  // work unrun.
  bg.answered.wait(lock, [&] { return call->answer || bg.stopped; });
  if (!call->answer) {
    return exiting();
  }
  return std::move(*call->answer);
}

base::Result<Response> Client::Get(std::string_view url) const {
  auto u = Parse(url);
  if (!u) {
    return u.error();
  }
  Request req;
  req.SetURL(*u);
  return Do(std::move(req));
}

base::Result<Response> Client::Head(std::string_view url) const {
  auto u = Parse(url);
  if (!u) {
    return u.error();
  }
  Request req;
  req.SetMethod("HEAD");
  req.SetURL(*u);
  return Do(std::move(req));
}

base::Result<Response> Client::Post(std::string_view url, std::string_view contentType,
                                    std::string body) const {
  auto u = Parse(url);
  if (!u) {
    return u.error();
  }
  Request req;
  req.SetMethod("POST");
  req.SetURL(*u);
  req.Header.Set(KnownHeader::kContentType, contentType);
  // Measured before the move below takes the text out of `body`.
  req.ContentLength = int64_t(body.size());
  req.Body = std::make_shared<StringBody>(std::move(body));
  return Do(std::move(req));
}

// Works on the answers of Do, whose body is held as text; another kind of body gives an empty
// view. The view owns nothing, so the response's body must outlive it.
std::string_view BodyText(const Response& res) {
  auto* sb = dynamic_cast<const StringBody*>(res.Body.get());
  return sb != nullptr ? std::string_view(sb->Data()) : std::string_view();
}

}  // namespace http
