// The client against real etcd members started on loopback by test/etcd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/base/fmt.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"

namespace clients::etcd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::Timeout;

// A failed start is recorded with ADD_FAILURE and answered with null, because gtest's fatal ASSERT
// macros can't return from a function that yields a value. Callers therefore check the pointer
// with ASSERT_TRUE before they use it.
std::unique_ptr<test::etcd::Cluster> StartCluster(test::etcd::Options o = {}) {
  auto c = test::etcd::Cluster::Start(std::move(o));
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  return std::move(*c);
}

// The error text is only read when the expectation fails, since gtest skips the streamed operands
// on success. A failed New gives a null client and a recorded test failure.
std::shared_ptr<Client> NewClient(Config cfg) {
  auto c = Client::New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

PutRequest PutOf(std::string k, std::string v) {
  PutRequest p;
  p.Key = std::move(k);
  p.Value = std::move(v);
  return p;
}

// Keeps the order of the response, so comparing the result with a list checks the sort order as
// well as the contents.
std::vector<std::string> Keys(const RangeResponse& r) {
  std::vector<std::string> out;
  for (const auto& kv : r.Kvs) {
    out.push_back(kv.Key);
  }
  return out;
}

TEST(EtcdPrefixEnd, IncrementsTheLastByteThatCan) {
  // The end of a range is exclusive: from "abc" up to but without "abd" lies every key that starts
  // with "abc".
  EXPECT_EQ(PrefixEnd("abc"), "abd");
  // 0xff has no successor, so it is dropped and the byte before it is raised: 'b' becomes 'c'.
  EXPECT_EQ(PrefixEnd("ab\xff"), "ac");
  // When no byte can be raised, the result is one zero byte, which etcd reads as a range without
  // an upper bound. The expected value is built with a count because the literal "\0" would
  // convert to an empty string.
  EXPECT_EQ(PrefixEnd(std::string("\xff\xff")), std::string(1, '\0'));
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

TEST(EtcdConfig, RejectsBadEndpoints) {
  // These fail on their form alone: a missing host or port, an unclosed bracket, a bare IPv6
  // address whose colons can't be told from the port's, or text between the bracket and the port.
  // New doesn't need a live server to succeed, as the deadline test below shows.
  for (const char* e : {"", "127.0.0.1", "http://", "[::1", "[::1]", "::1:2379", "[::1]x:2379"}) {
    Config cfg;
    cfg.Endpoints = {e};
    EXPECT_FALSE(Client::New(cfg)) << e;
  }
  EXPECT_FALSE(Client::New(Config{}));
}

TEST(EtcdKV, PutRangeDeleteAndTxn) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto ctx = Timeout(10s);
  // The prefix "/a/" ends at "/a0", as '0' follows '/' in ASCII. "/ab" and "/b" sort after that
  // end, so they show that the upper bound holds.
  for (const char* k : {"/a/1", "/a/2", "/a/3", "/ab", "/b"}) {
    ASSERT_OK(c->Put(ctx, PutOf(k, std::string("v") + k)));
  }
  RangeRequest prefix;
  prefix.Key = "/a/";
  prefix.RangeEnd = PrefixEnd("/a/");
  auto r = c->Range(ctx, prefix);
  ASSERT_OK(r);
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"/a/1", "/a/2", "/a/3"}));
  EXPECT_EQ(r->Kvs[0].Value, "v/a/1");
  EXPECT_EQ(r->Count, 3);

  // Two of the three matching keys fit the limit, counted from the highest key down, so More has
  // to report the one left over.
  prefix.Limit = 2;
  prefix.Order = SortOrder::kDescend;
  r = c->Range(ctx, prefix);
  ASSERT_OK(r);
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"/a/3", "/a/2"}));
  EXPECT_TRUE(r->More);

  auto one = c->Get(ctx, "/b");
  ASSERT_OK(one);
  ASSERT_EQ(one->Kvs.size(), 1u);
  // Kept from the first write of "/b". The overwrite below makes it stale, which the first
  // transaction relies on.
  const int64_t modB = one->Kvs[0].ModRevision;
  EXPECT_EQ(one->Kvs[0].Version, 1);
  auto missing = c->Get(ctx, "/nope");
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->Kvs.empty());

  PutRequest again = PutOf("/b", "v2");
  again.PrevKV = true;
  auto put = c->Put(ctx, again);
  ASSERT_OK(put);
  ASSERT_TRUE(put->PrevKV);
  EXPECT_EQ(put->PrevKV->Value, "v/b");

  // A compare on the old revision fails and runs the failure branch only.
  TxnRequest txn;
  txn.Compares = {Compare::ModRevision("/b", CompareResult::kEqual, modB)};
  txn.Success = {PutOf("/b", "v3")};
  RangeRequest getB;
  getB.Key = "/b";
  txn.Failure = {getB};
  auto t = c->Txn(ctx, txn);
  ASSERT_OK(t);
  EXPECT_FALSE(t->Succeeded);
  // Responses holds one entry for each operation of the branch that ran, in the order of the
  // requests. Here that is the single read from Failure.
  ASSERT_EQ(t->Responses.size(), 1u);
  const auto& got = std::get<RangeResponse>(t->Responses[0]);
  ASSERT_EQ(got.Kvs.size(), 1u);
  EXPECT_EQ(got.Kvs[0].Value, "v2");

  // The variable got refers into t, so its revision has to be read here, before t is assigned
  // again below. All three compares must hold for Success to run. A create revision of 0 means
  // that the key doesn't exist, which is true of "/c" until this transaction writes it.
  txn.Compares = {Compare::ModRevision("/b", CompareResult::kEqual, got.Kvs[0].ModRevision),
                  Compare::CreateRevision("/c", CompareResult::kEqual, 0),
                  Compare::ValueIs("/a/1", CompareResult::kEqual, "v/a/1")};
  txn.Success = {PutOf("/b", "v3"), PutOf("/c", "new")};
  t = c->Txn(ctx, txn);
  ASSERT_OK(t);
  EXPECT_TRUE(t->Succeeded);
  ASSERT_EQ(t->Responses.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PutResponse>(t->Responses[1]));

  DeleteRangeRequest del;
  del.Key = "/a/";
  del.RangeEnd = PrefixEnd("/a/");
  del.PrevKV = true;
  auto d = c->DeleteRange(ctx, del);
  ASSERT_OK(d);
  EXPECT_EQ(d->Deleted, 3);
  EXPECT_EQ(d->PrevKVs.size(), 3u);
  // The prefix "/" covers every key this test wrote, so the result shows both that "/a/" is gone
  // and that its neighbours and the new "/c" remain.
  r = c->Range(ctx, RangeRequest{.Key = "/", .RangeEnd = PrefixEnd("/")});
  ASSERT_OK(r);
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"/ab", "/b", "/c"}));
}

