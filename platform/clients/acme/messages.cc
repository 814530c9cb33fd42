/*
 * Turns the CA's JSON answers and two HTTP header values into plain structs, and accounts and
 * problems back into text. Each JSON parser goes through Decode, which parses the body, lets a
 * callback pull members out through a Reader, and then asks the Reader whether one had the wrong
 * type. Nested objects get a Reader of their own, whose fault is passed to the outer one, so
 * callbacks read straight on and Decode checks once at the end. Absent and null members are no
 * fault and give empty values.
 */
#include "platform/clients/acme/messages.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/core/cookie.h"

namespace clients::acme {

namespace {

using Json = nlohmann::json;

base::Result<Json> ParseObject(std::string_view body, std::string_view what) {
  // The false turns exceptions off; text that is not JSON comes back as a discarded value instead.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Errorf("acme: the CA's %s is not a JSON object", what);
  }
  return j;
}

// The members read here are optional; one of another type is a fault of the answer.
class Reader {
 public:
  // Keeps a reference to the object and a view of its name, so both must outlive the Reader.
  Reader(const Json& j, std::string_view what) : j_(j), what_(what) {}

  std::string String(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) {
      return {};
    }
    if (!it->is_string()) {
      Fail(key);
      return {};
    }
    return it->get<std::string>();
  }
  bool Bool(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) {
      return false;
    }
    if (!it->is_boolean()) {
      Fail(key);
      return false;
    }
    return it->get<bool>();
  }
  int Int(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) {
      return 0;
    }
    // Values from 0 to 999 pass. An unsigned number too large for int64_t turns negative in the
    // conversion and is refused as well.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 999) {
      Fail(key);
      return 0;
    }
    return it->get<int>();
  }
  std::vector<std::string> Strings(const char* key) {
    std::vector<std::string> out;
    for (const Json& v : Array(key)) {
      if (!v.is_string()) {
        Fail(key);
        // One element of the wrong type drops the whole list, not just that element.
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  // The elements of an array member (none when absent).
  const Json& Array(const char* key) {
    // Callers loop over the returned reference, so the empty case needs an array that outlives the
    // call.
    static const Json empty = Json::array();
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) {
      return empty;
    }
    if (!it->is_array()) {
      Fail(key);
      return empty;
    }
    return *it;
  }
  // The pointer leads into the document being read and is valid only as long as that is; null
  // stands for absent, null or wrongly typed.
  const Json* Object(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) {
      return nullptr;
    }
    if (!it->is_object()) {
      Fail(key);
      return nullptr;
    }
    return &*it;
  }
  void Fail(std::string_view key) {
    // Only the first fault is kept; later ones often follow from it.
    if (!error_) {
      error_ = base::Errorf("acme: the CA's %s has a bad %q member", what_, key);
    }
  }
  // Takes over the fault of a nested Reader as it stands, so the message names the inner object
  // and not the one around it.
  void Fail(const base::Error& e) {
    if (!error_) {
      error_ = e;
    }
  }
  const std::optional<base::Error>& Error() const { return error_; }

 private:
  const Json& j_;
  std::string_view what_;
  std::optional<base::Error> error_;
};

Identifier ReadIdentifier(Reader& outer, const Json* j) {
  Identifier id;
  // Lets callers pass the result of Object() unchecked; a missing identifier becomes an empty one.
  if (j == nullptr) {
    return id;
  }
  Reader r(*j, "identifier");
  id.Type = r.String("type");
  id.Value = r.String("value");
  if (r.Error()) {
    outer.Fail(*r.Error());
  }
  return id;
}

Problem ReadProblem(Reader& outer, const Json& j) {
  Reader r(j, "problem document");
  Problem p;
  p.Type = r.String("type");
  p.Detail = r.String("detail");
  p.Status = r.Int("status");
  for (const Json& s : r.Array("subproblems")) {
    if (!s.is_object()) {
      r.Fail("subproblems");
      break;
    }
    Reader sr(s, "subproblem");
    Subproblem sub;
    sub.Type = sr.String("type");
    sub.Detail = sr.String("detail");
    // Set only when the member is there, because ProblemText tells a missing identifier from an
    // empty one.
    if (const Json* id = sr.Object("identifier")) {
      sub.Identifier = ReadIdentifier(sr, id);
    }
    if (sr.Error()) {
      // Faults climb one level at a time: identifier to subproblem, subproblem to problem, and
      // problem to whichever Reader was passed in.
      r.Fail(*sr.Error());
    }
    p.Subproblems.push_back(std::move(sub));
  }
  if (r.Error()) {
    outer.Fail(*r.Error());
  }
  return p;
}

// Shared by orders and challenges; no "error" member, or a null one, means that no problem was
// reported.
std::optional<Problem> ReadError(Reader& r) {
  if (const Json* e = r.Object("error")) {
    return ReadProblem(r, *e);
  }
  return std::nullopt;
}

