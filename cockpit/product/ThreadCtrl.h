// The factory mode's one background worker. It runs the pass of its mode
// for ever, until ProductCtrl cancels its thread, and reports through
// signals whose handlers run on its thread. Mode 2 reports every 150 ms
// whether the memory card is mounted; mode 0 reports each NMEA sentence of
// the GPS receiver (dev/ttyTCC1, 9600 baud). Mode 1 (G-sensor activity) is
// not built yet: its pass only waits.
#pragma once

#include <sigc++/sigc++.h>
#include <termios.h>

#include <string>

#include "mms.h"

class ThreadCtrl : public MMSThread {
 public:
  enum Mode { kGps = 0, kGsensor = 1, kMmc = 2 };
  explicit ThreadCtrl(int mode);
  ~ThreadCtrl() override;

  void threadMain() override;
  int mode() const { return mode_; }

  sigc::signal<void, bool> mmcSignal;
  // One sentence (from '$', without its line end). The GPS record of the
  // Part stays unfilled: the factory mode never sets the clock from GPS.
  sigc::signal<void, const char*> nmeaSignal;

  // The longest sentence kept; longer lines are dropped.
  static constexpr size_t kLineMax = 255;

 private:
  void mmcThreadLoop();
  void openGpsPort();
  void closeGpsPort();
  void gpsThreadLoop();
  // Reads what is there into the line; false when the port hung up.
  bool readGpsLine();

  const int mode_;
  int gpsFd_ = -1;
  bool gpsIsTty_ = false;
  termios savedTio_{};
  termios workTio_{};
  char line_[kLineMax + 1] = {};
  size_t lineLen_ = 0;
  bool lineTooLong_ = false;
  bool hungUp_ = false;
};
