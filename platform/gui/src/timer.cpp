// Timers: one thread per timer, so a long handler never delays another timer.
#include "mmstimer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/testing.h"

using Clock = std::chrono::steady_clock;

// Each timer has a thread that sleeps until the due time, drops the lock, emits the signal and
// looks at the state again. The methods only change fields under the mutex and wake that thread,
// which rereads everything after a wake-up. The thread holds its own reference to the state, so it
// can finish after the timer object is gone.
struct MMSTimer::State {
  std::mutex m;
  std::condition_variable cv;
  MMSTimer* owner = nullptr;
  bool single = false;
  bool armed = false;
  // A single-shot timer counts as running until its handler has returned.
  bool held = false;
  bool dead = false;
  unsigned int interval = 0, first = 0;
  Clock::time_point due;
  std::thread th;
  sigc::signal<void> sig;
};

namespace {

void timer_loop(std::shared_ptr<MMSTimer::State> s) {
  std::unique_lock<std::mutex> lk(s->m);
  while (!s->dead) {
    if (!s->armed) {
      s->cv.wait(lk);
      continue;
    }
    const auto now = Clock::now();
    if (now < s->due) {
      s->cv.wait_until(lk, s->due);
      continue;
    }
    if (s->single) {
      // Disarmed before the handler runs, so a start() from within it arms the timer anew and is
      // not undone afterwards.
      s->armed = false;
      s->held = true;
    } else {
      // Counted from the planned time, not from now, so small delays do not add up. With an
      // interval of 10, due 100 and now 135, the sum 110 is already past and the next fire is set
      // to 145; missed fires are dropped.
      s->due += std::chrono::milliseconds(s->interval);
      if (s->due < now) s->due = now + std::chrono::milliseconds(s->interval);
    }
    const bool live = s->owner != nullptr;
    // Handlers may call start, stop or isRunning, which lock this same non-recursive mutex.
    lk.unlock();
    // The owner may delete the timer from its handler; the signal and the
    // state stay alive through s.
    if (live) s->sig.emit();
    lk.lock();
    s->held = false;
  }
}

}  // namespace

MMSTimer::MMSTimer(bool singleShot) : s_(std::make_shared<State>()), timeOut(s_->sig) {
  s_->owner = this;
  s_->single = singleShot;
  s_->th = std::thread(timer_loop, s_);
}

MMSTimer::~MMSTimer() {
  std::unique_lock<std::mutex> lk(s_->m);
  s_->dead = true;
  s_->armed = false;
  s_->owner = nullptr;
  s_->cv.notify_all();
  if (s_->th.get_id() == std::this_thread::get_id()) {
    s_->th.detach();  // deleted from its own handler: the loop ends by itself
    return;
  }
  // The loop needs the mutex to notice dead, so it is released before the join. The join also
  // waits for a running handler; do not delete a timer while holding a lock its handler needs.
  lk.unlock();
  if (s_->th.joinable()) s_->th.join();
}

bool MMSTimer::start(unsigned int interval_ms, unsigned int firstDelay_ms) {
  std::lock_guard<std::mutex> lk(s_->m);
  if (s_->dead) return false;
  // At least 1, which leaves 0 to mean "never started" for restart().
  s_->interval = interval_ms == 0 ? 1 : interval_ms;
  s_->first = firstDelay_ms;
  // start(30, 150) fires after 150 ms and then at 180 and 210; without a first delay the interval
  // is used. A due time set earlier is replaced.
  s_->due = Clock::now() + std::chrono::milliseconds(firstDelay_ms ? firstDelay_ms : s_->interval);
  s_->armed = true;
  s_->cv.notify_all();
  return true;
}

bool MMSTimer::restart() {
  unsigned int i, f;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->interval == 0) return false;
    i = s_->interval;
    f = s_->first;
  }
  // Called with the lock released, because start takes it again.
  return start(i, f);
}

bool MMSTimer::stop() {
  std::lock_guard<std::mutex> lk(s_->m);
  s_->armed = false;
  // Makes isRunning false at once, even inside the handler. A handler already running is not
  // waited for.
  s_->held = false;
  s_->cv.notify_all();
  return true;
}

bool MMSTimer::isRunning() const {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->armed || s_->held;
}

bool gui::testing::fire_timer(MMSTimer* t) {
  if (t == nullptr) return false;
  std::lock_guard<std::mutex> lk(t->s_->m);
  if (!t->s_->armed) return false;
  // The handler runs on the timer's thread, possibly after this returns. A periodic timer goes on
  // from this new time.
  t->s_->due = Clock::now();
  t->s_->cv.notify_all();
  return true;
}

unsigned int gui::testing::timer_interval(MMSTimer* t) {
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lk(t->s_->m);
  return t->s_->interval;
}
