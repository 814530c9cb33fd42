/*
 * Performs one DNS exchange over UDP: the server address is parsed, the query gets a random
 * identifier, is packed and if asked signed, and is sent from a connected socket. Replies are then
 * read until one answers the query or a single deadline passes. Failures come back as error
 * values, with network ones built by NetError. The blocking Exchange drives the same coroutine on
 * an event loop of its own.
 */
#include "platform/clients/dns/client.h"

#include <sys/random.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <random>

#include "platform/base/fmt.h"
#include "platform/base/net.h"

namespace clients::dns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Asks the kernel first; if that does not yield both bytes, a generator kept per thread and seeded
// from std::random_device takes over.
uint16_t RandomId() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof(id), 0) == sizeof(id)) {
    return id;
  }
  thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<uint16_t>(rng());
}

// Takes only a literal IP address, since make_address does no name lookup: "host.test:53" is an
// error, and the coroutine never waits on a resolver.
base::Result<udp::endpoint> ParseServer(std::string_view server) {
  const auto hp = base::net::TrySplitHostPort(server);
  if (!hp) {
    return base::Errorf("dns: bad server address %q", server);
  }
  const auto [host, port] = *hp;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return base::Errorf("dns: bad server address %q", server);
  }
  // Parsed into a wider type so that 99999 is seen as out of range instead of wrapping, and the
  // end pointer is compared so that "53x" fails.
  unsigned p = 0;
  const auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (perr != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
    return base::Errorf("dns: bad server port in %q", server);
  }
  return udp::endpoint(addr, static_cast<uint16_t>(p));
}

// Gives texts such as "read udp local->peer: i/o timeout". The local part is left out when the
// socket has no endpoint to report, as when opening it failed.
base::Error NetError(std::string_view op, const udp::socket& s, const udp::endpoint& peer,
                     std::string_view what, bool timeout = false) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  std::string localText;
  if (!ec) {
    localText = base::net::JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  }
  const std::string peerText =
      base::net::JoinHostPort(peer.address().to_string(), std::to_string(peer.port()));
  base::Error e(localText.empty()
                    ? base::Sprintf("%s udp %s: %s", op, peerText, what)
                    : base::Sprintf("%s udp %s->%s: %s", op, localText, peerText, what),
                &base::kNetwork);
  e.WithTimeout(timeout);
  return e;
}

// TSIG signing times are seconds since the Unix epoch, so this reads the wall clock, while the
// receive deadline uses the steady one.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The counts are compared before the loop, which indexes both lists with one index. Names match
// regardless of letter case and a final dot, so "A.Test." answers "a.test".
bool Answers(const Message& reply, const Message& query) {
  if (!reply.Response || reply.Id != query.Id || reply.Questions.size() != query.Questions.size()) {
    return false;
  }
  for (size_t i = 0; i < query.Questions.size(); i++) {
    const auto& q = query.Questions[i];
    const auto& r = reply.Questions[i];
    if (r.Type != q.Type || r.Class != q.Class || !EqualNames(r.Name, q.Name)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The parameters are taken by value because the coroutine's frame must own them across its
// suspensions.
Task<base::Result<Message>> Client::ExchangeAsync(Message query, std::string server,
                                                  std::optional<TSIGKey> key) const {
  auto peer = ParseServer(server);
  if (!peer) {
    co_return peer.error();
  }
  // Set before packing, since Pack writes it into the bytes that are signed and sent; Answers
  // compares it with each reply later.
  query.Id = RandomId();
  auto wire = Pack(query);
  if (!wire) {
    co_return wire.error();
  }
  std::string requestMAC;
  if (key) {
    // The request's MAC is kept because the answer's signature is computed over it as well.
    wire = SignTSIG(*wire, *key, UnixNow(), {}, &requestMAC);
    if (!wire) {
      co_return wire.error();
    }
  }
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(peer->protocol(), ec);
  // A connected socket receives datagrams from the server's address and port only; port 0
  // gives a random source port.
  if (!ec) {
    socket.connect(*peer, ec);
  }
  if (ec) {
    co_return NetError("dial", socket, *peer, ec.message());
  }
  // With as_tuple a failure arrives as an error code in the result, not as an exception.
  auto [sendErr, sent] =
      co_await socket.async_send(asio::buffer(*wire), asio::as_tuple(asio::use_awaitable));
  if (sendErr) {
    co_return NetError("write", socket, *peer, sendErr.message());
  }
  asio::steady_timer deadline(executor);
  // Set once, outside the loop, so datagrams that are passed over cannot prolong the wait.
  deadline.expires_after(timeout_);
  // Large enough for any UDP payload, so a datagram is never cut on receipt.
  std::vector<uint8_t> buf(65535);
  std::optional<base::Error> badSignature;
  for (;;) {
    // The first operation to complete cancels the other; index 1 means the timer won. A failed
    // receive also counts as complete, because as_tuple makes it a value.
    auto result =
        co_await (socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) {
      // A reply that matched but did not verify explains the failure better than a plain time-out.
      if (badSignature) {
        co_return *badSignature;
      }
      co_return NetError("read", socket, *peer, "i/o timeout", true);
    }
    auto [recvErr, n] = std::get<0>(result);
    if (recvErr) {
      co_return NetError("read", socket, *peer, recvErr.message());
    }
    const std::span<const uint8_t> got(buf.data(), n);
    auto reply = Unpack(got);
    if (reply && Answers(*reply, query)) {
      if (key) {
        if (auto st = VerifyTSIG(got, *key, requestMAC, UnixNow()); !st) {
          // A server that refuses the key says so without a valid signature: its code and the
          // TSIG error tell why.
          if (reply->Rcode != RcodeSuccess) {
            co_return base::Errorf("dns: %s from %s: %s", RcodeText(reply->Rcode), server,
                                   st.error().Message());
          }
          // A success that does not verify may be forged: the real answer may still come.
          badSignature = st.error();
          continue;
        }
        // The TSIG record is the last of the additional section and has served its purpose, so the
        // caller gets the message without it.
        reply->Additional.pop_back();
      }
      co_return std::move(*reply);
    }
  }
}

base::Result<Message> Client::Exchange(Message query, std::string server,
                                       std::optional<TSIGKey> key) const {
  asio::io_context ctx;
  auto result = asio::co_spawn(
      ctx, ExchangeAsync(std::move(query), std::move(server), std::move(key)), asio::use_future);
  // Runs until the coroutine has ended, so it must come before get(), which would otherwise wait
  // for a result nobody produces.
  ctx.run();
  return result.get();
}

}  // namespace clients::dns
