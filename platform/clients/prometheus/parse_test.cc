/*
 * Tests both parsers, the delimited writer, content type matching and the handler's choice of
 * format. Bodies are fed to a parser in pieces of varying size, and the families collected by a
 * sink are compared as whole records, which shows that the cut does not matter. The two formats
 * are also checked against each other by writing the same registry families in both. The handler
 * test closes the loop by parsing an answer with the parser its own Content-Type selects.
 */
#include "platform/clients/prometheus/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/clients/prometheus/handler.h"
#include "platform/clients/prometheus/text.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

namespace clients::prometheus {
namespace {

// The families of `body`, fed `piece` bytes at a time (0: at once), or the parser's error.
base::Result<std::vector<ScrapedFamily>> Parse(Parser& p, std::string_view body, size_t piece = 0) {
  std::vector<ScrapedFamily> out;
  FamilySink sink = [&](ScrapedFamily&& f) { out.push_back(std::move(f)); };
  // A step of zero would never end the loop below. One more than the size takes the whole body in
  // a single Feed and is still nonzero for an empty body, which goes straight to Finish.
  if (piece == 0) {
    piece = body.size() + 1;
  }
  for (size_t i = 0; i < body.size(); i += piece) {
    // An error drops the families collected so far; tests that care about those use a sink of
    // their own.
    if (auto st = p.Feed(body.substr(i, piece), sink); !st) {
      return st.error();
    }
  }
  if (auto st = p.Finish(sink); !st) {
    return st.error();
  }
  return out;
}

// Makes a new parser for every call, because a parser keeps its state and its error between calls.
base::Result<std::vector<ScrapedFamily>> ParseText(std::string_view body, size_t piece = 0) {
  auto p = NewTextParser();
  return Parse(*p, body, piece);
}

// Gathers the leniencies of the format in one body: spaces around tokens, a trailing comma in the
// labels, an empty label value, a tab before the value, and `le` in either position. The text is
// escaped twice, once for C++ and once for the format, so four backslashes here stand for one in
// the parsed help.
constexpr std::string_view kExposition =
    "# A comment that is neither HELP nor TYPE.\n"
    "# HELP korvane_requests_total How many \\\\ requests\\nso far.\n"
    "# TYPE korvane_requests_total counter\n"
    "korvane_requests_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 3\n"
    "  korvane_requests_total { code = \"500\" , path=\"\", } 1e6 1700000000000\n"
    "\n"
    "# TYPE korvane_up gauge\n"
    "korvane_up -Inf\n"
    "# TYPE korvane_seconds histogram\n"
    "korvane_seconds_bucket{code=\"200\",le=\"0.1\"} 2\n"
    "korvane_seconds_bucket{le=\"+Inf\",code=\"200\"} 4\n"
    "korvane_seconds_sum{code=\"200\"} 7.25\n"
    "korvane_seconds_count{code=\"200\"} 4\n"
    "# TYPE rpc_seconds summary\n"
    "rpc_seconds{quantile=\"0.5\"} 0.2\n"
    "rpc_seconds_sum 9\n"
    "rpc_seconds_count 30\n"
    "untyped_thing\t42\n"
    "# HELP empty_family Families without samples are left out.\n"
    "# TYPE empty_family gauge\n";

// What kExposition must become, in the order in which the families first appear. `empty_family` is
// missing because it has no sample.
std::vector<ScrapedFamily> WantedExposition() {
  ScrapedFamily counter{
      "korvane_requests_total", "How many \\ requests\nso far.", FamilyType::kCounter, {}};
  counter.Metrics.push_back({.Labels = {{"code", "200"}, {"path", "/a\"b\\c\nd"}}, .Value = 3});
  counter.Metrics.push_back(
      {.Labels = {{"code", "500"}, {"path", ""}}, .Value = 1e6, .TimestampMs = 1700000000000});
  ScrapedFamily gauge{"korvane_up", "", FamilyType::kGauge, {}};
  gauge.Metrics.push_back({.Value = -std::numeric_limits<double>::infinity()});
  ScrapedFamily hist{"korvane_seconds", "", FamilyType::kHistogram, {}};
  // Four lines fold into this one record: the _bucket, _sum and _count suffixes are gone from the
  // name, and `le` moves out of the labels into the bucket bounds. That leaves `code` as the only
  // label, shared by all four.
  hist.Metrics.push_back({.Labels = {{"code", "200"}},
                          .SampleCount = 4,
                          .SampleSum = 7.25,
                          .Buckets = {{0.1, 2}, {std::numeric_limits<double>::infinity(), 4}}});
  ScrapedFamily summary{"rpc_seconds", "", FamilyType::kSummary, {}};
  summary.Metrics.push_back({.SampleCount = 30, .SampleSum = 9, .Quantiles = {{0.5, 0.2}}});
  // No TYPE line precedes this sample in the body, hence untyped.
  ScrapedFamily untyped{"untyped_thing", "", FamilyType::kUntyped, {}};
  untyped.Metrics.push_back({.Value = 42});
  return {counter, gauge, hist, summary, untyped};
}

// A piece of 1 cuts inside every token and escape sequence, 64 can span several lines, and 0 feeds
// the whole body and serves as the uncut case.
TEST(TextParser, ReadsEveryKindOfLineWhateverTheCut) {
  for (size_t piece : {0, 1, 2, 7, 64}) {
    SCOPED_TRACE(piece);
    auto got = ParseText(kExposition, piece);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, WantedExposition());
  }
}

// The last line has no line feed, so only Finish can tell that it is complete. The values are
// checked one by one because NaN does not equal itself and would fail a comparison of records.
TEST(TextParser, ValuesAndLastLineWithoutLineFeed) {
  auto got = ParseText("a NaN\nb +inf\nc -1.5E-3");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE(std::isnan((*got)[0].Metrics[0].Value));
  EXPECT_EQ((*got)[1].Metrics[0].Value, std::numeric_limits<double>::infinity());
  EXPECT_EQ((*got)[2].Metrics[0].Value, -1.5E-3);
}

// Bodies are fed three bytes at a time, so the line number in the message has to survive the cuts.
// A sample settles its family's type, which is why a TYPE line after `a 1` counts as the second.
// The last case has no line feed and a hexadecimal float, a form strtod would accept but this
// format refuses.
TEST(TextParser, RefusesMalformedLinesNamingTheLine) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"ok 1\n1bad 2\n", "text format parsing error in line 2: invalid metric name"},
      {"a{b=\"c\"} x\n", "line 1: expected float as value, got \"x\""},
      {"a{b=\"c} 1\n", "line 1: unterminated label value for \"b\""},
      {"a{b=\"\\t\"} 1\n", "line 1: invalid escape sequence '\\t'"},
      {"a{b=\"1\",b=\"2\"} 1\n", "line 1: duplicate label names for metric \"a\""},
      {"a{__name__=\"x\"} 1\n", "line 1: label name \"__name__\" is reserved"},
      {"a{b \"1\"} 1\n", "line 1: expected '=' after label name \"b\""},
      {"a 1 12.5\n", "line 1: expected integer as timestamp, got \"12.5\""},
      {"a 1 12 extra\n", "line 1: spurious string after timestamp: \"extra\""},
      {"# TYPE a gauge\n# TYPE a counter\n", "line 2: second TYPE line for metric name \"a\""},
      {"a 1\n# TYPE a gauge\n", "line 2: second TYPE line for metric name \"a\""},
      {"# HELP a x\n# HELP a y\n", "line 2: second HELP line for metric name \"a\""},
      {"# TYPE a meter\n", "line 1: unknown metric type \"meter\""},
      {"# TYPE h histogram\nh_bucket{le=\"x\"} 1\n",
       "line 2: expected float as value for 'le' label, got \"x\""},
      {"d 0x1p-2", "line 1: expected float as value, got \"0x1p-2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ParseText(c.body, 3);
    ASSERT_FALSE(got);
    // A substring match lets the later cases leave out the common prefix that the first one spells
    // out.
    EXPECT_THAT(got.error().Message(), testing::HasSubstr(c.want));
  }
}

