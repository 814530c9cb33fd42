/*
 * Turns option text into the values of the static configuration and back, decides which access-log
 * fields and headers are kept, matches tags against constraint patterns, and defines the
 * reflection descriptors of the records. The Set methods that take text append to the list, or
 * merge into the map, they are called on, so repeated options accumulate and nothing already there
 * is cleared. NewConstraint is the single parser of constraint text: both
 * Constraint::UnmarshalText and Constraints::Set go through it, and the glob matcher later reads
 * the pattern it stored. Keep and KeepHeader only read the records and treat missing ones as
 * "keep".
 */
#include "korvane/types/static.h"

#include "korvane/types/text.h"
#include "platform/base/fmt.h"
#include "varsk/parse/parse.h"

namespace korvane::types {

using text::Bracketed;
using text::SplitAny;
using text::SplitEvery;

namespace {

// Lists the blanks explicitly, so the result does not depend on the locale and a negative char is
// harmless, unlike with std::isspace.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Shared by both mode maps. Modes are stored unchecked, so a misspelt one is accepted here and
// only loses its effect in Keep or KeepHeader, which fall back to a default. The status returned
// is always Ok.
template <class M>
base::Status SetModes(M& m, std::string_view text) {
  // Quotes come off the two ends only, however many there are and without pairing them; a quote
  // between words stays part of its word.
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) {
      i++;
    }
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) {
      i++;
    }
    std::string_view word = text.substr(start, i - start);
    size_t eq = word.find('=');
    // The word is empty only when trailing blanks ran to the end of the text; i then equals the
    // size, so continue also ends the loop.
    if (word.empty() || eq == std::string_view::npos) {
      continue;
    }
    // The split is at the first "=", so "a=b=c" stores "b=c" under "a". Assigning through the
    // index lets a later word replace an earlier mode for the same name, including one from a
    // previous call.
    m[std::string(word.substr(0, eq))] = std::string(word.substr(eq + 1));
  }
  // Text without any name=mode word still leaves a non-nil, empty map, which keeps an option that
  // was given distinct from a map never set.
  if (m.IsNil()) {
    m.SetNil(false);
  }
  return base::Ok();
}

template <class M>
std::string ModesString(const M& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) {
      out.push_back(' ');
    }
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

base::Status StatusCodes::Set(std::string_view text) {
  for (auto& piece : SplitAny(text, ",;")) {
    push_back(std::move(piece));
  }
  return base::Ok();
}

std::string StatusCodes::String() const { return Bracketed(*this); }

base::Status FieldNames::Set(std::string_view text) { return SetModes(*this, text); }
std::string FieldNames::String() const { return ModesString(*this); }
base::Status FieldHeaderNames::Set(std::string_view text) { return SetModes(*this, text); }
std::string FieldHeaderNames::String() const { return ModesString(*this); }

base::Status Buckets::Set(std::string_view text) {
  for (const auto& piece : SplitAny(text, ",;")) {
    auto v = varsk::parse::ParseFloat(piece);
    if (!v) {
      return v.error();
    }
    // Bounds keep the order in which they were written: "5,0.1" appends 5 and then 0.1, as nothing
    // here sorts them or removes duplicates.
    push_back(*v);
  }
  return base::Ok();
}

std::string Buckets::String() const {
  std::vector<std::string> items;
  for (double b : *this) {
    items.push_back(base::FormatFloat(b, 'g', -1, 64));
  }
  return Bracketed(items);
}

// Keeping empty pieces lets String give back the same text: "a,,b" becomes three items, the middle
// one empty, and joins to "a,,b" again.
base::Status DNSResolvers::Set(std::string_view text) {
  for (auto& piece : SplitEvery(text, ',')) {
    push_back(std::move(piece));
  }
  return base::Ok();
}

std::string DNSResolvers::String() const { return text::Join(*this, ","); }

bool Keep(const AccessLogFields* fields, std::string_view field) {
  if (fields == nullptr) {
    return true;
  }
  // Only a name's exact "drop" or "keep" overrides this default. With a default of "drop" and
  // Names holding x as "keep" and y as "redact", x is kept, while y has a mode unknown here and is
  // dropped like an unlisted field.
  bool keep = fields->DefaultMode != "drop";
  auto it = fields->Names.find(field);
  if (it == fields->Names.end()) {
    return keep;
  }
  if (it->second == "drop") {
    return false;
  }
  if (it->second == "keep") {
    return true;
  }
  return keep;
}

std::string KeepHeader(const AccessLogFields* fields, std::string_view header) {
  // Without a Headers record the answer is "keep" even if the fields' own DefaultMode is "drop";
  // that mode governs fields and is not consulted for headers.
  if (fields == nullptr || !fields->Headers) {
    return "keep";
  }
  auto valid = [](const std::string& mode) {
    return mode == "keep" || mode == "drop" || mode == "redact";
  };
  const FieldHeaders& h = *fields->Headers;
  // An empty or unknown default counts as "keep", and an unknown mode for a single header falls
  // back to this value, so callers get one of the three modes and no other text.
  std::string mode = valid(h.DefaultMode) ? h.DefaultMode : "keep";
  auto it = h.Names.find(header);
  if (it != h.Names.end() && valid(it->second)) {
    return it->second;
  }
  return mode;
}

