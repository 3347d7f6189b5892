// MMSThread on a detached pthread; its end is tracked in shared state so
// that wait() works for detached threads and after a cancellation.
#include "mmsthread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

// Runs threadMain on its own thread and records the end in a state block that object and thread
// own jointly, so the mark can still be set after the object is gone. start raises running,
// EndMark lowers it on return or cancellation, and wait sleeps on the condition variable until
// then. The mutex guards both running and the thread handle.
struct MMSThread::State {
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  pthread_t th{};
};

namespace {

struct Start {
  MMSThread* self;
  std::shared_ptr<MMSThread::State> s;
};

// Marks the end also when the thread is cancelled (run by the unwinding).
struct EndMark {
  std::shared_ptr<MMSThread::State> s;
  ~EndMark() {
    std::lock_guard<std::mutex> lk(s->m);
    s->running = false;
    s->cv.notify_all();
  }
};

void* trampoline(void* arg) {
  Start* st = static_cast<Start*>(arg);
  EndMark end{st->s};
  MMSThread* self = st->self;
  // Freed before threadMain, since a cancellation in there would never come back to this function.
  delete st;
  self->threadMain();
  return nullptr;
}

}  // namespace

MMSThread::MMSThread(const std::string& identity, int priority, bool detach)
    : identity_(identity), priority_(priority), detach_(detach), s_(std::make_shared<State>()) {}

MMSThread::~MMSThread() {
  bool own;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    if (!s_->running) return;
    own = pthread_equal(s_->th, pthread_self());
  }
  // A thread deleting its own object must not wait here, because its end mark is set only after
  // this destructor returns.
  if (own) return;
  cancel();
  wait(0);
}

bool MMSThread::start() {
  std::lock_guard<std::mutex> lk(s_->m);
  if (s_->running) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* st = new Start{this, s_};
  s_->running = true;
  // The lock is held across the creation, so cancel cannot read the handle before it is written.
  // On success the new thread frees st, on failure it is freed here.
  if (pthread_create(&s_->th, &attr, trampoline, st) != 0) {
    s_->running = false;
    delete st;
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "[MMSThread] %s: cannot create thread\n", identity_.c_str());
    return false;
  }
  pthread_attr_destroy(&attr);
  return true;
}

bool MMSThread::isRunning() {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->running;
}

bool MMSThread::cancel() {
  std::lock_guard<std::mutex> lk(s_->m);
  if (!s_->running) return false;
  quit_ = true;
  // The handle is used only while running is set under the lock, as a detached thread's id may be
  // reused after its end. This only requests the end; wait tells when it has come. quit_ stays
  // set, and start does not clear it.
  return pthread_cancel(s_->th) == 0;
}

bool MMSThread::wait(unsigned int timeout_ms) {
  std::unique_lock<std::mutex> lk(s_->m);
  // Zero means no time limit. Otherwise false tells that the thread was still running when the
  // time was up.
  if (timeout_ms == 0)
    s_->cv.wait(lk, [&] { return !s_->running; });
  else
    s_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !s_->running; });
  return !s_->running;
}
