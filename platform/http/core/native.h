// The Asio objects behind a Stream, for the few units that need Asio itself (websocket over a
// hijacked connection). Heavy: include only in .cc files.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "platform/http/core/stream.h"

namespace http {

using TCPSocket = boost::asio::ip::tcp::socket;
using TLSSocket = boost::asio::ssl::stream<TCPSocket>;
// A socket the server accepted. It stays on the worker that accepted it and names that worker's
// loop by its own executor type: the socket and every operation pending on it then carry no
// polymorphic executor (an idle connection's wait for readability is half the size).
using ServerSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

inline TCPSocket* NativeTCPSocket(Stream& s) {
  return static_cast<TCPSocket*>(s.NativeHandle(NativeKind::TCPSocket));
}
// The kind NativeHandle() answers with a ServerSocket: the server's streams and the layers that
// pass their kinds on know it; no other stream answers it.
inline constexpr auto kServerSocketKind = static_cast<NativeKind>(3);
inline ServerSocket* NativeServerSocket(Stream& s) {
  return static_cast<ServerSocket*>(s.NativeHandle(kServerSocketKind));
}
inline TLSSocket* NativeTLSStream(Stream& s) {
  return static_cast<TLSSocket*>(s.NativeHandle(NativeKind::TLSStream));
}

// Which end a stream serves: a server's errors read "read: ..."; a client's name both addresses
// ("read tcp l->r: ...", as the client's callers expect), and its close shuts the socket down.
enum class StreamSide : uint8_t { kServer, kClient };

// Streams over Asio objects.
StreamPtr NewTCPStream(TCPSocket socket, StreamSide side = StreamSide::kServer);
StreamPtr NewTLSStream(std::unique_ptr<TLSSocket> socket, StreamSide side = StreamSide::kServer);
// A server's, with the addresses the caller already knows ("ip:port"), saving two system calls.
StreamPtr NewTCPStream(ServerSocket socket, std::string local, std::string remote);

// Sends what the plain socket `fd` takes at once of `parts` (the first eight non-empty ones) in
// one gathered write, without waiting: how many bytes that was (0: none fit now), or none when
// the socket failed (the write that follows meets the failure again and reports it).
std::optional<size_t> SendAtOnce(int fd, std::span<const std::string_view> parts);

// Converts an Asio error into a network error (base::ErrEOF for the end of the stream).
base::Error NetError(const boost::system::error_code& ec, std::string_view op);

// The client side's network error texts, which its streams give too.
namespace client_internal {

// Go's net.OpError text: "<op> tcp <local>-><remote>: <op>: <reason>" (dial: "dial tcp
// <remote>: <reason>"), with base::kNetwork.
base::Error NetOpError(std::string_view op, std::string_view local, std::string_view remote,
                       const boost::system::error_code& ec);
// Go's error texts start in lower case: `s` with its first letter lowered.
std::string LowerFirst(std::string s);

}  // namespace client_internal

}  // namespace http
