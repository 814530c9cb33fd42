/*
 * Parses placement constraints from text and evaluates them against nodes. ParseConstraint splits
 * the text at its first operator, checks key and value, and fills a Constraint; Matches compares
 * that one value with the node's field and then applies the operator. The two share a division of
 * work over letter case: parsing keeps the value as written, and matching decides for each key
 * whether case counts.
 */
#include "platform/orchestrator/constraint.h"

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace {

namespace strings = base::strings;

base::Error Invalid(std::string_view text, std::string_view why) {
  return StatusError(Code::kInvalidArgument, base::Sprintf("invalid constraint %q: %s", text, why));
}

constexpr std::string_view kLabelPrefix = "node.labels.";

}  // namespace

base::Result<Constraint> ParseConstraint(std::string_view text) {
  // npos is the largest size_t, so min picks the operator that comes first and yields npos only
  // when both are absent. For "node.id!=a", eq is npos and ne is 7, so at is 7 and equal becomes
  // false.
  size_t eq = text.find("==");
  size_t ne = text.find("!=");
  size_t at = std::min(eq, ne);
  if (at == std::string_view::npos) {
    return Invalid(text, "expected \"==\" or \"!=\"");
  }
  Constraint c;
  c.equal = at == eq;
  std::string_view key = strings::TrimSpace(text.substr(0, at));
  std::string_view value = strings::TrimSpace(text.substr(at + 2));
  if (value.find("==") != std::string_view::npos || value.find("!=") != std::string_view::npos) {
    return Invalid(text, "more than one operator");
  }
  if (value.empty()) {
    return Invalid(text, "the value is empty");
  }
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, pass; as negative
  // chars they would fall below 0x20.
  for (unsigned char ch : value) {
    if (ch < 0x20 || ch == 0x7f) {
      return Invalid(text, "the value holds a control character");
    }
  }
  // The lowered copy only serves to recognize the key. The label is cut from the original, so
  // "NODE.LABELS.Zone" still asks for the label "Zone".
  std::string lower = strings::ToLower(key);
  if (lower == "node.id") {
    c.key = Constraint::Key::kID;
  } else if (lower == "node.hostname") {
    c.key = Constraint::Key::kHostname;
  } else if (lower == "node.role") {
    c.key = Constraint::Key::kRole;
    std::string role = strings::ToLower(value);
    if (role != "manager" && role != "worker") {
      return Invalid(text, base::Sprintf("unknown role %q", value));
    }
  } else if (lower.starts_with(kLabelPrefix)) {
    c.key = Constraint::Key::kLabel;
    c.label = std::string(key.substr(kLabelPrefix.size()));
    if (c.label.empty()) {
      return Invalid(text, "the label key is empty");
    }
  } else {
    return Invalid(text, base::Sprintf("unknown key %q", key));
  }
  c.value = std::string(value);
  return c;
}

// Stops at the first bad text and returns its error, never a partial list.
base::Result<std::vector<Constraint>> ParseConstraints(std::span<const std::string> texts) {
  std::vector<Constraint> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto c = ParseConstraint(t);
    if (!c) {
      return c.error();
    }
    out.push_back(std::move(*c));
  }
  return out;
}

// Finds out whether the values are the same, then compares that with the operator. A missing label
// leaves same false, so "==" fails and "!=" holds. A role other than MANAGER counts as "worker".
bool Matches(const Constraint& c, const v1::Node& node) {
  bool same = false;
  switch (c.key) {
    case Constraint::Key::kID:
      same = node.meta().id() == c.value;
      break;
    case Constraint::Key::kHostname:
      same = strings::EqualFold(node.description().hostname(), c.value);
      break;
    case Constraint::Key::kRole:
      same = strings::EqualFold(node.role() == v1::MANAGER ? "manager" : "worker", c.value);
      break;
    case Constraint::Key::kLabel: {
      const auto& labels = node.spec().annotations().labels();
      auto it = labels.find(c.label);
      same = it != labels.end() && it->second == c.value;
      break;
    }
  }
  return same == c.equal;
}

// An empty list matches every node.
bool MatchesAll(std::span<const Constraint> cs, const v1::Node& node) {
  for (const auto& c : cs) {
    if (!Matches(c, node)) {
      return false;
    }
  }
  return true;
}

}  // namespace qvorch
