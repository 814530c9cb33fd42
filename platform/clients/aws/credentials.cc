/*
 * Finds an AWS key pair by walking a chain of sources, and reads the region of the running
 * instance. ResolveCredentials drives the chain: the shared file goes through
 * ParseSharedCredentials, and both HTTP sources fetch a body that ParseCredentialsDocument turns
 * into a pair. An incomplete pair or an absent file lets the chain move on, while a file that does
 * not parse or a container endpoint that fails ends it with that error. Metadata asks for its
 * session token on construction, and its later reads share that token. Variables are read through
 * Environment, so a caller can replace them.
 */
#include "platform/clients/aws/credentials.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/apiclient/client.h"
#include "platform/http/core/url.h"

namespace aws {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Compares the text without resolving it. The host must come without port or brackets:
// "localhost:80" and "[::1]" do not match.
bool loopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// One GET (or PUT) below `base`; the body of a 2xx answer.
base::Result<std::string> fetch(const base::Context& ctx, const std::string& base,
                                apiclient::Call call) {
  // The client serves this one call. The one second connect limit bounds the wait where nothing
  // answers at the address.
  auto client =
      apiclient::Client::New(apiclient::Options{.Endpoints = {base},
                                                .ConnectTimeout = std::chrono::seconds(1),
                                                .RequestTimeout = std::chrono::seconds(5)});
  if (!client) {
    return client.error();
  }
  auto res = (*client)->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  // Without this check the body of a 404 answer could be taken for a token or a role name.
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  return std::move(res->Body);
}

// Tells "not configured" from "configured but failed" through `configured`, which is set before
// each return except the one for no variable. The caller must look at it before the result.
base::Result<Credentials> containerCredentials(const base::Context& ctx, const Environment& env,
                                               bool& configured) {
  std::string base;
  std::string path;
  // The relative variable wins when both are set, and a variable set to an empty string counts as
  // unset.
  if (auto rel = env.Var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); rel && !rel->empty()) {
    base = "http://" + env.ContainerHost;
    path = *rel;
  } else if (auto full = env.Var("AWS_CONTAINER_CREDENTIALS_FULL_URI"); full && !full->empty()) {
    auto u = http::Parse(*full);
    if (!u) {
      configured = true;
      return u.error();
    }
    if (u->Scheme != "https" && !(u->Scheme == "http" && loopbackHost(u->Hostname()))) {
      configured = true;
      return base::Errorf("container credentials URI %s must use https or a loopback host",
                          u->Hostname());
    }
    base = u->Scheme + "://" + u->Host;
    path = u->RequestURI();
  } else {
    // A placeholder: ResolveCredentials drops this error because `configured` is still false.
    return base::NewError("");
  }
  configured = true;
  auto body = fetch(ctx, base, apiclient::Call{.Path = path});
  if (!body) {
    return body.error();
  }
  return ParseCredentialsDocument(*body);
}

// Reads below the instance metadata service: a session token first, then each path with it
// (without one only when the service hands out none).
class Metadata {
 public:
  Metadata(const base::Context& ctx, const Environment& env) : ctx_(ctx) {
    base_ = env.Var("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(env.MetadataEndpoint);
    while (base_.ends_with('/')) {
      base_.pop_back();
    }
    auto token =
        fetch(ctx, base_,
              apiclient::Call{.Method = "PUT",
                              .Path = "/latest/api/token",
                              .Headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}});
    // A failed token request is not an error: headers_ stays empty and Get then sends no token
    // header.
    if (token) {
      headers_.emplace_back("X-aws-ec2-metadata-token", std::string(trim(*token)));
    }
  }
  base::Result<std::string> Get(const std::string& path) const {
    return fetch(ctx_, base_, apiclient::Call{.Path = path, .Headers = headers_});
  }

 private:
  // Held by reference, so the context must outlive this object.
  const base::Context& ctx_;
  std::string base_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

base::Result<Credentials> instanceRole(const base::Context& ctx, const Environment& env) {
  Metadata metadata(ctx, env);
  const std::string dir = "/latest/meta-data/iam/security-credentials/";
  auto roles = metadata.Get(dir);
  if (!roles) {
    return roles.error();
  }
  // The first line of the listing names the role. Without a newline find gives npos and substr
  // takes the whole body, so "role\n" and "role" both give "role".
  std::string role(trim(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) {
    return base::NewError("no instance role in the instance metadata");
  }
  auto doc = metadata.Get(dir + role);
  if (!doc) {
    return doc.error();
  }
  return ParseCredentialsDocument(*doc);
}

}  // namespace

Environment Environment::Process() {
  Environment env;
  env.Get = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) {
      return std::nullopt;
    }
    return std::string(v);
  };
  return env;
}

