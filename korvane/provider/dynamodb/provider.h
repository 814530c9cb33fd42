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

struct Provider : BaseProvider {
  std::string AccessKeyID;
  int32_t RefreshSeconds = 0;
  std::string Region;
  std::string SecretAccessKey;
  std::string TableName;
  std::string Endpoint;
  bool operator==(const Provider&) const = default;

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
REFLECT(Provider, "dynamodb.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(AccessKeyID)
            .Description("The AWS credentials access key to use for making requests"),
        REFLECT_FIELD(RefreshSeconds).Description("Polling interval (in seconds)").Export(),
        REFLECT_FIELD(Region).Description("The AWS region to use for requests").Export(),
        REFLECT_FIELD(SecretAccessKey)
            .Description("The AWS credentials secret key to use for making requests")
            .Credential(),
        REFLECT_FIELD(TableName)
            .Description("The AWS dynamodb table that stores configuration for korvane")
            .Export(),
        REFLECT_FIELD(Endpoint).Description(
            "The endpoint of a dynamodb. Used for testing with a local dynamodb"));

}  // namespace korvane::provider::dynamodb

BASE_TYPE_NAME(korvane::provider::dynamodb::Provider, "*dynamodb.Provider");
