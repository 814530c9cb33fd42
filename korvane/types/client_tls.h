// The records' client TLS settings (ClientTLS) as the HTTP layer's client configuration, for
// every client a record sets up: forward authentication, key-value stores, providers.
#pragma once

#include "korvane/types/dynamic.h"
#include "platform/http/client/tls_client.h"

namespace korvane::types {

// CreateTLSConfig of `tls`, its CA certificates as the trusted roots and its certificate as the
// client certificate; the errors are those of CreateTLSConfig.
base::Result<http::TLSClientConfig> CreateHTTPTLSConfig(const ClientTLS& tls);

}  // namespace korvane::types
