// The websocket connection's writers: frames of several coroutines go out whole, one at a time,
// in the order the writers came.
#include "druvel/forward/wsconn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace druvel::forward::internal {
namespace {

// A stream whose writes wait until the test lets them through, one per Open, and keeps what
// they wrote.
class GatedStream final : public http::Stream {
 public:
  http::Task<base::Result<size_t>> ReadSome(std::span<char>) override {
    co_return base::Error("no reads here");
  }
  http::Task<base::Status> Write(std::string_view data) override {
    const std::string_view bufs[] = {data};
    co_return co_await WriteV(bufs);
  }
  http::Task<base::Status> WriteV(std::span<const std::string_view> bufs) override {
    started++;
    co_await gate.Wait();
    for (std::string_view b : bufs) {
      written += b;
    }
    co_return base::Ok();
  }
  void Close() override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

  void Open() { gate.Notify(); }

  int started = 0;  // writes begun, let through or not
  std::string written;

 private:
  http::Wake gate;
};

TEST(WsConnWriters, FramesOfSeveralCoroutinesGoOutWholeInTheirOrder) {
  boost::asio::io_context io;
  auto owned = std::make_unique<GatedStream>();
  GatedStream& stream = *owned;
  WsConn conn(io.get_executor(), std::move(owned), "", /*isServer=*/true);

  std::vector<std::string> done;
  auto write = [&](std::string name, uint8_t opcode, std::string payload) {
    boost::asio::co_spawn(
        io,
        [&, name, opcode, payload]() mutable -> http::Task<void> {
          base::Status st = opcode == kPing
                                ? co_await conn.WriteControl(opcode, payload)
                                : co_await conn.WriteFrame(
                                      opcode, true, std::span(payload.data(), payload.size()));
          EXPECT_TRUE(st) << name;
          done.push_back(name);
        },
        boost::asio::detached);
  };
  write("binary", kBinary, "abc");
  write("ping", kPing, "p");
  write("text", kText, "de");
  io.poll();
  // The first frame is on the stream; the other two wait their turn.
  EXPECT_EQ(stream.started, 1);

  // Unmasked, as the accepting side writes them: first byte, length, payload.
  auto frame = [](uint8_t first, std::string_view payload) {
    return std::string{static_cast<char>(first), static_cast<char>(payload.size())} +
           std::string(payload);
  };
  const std::vector<std::string> frames = {frame(0x82, "abc"), frame(0x89, "p"), frame(0x81, "de")};
  std::string want;
  for (size_t i = 0; i < frames.size(); i++) {
    stream.Open();
    io.poll();
    want += frames[i];
    EXPECT_EQ(stream.written, want) << "after frame " << i;
    EXPECT_EQ(stream.started, static_cast<int>(std::min(i + 2, frames.size())));
  }
  EXPECT_EQ(done, (std::vector<std::string>{"binary", "ping", "text"}));
}

}  // namespace
}  // namespace druvel::forward::internal
