// A platform API for tests, at the wire: it answers from a fixture of routes, holds streams
// (JSON lines, server-sent events, chunked watch events) open until told to write to them or
// end them, and holds long polls on an index until it is bumped. It listens on 127.0.0.1 (or
// ::1) or on a unix socket, on threads of its own, and records every API request it receives.
// The fixture format and the control requests under "/_fake/" are described in README.md; the
// same server runs in-process (this class) and as the `fakeapi` program.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace test::fakeapi {

struct Listen {
  std::string TCP = "127.0.0.1:0";  // host:port, host a loopback address; ignored with Unix
  std::string Unix;                 // a socket path
  std::string LogFile;              // JSON lines of the requests, appended; empty: none
  // HTTPS (TCP only) with this certificate and key (PEM texts) when both are set; with a CA
  // (PEM) as well, a client certificate it signed is required.
  std::string TLSCert;
  std::string TLSKey;
  std::string TLSClientCA;
};

class FakeAPI {
 public:
  // Parses the fixture and starts listening.
  static base::Result<std::unique_ptr<FakeAPI>> Start(std::string_view fixtureJSON,
                                                      Listen listen = {});
  ~FakeAPI();
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  // "127.0.0.1:port", or "unix://" and the socket path.
  std::string Addr() const;
  // "http://127.0.0.1:port" ("https://" when serving TLS), or the unix form.
  std::string URL() const;
  // The API requests received so far, each as its JSON log line.
  std::vector<std::string> Requests() const;
  // What the control requests do: write `data` to every open stream of that name (and to those
  // that open later, when none is open); end those streams; raise an index by one, replacing
  // the body its routes answer when `body` is given (JSON text).
  void Push(std::string_view stream, std::string data);
  void CloseStream(std::string_view stream);
  void Bump(std::string_view index, std::string_view body = {});
  // Open streams of that name (a test waits for its reader to be connected).
  size_t OpenStreams(std::string_view stream) const;
  // Waits until OpenStreams(stream) reaches `n`.
  void WaitForStreams(std::string_view stream, size_t n) const;
  // Long polls of that index being held now.
  void WaitForHeldPolls(std::string_view index, size_t n) const;
  // Stops listening and ends every connection.
  void Stop();

  struct State;

 private:
  FakeAPI() = default;
  std::shared_ptr<State> st_;
};

}  // namespace test::fakeapi
