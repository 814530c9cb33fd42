/*
 * Sets up the lock through a temporary attribute; glibc's plain PTHREAD_RWLOCK_PREFER_WRITER_NP
 * would still let readers go first.
 */
#include "platform/base/shared_mutex.h"

namespace base {

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

}  // namespace base
