/*
 * Turns an operation name and a JSON body into one signed HTTP exchange. ServiceClient settles the
 * address once, when it is made, and keeps host, path, region and keys for later calls; its Post
 * signs a request and sends it through apiclient. JSONClient adds the content type and target
 * headers on top. Post hands back whatever status the answer has, and JSONClient::Call turns one
 * outside 200-299 into an error through DecodeError.
 */
#include "platform/clients/aws/json_client.h"

#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"
#include "platform/clients/apiclient/client.h"
#include "platform/http/core/url.h"

namespace aws {

base::Error DecodeError(int status, std::string_view body) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so an HTML page
  // ends as the bare status code.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  std::string type;
  std::string message;
  if (doc.is_object()) {
    for (const auto& [k, v] : doc.items()) {
      if (!v.is_string()) {
        continue;
      }
      if (k == "__type") {
        type = v.get<std::string>();
      } else if (k == "message" || k == "Message") {
        message = v.get<std::string>();
      }
    }
  }
  if (auto hash = type.rfind('#'); hash != std::string::npos) {
    type = type.substr(hash + 1);
  }
  // Without a type the message is dropped too: {"message":"x"} with 503 reads "status code 503".
  if (type.empty()) {
    return base::Errorf("status code %d", status).WithCode(status);
  }
  return base::Errorf("%s: %s", type, message).WithCode(status);
}

base::Result<std::shared_ptr<ServiceClient>> ServiceClient::New(ServiceConfig config,
                                                                Credentials creds,
                                                                const Environment& env) {
  std::string url = config.Endpoint;
  if (url.empty()) {
    // A variable that is set but empty counts as unset here, so the search goes on to the next
    // source.
    url = env.Var("AWS_ENDPOINT_URL_" + config.EnvName).value_or("");
  }
  if (url.empty()) {
    url = env.Var("AWS_ENDPOINT_URL").value_or("");
  }
  if (url.empty()) {
    url = base::Sprintf("https://%s.%s.amazonaws.com", config.SigningName, config.Region);
  }
  auto u = http::Parse(url);
  if (!u) {
    return u.error();
  }
  if (u->Host.empty()) {
    return base::Errorf("endpoint %q has no host", url);
  }
  auto client = std::shared_ptr<ServiceClient>(new ServiceClient());
  client->host_ = u->Host;
  client->path_ = u->Path.empty() ? "/" : u->Path;
  // The endpoint holds scheme and host only; the path goes with each call. Trace is copied here,
  // so this must come before config is moved below.
  auto api = apiclient::Client::New(
      apiclient::Options{.Endpoints = {u->Scheme + "://" + u->Host}, .Trace = config.Trace});
  if (!api) {
    return api.error();
  }
  client->api_ = std::move(*api);
  client->url_ = std::move(url);
  client->config_ = std::move(config);
  client->creds_ = std::move(creds);
  return client;
}

base::Result<ServiceAnswer> ServiceClient::Post(
    const base::Context& ctx, std::vector<std::pair<std::string, std::string>> headers,
    std::string body) const {
  SignedRequest req{.Method = "POST", .Path = path_, .Body = std::move(body)};
  req.Headers.emplace_back("Host", host_);
  for (auto& h : headers) {
    req.Headers.push_back(std::move(h));
  }
  // Sign hashes the body and covers the headers present, so it runs after the caller's headers are
  // in and before the body is moved out.
  Sign(req, creds_, config_.Region, config_.SigningName, base::RealClock()->Now());
  apiclient::Call call{.Method = "POST", .Path = path_, .Body = std::move(req.Body)};
  for (auto& [k, v] : req.Headers) {
    // Host is listed for the signature; apiclient has the same host from its endpoint.
    if (k != "Host") {
      call.Headers.emplace_back(std::move(k), std::move(v));
    }
  }
  auto res = api_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  return ServiceAnswer{res->StatusCode, std::move(res->Body)};
}

base::Result<std::shared_ptr<JSONClient>> JSONClient::New(ServiceConfig config, Credentials creds,
                                                          const Environment& env) {
  auto service = ServiceClient::New(std::move(config), std::move(creds), env);
  if (!service) {
    return service.error();
  }
  auto client = std::shared_ptr<JSONClient>(new JSONClient());
  client->service_ = std::move(*service);
  return client;
}

base::Result<std::string> JSONClient::Call(const base::Context& ctx, std::string_view operation,
                                           std::string body) const {
  const ServiceConfig& config = service_->Config();
  auto res =
      service_->Post(ctx,
                     {{"Content-Type", "application/x-amz-json-" + config.JSONVersion},
                      {"X-Amz-Target", base::Sprintf("%s.%s", config.TargetPrefix, operation)}},
                     std::move(body));
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return DecodeError(res->StatusCode, res->Body);
  }
  // The body is a member of the result, so a plain return would copy it.
  return std::move(res->Body);
}

}  // namespace aws
