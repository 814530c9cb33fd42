// The DynamoDB provider's settings: the table, its region and credentials (or a local
// endpoint), and the polling interval.
#pragma once

#include <cstdint>
#include <string>

#include "korvane/provider/settings/settings.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider::dynamodb {

// Describes the DynamoDB provider's settings as a comparable struct, registers its fields for
// reflection under "dynamodb.Provider", and links it to the live provider type. The live type is
// only declared here, which is enough because it is merely named.
struct LiveProvider;  // provider.h

struct Provider : BaseProvider {
  std::string AccessKeyID;
  int32_t RefreshSeconds = 0;
  std::string Region;
  std::string SecretAccessKey;
  std::string TableName;
  std::string Endpoint;
  // The defaulted comparison covers BaseProvider and every field, so a new setting takes part in
  // equality without further work.
  bool operator==(const Provider&) const = default;
};
// This list is separate from the struct's members, so a setting added above must be added here
// too.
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

// The specialisation is written outside the dynamodb namespace because C++ requires it in a
// namespace enclosing the primary template.
template <>
struct korvane::provider::LiveOf<korvane::provider::dynamodb::Provider> {
  using type = korvane::provider::dynamodb::LiveProvider;
};

BASE_TYPE_NAME(korvane::provider::dynamodb::Provider, "*dynamodb.Provider");