// The registry's families written in each format read back as the same records.
TEST(Parsers, BothFormatsGiveTheSameRecords) {
  MetricFamily counter{"korvane_requests_total", "Requests", MetricType::kCounter, {}};
  counter.Metrics.push_back({{{"code", "200"}, {"method", "GET"}}, 3});
  // A series whose value is zero must still be written and read back in both formats.
  counter.Metrics.push_back({{{"code", "404"}, {"method", "GET"}}, 0});
  // The empty help checks that leaving it out gives the same record in either format.
  MetricFamily gauge{"korvane_up", "", MetricType::kGauge, {}};
  gauge.Metrics.push_back({{}, 1});
  MetricFamily untyped{"other", "x", MetricType::kUntyped, {}};
  untyped.Metrics.push_back({{{"a", ""}}, -2.5});
  MetricFamily hist{"korvane_seconds", "Latency", MetricType::kHistogram, {}};
  Metric h{{{"code", "200"}}, 0};
  // The registry's buckets stop at the last finite bound; the fourth sample is above 1.2 and shows
  // up only in the "+Inf" bucket the writers add.
  h.Buckets = {{0.1, 2}, {1.2, 3}};
  h.SampleCount = 4;
  h.SampleSum = 7.25;
  hist.Metrics.push_back(h);
  const std::vector<MetricFamily> families = {counter, gauge, untyped, hist};

  std::string text;
  WriteText(families, text);
  std::string proto;
  WriteDelimited(families, proto);
  auto fromText = ParseText(text);
  ASSERT_TRUE(fromText) << fromText.error().Message();
  for (size_t piece : {0, 1, 5}) {
    auto p = NewDelimitedParser();
    auto fromProto = Parse(*p, proto, piece);
    ASSERT_TRUE(fromProto) << fromProto.error().Message();
    EXPECT_EQ(*fromProto, *fromText);
  }
  ASSERT_EQ(fromText->size(), 4u);
  // Two buckets went in and three come out. Comparing the formats alone would also pass if both
  // writers left out "+Inf".
  EXPECT_EQ((*fromText)[3].Metrics[0].Buckets.size(), 3u);
}

