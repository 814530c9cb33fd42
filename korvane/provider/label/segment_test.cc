/*
 * Checks the segment functions from the single key up to the records built from a split map.
 * Tables cover which keys have a segment form and how labels are divided and inherited; further
 * tests pass split maps to GetRedirect, compare the debug lines word for word, and hold the older
 * per-service form to its narrower result. Log capture is started before the calls whose output,
 * or silence, matters.
 */
#include "korvane/provider/label/segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/provider/label/builders.h"
#include "platform/base/fmt.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::label {
namespace {

using test::tlsfixture::LogCapture;
using Groups = std::vector<std::string>;

// Each expected list is the whole key, segment name, property name and frontend remainder. The
// remainder is an empty string for properties such as port, and an empty list means no match.
TEST(FindSegmentSubmatch, SegmentKeysOnly) {
  struct Case {
    std::string key;
    Groups want;
  };
  // Near misses fix the edges of the pattern: korvane.port has no segment name,
  // korvane.web.frontend. has nothing after its last dot, and korvane.web.port.extra does not end
  // in a known property.
  const Case cases[] = {
      {"korvane.web.port", {"korvane.web.port", "web", "port", ""}},
      {"korvane.web.portIndex", {"korvane.web.portIndex", "web", "portIndex", ""}},
      {"korvane.web.portName", {"korvane.web.portName", "web", "portName", ""}},
      {"korvane.web.backend", {"korvane.web.backend", "web", "backend", ""}},
      {"korvane.a.b.weight", {"korvane.a.b.weight", "a.b", "weight", ""}},
      {"korvane.web.frontend.auth.basic.users",
       {"korvane.web.frontend.auth.basic.users", "web", "frontend.auth.basic.users",
        "auth.basic.users"}},
      // Invalid UTF-8 in a segment name is one more character of it.
      {"korvane.caf\xE9.protocol", {"korvane.caf\xE9.protocol", "caf\xE9", "protocol", ""}},
      {"korvane.port", {}},
      {"korvane.weight", {}},
      {"korvane.web.frontend.", {}},
      {"korvane.web.port.extra", {}},
      {"other.web.port", {}},
      // The default segment's own keys, which the pattern alone would misread.
      {"korvane.frontend.port", {}},
      {"korvane.backend.weight", {}},
      {"korvane.backend.healthcheck.port", {}},
      {"korvane.frontend.errors.foo.backend", {}},
      // Backend options have no segment form.
      {"korvane.web.backend.loadbalancer.method", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSegmentSubmatch(c.key), c.want) << c.key;
  }
}

TEST(KeyPatterns, PortAndPageAndRate) {
  // The pattern is tied to the end of the key, so the segment name has to stretch over the inner
  // dot to a.b.
  EXPECT_EQ(PortPattern().FindStringSubmatch("korvane.a.b.port"),
            (Groups{"korvane.a.b.port", "a.b"}));
  EXPECT_EQ(PortPattern().FindStringSubmatch("korvane.port"), Groups{});
  EXPECT_EQ(ErrorPagePattern().FindStringSubmatch("korvane.frontend.errors.foo.status"),
            (Groups{"korvane.frontend.errors.foo.status", "foo", "status"}));
  // Neither name nor field may hold a dot, so foo.bar.status cannot be divided into two parts.
  EXPECT_EQ(ErrorPagePattern().FindStringSubmatch("korvane.frontend.errors.foo.bar.status"),
            Groups{});
  // A space in the name is refused in the same way; the r1 key that follows differs only in that
  // space.
  EXPECT_EQ(RateSetPattern().FindStringSubmatch("korvane.frontend.rateLimit.rateSet.r 1.burst"),
            Groups{});
  EXPECT_EQ(RateSetPattern().FindStringSubmatch("korvane.frontend.rateLimit.rateSet.r1.burst"),
            (Groups{"korvane.frontend.rateLimit.rateSet.r1.burst", "r1", "burst"}));
}

// Whole maps are compared, so a label too many, such as a default segment left behind, fails a
// case just as a missing one does.
TEST(ExtractKorvaneLabels, SplitsBySegmentAndInherits) {
  struct Case {
    std::string name;
    Labels labels;
    SegmentProperties want;
  };
  // In the entryPoints case the label names no segment, waits under the empty name, and is then
  // copied to both api and web before that entry is erased. In the own-value case web already
  // holds Host:w, so the default Host:d is not taken over.
  const Case cases[] = {
      {"no segment keys: the default segment only",
       {{"korvane.port", "80"}, {"korvane.frontend.rule", "Host:a"}},
       {{"", {{"korvane.port", "80"}, {"korvane.frontend.rule", "Host:a"}}}}},
      {"named segments inherit the default labels and replace the default segment",
       {{"korvane.web.port", "80"},
        {"korvane.api.port", "81"},
        {"korvane.frontend.entryPoints", "http"}},
       {{"api", {{"korvane.port", "81"}, {"korvane.frontend.entryPoints", "http"}}},
        {"web", {{"korvane.port", "80"}, {"korvane.frontend.entryPoints", "http"}}}}},
      {"a segment keeps its own value",
       {{"korvane.web.frontend.rule", "Host:w"},
        {"korvane.frontend.rule", "Host:d"},
        {"korvane.web.port", "80"}},
       {{"web", {{"korvane.frontend.rule", "Host:w"}, {"korvane.port", "80"}}}}},
      {"frontend and backend keys stay in the default segment",
       {{"korvane.frontend.port", "1"}, {"korvane.backend.weight", "2"}},
       {{"", {{"korvane.frontend.port", "1"}, {"korvane.backend.weight", "2"}}}}},
      {"labels of other tools are dropped",
       {{"com.example.project", "x"}, {"korvane.port", "80"}, {"korvanex.port", "1"}},
       {{"", {{"korvane.port", "80"}}}}},
      {"portIndex is its own property",
       {{"korvane.web.portIndex", "1"}},
       {{"web", {{"korvane.portIndex", "1"}}}}},
      {"a dotted segment name",
       {{"korvane.a.b.weight", "3"}},
       {{"a.b", {{"korvane.weight", "3"}}}}},
      {"a per-segment backend option is copied as it is, where nothing reads it",
       {{"korvane.web.port", "80"}, {"korvane.web.backend.loadbalancer.method", "drr"}},
       {{"web", {{"korvane.port", "80"}, {"korvane.web.backend.loadbalancer.method", "drr"}}}}},
      {"no labels", {{"other", "x"}}, {{"", {}}}},
  };
  LogCapture::Start();
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractKorvaneLabels(c.labels), c.want) << c.name;
  }
}

