#include "platform/http/response_parser.h"

#include <cstring>

namespace http {

namespace bhttp = boost::beast::http;

ResponseParser::ResponseParser(http::Header header, size_t headerLimit)
    : header_(std::move(header)) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  body_limit(boost::none);
}

std::string ResponseParser::StatusText() const {
  std::string s = std::to_string(status_);
  while (s.size() < 3) {
    s.insert(s.begin(), '0');
  }
  if (!reason_.empty()) {
    s.push_back(' ');
    s += reason_;
  }
  return s;
}

void ResponseParser::on_request_impl(bhttp::verb, boost::beast::string_view,
                                     boost::beast::string_view, int, boost::beast::error_code& ec) {
  ec = bhttp::error::bad_method;
}

void ResponseParser::on_response_impl(int code, boost::beast::string_view reason, int version,
                                      boost::beast::error_code& ec) {
  status_ = code;
  version_ = version;
  reason_.assign(reason.data(), reason.size());
  if (version != 10 && version != 11) {
    ec = bhttp::error::bad_version;
  }
}

void ResponseParser::on_field_impl(bhttp::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code&) {
  std::string_view n(name.data(), name.size());
  std::string_view v(value.data(), value.size());
  if (headerDone_) {
    trailer_.AddParsed(n, v);
  } else {
    header_.AddParsed(n, v);
  }
}

void ResponseParser::on_header_impl(boost::beast::error_code&) { headerDone_ = true; }

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                       boost::beast::error_code&) {}

size_t ResponseParser::Copy(boost::beast::string_view body, boost::beast::error_code& ec) {
  size_t n = std::min(body.size(), out_.size() - outN_);
  if (n > 0) {
    std::memcpy(out_.data() + outN_, body.data(), n);
    outN_ += n;
  } else if (!body.empty()) {
    // The reader's buffer is full: stop here (an eager parser would otherwise spin).
    ec = bhttp::error::need_buffer;
  }
  return n;
}

size_t ResponseParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return Copy(body, ec);
}

void ResponseParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                          boost::beast::error_code&) {}

size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                          boost::beast::error_code& ec) {
  return Copy(body, ec);
}

void ResponseParser::on_finish_impl(boost::beast::error_code&) {}

}  // namespace http
