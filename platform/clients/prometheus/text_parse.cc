// The text exposition 0.0.4, read line by line: "# HELP" and "# TYPE" lines, other comments,
// and samples "name{label="value",...} value [timestamp]". Summary and histogram samples
// (_sum, _count, quantile and le labels) are gathered into one series per label set.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/prometheus/parse.h"

namespace clients::prometheus {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':')) {
    return true;
  }
  return !first && c >= '0' && c <= '9';
}

// A sample value or a label's float: decimal and exponent forms, "NaN", "Inf" and "Infinity"
// with an optional sign, in any case.
std::optional<double> ParseValue(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off here because std::from_chars does not accept a leading plus.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::strings::EqualFoldASCII(body, "inf") ||
      base::strings::EqualFoldASCII(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (base::strings::EqualFoldASCII(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // A lone sign has no number, and a second one must be refused here: from_chars takes a minus
  // itself, so "+-1" would otherwise pass.
  if (body.empty() || body[0] == '+' || body[0] == '-') {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The whole text must be used up, so "1.5x" is no value.
  if (end != body.data() + body.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite; too small rounds to zero.
    v = std::abs(v) > 1 ? std::numeric_limits<double>::infinity() : 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// A float count as a whole number of samples; what no count can be gives 0.
uint64_t ToCount(double v) {
  // Written as a negation so that NaN, for which every comparison is false, gives 0 along with the
  // negatives.
  if (!(v >= 0)) {
    return 0;
  }
  // As a double this constant is 2 to the 64th, the first value that does not fit; converting it
  // or anything larger would be undefined. Below it the fraction is cut off, so 2.9 gives 2.
  if (v >= 18446744073709551615.0) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(v);
}

// The order-free identity of a label set, for gathering summary and histogram samples.
std::string Signature(std::vector<LabelPair> labels) {
  // Sorts its own copy, so {a="1",b="2"} and {b="2",a="1"} get the same key while the caller's
  // order stays.
  std::sort(labels.begin(), labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.Name < b.Name; });
  std::string key;
  for (const LabelPair& l : labels) {
    key += l.Name;
    // 0xff and 0xfe do not occur in valid UTF-8, so they mark where a name and a value end without
    // being mistaken for text.
    key.push_back('\xff');
    key += l.Value;
    key.push_back('\xfe');
  }
  return key;
}

// A family while its lines are still coming in. `helped` and `typed` catch repeated HELP and TYPE
// lines; `typed` is also set by the first sample, after which the type can no longer change.
struct Family {
  ScrapedFamily record;
  bool helped = false;
  bool typed = false;
  // Summary and histogram series by label set.
  std::map<std::string, size_t, std::less<>> series;
};

// A cursor over one line.
struct Line {
  // A view into the chunk or into pending_, valid only while that one line is processed.
  std::string_view s;
  size_t pos = 0;

  bool AtEnd() const { return pos >= s.size(); }
  // Does not check the end, so callers must test AtEnd first.
  char Peek() const { return s[pos]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(s[pos])) {
      ++pos;
    }
  }
  // Returns the text up to the next blank, which is empty at the end of the line or on a blank.
  std::string_view Token() {
    size_t start = pos;
    while (!AtEnd() && !IsBlank(s[pos])) {
      ++pos;
    }
    return s.substr(start, pos - start);
  }
  // Returns an empty view when no name starts here, for example on a digit.
  std::string_view Name(bool colon) {
    size_t start = pos;
    while (!AtEnd() && IsNameChar(s[pos], pos == start, colon)) {
      ++pos;
    }
    return s.substr(start, pos - start);
  }
};

// Parses one body. Feed cuts the bytes into lines, ProcessLine sends each to the comment or the
// sample reader, and both add to the family that FamilyFor picks. The families are kept until
// Finish hands them to the sink. The first error ends the parse, and later calls return it again.
class TextParser final : public Parser {
 public:
  // Chunks may split a line anywhere. The sink is not used here, because a later line can still
  // add to a family seen earlier.
  base::Status Feed(std::string_view bytes, const FamilySink&) override {
    if (err_) {
      return *err_;
    }
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(bytes);
        break;
      }
      // A line that lies within one chunk is read in place; otherwise it is joined to the part
      // kept before. Feeding "a 1" and then "2\n" yields the line "a 12".
      if (pending_.empty()) {
        ProcessLine(bytes.substr(0, nl));
      } else {
        pending_.append(bytes.substr(0, nl));
        ProcessLine(pending_);
        pending_.clear();
      }
      if (err_) {
        return *err_;
      }
      bytes.remove_prefix(nl + 1);
    }
    return base::Ok();
  }

  base::Status Finish(const FamilySink& sink) override {
    if (err_) {
      return *err_;
    }
    // The last line may lack its line feed, so what is left over is read as a line of its own.
    if (!pending_.empty()) {
      ProcessLine(pending_);
      pending_.clear();
      if (err_) {
        return *err_;
      }
    }
    // Families go out in the order in which they first appeared. One that had only HELP or TYPE
    // lines has no samples and is left out.
    for (Family& f : families_) {
      if (!f.record.Metrics.empty()) {
        sink(std::move(f.record));
      }
    }
    families_.clear();
    byName_.clear();
    // Makes the parser single-use: any further Feed or Finish returns this error.
    err_ = base::Error("text format parsing error: the body was read already");
    return base::Ok();
  }

 private:
  // Only records the error; callers have to return at once, and ReadLabels also returns false so
  // that ProcessSample stops.
  void Fail(std::string_view what) {
    err_ = base::Errorf("text format parsing error in line %d: %s", lineNo_, what);
  }

  // The family a line of `name` belongs to: its own, else the summary or histogram whose
  // samples carry that suffix, else a new one.
  Family& FamilyFor(std::string_view name, bool sample) {
    // A name's own family wins over the suffix rule, so a gauge declared as latency_sum is not
    // taken for part of a latency histogram.
    if (auto it = byName_.find(name); it != byName_.end()) {
      return families_[it->second];
    }
    // Just samples are matched by suffix; a HELP or TYPE line names its family in full.
    if (sample) {
      for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
        if (!name.ends_with(suffix)) {
          continue;
        }
        auto it = byName_.find(name.substr(0, name.size() - suffix.size()));
        if (it == byName_.end()) {
          continue;
        }
        Family& f = families_[it->second];
        // With a histogram latency, latency_bucket belongs to it. A summary has no buckets, so
        // there the same name starts a family of its own.
        if (f.record.Type == FamilyType::kHistogram ||
            (f.record.Type == FamilyType::kSummary && suffix != "_bucket")) {
          return f;
        }
      }
    }
    // The index is the size before the append. Indices survive the growth of families_, whereas
    // the returned reference holds only until the next family is added.
    byName_.emplace(std::string(name), families_.size());
    Family& f = families_.emplace_back();
    f.record.Name = std::string(name);
    return f;
  }

  void ProcessLine(std::string_view text) {
    // Counted before the blank-line test, so line numbers in errors match the body and start at 1.
    ++lineNo_;
    Line line{text};
    line.SkipBlanks();
    if (line.AtEnd()) {
      return;
    }
    if (line.Peek() == '#') {
      ++line.pos;
      ProcessComment(line);
      return;
    }
    ProcessSample(line);
  }

  void ProcessComment(Line& line) {
    line.SkipBlanks();
    std::string_view keyword = line.Token();
    // Any other comment is ignored. The whole word is compared, so "# HELPER x" is a plain
    // comment.
    if (keyword != "HELP" && keyword != "TYPE") {
      return;
    }
    line.SkipBlanks();
    std::string_view name = line.Name(true);
    // The name must be followed by a blank or the end of the line; "a-b" would otherwise be read
    // as "a".
    if (name.empty() || (!line.AtEnd() && !IsBlank(line.Peek()))) {
      return Fail("invalid metric name in comment");
    }
    line.SkipBlanks();
    Family& f = FamilyFor(name, false);
    if (keyword == "HELP") {
      if (f.helped) {
        return Fail(base::Sprintf("second HELP line for metric name %q", name));
      }
      f.helped = true;
      std::string help;
      for (; !line.AtEnd(); ++line.pos) {
        char c = line.Peek();
        if (c != '\\') {
          help.push_back(c);
          continue;
        }
        if (++line.pos == line.s.size()) {
          return Fail("invalid escape sequence at the end of the line");
        }
        c = line.Peek();
        if (c == '\\') {
          help.push_back('\\');
        } else if (c == 'n') {
          help.push_back('\n');
        } else {
          return Fail(base::Sprintf("invalid escape sequence '\\%c'", c));
        }
      }
      f.record.Help = std::move(help);
      return;
    }
    // The type decides how samples are stored, so it cannot be set once a sample has been read.
    if (f.typed) {
      return Fail(base::Sprintf(
          "second TYPE line for metric name %q, or TYPE reported after samples", name));
    }
    std::string_view type = line.Token();
    static constexpr std::pair<std::string_view, FamilyType> kTypes[] = {
        {"counter", FamilyType::kCounter},     {"gauge", FamilyType::kGauge},
        {"summary", FamilyType::kSummary},     {"untyped", FamilyType::kUntyped},
        {"histogram", FamilyType::kHistogram},
    };
    for (const auto& [word, t] : kTypes) {
      // The type word may be in any case, so "Counter" is accepted.
      if (base::strings::EqualFoldASCII(type, word)) {
        f.typed = true;
        f.record.Type = t;
        return;
      }
    }
    Fail(base::Sprintf("unknown metric type %q", type));
  }

  // Reads `{name="value",...}` (the cursor on "{") into `labels`; the quantile or le label of
  // a summary or histogram goes to `special` instead.
  bool ReadLabels(Line& line, FamilyType type, std::vector<LabelPair>& labels,
                  std::optional<double>& special) {
    ++line.pos;
    // Empty for the other types, and since label names are never empty, nothing matches it: on a
    // gauge, "le" is an ordinary label.
    std::string_view specialName = type == FamilyType::kSummary     ? "quantile"
                                   : type == FamilyType::kHistogram ? "le"
                                                                    : "";
    while (true) {
      line.SkipBlanks();
      if (line.AtEnd()) {
        Fail("unexpected end of label set");
        return false;
      }
      // Tested at the top of each round, which admits both "{}" and a comma before the closing
      // brace.
      if (line.Peek() == '}') {
        ++line.pos;
        return true;
      }
      std::string_view name = line.Name(false);
      if (name.empty()) {
        Fail(base::Sprintf("invalid label name for metric %q", std::string_view(lastName_)));
        return false;
      }
      // Prometheus uses this label for the metric name itself, so a sample may not set it.
      if (name == "__name__") {
        Fail(base::Sprintf("label name %q is reserved", name));
        return false;
      }
      line.SkipBlanks();
      if (line.AtEnd() || line.Peek() != '=') {
        Fail(base::Sprintf("expected '=' after label name %q", name));
        return false;
      }
      ++line.pos;
      line.SkipBlanks();
      if (line.AtEnd() || line.Peek() != '"') {
        Fail(base::Sprintf("expected '\"' at start of label value for %q", name));
        return false;
      }
      ++line.pos;
      std::string value;
      bool closed = false;
      for (; !line.AtEnd(); ++line.pos) {
        char c = line.Peek();
        if (c == '"') {
          closed = true;
          ++line.pos;
          break;
        }
        if (c != '\\') {
          value.push_back(c);
          continue;
        }
        // A backslash as the last character leaves `closed` false and is reported as an
        // unterminated value.
        if (++line.pos == line.s.size()) {
          break;
        }
        c = line.Peek();
        if (c == '\\' || c == '"') {
          value.push_back(c);
        } else if (c == 'n') {
          value.push_back('\n');
        } else {
          Fail(base::Sprintf("invalid escape sequence '\\%c'", c));
          return false;
        }
      }
      if (!closed) {
        Fail(base::Sprintf("unterminated label value for %q", name));
        return false;
      }
      // Kept out of `labels`, so that all bucket or quantile lines of one series have the same
      // signature.
      if (name == specialName) {
        special = ParseValue(value);
        if (!special) {
          Fail(base::Sprintf("expected float as value for '%s' label, got %q", name, value));
          return false;
        }
      } else {
        for (const LabelPair& l : labels) {
          if (l.Name == name) {
            Fail(base::Sprintf("duplicate label names for metric %q", std::string_view(lastName_)));
            return false;
          }
        }
        labels.push_back({std::string(name), std::move(value)});
      }
      line.SkipBlanks();
      // A comma is consumed here, while a closing brace is left for the next round to handle.
      if (!line.AtEnd() && line.Peek() == ',') {
        ++line.pos;
      } else if (line.AtEnd() || line.Peek() != '}') {
        Fail(base::Sprintf("unexpected text after label value of %q", name));
        return false;
      }
    }
  }

  // Reads the name, labels, value and optional timestamp, and stores the sample only when the
  // whole line has parsed.
  void ProcessSample(Line& line) {
    std::string_view name = line.Name(true);
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
      return Fail("invalid metric name");
    }
    // Kept for the messages of ReadLabels, which is not given the metric name.
    lastName_ = name;
    Family& f = FamilyFor(name, true);
    // A sample before any TYPE line makes the family untyped, and a TYPE line after it is then an
    // error.
    if (!f.typed) {
      f.typed = true;
      f.record.Type = FamilyType::kUntyped;
    }
    std::vector<LabelPair> labels;
    std::optional<double> special;
    line.SkipBlanks();
    if (!line.AtEnd() && line.Peek() == '{' && !ReadLabels(line, f.record.Type, labels, special)) {
      return;
    }
    line.SkipBlanks();
    std::string_view valueText = line.Token();
    std::optional<double> value = ParseValue(valueText);
    if (!value) {
      return Fail(base::Sprintf("expected float as value, got %q", valueText));
    }
    line.SkipBlanks();
    std::optional<int64_t> timestamp;
    if (!line.AtEnd()) {
      std::string_view ts = line.Token();
      int64_t t = 0;
      auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), t);
      // The timestamp must be a whole integer; "1.5" stops at the point and is refused.
      if (ec != std::errc() || end != ts.data() + ts.size()) {
        return Fail(base::Sprintf("expected integer as timestamp, got %q", ts));
      }
      timestamp = t;
      line.SkipBlanks();
      if (!line.AtEnd()) {
        return Fail(base::Sprintf("spurious string after timestamp: %q", line.Token()));
      }
    }
    ScrapedFamily& rec = f.record;
    // Other types get one series per line, with no merging of equal label sets.
    if (rec.Type != FamilyType::kSummary && rec.Type != FamilyType::kHistogram) {
      ScrapedMetric& m = rec.Metrics.emplace_back();
      m.Labels = std::move(labels);
      m.Value = *value;
      m.TimestampMs = timestamp;
      return;
    }
    // Lines of one summary or histogram series meet here: latency_sum{code="200"} and
    // latency_bucket{code="200",le="5"} share a key and so fill the same metric.
    std::string key = Signature(labels);
    auto it = f.series.find(key);
    if (it == f.series.end()) {
      // The index is taken before the append on the next line, so it points at the new metric.
      it = f.series.emplace(std::move(key), rec.Metrics.size()).first;
      rec.Metrics.emplace_back().Labels = std::move(labels);
    }
    ScrapedMetric& m = rec.Metrics[it->second];
    // A line without a timestamp keeps the one set by an earlier line of the series.
    if (timestamp) {
      m.TimestampMs = timestamp;
    }
    // What follows the family name tells which part this is: "_sum" for latency_sum in the family
    // latency, and nothing for a quantile line.
    std::string_view suffix = name.substr(std::min(rec.Name.size(), name.size()));
    if (name.size() == rec.Name.size()) {
      suffix = {};
    }
    if (suffix == "_count") {
      m.SampleCount = ToCount(*value);
    } else if (suffix == "_sum") {
      m.SampleSum = *value;
    } else if (special && rec.Type == FamilyType::kSummary) {
      m.Quantiles.push_back({*special, *value});
    } else if (special && suffix == "_bucket") {
      m.Buckets.push_back({*special, ToCount(*value)});
    }
  }

  // The start of a line whose line feed has not arrived yet.
  std::string pending_;
  int lineNo_ = 0;
  std::string lastName_;
  std::vector<Family> families_;
  // Family name to index in families_; FamilyFor adds to both together and Finish clears both.
  std::map<std::string, size_t, std::less<>> byName_;
  // Once set, it is returned by every later Feed and Finish.
  std::optional<base::Error> err_;
};

}  // namespace

std::unique_ptr<Parser> NewTextParser() { return std::make_unique<TextParser>(); }

}  // namespace clients::prometheus
