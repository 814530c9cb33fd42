// A small DNS client: queries and answers in the wire form, one UDP exchange with a server
// under a time-out, and resolv.conf reading. The CNAME-flattening host resolver asks with it;
// later the ACME DNS challenge will too.
#pragma once

#include "platform/clients/dns/client.h"
#include "platform/clients/dns/message.h"
#include "platform/clients/dns/resolvconf.h"