TEST(EtcdKV, ServerErrorsHaveTheirIdentity) {
  // The limits are set low so that small requests pass them: three puts against two operations,
  // and a value of 8192 bytes against 4096.
  auto cluster = StartCluster({.ExtraFlags = {"--max-txn-ops=2", "--max-request-bytes=4096"}});
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto ctx = Timeout(10s);
  auto first = c->Put(ctx, PutOf("/k", "1"));
  ASSERT_OK(first);
  ASSERT_OK(c->Put(ctx, PutOf("/k", "2")));
  ASSERT_OK(c->Put(ctx, PutOf("/k", "3")));
  // Each put raises the revision by one. If the first put is at 2, the others are at 3 and 4, and
  // compacting at 3 leaves 2 unreadable while the newest value stays.
  ASSERT_OK(c->Compact(ctx, first->Header.Revision + 1));

  TxnRequest big;
  big.Success = {PutOf("/x", "1"), PutOf("/y", "1"), PutOf("/z", "1")};
  RangeRequest old;
  old.Key = "/k";
  old.Revision = first->Header.Revision;
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    const base::ErrorIdentity* want;
    int code;
  };
  // The calls return different result types, so this generic lambda reduces each to its error. A
  // call that wrongly succeeds becomes nullopt and is caught by the ASSERT_TRUE in the loop.
  auto fail = [](const auto& r) -> std::optional<base::Error> {
    if (r) {
      return std::nullopt;
    }
    return r.error();
  };
  // The requests are sent while this array is being initialised, from top to bottom; the loop
  // below only looks at the outcomes. Revision 1000 is far beyond the few writes made here, and no
  // lease or member with the ID 12345 was created.
  Case cases[] = {
      {"compacted", fail(c->Range(ctx, old)), &kCompacted, kCodeOutOfRange},
      {"future", fail(c->Range(ctx, RangeRequest{.Key = "/k", .Revision = 1000})), &kFutureRevision,
       kCodeOutOfRange},
      {"too many ops", fail(c->Txn(ctx, big)), &kTooManyOps, kCodeInvalidArgument},
      {"too large", fail(c->Put(ctx, PutOf("/big", std::string(8192, 'x')))), &kRequestTooLarge,
       kCodeInvalidArgument},
      {"lease", fail(c->LeaseRevoke(ctx, 12345)), &kLeaseNotFound, kCodeNotFound},
      {"member", fail(c->MemberRemove(ctx, 12345)), &kMemberNotFound, kCodeNotFound},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(k.err) << k.name;
    // The code alone can't tell these errors apart: a compacted and a future revision are both out
    // of range. The identity does, so both are checked.
    EXPECT_TRUE(k.err->Is(k.want)) << k.name << ": " << k.err->Message();
    EXPECT_EQ(k.err->Code(), k.code) << k.name;
  }
}

