// What clients send and the middlewares read: Host, X-Forwarded-For, Accept-Encoding and the
// client's certificates. An entry point's and a frontend's middlewares in a row must answer
// every such request without crashing, whatever the bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/middlewares/compress.h"
#include "korvane/middlewares/ip_whitelister.h"
#include "korvane/middlewares/recover.h"
#include "korvane/middlewares/request_host.h"
#include "korvane/middlewares/secure.h"
#include "korvane/middlewares/tls_client_headers.h"
#include "platform/http/proxy/recorder.h"

namespace {

using namespace korvane::middlewares;

// Input lines: Host, X-Forwarded-For, Accept-Encoding, then the bytes of one certificate.
std::vector<std::string_view> Lines(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  // Splits off n - 1 lines and leaves the rest, line feeds included, as the last part, so that
  // binary certificate bytes are not cut up.
  while (out.size() + 1 < n) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // Once the line feeds run out the rest is empty, so there are n parts whatever the input: with
    // n = 4, two lines give those two and two empty views. The caller indexes without checking.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  out.push_back(text);
  return out;
}

http::HandlerPtr Chain() {
  // The body is 64 bytes for each host byte, so its size follows the input: nothing for an empty
  // host, 576 bytes for "a.example".
  auto answer =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        (void)co_await w.Write(std::string(r.Host().size() * 64, 'x'));
      });
  TLSClientHeaders tlsHeaders;
  tlsHeaders.PEM = true;
  DistinguishedNameOptions all{true, true, true, true, true, true, true};
  tlsHeaders.Infos = TLSClientCertificateInfos{all, all, true, true, true};
  korvane::types::Headers secure;
  secure.AllowedHosts = {"a.example", "::1"};
  secure.HostsProxyHeaders = {"X-Forwarded-Host"};
  // An allowed host other than SSLHost is redirected: "::1" passes the list above and ends there,
  // while "a.example" goes on to the next middleware.
  secure.SSLForceHost = true;
  secure.SSLHost = "a.example";
  secure.STSSeconds = 10;
  return NewChain(
      {ChainRecoverHandler(), std::make_shared<Compress>(),
       *NewIPWhiteLister({"10.0.0.0/8", "::1", "192.0.2.1"}, true), std::make_shared<RequestHost>(),
       NewSecure(secure), std::make_shared<TLSClientHeaders>(tlsHeaders)},
      answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (korvane::log::SetLevel(korvane::log::Level::kFatal), true);
  (void)quiet;
  // Built on the first call and reused, so one chain serves many different requests in a process.
  static const http::HandlerPtr chain = Chain();
  auto parts = Lines(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  http::Request r;
  r.SetHost(parts[0]);
  r.RemoteAddr = "192.0.2.1:4000";
  r.Header.Add("X-Forwarded-For", parts[1]);
  r.Header.Add("X-Forwarded-Host", parts[0]);
  r.Header.Add("Accept-Encoding", parts[2]);
  auto tls = std::make_shared<http::TLSConnectionState>();
  // One part gives two certificates, the whole and its second half: of five bytes, the second gets
  // the last three, from offset 2.
  tls->PeerCertificates = {std::string(parts[3]),
                           std::string(parts[3].substr(parts[3].size() / 2))};
  r.TLS = tls;
  boost::asio::io_context io;
  http::Recorder w;
  // This only queues the coroutine. It runs inside io.run() below, so w and r must live until that
  // returns.
  boost::asio::co_spawn(io, chain->ServeHTTP(w, r), boost::asio::detached);
  io.run();
  return 0;
}