void Domain::Set(const std::vector<std::string>& names) {
  if (names.empty()) {
    return;
  }
  Main = names[0];
  // The whole SANs list is replaced, so names from an earlier call do not linger; a single name
  // leaves it empty.
  SANs = reflect::List<std::string>(std::vector<std::string>(names.begin() + 1, names.end()));
}

std::vector<std::string> Domain::ToStrArray() const {
  std::vector<std::string> out;
  if (!Main.empty()) {
    out.push_back(Main);
  }
  out.insert(out.end(), SANs.begin(), SANs.end());
  return out;
}

base::Status Domains::Set(std::string_view text) {
  auto names = SplitAny(text, ",;");
  // This check has to come before Domain::Set, which ignores an empty list and would let a domain
  // without names be appended.
  if (names.empty()) {
    return base::Errorf("parse error ACME.Domain. Unable to parse %s", text);
  }
  // One call adds one domain, whatever the separators: "a,b;c" gives Main a with SANs b and c.
  // Several domains need several calls.
  Domain d;
  d.Set(names);
  push_back(std::move(d));
  return base::Ok();
}

std::string Domains::String() const {
  std::vector<std::string> items;
  for (const Domain& d : *this) {
    items.push_back("{Main:" + d.Main + " SANs:" + Bracketed(d.SANs) + "}");
  }
  return Bracketed(items);
}

base::Result<Constraint> NewConstraint(std::string_view expression) {
  std::string_view op;
  Constraint c;
  // "==" is looked for first and anywhere in the text, so "tag==a!=b" is a must-match constraint
  // with the pattern "a!=b".
  if (expression.find("==") != std::string_view::npos) {
    op = "==";
    c.MustMatch = true;
  } else if (expression.find("!=") != std::string_view::npos) {
    op = "!=";
    c.MustMatch = false;
  } else {
    return base::Errorf("constraint expression missing valid operator: '==' or '!='");
  }
  size_t pos = expression.find(op);
  // Everything before the operator must be exactly "tag"; a space before the operator is enough to
  // fail. The pattern after it is not checked and may be empty, in which case it matches only an
  // empty tag.
  if (expression.substr(0, pos) != "tag") {
    return base::Errorf("constraint must be tag-based. Syntax: tag==us-*");
  }
  c.Key = "tag";
  c.Regex = std::string(expression.substr(pos + op.size()));
  return c;
}

std::string Constraint::String() const { return Key + (MustMatch ? "==" : "!=") + Regex; }

base::Status Constraint::UnmarshalText(std::string_view text) {
  // Parsing goes into a separate value first, so a failure leaves this constraint unchanged.
  auto c = NewConstraint(text);
  if (!c) {
    return c.error();
  }
  *this = std::move(*c);
  return base::Ok();
}

