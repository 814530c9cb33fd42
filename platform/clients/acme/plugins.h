// The built-in DNS plug-ins, for the registry only.
#pragma once

#include "platform/clients/acme/dnsprovider.h"

namespace clients::acme::plugins {

base::Result<std::shared_ptr<DNSProvider>> NewRFC2136(const DNSProviderSettings& settings);
base::Result<std::shared_ptr<DNSProvider>> NewExec(const DNSProviderSettings& settings);

}  // namespace clients::acme::plugins
