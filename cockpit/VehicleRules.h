// The vehicle-state and power-protection rules of the system controller, as
// plain functions and small state holders that SysCtrl applies to every
// decoded status frame: the supply-voltage table, the low-voltage cut-off,
// the ACC debounce, the temperature bands, the parking and over-temperature
// periods. Periods run on the monotonic clock: GPS moves the wall clock.
#pragma once

#include <cstdint>

namespace vehicle {

// ---- Supply voltage ----
constexpr int kVoltageRows = 201;
// Row i of the table: the voltage shown and the measured value it starts at.
double displayedVolts(int row);
double measuredVolts(int row);

struct VoltageReading {
  bool outOfRange;   // the measurement lay outside 10.1..30.0 V
  double displayed;  // the voltage to show (the previous one when out of range)
};
// The shown voltage for a measurement: the last row whose measured value lies
// below it (row 0 when none, row 200 above the table).
VoltageReading convertVoltage(double measured, double previous);

// The cut-off threshold for cutVoltage 0..3 and the voltage class; the
// single-precision value widened, as the firmware compares it.
double cutThreshold(int cutVoltage, bool is24Volt);
constexpr double k24VoltAbove = 19.0;
constexpr int kCutVoltageOff = 4;

// The low-voltage cut-off: counts frames below the threshold while ACC is
// off. A measurement below the table's range counts too, so a battery
// falling out of the range is not run flat.
class LowVoltageCutoff {
 public:
  // One decoded frame. limit: frames in a row (60). Returns true when the
  // unit must power off. *is24Volt is kept current even with the cut-off off.
  bool frame(int cutVoltage, double volts, bool belowRange, int acc, int limit, int32_t* is24Volt);
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// ---- ACC debounce ----
// A sample counts only when more than 950 ms have passed since the last
// counted one; `limit` differing samples in a row (3) make the switch.
class AccDebounce {
 public:
  // Returns the count after this frame.
  int sample(int acc, int accOn, uint64_t nowMs);
  void clear() { count_ = 0; }
  int count() const { return count_; }

 private:
  int count_ = 0;
  uint64_t lastSampleMs_ = 0;
  bool sampled_ = false;
};

// ---- Temperature ----
enum class TempBand { Normal, LcdOff, OverTemp, PowerOffNow };
TempBand temperatureBand(double celsius);
constexpr double kLcdBackOnBelow = 80.0;

// The over-temperature period (95 up to 100 degC): powers off after 2 h.
class OverTempPeriod {
 public:
  void enter(uint64_t nowMs);
  void clear() { active_ = false; }
  bool active() const { return active_; }
  bool timedOut(uint64_t nowMs) const;

 private:
  bool active_ = false;
  uint64_t startMs_ = 0;
};
constexpr uint64_t kOverTempMs = 2ull * 3600 * 1000;

// ---- Parking time ----
// parkingRecTime 0..5 -> hours (3, 5, 10, 24, 48, 72); 6 (or anything
// else) -> 0, no limit.
int parkingHours(int parkingRecTime);

}  // namespace vehicle
