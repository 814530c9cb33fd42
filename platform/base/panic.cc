#include "platform/base/panic.h"

#include <boost/stacktrace.hpp>
#include <mutex>

namespace base {

struct Panic::Frames {
  boost::stacktrace::stacktrace trace;
  std::once_flag once;
  std::string text;
};

namespace {

// The constructor's own frame is not the caller's business.
constexpr std::size_t kSkipFrames = 1;

}  // namespace

Panic::Panic(std::string value) : value_(std::move(value)), frames_(std::make_shared<Frames>()) {
  frames_->trace = boost::stacktrace::stacktrace(kSkipFrames, 128);
}

std::string Panic::Stack() const {
  // Resolving symbols and lines is the costly part; a panic that nobody prints never pays it.
  std::call_once(frames_->once,
                 [this] { frames_->text = boost::stacktrace::to_string(frames_->trace); });
  return frames_->text;
}

std::string CurrentStack() {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 128));
}

}  // namespace base
