// Status codes and their texts (Go's http.StatusText).
#pragma once

#include <string_view>

namespace http {

// Plain ints and not an enum, so that they go straight into WriteHeader(int) and compare with any
// received code, named here or not.
inline constexpr int StatusContinue = 100;
inline constexpr int StatusSwitchingProtocols = 101;
inline constexpr int StatusEarlyHints = 103;
inline constexpr int StatusOK = 200;
inline constexpr int StatusCreated = 201;
inline constexpr int StatusAccepted = 202;
// StatusAllowsBody() is false for this code, as for 304 and all of 1xx, so an answer with it ends
// at its header.
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusPartialContent = 206;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusSeeOther = 303;
inline constexpr int StatusNotModified = 304;
// Unlike 301 and 302, which clients may follow with a GET after a POST, 307 and 308 keep the
// method and the body.
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusPermanentRedirect = 308;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusLengthRequired = 411;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusRequestURITooLong = 414;
inline constexpr int StatusExpectationFailed = 417;
inline constexpr int StatusMisdirectedRequest = 421;
inline constexpr int StatusTooManyRequests = 429;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
// For a gateway whose upstream gave an unusable answer; 504 is for one that gave none in time.
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;
inline constexpr int StatusHTTPVersionNotSupported = 505;

// The text for a status code, or "" when unknown.
std::string_view StatusText(int code);

}  // namespace http