Challenge ReadChallenge(Reader& outer, const Json& j) {
  Reader r(j, "challenge");
  Challenge c;
  c.Type = r.String("type");
  c.URL = r.String("url");
  c.Status = r.String("status");
  c.Token = r.String("token");
  c.Validated = r.String("validated");
  c.Error = ReadError(r);
  if (r.Error()) {
    outer.Fail(*r.Error());
  }
  return c;
}

// Parses `body` as a JSON object and reads it with `read(reader, object)`; the first fault of
// a member is the result.
template <class T, class F>
base::Result<T> Decode(std::string_view body, std::string_view what, F read) {
  auto j = ParseObject(body, what);
  if (!j) {
    return j.error();
  }
  Reader r(*j, what);
  // The value must own its data, since the parsed document is gone after the return; the String
  // and Strings readers hand out copies for this.
  T value = read(r, *j);
  if (r.Error()) {
    return *r.Error();
  }
  return value;
}

}  // namespace

base::Result<Directory> ParseDirectory(std::string_view body) {
  return Decode<Directory>(body, "directory", [](Reader& r, [[maybe_unused]] const Json& j) {
    Directory d;
    d.NewNonce = r.String("newNonce");
    d.NewAccount = r.String("newAccount");
    d.NewOrder = r.String("newOrder");
    d.RevokeCert = r.String("revokeCert");
    d.KeyChange = r.String("keyChange");
    if (const Json* meta = r.Object("meta")) {
      Reader m(*meta, "directory meta");
      d.TermsOfService = m.String("termsOfService");
      d.ExternalAccountRequired = m.Bool("externalAccountRequired");
      if (m.Error()) {
        r.Fail(*m.Error());
      }
    }
    // These three URLs are the only members insisted on. One of the wrong type also reads as
    // empty, but its own fault has been recorded by then and is the one reported.
    if (!r.Error() && (d.NewNonce.empty() || d.NewAccount.empty() || d.NewOrder.empty())) {
      r.Fail(base::NewError("acme: the CA's directory lacks newNonce, newAccount or newOrder"));
    }
    return d;
  });
}

