// The plain TCP stream tries reads and writes at once and falls back to the event loop: bytes
// must come out whole and in order whichever way each part went, and a stream that always
// finds bytes must still let the loop run its other work.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "platform/http/native.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Two ends of a loopback connection on `io`.
std::pair<StreamPtr, StreamPtr> Pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  return {NewTCPStream(std::move(client), StreamSide::kClient),
          NewTCPStream(std::move(server), StreamSide::kServer)};
}

std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  }
  return s;
}

// More buffers than one system call takes, and more bytes than the socket holds: the first
// try sends a part, the operation the rest, the reader (slower, in small reads) gets them all.
TEST(TCPStream, WritesThatOutgrowTheSocketArriveWholeAndInOrder) {
  asio::io_context io;
  auto [a, b] = Pair(io);
  std::vector<std::string> parts;
  std::string want;
  for (size_t i = 0; i < 40; i++) {
    parts.push_back(Pattern(i % 3 == 0 ? 0 : 200 << 10, i));
    want += parts.back();
  }
  std::string got;
  bool wrote = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        std::vector<std::string_view> views(parts.begin(), parts.end());
        EXPECT_TRUE(co_await a->WriteV(views));
        EXPECT_TRUE(co_await a->Write(Pattern(3 << 20, 99)));
        wrote = true;
        a->Close();
      },
      asio::detached);
  want += Pattern(3 << 20, 99);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        std::vector<char> buf(1000);
        while (true) {
          auto n = co_await b->ReadSome(buf);
          if (!n) {
            EXPECT_TRUE(n.error().Is(base::ErrEOF)) << n.error().Message();
            break;
          }
          got.append(buf.data(), *n);
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Bytes that are always there: every read could end at once, yet work posted meanwhile runs
// before the reader is through, and the reads after a wait read on from where they were.
TEST(TCPStream, AReaderThatAlwaysFindsBytesStillYieldsToTheLoop) {
  asio::io_context io;
  auto [a, b] = Pair(io);
  const std::string data = Pattern(64 << 10, 3);
  bool posted = false;
  size_t readsBeforePosted = 0;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await a->Write(data));
        asio::post(io, [&] { posted = true; });
        std::vector<char> buf(100);
        while (got.size() < data.size()) {
          auto n = co_await b->ReadSome(buf);
          if (!n) {
            ADD_FAILURE() << n.error().Message();
            break;
          }
          got.append(buf.data(), *n);
          if (!posted) {
            readsBeforePosted++;
          }
        }
        a->Close();
        auto end = co_await b->ReadSome(buf);
        EXPECT_FALSE(end);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(posted);
  EXPECT_LT(readsBeforePosted, 100u);
}

}  // namespace
}  // namespace http