std::optional<std::string> Environment::Var(std::string_view name) const {
  // Calling an empty std::function would throw, so an Environment without Get acts as if no
  // variable were set.
  return Get ? Get(name) : std::nullopt;
}

base::Result<std::map<std::string, Credentials, std::less<>>> ParseSharedCredentials(
    std::string_view text) {
  std::map<std::string, Credentials, std::less<>> profiles;
  // Points into the map. std::map does not move its nodes, so the pointer stays valid while later
  // sections are inserted.
  Credentials* current = nullptr;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      // A lone "[" fails here too, so the cut below has at least two characters to work on.
      if (line.back() != ']') {
        return base::Errorf("credentials file line %d: unterminated section", lineNo);
      }
      // A repeated section continues the earlier profile, and its keys overwrite those already
      // read.
      current = &profiles[std::string(trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    // Only the first "=" splits the line, so "k = a=b" has the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Errorf("credentials file line %d: no \"=\"", lineNo);
    }
    if (current == nullptr) {
      continue;  // a key before any section belongs to no profile
    }
    std::string_view key = trim(line.substr(0, eq));
    std::string value(trim(line.substr(eq + 1)));
    if (key == "aws_access_key_id") {
      current->AccessKeyID = std::move(value);
    } else if (key == "aws_secret_access_key") {
      current->SecretAccessKey = std::move(value);
    } else if (key == "aws_session_token") {
      current->SessionToken = std::move(value);
    }
  }
  return profiles;
}

base::Result<Credentials> ParseCredentialsDocument(std::string_view body) {
  // With exceptions switched off, bad JSON gives a discarded value, which the next test turns into
  // an error.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::NewError("credentials document is not a JSON object");
  }
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    // A member of another type reads as empty, so a numeric key ends in the "no key pair" error
    // below.
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Checked before the keys so that the service's own failure code is reported. A document without
  // "Code" passes.
  if (auto code = text("Code"); !code.empty() && code != "Success") {
    return base::Errorf("credentials document: %s", code);
  }
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
  if (!c.Valid()) {
    return base::NewError("credentials document has no key pair");
  }
  return c;
}

base::Result<std::string> ParseIdentityRegion(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  auto region = doc.is_object() ? doc.find("region") : doc.end();
  // The object test is repeated first so that `region` is only dereferenced when it came from an
  // object.
  if (!doc.is_object() || region == doc.end() || !region->is_string() ||
      region->get<std::string>().empty()) {
    return base::NewError("instance identity document has no region");
  }
  return region->get<std::string>();
}

base::Result<std::string> InstanceRegion(const base::Context& ctx, const Environment& env) {
  if (env.Var("AWS_EC2_METADATA_DISABLED").value_or("") == "true") {
    return base::NewError("instance metadata is disabled (AWS_EC2_METADATA_DISABLED)");
  }
  auto doc = Metadata(ctx, env).Get("/latest/dynamic/instance-identity/document");
  if (!doc) {
    return base::Errorf("instance identity document: %s", doc.error().Message())
        .WithCause(doc.error());
  }
  return ParseIdentityRegion(*doc);
}

base::Result<Credentials> ResolveCredentials(const base::Context& ctx, const Credentials& static_,
                                             const Environment& env) {
  if (static_.Valid()) {
    return static_;
  }
  // The three values are taken as one set, so a session token from here is not combined with a key
  // pair from the file.
  Credentials fromEnv{env.Var("AWS_ACCESS_KEY_ID").value_or(""),
                      env.Var("AWS_SECRET_ACCESS_KEY").value_or(""),
                      env.Var("AWS_SESSION_TOKEN").value_or("")};
  if (fromEnv.Valid()) {
    return fromEnv;
  }
  std::string file = env.Var("AWS_SHARED_CREDENTIALS_FILE").value_or("");
  if (file.empty()) {
    if (auto home = env.Var("HOME"); home && !home->empty()) {
      file = *home + "/.aws/credentials";
    }
  }
  // A file that cannot be opened is skipped, but one that opens and does not parse stops the
  // chain.
  if (std::ifstream in(file); !file.empty() && in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto profiles = ParseSharedCredentials(ss.str());
    if (!profiles) {
      return profiles.error();
    }
    std::string profile = env.Var("AWS_PROFILE").value_or("");
    // A missing profile, or one with half a pair, falls through to the container source.
    if (auto it = profiles->find(profile.empty() ? "default" : profile);
        it != profiles->end() && it->second.Valid()) {
      return it->second;
    }
  }
  bool configured = false;
  auto container = containerCredentials(ctx, env, configured);
  // A configured container endpoint is final: its error is returned and the instance role is not
  // tried.
  if (configured) {
    return container;
  }
  if (env.Var("AWS_EC2_METADATA_DISABLED").value_or("") != "true") {
    return instanceRole(ctx, env);
  }
  return base::NewError("no valid credential providers found");
}

}  // namespace aws
