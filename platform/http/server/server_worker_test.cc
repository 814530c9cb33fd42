#include "platform/http/server/server_worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace http::internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline that notes its name when it fires, and may act on another one then.
struct Named {
  Named(DeadlineQueue& q, std::string n, std::string& log)
      : name(std::move(n)),
        log(&log),
        d(
            q, [](void* p) { static_cast<Named*>(p)->Fire(); }, this) {}
  void Fire() {
    *log += name;
    if (onFire) {
      onFire();
    }
  }
  std::string name;
  std::string* log;
  std::function<void()> onFire;
  Deadline d;
};

// Runs the loop until every deadline has left the queue (or a second has passed).
void Drain(boost::asio::io_context& ctx, DeadlineQueue& q) {
  auto until = Clock::now() + std::chrono::seconds(1);
  while (q.Size() > 0 && Clock::now() < until) {
    ctx.run_for(milliseconds(5));
  }
  ctx.restart();
}

TEST(DeadlineQueue, FiresInTimeOrderOnlyWhatIsStillDue) {
  boost::asio::io_context ctx;
  DeadlineQueue q(ctx);
  std::string log;
  Named a(q, "a", log), b(q, "b", log), c(q, "c", log), d(q, "d", log), e(q, "e", log);
  auto now = Clock::now();
  a.d.Set(now + milliseconds(30));
  b.d.Set(now + milliseconds(10));
  c.d.Set(now + milliseconds(20));
  c.d.Cancel();  // gone from the queue at once
  d.d.Set(now + milliseconds(5));
  d.d.Set(now + milliseconds(40));  // moved later: fires at its new time
  e.d.Set(now + milliseconds(50));
  e.d.Set(now + milliseconds(1));  // moved earlier: fires first
  {
    Named gone(q, "x", log);
    gone.d.Set(now + milliseconds(15));  // destroyed while linked
  }
  b.d.Set(now + milliseconds(12));
  b.d.Clear();  // cleared: leaves quietly at its old time
  EXPECT_EQ(q.Size(), 4u);
  Drain(ctx, q);
  EXPECT_EQ(log, "ead");
  EXPECT_EQ(q.Size(), 0u);
  // A fired deadline can be set again.
  a.d.After(milliseconds(1));
  Drain(ctx, q);
  EXPECT_EQ(log, "eada");
}

TEST(DeadlineQueue, AnExpiryMayCancelOrSetOthersDueWithIt) {
  boost::asio::io_context ctx;
  DeadlineQueue q(ctx);
  std::string log;
  Named a(q, "a", log), b(q, "b", log), c(q, "c", log);
  auto at = Clock::now() + milliseconds(5);
  int fired = 0;
  a.onFire = [&] {
    if (fired++ == 0) {
      b.d.Cancel();                    // due with it: never fires
      c.d.Set(at + milliseconds(10));  // moved later while about to come due
      a.d.Set(at + milliseconds(20));  // itself again
    }
  };
  a.d.Set(at);
  b.d.Set(at);
  c.d.Set(at + milliseconds(1));
  Drain(ctx, q);
  EXPECT_EQ(log, "aca");
}

// A worker's teardown: the queue goes before the loop, whose pending handlers still hold
// connections with linked deadlines.
TEST(DeadlineQueue, DeadlinesOutliveTheirQueue) {
  std::string log;
  std::unique_ptr<Named> held;
  {
    boost::asio::io_context ctx;
    auto q = std::make_unique<DeadlineQueue>(ctx);
    held = std::make_unique<Named>(*q, "a", log);
    held->d.After(std::chrono::seconds(10));
    q.reset();
  }
  held.reset();
  EXPECT_EQ(log, "");
}

TEST(EndpointText, PeerAddressesAsGoPrintsThem) {
  namespace ip = boost::asio::ip;
  struct Case {
    std::string addr;
    unsigned scope;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, 54321, "127.0.0.1:54321"},
      {"0.0.0.0", 0, 0, "0.0.0.0:0"},
      {"::ffff:192.0.2.7", 0, 80, "192.0.2.7:80"},  // a v4 client of a dual-stack listener
      {"::1", 0, 443, "[::1]:443"},
      {"2001:db8::a:0:0:1", 0, 65535, "[2001:db8::a:0:0:1]:65535"},
      {"fe80::1", 999999, 8080, "[fe80::1%999999]:8080"},  // scoped: the zone as Asio names it
  };
  for (const Case& c : cases) {
    ip::address a = ip::make_address(c.addr);
    if (c.scope != 0) {
      auto v6 = a.to_v6();
      v6.scope_id(c.scope);
      a = v6;
    }
    EXPECT_EQ(EndpointText(ip::tcp::endpoint(a, c.port)), c.want) << c.addr;
    NetAddr n;
    n.IP = AddrText(a);
    n.Port = c.port;
    EXPECT_EQ(n.String(), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace http::internal
