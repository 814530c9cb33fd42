// gzip as every part of the process speaks it: the one reading of an Accept-Encoding value, a
// streaming encoder for answers compressed as they are written, and the one-shot compression of
// a whole text (the scrape answer, a stored byte list).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

struct z_stream_s;

namespace gzip {

// Whether one Accept-Encoding field value offers gzip: an item "gzip" (any case) whose quality
// is above zero. "gzip;q=0" refuses it, as does a quality that does not read as a number.
bool Accepted(std::string_view acceptEncoding);

// One gzip stream at the default level. Input is given with Input, then Output is called until
// it reports the step done; Finish ends the stream the same way.
class Encoder {
 public:
  enum class Flush { kNone, kSync, kFinish };

  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Starts the stream; an error when zlib cannot.
  base::Status Start();
  // The bytes to compress next; they must stay valid until the step is done.
  void Input(std::string_view in);
  // Fills `out` from its start and returns how much of it was filled. *done is set once all
  // input is taken and, for kSync and kFinish, all output given.
  base::Result<size_t> Output(std::span<char> out, Flush flush, bool* done);

 private:
  z_stream_s* z_ = nullptr;
};

// `data` as one gzip stream.
base::Result<std::string> Compress(std::string_view data);

}  // namespace gzip
