// Threads: derive, put the work in threadMain, start. The quit flag is for
// loops that end by themselves; cancel ends a thread at its next
// cancellation point (sleeps, waits, reads).
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

class MMSThread {
 public:
  explicit MMSThread(const std::string& identity = "MMSThread", int priority = 0, bool detach = true);
  // Cancels and waits for a thread that is still running (not when called on
  // the thread itself).
  virtual ~MMSThread();
  MMSThread(const MMSThread&) = delete;
  MMSThread& operator=(const MMSThread&) = delete;

  virtual void threadMain() = 0;

  // False when the thread already runs or cannot be created.
  virtual bool start();
  virtual bool isRunning();
  // Cancels the running thread (pthread cancellation: it ends at msleep,
  // read, poll, pthread waits, with its destructors run; a
  // std::condition_variable wait is no place to be cancelled). False when
  // none runs.
  bool cancel();
  // Waits until threadMain has ended; timeout 0 waits without limit.
  // True when the thread is not running.
  bool wait(unsigned int timeout_ms = 0);

  void setQuit(bool on = true) { quit_ = on; }
  bool getQuit() const { return quit_; }
  std::string getIdentity() const { return identity_; }

  struct State;

 private:
  std::string identity_;
  int priority_;
  bool detach_;
  std::atomic<bool> quit_{false};
  std::shared_ptr<State> s_;
};
