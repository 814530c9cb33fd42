/*
 * Runs a small HTTP/1.1 server on loopback TCP, with or without TLS, or on a unix socket, and
 * answers from routes parsed out of a JSON fixture. Start finishes the setup and then launches one
 * accepting thread, which gives each connection a thread of its own running Serve. Serve logs a
 * request, takes the first matching route, and then answers at once, holds a chunked stream or
 * holds a long poll. The class's methods and the /_fake/ requests change the same State under one
 * mutex and wake held threads through one condition variable. Stop ends and joins these threads;
 * the destructor calls it.
 */
#include "test/fakeapi/fake_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/base/net.h"

namespace test::fakeapi {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One fixture entry: the conditions a request must meet, then what to answer. Conditions left
// empty match anything, except path, which is compared exactly. A set stream takes precedence over
// a set index, and with neither the answer is immediate.
struct Route {
  std::string method;
  std::string path;
  // Compared with the first value of a parameter only, so {"a": "1"} also matches "?a=1&a=2".
  std::map<std::string, std::string> query;
  // Parameters given several times: every value, in order.
  std::map<std::string, std::vector<std::string>> queryLists;
  std::map<std::string, std::string> headers;
  std::string bodyContains;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  json body;  // null: empty
  // A held stream of this name, when set.
  std::string stream;
  // A long poll on this index, when set: the request's `indexParam` equal to the current
  // value holds the answer until the index moves or `waitParam` passes.
  std::string index;
  std::string indexParam = "index";
  std::string indexHeader;
  std::string waitParam = "wait";
};

// One open held stream.
struct StreamConn {
  // Data pushed but not yet written. State::mu guards both fields, since the pushing thread and
  // the connection's thread share them.
  std::deque<std::string> queue;
  // Once set, PushData passes this stream over, but what is already queued is still written before
  // the last chunk.
  bool closed = false;
};

// Decodes a form-encoded query piece: "a%2Fb+c" becomes "a/b c", as 2 * 16 + 15 is 47, the code of
// '/'. A '%' without two hex digits after it is kept as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && base::hex::DigitValue(s[i + 1]) >= 0 &&
               base::hex::DigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::hex::DigitValue(s[i + 1]) * 16 +
                                      base::hex::DigitValue(s[i + 2])));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Every value of each parameter, in order.
std::map<std::string, std::vector<std::string>> ParseQueryLists(std::string_view q) {
  // Splitting on '&' and '=' comes before decoding, so an encoded separator stays data: "a%3Db=c"
  // gives the key "a=b". For "x=1&&x=2&y" the result is x: ["1", "2"] and y: [""].
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) {
      continue;
    }
    size_t eq = part.find('=');
    out[Unescape(part.substr(0, eq))].push_back(
        eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
  }
  return out;
}

// The first value of each parameter.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  for (auto& [key, values] : ParseQueryLists(q)) {
    // front() is valid because ParseQueryLists creates a key only together with a value.
    out.emplace(key, std::move(values.front()));
  }
  return out;
}

// "5s", "250ms", "1m", "2h"; a bare number is seconds. Negative: not understood.
Clock::duration ParseWait(std::string_view s) {
  size_t i = 0;
  long long n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + (s[i++] - '0');
  }
  std::string_view unit = s.substr(i);
  if (unit == "ms") {
    return std::chrono::milliseconds(n);
  }
  if (unit == "m") {
    return std::chrono::minutes(n);
  }
  if (unit == "h") {
    return std::chrono::hours(n);
  }
  // Takes both "5s" and a bare "5". Text with no leading digit leaves n at 0, which means no
  // waiting.
  return std::chrono::seconds(n);
}

// A string body is sent as its raw text, without JSON quotes; other values are sent as compact
// JSON, whose object keys come out sorted.
std::string BodyText(const json& body) {
  if (body.is_null()) {
    return "";
  }
  if (body.is_string()) {
    return body.get<std::string>();
  }
  return body.dump();
}

