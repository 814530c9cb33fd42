// Asio, Beast and coroutine headers for the rooms on the request path; compiled once.
#pragma once
#include "cmake/pch_std.h"
#include "platform/asio_impl/frame_alloc.h"  // before Asio reads its frame allocator
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
