#include "platform/http/core/readable.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// A connected pair on loopback: `ours` is read with the operations under test, `peer` writes.
struct Pair {
  asio::io_context ctx;
  // The loop runs its reactor for the time asked even with nothing waiting, so that it sees
  // what arrives meanwhile.
  asio::executor_work_guard<asio::io_context::executor_type> busy{ctx.get_executor()};
  Socket ours{ctx};
  tcp::socket peer{ctx};
  // `counts`: the socket reports what each read left behind (as the server's listeners do).
  explicit Pair(bool counts = true) {
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (counts) {
      EXPECT_TRUE(EnableLeftCounts(a.native_handle()));
    }
    peer.connect(a.local_endpoint());
    ours = Socket(a.accept(ctx));
    ours.non_blocking(true);
  }
  void Send(std::string_view s) { asio::write(peer, asio::buffer(s.data(), s.size())); }
  // Runs the loop until `done` holds or a second has passed.
  template <class Pred>
  bool RunUntil(Pred done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done() && std::chrono::steady_clock::now() < end) {
      ctx.run_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // Lets the reactor see whatever has arrived, with nothing waiting for it.
  void Settle() {
    for (int i = 0; i < 5; i++) {
      ctx.run_for(std::chrono::milliseconds(2));
    }
  }
  std::string ReadShort() {
    char buf[256];
    std::optional<boost::system::error_code> got;
    size_t n = 0;
    AsyncReadSome(ours, asio::buffer(buf), [&](boost::system::error_code ec, size_t k) {
      got = ec;
      n = k;
    });
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(*got) << got->message();
    return std::string(buf, n);
  }
};

// Where a lazy read of the tests puts its bytes, counting how often a read was tried.
struct Counted {
  std::string* out;
  int* tries;
  char buf[4];
  asio::mutable_buffer Take() {
    ++*tries;
    return asio::buffer(buf);
  }
  void Got(size_t n) { out->append(buf, n); }
  void GiveBack() {}
};

// One lazy read after another on a pair's socket: what they read, how often they were tried,
// and how the last one ended.
struct LazyReads {
  std::string got;
  int tries = 0;
  std::optional<boost::system::error_code> done;
  void Start(Pair& p) {
    done.reset();
    AsyncReadLazily(p.ours, Counted{&got, &tries},
                    [this](boost::system::error_code ec, size_t) { done = ec; });
  }
  bool Ended(Pair& p) {
    return p.RunUntil([&] { return done.has_value(); });
  }
};

// After a read that emptied the socket, a lazy read is not tried until something arrives; bytes
// that came while nothing was pending, or that a full buffer left, are read at once; the end
// of the stream and a cancel end it.
TEST(Readable, LazyReadsAreTriedOnlyWhenSomethingMayBeThere) {
  Pair p;
  p.Send("first");
  EXPECT_EQ(p.ReadShort(), "first");

  LazyReads r;
  r.Start(p);
  p.Settle();
  EXPECT_FALSE(r.done.has_value());
  EXPECT_EQ(r.tries, 0) << "tried a read on an emptied socket";
  p.Send("0123456789");
  ASSERT_TRUE(r.Ended(p));
  EXPECT_FALSE(*r.done);
  EXPECT_EQ(r.got, "0123");
  // The buffer was full: the rest is read at once, without a new edge.
  EXPECT_EQ(p.ReadShort(), "456789");

  // Bytes that arrive while nothing is pending are not lost to the next read.
  p.Send("abc");
  p.Settle();
  r.got.clear();
  r.Start(p);
  ASSERT_TRUE(r.Ended(p));
  EXPECT_EQ(r.got, "abc");

  // That read came back short: the next one waits, untried.
  r.tries = 0;
  r.Start(p);
  p.Settle();
  EXPECT_FALSE(r.done.has_value());
  p.ours.cancel();
  ASSERT_TRUE(r.Ended(p));
  EXPECT_EQ(*r.done, asio::error::operation_aborted);
  EXPECT_EQ(r.tries, 0);

  r.Start(p);
  p.peer.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(r.Ended(p));
  EXPECT_EQ(*r.done, asio::error::eof);
}

// The end of the stream that came with the last bytes has no edge of its own: the read after
// them still finds it, whether the socket reports what reads leave or not.
TEST(Readable, TheEndBehindTheLastBytesIsNotLost) {
  for (bool counts : {true, false}) {
    SCOPED_TRACE(counts ? "reports what is left" : "reports nothing");
    Pair p(counts);
    p.Send("bye");
    p.peer.shutdown(tcp::socket::shutdown_send);
    p.Settle();
    EXPECT_EQ(p.ReadShort(), "bye");
    LazyReads r;
    r.Start(p);
    ASSERT_TRUE(r.Ended(p));
    EXPECT_EQ(*r.done, asio::error::eof);
  }
  // Without the reports every read is tried at once, as Asio's are.
  Pair p(false);
  p.Send("x");
  EXPECT_EQ(p.ReadShort(), "x");
  LazyReads r;
  r.Start(p);
  p.Settle();
  EXPECT_EQ(r.tries, 1);
  EXPECT_FALSE(r.done.has_value());
  p.Send("y");
  ASSERT_TRUE(r.Ended(p));
  EXPECT_EQ(r.got, "y");
}

// A read that fills its buffer leaves the rest to be read at once; an empty read completes
// with nothing; a read cancelled through its handler's slot (a race with a timer) leaves the
// socket as it was for the next one.
TEST(Readable, ReadsLikeAsio) {
  Pair p;
  p.Send("0123456789");
  p.Settle();
  char buf[4];
  std::string got;
  while (got.size() < 10) {
    std::optional<size_t> n;
    AsyncReadSome(p.ours, asio::buffer(buf),
                  [&](boost::system::error_code ec, size_t k) { n = ec ? 0 : k; });
    ASSERT_TRUE(p.RunUntil([&] { return n.has_value(); }));
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");

  std::optional<size_t> none;
  AsyncReadSome(p.ours, asio::mutable_buffer(),
                [&](boost::system::error_code ec, size_t k) { none = ec ? 99 : k; });
  ASSERT_TRUE(p.RunUntil([&] { return none.has_value(); }));
  EXPECT_EQ(*none, 0u);

  using namespace asio::experimental::awaitable_operators;
  std::optional<std::string> outcome;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(p.ctx, std::chrono::milliseconds(20));
        char b[16];
        auto r =
            co_await (AsyncReadSome(p.ours, asio::buffer(b), asio::as_tuple(asio::use_awaitable)) ||
                      t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
          outcome = "timed out";
          p.Send("late");
          auto [ec, n] =
              co_await AsyncReadSome(p.ours, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          if (!ec) {
            outcome->append(": " + std::string(b, n));
          }
        }
      },
      asio::detached);
  ASSERT_TRUE(p.RunUntil([&] { return outcome && outcome->size() > 9; }));
  EXPECT_EQ(*outcome, "timed out: late");
}

}  // namespace
}  // namespace http
