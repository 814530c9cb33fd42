// Segments: one container or service exposing several frontend/backend pairs, each named inside
// the label key (korvane.web.port, korvane.web.frontend.rule). The providers split a label map
// into one map per segment, written without the segment name, and give each to the builders.
// Also the compiled key patterns that the segment functions and the builders share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/label/label.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace korvane::provider::label {

// The labels of one segment, keys without the segment name.
using SegmentPropertyValues = Labels;
// Segment name -> its labels; the default segment has the empty name.
using SegmentProperties = std::map<std::string, SegmentPropertyValues, std::less<>>;

// A compiled label-key pattern with groups; read-only and safe to share.
class KeyPattern {
 public:
  // The expressions are constants of this code: one that does not compile ends the program.
  explicit KeyPattern(std::string_view expression);
  ~KeyPattern();
  KeyPattern(const KeyPattern&) = delete;
  KeyPattern& operator=(const KeyPattern&) = delete;

  // The leftmost match in `text`: the matched text, then every group ("" for a group that took
  // no part). Empty when the pattern does not match.
  std::vector<std::string> FindStringSubmatch(std::string_view text) const;

 private:
  std::unique_ptr<const re2::RE2> re_;
};

// "^korvane\.(?P<segment_name>.+?)\.(?P<property_name>port|portIndex|portName|weight|protocol|
// backend|frontend\.(.+))$" (one line): segment name, property name, frontend remainder.
const KeyPattern& SegmentPropertyPattern();
// "^korvane\.(?P<segment_name>.+?)\.port$".
const KeyPattern& PortPattern();
// "^korvane\.frontend\.errors\.(?P<name>[^ .]+)\.(?P<field>[^ .]+)$".
const KeyPattern& ErrorPagePattern();
// "^korvane\.frontend\.rateLimit\.rateSet\.(?P<name>[^ .]+)\.(?P<field>[^ .]+)$".
const KeyPattern& RateSetPattern();

// The groups of a segment key (whole key, segment name, property name, frontend remainder), or
// empty. Keys under "korvane.frontend." and "korvane.backend." belong to the default segment
// and never match, though the pattern alone would misread some of them.
std::vector<std::string> FindSegmentSubmatch(std::string_view name);

// Splits the labels of one container or service by segment. Labels of other tools are dropped;
// a segment key goes to its segment as "korvane." + property; every other "korvane." label goes
// to the default segment, whose labels every named segment then inherits (its own values win).
// With named segments the default one is left out; without, it is the only one.
SegmentProperties ExtractKorvaneLabels(const Labels& labels);

// The older per-service form: segment keys only, each under its bare property name ("port",
// "frontend.rule"); no default segment, no inheritance.
SegmentProperties ExtractServiceProperties(const Labels& labels);

// The segment names, in the map's order.
std::vector<std::string> GetSegmentNames(const SegmentProperties& properties);

}  // namespace korvane::provider::label
