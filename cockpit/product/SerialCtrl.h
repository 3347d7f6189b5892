// The factory mode's link to the power microcontroller on /dev/ttyTCC2
// (19200 8N1, raw). Its thread keeps the last seven bytes it read, good or
// not, which the mode and temperature tests copy after each poll; it checks
// each frame and turns the key and jack bits into signals (nothing connects
// them in factory mode). Commands go out from the callers' threads.
//
// serial_tx writes a frame's four bytes under a lock of its own, so frames
// from two threads (a poll on a timer, a power-off from a touch) never
// interleave on the line; the port is closed and reopened under the same
// lock, so a write never reaches a descriptor that was given to someone
// else. `frame` has its own mutex: a copy is always one read's seven bytes.
#pragma once

#include <sigc++/sigc++.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "mms.h"

class SerialCtrl : public MMSThread {
 public:
  SerialCtrl();
  ~SerialCtrl() override;

  void threadMain() override;

  // A negative result when the port cannot be opened.
  static int serial_open(const std::string& path, termios* saved, speed_t speed);
  void serial_close();
  void reOpenSerial();
  // One command frame; nothing while the port is closed or broken.
  void serial_tx(uint8_t command, uint8_t value);
  // Checks one frame read whole and emits the signals.
  void serial_rx(const uint8_t* frame, size_t length);
  // The last seven bytes read (all zero before the first frame).
  void copyFrame(uint8_t out[7]);
  // Ends the thread within a moment (the device never does; tests do).
  void quit();

  bool broken() const { return broken_; }
  int port() const { return fd_; }

  std::string ctrlName = "SerialCtrl";
  sigc::signal<void> powerKeySignal;
  sigc::signal<void> shortKeySignal;
  sigc::signal<void, bool> jackSignal;

 private:
  // One try at /dev/ttyTCC2; true when it is open.
  bool openPort();
  // Waits up to ms for the port (or a quit); >0 readable, 0 time-out, <0 error.
  int waitReadable(unsigned ms);
  void pause(unsigned ms);

  std::atomic<bool> quit_{false};
  std::atomic<int> fd_{0};
  termios saved_{};
  std::atomic<bool> broken_{false};
  uint8_t frame_[7] = {};
  std::condition_variable jackCond_;
  std::mutex mutex_;    // frame_
  std::mutex txMutex_;  // the port's writes, its close and reopen
  int wake_ = -1;       // eventfd: quit() ends a wait at once
};
