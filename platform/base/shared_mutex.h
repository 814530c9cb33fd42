// A reader-writer lock whose writer is not starved: once a writer waits, new readers wait
// behind it. std::shared_mutex lets readers that keep coming hold off a writer for as long as
// they come, which a rare swap under steady traffic (a log file reopened) cannot afford.
// Readers must not take it twice on one thread: a writer waiting between them would block both.
#pragma once

#include <pthread.h>

namespace base {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace base
