// Dual-stack dialling against loopback listeners of both families.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/http/client/client_internal.h"
#include "test/httptest/httptest.h"

namespace http::client_internal {
namespace {

using namespace std::chrono_literals;

// A listener that accepts nothing, with its accept queue full: connects to it hang.
struct HangingListener {
  // The zeroed sin_port lets the kernel choose a free port, which getsockname reads back for the
  // tests. Nothing calls accept, so with a backlog of 0 the connects made below keep the queue
  // full.
  HangingListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    for (int i = 0; i < 4; i++) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang this
      // constructor. The result is ignored, and the socket stays open to go on holding its place.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(c);
    }
  }
  ~HangingListener() {
    for (int c : fillers) {
      ::close(c);
    }
    ::close(fd);
  }
  int fd;
  int port;
  std::vector<int> fillers;
};

// Accepts nothing either, but its queue has room: the kernel completes the handshake, so a
// client's connect succeeds although io is not run. io is declared before acceptor because members
// are built in that order.
struct V6Listener {
  V6Listener() : acceptor(io, tcp::endpoint(asio::ip::make_address("::1"), 0)) {}
  int Port() const { return acceptor.local_endpoint().port(); }
  asio::io_context io;
  tcp::acceptor acceptor;
};

base::Result<std::string> Dial(httptest::IOThread& io, std::vector<tcp::endpoint> eps,
                               DialOptions opt, base::Context ctx = base::Background()) {
  // The coroutine uses the arguments by reference, which holds because Run hands back the finished
  // result before they go out of scope.
  return io.Run([&]() -> Task<base::Result<std::string>> {
    auto wd = std::make_shared<Watchdog>(co_await asio::this_coro::executor);
    wd->Watch(ctx);
    auto s = co_await DialEndpoints(eps, opt, *wd);
    if (!s) {
      co_return s.error();
    }
    // The peer's address tells the test which endpoint won.
    co_return s->remote_endpoint().address().to_string();
  }());
}

TEST(DialEndpoints, FallbackFamilyRacesASlowPrimary) {
  HangingListener slow4;
  V6Listener fast6;
  httptest::IOThread io;
  // The last duration, 100ms, is the wait before the other family is tried. The IPv4 connect
  // hangs, so a result before 90ms would mean that no wait took place.
  DialOptions opt{10s, 30s, 100ms};
  auto start = std::chrono::steady_clock::now();
  auto r = Dial(io,
                {tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(slow4.port)),
                 tcp::endpoint(asio::ip::make_address("::1"), uint16_t(fast6.Port()))},
                opt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "::1");
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
}

TEST(DialEndpoints, RefusedPrimaryStartsTheFallbackAtOnce) {
  httptest::SimpleBackend v4;
  int closed6 = 0;
  {
    // Closed again at the end of the block, which leaves a port number that refuses connections.
    V6Listener tmp;
    closed6 = tmp.Port();
  }
  httptest::IOThread io;
  // With a 5s wait before the fallback, finishing within 1s shows that the refusal itself started
  // the second dial.
  DialOptions opt{10s, 30s, 5s};
  auto start = std::chrono::steady_clock::now();
  auto r = Dial(io,
                {tcp::endpoint(asio::ip::make_address("::1"), uint16_t(closed6)),
                 tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(v4.server.Port()))},
                opt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "127.0.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Both refused: the primary's error.
  int closed4 = httptest::FreePort();
  auto both = Dial(io,
                   {tcp::endpoint(asio::ip::make_address("::1"), uint16_t(closed6)),
                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(closed4))},
                   opt);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(),
            base::Sprintf("dial tcp [::1]:%d: connect: connection refused", closed6));
}

TEST(DialEndpoints, CancelledWhileConnecting) {
  HangingListener slow;
  httptest::IOThread io;
  // The one endpoint hangs, so the 100ms deadline is what ends the dial. The error must still be
  // the context's own, compared by identity.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Dial(io, {tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(slow.port))},
                DialOptions{10s, 30s, 300ms}, ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Identity(), &base::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Holds the thread that posts through it, once the work is queued, until the test lets it go.
struct Gate {
  // Guards both flags; changed is signalled for either of them.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

// An executor that passes work to Inner and then keeps the calling thread inside execute until the
// gate opens. Asio's property calls are forwarded so that it can be stored in an Executor.
template <class Inner>
class GatedExecutor {
 public:
  GatedExecutor(Inner inner, std::shared_ptr<Gate> gate) : inner_(inner), gate_(std::move(gate)) {}

  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<Inner>(), p)) {
    return asio::query(inner_, p);
  }
  // Asking for a property may give another executor type. It is wrapped again with the same gate,
  // or work posted through it would not be held.
  template <class P>
  auto require(const P& p) const
      -> GatedExecutor<std::decay_t<decltype(asio::require(std::declval<Inner>(), p))>> {
    return {asio::require(inner_, p), gate_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> GatedExecutor<std::decay_t<decltype(asio::prefer(std::declval<Inner>(), p))>> {
    return {asio::prefer(inner_, p), gate_};
  }
  template <class F>
  void execute(F&& f) const {
    // Queue first, then block: the handler already belongs to the io_context while the thread that
    // posted it is still in the middle of the call.
    inner_.execute(std::forward<F>(f));
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
  }
  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.gate_ == b.gate_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<Gate> gate_;
};

// The thread that ends a watched context must not become the watchdog's last owner: its owner
// may let go and its io_context end while the end is on its way (the sanitizer builds see the
// timer then go on a freed context).
TEST(Watchdog, AContextEndedOnAnotherThreadLeavesTheWatchdogToItsOwner) {
  // Nothing runs this context, so what the ending thread posts stays queued until the context is
  // destroyed.
  auto io = std::make_unique<asio::io_context>();
  auto gate = std::make_shared<Gate>();
  auto wd = std::make_shared<Watchdog>(Executor(GatedExecutor(io->get_executor(), gate)));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  wd->Watch(ctx);
  std::thread ender([cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->entered; });
  }
  std::weak_ptr<Watchdog> left = wd;
  wd.reset();
  // Not an ASSERT: returning here would destroy a joinable thread, which terminates the process.
  EXPECT_TRUE(left.expired()) << "the ending thread holds the watchdog";
  // Destroys the queued handler without running it while the ending thread is still held in
  // execute.
  io.reset();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  ender.join();
}

}  // namespace
}  // namespace http::client_internal
