/*
 * Exercises the handshake functions first alone and then end to end. WebsocketProxy joins
 * DialWebsocket, AcceptWebsocket and RelayStreams into a handler, and the proxy tests place it
 * between a websocket client and an echo server. They check that messages, pings and close codes
 * pass through, and that refusals and dropped connections reach the client. The last test sends
 * raw bytes to see how a bad handshake is answered.
 */
#include "platform/http/proxy/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace http {
namespace {

using namespace std::chrono_literals;

TEST(Websocket, AcceptKeyOfRFC6455) {
  EXPECT_EQ(WebsocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string k = NewWebsocketKey();
  // Base64 turns 16 bytes into 24 characters, padding included.
  EXPECT_EQ(k.size(), 24u);
  EXPECT_NE(k, NewWebsocketKey());
}

TEST(Websocket, CheckClientHandshake) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;  // 0: valid
  };
  // The baseline request; each bad case below changes one thing in it, so its code can be traced
  // to that one check. Connection holds two tokens to cover list parsing.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](std::string_view name) {
    auto h = good;
    // The comparison is exact, so a name must be spelled as in the baseline. With another casing
    // nothing is removed, and the helper below would add a second field instead of replacing the
    // first.
    std::erase_if(h, [&](const auto& p) { return p.first == name; });
    return h;
  };
  auto with = [&](std::string_view name, std::string value) {
    auto h = without(name);
    h.emplace_back(std::string(name), std::move(value));
    return h;
  };
  const Case cases[] = {
      {"GET", good, 0},
      {"POST", good, 405},
      {"GET", without("Connection"), 400},
      {"GET", with("Upgrade", "h2c"), 400},
      {"GET", with("Sec-WebSocket-Version", "8"), 400},
      {"GET", with("Sec-WebSocket-Key", "c2hvcnQ="), 400},
      {"GET", without("Sec-WebSocket-Key"), 400},
  };
  for (const auto& c : cases) {
    Request r;
    r.SetMethod(c.method);
    for (const auto& [k, v] : c.headers) {
      r.Header.Add(k, v);
    }
    auto st = CheckWebsocketRequest(r);
    // A valid handshake maps to 0, matching the table's convention.
    EXPECT_EQ(st ? 0 : st.error().Code(), c.code) << (st ? "" : st.error().Message());
  }
}

// A websocket proxy made of the handshake pieces and the byte relay, in front of `echo`.
HandlerPtr WebsocketProxy(const std::string& backendAddr, TransportPtr transport) {
  // Captures by value, because the handler outlives this call and the reference to backendAddr.
  return HandlerFunc::New([=](ResponseWriter& w, Request& r) -> Task<void> {
    Request out = r;
    // Fields are deleted from a separate copy, since AcceptWebsocket still has to check the
    // client's own handshake fields in r.
    out.Header = r.Header.Clone();
    out.SetURL(*Parse("ws://" + backendAddr + r.RequestURI()));
    // The dial sets the first four itself with a fresh key. Extensions are dropped here and from
    // the answer below, so neither end takes one as agreed.
    for (std::string_view h : {"Upgrade", "Connection", "Sec-Websocket-Key",
                               "Sec-Websocket-Version", "Sec-Websocket-Extensions"}) {
      out.Header.Del(h);
    }
    // The server is dialled before the client is accepted: until the client's connection is taken
    // over, a failure or refusal can still be sent as an ordinary HTTP response.
    auto d = co_await DialWebsocket(*transport, out);
    if (!d) {
      co_await Error(w, d.error().Message(), 502);
      co_return;
    }
    if (d->Refused) {
      for (const auto& f : d->Res.Header.Fields()) {
        w.Header().Add(f.Key, f.Value);
      }
      w.WriteHeader(d->Res.StatusCode);
      (void)co_await w.Write(BodyText(d->Res));
      co_return;
    }
    Header extra = d->Res.Header.Clone();
    // The server's accept value belongs to the proxy's key, not the client's. AcceptWebsocket
    // writes its own Upgrade, Connection and accept fields, so these would be duplicates.
    for (std::string_view h :
         {"Upgrade", "Connection", "Sec-Websocket-Accept", "Sec-Websocket-Extensions"}) {
      extra.Del(h);
    }
    auto c = co_await AcceptWebsocket(w, r, extra);
    if (!c) {
      // No relay will run, so the already upgraded server connection has to be closed here.
      d->Conn.Conn->Close();
      co_return;
    }
    (void)co_await RelayStreams(*c->Conn, std::move(c->Buffered), *d->Conn.Conn,
                                std::move(d->Conn.Buffered));
  });
}

