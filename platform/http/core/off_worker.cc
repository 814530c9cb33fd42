/*
 * Runs slow request work on one shared pool, started at first use.
 */
#include "platform/http/core/off_worker.h"

#include <algorithm>
#include <thread>

namespace http {

namespace {

boost::asio::thread_pool& slowWork() {
  // 16 cores give 4 threads; an unknown count, 0, still gives 2.
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency() / 4));
  return pool;
}

}  // namespace

Task<void> RunOffWorker(std::function<void()> work) {
  return RunOffWorker(slowWork(), std::move(work));
}

}  // namespace http
