/*
 * Serves secrets from a map in memory over TLS. One acceptor thread gives each accepted connection
 * a thread of its own, which does the handshake and then answers requests in a loop until the
 * client or the destructor ends it. These threads and the FakeKube share one State, whose mutex
 * covers the map, the request log and the set of open descriptors. Shutdown depends on its order:
 * flag, acceptor, then connections.
 */
#include "test/fakekube/fake_kube.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/base/encoding.h"
#include "test/tlsfixture/tls_fixture.h"

namespace test::fakekube {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

struct Reply {
  int status = 200;
  std::string body;
};

Reply status(int code, const std::string& reason, const std::string& message) {
  return {code, json{{"kind", "Status"},
                     {"apiVersion", "v1"},
                     {"status", "Failure"},
                     {"message", message},
                     {"reason", reason},
                     {"code", code}}
                    .dump()};
}

}  // namespace

struct FakeKube::State {
  std::string token;
  tlsfixture::PEM ca;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  // namespace -> name -> the stored object (its JSON, data in base64).
  std::map<std::string, std::map<std::string, json>> secrets;
  std::vector<std::string> requests;
  // Descriptors of the connections still being served, kept so that the destructor can wake
  // threads blocked in a read.
  std::set<int> fds;
  std::vector<std::thread> threads;  // one per connection, added by the acceptor
  bool stopping = false;
  std::thread acceptorThread;
  int version = 0;

  // Serves one request; the path is "/api/v1/namespaces/<ns>/secrets[/<name>]".
  Reply Handle(const std::string& method, const std::string& path, const std::string& auth,
               const std::string& body) {
    // Checked before the path, so a wrong token gets 401 even for an unknown resource.
    if (auth != "Bearer " + token) {
      return status(401, "Unauthorized", "Unauthorized");
    }
    const std::string prefix = "/api/v1/namespaces/";
    if (!path.starts_with(prefix)) {
      return status(404, "NotFound", "the server could not find the requested resource");
    }
    std::string rest = path.substr(prefix.size());
    // For "/api/v1/namespaces/a/secrets/x" rest is "a/secrets/x" and slash is 1, so ns becomes
    // "a", rest "/secrets/x" and name "x". Without a slash rest becomes empty and ends in the 404
    // below.
    auto slash = rest.find('/');
    std::string ns = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    std::string name;
    if (rest.starts_with("/secrets/")) {
      name = rest.substr(9);
    } else if (rest != "/secrets") {
      return status(404, "NotFound", "the server could not find the requested resource");
    }
    // Creates an empty entry for a namespace first seen here, even on a GET; Secrets returns an
    // empty map either way.
    auto& stored = secrets[ns];
    if (method == "POST" && name.empty()) {
      // With exceptions off, bad JSON yields a discarded value, which is not an object and so gets
      // the 400.
      json obj = json::parse(body, nullptr, false);
      if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].contains("name")) {
        return status(400, "BadRequest", "the secret has no name");
      }
      name = obj["metadata"]["name"].get<std::string>();
      if (stored.contains(name)) {
        return status(409, "AlreadyExists", "secrets \"" + name + "\" already exists");
      }
      obj["metadata"]["namespace"] = ns;
      // The counter is shared by all namespaces and never goes back: the first secret gets "uid-1"
      // and version "1", and one deleted and created again gets a new uid.
      obj["metadata"]["uid"] = "uid-" + std::to_string(++version);
      obj["metadata"]["resourceVersion"] = std::to_string(version);
      stored[name] = obj;
      return {201, obj.dump()};
    }
    auto it = stored.find(name);
    // A GET without a name ends here too: listing is not served.
    if (name.empty() || (method != "GET" && method != "DELETE")) {
      return status(405, "MethodNotAllowed", "method not allowed");
    }
    if (it == stored.end()) {
      return status(404, "NotFound", "secrets \"" + name + "\" not found");
    }
    if (method == "GET") {
      return {200, it->second.dump()};
    }
    stored.erase(it);
    return {200, json{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Success"}}.dump()};
  }

  void Connection(asio::ssl::stream<tcp::socket>& s) {
    // Outlives the loop's turns because a read may already take in bytes of the next request,
    // which the next turn needs.
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(s, buf, req, ec);
      // Also the way out when the client closes or the destructor shuts the socket down.
      if (ec) {
        return;
      }
      std::string target(req.target());
      // Without a '?' find gives npos and substr keeps the whole target. Routing ignores the
      // query, while the log keeps it.
      std::string path = target.substr(0, target.find('?'));
      Reply r;
      {
        // Handle takes no lock itself and relies on this one. The block ends before the write, so
        // a slow client does not hold up the others.
        std::lock_guard lock(mu);
        requests.push_back(std::string(req.method_string()) + " " + target);
        r = Handle(std::string(req.method_string()), path,
                   std::string(req[bhttp::field::authorization]), req.body());
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = std::move(r.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must come after the body is filled in.
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec || !req.keep_alive()) {
        return;
      }
    }
  }
};

