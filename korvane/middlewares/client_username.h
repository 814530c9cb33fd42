// The user name that authentication admitted a request as: the authentication middleware puts
// it in the request's context for the rest of the chain, and the access log records it as
// "ClientUsername".
#pragma once

#include <string>

#include "platform/base/context.h"

namespace korvane::middlewares {

inline const base::ContextKey<std::string> ClientUsernameKey("ClientUsername");

}  // namespace korvane::middlewares