namespace {

// "*" is any run of characters; every other character stands for itself; whole text.
bool Glob(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  // Scans without recursion, remembering only the latest "*" and where its run ends. On a mismatch
  // that run grows by one character and matching resumes just after the star. For "us-*1" against
  // "us-11", the star first takes nothing and "1" matches at index 3, but text remains; the run
  // then grows to one character, "1" matches at index 4, and both end together.
  while (t < text.size()) {
    // The star is tested before the literal comparison, so a "*" in the pattern is a wildcard even
    // where the text itself has a "*".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Stars left over match an empty run, which is how "us-*" accepts "us-".
  while (p < pattern.size() && pattern[p] == '*') {
    p++;
  }
  return p == pattern.size();
}

}  // namespace

// MustMatch plays no part in the result: for "tag!=us-*" and the tag "us-east" this returns true,
// and the caller has to apply the negation. An empty tag list gives false.
bool Constraint::MatchConstraintWithAtLeastOneTag(const std::vector<std::string>& tags) const {
  for (const auto& tag : tags) {
    if (Glob(Regex, tag)) {
      return true;
    }
  }
  return false;
}

base::Status Constraints::Set(std::string_view text) {
  // Empty pieces are kept by the split and then fail to parse, so "tag==a," appends the first
  // constraint and returns the missing-operator error for the second.
  for (const auto& piece : SplitEvery(text, ',')) {
    auto c = NewConstraint(piece);
    if (!c) {
      return c.error();
    }
    push_back(std::move(*c));
  }
  return base::Ok();
}

std::string Constraints::String() const {
  std::vector<std::string> items;
  for (const auto& c : *this) {
    // Set appends only parsed constraints, but the element type is optional, so an entry without a
    // value that came in another way is printed as "<nil>" instead of being dereferenced.
    items.push_back(c ? c->String() : "<nil>");
  }
  return Bracketed(items);
}

// The descriptors of the records declared in static.h, built here once.
REFLECT_DEFINE(AccessLogFilters, "types.AccessLogFilters",
               REFLECT_FIELD(StatusCodes)
                   .Json("statusCodes")
                   .OmitEmpty()
                   .Description("Keep access logs with status codes in the specified range")
                   .Export(),
               REFLECT_FIELD(RetryAttempts)
                   .Json("retryAttempts")
                   .OmitEmpty()
                   .Description("Keep access logs when at least one retry happened")
                   .Export(),
               REFLECT_FIELD(MinDuration)
                   .Json("duration")
                   .OmitEmpty()
                   .Description("Keep access logs when request took longer than the specified duration")
                   .Export())

REFLECT_DEFINE(FieldHeaders, "types.FieldHeaders",
               REFLECT_FIELD(DefaultMode)
                   .Json("defaultMode")
                   .OmitEmpty()
                   .Description("Default mode for fields: keep | drop | redact")
                   .Export(),
               REFLECT_FIELD(Names)
                   .Json("names")
                   .OmitEmpty()
                   .Description("Override mode for headers")
                   .Export())

REFLECT_DEFINE(AccessLogFields, "types.AccessLogFields",
               REFLECT_FIELD(DefaultMode)
                   .Json("defaultMode")
                   .OmitEmpty()
                   .Description("Default mode for fields: keep | drop")
                   .Export(),
               REFLECT_FIELD(Names)
                   .Json("names")
                   .OmitEmpty()
                   .Description("Override mode for fields")
                   .Export(),
               REFLECT_FIELD(Headers)
                   .Json("headers")
                   .OmitEmpty()
                   .Description("Headers to keep, drop or redact")
                   .Export())

REFLECT_DEFINE(AccessLog, "types.AccessLog",
               REFLECT_FIELD(FilePath)
                   .Json("file")
                   .OmitEmpty()
                   .Description("Access log file path. Stdout is used when omitted or empty")
                   .Export(),
               REFLECT_FIELD(Format)
                   .Json("format")
                   .OmitEmpty()
                   .Description("Access log format: json | common")
                   .Export(),
               REFLECT_FIELD(Filters)
                   .Json("filters")
                   .OmitEmpty()
                   .Description("Access log filters, used to keep only specific access logs")
                   .Export(),
               REFLECT_FIELD(Fields).Json("fields").OmitEmpty().Description("AccessLogFields").Export(),
               REFLECT_FIELD(BufferingSize)
                   .Json("bufferingSize")
                   .OmitEmpty()
                   .Description("Number of access log lines to process in a buffered way. Default 0.")
                   .Export())

REFLECT_DEFINE(KorvaneLog, "types.KorvaneLog",
               REFLECT_FIELD(FilePath)
                   .Json("file")
                   .OmitEmpty()
                   .Description("Korvane log file path. Stdout is used when omitted or empty"),
               REFLECT_FIELD(Format)
                   .Json("format")
                   .OmitEmpty()
                   .Description("Korvane log format: json | common"))

REFLECT_DEFINE(Prometheus, "types.Prometheus",
               REFLECT_FIELD(Buckets).Description("Buckets for latency metrics").Export(),
               REFLECT_FIELD(EntryPoint).Description("EntryPoint").Export())

REFLECT_DEFINE(Datadog, "types.Datadog", REFLECT_FIELD(Address).Description("DataDog's address"),
               REFLECT_FIELD(PushInterval).Description("DataDog push interval").Export())

REFLECT_DEFINE(Statsd, "types.Statsd", REFLECT_FIELD(Address).Description("StatsD address"),
               REFLECT_FIELD(PushInterval).Description("StatsD push interval").Export())

REFLECT_DEFINE(InfluxDB, "types.InfluxDB", REFLECT_FIELD(Address).Description("InfluxDB address"),
               REFLECT_FIELD(Protocol).Description("InfluxDB address protocol (udp or http)"),
               REFLECT_FIELD(PushInterval).Description("InfluxDB push interval").Export(),
               REFLECT_FIELD(Database)
                   .Description("InfluxDB database used when protocol is http")
                   .Export(),
               REFLECT_FIELD(RetentionPolicy)
                   .Description("InfluxDB retention policy used when protocol is http")
                   .Export())

REFLECT_DEFINE(Metrics, "types.Metrics",
               REFLECT_FIELD(Prometheus).Description("Prometheus metrics exporter type").Export(),
               REFLECT_FIELD(Datadog).Description("DataDog metrics exporter type").Export(),
               REFLECT_FIELD(StatsD).Description("StatsD metrics exporter type").Export(),
               REFLECT_FIELD(InfluxDB).Description("InfluxDB metrics exporter type"))

REFLECT_DEFINE(Statistics, "types.Statistics",
               REFLECT_FIELD(RecentErrors).Description("Number of recent errors logged").Export())

REFLECT_DEFINE(Store, "types.Store", REFLECT_FIELD(Client).Json("Store").Toml("Store").Kv("store"),
               REFLECT_FIELD(Prefix).Export())

REFLECT_DEFINE(Cluster, "types.Cluster", REFLECT_FIELD(Node).Description("Node name").Export(),
               REFLECT_FIELD(Store).Export())

REFLECT_DEFINE(Domain, "types.Domain", REFLECT_FIELD(Main), REFLECT_FIELD(SANs))

}  // namespace korvane::types
