/*
 * Turns the items of a DynamoDB table into one configuration and sends it on a channel. Provide
 * starts a pool routine that runs watch, where each attempt makes a client and hands SendAndPoll a
 * builder that scans the table page by page and decodes item by item. Attribute values go through
 * two steps: their type tags are stripped to give plain JSON, which reflection then decodes into a
 * record. A malformed item is logged and left out, while a client or scan error fails the build
 * and is returned to the caller.
 */
#include "korvane/provider/dynamodb/provider.h"

#include <nlohmann/json.hpp>

#include "korvane/log/log.h"
#include "korvane/provider/dynamodb/register.h"
#include "korvane/provider/loop.h"
#include "korvane/provider/section_provider.h"
#include "korvane/safe/pool.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"

namespace korvane::provider::dynamodb {

namespace {

using nlohmann::json;

constexpr std::string_view kProviderName = "dynamodb";

// Strips the type tags recursively: {"L":[{"S":"a"},{"N":"2"}]} becomes ["a",2]. An error at any
// level abandons the whole value, so no partly converted result comes back.
base::Result<json> plain(const json& attr, int depth) {
  // Bounds the recursion on input from outside. The outermost value has depth 0, so a value at
  // depth 64 is still converted and one at 65 is an error.
  if (depth > 64) {
    return base::NewError("attribute nested too deeply");
  }
  // Besides rejecting {} and values with two types, this makes the begin() below point at a real
  // member.
  if (!attr.is_object() || attr.size() != 1) {
    return base::NewError("attribute value must be an object of one type");
  }
  // The object's one member through a named iterator: the items' proxy hands out a reference to
  // its iterator, which would not outlive this statement.
  const auto member = attr.begin();
  const std::string& type = member.key();
  const json& v = member.value();
  if (type == "S" && v.is_string()) {
    return v;
  }
  // DynamoDB sends numbers as strings. With exceptions off, "12abc" parses to a discarded value,
  // and "true" parses to a boolean; neither is a number, so both end in the error.
  if (type == "N" && v.is_string()) {
    json n = json::parse(v.get<std::string>(), nullptr, false);
    if (!n.is_number()) {
      return base::Errorf("number attribute %q is not a number", v.get<std::string>());
    }
    return n;
  }
  if (type == "BOOL" && v.is_boolean()) {
    return v;
  }
  if (type == "NULL") {
    return json();
  }
  // Once each element is known to be a string, the set already is plain JSON and can be returned
  // unchanged.
  if (type == "SS" && v.is_array()) {
    for (const auto& e : v) {
      if (!e.is_string()) {
        return base::NewError("string set holds a value that is not a string");
      }
    }
    return v;
  }
  if (type == "L" && v.is_array()) {
    json out = json::array();
    for (const auto& e : v) {
      auto p = plain(e, depth + 1);
      if (!p) {
        return p.error();
      }
      out.push_back(std::move(*p));
    }
    return out;
  }
  if (type == "M" && v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) {
      auto p = plain(e, depth + 1);
      if (!p) {
        return p.error();
      }
      out[k] = std::move(*p);
    }
    return out;
  }
  // Also reached when a known tag holds the wrong kind of value: {"S":1} is reported as
  // unsupported type "S".
  return base::Errorf("unsupported attribute type %q", type);
}

// A value of the wrong type for its field passes the first step and fails in the second: a weight
// of {"S":"heavy"} becomes the valid JSON string "heavy", which UnmarshalJSON then refuses.
template <class T>
base::Status unmarshalRecord(std::string_view attribute, T& out) {
  auto text = AttributeToJSON(attribute);
  if (!text) {
    return text.error();
  }
  return reflect::UnmarshalJSON(*text, out);
}

}  // namespace

base::Result<std::string> AttributeToJSON(std::string_view attribute) {
  // The last argument turns exceptions off, so bad input gives a discarded value that has to be
  // tested for.
  json attr = json::parse(attribute, nullptr, false);
  if (attr.is_discarded()) {
    return base::NewError("attribute value is not JSON");
  }
  auto p = plain(attr, 0);
  if (!p) {
    return p.error();
  }
  return p->dump();
}

base::Status UnmarshalBackend(std::string_view attribute, types::Backend& out) {
  return unmarshalRecord(attribute, out);
}

base::Status UnmarshalFrontend(std::string_view attribute, types::Frontend& out) {
  return unmarshalRecord(attribute, out);
}

base::Result<std::shared_ptr<aws::JSONClient>> LiveProvider::createClient(
    const base::Context& ctx, const aws::Environment& env) const {
  log::Infof("Creating Provider client...");
  if (Region.empty()) {
    return base::NewError("no Region provided for Provider");
  }
  auto creds = aws::ResolveCredentials(ctx, {AccessKeyID, SecretAccessKey, ""}, env);
  if (!creds) {
    return creds.error();
  }
  aws::ServiceConfig config{.SigningName = "dynamodb",
                            .EnvName = "DYNAMODB",
                            .TargetPrefix = "DynamoDB_20120810",
                            .Region = Region,
                            .Endpoint = Endpoint};
  if (Trace) {
    config.Trace = [](std::string_view line) { log::Debugf("%s", line); };
  }
  return aws::JSONClient::New(std::move(config), std::move(*creds), env);
}

