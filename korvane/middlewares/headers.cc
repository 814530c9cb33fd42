/*
 * Sets and removes headers from two lists prepared once from the options. ServeHTTP applies the
 * request list before the next handler runs, ModifyResponseHeaders applies the response list to an
 * answer, and neither list changes after construction.
 */
#include "korvane/middlewares/headers.h"

#include "korvane/middlewares/request_state.h"

namespace korvane::middlewares {

HeaderStruct::HeaderStruct(const HeaderOptions& opt)
    : request_(Entries(opt.CustomRequestHeaders)), response_(Entries(opt.CustomResponseHeaders)) {}

std::vector<HeaderStruct::Entry> HeaderStruct::Entries(
    const std::map<std::string, std::string>& m) {
  std::vector<Entry> out;
  out.reserve(m.size());
  for (const auto& [name, value] : m) {
    out.push_back({http::CanonicalHeaderKey(name), http::LookupKnownHeader(name), value});
  }
  return out;
}

// Entries run in the map's order of the original names. If X-A is "1" and x-a is "2", both target
// the same header, and x-a, sorted later, wins.
void HeaderStruct::Apply(const std::vector<Entry>& entries, http::Header& h) {
  for (const Entry& e : entries) {
    if (e.known != http::KnownHeader::kNone) {
      e.value.empty() ? h.Del(e.known) : h.Set(e.known, e.value);
    } else {
      e.value.empty() ? h.Del(e.name) : h.Set(e.name, e.value);
    }
  }
}

http::Task<void> HeaderStruct::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                         http::Handler& next) {
  // ServeHTTP is not a coroutine, so the headers change when it is called, not when its task is
  // awaited.
  ModifyRequestHeaders(r);
  return next.ServeHTTP(w, r);
}

void HeaderStruct::ModifyRequestHeaders(http::Request& r) const { Apply(request_, r.Header); }

base::Status HeaderStruct::ModifyResponseHeaders(http::Response& res) const {
  Apply(response_, res.Header);
  return base::Ok();
}

std::shared_ptr<HeaderStruct> NewHeaderFromStruct(const std::optional<types::Headers>& headers) {
  // The dereferences of headers below rely on this check.
  if (!types::HasCustomHeadersDefined(headers)) {
    return nullptr;
  }
  HeaderOptions opt;
  opt.CustomRequestHeaders.insert(headers->CustomRequestHeaders.begin(),
                                  headers->CustomRequestHeaders.end());
  opt.CustomResponseHeaders.insert(headers->CustomResponseHeaders.begin(),
                                   headers->CustomResponseHeaders.end());
  return std::make_shared<HeaderStruct>(opt);
}

}  // namespace korvane::middlewares
