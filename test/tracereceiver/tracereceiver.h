// In-test peers of the tracing back-ends, faked at the wire: a Jaeger agent that reads Thrift
// compact "emitBatch" datagrams, a Zipkin collector that reads JSON (v1 and v2) over HTTP, and a
// Datadog agent that reads msgpack traces over HTTP. Each decodes what it receives into one
// span shape, so that a test can hold the three back-ends to the same expectations.
#pragma once

#include <opentracing/propagation.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "test/httptest/httptest.h"

namespace test::tracereceiver {

struct Span {
  std::string TraceID;   // hex, 16 or 32 digits
  std::string SpanID;    // hex, 16 digits
  std::string ParentID;  // hex, 16 digits; empty for a trace's first span
  std::string Name;
  std::string Service;
  // Values as text. "span.kind" is given for every format (Zipkin's kind in lower case), and
  // "error" = "true" when a Datadog span carries its error flag.
  std::map<std::string, std::string> Tags;
  // Each log record or annotation: its "event" field, or its fields as "k=v" joined by blanks.
  std::vector<std::string> Events;
  bool Debug = false;
  bool Shared = false;
  int64_t StartMicros = 0;
  int64_t DurationMicros = 0;

  // The tag's text, or empty.
  std::string Tag(std::string_view key) const;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  // Waits until `n` spans have arrived or `timeout` has passed; returns all that arrived.
  std::vector<Span> WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Span> Spans() const;
  // Payloads that did not decode, with the reason.
  std::vector<std::string> Errors() const;

 protected:
  void Add(std::vector<Span> spans);
  void AddError(std::string e);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Span> spans_;
  std::vector<std::string> errors_;
};

// A UDP socket on 127.0.0.1, port 0, read by a thread of its own.
class JaegerAgent final : public Receiver {
 public:
  JaegerAgent();
  ~JaegerAgent() override;
  std::string HostPort() const;
  // The service names of the batches received, in order.
  std::vector<std::string> Services() const;
  size_t Packets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP server on 127.0.0.1, port 0, that records every request and lets the peer decode it.
class HTTPReceiver : public Receiver {
 public:
  HTTPReceiver();
  // The requests received, bodies included.
  std::vector<httptest::ParsedRequest> Requests() const;

 protected:
  // Decodes the request and gives the raw answer to write.
  virtual std::string Handle(const httptest::ParsedRequest& req) = 0;
  const httptest::Backend& Server() const { return *server_; }

 private:
  httptest::Task<void> Serve(httptest::BackendConn& c);
  mutable std::mutex mu_;
  std::vector<httptest::ParsedRequest> requests_;
  std::unique_ptr<httptest::Backend> server_;
};

// Answers every request with 202 and decodes its body as JSON spans.
class ZipkinCollector final : public HTTPReceiver {
 public:
  // "http://127.0.0.1:port" + path.
  std::string URL(std::string_view path) const;

 private:
  std::string Handle(const httptest::ParsedRequest& req) override;
};

// Decodes the traces of PUT and POST /v0.3/traces and /v0.4/traces and answers with the
// sampling rates it was given ("{}" by default).
class DatadogAgent final : public HTTPReceiver {
 public:
  std::string HostPort() const;
  void SetResponse(std::string json);

 private:
  std::string Handle(const httptest::ParsedRequest& req) override;
  std::mutex responseMu_;
  std::string response_ = "{}";
};

// Headers in a list as a carrier of the tracing interface: names kept as written, in order.
class HeaderList final : public opentracing::HTTPHeadersReader,
                         public opentracing::HTTPHeadersWriter {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  HeaderList() = default;
  explicit HeaderList(Fields fields) : fields_(std::move(fields)) {}
  opentracing::expected<void> Set(opentracing::string_view key,
                                  opentracing::string_view value) const override;
  opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view key,
                                                opentracing::string_view value)>
          f) const override;
  // The value of the field named exactly `key`, or empty.
  std::string Get(std::string_view key) const;
  const Fields& All() const { return fields_; }
  const opentracing::HTTPHeadersReader& Reader() const { return *this; }
  const opentracing::HTTPHeadersWriter& Writer() const { return *this; }

 private:
  mutable Fields fields_;
};

// Decoders, for tests that hold bytes.
std::vector<Span> DecodeJaegerBatch(std::string_view datagram, std::string* service,
                                    std::string* error);
std::vector<Span> DecodeZipkinJSON(std::string_view body, std::string* error);
std::vector<Span> DecodeDatadogTraces(std::string_view body, std::string* error);

}  // namespace test::tracereceiver
