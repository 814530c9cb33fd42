// The service registry's REST interface as the Eureka provider reads it: every registered
// application with its instances (GET {endpoint}/apps as JSON). The registry's JSON writes a
// single application or instance as an object instead of a one-element list, and a port's "$"
// as a number or a string; both forms decode alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace apiclient {
class Client;
}  // namespace apiclient

namespace eureka {

struct Port {
  int64_t Number = 0;
  bool Enabled = false;
};

struct InstanceInfo {
  std::string IpAddr;
  eureka::Port Port;
  eureka::Port SecurePort;
  std::map<std::string, std::string, std::less<>> Metadata;
};

struct Application {
  std::string Name;
  std::vector<InstanceInfo> Instances;
};

// The applications of a GET /apps answer; an error naming what does not decode.
base::Result<std::vector<Application>> DecodeApplications(std::string_view body);

class Client {
 public:
  explicit Client(std::shared_ptr<apiclient::Client> api) : api_(std::move(api)) {}
  // Every registered application; an answer outside 200-299 or one that does not decode fails.
  base::Result<std::vector<Application>> GetApplications(const base::Context& ctx) const;

 private:
  std::shared_ptr<apiclient::Client> api_;
};

}  // namespace eureka
