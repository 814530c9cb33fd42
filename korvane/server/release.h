// The handler trees and certificate maps of past generations are released off the workers: the
// last request that holds an old tree ends on a worker, and freeing a tree of thousands of
// frontends there would stall every connection of that worker. Their last release instead hands
// them to one background routine of the process, which frees them.
#pragma once

#include <memory>
#include <utility>

namespace korvane::server {

// Hands `p` to the background routine, which drops it (in place when that routine cannot run).
void releaseInBackground(std::shared_ptr<const void> p);

// The same object, but its last release goes through releaseInBackground.
template <class T>
std::shared_ptr<T> releasedInBackground(std::shared_ptr<T> p) {
  if (!p) {
    return p;
  }
  T* raw = p.get();
  return std::shared_ptr<T>(
      raw, [keep = std::move(p)](T*) mutable { releaseInBackground(std::move(keep)); });
}

}  // namespace korvane::server