TEST(EtcdDeadlines, EveryCallEndsByItsDeadlineOrContext) {
  // Nobody listens on the port: calls wait for a connection until their deadline.
  int port = test::etcd::FreePorts(1).at(0);
  Config cfg;
  cfg.Endpoints = {base::Sprintf("127.0.0.1:%d", port)};
  cfg.RequestTimeout = 300ms;
  auto c = NewClient(cfg);
  auto start = Clock::now();
  // The background context has no deadline, so the configured 300 ms are what ends this call.
  auto r = c->Get(base::Background(), "/k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  EXPECT_EQ(r.error().Code(), kCodeDeadlineExceeded);
  EXPECT_LT(Clock::now() - start, 3s);

  // The context's own deadline wins over the configured one.
  start = Clock::now();
  auto p = c->Put(Timeout(100ms), PutOf("/k", "v"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(base::ErrDeadlineExceeded)) << p.error().Message();
  EXPECT_LT(Clock::now() - start, 2s);

  // Cancelling the context ends a waiting call at once.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // With 30 s allowed for the request, an end within the 5 s checked below can only come from the
  // cancel.
  cfg.RequestTimeout = 30s;
  auto slow = NewClient(cfg);
  start = Clock::now();
  auto s = slow->Get(ctx, "/k");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled)) << s.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);
}

// An HTTP/2 peer that answers every stream with a bare 200 and no gRPC status, as a member's
// HTTP server does for the calls that reach it while its gRPC service is stopping.
class StatuslessPeer {
 public:
  // The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, once the socket listens. After a failure no thread runs and
  // Port() stays 0.
  StatuslessPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes the accept in Serve fail, which ends the thread so
  // that it can be joined. Serve gets back to accept only after its current connection has ended.
  // The test declares its client after the peer, so the client is destroyed first.
  ~StatuslessPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int Port() const { return port_; }

