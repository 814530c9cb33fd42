// The one unit that compiles Asio, Asio SSL and Beast; every other unit sees only declarations
// (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION).
#if defined(BOOST_ASIO_HAS_IO_URING)
#include <liburing.h>

// Asio's io_uring back-end submits cancellations and timeout removals without setting the
// submission's user data, and liburing's helpers leave it as the ring slot's last user put it.
// The kernel's completion of such a request then carries a stale pointer, which Asio takes for
// the operation queue of some socket: it completes that socket's pending operation with a wrong
// result, or queues the same queue twice (lost and doubled completions, freed memory used).
// These wrappers clear the user data, so that Asio passes over the completions, as it means to.
namespace qv_uring {
inline void PrepCancel(io_uring_sqe* sqe, void* userData, int flags) {
  io_uring_prep_cancel(sqe, userData, flags);
  io_uring_sqe_set_data(sqe, nullptr);
}
inline void PrepTimeoutRemove(io_uring_sqe* sqe, __u64 userData, unsigned flags) {
  io_uring_prep_timeout_remove(sqe, userData, flags);
  io_uring_sqe_set_data(sqe, nullptr);
}
}  // namespace qv_uring
#define io_uring_prep_cancel qv_uring::PrepCancel
#define io_uring_prep_timeout_remove qv_uring::PrepTimeoutRemove
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
