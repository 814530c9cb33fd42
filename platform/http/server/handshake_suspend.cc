#include "platform/http/server/internal/handshake_suspend.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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

// The control-path threads of the slow choices: at most kMaxConcurrentObtains run at once, and
// at most kMaxWaitingObtains wait in order; any client can start a handshake, so a choice
// beyond those is refused rather than queued. Started on first use, the threads last as long
// as the process.
class ObtainPool {
 public:
  static ObtainPool& Get() {
    static auto* pool = new ObtainPool;  // never destroyed: threads may still use it at exit
    return *pool;
  }
  // False, without running `job`, when it would wait behind kMaxWaitingObtains others.
  bool Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    // Every thread not running a job takes one of the queued ones, started or not yet.
    size_t takers = static_cast<size_t>(threads_ - running_);
    if (threads_ >= kMaxConcurrentObtains && jobs_.size() >= takers + kMaxWaitingObtains) {
      return false;
    }
    jobs_.push_back(std::move(job));
    if (jobs_.size() > takers && threads_ < kMaxConcurrentObtains) {
      threads_++;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      running_++;
      lock.unlock();
      job();
      lock.lock();
      running_--;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int running_ = 0;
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
        auto resume = [executor, h] {
          auto ex = boost::asio::get_associated_executor(*h, executor);
          boost::asio::dispatch(ex, std::move(*h));
        };
        bool queued = ObtainPool::Get().Submit([&result, &obtain, resume] {
          try {
            result = obtain();
          } catch (const std::exception& e) {
            result = base::Error(std::string("tls: certificate choice failed: ") + e.what());
          }
          resume();
        });
        if (!queued) {
          result = base::Error("tls: too many certificate choices waiting");
          boost::asio::post(boost::asio::get_associated_executor(*h, executor), std::move(*h));
        }
      },
      boost::asio::use_awaitable);
  s->obtained = std::move(*result);
}

}  // namespace internal
}  // namespace http
