// G-sensor: the detectors fed with samples, and the thread on the board
// driven by boardsim.
#include "event/event.gsensor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/node.h"
#include "board/testing.h"
#include "record/record.manager.h"
#include "testing/recording.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

using testing::wait_for;

// Small deterministic noise of +-2 counts.
int noise(int i, int axis) { return ((i * 7 + axis * 3) % 5) - 2; }

// The index drives the noise, so the same i gives the same sample on every run. Two samples around
// one rest position can therefore differ by at most 4 counts on an axis.
GsensorSample rest_at(int x, int y, int z, int i) {
  return GsensorSample{static_cast<int16_t>(x + noise(i, 0)), static_cast<int16_t>(y + noise(i, 1)),
                       static_cast<int16_t>(z + noise(i, 2))};
}

// Feeds `steps` samples to one branch as the thread does; true when any
// step past the warm-up had an axis over its level.
struct Feeder {
  // Slot, count and the noise index persist between calls, so one Feeder stands for one continuous
  // run of the sensor thread.
  GsensorDetector det;
  bool parking = false;
  int sens = 3;
  int slot = 0, count = 0, i = 0;
  bool over = false;
  std::vector<GsensorDetector::Step> steps;
  // Restarts slot and count with the detector, which starts the warm-up again. The over flag, the
  // recorded steps and the noise index are kept, so a test can judge a run that spans two modes.
  void enter(bool p, int s) {
    parking = p;
    sens = s;
    det.enter(p);
    slot = count = 0;
  }
  // The detector keeps no position of its own here: slot and count go in with the sample, and the
  // count it returns, cut to 8 bits, goes into the next call. Slot wraps after ten samples.
  void feed(const GsensorSample& s) {
    GsensorDetector::Step st = parking ? det.parking(s, slot, count, sens) : det.driving(s, slot, count, sens);
    count = st.count & 0xFF;
    slot = (slot + 1) % 10;
    // Latches, so a trigger anywhere in the run is still visible after later quiet samples.
    if (st.detecting && st.over) over = true;
    steps.push_back(st);
    ++i;
  }
  void rest(int n, int x = 0, int y = 0, int z = 256) {
    for (int k = 0; k < n; ++k) feed(rest_at(x, y, z, i));
  }
  // The impact profile boardsim plays, on x, peak in counts.
  void impact(int peak) {
    // With a peak of 512 the offsets on x are 204, 512, 512, -307, 153 and -76, truncated toward
    // zero, before the noise already in the sample.
    for (double f : {0.4, 1.0, 1.0, -0.6, 0.3, -0.15}) {
      GsensorSample s = rest_at(0, 0, 256, i);
      s.x = static_cast<int16_t>(s.x + static_cast<int>(f * peak));
      feed(s);
    }
  }
};

TEST(GsensorLevels, ByModeAndSensitivity) {
  // Indexed by sensitivity: a higher setting means a lower level. Index 0 holds 65535, the widest
  // spread two int16 values can have, and settings outside the table give the same value.
  const int driving[] = {65535, 170, 97, 73, 57, 37};
  const int parking[] = {65535, 30, 27, 24, 21};
  for (int s = 0; s <= 5; ++s) EXPECT_EQ(gsensor_trigger_level(false, s), driving[s]) << s;
  for (int s = 0; s <= 4; ++s) EXPECT_EQ(gsensor_trigger_level(true, s), parking[s]) << s;
  EXPECT_EQ(gsensor_trigger_level(true, 5), 65535);
  EXPECT_EQ(gsensor_trigger_level(false, -1), 65535);
}

TEST(GsensorDetector, AUnitAtRestNeverTriggersWhereverItRests) {
  // Axes resting below 0 or above 2048 counts must not read as spread.
  const int rests[][3] = {{0, 0, 256}, {-3000, 2500, 4000}, {-256, 0, 0}, {2100, -2100, 3000}};
  for (const auto& r : rests) {
    for (bool parking : {false, true}) {
      // Sensitivity 0 is left out because its level cannot be exceeded by int16 samples. Parking
      // stops at 4, the last setting with a level of its own.
      for (int sens = 1; sens <= (parking ? 4 : 5); ++sens) {
        Feeder f;
        // A fresh Feeder per combination keeps one combination's latched result out of the next.
        f.enter(parking, sens);
        f.rest(200, r[0], r[1], r[2]);
        EXPECT_FALSE(f.over) << "rest " << r[0] << "," << r[1] << "," << r[2] << (parking ? " parking" : " driving")
                             << " sensitivity " << sens;
      }
    }
  }
}

