// Internal to the client side: the HTTP/1.1 response parser (Beast's, with our header maps).
// The status line and fields go into a Header; body bytes are copied into the span the reader
// gives. Shared by the transport, the proxy CONNECT exchange and the fuzz target.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <span>
#include <string>

#include "platform/http/core/header.h"

namespace http {

// The head of an everyday answer, read without the general parser: "HTTP/1.1" or "HTTP/1.0",
// a final status other than 204 and 304 with a reason, plain field lines (no folding, CRLF
// endings), exactly one Content-Length, no Transfer-Encoding, and Connection (or
// Proxy-Connection) fields, if any, of "close" or "keep-alive". It gives what ResponseParser
// gives for such a head; any other head is NotPlain and goes to ResponseParser.
struct PlainHead {
  int status = 0;
  int version = 11;
  std::string_view statusText;  // "200 OK", inside the parsed bytes
  bool keepAlive = true;
  uint64_t contentLength = 0;
  size_t length = 0;  // bytes of the head, blank line included
};
enum class PlainHeadStatus { Complete, Incomplete, NotPlain };
// Parses a head at the start of `buf` (at most `limit` bytes); on Complete its fields are added
// to `h`, which is left alone otherwise.
PlainHeadStatus ParsePlainResponseHead(std::string_view buf, size_t limit, Header& h,
                                       PlainHead& out);

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // Fields go to `header` (a handle: the caller keeps seeing them); at most `headerLimit` bytes
  // of status line and fields are accepted.
  ResponseParser(http::Header header, size_t headerLimit);

  // Where the next body bytes go; OutN() tells how many arrived there. When it is full, put()
  // stops with error::need_buffer (not a failure).
  void SetOutput(std::span<char> out) {
    out_ = out;
    outN_ = 0;
  }
  size_t OutN() const { return outN_; }

  int Status() const { return status_; }
  // "200 OK" as the server wrote it ("200" without a reason).
  std::string StatusText() const;
  int Version() const { return version_; }
  const http::Header& Trailer() const { return trailer_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  size_t Copy(boost::beast::string_view body, boost::beast::error_code& ec);

  http::Header header_;
  http::Header trailer_;
  bool headerDone_ = false;
  int status_ = 0;
  int version_ = 11;
  std::string reason_;
  std::span<char> out_;
  size_t outN_ = 0;
};

}  // namespace http
