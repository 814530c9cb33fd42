#include "platform/base/panic.h"

#include <boost/stacktrace.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/timer.h"

namespace base {

struct Panic::Frames {
  boost::stacktrace::stacktrace trace;
  std::once_flag once;
  std::string text;
};

namespace {

// The constructor's own frame is not the caller's business.
constexpr std::size_t kSkipFrames = 1;

// Resolving frames to names reads the program's symbols into a state that the stack library
// keeps per thread and never frees: each panicking routine thread would pay for it again and
// leak it. One long-lived thread resolves every stack instead.
class Resolver {
 public:
  static std::string Resolve(const boost::stacktrace::stacktrace& trace) {
    static Resolver* resolver = new Resolver();
    std::packaged_task<std::string()> task(
        [&trace] { return boost::stacktrace::to_string(trace); });
    std::future<std::string> result = task.get_future();
    {
      std::lock_guard lock(resolver->mutex_);
      resolver->tasks_.push_back(std::move(task));
    }
    resolver->cv_.notify_one();
    return result.get();
  }

 private:
  Resolver() {
    std::thread([this] {
      BlockDispatchedSignals();
      for (;;) {
        std::packaged_task<std::string()> task;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::string()>> tasks_;
};

}  // namespace

Panic::Panic(std::string value) : value_(std::move(value)), frames_(std::make_shared<Frames>()) {
  frames_->trace = boost::stacktrace::stacktrace(kSkipFrames, 128);
}

std::string Panic::Stack() const {
  // Resolving symbols and lines is the costly part; a panic that nobody prints never pays it.
  std::call_once(frames_->once, [this] { frames_->text = Resolver::Resolve(frames_->trace); });
  return frames_->text;
}

std::string CurrentStack() { return Resolver::Resolve(boost::stacktrace::stacktrace(1, 128)); }

}  // namespace base