TEST(GsensorDetector, ImpactsTriggerByStrengthAndSensitivity) {
  struct Case {
    bool parking;
    int sens;
    double g;
    bool triggers;
  };
  // Strength is in g, at 256 counts per g. Parking at 4 with 0.04 g peaks at 10 counts and swings
  // to -6, a spread of 16; noise can add 4, which still stays below the level of 21.
  const Case cases[] = {
      {false, 3, 1.0, true},  {false, 1, 2.0, true},  {false, 5, 0.1, false}, {false, 1, 0.3, false},
      {false, 0, 8.0, false}, {true, 1, 0.2, true},   {true, 4, 0.2, true},    {true, 4, 0.04, false},
      {true, 1, 0.05, false}, {true, 0, 8.0, false},
  };
  for (const Case& c : cases) {
    Feeder f;
    f.enter(c.parking, c.sens);
    // Forty samples take both modes beyond their warm-up, so the impact meets a detector that is
    // already judging.
    f.rest(40);
    f.impact(static_cast<int>(c.g * 256));
    f.rest(12);
    EXPECT_EQ(f.over, c.triggers) << (c.parking ? "parking" : "driving") << " sensitivity " << c.sens << " at "
                                  << c.g << " g";
  }
}

TEST(GsensorDetector, WarmUpLengths) {
  struct Case {
    bool parking;
    int sens;
    int first_detecting_step;
  };
  // The expected step is a zero-based index: 21 means that the 22nd sample is the first one
  // judged. In parking mode the warm-up also depends on the sensitivity.
  const Case cases[] = {{false, 3, 21}, {true, 1, 11}, {true, 4, 6}};
  for (const Case& c : cases) {
    Feeder f;
    f.enter(c.parking, c.sens);
    f.rest(30);
    // Stays -1 when no step detects, which makes the comparison below fail instead of reading past
    // the end.
    int first = -1;
    for (size_t k = 0; k < f.steps.size(); ++k)
      if (f.steps[k].detecting) {
        first = static_cast<int>(k);
        break;
      }
    EXPECT_EQ(first, c.first_detecting_step) << (c.parking ? "parking " : "driving ") << c.sens;
  }
}

TEST(GsensorDetector, ParkingLevelFourComparesTheRawSpreadWith21) {
  for (int spread : {21, 22}) {
    Feeder f;
    f.enter(true, 4);
    // Samples without noise, so the one displaced sample alone sets the spread and the limit can
    // be tested to the count: 21 must stay quiet and 22 must trigger.
    for (int k = 0; k < 20; ++k) f.feed(GsensorSample{0, 0, 256});
    f.feed(GsensorSample{static_cast<int16_t>(spread), 0, 256});
    EXPECT_EQ(f.steps.back().cap[0], spread);
    EXPECT_EQ(f.over, spread > 21) << spread;
  }
}

TEST(GsensorDetector, StampIsTheDifferenceFromThePreviousLevel) {
  Feeder d;
  d.enter(false, 3);
  d.feed(GsensorSample{30, 0, 0});  // count 0: no stamp
  EXPECT_FALSE(d.steps.back().stamped);
  // Ring {30, 0, 0} averages 10; the next raw 40 stamps 40 - 10.
  d.feed(GsensorSample{40, 3, 9});
  ASSERT_TRUE(d.steps.back().stamped);
  EXPECT_FLOAT_EQ(d.steps.back().stamp[0], 30.0f);
  EXPECT_FLOAT_EQ(d.steps.back().stamp[1], 3.0f);
  EXPECT_FLOAT_EQ(d.steps.back().stamp[2], 9.0f);

  // Parking subtracts the previous raw sample rather than an average: 7 - 5, 1 - 5 and 250 - 256
  // give the three stamps below.
  Feeder p;
  p.enter(true, 2);
  p.feed(GsensorSample{5, 5, 256});
  EXPECT_FALSE(p.steps.back().stamped);
  p.feed(GsensorSample{7, 1, 250});
  ASSERT_TRUE(p.steps.back().stamped);
  EXPECT_FLOAT_EQ(p.steps.back().stamp[0], 2.0f);
  EXPECT_FLOAT_EQ(p.steps.back().stamp[1], -4.0f);
  EXPECT_FLOAT_EQ(p.steps.back().stamp[2], -6.0f);
}

TEST(GsensorDetector, AModeChangeForgetsTheOtherModesHistory) {
  // Driven level, then parked on a slope with the short parking warm-up:
  // driving samples left in the history would read as a 60-count spread.
  Feeder f;
  f.enter(false, 3);
  f.rest(40, 0, 0, 256);
  f.enter(true, 4);
  // The slope moves x from 0 to 60, far over the parking level of 21, so this fails if even one
  // driving sample survives the mode change.
  f.rest(40, 60, 0, 240);
  EXPECT_FALSE(f.over);
}

