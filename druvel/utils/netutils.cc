/*
 * Copies and deletes header fields, and implements the parts of ProxyWriter that record an answer
 * while passing it on. Status and length are noted before the wrapped writer is called, so they
 * describe what the handler asked for, not what was delivered. The optional abilities are looked
 * up on the wrapped writer at each call, with a fallback when it lacks one.
 */
#include "druvel/utils/netutils.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/logging/process.h"

namespace druvel::utils {

void CopyHeaders(http::Header& dst, const http::Header& src) {
  if (dst.SameAs(src)) {
    // Adding to the map being walked would move its fields under the walk.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const http::Header::Field& f : src.Fields()) {
      fields.emplace_back(f.Key, f.Value);
    }
    for (const auto& [key, value] : fields) {
      // Values are added to those present, so copying a header into itself doubles each field.
      dst.AddRaw(key, value);
    }
    return;
  }
  for (const http::Header::Field& f : src.Fields()) {
    dst.AddRaw(f.Key, f.Value);
  }
}

void RemoveHeaders(http::Header& h, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    h.Del(name);
  }
}

void RemoveHeaders(http::Header& h, std::initializer_list<std::string_view> names) {
  RemoveHeaders(h, std::span<const std::string_view>(names.begin(), names.size()));
}

http::URL CopyURL(const http::URL& u) { return u; }

void ProxyWriter::WriteHeader(int statusCode) {
  // A later call overwrites the recorded status.
  code_ = statusCode;
  w_.WriteHeader(statusCode);
}

http::Task<base::Result<size_t>> ProxyWriter::Write(std::string_view data) {
  length_ += static_cast<int64_t>(data.size());
  co_return co_await w_.Write(data);
}

http::Task<base::Status> ProxyWriter::Flush() {
  if (http::Flusher* f = w_.AsFlusher(); f != nullptr) {
    co_return co_await f->Flush();
  }
  // Reports success, so callers can flush without first asking whether the wrapped writer supports
  // it.
  co_return base::Ok();
}

base::Context ProxyWriter::CloseNotify() {
  if (http::CloseNotifier* n = w_.AsCloseNotifier(); n != nullptr) {
    return n->CloseNotify();
  }
  logging::process::Debugf(
      "Upstream response writer of type %s offers no close notification; returning a dummy one",
      w_.TypeName());
  // This context never ends, so code waiting on it alone would wait forever.
  return base::Background();
}

http::Task<base::Result<http::Hijacked>> ProxyWriter::Hijack() {
  if (http::Hijacker* h = w_.AsHijacker(); h != nullptr) {
    co_return co_await h->Hijack();
  }
  logging::process::Debugf("Upstream response writer of type %s cannot be hijacked", w_.TypeName());
  co_return base::Errorf(
      "the response writer wrapped in this proxy cannot be hijacked; its type is %s",
      w_.TypeName());
}

}  // namespace druvel::utils
