/*
 * Negotiates and produces gzip on top of zlib. Accepted walks an Accept-Encoding value item by
 * item and passes the parameters after the name to quality. Encoder wraps one deflate stream:
 * Start must succeed first, then for each piece Input sets the bytes and Output is repeated until
 * it reports done. Compress runs that cycle once, with everything in memory.
 */
#include "platform/gzip/gzip.h"

#include <zlib.h>

#include <cstdlib>

#include "platform/base/strings.h"

namespace gzip {

namespace {

// Folds only `a`, so `b` must already be lower case.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) {
      return false;
    }
  }
  return true;
}

// The quality in the parameters of one item ("q=0.5"): 1 without one, 0 for one that does not
// read.
double quality(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = base::strings::TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      const std::string number(base::strings::TrimSpace(p.substr(2)));
      char* end = nullptr;
      q = std::strtod(number.c_str(), &end);
      // The whole text must be read: strtod stops before the x of "0.5x", so that counts as 0.
      if (number.empty() || end != number.c_str() + number.size()) {
        q = 0;
      }
    }
  }
  return q;
}

}  // namespace

bool Accepted(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = item.find(';');
    if (equalFold(base::strings::TrimSpace(item.substr(0, semi)), "gzip") &&
        quality(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1)) > 0) {
      return true;
    }
  }
  return false;
}

Encoder::Encoder() = default;

Encoder::~Encoder() {
  if (z_ != nullptr) {
    deflateEnd(z_);
    delete z_;
  }
}

base::Status Encoder::Start() {
  auto* z = new z_stream{};
  // Adding 16 to the 15 window bits asks zlib for a gzip header and trailer instead of its own.
  if (deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete z;
    return base::NewError("gzip: cannot start the compression stream");
  }
  // Set only on success, so the destructor never ends a stream that did not start.
  z_ = z;
  return base::Ok();
}

void Encoder::Input(std::string_view in) {
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_->avail_in = static_cast<uInt>(in.size());
}

base::Result<size_t> Encoder::Output(std::span<char> out, Flush flush, bool* done) {
  // Indexed by Flush, so the order must match the enum's.
  static constexpr int kModes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH};
  z_->next_out = reinterpret_cast<Bytef*>(out.data());
  z_->avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(z_, kModes[static_cast<int>(flush)]);
  // Z_BUF_ERROR passes: after a call that exactly filled `out`, the next may find nothing left to
  // do, and the unused room then sets done.
  if (rc == Z_STREAM_ERROR) {
    return base::NewError("gzip: compression failed");
  }
  // Done when deflate had room left: all input taken and, for a flush, all output given.
  *done = z_->avail_out != 0 || rc == Z_STREAM_END;
  return out.size() - z_->avail_out;
}

base::Result<std::string> Compress(std::string_view data) {
  Encoder e;
  if (auto st = e.Start(); !st) {
    return st.error();
  }
  std::string out;
  char chunk[16 << 10];
  e.Input(data);
  for (bool done = false; !done;) {
    auto n = e.Output(chunk, Encoder::Flush::kFinish, &done);
    if (!n) {
      return n.error();
    }
    out.append(chunk, *n);
  }
  return out;
}

}  // namespace gzip