base::Result<Account> ParseAccount(std::string_view body) {
  return Decode<Account>(body, "account", [body](Reader& r, [[maybe_unused]] const Json& j) {
    Account a;
    a.Status = r.String("status");
    a.Contact = r.Strings("contact");
    a.TermsOfServiceAgreed = r.Bool("termsOfServiceAgreed");
    a.Orders = r.String("orders");
    a.OnlyReturnExisting = r.Bool("onlyReturnExisting");
    if (const Json* eab = r.Object("externalAccountBinding")) {
      // Kept as compact JSON text, so that the struct needs no JSON type; AccountJSON parses it
      // back.
      a.ExternalAccountBinding = eab->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // The body exactly as received, including members that are not read here.
    a.JSON = std::string(body);
    return a;
  });
}

base::Result<Order> ParseOrder(std::string_view body) {
  return Decode<Order>(body, "order", [](Reader& r, [[maybe_unused]] const Json& j) {
    Order o;
    o.Status = r.String("status");
    o.Expires = r.String("expires");
    for (const Json& id : r.Array("identifiers")) {
      if (!id.is_object()) {
        r.Fail("identifiers");
        // The fault is recorded, so Decode discards the order; reading further elements would gain
        // nothing.
        break;
      }
      o.Identifiers.push_back(ReadIdentifier(r, &id));
    }
    o.Authorizations = r.Strings("authorizations");
    o.Finalize = r.String("finalize");
    o.Certificate = r.String("certificate");
    o.Error = ReadError(r);
    return o;
  });
}

base::Result<Authorization> ParseAuthorization(std::string_view body) {
  return Decode<Authorization>(body, "authorization",
                               [](Reader& r, [[maybe_unused]] const Json& j) {
                                 Authorization a;
                                 // A missing identifier does not fail the authorization; its type
                                 // and value stay empty.
                                 a.Identifier = ReadIdentifier(r, r.Object("identifier"));
                                 a.Status = r.String("status");
                                 a.Expires = r.String("expires");
                                 a.Wildcard = r.Bool("wildcard");
                                 for (const Json& c : r.Array("challenges")) {
                                   if (!c.is_object()) {
                                     r.Fail("challenges");
                                     break;
                                   }
                                   a.Challenges.push_back(ReadChallenge(r, c));
                                 }
                                 return a;
                               });
}

base::Result<Challenge> ParseChallenge(std::string_view body) {
  return Decode<Challenge>(body, "challenge", [](Reader& r, [[maybe_unused]] const Json& j) {
    Challenge c = ReadChallenge(r, j);
    return c;
  });
}

base::Result<Problem> ParseProblem(std::string_view body) {
  return Decode<Problem>(body, "problem document", [](Reader& r, [[maybe_unused]] const Json& j) {
    Problem p = ReadProblem(r, j);
    return p;
  });
}

// Leaves out empty and false fields, which ParseAccount reads back as the same empty and false
// values. The raw text in a.JSON is not consulted, so changes to the other fields do show up in
// the result.
std::string AccountJSON(const Account& a) {
  Json j = Json::object();
  if (!a.Status.empty()) {
    j["status"] = a.Status;
  }
  if (!a.Contact.empty()) {
    j["contact"] = a.Contact;
  }
  if (a.TermsOfServiceAgreed) {
    j["termsOfServiceAgreed"] = true;
  }
  if (!a.Orders.empty()) {
    j["orders"] = a.Orders;
  }
  if (a.OnlyReturnExisting) {
    j["onlyReturnExisting"] = true;
  }
  if (!a.ExternalAccountBinding.empty()) {
    // Parsed so that it nests as a value and not as a quoted string; text that is not JSON is left
    // out without an error.
    Json eab = Json::parse(a.ExternalAccountBinding, nullptr, false);
    if (!eab.is_discarded()) {
      j["externalAccountBinding"] = std::move(eab);
    }
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Joins the parts that are present into one line. Type "t", status 403 and detail "no" give "acme:
// t (403): no"; a subproblem of type "u" for "a.example" then adds "; a.example: u".
std::string ProblemText(const Problem& p) {
  std::string out = p.Type.empty() ? "acme: error" : "acme: " + p.Type;
  if (p.Status != 0) {
    out += base::Sprintf(" (%d)", p.Status);
  }
  if (!p.Detail.empty()) {
    out += ": " + p.Detail;
  }
  for (const auto& s : p.Subproblems) {
    out += "; ";
    if (s.Identifier) {
      out += s.Identifier->Value + ": ";
    }
    out += s.Type;
    if (!s.Detail.empty()) {
      out += ": " + s.Detail;
    }
  }
  return out;
}

// Scans each header value for targets in angle brackets, of which one value may hold several. For
// <a>;rel="up", <b> the first target ends at index 2 and its parameters at the comma at 12, so the
// search for <b> resumes at 13. A link without a rel is kept with an empty Rel.
std::vector<Link> ParseLinks(const std::vector<std::string_view>& values) {
  std::vector<Link> out;
  for (std::string_view v : values) {
    size_t pos = 0;
    while (pos < v.size()) {
      const size_t open = v.find('<', pos);
      if (open == std::string_view::npos) {
        // No further target, or below an unclosed one, ends this value only; links already found
        // stay and the next value is still read.
        break;
      }
      const size_t close = v.find('>', open);
      if (close == std::string_view::npos) {
        break;
      }
      Link link{std::string(v.substr(open + 1, close - open - 1)), ""};
      // Parameters run to the next link, which starts after a comma outside quotes.
      size_t i = close + 1;
      bool quoted = false;
      size_t end = i;
      for (; end < v.size(); end++) {
        if (v[end] == '"') {
          quoted = !quoted;
        } else if (v[end] == ',' && !quoted) {
          break;
        }
      }
      for (std::string_view param : base::strings::Split(v.substr(i, end - i), ";")) {
        param = base::strings::TrimSpace(param);
        const size_t eq = param.find('=');
        // Also skips the empty piece that comes before the first semicolon.
        if (eq == std::string_view::npos) {
          continue;
        }
        if (base::strings::EqualFold(base::strings::TrimSpace(param.substr(0, eq)), "rel")) {
          std::string_view rel = base::strings::TrimSpace(param.substr(eq + 1));
          // The size test keeps a lone quote character from counting as both the opening and the
          // closing one.
          if (rel.size() >= 2 && rel.front() == '"' && rel.back() == '"') {
            rel = rel.substr(1, rel.size() - 2);
          }
          link.Rel = std::string(rel);
        }
      }
      out.push_back(std::move(link));
      // Steps over the comma; when the value is used up this lies past its end and the loop stops.
      pos = end + 1;
    }
  }
  return out;
}

// Accepts both forms of the header, a count of seconds or an HTTP date, and returns the time to
// wait. `now` is in Unix seconds and matters only for a date.
std::optional<base::Duration> ParseRetryAfter(std::string_view value, int64_t now) {
  value = base::strings::TrimSpace(value);
  if (value.empty()) {
    return std::nullopt;
  }
  // Only digits count as a number; anything else, such as a signed value, goes on to the date
  // parser.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t seconds = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Refuses numbers that overflow and waits above 365 days; exactly 31536000 seconds still
    // passes.
    if (ec != std::errc() || seconds > 86400 * 365) {
      return std::nullopt;
    }
    return std::chrono::seconds(seconds);
  }
  auto t = http::ParseHTTPTime(value);
  if (!t) {
    return std::nullopt;
  }
  const int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  // A date already past means no wait, not a negative one: a date at 1000 gives 60 seconds when
  // now is 940, and 0 when it is 1200.
  return std::chrono::seconds(std::max<int64_t>(0, at - now));
}

}  // namespace clients::acme
