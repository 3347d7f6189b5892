// G-sensor detection: gsensor_thread samples the board's accelerometer every
// 50 ms, runs the driving or the parking impact detector, proposes an
// impact to the event manager (MSG_EVENT_GSENSOR_ON / _OFF on mailbox 300)
// and hands every sample, as a difference from the previous level, to the
// capture layer for the frame headers.
#pragma once

#include <cstdint>

#include "event/event.manager.h"

namespace fenwix {

constexpr const char* kGsensorDir = "/sys/devices/virtual/input/input0";

struct GsensorSample {
  int16_t x = 0, y = 0, z = 0;
};

// Trigger level in raw counts for a sensitivity (65535 = off; out-of-range
// sensitivities are off too).
int gsensor_trigger_level(bool parking, int sensitivity);

// The detectors without the thread, the sensor or the clock: one step per
// sample. The thread owns one; tests feed it samples.
class GsensorDetector {
 public:
  struct Step {
    int count = 0;            // the next count
    bool detecting = false;   // past the warm-up: `over` is meaningful
    bool over = false;        // an axis exceeded its level
    bool stamped = false;     // `stamp` holds a difference to hand on
    float stamp[3] = {0, 0, 0};
    int cap[3] = {0, 0, 0};   // the values compared with the levels
    int level = 0;
  };
  // Starts a branch afresh (mode change): the history is cleared so samples
  // of the other detector never count as spread.
  void enter(bool parking);
  Step driving(const GsensorSample& s, int slot, int count, int gravity);
  Step parking(const GsensorSample& s, int slot, int count, int park_gravity);

 private:
  int spread(int axis) const;
  int history_[3][10] = {};
  int filled_ = 0;  // history entries written since the branch began
  int ring_[3][3] = {};
  int ring_index_ = 0;
  int previous_[3] = {0, 0, 0};
  double baseline_[3] = {0, 0, 0};
};

struct GsensorSettings {
  int gravity = 3;       // Sensor.nSenseGsensor (0..5)
  int park_gravity = 2;  // Sensor.nSenseParkGsensor (0..4)
  int post_s = 30;       // Sensor.nPostEventRecTime
};
void gsensor_configure(const GsensorSettings& s);

// Set-up writes, then the thread. The record, or nullptr when the thread
// already runs or cannot start.
EventRecord* init_gsensor();
void deinit_gsensor();
EventRecord* gsensor_event_record();

void gsensor_set_mode(uint32_t mode);
void gsensor_set_gravity(int value);
void gsensor_set_park_gravity(int value);
int gsensor_get_gravity();
int gsensor_get_park_gravity();
void gsensor_reset();
void gsensor_event_restart(int32_t t);
int gsensor_is_triggered();

}  // namespace fenwix