 private:
  // A read may return fewer bytes than asked for, so it is repeated until n have arrived. End of
  // stream and errors both give false. With n at 0 it returns true without reading, as a frame
  // with no body needs.
  static bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t got = read(fd, p, n);
      if (got <= 0) {
        return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // Builds an HTTP/2 frame: 24 bits of body length, type, flags and 32 bits of stream number, high
  // byte first, then the body. Frame(1, 5, 1, "\x88") gives 00 00 01 01 05 00 00 00 01 88.
  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view body) {
    std::string f = {char(body.size() >> 16),
                     char(body.size() >> 8),
                     char(body.size()),
                     char(type),
                     char(flags),
                     char(stream >> 24),
                     char(stream >> 16),
                     char(stream >> 8),
                     char(stream)};
    return f + std::string(body);
  }
  // Handles one connection at a time. Frames are read and answered until a read or write fails,
  // then the next connection is accepted, so a client that reconnects is served again.
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      // An HTTP/2 client opens with a fixed preface of 24 bytes. It has to be consumed before the
      // first frame header, but its content isn't compared.
      char magic[24];
      std::string out = Frame(4, 0, 0, "");  // our SETTINGS
      bool ok = ReadFull(c, magic, sizeof magic) && write(c, out.data(), out.size()) > 0;
      char head[9];
      while (ok && ReadFull(c, head, sizeof head)) {
        // The bytes go through uint8_t because char may be signed, and a byte from 0x80 up would
        // then fill the upper bits of the result. The length bytes 00 01 02 give 258.
        size_t n =
            size_t(uint8_t(head[0])) << 16 | size_t(uint8_t(head[1])) << 8 | uint8_t(head[2]);
        uint8_t type = head[3], flags = head[4];
        uint32_t stream = (uint32_t(uint8_t(head[5])) << 24 | uint32_t(uint8_t(head[6])) << 16 |
                           uint32_t(uint8_t(head[7])) << 8 | uint8_t(head[8])) &
                          0x7fffffff;
        std::string body(n, '\0');
        // The body is read for every frame, also for types that get no answer, as the next header
        // starts right behind it.
        ok = ReadFull(c, body.data(), n);
        out.clear();
        // Flag 1 marks an acknowledgement. Those are not answered, or both sides would go on
        // acknowledging each other.
        if (type == 4 && (flags & 1) == 0) {
          out = Frame(4, 1, 0, "");  // SETTINGS acknowledged
        } else if (type == 6 && (flags & 1) == 0) {
          // The answer to a PING must carry the same body, by which the sender matches it.
          out = Frame(6, 1, 0, body);  // PING answered
        } else if (type == 1) {
          // Flag 4 says that the header block is complete in this frame. END_STREAM closes the
          // answer at once, so the trailers in which gRPC sends its status can't follow.
          out = Frame(1, 1 | 4, stream, "\x88");  // ":status: 200", END_STREAM
        }
        ok = ok && (out.empty() || write(c, out.data(), out.size()) > 0);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A call whose answer carries no status fails as an unknown error; it must not end the process.
TEST(EtcdReconnect, AnAnswerWithoutAStatusIsAnError) {
  StatuslessPeer peer;
  Config cfg;
  cfg.Endpoints = {base::Sprintf("127.0.0.1:%d", peer.Port())};
  cfg.RequestTimeout = 5s;
  auto c = NewClient(cfg);
  ASSERT_TRUE(c);
  auto r = c->Get(base::Background(), "/k");
  ASSERT_FALSE(r);
  // Not being a timeout shows that the answer itself caused the failure, not the 5 s limit.
  EXPECT_FALSE(r.error().Timeout()) << r.error().Message();
  // A second call shows that the client still works through its calls after the first such
  // failure.
  auto p = c->Put(base::Background(), PutOf("/k", "v"));
  EXPECT_FALSE(p);
}

TEST(EtcdReconnect, CallsGoOnAfterTheMemberRestarts) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  ASSERT_OK(c->Put(Timeout(5s), PutOf("/k", "before")));
  cluster->Kill(0);
  // A call made while the member is down waits for it (within its deadline).
  std::thread restarter([&] {
    std::this_thread::sleep_for(300ms);
    auto st = cluster->Restart(0);
    EXPECT_TRUE(st) << st.error().Message();
  });
  auto r = c->Get(Timeout(30s), "/k");
  // Joined before the result is asserted, so that an early return can't destroy a running thread.
  restarter.join();
  ASSERT_OK(r);
  ASSERT_EQ(r->Kvs.size(), 1u);
  EXPECT_EQ(r->Kvs[0].Value, "before");
  ASSERT_OK(c->Put(Timeout(5s), PutOf("/k", "after")));
}

TEST(EtcdReconnect, SeveralEndpointsFailOver) {
  auto cluster = StartCluster({.Members = 3});
  ASSERT_TRUE(cluster);
  Config cfg = cluster->ClientConfig();
  cfg.RequestTimeout = 10s;
  auto c = NewClient(cfg);
  ASSERT_OK(c->Put(Timeout(5s), PutOf("/k", "1")));
  // The response header names the member that answered, which is how the test learns whom to kill.
  auto st = c->Status(Timeout(5s));
  ASSERT_OK(st);
  // Kill whichever member the client talks to; reads and writes go on through the others.
  auto list = c->MemberList(Timeout(5s));
  ASSERT_OK(list);
  for (const auto& m : list->Members) {
    if (m.ID == st->Header.MemberID) {
      // Members are named "m" and their index, so dropping the first character of "m2" gives 2.
      cluster->Kill(std::stoul(m.Name.substr(1)));
    }
  }
  auto r = c->Get(Timeout(20s), "/k");
  ASSERT_OK(r);
  // Two of three members are still a majority, so writes can be committed.
  ASSERT_OK(c->Put(Timeout(20s), PutOf("/k", "2")));
  auto st2 = c->Status(Timeout(5s));
  ASSERT_OK(st2);
  EXPECT_NE(st2->Header.MemberID, st->Header.MemberID);
}

TEST(EtcdTLS, MutualTLSIsRequired) {
  auto cluster = StartCluster({.TLS = true});
  ASSERT_TRUE(cluster);
  auto good = NewClient(cluster->ClientConfig(0));
  ASSERT_OK(good->Put(Timeout(10s), PutOf("/k", "v")));

  Config noCert = cluster->ClientConfig(0);
  noCert.TLS->Cert.clear();
  noCert.TLS->Key.clear();
  noCert.RequestTimeout = 1s;
  Config otherCA = cluster->ClientConfig(0);
  otherCA.TLS->CA.clear();  // the system's roots do not know the test CA
  otherCA.RequestTimeout = 1s;
  // Copied from otherCA and still without the test CA, it differs in skipping verification and in
  // its timeout. Its success shows that the client certificate was fine and that the unknown CA
  // was what failed the case before.
  Config skip = otherCA;
  skip.TLS->InsecureSkipVerify = true;
  skip.RequestTimeout = 10s;
  struct Case {
    const char* name;
    Config cfg;
    bool ok;
  };
  Case cases[] = {{"no client certificate", noCert, false},
                  {"unknown server CA", otherCA, false},
                  {"server not verified", skip, true}};
  for (const auto& k : cases) {
    auto c = NewClient(k.cfg);
    auto r = c->Get(base::Background(), "/k");
    EXPECT_EQ(r.has_value(), k.ok) << k.name << ": " << (r ? "" : r.error().Message());
  }
}

TEST(EtcdWatch, DeliversChangesInOrderAndResumesAcrossARestart) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto ctx = Timeout(60s);
  // Written before the watch starts, so it isn't delivered as an event, but it supplies the
  // previous value "0" of the first one.
  ASSERT_OK(c->Put(ctx, PutOf("/w/a", "0")));
  WatchRequest req;
  req.Key = "/w/";
  req.RangeEnd = PrefixEnd("/w/");
  req.PrevKV = true;
  auto w = c->Watch(ctx, req);
  ASSERT_OK(w);