FakeKube::FakeKube(std::string token) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.token = std::move(token);
  st.ca = tlsfixture::MakeCertificate({.CommonName = "fake kube CA", .CA = true});
  auto server = tlsfixture::MakeCertificate({.CommonName = "fake kube",
                                             .DNSNames = {"localhost"},
                                             .IPAddresses = {"127.0.0.1"},
                                             .Issuer = &st.ca});
  st.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  st.tls->use_certificate_chain(asio::buffer(server.Cert));
  st.tls->use_private_key(asio::buffer(server.Key), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, read back below. The acceptor listens from here on,
  // so clients can connect before its thread runs.
  st.acceptor =
      std::make_unique<tcp::acceptor>(st.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  st.port = st.acceptor->local_endpoint().port();
  st.acceptorThread = std::thread([s = state_] {
    for (;;) {
      boost::system::error_code ec;
      auto sock = s->acceptor->accept(ec);
      std::lock_guard lock(s->mu);
      // Tested before ec: the destructor's shutdown makes accept fail, and that failure must end
      // the loop, not be retried.
      if (s->stopping) {
        return;
      }
      if (ec) {
        continue;
      }
      // Read before the socket is moved into the thread's lambda.
      int fd = sock.native_handle();
      s->fds.insert(fd);
      s->threads.emplace_back([s, fd, sock = std::move(sock)]() mutable {
        asio::ssl::stream<tcp::socket> stream(std::move(sock), *s->tls);
        boost::system::error_code hec;
        stream.handshake(asio::ssl::stream_base::server, hec);
        if (!hec) {
          s->Connection(stream);
        }
        // Declared after the stream, so the lock is released first and the socket closes last. The
        // descriptor has then left the set before its number can be reused, and the destructor
        // cannot shut down an unrelated one.
        std::lock_guard lock(s->mu);
        s->fds.erase(fd);
      });
    }
  });
}

FakeKube::~FakeKube() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
  }
  ::shutdown(st.acceptor->native_handle(), SHUT_RDWR);
  // Once the acceptor has seen `stopping`, no connection is added.
  st.acceptorThread.join();
  {
    std::lock_guard lock(st.mu);
    for (int fd : st.fds) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Joined without the mutex, since a connection's thread needs it to remove its descriptor before
  // it ends; holding it here would deadlock.
  for (auto& t : st.threads) {
    t.join();
  }
}

std::string FakeKube::URL() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

const std::string& FakeKube::CA() const { return state_->ca.Cert; }

std::map<std::string, std::map<std::string, std::string>> FakeKube::Secrets(
    const std::string& ns) const {
  std::lock_guard lock(state_->mu);
  std::map<std::string, std::map<std::string, std::string>> out;
  auto it = state_->secrets.find(ns);
  if (it == state_->secrets.end()) {
    return out;
  }
  for (const auto& [name, obj] : it->second) {
    // Makes the entry first, so a secret without data still appears, with no values.
    auto& entries = out[name];
    if (obj.contains("data") && obj["data"].is_object()) {
      for (const auto& [key, value] : obj["data"].items()) {
        // A value that does not decode reads as empty text instead of failing the call.
        entries[key] =
            base::base64::StdEncoding.DecodeString(value.get<std::string>()).value_or("");
      }
    }
  }
  return out;
}

std::vector<std::string> FakeKube::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace test::fakekube