// The api segment has no redirect of its own and inherits both the regex and the replacement.
TEST(ExtractKorvaneLabels, SegmentLabelsReachTheBuilders) {
  const Labels labels{{"korvane.web.port", "80"},
                      {"korvane.web.frontend.redirect.entryPoint", "https"},
                      {"korvane.api.port", "81"},
                      {"korvane.frontend.redirect.regex", "^http://(.*)"},
                      {"korvane.frontend.redirect.replacement", "https://$1"}};
  LogCapture::Start();
  auto segments = ExtractKorvaneLabels(labels);
  // The default segment is gone once named ones exist, so its empty name is not listed.
  EXPECT_EQ(GetSegmentNames(segments), (std::vector<std::string>{"api", "web"}));
  // After inheritance web holds its own entryPoint beside the default regex and replacement, yet
  // the record carries the entry point alone.
  EXPECT_EQ(GetRedirect(segments["web"]), (types::Redirect{.EntryPoint = "https"}));
  EXPECT_EQ(GetRedirect(segments["api"]),
            (types::Redirect{.Regex = "^http://(.*)", .Replacement = "https://$1"}));
}

// Covers both spellings of an authentication key: the default one and the one with a segment name
// inside.
TEST(ExtractKorvaneLabels, DebugLinesMaskAuthentication) {
  const Labels labels{{"korvane.frontend.auth.basic.users", "u:$apr1$secret1"},
                      {"korvane.web.frontend.auth.basic", "w:$apr1$secret2"},
                      {"korvane.web.frontend.auth.headerField", ""},
                      {"korvane.port", "80"}};
  auto& log = LogCapture::Start();
  auto segments = ExtractKorvaneLabels(labels);
  // The second line is written before inheritance, so web lacks korvane.port there. The
  // headerField label has an empty value, which is printed as empty instead of being masked.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "debug: originLabels map[korvane.frontend.auth.basic.users:xxxx korvane.port:80 "
                "korvane.web.frontend.auth.basic:xxxx korvane.web.frontend.auth.headerField:]",
                "debug: allLabels map[:map[korvane.frontend.auth.basic.users:xxxx korvane.port:80] "
                "web:map[korvane.frontend.auth.basic:xxxx korvane.frontend.auth.headerField:]]"}));
  // Only the log is masked.
  EXPECT_EQ(segments["web"]["korvane.frontend.auth.basic"], "w:$apr1$secret2");
  // This value came from the default segment, so inheritance passes on the real text as well.
  EXPECT_EQ(segments["web"]["korvane.frontend.auth.basic.users"], "u:$apr1$secret1");
}

// The two labels without a segment and the one of another tool leave no trace in the result, not
// even under an empty name.
TEST(ExtractServiceProperties, BarePropertiesOfSegmentKeys) {
  const Labels labels{{"korvane.web.port", "80"},          {"korvane.web.frontend.rule", "Host:w"},
                      {"korvane.api.weight", "2"},         {"korvane.port", "81"},
                      {"korvane.frontend.rule", "Host:d"}, {"other.web.port", "1"}};
  auto& log = LogCapture::Start();
  EXPECT_EQ(ExtractServiceProperties(labels),
            (SegmentProperties{{"api", {{"weight", "2"}}},
                               {"web", {{"port", "80"}, {"frontend.rule", "Host:w"}}}}));
  // Unlike ExtractKorvaneLabels, which would return one default segment here, this form returns an
  // empty map.
  EXPECT_EQ(ExtractServiceProperties({{"korvane.port", "81"}}), SegmentProperties{});
  // Checked after both calls: this path writes no debug lines, so it needs no masking.
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace korvane::provider::label
