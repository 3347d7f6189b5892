// The vehicle rules against the worked cases of the voltage table, the
// cut-off thresholds, the debounce and the temperature bands.
#include <gtest/gtest.h>

#include "VehicleRules.h"

namespace {

using namespace vehicle;

// Checks the vehicle rules as pure calculations, with exact numbers in and out. The voltage tests
// pin the table and the conversion that walks it, and the cut-off tests then take displayed volts
// as input. LowVoltageCutoff, AccDebounce and OverTempPeriod keep state between calls, so their
// tests depend on the order of the calls. Here the measured column must rise strictly, while the
// shown column need not: it repeats 15.1 at rows 49 and 50 and falls from 30.2 to 30.0 at the end.
TEST(VoltageTable, ShapeOfTheTable) {
  for (int i = 1; i < kVoltageRows; ++i) EXPECT_LT(measuredVolts(i - 1), measuredVolts(i)) << i;
  struct Row {
    int i;
    double shown, measured;
  } rows[] = {{0, 10.1, 10.3},    {7, 10.8, 10.94},   {8, 11.0, 11.06},   {10, 11.2, 11.24}, {20, 12.2, 12.22},
              {30, 13.2, 13.22},  {40, 14.2, 14.2},   {49, 15.1, 15.1},   {50, 15.1, 15.2},  {60, 16.1, 16.18},
              {64, 16.5, 16.58},  {65, 16.7, 16.68},  {70, 17.2, 17.16},  {100, 20.2, 20.06}, {140, 24.2, 23.9},
              {158, 26.0, 25.52}, {159, 26.2, 25.62}, {170, 27.3, 26.58}, {199, 30.2, 28.84}, {200, 30.0, 28.94}};
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(displayedVolts(r.i), r.shown) << r.i;
    EXPECT_DOUBLE_EQ(measuredVolts(r.i), r.measured) << r.i;
  }
  for (int i : {29, 31, 35, 37, 39, 45, 49}) EXPECT_DOUBLE_EQ(displayedVolts(i), measuredVolts(i)) << i;
  for (int i = 0; i < kVoltageRows; ++i) {
    const double d = displayedVolts(i);
    // These three values are skipped by the shown column: row 7 shows 10.8 and row 8 already 11.0.
    // The tolerance keeps a rounding difference from hiding a match.
    EXPECT_FALSE(std::abs(d - 10.9) < 1e-9 || std::abs(d - 16.6) < 1e-9 || std::abs(d - 26.1) < 1e-9) << i;
  }
}

// A reading equal to a row's measured value still gets the row below: 13.22 is row 30, yet it
// shows 13.1, and 13.23 is needed for 13.2. Readings a little outside the table are held to its
// ends, so 10.25 shows 10.1 and 29.5 shows 30.0.
TEST(VoltageTable, MeasuredToShown) {
  struct Case {
    double measured;
    bool out;
    double shown;
  } cases[] = {
      {12.09, false, 12.0}, {12.08, false, 11.9}, {10.25, false, 10.1}, {29.5, false, 30.0},
      {10.05, true, 13.3},  {30.5, true, 13.3},   {13.22, false, 13.1}, {13.23, false, 13.2},
  };
  for (const auto& c : cases) {
    // The second argument is the value handed back for a reading out of range, as 10.05 and 30.5
    // expect.
    const VoltageReading r = convertVoltage(c.measured, 13.3);
    EXPECT_EQ(r.outOfRange, c.out) << c.measured;
    EXPECT_DOUBLE_EQ(r.displayed, c.shown) << c.measured;
  }
}

// A value equal to the nominal threshold can fall on either side. The expected results are those
// of single-precision rounding: 12.1 rounds up to about 12.1000004, so 12.1 counts as below, while
// 12.4 rounds down to about 12.3999996 and does not.
TEST(LowVoltage, ThresholdsCompareAsTheFirmwareDoes) {
  struct Case {
    int cut;
    double shown;
    bool below;
  } cases[] = {{0, 11.5, false}, {1, 11.8, true},  {2, 12.1, true},  {3, 12.4, false},
               {0, 23.0, false}, {1, 23.6, true},  {2, 24.2, true},  {3, 24.8, false},
               {0, 11.4, true},  {2, 24.3, false}, {0, 23.9, false}, {3, 24.7, true}};
  for (const auto& c : cases) {
    const bool is24 = c.shown > 19.0;
    EXPECT_EQ(c.shown < cutThreshold(c.cut, is24), c.below) << c.cut << " " << c.shown;
  }
}

