// Test support for HTTP code: an io_context on its own thread to run coroutines on, scripted
// backend servers on loopback port 0 (raw bytes or parsed requests), a test certificate made
// on the fly, Debian's nginx started with its own configuration, a tiny forward proxy with
// CONNECT, and websocket echo peers. Used by the platform/http tests and the forwarder's.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/request.h"
#include "platform/http/core/stream.h"
#include "test/peerprocess/peer_process.h"

namespace boost::asio {
class io_context;
}

namespace httptest {

template <class T>
using Task = http::Task<T>;

// An io_context run by one thread until destruction.
class IOThread {
 public:
  IOThread();
  ~IOThread();
  IOThread(const IOThread&) = delete;
  IOThread& operator=(const IOThread&) = delete;
  boost::asio::io_context& Context() { return *io_; }

  // Runs `task` on the thread and waits for its result.
  template <class T>
  T Run(Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    Spawn([&p, t = std::move(task)]() mutable -> Task<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value();
      } else {
        p.set_value(co_await std::move(t));
      }
    });
    return f.get();
  }
  // Starts `fn()` on the thread without waiting.
  void Spawn(std::move_only_function<Task<void>()> fn);

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::thread thread_;
};

// A request for `url` (which must parse); a non-empty body is sent with its length.
http::Request NewRequest(std::string_view method, std::string_view url, std::string body = "");

// A response with its body read to the end.
struct Fetched {
  http::Response Res;
  std::string Body;
};
Task<base::Result<Fetched>> Fetch(http::RoundTripper& rt, http::Request req);

// A request body handed out piece by piece: each Read waits until the test Push()es bytes
// (from any thread) or Finish()es. Lets a test interleave the request body with the answer.
class PipeBody final : public http::Body {
 public:
  PipeBody();
  ~PipeBody() override;
  Task<base::Result<size_t>> Read(std::span<char> buf) override;
  void Push(std::string data);
  void Finish();
  struct State;

 private:
  std::shared_ptr<State> st_;
};

// A request as a backend received it.
struct ParsedRequest {
  std::string Method;
  std::string Target;
  int Version = 11;
  std::vector<std::pair<std::string, std::string>> Headers;  // trailers included, in order
  std::string Body;
  bool KeepAlive = true;
  std::string Get(std::string_view name) const;  // first value, case-insensitive
  size_t Count(std::string_view name) const;
};

// One accepted connection of a Backend, driven by the test's handler coroutine.
class BackendConn {
 public:
  virtual ~BackendConn() = default;
  // Reads one request (head and body); base::ErrEOF when the client closed first.
  virtual Task<base::Result<ParsedRequest>> ReadRequest() = 0;
  // Reads only the request head; the body stays unread (ReadSome gives its raw bytes).
  virtual Task<base::Result<ParsedRequest>> ReadHead() = 0;
  virtual Task<base::Result<size_t>> ReadSome(std::span<char> buf) = 0;
  virtual Task<base::Status> Write(std::string_view data) = 0;
  // Waits for `d`.
  virtual Task<void> Sleep(std::chrono::milliseconds d) = 0;
  virtual void Close() = 0;
  // The raw bytes read so far on this connection.
  virtual const std::string& Raw() const = 0;
  virtual uint64_t ID() const = 0;
  // The stream itself (for websocket or relay tests); the buffered unread bytes go with it.
  virtual http::StreamPtr TakeStream(std::string* buffered) = 0;
};

// A TCP server on 127.0.0.1, port 0, with its own thread. Each connection runs `handler`.
class Backend {
 public:
  using Handler = std::function<Task<void>(BackendConn&)>;
  explicit Backend(Handler handler);
  ~Backend();
  std::string Addr() const;  // "127.0.0.1:port"
  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "http") const;
  int Connections() const { return accepted_.load(); }
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
};

// A backend that answers every request with `status`, `body` and the extra header lines
// (each "Name: value"), keeping connections alive; records every request.
struct SimpleBackend {
  explicit SimpleBackend(int status = 200, std::string body = "ok",
                         std::vector<std::string> headers = {});
  std::vector<ParsedRequest> Requests() const;
  Backend server;

 private:
  mutable std::mutex mu_;
  std::vector<ParsedRequest> requests_;
};

// A self-signed certificate for "localhost" and 127.0.0.1, made once per process.
struct TestCert {
  std::string CertPEM;
  std::string KeyPEM;
};
const TestCert& LocalhostCert();
// Another, independent certificate (a server nobody trusts in the test).
const TestCert& OtherCert();

// A loopback port that was free a moment ago (for peers that cannot bind port 0 themselves).
int FreePort();

// Debian's nginx with a configuration of our own: `serverBlocks` go inside "http { }", with
// {PORT}, {PORT2}, {PORT3} (free loopback ports), {DIR}, {CERT} and {KEY} replaced; files to
// serve go below Dir() + "/www". Starts in the constructor and waits for the ports; stops
// (SIGTERM, then SIGKILL) in the destructor, and dies with the test.
class Nginx {
 public:
  explicit Nginx(std::string serverBlocks);
  ~Nginx();
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  int Port2() const { return port2_; }
  int Port3() const { return port3_; }
  const std::string& Dir() const { return dir_; }
  std::string ErrorLog() const;
  static bool Available();

 private:
  bool ok_ = false;
  std::string error_;
  int port_ = 0, port2_ = 0, port3_ = 0;
  test::peerprocess::Process process_;
  std::string dir_;
};

// A forward proxy: CONNECT tunnels and absolute-URI requests; records the request lines.
class ForwardProxy {
 public:
  // With `auth` set, requests without "Proxy-Authorization: <auth>" get 407.
  explicit ForwardProxy(std::string auth = "");
  std::string URL() const;
  std::vector<std::string> RequestLines() const;

 private:
  Task<void> Serve(BackendConn& c);
  std::string auth_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Backend> server_;
};

// Websocket peers (Beast). The server echoes text and binary messages and answers with the
// subprotocol the client asked for first; it records pings it receives and the close code.
class WebsocketEchoServer {
 public:
  WebsocketEchoServer();
  ~WebsocketEchoServer();
  std::string Addr() const;
  // Pings received (payloads) and the close code received from the peer (0: none yet).
  std::vector<std::string> Pings() const;
  int CloseCode() const { return closeCode_.load(); }
  std::string LastRequestHeader(std::string_view name) const;
  // Answers the next handshake with this status and body instead of upgrading (0: upgrade).
  void RefuseWith(int status, std::string body);
  // Drops the next upgraded connection without a close frame once it has echoed one message.
  void DropAfterFirstMessage(bool v) { drop_ = v; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> closeCode_{0};
  std::atomic<bool> drop_{false};
  friend struct Impl;
};

// A websocket client over a fresh TCP connection, driven synchronously from the test thread.
class WebsocketClient {
 public:
  WebsocketClient();
  ~WebsocketClient();
  // Connects and upgrades; extra header lines are sent with the handshake. On a refused
  // handshake the status is returned in *status and the connection is closed.
  base::Status Dial(const std::string& hostport, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    int* status = nullptr);
  base::Status SendText(std::string_view text);
  base::Status Ping(std::string_view payload);
  // The next data message; pongs received meanwhile are recorded.
  base::Result<std::string> Receive();
  base::Status CloseWith(int code, std::string_view reason);
  std::vector<std::string> Pongs() const;
  // The close code the peer sent (after Receive failed because of it).
  int PeerCloseCode() const;
  std::string ResponseHeader(std::string_view name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace httptest