  std::vector<Event> seen;
  // The target is a running total over the whole test, not a count of new events. One response may
  // carry several events and overshoot it, so callers assert the exact size afterwards.
  auto collect = [&](size_t want) {
    while (seen.size() < want) {
      auto r = (*w)->Next(Timeout(20s));
      ASSERT_OK(r);
      seen.insert(seen.end(), r->Events.begin(), r->Events.end());
    }
  };
  ASSERT_OK(c->Put(ctx, PutOf("/w/a", "1")));
  // Lies outside the watched range. If it came through, the second event would not be the delete.
  ASSERT_OK(c->Put(ctx, PutOf("/other", "x")));
  ASSERT_OK(c->DeleteRange(ctx, DeleteRangeRequest{.Key = "/w/a"}));
  collect(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Type, EventType::kPut);
  EXPECT_EQ(seen[0].Kv.Value, "1");
  ASSERT_TRUE(seen[0].PrevKV);
  EXPECT_EQ(seen[0].PrevKV->Value, "0");
  EXPECT_EQ(seen[1].Type, EventType::kDelete);
  ASSERT_TRUE(seen[1].PrevKV);
  EXPECT_EQ(seen[1].PrevKV->Value, "1");

  // Changes written while the member was down and after it came back all arrive, once each.
  cluster->Kill(0);
  ASSERT_OK(cluster->Restart(0));
  for (int i = 0; i < 5; i++) {
    ASSERT_OK(c->Put(ctx, PutOf(base::Sprintf("/w/%d", i), "v")));
  }
  // The two events from before the restart and the five puts after it.
  collect(7);
  ASSERT_EQ(seen.size(), 7u);
  // Strictly rising revisions rule out both a repeated event and a swapped pair after the watch
  // resumes.
  for (size_t i = 1; i < seen.size(); i++) {
    EXPECT_LT(seen[i - 1].Kv.ModRevision, seen[i].Kv.ModRevision);
  }
  EXPECT_EQ(seen[6].Kv.Key, "/w/4");

