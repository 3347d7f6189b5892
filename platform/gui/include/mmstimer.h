// Timers: single-shot or periodic, each expiry on the timer's own thread.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>

class MMSTimer;
namespace gui::testing {
bool fire_timer(MMSTimer* t);
unsigned int timer_interval(MMSTimer* t);
}

class MMSTimer {
 public:
  explicit MMSTimer(bool singleShot = false);
  // Stops the timer. Safe from inside its own handler (the handler finishes,
  // the timer's thread ends on its own); from another thread it waits for a
  // running handler to return.
  ~MMSTimer();
  MMSTimer(const MMSTimer&) = delete;
  MMSTimer& operator=(const MMSTimer&) = delete;

  // The first expiry after firstDelay ms (interval when 0), then every
  // interval ms for a periodic timer. Starting a running timer restarts it.
  bool start(unsigned int interval_ms, unsigned int firstDelay_ms = 0);
  // Starts again with the last interval and first delay.
  bool restart();
  bool stop();
  // A periodic timer runs until stopped; a single-shot one from start until
  // its handler has returned (or it was stopped).
  bool isRunning() const;

  struct State;

 private:
  std::shared_ptr<State> s_;

 public:
  // The expiry, on the timer's thread. It lives in the timer's shared state,
  // so deleting the timer from its own handler is safe.
  sigc::signal<void>& timeOut;

 private:
  friend bool gui::testing::fire_timer(MMSTimer* t);
  friend unsigned int gui::testing::timer_interval(MMSTimer* t);
};
