// Redirect expressions and replacements come from container labels and key-value stores, the
// URL from the client: building the redirect and answering with it must never crash, and text
// from the URL is never run as a template.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/log/log.h"
#include "korvane/middlewares/redirect/redirect.h"
#include "platform/http/proxy/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (korvane::log::SetLevel(korvane::log::Level::kFatal), true);
  (void)quiet;
  // Lines: expression, replacement, request target; the rest is the Host.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  for (int i = 0; i < 3; i++) {
    const size_t nl = text.find('\n');
    parts[i] = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  parts[3] = text;
  auto h = korvane::middlewares::redirect::NewRegexHandler(parts[0], parts[1], size % 2 == 0);
  if (!h) {
    return 0;
  }
  http::Request r;
  r.SetHost(parts[3]);
  r.SetRequestURI(parts[2]);
  if (auto u = http::ParseRequestURI(parts[2])) {
    r.SetURL(*u);
  }
  r.Header.Add("X-Forwarded-Proto", parts[3]);
  auto next = http::NotFoundHandler();
  boost::asio::io_context io;
  http::Recorder w;
  boost::asio::co_spawn(io, (*h)->ServeHTTP(w, r, *next), boost::asio::detached);
  io.run();
  return 0;
}