  (*w)->Cancel();
  auto after = (*w)->Next(Timeout(1s));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(&base::kClosed)) << after.error().Message();
}

TEST(EtcdWatch, FromACompactedRevisionEndsWithCompacted) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto ctx = Timeout(20s);
  auto first = c->Put(ctx, PutOf("/w", "1"));
  ASSERT_OK(first);
  auto second = c->Put(ctx, PutOf("/w", "2"));
  ASSERT_OK(second);
  ASSERT_OK(c->Compact(ctx, second->Header.Revision));
  // Opening the watch succeeds even though its start is already compacted; the error arrives with
  // the first Next. CompactRevision then tells where the history still begins.
  auto w = c->Watch(ctx, WatchRequest{.Key = "/w", .StartRevision = first->Header.Revision});
  ASSERT_OK(w);
  auto r = (*w)->Next(Timeout(10s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(&kCompacted)) << r.error().Message();
  EXPECT_EQ((*w)->CompactRevision(), second->Header.Revision);
}

TEST(EtcdLease, KeeperRenewsAndSaysWhenTheLeaseIsGone) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto ctx = Timeout(30s);
  auto lease = c->LeaseGrant(ctx, 2);
  ASSERT_OK(lease);
  EXPECT_EQ(lease->TTL, 2);
  PutRequest p = PutOf("/leased", "v");
  p.Lease = lease->ID;
  ASSERT_OK(c->Put(ctx, p));
  // Renewing every 500 ms leaves room for several attempts within the 2 s TTL.
  auto keeper = c->KeepAlive(ctx, lease->ID, 500ms);
  ASSERT_OK(keeper);

  // Well past the TTL the key is still there.
  std::this_thread::sleep_for(3s);
  auto ttl = c->LeaseTimeToLive(ctx, lease->ID, true);
  ASSERT_OK(ttl);
  EXPECT_GT(ttl->TTL, 0);
  EXPECT_EQ(ttl->GrantedTTL, 2);
  EXPECT_EQ(ttl->Keys, std::vector<std::string>{"/leased"});
  EXPECT_FALSE((*keeper)->Lost().TryRecv().has_value());
  EXPECT_FALSE((*keeper)->Err());

  // Revoked: the next renewal learns it, and Lost is closed.
  ASSERT_OK(c->LeaseRevoke(ctx, lease->ID));
  auto lost = (*keeper)->Lost().RecvFor(5s);
  EXPECT_FALSE(lost.has_value());
  // An empty result from RecvFor could also mean that the 5 s ran out, so the closed state is
  // checked as well.
  EXPECT_TRUE((*keeper)->Lost().Closed());
  ASSERT_TRUE((*keeper)->Err());
  EXPECT_TRUE((*keeper)->Err()->Is(&kLeaseNotFound));
  auto gone = c->Get(ctx, "/leased");
  ASSERT_OK(gone);
  EXPECT_TRUE(gone->Kvs.empty());
  // Renewing a lease that is gone isn't an error at this level: the call succeeds and reports a
  // TTL of zero or less.
  auto once = c->LeaseKeepAliveOnce(ctx, lease->ID);
  ASSERT_OK(once);
  EXPECT_LE(once->TTL, 0);
}