TEST(Websocket, ProxiedThroughHandshakesAndByteRelay) {
  httptest::WebsocketEchoServer echo;
  testing::TestServer front(WebsocketProxy(echo.Addr(), *Transport::New()));

  httptest::WebsocketClient client;
  ASSERT_TRUE(client.Dial(front.addr, "/chat?room=1",
                          {{"Sec-WebSocket-Protocol", "chat, superchat"}, {"X-Client", "c1"}}));
  EXPECT_EQ(client.ResponseHeader("Sec-WebSocket-Protocol"), "chat");
  EXPECT_EQ(echo.LastRequestHeader("X-Client"), "c1");
  ASSERT_TRUE(client.SendText("hello"));
  auto m = client.Receive();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, "hello");

  // A ping reaches the server, and the pong that comes back is the server's.
  ASSERT_TRUE(client.Ping("are-you-there"));
  // The echo of this later message serves as a barrier: once it is received, the ping before it
  // should have been handled and its pong delivered.
  ASSERT_TRUE(client.SendText("after ping"));
  ASSERT_TRUE(client.Receive());
  auto pings = echo.Pings();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0], "are-you-there");
  auto pongs = client.Pongs();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0], "are-you-there");

  // The close code travels to the server.
  ASSERT_TRUE(client.CloseWith(1001, "going away"));
  // The close frame arrives asynchronously, so this polls for up to about one second (100 waits of
  // 10 ms), with 0 meaning no code yet.
  for (int i = 0; i < 100 && echo.CloseCode() == 0; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(echo.CloseCode(), 1001);
}

TEST(Websocket, RefusalAndDroppedServer) {
  httptest::WebsocketEchoServer echo;
  auto transport = *Transport::New();
  testing::TestServer front(WebsocketProxy(echo.Addr(), transport));

  echo.RefuseWith(403, "go away");
  httptest::WebsocketClient refused;
  int status = 0;
  EXPECT_FALSE(refused.Dial(front.addr, "/", {}, &status));
  EXPECT_EQ(status, 403);

  // The dial itself keeps the refusal for the caller.
  echo.RefuseWith(403, "go away");
  httptest::IOThread io;
  auto d = io.Run([&]() -> Task<base::Result<WebsocketDial>> {
    co_return co_await DialWebsocket(*transport,
                                     httptest::NewRequest("GET", "ws://" + echo.Addr() + "/"));
  }());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->Refused);
  EXPECT_EQ(d->Res.StatusCode, 403);
  EXPECT_EQ(d->Res.Header.Get("X-Refused"), "yes");
  EXPECT_EQ(BodyText(d->Res), "go away");

  echo.DropAfterFirstMessage(true);
  httptest::WebsocketClient dropped;
  ASSERT_TRUE(dropped.Dial(front.addr, "/"));
  ASSERT_TRUE(dropped.SendText("once"));
  ASSERT_TRUE(dropped.Receive());
  // The first receive got the echo; the second fails because the server has dropped the
  // connection. No close frame was sent, so the peer's close code stays 0.
  EXPECT_FALSE(dropped.Receive());
  EXPECT_EQ(dropped.PeerCloseCode(), 0);
}

TEST(Websocket, BadHandshakeIsAnsweredNotTaken) {
  auto handler = HandlerFunc::New(
      [](ResponseWriter& w, Request& r) -> Task<void> { (void)co_await AcceptWebsocket(w, r); });
  testing::TestServer srv(handler);
  int fd = testing::Dial(srv.port);
  // Everything is valid except the missing Sec-WebSocket-Key, so the request passes the earlier
  // checks and fails on the last one.
  testing::SendAll(fd,
                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n");
  // This text can only match the body: in the status line the same words are followed by a
  // carriage return.
  std::string got = testing::ReadAll(fd, "Bad Request\n");
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 400 Bad Request"), std::string::npos) << got;
  EXPECT_NE(got.find("Sec-Websocket-Version: 13"), std::string::npos) << got;
}

}  // namespace
}  // namespace http
