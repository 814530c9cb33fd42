// The AWS services' wire: signed POSTs to a service's address (ServiceClient), and on top of it
// the JSON protocols (1.0 and 1.1): one POST per operation, the operation named by
// "X-Amz-Target", and an error answer decoded from its "__type" and "message". The address is the
// configured endpoint, else AWS_ENDPOINT_URL_<SERVICE>, else AWS_ENDPOINT_URL, else the service's
// regional address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/aws/credentials.h"
#include "platform/clients/aws/sigv4.h"

namespace apiclient {
class Client;
}  // namespace apiclient

namespace aws {

struct ServiceConfig {
  std::string SigningName;   // "dynamodb"
  std::string EnvName;       // "DYNAMODB", for AWS_ENDPOINT_URL_DYNAMODB
  std::string TargetPrefix;  // "DynamoDB_20120810"
  std::string JSONVersion = "1.0";
  std::string Region;
  std::string Endpoint;  // replaces the service's address when set
  // One line per exchange, without credentials or signature.
  std::function<void(std::string_view)> Trace;
};

// An answer outside 200-299: "<type>: <message>" with the type's name after its last "#".
base::Error DecodeError(int status, std::string_view body);

// The status and body of an answer.
struct ServiceAnswer {
  int StatusCode = 0;
  std::string Body;
};

// Signed POSTs to one service, for its signing name and region.
class ServiceClient {
 public:
  static base::Result<std::shared_ptr<ServiceClient>> New(ServiceConfig config, Credentials creds,
                                                          const Environment& env);
  // Every header field given is signed, with "Host" and the body's hash.
  base::Result<ServiceAnswer> Post(const base::Context& ctx,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::string body) const;
  const std::string& URL() const { return url_; }
  const ServiceConfig& Config() const { return config_; }

 private:
  ServiceClient() = default;
  ServiceConfig config_;
  Credentials creds_;
  std::string url_;
  std::string host_;
  std::string path_;
  std::shared_ptr<apiclient::Client> api_;
};

class JSONClient {
 public:
  static base::Result<std::shared_ptr<JSONClient>> New(ServiceConfig config, Credentials creds,
                                                       const Environment& env);
  // The body of the operation's answer.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view operation,
                                 std::string body) const;
  const std::string& URL() const { return service_->URL(); }

 private:
  JSONClient() = default;
  std::shared_ptr<ServiceClient> service_;
};

}  // namespace aws