TEST(EtcdLease, KeeperLosesTheLeaseWhenRenewalsStopReachingTheServer) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto lease = c->LeaseGrant(Timeout(5s), 2);
  ASSERT_OK(lease);
  auto keeper = c->KeepAlive(Timeout(5s), lease->ID, 500ms);
  ASSERT_OK(keeper);
  auto stopped = Clock::now();
  cluster->Pause(0);
  // Lost fires by the client's own clock, no later than the TTL after the last renewal.
  auto lost = (*keeper)->Lost().RecvFor(5s);
  // Taken before the member resumes, so that the time to resume it isn't counted.
  auto waited = Clock::now() - stopped;
  cluster->Resume(0);
  EXPECT_FALSE(lost.has_value());
  EXPECT_TRUE((*keeper)->Lost().Closed());
  // The last renewal was before the pause, so 2 s of TTL is the most that can remain; the other
  // 500 ms are slack for scheduling.
  EXPECT_LE(waited, 2500ms);
}

TEST(EtcdCluster, MembersStatusAndLearners) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto ctx = Timeout(20s);
  auto st = c->Status(ctx);
  ASSERT_OK(st);
  EXPECT_EQ(st->Leader, st->Header.MemberID);
  EXPECT_FALSE(st->IsLearner);
  EXPECT_TRUE(st->Version.starts_with("3.4")) << st->Version;

  auto list = c->MemberList(ctx);
  ASSERT_OK(list);
  ASSERT_EQ(list->Members.size(), 1u);
  EXPECT_EQ(list->Members[0].Name, "m0");
  EXPECT_EQ(list->Members[0].ClientURLs, std::vector<std::string>{cluster->ClientURL(0)});

  // A learner that never starts cannot be promoted: it is not in sync.
  int port = test::etcd::FreePorts(1).at(0);
  // The last argument adds the member as a learner. Nothing is started at the address, so it never
  // catches up with the log.
  auto added = c->MemberAdd(ctx, {base::Sprintf("http://127.0.0.1:%d", port)}, true);
  ASSERT_OK(added);
  EXPECT_TRUE(added->Added.IsLearner);
  EXPECT_EQ(added->Members.size(), 2u);
  auto promoted = c->MemberPromote(ctx, added->Added.ID);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(promoted.error().Is(&kLearnerNotReady)) << promoted.error().Message();
  auto removed = c->MemberRemove(ctx, added->Added.ID);
  ASSERT_OK(removed);
  EXPECT_EQ(removed->Members.size(), 1u);
}

TEST(EtcdCluster, MoveLeaderHandsLeadershipOver) {
  auto cluster = StartCluster({.Members = 3});
  ASSERT_TRUE(cluster);
  auto any = NewClient(cluster->ClientConfig());
  auto ctx = Timeout(20s);
  auto st = any->Status(ctx);
  ASSERT_OK(st);
  auto list = any->MemberList(ctx);
  ASSERT_OK(list);
  // MoveLeader must reach the leader member itself.
  std::shared_ptr<Client> leader;
  uint64_t target = 0;
  for (const auto& m : list->Members) {
    if (m.ID == st->Leader) {
      // Built with the leader's own URLs alone, so that the client can't turn to another member.
      Config cfg;
      cfg.Endpoints = m.ClientURLs;
      leader = NewClient(cfg);
    } else {
      // Either follower will do; the last one in the list is kept.
      target = m.ID;
    }
  }
  ASSERT_TRUE(leader);
  ASSERT_OK(leader->MoveLeader(ctx, target));
  auto after = leader->Status(ctx);
  ASSERT_OK(after);
  EXPECT_EQ(after->Leader, target);
}

