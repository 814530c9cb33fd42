// Feeds arbitrary bytes to the websocket frame reader as what a peer sent after the handshake:
// the first byte picks the side (even: server, reading masked frames), the rest are the frames.
// Every piece is read until the reader stops; it must never crash, loop or read out of bounds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "druvel/forward/wsconn.h"

namespace {

// The peer's stream: nothing beyond the input, and whatever is written goes nowhere.
class SilentStream final : public http::Stream {
 public:
  http::Task<base::Result<size_t>> ReadSome(std::span<char>) override { co_return base::ErrEOF; }
  http::Task<base::Status> Write(std::string_view) override { co_return base::Ok(); }
  void Close() override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
};

// Pings and pongs are taken and dropped.
http::Task<base::Status> Drop(std::string) { co_return base::Ok(); }

http::Task<void> ReadAll(druvel::forward::internal::WsConn& c) {
  char buf[37];
  for (int i = 0; i < 100000; i++) {
    auto piece = co_await c.ReadPiece(buf);
    if (!piece) {
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  boost::asio::io_context io;
  std::string frames(reinterpret_cast<const char*>(data) + 1, size - 1);
  druvel::forward::internal::WsConn conn(io.get_executor(), std::make_unique<SilentStream>(),
                                         std::move(frames), data[0] % 2 == 0);
  conn.SetPingHandler(Drop);
  conn.SetPongHandler(Drop);
  boost::asio::co_spawn(io, ReadAll(conn), boost::asio::detached);
  io.run();
  return 0;
}