base::Result<std::vector<std::string>> LiveProvider::scanTable(
    const base::Context& ctx, const aws::JSONClient& client) const {
  log::Debugf("Scanning Provider table: %s ...", TableName);
  std::vector<std::string> items;
  // Null stands for the first page, whose request must carry no ExclusiveStartKey.
  json startKey;
  while (true) {
    json req = {{"TableName", TableName}};
    if (!startKey.is_null()) {
      req["ExclusiveStartKey"] = startKey;
    }
    auto body = client.Call(ctx, "Scan", req.dump());
    // After a failed call the page is null, so the check below covers transport errors and
    // unusable answers alike. Items gathered from earlier pages are dropped with the error,
    // because a partial table would look like deleted entries.
    json page = body ? json::parse(*body, nullptr, false) : json();
    if (!body || !page.is_object()) {
      log::Errorf("Failed to scan Provider table %s", TableName);
      return body ? base::NewError("scan answer is not a JSON object") : body.error();
    }
    if (auto it = page.find("Items"); it != page.end() && it->is_array()) {
      for (const auto& item : *it) {
        items.push_back(item.dump());
      }
    }
    auto last = page.find("LastEvaluatedKey");
    // Only the missing key ends a scan in DynamoDB; a page may hold no items and still have
    // successors. Null or empty keys also end the loop.
    if (last == page.end() || !last->is_object() || last->empty()) {
      break;
    }
    startKey = *last;
  }
  log::Debugf("Successfully scanned Provider table %s", TableName);
  return items;
}

base::Result<types::Configuration> LiveProvider::buildConfiguration(
    const base::Context& ctx, const aws::JSONClient& client) const {
  auto items = scanTable(ctx, client);
  if (!items) {
    return items.error();
  }
  log::Debugf("Number of Items retrieved from Provider: %d", items->size());
  types::Configuration configuration;
  for (size_t i = 0; i < items->size(); ++i) {
    const std::string& text = (*items)[i];
    log::Debugf("Provider Item: %d\n%v", i, text);
    json item = json::parse(text, nullptr, false);
    auto name = item.is_object() ? item.find("name") : item.end();
    // The order of the tests matters: the iterator may be dereferenced only after it is known to
    // be valid, and operator[] on a non-const object would insert a missing "S", which contains()
    // rules out first.
    bool named = item.is_object() && name != item.end() && name->is_object() &&
                 name->contains("S") && (*name)["S"].is_string();
    bool isBackend = item.is_object() && item.contains("backend");
    bool isFrontend = item.is_object() && item.contains("frontend");
    if (!named || (!isBackend && !isFrontend)) {
      log::Warnf("Error in format of Provider Item: %v", text);
      continue;
    }
    std::string key = (*name)["S"].get<std::string>();
    // An item holding both attributes counts as a backend and its frontend is ignored, even when
    // the backend fails to decode.
    if (isBackend) {
      log::Debugf("Unmarshaling backend from Provider...");
      types::Backend backend;
      if (auto st = UnmarshalBackend(item["backend"].dump(), backend); !st) {
        log::Errorf("%s", st.error());
        continue;
      }
      // Stored only after a successful decode. A repeated name replaces the earlier record, so the
      // last item in scan order wins.
      configuration.Backends[key] = std::move(backend);
      log::Debugf("Backend from Provider unmarshalled successfully");
    } else {
      log::Debugf("Unmarshaling frontend from Provider...");
      types::Frontend frontend;
      if (auto st = UnmarshalFrontend(item["frontend"].dump(), frontend); !st) {
        log::Errorf("%s", st.error());
        continue;
      }
      configuration.Frontends[key] = std::move(frontend);
      log::Debugf("Frontend from Provider unmarshalled successfully");
    }
  }
  return configuration;
}

void LiveProvider::watch(const base::Context& ctx,
                         const base::Chan<types::ConfigMessage>& configurationChan,
                         LoopClock& clock, const aws::Environment& env) const {
  // Runs once per attempt, so a retry resolves the credentials anew and gets a new client. The
  // builder refers to this client, which lives until SendAndPoll returns.
  auto operation = [&]() -> base::Status {
    auto client = createClient(ctx, env);
    if (!client) {
      return client.error();
    }
    return SendAndPoll(
        ctx, configurationChan, kProviderName, Watch, std::chrono::seconds(RefreshSeconds), clock,
        [&] { return buildConfiguration(ctx, **client); },
        [] { log::Debugf("Watching Provider..."); });
  };
  auto notify = [](const base::Error& err, base::Duration wait) {
    log::Errorf("Provider error: %s time: %v", err, wait);
  };
  // An error left over once the context has ended belongs to a normal stop and is not logged.
  if (auto st = RetryUntilStopped(ctx, operation, notify, clock); !st && !ctx.Ended()) {
    log::Errorf("Failed to connect to Provider. %s", st.error());
  }
}

base::Status LiveProvider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                                   safe::Pool& pool) const {
  // The routine works on its own copy of the settings, since it can outlive this object. Provide
  // returns before anything is contacted, so connection errors show up in the log and not in its
  // status.
  pool.GoCtx([self = *this, configurationChan](base::Context ctx) {
    self.watch(ctx, configurationChan, SystemLoopClock(), aws::Environment::Process());
  });
  return base::Ok();
}

void Register(Registry& registry) { AddSection<Provider>(registry, "DynamoDB"); }

}  // namespace korvane::provider::dynamodb
