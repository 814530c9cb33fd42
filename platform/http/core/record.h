// RequestRecord: what the layers of one request note for the layers below them, in one record
// instead of a context node each. The application's outermost layer makes it, puts it on the
// request's context for as long as the layers below it run (WithRecord), and lets go of what
// they left in it when they return; a derived record holds the application's own fields.
// Copies of the request share it with the context, so a copy must not be kept past that
// layer's call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/core/request.h"

namespace http {

class RequestRecord {
 public:
  // `kind` tells the records of different makers apart (a derived record's own tag).
  explicit RequestRecord(const void* kind = nullptr) : kind_(kind) {}
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  virtual ~RequestRecord() = default;
  const void* Kind() const { return kind_; }

  // What the outermost router that routed the request found (mux): its route, its variables
  // and the handler it passed the request to, held until the request is done.
  bool routed = false;
  const void* route = nullptr;
  std::optional<std::map<std::string, std::string, std::less<>>> routeVars;
  std::shared_ptr<const void> routeHandler;

 private:
  const void* kind_;
};

inline const base::ContextKey<RequestRecord*> RequestRecordKey("request-record");

// The record on `r`'s context, or null when no layer made one.
inline RequestRecord* RecordOf(const Request& r) {
  RequestRecord* const* rec = r.Context().Value(RequestRecordKey);
  return rec == nullptr ? nullptr : *rec;
}

// `parent` with `record` on it, for the layers below its maker.
inline base::Context WithRecord(const base::Context& parent, RequestRecord* record) {
  return base::WithValue(parent, RequestRecordKey, record);
}

}  // namespace http
