#include "korvane/middlewares/auth/forward.h"

#include <gtest/gtest.h>

namespace korvane::middlewares::auth {
namespace {

TEST(WriteHeader, ForwardedHeadersOfTheAuthenticationRequest) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields forged = {{"X-Forwarded-For", "10.0.0.9"},  {"X-Forwarded-For", "10.0.0.8"},
                         {"X-Forwarded-Method", "DELETE"}, {"X-Forwarded-Proto", "https"},
                         {"X-Forwarded-Port", "8443"},     {"X-Forwarded-Host", "forged.example"},
                         {"X-Forwarded-Uri", "/forged"}};
  struct Case {
    std::string name;
    bool trust;
    std::string remoteAddr;
    bool tls;
    Fields in;
    Fields want;  // values joined by " | "; "" = absent
  };
  const Case cases[] = {
      {"distrusted values give way to the request's own",
       false,
       "192.0.2.7:5000",
       false,
       forged,
       {{"X-Forwarded-For", "192.0.2.7"},
        {"X-Forwarded-Method", "POST"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Port", ""},
        {"X-Forwarded-Host", "app.example"},
        {"X-Forwarded-Uri", "/path?q=1"}}},
      {"trusted values stay, the peer is appended",
       true,
       "[2001:db8::1]:5000",
       false,
       forged,
       {{"X-Forwarded-For", "10.0.0.9, 10.0.0.8, 2001:db8::1"},
        {"X-Forwarded-Method", "DELETE"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Port", "8443"},
        {"X-Forwarded-Host", "forged.example"},
        {"X-Forwarded-Uri", "/forged"}}},
      {"trusted but absent values come from the request",
       true,
       "192.0.2.7:5000",
       true,
       {},
       {{"X-Forwarded-For", "192.0.2.7"},
        {"X-Forwarded-Method", "POST"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Port", ""},
        {"X-Forwarded-Host", "app.example"},
        {"X-Forwarded-Uri", "/path?q=1"}}},
      {"a peer address without a port: a distrusted X-Forwarded-For goes",
       false,
       "pipe",
       false,
       forged,
       {{"X-Forwarded-For", ""}}},
      {"a peer address without a port: a trusted X-Forwarded-For stays as sent",
       true,
       "pipe",
       false,
       forged,
       {{"X-Forwarded-For", "10.0.0.9 | 10.0.0.8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request in;
    in.SetMethod("POST");
    in.SetHost("app.example");
    in.MutableURL().Path = "/path";
    in.MutableURL().RawQuery = "q=1";
    in.RemoteAddr = c.remoteAddr;
    if (c.tls) {
      in.TLS = std::make_shared<http::TLSConnectionState>();
    }
    in.Header.Add("Authorization", "Bearer t");
    in.Header.Add("Cookie", "session=1");
    for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                            "Te", "Trailers", "Transfer-Encoding", "Upgrade"}) {
      in.Header.Add(hop, "x");
    }
    for (const auto& [k, v] : c.in) {
      in.Header.Add(k, v);
    }
    http::Request out;
    writeHeader(in, out, c.trust);
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(out.Header.Has(k)) << k;
      } else {
        std::string got;
        for (std::string_view value : out.Header.ValuesOf(k)) {
          got += got.empty() ? "" : " | ";
          got += value;
        }
        EXPECT_EQ(got, v) << k;
      }
    }
    EXPECT_EQ(out.Header.Get("Authorization"), "Bearer t");
    EXPECT_EQ(out.Header.Get("Cookie"), "session=1");
    for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                            "Te", "Trailers", "Transfer-Encoding", "Upgrade"}) {
      EXPECT_FALSE(out.Header.Has(hop)) << hop;
    }
    // The incoming request keeps its own headers.
    EXPECT_TRUE(in.Header.Has("Connection"));
    EXPECT_FALSE(in.Header.SameAs(out.Header));
  }
}

}  // namespace
}  // namespace korvane::middlewares::auth