// --- The thread on the board ---------------------------------------------

std::string node_text(const char* leaf) {
  std::string s;
  board::read_node(std::string(kGsensorDir) + "/" + leaf, &s);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class GsensorThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    // The mailboxes must exist before a test starts the sensor thread, which posts its triggers
    // there.
    ASSERT_EQ(init_message_queues(), 1);
    GsensorSettings s;
    s.gravity = 3;
    s.park_gravity = 2;
    s.post_s = 1;
    gsensor_configure(s);
  }
  void TearDown() override {
    // The sensor thread is stopped before the record manager. The temporary board is a member, so
    // it outlives both calls.
    deinit_gsensor();
    deinit_recoding();
  }
  board::testing::TempBoard board_;
};

TEST_F(GsensorThreadTest, SetUpAndModeWritesReachTheNodes) {
  ASSERT_NE(init_gsensor(), nullptr);
  // init_event_manager relies on this result: on null it takes the record from
  // gsensor_event_record instead.
  EXPECT_EQ(init_gsensor(), nullptr) << "one thread only";
  EXPECT_EQ(node_text("enable"), "1");
  EXPECT_EQ(node_text("bandwidth"), "2");
  EXPECT_EQ(node_text("delay"), "50");
  EXPECT_EQ(node_text("range"), "0");
  gsensor_set_mode(SYSTEM_MODE_PARKING);
  EXPECT_EQ(node_text("bandwidth"), "1");
  EXPECT_EQ(node_text("gather"), "0");
  gsensor_set_mode(SYSTEM_MODE_NORMAL);
  EXPECT_EQ(node_text("bandwidth"), "2");
  EXPECT_EQ(node_text("gather"), "1");
  gsensor_set_mode(0x1234);  // anything else changes nothing
  EXPECT_EQ(node_text("bandwidth"), "2");
}

TEST_F(GsensorThreadTest, WithoutTheNameNodeNothingIsWritten) {
  ASSERT_EQ(::unlink(board_.at(std::string(kGsensorDir) + "/name").c_str()), 0);
  ASSERT_NE(init_gsensor(), nullptr);
  EXPECT_EQ(node_text("enable"), "0");
}

TEST_F(GsensorThreadTest, BoardsimImpactIsProposedOnlyOnceAModeIsSet) {
  ASSERT_EQ(record_manager_exists(), 0);
  ASSERT_NE(init_gsensor(), nullptr);
  // The thread has to run in real time through its warm-up; an impact played earlier would be
  // missed for that reason and not for the missing mode.
  sleep_ms(1300);  // past the warm-up
  ASSERT_EQ(board::testing::run_boardsim({"gsensor", board_.root(), "impact", "2"}), 0);
  EXPECT_EQ(testing::next_code(dashcam::MBOX_EVENT, 800), -1) << "no mode yet: no trigger";

  testing::RecordCard::set_acc(1);
  ASSERT_EQ(init_recoding(), 1);
  reset_system_mode();
  sleep_ms(100);
  ASSERT_EQ(board::testing::run_boardsim({"gsensor", board_.root(), "impact", "2"}), 0);
  EXPECT_EQ(testing::next_code(dashcam::MBOX_EVENT, 1000), dashcam::MSG_EVENT_GSENSOR_ON);
  EXPECT_EQ(gsensor_is_triggered(), 1);
  const EventRecord* r = gsensor_event_record();
  // The 1 is the post_s configured in SetUp.
  EXPECT_EQ(r->end_t - r->start_t, 1) << "event ends the post-event time after the trigger";

  // No event file was opened for it: released after about 5 s, without OFF.
  ASSERT_TRUE(wait_for([] { return gsensor_is_triggered() == 0; }, 6500));
  EXPECT_EQ(r->start_t, 0);
  EXPECT_EQ(testing::next_code(dashcam::MBOX_EVENT, 200), -1);
}

TEST_F(GsensorThreadTest, ATriggerDuringAModeSwitchIsIgnored) {
  testing::RecordCard::set_acc(1);
  ASSERT_EQ(init_recoding(), 1);
  reset_system_mode();
  ASSERT_NE(init_gsensor(), nullptr);
  sleep_ms(1300);
  set_record_switching_nowait(1);
  ASSERT_EQ(board::testing::run_boardsim({"gsensor", board_.root(), "impact", "3"}), 0);
  EXPECT_EQ(testing::next_code(dashcam::MBOX_EVENT, 600), -1);
  // The flag is process-wide state and would otherwise leak into the tests that follow.
  set_record_switching_nowait(0);
}

}  // namespace
}  // namespace fenwix
