// The DynamoDB provider: a table whose items each hold one backend or one frontend, already in
// the records' shape, scanned whole and sent as one configuration; with Watch on, scanned again
// every RefreshSeconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/dynamodb/settings/settings.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/aws/credentials.h"
#include "platform/clients/aws/json_client.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace korvane::provider::dynamodb {

// An item's attribute value (its DynamoDB JSON: {"S": ...}, {"N": ...}, {"BOOL": ...},
// {"L": [...]}, {"SS": [...]}, {"M": {...}}, {"NULL": true}) as plain JSON.
base::Result<std::string> AttributeToJSON(std::string_view attribute);

// Decodes a record map attribute into `out` by the fields' JSON names, exact match first, then
// ignoring case.
base::Status UnmarshalBackend(std::string_view attribute, types::Backend& out);
base::Status UnmarshalFrontend(std::string_view attribute, types::Frontend& out);

// The provider at work on its settings.
struct LiveProvider : Provider {
  // Starts the watch routine in `pool` and returns at once.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;
  void watch(const base::Context& ctx, const base::Chan<types::ConfigMessage>& configurationChan,
             LoopClock& clock, const aws::Environment& env) const;

  base::Result<std::shared_ptr<aws::JSONClient>> createClient(const base::Context& ctx,
                                                              const aws::Environment& env) const;
  // Every item of the table (each a JSON object of attributes), page after page.
  base::Result<std::vector<std::string>> scanTable(const base::Context& ctx,
                                                   const aws::JSONClient& client) const;
  base::Result<types::Configuration> buildConfiguration(const base::Context& ctx,
                                                        const aws::JSONClient& client) const;
};

}  // namespace korvane::provider::dynamodb
