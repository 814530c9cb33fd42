// The engine's record of one request, carried through its chains: the recover handler, the
// outermost layer of every entry point's chain, makes it on its own frame and puts it on the
// request's context (one node for all of it); the layers below it note what they pass on here (the
// canonical host, the router the request runs on) in place of context values, and it lets go of
// what they left when the chain returns.
#pragma once

#include <optional>
#include <string>

#include "platform/http/core/record.h"

namespace korvane::middlewares {

class EntryRecord final : public http::RequestRecord {
 public:
  EntryRecord() : http::RequestRecord(&kKind) {}
  EntryRecord(const EntryRecord&) = delete;
  EntryRecord& operator=(const EntryRecord&) = delete;
  ~EntryRecord() override {
    if (release_ != nullptr) {
      release_(held_);
    }
  }

  // The engine's record of `r`, or null when it came by no entry point's chain.
  static EntryRecord* Of(const http::Request& r) {
    http::RequestRecord* rec = http::RecordOf(r);
    return rec != nullptr && rec->Kind() == &kKind ? static_cast<EntryRecord*>(rec) : nullptr;
  }

  // The Host value without its port, trimmed and lower-cased (RequestHost).
  std::optional<std::string> requestHost;

  // Whether something the request runs on is held (one hold per request).
  bool Holds() const { return release_ != nullptr; }
  // Holds `what` until the record goes: `release(what)` runs then, on the request's thread.
  void Hold(void (*release)(void*), void* what) {
    release_ = release;
    held_ = what;
  }

 private:
  static constexpr char kKind = 0;

  void (*release_)(void*) = nullptr;
  void* held_ = nullptr;
};

}  // namespace korvane::middlewares
