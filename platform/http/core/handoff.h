// Work that a worker hands to a thread pool of its own (a bcrypt check, a file operation) and
// whose answer the pool posts back to the worker's event loop. Each hand-off is counted from
// before it leaves the worker until that post has returned, and a worker pool waits for the
// count to reach zero before it destroys its loops: a post must never land on a freed one.
#pragma once

namespace http {

class HandOff {
 public:
  HandOff();
  ~HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
};

// Blocks until no hand-off is under way.
void WaitForHandOffs();

}  // namespace http
