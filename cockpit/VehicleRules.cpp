// Vehicle-state and power-protection rules (VehicleRules.h).
#include "VehicleRules.h"

#include <cmath>

namespace vehicle {
namespace {

// Measured values of the calibration rows; the rows between are spread
// evenly, which keeps the column strictly rising.
struct Anchor {
  int row;
  double measured;
};
constexpr Anchor kAnchors[] = {
    {0, 10.3},    {7, 10.94},   {8, 11.06},   {10, 11.24},  {18, 12.08},  {19, 12.12},  {20, 12.22},
    {29, 13.1},   {30, 13.22},  {31, 13.3},   {37, 13.9},   {38, 14.0},   {39, 14.1},   {49, 15.1},
    {50, 15.2},   {60, 16.18},  {64, 16.58},  {65, 16.68},  {70, 17.16},  {80, 18.14},  {90, 19.12},
    {100, 20.06}, {110, 21.04}, {120, 22.0},  {130, 22.92}, {140, 23.9},  {150, 24.8},  {158, 25.52},
    {159, 25.62}, {170, 26.58}, {180, 27.4},  {190, 28.16}, {199, 28.84}, {200, 28.94},
};

// The displayed column is filled first because rows 31 to 49 of the measured column copy it.
struct Table {
  double displayed[kVoltageRows];
  double measured[kVoltageRows];
  Table() {
    for (int i = 0; i < kVoltageRows; ++i) {
      double base = 10.2;
      // The changing base makes uneven steps: row 7 shows 10.8 and row 8 shows 11.0, while rows 49
      // and 50 both show 15.1.
      if (i <= 7 || (i >= 50 && i <= 64)) base = 10.1;
      else if (i >= 159) base = 10.3;
      // Rounded to the tenth, so 11.5 is 11.5 and not a hair below it.
      displayed[i] = i == 200 ? 30.0 : std::round((base + 0.1 * i) * 10.0) / 10.0;
    }
    for (size_t a = 0; a + 1 < sizeof kAnchors / sizeof kAnchors[0]; ++a) {
      const Anchor lo = kAnchors[a], hi = kAnchors[a + 1];
      for (int i = lo.row; i <= hi.row; ++i) {
        // Rows 31..49 show what they measure.
        if (i >= 31 && i <= 49) {
          measured[i] = displayed[i];
          continue;
        }
        // Row 9 lies midway between row 8 (11.06) and row 10 (11.24) and gets 11.15. A row shared
        // by two spans is written twice with the same value.
        measured[i] = lo.measured + (hi.measured - lo.measured) * (i - lo.row) / (hi.row - lo.row);
      }
    }
  }
};

const Table& table() {
  static const Table t;
  return t;
}

constexpr float kThresholds[4][2] = {{11.5f, 23.0f}, {11.8f, 23.6f}, {12.1f, 24.2f}, {12.4f, 24.8f}};

}  // namespace

// The row is not checked; callers must keep it within 0 to 200.
double displayedVolts(int row) { return table().displayed[row]; }
double measuredVolts(int row) { return table().measured[row]; }

VoltageReading convertVoltage(double v, double previous) {
  if (v < 10.1 || v > 30.0) return {true, previous};
  const Table& t = table();
  int k = 0;
  while (k < kVoltageRows && t.measured[k] < v) ++k;
  // k is the first row not below v, so the row before it applies. For 12.15, row 19 (12.12) is the
  // last one below and 12.1 is shown; 10.2 lies below row 0 and shows 10.1.
  const int row = k == kVoltageRows ? 200 : (k == 0 ? 0 : k - 1);
  return {false, t.displayed[row]};
}

double cutThreshold(int cutVoltage, bool is24Volt) {
  if (cutVoltage < 0 || cutVoltage > 3) return 0.0;
  // Widening matters at the edge: 11.8f becomes slightly more than 11.8, so a shown 11.8 counts as
  // low, whereas 12.4f becomes slightly less and a shown 12.4 does not.
  return static_cast<double>(kThresholds[cutVoltage][is24Volt ? 1 : 0]);
}

bool LowVoltageCutoff::frame(int cutVoltage, double volts, bool belowRange, int acc, int limit, int32_t* is24Volt) {
  *is24Volt = volts > k24VoltAbove ? 1 : 0;
  if (cutVoltage < 0 || cutVoltage > 3) {
    count_ = 0;
    return false;
  }
  if (acc != 0) {
    count_ = 0;
    return false;
  }
  if (belowRange || volts < cutThreshold(cutVoltage, *is24Volt != 0)) {
    ++count_;
  } else {
    count_ = 0;
  }
  // The comparison is strict: with a limit of 60 the 61st low frame in a row returns true.
  return count_ > limit;
}

int AccDebounce::sample(int acc, int accOn, uint64_t nowMs) {
  // The first sample counts at once. clear() resets the count but not the time, so the 950 ms
  // spacing also holds across a clear.
  if (!sampled_ || nowMs - lastSampleMs_ > 950) {
    count_ = acc == accOn ? 0 : count_ + 1;
    lastSampleMs_ = nowMs;
    sampled_ = true;
  }
  return count_;
}

TempBand temperatureBand(double t) {
  // Each limit belongs to the hotter band: exactly 85.0 is LcdOff and exactly 100.0 is
  // PowerOffNow.
  if (t < 85.0) return TempBand::Normal;
  if (t < 95.0) return TempBand::LcdOff;
  if (t < 100.0) return TempBand::OverTemp;
  return TempBand::PowerOffNow;
}

void OverTempPeriod::enter(uint64_t nowMs) {
  // Entering again while active keeps the first start time, so repeated calls cannot extend the
  // period.
  if (active_) return;
  active_ = true;
  startMs_ = nowMs;
}

bool OverTempPeriod::timedOut(uint64_t nowMs) const { return active_ && nowMs - startMs_ > kOverTempMs; }

int parkingHours(int t) {
  static constexpr int kHours[] = {3, 5, 10, 24, 48, 72};
  return t >= 0 && t <= 5 ? kHours[t] : 0;
}

}  // namespace vehicle
