// Lets a server connection's identity close its stream from another thread after the stream
// has been handed over (hijacked): the stream clears the link when it is destroyed.
#pragma once

#include <memory>

namespace http::internal {

class LiveStream;

struct StreamLife {
  LiveStream* stream = nullptr;  // touched only on the connection's worker
};

class LiveStream {
 public:
  virtual ~LiveStream() = default;
  virtual void CloseStream() = 0;
  void Link(std::shared_ptr<StreamLife> life) {
    life_ = std::move(life);
    life_->stream = this;
  }

 protected:
  void Detach();

 private:
  std::shared_ptr<StreamLife> life_;
};

}  // namespace http::internal
