/*
 * Reads, creates and deletes Secrets over HTTP, and builds the connection settings for a process
 * inside a pod. InClusterConfig produces a CoreConfig, New turns it into an API client with its
 * TLS settings, and the calls go through that client. Each request passes through exchange, which
 * turns transport failures and unsuccessful answers into errors, so the methods decode only
 * successful bodies.
 */
#include "platform/clients/kubernetes/secrets.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"
#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/clients/kubernetes/client.h"
#include "platform/clients/kubernetes/objects_json.h"

namespace kubernetes {

namespace {

using nlohmann::json;

// An unset variable reads as empty, so callers can treat both cases alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The path of one secret. Create uses the collection path without the name, because there the name
// travels in the body.
std::string secretPath(std::string_view ns, std::string_view name) {
  return RESTClient::Path(Kind::Secret, ns) + "/" + std::string(name);
}

base::Result<apiclient::Response> exchange(const apiclient::Client& api, const base::Context& ctx,
                                           apiclient::Call call) {
  auto res = api.Do(ctx, call);
  if (!res) {
    return res.error();
  }
  // A completed request can still carry a refusal, such as 404 or 409; anything outside 200 to 299
  // becomes an error built from the response.
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return ResponseError(*res);
  }
  return res;
}

base::Result<Secret> decodeSecret(const std::string& body) {
  return internal::DecodeSecretValue(json::parse(body, nullptr, false));
}

}  // namespace

base::Result<CoreConfig> InClusterConfig(const std::string& dir) {
  const std::string host = env("KUBERNETES_SERVICE_HOST");
  const std::string port = env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return base::NewError(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  auto token = base::ReadFile(dir + "/token");
  if (!token) {
    return token.error();
  }
  auto ca = base::ReadFile(dir + "/ca.crt");
  if (!ca) {
    return ca.error();
  }
  CoreConfig c;
  // A host with a colon is taken as an IPv6 literal and needs brackets to keep its colons apart
  // from the port's: ::1 with port 443 gives [::1]:443.
  c.Endpoint = host.find(':') != std::string::npos ? "https://[" + host + "]:" + port
                                                   : "https://" + host + ":" + port;
  c.BearerToken = std::move(*token);
  c.CAData = std::move(*ca);
  return c;
}

base::Result<std::shared_ptr<SecretsClient>> SecretsClient::New(const CoreConfig& config) {
  // Checked before any client exists, so the token cannot go out in clear text. Plain http is
  // still accepted when there is no token.
  if (!config.BearerToken.empty() && !config.Endpoint.starts_with("https://")) {
    return base::Errorf("a bearer token is sent only over https, not to %s", config.Endpoint);
  }
  apiclient::Options opts;
  opts.Endpoints = {config.Endpoint};
  opts.Auth.BearerToken = config.BearerToken;
  if (config.Endpoint.starts_with("https://")) {
    http::TLSClientConfig tls;
    if (!config.CAData.empty()) {
      auto pool = std::make_shared<http::CertPool>();
      // CA data without a usable certificate is an error here, rather than a connection problem at
      // the first request.
      if (!pool->AppendCertsFromPEM(config.CAData)) {
        return base::NewError("unable to load root certificates: no certificate in the CA data");
      }
      tls.RootCAs = std::move(pool);
    }
    opts.TLS = std::move(tls);
  }
  auto api = apiclient::Client::New(std::move(opts));
  if (!api) {
    return api.error();
  }
  return std::make_shared<SecretsClient>(std::move(*api));
}

base::Result<Secret> SecretsClient::Get(const base::Context& ctx, std::string_view ns,
                                        std::string_view name) const {
  apiclient::Call call;
  call.Path = secretPath(ns, name);
  auto res = exchange(*api_, ctx, std::move(call));
  if (!res) {
    return res.error();
  }
  return decodeSecret(res->Body);
}

base::Result<Secret> SecretsClient::Create(const base::Context& ctx, const Secret& secret) const {
  apiclient::Call call;
  call.Method = "POST";
  // The path and the body both take the namespace from the secret's metadata, so the two agree.
  call.Path = RESTClient::Path(Kind::Secret, secret.Meta.Namespace);
  call.Body = EncodeSecret(secret);
  call.Headers.emplace_back("Content-Type", "application/json");
  auto res = exchange(*api_, ctx, std::move(call));
  if (!res) {
    return res.error();
  }
  return decodeSecret(res->Body);
}

// The answer's body is not read. Deleting a secret that is already gone gets a 404 from the server
// and so returns an error, which callers that repeat a delete must expect.
base::Status SecretsClient::Delete(const base::Context& ctx, std::string_view ns,
                                   std::string_view name) const {
  apiclient::Call call;
  call.Method = "DELETE";
  call.Path = secretPath(ns, name);
  auto res = exchange(*api_, ctx, std::move(call));
  if (!res) {
    return res.error();
  }
  return base::Ok();
}

std::string EncodeSecret(const Secret& secret) {
  // Starts as an object so that a secret without data is written as {} and not as null.
  json data = json::object();
  for (const auto& [key, value] : secret.Data) {
    data[key] = base::base64::StdEncoding.EncodeToString(value);
  }
  json meta = {{"name", secret.Meta.Name}};
  if (!secret.Meta.Namespace.empty()) {
    meta["namespace"] = secret.Meta.Namespace;
  }
  // Labels, annotations, UID and resource version are not written. An empty type is sent as
  // Opaque, and a value such as hello goes out as aGVsbG8=.
  return json{{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", std::move(meta)},
              {"type", secret.Type.empty() ? "Opaque" : secret.Type},
              {"data", std::move(data)}}
      .dump();
}

}  // namespace kubernetes
