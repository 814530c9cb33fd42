// The platform providers' API client set up from their settings: the client TLS of the
// provider's section, request traces to the debug log when the section's Trace is on, and a
// warning at start for each plain-http endpoint a credential would be sent to.
#pragma once

#include <memory>
#include <optional>

#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/clients/apiclient/client.h"

namespace korvane::provider {

// Fails when the TLS settings cannot be read or an endpoint does not parse.
base::Result<std::shared_ptr<apiclient::Client>> NewAPIClient(
    apiclient::Options options, const std::optional<types::ClientTLS>& tls, bool trace);

}  // namespace korvane::provider
