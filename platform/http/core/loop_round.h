// The end of a round of a worker's event loop, where the sends of that round meet: the server's
// connections and the transport's wait here before they write, so that what one round of reads
// produced goes out back to back once the round is over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace http {

// `co_await RoundEnd()` suspends the calling coroutine until the round of its loop that is
// running ends (the handlers that were ready when the round began have run), then resumes it
// there, in the order it came. A peer woken by the first of a round's writes (on another core,
// by an interrupt) finds the others waiting when it looks, instead of being woken again for each
// of them; and the writes of interleaved requests no longer wake the client and the server in
// turn. On a loop that several threads may run there are no rounds: the coroutine goes on at
// the loop's next turn. It is awaited as Asio's own operations start theirs, with no coroutine
// of its own: the call runs once the caller is suspended, and takes over its coroutine.
struct RoundEnd {
  using Thread = boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>;
  Thread* operator()(boost::asio::detail::awaitable_frame_base<boost::asio::any_io_executor>* f);
};

}  // namespace http
