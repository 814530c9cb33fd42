#include "platform/http/server/internal/handshake_suspend.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace http {

namespace {

const base::ErrorIdentity kSuspended{"handshake suspended"};

using Obtain = std::function<base::Result<CertificatePtr>()>;

// What one handshake's suspended choice holds between its two runs.
struct Suspended {
  Obtain obtain;
  std::optional<base::Result<CertificatePtr>> obtained;
};

void freeSuspended(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                   void* /*argp*/) {
  delete static_cast<Suspended*>(ptr);
}

int suspendedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSuspended);
  return index;
}

Suspended* suspendedOf(SSL* ssl, bool create) {
  auto* s = static_cast<Suspended*>(SSL_get_ex_data(ssl, suspendedIndex()));
  if (s == nullptr && create) {
    s = new Suspended;
    SSL_set_ex_data(ssl, suspendedIndex(), s);
  }
  return s;
}

thread_local SSL* currentHandshake = nullptr;

// The control-path threads of the slow choices: at most kMaxConcurrentObtains run at once, the
// others wait in order. Started on first use, they last as long as the process.
class ObtainPool {
 public:
  static ObtainPool& Get() {
    static auto* pool = new ObtainPool;  // never destroyed: threads may still use it at exit
    return *pool;
  }
  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // An idle thread counts until it takes a job: the queue may already hold one for each.
    if (jobs_.size() > static_cast<size_t>(idle_) && threads_ < kMaxConcurrentObtains) {
      threads_++;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      idle_++;
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      idle_--;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

base::Result<CertificatePtr> SuspendHandshake(const Obtain& obtain) {
  SSL* ssl = currentHandshake;
  if (ssl == nullptr) {
    return obtain();
  }
  Suspended* s = suspendedOf(ssl, true);
  if (s->obtained) {
    auto r = std::move(*s->obtained);
    s->obtained.reset();
    return r;
  }
  s->obtain = obtain;
  return base::Error("tls: certificate choice suspended", &kSuspended);
}

namespace internal {

void SetCurrentHandshake(SSL* ssl) { currentHandshake = ssl; }

bool IsSuspension(const base::Error& err) { return err.Is(&kSuspended); }

Task<void> RunSuspendedChoice(SSL* ssl) {
  Suspended* s = suspendedOf(ssl, false);
  if (s == nullptr || !s->obtain) {
    co_return;
  }
  Obtain obtain = std::move(s->obtain);
  s->obtain = nullptr;
  std::optional<base::Result<CertificatePtr>> result;
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The job is copyable, the awaiting coroutine's handler is not: it is shared.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        ObtainPool::Get().Submit([&result, &obtain, executor, h] {
          try {
            result = obtain();
          } catch (const std::exception& e) {
            result = base::Error(std::string("tls: certificate choice failed: ") + e.what());
          }
          auto ex = boost::asio::get_associated_executor(*h, executor);
          boost::asio::dispatch(ex, std::move(*h));
        });
      },
      boost::asio::use_awaitable);
  s->obtained = std::move(*result);
}

}  // namespace internal
}  // namespace http
