// The factory test worker (ThreadCtrl.h).
#include "product/ThreadCtrl.h"

#include <pthread.h>
#include <unistd.h>

#include "SdCard.h"

ThreadCtrl::ThreadCtrl(int mode) : MMSThread("MMSThread"), mode_(mode) {}

// The thread has ended before ProductCtrl deletes the worker; the base
// destructor cancels and waits for it otherwise.
ThreadCtrl::~ThreadCtrl() { cancel(), wait(); }

void ThreadCtrl::threadMain() {
  for (;;) {
    if (mode_ == kMmc) mmcThreadLoop();
    else ::usleep(150 * 1000);
  }
}

void ThreadCtrl::mmcThreadLoop() {
  ::usleep(150 * 1000);
  // The check opens and reads a file: a cancel in there would leak it, so
  // the thread is cancelled only in its sleep.
  int old = 0;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  const bool mounted = isSdCardMounted();
  mmcSignal.emit(mounted);
  ::pthread_setcancelstate(old, nullptr);
}