// Checks when families are delivered, not just which: `a` must reach the sink before the message
// of `b` has arrived.
TEST(DelimitedParser, HandsEachFamilyOverAsSoonAsItsMessageEnds) {
  MetricFamily a{"a", "", MetricType::kCounter, {{{}, 1}}};
  MetricFamily b{"b", "", MetricType::kGauge, {{{}, 2}}};
  std::string first;
  WriteDelimited(std::vector{a}, first);
  std::string both = first;
  // Relies on WriteDelimited appending, so `both` holds the first message followed by the second.
  WriteDelimited(std::vector{b}, both);

  auto p = NewDelimitedParser();
  std::vector<std::string> seen;
  FamilySink sink = [&](ScrapedFamily&& f) { seen.push_back(f.Name); };
  // The cut falls one byte into the second message, right after its one-byte length. The parser
  // then knows the size of `b` but has none of its body, and must keep that byte for the next
  // Feed.
  ASSERT_TRUE(p->Feed(std::string_view(both).substr(0, first.size() + 1), sink));
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  ASSERT_TRUE(p->Feed(std::string_view(both).substr(first.size() + 1), sink));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p->Finish(sink));
}

// Each body starts with one good message, so every kind of failure happens after a family has
// already been delivered, and `seen` must hold exactly that family.
TEST(DelimitedParser, ErrorsKeepTheFamiliesReadBefore) {
  std::string good;
  WriteDelimited(std::vector{MetricFamily{"a", "", MetricType::kCounter, {{{}, 1}}}}, good);
  struct Case {
    std::string body;
    std::string want;
  };
  // In order: a message one byte short, a complete body that does not decode, a length without an
  // end, and a length of five bytes. The last one carries 35 set bits, 34359738367, which is above
  // INT_MAX and is refused although no body follows.
  const Case cases[] = {
      {good + good.substr(0, good.size() - 1), "unexpected EOF"},
      {good + "\x03\xff\xff\xff", "unable to decode a MetricFamily message"},
      {good + std::string(11, '\xff'), "invalid varint"},
      {good + "\xff\xff\xff\xff\x7f", "too large"},
  };
  for (const Case& c : cases) {
    auto p = NewDelimitedParser();
    std::vector<std::string> seen;
    FamilySink sink = [&](ScrapedFamily&& f) { seen.push_back(f.Name); };
    base::Status st = p->Feed(c.body, sink);
    // The truncated message is no error for Feed, which waits for more; only Finish reports it.
    // The other cases fail in Feed already.
    if (st) {
      st = p->Finish(sink);
    }
    ASSERT_FALSE(st) << c.want;
    EXPECT_THAT(st.error().Message(), testing::HasSubstr(c.want));
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
    EXPECT_FALSE(p->Feed("", sink));  // the error stays
  }
}

