// Where AWS credentials come from, tried in order: the configured static pair, the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, profile AWS_PROFILE or "default"), the
// container credentials endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on the container host,
// or AWS_CONTAINER_CREDENTIALS_FULL_URI when it is https or on a loopback host) and the instance
// role from the instance metadata service (a session token first, the tokenless read only when
// the token cannot be had).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/aws/sigv4.h"

namespace aws {

struct Environment {
  // An environment variable; the process environment by default.
  std::function<std::optional<std::string>(std::string_view)> Get;
  // Where AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is read.
  std::string ContainerHost = "169.254.170.2";
  // The metadata service unless AWS_EC2_METADATA_SERVICE_ENDPOINT says otherwise.
  std::string MetadataEndpoint = "http://169.254.169.254";

  static Environment Process();
  std::optional<std::string> Var(std::string_view name) const;
};

// The profiles of a shared credentials file: "[name]" sections of "key = value" lines
// ("#" and ";" start comments).
base::Result<std::map<std::string, Credentials, std::less<>>> ParseSharedCredentials(
    std::string_view text);

// The JSON document of the container and instance-role endpoints (AccessKeyId,
// SecretAccessKey, Token).
base::Result<Credentials> ParseCredentialsDocument(std::string_view body);

// The "region" of the instance identity document.
base::Result<std::string> ParseIdentityRegion(std::string_view body);

// The region of the instance the process runs on, from its identity document in the instance
// metadata service (token first, as for the instance role).
base::Result<std::string> InstanceRegion(const base::Context& ctx, const Environment& env);

// The first source of the chain that gives a key pair; the error of a source that was
// configured but failed, or "no valid credential providers found" when none was configured.
base::Result<Credentials> ResolveCredentials(const base::Context& ctx, const Credentials& static_,
                                             const Environment& env);

}  // namespace aws
