// The websocket path of the forwarder: dial the server, hand a refusal back raw, upgrade the
// client, then relay messages both ways until either side ends. Pings and pongs are relayed,
// never answered here; a close travels to the other side with its code.
#include "platform/http/proxy/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "druvel/forward/forward.h"
#include "druvel/forward/internal.h"
#include "druvel/forward/wsconn.h"
#include "druvel/utils/dumpreq.h"
#include "druvel/utils/netutils.h"
#include "platform/base/fmt.h"
#include "platform/base/utf8.h"
#include "platform/http/core/status.h"
#include "platform/http/core/wake.h"
#include "platform/logging/process.h"

namespace druvel::forward {

namespace asio = boost::asio;
using internal::Piece;
using internal::ReadError;
using internal::WsConn;

namespace {

constexpr std::string_view kLogPrefix = "trindle/druvel/forward/websocket: ";
// The websocket library's handshake time-out, dial included.
constexpr auto kHandshakeTimeout = std::chrono::seconds(45);
// How long the relay lets a pump pass the close on before it ends both connections.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// The library writes its own handshake fields.
constexpr std::string_view kDialHandshakeHeaders[] = {"Upgrade",
                                                      "Connection",
                                                      "Sec-Websocket-Key",
                                                      "Sec-Websocket-Version",
                                                      "Sec-Websocket-Extensions",
                                                      "Sec-Websocket-Accept"};
constexpr std::string_view kAnswerHandshakeHeaders[] = {
    "Upgrade", "Connection", "Sec-Websocket-Accept", "Sec-Websocket-Extensions"};

struct Relay {
  // The waiter checks its condition in a loop.
  http::Wake wake;
  // The first error of either pump (0: backend to client, 1: client to backend).
  std::optional<ReadError> first;
  int firstPump = -1;
  bool done[2] = {false, false};
  bool graceOver = false;
};

// `text` cut to at most `max` bytes without splitting a character.
std::string_view TruncateUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) {
    return text;
  }
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
    --n;
  }
  return text.substr(0, n);
}

// What the other side is told when reading one side ends.
std::optional<std::string> ClosePayloadFor(const ReadError& e) {
  constexpr size_t kMaxReason = 123;  // a control frame carries 125 bytes, the code takes two
  if (e.CloseCode == 0) {
    // The connection failed rather than closed: say so instead of reporting a normal closure.
    return internal::FormatCloseMessage(internal::kCloseInternalServerErr,
                                        TruncateUTF8(e.Err.Message(), kMaxReason));
  }
  if (e.CloseCode == internal::kCloseNoStatusReceived) {
    return internal::FormatCloseMessage(internal::kCloseNormalClosure,
                                        TruncateUTF8(e.Err.Message(), kMaxReason));
  }
  if (e.CloseCode == internal::kCloseAbnormalClosure ||
      e.CloseCode == internal::kCloseTLSHandshake) {
    return std::nullopt;
  }
  return internal::FormatCloseMessage(e.CloseCode, e.CloseText);
}

void Report(Relay& st, int pump, ReadError err) {
  if (!st.first) {
    st.first = std::move(err);
    st.firstPump = pump;
  }
  st.wake.Notify();
}

http::Task<void> Pump(WsConn& src, WsConn& dst, int index, std::shared_ptr<Relay> st,
                      http::BufferPoolPtr pool) {
  auto forwardControl = [&dst](uint8_t opcode) {
    return [&dst, opcode](std::string payload) -> http::Task<base::Status> {
      co_return co_await dst.WriteFrame(opcode, true, std::span(payload.data(), payload.size()));
    };
  };
  src.SetPingHandler(forwardControl(internal::kPing));
  src.SetPongHandler(forwardControl(internal::kPong));
  {
    http::PooledBuffer buf(*pool);
    while (true) {
      auto piece = co_await src.ReadPiece(std::span(buf.data(), buf.size()));
      if (!piece) {
        std::optional<std::string> payload = ClosePayloadFor(piece.error());
        Report(*st, index, std::move(piece.error()));
        if (payload) {
          (void)co_await dst.WriteFrame(internal::kClose, true,
                                        std::span(payload->data(), payload->size()));
        }
        break;
      }
      const uint8_t opcode = piece->First ? piece->MessageType : uint8_t{internal::kContinuation};
      if (auto w = co_await dst.WriteFrame(opcode, piece->Last, std::span(buf.data(), piece->N));
          !w) {
        Report(*st, index, ReadError{w.error()});
        break;
      }
    }
  }
  st->done[index] = true;
  st->wake.Notify();
}

// The server's refusal, as it came: status line, fields and the start of the body it sent.
std::string RefusalBytes(const http::Response& res) {
  std::string out = base::Sprintf("HTTP/%d.%d ", res.ProtoMajor, res.ProtoMinor);
  out += res.Status.empty()
             ? base::Sprintf("%03d %s", res.StatusCode, http::StatusText(res.StatusCode))
             : res.Status;
  out += "\r\n";
  res.Header.WriteSkipping(out, [](std::string_view k) {
    return http::EqualFold(k, "Content-Length") || http::EqualFold(k, "Transfer-Encoding");
  });
  std::string body;
  if (auto* b = dynamic_cast<http::StringBody*>(res.Body.get())) {
    body = b->Data();
  }
  const bool bodyAllowed = !(res.StatusCode / 100 == 1 || res.StatusCode == http::StatusNoContent ||
                             res.StatusCode == http::StatusNotModified);
  if (bodyAllowed) {
    // What is kept of the body is what the client gets: the length says so.
    out += base::Sprintf("Content-Length: %d\r\n", body.size());
  }
  out += "\r\n";
  if (bodyAllowed) {
    out += body;
  }
  return out;
}