// The first byte, 0x10, announces a message of 16 bytes, which makes 17 in all. The size is passed
// to the string explicitly because the body contains zero bytes, and a plain literal would end at
// the first of them.
TEST(DelimitedParser, AnAbsentTypeIsACounter) {
  // A family message with only name "x" and one metric whose counter value is 5.
  const std::string body("\x10\x0a\x01x\x22\x0b\x1a\x09\x09\x00\x00\x00\x00\x00\x00\x14\x40", 17);
  auto p = NewDelimitedParser();
  auto got = Parse(*p, body);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Type, FamilyType::kCounter);
  EXPECT_EQ((*got)[0].Metrics[0].Value, 5);
}

// The second case varies the letter case of the names, the order of the parameters and the
// quoting, and still matches. A missing parameter or a wrong value for either one is enough to
// fail.
TEST(IsDelimitedContentType, NeedsTheMediaTypeAndBothParameters) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(kDelimitedContentType), true},
      {"Application/Vnd.Google.Protobuf;encoding=\"delimited\";PROTO=io.prometheus.client."
       "MetricFamily",
       true},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily", false},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       false},
      {"application/vnd.google.protobuf; proto=other.Family; encoding=delimited", false},
      {"text/plain; version=0.0.4; charset=utf-8", false},
      {"", false},
  };
  for (const auto& [ct, want] : cases) {
    EXPECT_EQ(IsDelimitedContentType(ct), want) << ct;
  }
}

// One fixed sample of 7 is served in whichever format the Accept header leads to. An unknown type
// such as application/json falls back to text, like a request without the header.
TEST(Handler, AnswersTheProtocolBufferStreamWhenPreferred) {
  Registry r;
  class One final : public Collector {
   public:
    void Describe(std::vector<Desc>& out) const override { out.push_back(desc); }
    // The labels given here must fit the descriptor below, which declares the single label `code`.
    void Collect(MetricSink& sink) override { sink.Add(desc, Metric{{{"code", "200"}}, 7}); }
    Desc desc{"a_total", "help", MetricType::kCounter, {"code"}};
  };
  ASSERT_TRUE(r.Register(std::make_shared<One>()));
  auto handler = HandlerFor(r);
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "delimited;q=0.7,text/plain;version=0.0.4;q=0.3",
       true},
      {"text/plain;version=0.0.4;q=0.8, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7",
       false},
      {"application/json", false},
  };
  for (const auto& [accept, delimited] : cases) {
    SCOPED_TRACE(accept);
    http::Recorder w;
    http::Request req;
    // The empty case leaves the header off entirely instead of sending an empty one.
    if (!accept.empty()) {
      req.Header.Set("Accept", accept);
    }
    // The request has no Accept-Encoding, so the recorded body is not compressed and can go
    // straight to a parser.
    asynctest::Run(handler->ServeHTTP(w, req));
    const std::string ct(w.HeaderMap.Get("Content-Type"));
    EXPECT_EQ(IsDelimitedContentType(ct), delimited);
    // Choosing the parser from the answer's own Content-Type makes the test fail if the header and
    // the body disagree about the format.
    auto p = ParserFor(ct);
    auto got = Parse(*p, w.Body);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Metrics[0].Value, 7);
  }
}

}  // namespace
}  // namespace clients::prometheus
