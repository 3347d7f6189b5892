// The updater's link to the power microcontroller on /dev/ttyTCC2: its
// thread checks the status frames that arrive and signals `frameCond` for
// each valid one (the keep-alive waits on it); serial_tx sends a command
// frame from the caller's thread.
#pragma once

#include <termios.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "mms.h"

namespace updater {

class SerialCtrl : public MMSThread {
 public:
  SerialCtrl();
  ~SerialCtrl() override;
  void threadMain() override;

  static int serial_open(const std::string& device, termios* saved, speed_t speed);
  void serial_close(int* fd, const termios* saved);
  void stop();
  void serial_tx(uint8_t command, uint8_t value);
  // True for a valid frame (and the condition signalled).
  bool serial_rx(const uint8_t frame[7]);

  std::string ctrlName = "SerialCtrl";
  std::mutex mutex;
  std::condition_variable frameCond;
  // Counted under `mutex` by serial_rx, so a waiter can tell a frame from a
  // spurious wake-up.
  unsigned long frames = 0;

 private:
  bool quit_ = false;
  int fd_ = 0;
  termios saved_{};
  uint8_t frame_[7] = {};
  uint8_t command_[4] = {};
};

}  // namespace updater