// The status text of an answer ("Forbidden" of "403 Forbidden").
std::string_view ReasonOf(const http::Response& res) {
  std::string_view s = res.Status;
  if (size_t sp = s.find(' '); sp != std::string_view::npos) {
    return s.substr(sp + 1);
  }
  return http::StatusText(res.StatusCode);
}

}  // namespace

http::Task<void> Forwarder::serveWebSocket(http::ResponseWriter& w, http::Request& r) {
  utils::ServeTrace trace(kLogPrefix, r);
  const httpForwarder& settings = httpForwarder_;
  const utils::ErrorHandlerPtr& errHandler = handlerContext_.errHandler;

  // The handshake request: a copy of the client's with its own URL and header map.
  http::Request out = r;
  out.SetURL(utils::CopyURL(r.URL()));
  if (out.URL().Scheme == "http") {
    out.MutableURL().Scheme = "ws";
  } else if (out.URL().Scheme == "https") {
    out.MutableURL().Scheme = "wss";
  }
  internal::ApplyRequestTarget(out);
  if (!settings.passHost) {
    out.SetHost(out.URL().Host);
  }
  out.Header = http::Header();
  out.Header.Set("Host", out.Host());
  utils::CopyHeaders(out.Header, r.Header);
  // The rewriter still sees the upgrade fields, so that it writes the websocket forms of the
  // forwarded headers; the dialer writes its own afterwards.
  if (settings.rewriter != nullptr) {
    settings.rewriter->Rewrite(out);
  }
  utils::RemoveHeaders(out.Header, kDialHandshakeHeaders);

  // The dial belongs to the request: a client that goes away ends it.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kHandshakeTimeout);
  out.SetContext(ctx);
  auto dial = co_await http::DialWebsocket(*websocketTransport_, out);
  cancel();
  if (!dial) {
    co_await errHandler->ServeHTTP(w, r, dial.error());
    co_return;
  }

  if (dial->Refused) {
    const base::Error dialErr("websocket: bad handshake");
    logging::process::Errorf("%sError dialing %q: %v with resp: %d %s", kLogPrefix, out.Host(),
                             dialErr, dial->Res.StatusCode, ReasonOf(dial->Res));
    http::Hijacker* hj = w.AsHijacker();
    if (hj == nullptr) {
      logging::process::Errorf("%s%s can not be hijack", kLogPrefix, w.TypeName());
      co_await errHandler->ServeHTTP(w, r, dialErr);
      co_return;
    }
    auto conn = co_await hj->Hijack();
    if (!conn) {
      logging::process::Errorf("%sFailed to hijack responseWriter", kLogPrefix);
      co_await errHandler->ServeHTTP(w, r, conn.error());
      co_return;
    }
    if (auto st = co_await conn->Conn->Write(RefusalBytes(dial->Res)); !st) {
      logging::process::Errorf("%sFailed to forward response", kLogPrefix);
    }
    conn->Conn->Close();
    // The connection is ours now and has ended: whoever tracks it must hear so.
    if (settings.websocketConnectionClosedHook) {
      settings.websocketConnectionClosedHook(r, conn->Identity);
    }
    co_return;
  }

  http::Header answer = dial->Res.Header.Clone();
  utils::RemoveHeaders(answer, kAnswerHandshakeHeaders);
  utils::CopyHeaders(answer, w.Header());
  auto client = co_await http::AcceptWebsocket(w, r, answer);
  if (!client) {
    logging::process::Errorf("%sError while upgrading connection : %v", kLogPrefix, client.error());
    dial->Conn.Conn->Close();
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  WsConn clientConn(ex, std::move(client->Conn), std::move(client->Buffered), true);
  WsConn serverConn(ex, std::move(dial->Conn.Conn), std::move(dial->Conn.Buffered), false);
  http::BufferPoolPtr pool = settings.bufferPool ? settings.bufferPool : http::DefaultBufferPool();
  auto st = std::make_shared<Relay>();
  asio::co_spawn(ex, Pump(serverConn, clientConn, 0, st, pool), asio::detached);
  asio::co_spawn(ex, Pump(clientConn, serverConn, 1, st, pool), asio::detached);

  while (!st->first) {
    co_await st->wake.Wait();
  }
  const ReadError& first = *st->first;
  if (first.CloseCode == 0 || first.CloseCode == internal::kCloseAbnormalClosure) {
    logging::process::Errorf(
        st->firstPump == 0 ? "trindle/druvel/forward/websocket: Error when copying from backend "
                             "to client: %v"
                           : "trindle/druvel/forward/websocket: Error when copying from client "
                             "to backend: %v",
        first.Err);
  }
  // Let the pump that stopped pass the close on, then end both sides.
  asio::steady_timer grace(ex, kCloseGrace);
  grace.async_wait([w = std::weak_ptr<Relay>(st)](boost::system::error_code ec) {
    if (auto s = w.lock(); s && !ec) {
      s->graceOver = true;
      s->wake.Notify();
    }
  });
  while (!st->done[st->firstPump] && !st->graceOver) {
    co_await st->wake.Wait();
  }
  grace.cancel();
  clientConn.Close();
  serverConn.Close();
  while (!st->done[0] || !st->done[1]) {
    co_await st->wake.Wait();
  }
  if (settings.websocketConnectionClosedHook) {
    settings.websocketConnectionClosedHook(r, client->Identity);
  }
}

}  // namespace druvel::forward
