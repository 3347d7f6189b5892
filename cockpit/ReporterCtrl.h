// The reader of the board's report events (/dev/input/event1): rear camera
// plugged or pulled, front-camera motion, card removed, GPS receiver found or
// lost, UART output-enable fault. Its thread takes the device for itself,
// reads the 16-byte input events and emits one signal per report bit; the
// handlers run on its thread, in the order of the bits.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "mms.h"

class ReporterCtrl : public MMSThread {
 public:
  ReporterCtrl();
  ~ReporterCtrl() override;

  // Opens and grabs the device; false (descriptor -1) when either fails.
  bool ReporterOpen();
  // Ends the reader: the quit flag, then the device is closed (a read that
  // waits on it fails and the thread ends).
  void ReporterClose();
  void threadMain() override;

  // Acts on one report value (its low 8 bits), as the thread does.
  void dispatch(int32_t value);

  const std::string ctrlName = "ReporterCtrl";

  sigc::signal<void> mmcRemovedSignal;
  sigc::signal<void> fcamMotionSignal;
  sigc::signal<void, bool> gpsSignal;
  sigc::signal<void> uartOeSignal;
  sigc::signal<void, bool> rearCameraSignal;
  sigc::signal<void, bool> rearCameraViewSignal;

 private:
  std::atomic<int32_t> quit_{0};
  std::atomic<int32_t> fd_{0};
};
