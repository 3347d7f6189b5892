// The factory mode's one background worker. It runs the pass of its mode
// for ever, until ProductCtrl cancels its thread, and reports through
// signals whose handlers run on its thread (with cancellation held off, so
// a stop never lands inside a handler). Mode 0 reports each NMEA sentence
// of the GPS receiver (dev/ttyTCC1, 9600 baud); mode 1 samples the G-sensor
// every 50 ms and reports one activity value per axis; mode 2 reports every
// 150 ms whether the memory card is mounted.
#pragma once

#include <sigc++/sigc++.h>
#include <termios.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "mms.h"

// What a sentence told of the fix. Nothing here parses sentences into it,
// so it stays zero (fix mode 0) and the factory mode never sets the clock
// from GPS.
struct GpsRecord {
  int32_t fixMode = 0;  // > 1: a 2D or 3D fix
  struct tm utc {};
};

// The G-sensor activity of one axis set: 3-sample averages in a ten-entry
// window; the activity is the window's span above the axis's slow noise
// level. Apart from the worker so that it can be fed samples directly.
class GsensorActivity {
 public:
  // One raw sample; true when the activity was computed (the first 11
  // samples only fill the window).
  bool add(const int16_t raw[3]);
  // A failed read: the window fills again.
  void restart() { slot_ = 0, fill_ = 0; }
  const int32_t* activity() const { return activity_; }
  const int32_t* span() const { return span_; }
  const double* level() const { return prevLevel_; }

 private:
  int32_t activity_[3] = {};
  int32_t span_[3] = {};
  double prevLevel_[3] = {};
  uint8_t slot_ = 0, fill_ = 0, last_ = 0;
  int32_t window_[3][10] = {};
  int historySlot_ = 0;
  int32_t history_[3][3] = {};
};

class ThreadCtrl : public MMSThread {
 public:
  enum Mode { kGps = 0, kGsensor = 1, kMmc = 2 };
  explicit ThreadCtrl(int mode);
  ~ThreadCtrl() override;

  void threadMain() override;
  int mode() const { return mode_; }

  sigc::signal<void, bool> mmcSignal;
  // One sentence (from '$', without its line end) and the GPS record.
  sigc::signal<void, const char*, const GpsRecord&> nmeaSignal;
  sigc::signal<void, int, int, int> gsensorSignal;

  // The longest sentence kept; longer lines are dropped.
  static constexpr size_t kLineMax = 255;
  // Reports held back once after the program starts (about 2.5 s).
  static constexpr int kReportDelay = 50;

 private:
  void mmcThreadLoop();
  void openGpsPort();
  void closeGpsPort();
  void gpsThreadLoop();
  // Reads what is there into the line; false when the port hung up.
  bool readGpsLine();
  void prepareGsensor();
  void gsensorThreadLoop();

  const int mode_;
  GpsRecord gpsRecord_;
  int gpsFd_ = -1;
  bool gpsIsTty_ = false;
  termios savedTio_{};
  termios workTio_{};
  bool hungUp_ = false;
  GsensorActivity activity_;
};