base::Result<std::vector<Route>> ParseFixture(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into an error.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("routes") ||
      !doc["routes"].is_array()) {
    return base::Error("fixture: want {\"routes\": [...]}");
  }
  std::vector<Route> routes;
  for (const auto& r : doc["routes"]) {
    if (!r.is_object()) {
      return base::Error("fixture: a route is not an object");
    }
    Route route;
    route.method = r.value("method", "");
    route.path = r.value("path", "");
    for (const char* key : {"query", "headers"}) {
      if (r.contains(key)) {
        auto& into = std::string_view(key) == "query" ? route.query : route.headers;
        for (const auto& [k, v] : r[key].items()) {
          // An array under "query" asks for the whole list of values, so it goes to queryLists and
          // not to the single-value map. Non-string values are compared by their JSON text: the
          // number 5 matches "5".
          if (v.is_array() && std::string_view(key) == "query") {
            auto& values = route.queryLists[k];
            for (const auto& one : v) {
              values.push_back(one.is_string() ? one.get<std::string>() : one.dump());
            }
            continue;
          }
          into[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
      }
    }
    route.bodyContains = r.value("bodyContains", "");
    route.status = r.value("status", 200);
    if (r.contains("responseHeaders")) {
      for (const auto& [k, v] : r["responseHeaders"].items()) {
        route.responseHeaders.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    if (r.contains("body")) {
      route.body = r["body"];
    }
    route.stream = r.value("stream", "");
    if (r.contains("longPoll")) {
      // The defaults repeat those of Route, so {"index": "x"} alone polls with the parameters
      // "index" and "wait" and sends no index header.
      const auto& lp = r["longPoll"];
      route.index = lp.value("index", "");
      route.indexParam = lp.value("param", "index");
      route.indexHeader = lp.value("header", "");
      route.waitParam = lp.value("waitParam", "wait");
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

bool IsLoopback(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

// The common name of the client's certificate ("" without one).
json TLSInfo(SSL* ssl) {
  std::string cn;
  // The get1 call hands over a reference that must be freed here, while the subject name still
  // belongs to the certificate. Without a common name, buf stays zeroed and the result is "".
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
    cn = buf;
    X509_free(peer);
  }
  return {{"clientCert", cn}};
}

// Everything the threads share. The routes, the TLS context and the address fields are set before
// the accepting thread starts and are not changed afterwards, so they are read without a lock. The
// containers below the mutex, the log and `stopping` are used under mu. Each thread holds a
// shared_ptr to this object, which keeps it alive while they run.
struct FakeAPI::State {
  std::vector<Route> routes;
  mutable std::mutex mu;
  // One condition serves the held streams, the held polls and the waiting test threads, so changes
  // use notify_all and each waiter tests its own predicate.
  mutable std::condition_variable cv;
  std::map<std::string, std::vector<std::shared_ptr<StreamConn>>, std::less<>> streams;
  // Data pushed while no stream of that name was open. The next stream to open takes the whole
  // queue, so a second one opened after it gets none of it.
  std::map<std::string, std::deque<std::string>, std::less<>> pending;
  std::map<std::string, uint64_t, std::less<>> indexes;
  // Bodies given with a bump. They replace the fixture body in all routes that poll the same
  // index.
  std::map<std::string, std::string, std::less<>> indexBodies;
  std::map<std::string, size_t, std::less<>> heldPolls;
  std::vector<std::string> log;
  std::ofstream logFile;
  bool stopping = false;
  int listenFd = -1;
  bool unix = false;
  std::string addr;
  std::string unixPath;
  std::thread acceptor;
  std::vector<std::thread> conns;
  std::set<int> fds;
  std::unique_ptr<asio::ssl::context> tls;

  // The list and the file are written under one lock, so they keep the same order. The flush lets
  // another process read the line at once. Serve calls this before it answers, so a client that
  // has its answer can already find its request in the log.
  void Record(const json& line) {
    std::string text = line.dump();
    std::lock_guard lock(mu);
    log.push_back(text);
    if (logFile.is_open()) {
      logFile << text << '\n';
      logFile.flush();
    }
  }

  // Call with mu held, because the first use of a name inserts it. Indexes begin at 1, so the
  // first bump of an unused name gives 2.
  uint64_t Index(std::string_view name) {
    auto it = indexes.find(name);
    if (it == indexes.end()) {
      it = indexes.emplace(std::string(name), 1).first;
    }
    return it->second;
  }

  template <class Socket>
  bool Write(Socket& s, std::string_view data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  template <class Socket>
  bool Answer(Socket& s, int status, const std::vector<std::pair<std::string, std::string>>& hdrs,
              const std::string& body, bool jsonBody) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) +
                      "\r\n";
    // A Content-Type from the fixture, in whatever letter case, suppresses the default one. An
    // empty body gets none, but still has a Content-Length of 0, so that the client knows the
    // answer has ended and can reuse the connection.
    bool typed = false;
    for (const auto& [k, v] : hdrs) {
      out += k + ": " + v + "\r\n";
      typed = typed || strcasecmp(k.c_str(), "Content-Type") == 0;
    }
    if (!typed && !body.empty()) {
      out += jsonBody ? "Content-Type: application/json\r\n" : "Content-Type: text/plain\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Write(s, out);
  }

  // Control requests; returns whether the connection may go on.
  template <class Socket>
  bool Control(Socket& s, std::string_view path, const std::map<std::string, std::string>& q,
               const std::string& body) {
    // An absent parameter reads as "", which then serves as the stream or index name.
    auto arg = [&](const char* k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second;
    };
    if (path == "/_fake/push") {
      PushData(arg("stream"), body);
    } else if (path == "/_fake/close") {
      CloseStreams(arg("stream"));
    } else if (path == "/_fake/bump") {
      BumpIndex(arg("index"), body);
    } else if (path == "/_fake/requests") {
      // Each log entry is already JSON text, so joining them with commas makes a valid array; an
      // empty log gives "[]". The lock is dropped before the answer is written, so a slow client
      // doesn't hold up other threads.
      std::string all = "[";
      {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < log.size(); ++i) {
          all += (i ? "," : "") + log[i];
        }
      }
      return Answer(s, 200, {}, all + "]", true);
    } else {
      return Answer(s, 404, {}, "unknown control request", false);
    }
    return Answer(s, 200, {}, "ok", false);
  }

  // Streams of that name that have not been told to close (a closed one may linger a moment
  // after writing its last chunk). Under mu.
  size_t Open(std::string_view name) const {
    auto it = streams.find(name);
    if (it == streams.end()) {
      return 0;
    }
    return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                             [](const auto& sc) { return !sc->closed; }));
  }

  void PushData(std::string_view name, std::string data) {
    std::lock_guard lock(mu);
    // Streams already told to close don't count as open, so data pushed after a close waits for
    // the next stream and isn't lost on the old one. With several open streams, each gets its own
    // copy.
    if (Open(name) == 0) {
      pending[std::string(name)].push_back(std::move(data));
    } else {
      for (auto& sc : streams.find(name)->second) {
        if (!sc->closed) {
          sc->queue.push_back(data);
        }
      }
    }
    cv.notify_all();
  }

  void CloseStreams(std::string_view name) {
    std::lock_guard lock(mu);
    // Affects only streams registered now. A close sent before the stream opens leaves nothing
    // behind, so callers wait for the stream first.
    if (auto it = streams.find(name); it != streams.end()) {
      for (auto& sc : it->second) {
        sc->closed = true;
      }
    }
    cv.notify_all();
  }

  void BumpIndex(std::string_view name, std::string_view body) {
    std::lock_guard lock(mu);
    uint64_t next = Index(name) + 1;
    indexes[std::string(name)] = next;
    // Without a body the one from an earlier bump stays in force, or the fixture's if there was
    // none.
    if (!body.empty()) {
      indexBodies[std::string(name)] = std::string(body);
    }
    cv.notify_all();
  }

  // Sends the headers and the first body, then writes pushed data as chunks until the stream is
  // closed, the server stops or a write fails. The thread waits on the condition and not on the
  // socket, so a client that leaves is noticed when a later write fails; until then the stream
  // counts as open.
  template <class Socket>
  bool Held(Socket& s, const Route& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status))) +
                       "\r\n";
    for (const auto& [k, v] : r.responseHeaders) {
      head += k + ": " + v + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    // The chunk size is in hex: 26 bytes are sent as "1a", a line break, the data and another line
    // break.
    auto chunk = [](std::string_view data) {
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", data.size());
      return std::string(len) + std::string(data) + "\r\n";
    };
    std::string first = BodyText(r.body);
    // Written before the stream is registered, so once WaitForStreams returns, the head has been
    // sent and pushed data can't get ahead of it.
    if (!Write(s, first.empty() ? head : head + chunk(first))) {
      return false;
    }
    auto sc = std::make_shared<StreamConn>();
    {
      // Taking the pending data and registering the stream happen under one lock. A push therefore
      // lands either in pending before this block or in the stream's queue after it, and the order
      // is kept.
      std::lock_guard lock(mu);
      if (auto p = pending.find(r.stream); p != pending.end()) {
        sc->queue = std::move(p->second);
        pending.erase(p);
      }
      streams[r.stream].push_back(sc);
      cv.notify_all();
    }
    bool ok = true;
    while (true) {
      std::deque<std::string> out;
      bool closed = false;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || sc->closed || !sc->queue.empty(); });
        // The queue and the closed flag are taken together, so data pushed before a close is
        // written ahead of the final chunk. The writing itself happens without the lock.
        out.swap(sc->queue);
        closed = sc->closed || stopping;
      }
      for (const auto& d : out) {
        // An empty piece is skipped because its chunk would be "0" and two line breaks, which ends
        // a chunked body.
        if (!d.empty() && !Write(s, chunk(d))) {
          ok = false;
          break;
        }
      }
      if (!ok) {
        break;
      }
      if (closed) {
        ok = Write(s, "0\r\n\r\n");
        break;
      }
    }
    std::lock_guard lock(mu);
    auto& list = streams[r.stream];
    std::erase(list, sc);
    cv.notify_all();
    return ok;
  }

  // Answers at once unless the request names the current index. With the index at 1,
  // "?index=1&wait=5s" is held until a bump makes it 2 or five seconds pass, while "?index=0" or
  // no index returns directly with 1 in the index header. A timeout is answered like a change, but
  // with the index unmoved.
  template <class Socket>
  bool LongPoll(Socket& s, const Route& r, const std::map<std::string, std::string>& q) {
    std::unique_lock lock(mu);
    uint64_t at = Index(r.index);
    auto given = q.find(r.indexParam);
    if (given != q.end() && given->second == std::to_string(at)) {
      // Adding a zero Clock::duration gives `wait` the clock's own type, so that the result of
      // ParseWait can be assigned to it. Five minutes apply when the request sets no wait.
      auto wait = std::chrono::minutes(5) + Clock::duration::zero();
      if (auto w = q.find(r.waitParam); w != q.end()) {
        wait = ParseWait(w->second);
      }
      // Counted and announced under the same lock that the wait then releases, so a test that
      // returns from WaitForHeldPolls and bumps the index is sure to wake this poll.
      ++heldPolls[r.index];
      cv.notify_all();
      cv.wait_until(lock, Clock::now() + wait, [&] { return stopping || Index(r.index) != at; });
      --heldPolls[r.index];
      // Read again after the wait, because several bumps may have passed before this thread got
      // the lock back.
      at = Index(r.index);
    }
    std::string body = BodyText(r.body);
    if (auto b = indexBodies.find(r.index); b != indexBodies.end()) {
      body = b->second;
    }
    // The body and index are copied by now, so the network write needs no lock.
    lock.unlock();
    auto hdrs = r.responseHeaders;
    if (!r.indexHeader.empty()) {
      hdrs.emplace_back(r.indexHeader, std::to_string(at));
    }
    return Answer(s, r.status, hdrs, body, !r.body.is_string());
  }

  // `tlsInfo`: what the log lines tell of the connection's TLS (null without).
  template <class Socket>
  void Serve(Socket& s, const json& tlsInfo = nullptr) {
    // Lives across requests, as a read may take in bytes of the next request, which must be there
    // for the next turn.
    boost::beast::flat_buffer buf;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(s, buf, req, ec);
      if (ec) {
        return;
      }
      std::string target(req.target());
      size_t qm = target.find('?');
      std::string path = target.substr(0, qm);
      std::string_view rawQuery =
          qm == std::string::npos ? std::string_view() : std::string_view(target).substr(qm + 1);
      auto query = ParseQuery(rawQuery);
      auto queryLists = ParseQueryLists(rawQuery);
      bool keep = req.keep_alive();
      // Control requests are handled before logging and matching, so they don't show up among the
      // recorded requests and no route can catch them.
      if (path.starts_with("/_fake/")) {
        if (!Control(s, path, query, req.body()) || !keep) {
          return;
        }
        continue;
      }
      json line = {{"method", std::string(req.method_string())},
                   {"path", path},
                   {"query", json::object()},
                   {"headers", json::object()},
                   {"body", req.body()}};
      if (!tlsInfo.is_null()) {
        line["tls"] = tlsInfo;
      }
      for (const auto& [k, values] : queryLists) {
        // A parameter given once is logged as a string, a repeated one as an array in the order
        // received.
        line["query"][k] = values.size() == 1 ? json(values.front()) : json(values);
      }
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::string value(f.value());
        // Repeated headers are joined into one value: two "X-A" lines with 1 and 2 are logged as
        // "1, 2".
        if (line["headers"].contains(name)) {
          line["headers"][name] = line["headers"][name].get<std::string>() + ", " + value;
        } else {
          line["headers"][name] = value;
        }
      }
      Record(line);
      // The first route that meets all its conditions wins, so in a fixture the specific routes
      // must stand before the general ones. The pointer stays valid because routes doesn't change
      // while serving.
      const Route* match = nullptr;
      for (const auto& r : routes) {
        if (!r.method.empty() && r.method != req.method_string()) {
          continue;
        }
        if (r.path != path) {
          continue;
        }
        bool ok = true;
        for (const auto& [k, v] : r.query) {
          auto it = query.find(k);
          ok = ok && it != query.end() && it->second == v;
        }
        for (const auto& [k, want] : r.queryLists) {
          auto it = queryLists.find(k);
          // The whole list must be equal, in count and order: a route wanting ["a", "b"] doesn't
          // match "a" alone or "b" then "a".
          ok = ok && it != queryLists.end() && it->second == want;
        }
        for (const auto& [k, v] : r.headers) {
          auto it = req.find(k);
          ok = ok && it != req.end() && it->value() == v;
        }
        // An empty bodyContains is found at position 0 of any body, so it matches always.
        ok = ok && req.body().find(r.bodyContains) != std::string::npos;
        if (ok) {
          match = &r;
          break;
        }
      }
      bool go = true;
      if (!match) {
        go = Answer(s, 404, {}, R"({"message":"no route for )" + path + R"("})", true);
      } else if (!match->stream.empty()) {
        Held(s, *match);
        return;  // a held stream ends its connection
      } else if (!match->index.empty()) {
        go = LongPoll(s, *match, query);
      } else {
        go = Answer(s, match->status, match->responseHeaders, BodyText(match->body),
                    !match->body.is_string());
      }
      if (!go || !keep) {
        return;
      }
    }
  }

  void Accept(std::shared_ptr<State> self) {
    while (true) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      // Taken after accept returns, so that Stop can get the mutex while this thread is blocked. A
      // new connection either sees `stopping` and is closed here, or is in fds before Stop goes
      // through them.
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) {
          ::close(fd);
        }
        return;
      }
      if (fd < 0) {
        // An interrupted call, or a client that gave up before being accepted, says nothing about
        // the listening socket, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;
      }
      fds.insert(fd);
      // The TLS handshake runs in the connection's thread, so a slow client doesn't delay the next
      // accept. The io_context is needed only to build the socket: all calls are blocking, and it
      // is never run.
      conns.emplace_back([self, fd] {
        asio::io_context io;
        if (self->unix) {
          asio::local::stream_protocol::socket s(io);
          s.assign(asio::local::stream_protocol(), fd);
          self->Serve(s);
        } else {
          asio::ip::tcp::socket s(io);
          sockaddr_storage ss{};
          socklen_t len = sizeof ss;
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
          // assign needs the protocol of the descriptor, which the local address tells.
          s.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
          if (!self->tls) {
            self->Serve(s);
          } else {
            asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(s), *self->tls);
            boost::system::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            // After a failed handshake no request has been read, so nothing is logged.
            if (!ec) {
              self->Serve(stream, TLSInfo(stream.native_handle()));
            }
          }
        }
        std::lock_guard l(self->mu);
        self->fds.erase(fd);  // the socket object closed it
      });
    }
  }
};

