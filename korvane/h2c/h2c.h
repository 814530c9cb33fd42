// Cleartext HTTP/2 next to HTTP/1.1 on one listener (RFC 7540 §3.2 upgrade and §3.4 prior
// knowledge). The entry points of the proxy server wrap their HTTP server in this Server; the
// rest of its operations pass straight to the wrapped server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/server/server.h"

namespace korvane::h2c {

// The client connection preface of RFC 7540 §3.5.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Exactly what an upgrade is answered with (71 octets).
inline constexpr std::string_view kSwitchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

struct Setting {
  uint16_t ID = 0;
  uint32_t Val = 0;
  bool operator==(const Setting&) const = default;
};
using Settings = std::vector<Setting>;

// Whether "http2debug=1" or "http2debug=2" was in KORVANE_DEBUG when the first h2c connection
// came; then the h2c handler logs its debug lines through the log facade.
bool DebugEnabled();

class Server {
 public:
  // `server` is the standard HTTP server this one wraps; it must outlive this object.
  explicit Server(http::Server& server) : server_(server) {}
  http::Server& HTTPServer() { return server_; }

  // Installs the h2c handler around the wrapped server's handler and serves HTTP/1.1 on `l`.
  base::Status Serve(http::ListenerPtr l);
  base::Status ListenAndServe() { return server_.ListenAndServe(); }
  base::Status Shutdown(const base::Context& ctx) { return server_.Shutdown(ctx); }
  base::Status Close() { return server_.Close(); }
  void SetKeepAlivesEnabled(bool v) { server_.SetKeepAlivesEnabled(v); }
  void RegisterOnShutdown(std::function<void()> fn) { server_.RegisterOnShutdown(std::move(fn)); }

 private:
  http::Server& server_;
};

// The handler Serve installs: prior-knowledge prefaces and h2c upgrades become HTTP/2
// connections served with `inner`; every other request goes to `inner` unchanged.
http::HandlerPtr NewH2CHandler(http::Server& server, http::HandlerPtr inner);

bool isH2CUpgrade(const http::Header& h);
base::Result<Settings> getH2Settings(const http::Header& h);
base::Result<Settings> decodeSettings(std::string_view text);
uint32_t getMaxFrameSize(const Settings& s);
uint32_t getMaxHeaderTableSize(const Settings& s);
// What the client would have sent had it spoken HTTP/2 from the start: the preface, a SETTINGS
// frame with the header's settings, and the request as HEADERS (+CONTINUATION) on stream 1.
base::Result<std::pair<std::string, Settings>> convertH1ReqToH2(const http::Request& r);
base::Result<std::string> getH2HeaderBytes(const http::Request& r, uint32_t maxHeaderTableSize);

// What the HTTP/2 server writes through.
class bufWriter {
 public:
  virtual ~bufWriter() = default;
  virtual http::Task<base::Result<size_t>> Write(std::string_view p) = 0;
  virtual http::Task<base::Status> Flush() = 0;
  // Whether, flushed, it holds nothing and will hold nothing back: what is written to it goes
  // out as it is, so that a caller may write past it.
  virtual bool PassesThrough() const { return false; }
};

// A buffered writer over a taken-over connection.
class connWriter final : public bufWriter {
 public:
  explicit connWriter(http::Stream& s) : s_(s) {}
  http::Task<base::Result<size_t>> Write(std::string_view p) override;
  http::Task<base::Status> Flush() override;
  bool PassesThrough() const override { return buf_.empty(); }

 private:
  http::Stream& s_;
  std::string buf_;
};

// Drops the HTTP/2 server's first SETTINGS acknowledgement: the answer to the settings of the
// HTTP2-Settings header, which the client never sent as a frame.
class settingsAckSwallowWriter final : public bufWriter {
 public:
  explicit settingsAckSwallowWriter(std::unique_ptr<bufWriter> w) : Writer(std::move(w)) {}
  http::Task<base::Result<size_t>> Write(std::string_view p) override;
  http::Task<base::Status> Flush() override { return Writer->Flush(); }
  bool PassesThrough() const override {
    return didSwallow && buf.empty() && Writer->PassesThrough();
  }

  std::unique_ptr<bufWriter> Writer;
  std::string buf;
  bool didSwallow = false;
};

}  // namespace korvane::h2c