TEST(LowVoltage, SixtyFirstFrameBelowCutsOffWhileParked) {
  struct Case {
    const char* name;
    int cut;
    double volts;
    // Counts as a low frame whatever volts says: the last case has 12.5, above its cut-off, and
    // still cuts.
    bool belowRange;
    int acc;
    int framesToCut;  // 0: never
    int is24;
  } cases[] = {
      {"24 V at its threshold", 2, 24.2, false, 0, 61, 1},
      {"12 V below", 0, 11.4, false, 0, 61, 0},
      {"cut-off off", 4, 11.0, false, 0, 0, 0},
      {"cut-off off keeps the class", 4, 24.0, false, 0, 0, 1},
      {"driving", 0, 11.0, false, 1, 0, 0},
      {"below the table's range", 0, 12.5, true, 0, 61, 0},
  };
  for (const auto& c : cases) {
    LowVoltageCutoff cut;
    // Starts at a value no case expects, so the check proves that frame() writes the class even
    // with the cut-off off or while driving.
    int32_t is24 = -1;
    int cutAt = 0;
    for (int i = 1; i <= 100 && cutAt == 0; ++i)
      if (cut.frame(c.cut, c.volts, c.belowRange, c.acc, 60, &is24)) cutAt = i;
    EXPECT_EQ(cutAt, c.framesToCut) << c.name;
    EXPECT_EQ(is24, c.is24) << c.name;
  }
  // One frame at the threshold starts the count again.
  LowVoltageCutoff cut;
  int32_t is24 = 0;
  // Sixty low frames only fill the count; the next one would cut.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(cut.frame(2, 24.1, false, 0, 60, &is24));
  EXPECT_FALSE(cut.frame(2, 24.3, false, 0, 60, &is24));
  EXPECT_EQ(cut.count(), 0);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(cut.frame(2, 24.1, false, 0, 60, &is24));
  EXPECT_TRUE(cut.frame(2, 24.1, false, 0, 60, &is24));
}

// The first differing sample counts at once; later ones need the spacing. A sample equal to the
// current state, the second argument, sets the count to 0.
TEST(AccDebounce, ThreeSpacedDifferingSamplesMakeTheSwitch) {
  AccDebounce d;
  // Frames every 400 ms: only those more than 950 ms after the last counted
  // sample count.
  uint64_t t = 10000;
  EXPECT_EQ(d.sample(0, 1, t), 1);
  EXPECT_EQ(d.sample(0, 1, t += 400), 1);
  EXPECT_EQ(d.sample(0, 1, t += 400), 1);
  EXPECT_EQ(d.sample(0, 1, t += 400), 2);  // 1200 ms after the first
  // ACC back on for one sample: the count starts over.
  EXPECT_EQ(d.sample(1, 1, t += 1000), 0);
  EXPECT_EQ(d.sample(0, 1, t += 1000), 1);
  EXPECT_EQ(d.sample(0, 1, t += 1000), 2);
  EXPECT_EQ(d.sample(0, 1, t += 1000), 3);
}

// Each band includes its lower limit, so 85.0 is already LcdOff.
TEST(Temperature, BandsAndTheTwoHourPeriod) {
  struct Case {
    double t;
    TempBand b;
  } cases[] = {{84.99, TempBand::Normal}, {85.0, TempBand::LcdOff},  {94.9, TempBand::LcdOff},
               {95.0, TempBand::OverTemp}, {99.99, TempBand::OverTemp}, {100.0, TempBand::PowerOffNow}};
  for (const auto& c : cases) EXPECT_EQ(temperatureBand(c.t), c.b) << c.t;
  OverTempPeriod p;
  EXPECT_FALSE(p.timedOut(5000));
  p.enter(1000);
  p.enter(500000);  // a period already running keeps its start
  // The limit itself is still in time; one millisecond more is not. Had the second enter moved the
  // start, the next check would fail.
  EXPECT_FALSE(p.timedOut(1000 + kOverTempMs));
  EXPECT_TRUE(p.timedOut(1001 + kOverTempMs));
  p.clear();
  EXPECT_FALSE(p.timedOut(1001 + kOverTempMs));
}

TEST(ParkingTime, Hours) {
  const int want[] = {3, 5, 10, 24, 48, 72, 0};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(parkingHours(i), want[i]) << i;
  // An index outside the list gives 0, the same as index 6.
  EXPECT_EQ(parkingHours(-1), 0);
  EXPECT_EQ(parkingHours(99), 0);
}

}  // namespace