base::Result<std::unique_ptr<FakeAPI>> FakeAPI::Start(std::string_view fixtureJSON, Listen listen) {
  // Parsed first, so a bad fixture is reported before a file or socket is opened.
  auto routes = ParseFixture(fixtureJSON);
  if (!routes) {
    return routes.error();
  }
  std::unique_ptr<FakeAPI> api(new FakeAPI());
  auto st = std::make_shared<State>();
  st->routes = std::move(*routes);
  if (!listen.LogFile.empty()) {
    st->logFile.open(listen.LogFile, std::ios::app);
    if (!st->logFile) {
      return base::Error("cannot open the log " + listen.LogFile);
    }
  }
  if (!listen.TLSCert.empty() && !listen.TLSKey.empty()) {
    try {
      // Loading a certificate or key that can't be parsed throws; the catch below turns it into an
      // error result.
      st->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      st->tls->use_certificate_chain(asio::buffer(listen.TLSCert));
      st->tls->use_private_key(asio::buffer(listen.TLSKey), asio::ssl::context::pem);
      if (!listen.ClientCA.empty()) {
        st->tls->add_certificate_authority(asio::buffer(listen.ClientCA));
        st->tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      }
    } catch (const std::exception& e) {
      return base::Error(std::string("TLS settings: ") + e.what());
    }
  }
  if (!listen.Unix.empty()) {
    sockaddr_un sa{};
    // The path needs room for its closing zero byte, so a length equal to the array size is
    // refused too. The socket file is then unlinked, because bind fails when the path already
    // exists.
    if (listen.Unix.size() >= sizeof sa.sun_path) {
      return base::Error("socket path too long: " + listen.Unix);
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, listen.Unix.c_str(), listen.Unix.size() + 1);
    ::unlink(listen.Unix.c_str());
    st->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (st->listenFd < 0 ||
        ::bind(st->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return base::Error("cannot listen on " + listen.Unix + ": " + std::strerror(errno));
    }
    st->unix = true;
    st->unixPath = listen.Unix;
    st->addr = "unix://" + listen.Unix;
  } else {
    const std::string& hostport = listen.TCP;
    const auto split = base::net::TrySplitHostPort(hostport);
    if (!split) {
      return base::Error("listen address needs host:port: " + hostport);
    }
    const std::string host(split->first);
    // Also vouches for the inet_pton calls below, whose results aren't checked: a host that gets
    // past here has already been parsed.
    if (!IsLoopback(host)) {
      return base::Error("fakeapi listens on loopback addresses only, not " + host);
    }
    const int port = std::atoi(std::string(split->second).c_str());
    bool v6 = host.find(':') != std::string::npos;
    st->listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(st->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(st->listenFd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return base::Error("cannot listen on " + hostport + ": " + std::strerror(errno));
    }
    // With port 0 the kernel picks a free port at bind, so the address is read back to report the
    // real one. IPv6 hosts get their brackets here, as in "[::1]:8080".
    len = sizeof ss;
    ::getsockname(st->listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    int bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    st->addr = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  }
  if (::listen(st->listenFd, 128) != 0) {
    return base::Error(std::string("listen: ") + std::strerror(errno));
  }
  // Last of all, because from here on other threads read the state without a lock. The lambda's
  // copy of st keeps it alive.
  st->acceptor = std::thread([st] { st->Accept(st); });
  api->st_ = std::move(st);
  return api;
}

FakeAPI::~FakeAPI() { Stop(); }

void FakeAPI::Stop() {
  // Null when Start gave up with an error after creating the object, whose destructor still runs.
  if (!st_) {
    return;
  }
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(st_->mu);
    // Makes a second call harmless, such as the destructor's after an explicit Stop. st_ is kept,
    // so the log can still be read afterwards.
    if (st_->stopping) {
      return;
    }
    st_->stopping = true;
    ::shutdown(st_->listenFd, SHUT_RDWR);
    // Wakes threads blocked in a read or write on the socket, while the notify below wakes those
    // waiting on the condition. The descriptors are shut down and not closed, because the
    // connection threads own them.
    for (int fd : st_->fds) {
      ::shutdown(fd, SHUT_RDWR);
    }
    st_->cv.notify_all();
  }
  // The accepting thread is the only one that adds to conns, so the list is complete once it has
  // ended.
  st_->acceptor.join();
  {
    std::lock_guard lock(st_->mu);
    conns.swap(st_->conns);
  }
  // Joined without the lock, since each connection thread takes mu at its end and would otherwise
  // deadlock with this one.
  for (auto& t : conns) {
    t.join();
  }
  ::close(st_->listenFd);
  if (st_->unix) {
    ::unlink(st_->unixPath.c_str());
  }
}

std::string FakeAPI::Addr() const { return st_->addr; }

std::string FakeAPI::URL() const {
  return st_->unix ? st_->addr : (st_->tls ? "https://" : "http://") + st_->addr;
}

std::vector<std::string> FakeAPI::Requests() const {
  std::lock_guard lock(st_->mu);
  return st_->log;
}

void FakeAPI::Push(std::string_view stream, std::string data) {
  st_->PushData(stream, std::move(data));
}

void FakeAPI::CloseStream(std::string_view stream) { st_->CloseStreams(stream); }

void FakeAPI::Bump(std::string_view index, std::string_view body) { st_->BumpIndex(index, body); }

size_t FakeAPI::OpenStreams(std::string_view stream) const {
  std::lock_guard lock(st_->mu);
  return st_->Open(stream);
}

void FakeAPI::WaitForStreams(std::string_view stream, size_t n) const {
  std::unique_lock lock(st_->mu);
  // There is no time limit: this blocks until enough streams are registered at the same moment.
  // Held notifies after adding its stream.
  st_->cv.wait(lock, [&] { return st_->Open(stream) >= n; });
}

void FakeAPI::WaitForHeldPolls(std::string_view index, size_t n) const {
  std::unique_lock lock(st_->mu);
  // Satisfied by n or more polls. A name that was never polled counts as 0.
  st_->cv.wait(lock, [&] {
    auto it = st_->heldPolls.find(index);
    return (it == st_->heldPolls.end() ? 0 : it->second) >= n;
  });
}

}  // namespace test::fakeapi
