// The ACME client (RFC 8555) that the ACME provider, the cluster-mode ACME manager and its
// jobs use: accounts, orders, the HTTP-01, TLS-ALPN-01 and DNS-01 challenges, DNS plug-ins by
// name, and the client's replaceable logger.
#pragma once

#include "platform/clients/acme/challenge.h"
#include "platform/clients/acme/client.h"
#include "platform/clients/acme/dnsprovider.h"
#include "platform/clients/acme/jws.h"
#include "platform/clients/acme/keys.h"
#include "platform/clients/acme/log.h"
#include "platform/clients/acme/messages.h"