TEST(EtcdElection, CampaignObserveProclaimResign) {
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  auto c = NewClient(cluster->ClientConfig(0));
  auto ctx = Timeout(30s);
  // An election without a leader is a successful call with an empty optional inside, not an error.
  auto none = c->Leader(ctx, "/e");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto l1 = c->LeaseGrant(ctx, 10);
  auto l2 = c->LeaseGrant(ctx, 10);
  ASSERT_OK(l1);
  ASSERT_OK(l2);
  auto k1 = c->Campaign(ctx, "/e", l1->ID, "one");
  ASSERT_OK(k1);
  auto obs = c->Observe(ctx, "/e");
  ASSERT_OK(obs);
  // The observer was opened after "one" had won, yet its first result is the current leader rather
  // than the next change.
  auto seen = (*obs)->Next(Timeout(5s));
  ASSERT_OK(seen);
  EXPECT_EQ(seen->Value, "one");

  // The second candidate waits while the first holds the election.
  std::optional<base::Result<LeaderKey>> k2;
  std::thread second([&] { k2 = c->Campaign(ctx, "/e", l2->ID, "two"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(k2.has_value());

  ASSERT_OK(c->Proclaim(ctx, *k1, "one again"));
  seen = (*obs)->Next(Timeout(5s));
  ASSERT_OK(seen);
  EXPECT_EQ(seen->Value, "one again");

  ASSERT_OK(c->Resign(ctx, *k1));
  // Resigning lets the waiting campaign win. The join makes sure that k2 is written before it is
  // read below.
  second.join();
  ASSERT_TRUE(k2.has_value());
  ASSERT_OK(*k2);
  seen = (*obs)->Next(Timeout(5s));
  ASSERT_OK(seen);
  EXPECT_EQ(seen->Value, "two");
  auto now = c->Leader(ctx, "/e");
  ASSERT_OK(now);
  ASSERT_TRUE(now->has_value());
  EXPECT_EQ((*now)->Value, "two");
  EXPECT_EQ((*now)->Lease, l2->ID);
}

TEST(EtcdAuth, UserAndPassword) {
  if (access("/usr/bin/etcdctl", X_OK) != 0) {
    FAIL() << "/usr/bin/etcdctl is missing: install the Debian package etcd-client";
  }
  auto cluster = StartCluster();
  ASSERT_TRUE(cluster);
  std::string ep = "--endpoints=" + cluster->ClientURL(0);
  // The order matters: etcd needs a root user with the root role before authentication can be
  // enabled, and after that these commands, which pass no password, would be refused.
  for (std::string cmd : {"user add root:rootpw", "user grant-role root root", "auth enable"}) {
    std::string line = "ETCDCTL_API=3 /usr/bin/etcdctl " + ep + " " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(system(line.c_str()), 0) << cmd;
  }
  Config anon = cluster->ClientConfig(0);
  auto a = NewClient(anon);
  auto r = a->Get(Timeout(5s), "/k");
  EXPECT_FALSE(r);
  Config bad = anon;
  bad.Username = "root";
  bad.Password = "wrong";
  auto b = NewClient(bad);
  r = b->Get(Timeout(5s), "/k");
  EXPECT_FALSE(r);
  Config good = anon;
  good.Username = "root";
  good.Password = "rootpw";
  auto g = NewClient(good);
  ASSERT_OK(g->Put(Timeout(5s), PutOf("/k", "v")));
  // Opened before the next put, so the event it delivers is that put. This covers the watch stream
  // with credentials, beside the plain calls.
  auto w = g->Watch(Timeout(5s), WatchRequest{.Key = "/k"});
  ASSERT_OK(w);
  ASSERT_OK(g->Put(Timeout(5s), PutOf("/k", "w")));
  auto ev = (*w)->Next(Timeout(5s));
  ASSERT_OK(ev);
  EXPECT_EQ(ev->Events.at(0).Kv.Value, "w");
}

}  // namespace
}  // namespace clients::etcd
