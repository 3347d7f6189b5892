// The factory mode's one background worker. It runs the pass of its mode
// for ever, until ProductCtrl cancels its thread, and reports through
// signals whose handlers run on its thread. Mode 2 reports every 150 ms
// whether the memory card is mounted. Modes 0 (GPS sentences) and 1
// (G-sensor activity) are not built yet: their pass only waits.
#pragma once

#include <sigc++/sigc++.h>

#include "mms.h"

class ThreadCtrl : public MMSThread {
 public:
  enum Mode { kGps = 0, kGsensor = 1, kMmc = 2 };
  explicit ThreadCtrl(int mode);
  ~ThreadCtrl() override;

  void threadMain() override;
  int mode() const { return mode_; }

  sigc::signal<void, bool> mmcSignal;

 private:
  void mmcThreadLoop();
  const int mode_;
};
