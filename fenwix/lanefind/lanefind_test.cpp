// The lane finder on synthetic pictures whose true lines are known (the
// board's own road drawing): line positions, departures, calibration,
// settings refused, the record in segment 1588, and pictures and settings at
// the picture's edges.
#include "lanefind/lanefind.h"

#include <sys/shm.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/tick.h"
#include "devices/lane_scene.h"
#include "lanefind/lanefind.audio.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

namespace lane = devices::lane;

// One lane setting as cockpit would send it: the band's top and bottom rows, the two wheel lines'
// columns and the two offset steps.
struct Band {
  int top, bottom, left_tire, right_tire, left_offset, right_offset;
};
constexpr Band kBand{105, 230, 180, 300, 5, 5};

// Runs the finder on the test's own thread, one picture at a time. The finder's state,
// SystemConfig and the mailboxes are shared by the whole process, so each test starts from a reset
// and puts the settings back.
class LaneFinder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    // Copied before the lines below change the speed, mode and band; TearDown restores from it.
    saved_ = *GetSystemConfig();
    lanefind_reset();
    // 80 km/h with a fix lets searches run, the speed gate open and warnings go out; tests that
    // need less lower it themselves.
    set_speed(80, 1);
    GetSystemConfig()->LDWS.nMode = 1;
    GetSystemConfig()->LDWS.nCalibration = 0;
    ASSERT_EQ(apply(kBand), 0);
  }
  void TearDown() override {
    lanefind_reset();
    *GetSystemConfig() = saved_;
  }

  static void set_speed(double kmh, int fix) {
    SetGpsRun(GpsRunFields{kmh, fix, 8});
  }
  // Writes the settings first and raises bApply last, then lets VONK_ResetAxis take them over at
  // once. Returns 0 when they are accepted and -1 when they are refused.
  static int apply(const Band& b) {
    auto& l = GetSystemConfig()->LDWS;
    l.nTopLineY = b.top;
    l.nBottomLineY = b.bottom;
    l.nLeftTireX = b.left_tire;
    l.nRightTireX = b.right_tire;
    l.nLeftOffset = b.left_offset;
    l.nRightOffset = b.right_offset;
    l.bApply = 1;
    return VONK_ResetAxis(0);
  }
  // Searches `n` times on the picture of `scene`.
  int search(const lane::Scene& scene, int n, const lane::PictureOptions& o = {}) {
    std::vector<uint8_t> pic(LANE_PIC_SIZE);
    lane::PictureOptions opt = o;
    int rc = 0;
    for (int i = 0; i < n; ++i) {
      // A copy, so that the caller's scene keeps its own frame number while the frames drawn here
      // advance.
      lane::Scene s = scene;
      s.frame = frame_++;
      // Each picture gets its own seed, which replaces any seed in the caller's options. frame_
      // has already moved on, so the first picture uses 1 x 2654435761 and the second 2 x
      // 2654435761 cut to 32 bits, 1013904226. The noise changes from picture to picture but is
      // the same in each run.
      opt.seed = uint32_t(frame_ * 2654435761u);
      lane::draw_picture(pic.data(), s, opt);
      rc = lanefind_search_picture(pic.data());
    }
    // Only the last picture's result comes back: 1 when a search ran, 0 when it was skipped.
    return rc;
  }
  // The reports on cockpit's mailbox so far, as codes and values.
  static std::vector<std::pair<int32_t, int32_t>> reports() {
    // Reading empties the mailbox, so a second call sees only what came since the first. Tests
    // also call this just to drop earlier reports.
    std::vector<std::pair<int32_t, int32_t>> out;
    ControlMessage m{};
    while (recv_control_message(&m, dashcam::MBOX_UI, true) > 0) out.push_back({m.code, m.value});
    return out;
  }
  static int count(const std::vector<std::pair<int32_t, int32_t>>& r, int32_t code) {
    int n = 0;
    for (auto& p : r) n += p.first == code;
    return n;
  }

  board::testing::TempBoard board_;
  SystemConfig saved_{};
  // Runs on across calls of search() within a test, so a later call continues the sequence instead
  // of replaying the same frames.
  uint64_t frame_ = 0;
};

// Side 0 is the left marking and 1 the right. The half added to the row takes the marking at the
// middle of the pixel row, not at its upper edge.
double truth(const lane::Scene& s, int side, int row) { return lane::marking_x(s, side, row + 0.5); }

// How far a line's crossing at a row lies outside the painted marking (the
// finder follows the marking's edges, either of which is a true line).
double off_marking(double x, const lane::Scene& s, int side, int row) {
  // Zero anywhere on the paint, otherwise the distance to its nearer edge. For a marking 6 wide
  // centred on 136, x = 138 gives 0 and x = 140 gives 4 - 3 = 1.
  return std::max(0.0, std::fabs(x - truth(s, side, row)) - lane::marking_width(row + 0.5) / 2);
}

// In pixels. It holds for every bottom crossing; a picture case may widen only the top one.
constexpr double kTolerance = 3.0;

// ---- line positions --------------------------------------------------------

struct PictureCase {
  // Becomes the test's name once other characters are turned into underscores, so two cases must
  // still differ after that.
  const char* name;
  double offset, bend;
  bool dashed;
  lane::PictureOptions options;
  Band band;
  int want_found;
  // Where the finder's 5-degree angle steps leave a line's slope off (ties
  // between neighbouring angles go to the first), the crossing at the top
  // row, extrapolated furthest, misses by more: measured per picture.
  double top_tolerance = kTolerance;
};

class LanePictures : public LaneFinder, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(LanePictures, LinesAtTheBandsRowsLieOnTheTrueMarkings) {
  const PictureCase& c = GetParam();
  // Replaces the band SetUp applied; the finder has not searched yet, so no lines from the other
  // band are left over.
  ASSERT_EQ(apply(c.band), 0);
  lane::Scene s;
  s.offset = c.offset;
  s.bend = c.bend;
  s.right_dashed = c.dashed;
  ASSERT_EQ(search(s, 12, c.options), 1);
  const LaneResult& r = *lanefind_result();
  // Stops here on a mismatch, because a side that was not found keeps older coordinates and
  // comparing those would mean nothing. For the same reason the checks below look only at the
  // sides the case expects.
  ASSERT_EQ(r.found, c.want_found) << c.name;
  const int T = c.band.top, B = c.band.bottom;
  if (c.want_found == LANE_FOUND_LEFT || c.want_found == LANE_FOUND_BOTH) {
    EXPECT_EQ(r.left.top_y, T);
    EXPECT_EQ(r.left.bottom_y, B);
    EXPECT_LE(off_marking(r.left.top_x, s, 0, T), c.top_tolerance) << c.name << " left top " << r.left.top_x;
    EXPECT_LE(off_marking(r.left.bottom_x, s, 0, B), kTolerance) << c.name << " left bottom " << r.left.bottom_x;
  }
  if (c.want_found == LANE_FOUND_RIGHT || c.want_found == LANE_FOUND_BOTH) {
    EXPECT_LE(off_marking(r.right.top_x, s, 1, T), c.top_tolerance) << c.name << " right top " << r.right.top_x;
    EXPECT_LE(off_marking(r.right.bottom_x, s, 1, B), kTolerance) << c.name << " right bottom " << r.right.bottom_x;
  }
}

// The two grey levels and the noise come first; both markings are drawn unless a caller switches
// one off. The seed is left alone, since search() sets it.
lane::PictureOptions opts(int road, int marking, int noise, bool left = true, bool right = true) {
  lane::PictureOptions o;
  o.road = road;
  o.marking = marking;
  o.noise = noise;
  o.left = left;
  o.right = right;
  return o;
}

// Most cases change one thing from the centred road. Low contrast leaves 130 - 90 = 40 grey levels
// between paint and road instead of 200 - 70 = 130. A number after the expected sides is the wider
// top tolerance. The last case ends its band at 271, the last of the picture's 272 rows.
INSTANTIATE_TEST_SUITE_P(
    Table, LanePictures,
    ::testing::Values(PictureCase{"centred", 0, 0, false, opts(70, 200, 0), kBand, LANE_FOUND_BOTH},
                      PictureCase{"offset right 20", 20, 0, false, opts(70, 200, 0), kBand, LANE_FOUND_BOTH},
                      PictureCase{"offset left 25", -25, 0, false, opts(70, 200, 0), kBand, LANE_FOUND_BOTH},
                      PictureCase{"dashed right", 0, 0, true, opts(70, 200, 0), kBand, LANE_FOUND_BOTH},
                      PictureCase{"noise 12", 0, 0, true, opts(70, 200, 12), kBand, LANE_FOUND_BOTH},
                      PictureCase{"low contrast", 10, 0, false, opts(90, 130, 3), kBand, LANE_FOUND_BOTH, 10},
                      PictureCase{"curve left", 0, -lane::kCurveBend, false, opts(70, 200, 0), kBand,
                                  LANE_FOUND_BOTH, 5},
                      PictureCase{"curve right", 0, lane::kCurveBend, true, opts(70, 200, 4), kBand,
                                  LANE_FOUND_BOTH, 9},
                      PictureCase{"left missing", 0, 0, false, opts(70, 200, 0, false, true), kBand,
                                  LANE_FOUND_RIGHT},
                      PictureCase{"right missing", 0, 0, false, opts(70, 200, 0, true, false), kBand,
                                  LANE_FOUND_LEFT, 14},
                      PictureCase{"band down to the last row", 0, 0, false, opts(70, 200, 0),
                                  Band{100, 271, 180, 300, 5, 5}, LANE_FOUND_BOTH}),
    [](const ::testing::TestParamInfo<PictureCase>& i) {
      std::string n = i.param.name;
      // gtest takes only letters, digits and underscores in these names: "offset right 20" becomes
      // "offset_right_20". The cast is needed because isalnum is undefined for a negative char.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(LaneFinder, NoMarkingsFindsNothingAndKeepsThePreviousLines) {
  lane::Scene s;
  search(s, 8);
  // Copied by value: lanefind_result() points at the live record, which the searches below write
  // to.
  const LaneLine before = lanefind_result()->left;
  lane::Scene bare;
  bare.markings = false;
  search(bare, 3);
  // The old coordinates stay in the record, so only `found` tells whether a line belongs to the
  // current picture.
  EXPECT_EQ(lanefind_result()->found, LANE_FOUND_NONE);
  EXPECT_EQ(lanefind_result()->left.bottom_x, before.bottom_x);
}


// ---- departure and warning -------------------------------------------------

// Centred until the warning state watches and the reference holds, then
// the car drifts left a few pixels a search until the left wheel line is
// reached: four departures in a row give exactly one warning.
TEST_F(LaneFinder, DriftLeftGivesOneWarningAfterFourDepartures) {
  lane::Scene s;
  int searches = 0;
  // One picture at a time, so the drift starts as soon as both conditions hold. The limit of 60
  // makes a finder that never settles fail the test instead of hanging it.
  while ((lanefind_result()->ref_valid != 1 || lanefind_warning_state() != LANE_WATCHING) && searches < 60) {
    search(s, 1);
    ++searches;
  }
  ASSERT_EQ(lanefind_warning_state(), LANE_WATCHING) << searches;
  ASSERT_EQ(lanefind_result()->ref_valid, 1);
  // Also empties the mailbox, so the count after the drift holds only what the drift caused.
  auto r = reports();
  EXPECT_EQ(count(r, dashcam::MSG_LDWS_ENABLE), 1);  // 80 km/h: the gate opened once
  EXPECT_EQ(count(r, dashcam::MSG_LDWS_WARNING), 0);
  for (int i = 0; i < 60; ++i) {
    // A growing offset moves the markings right, as when the car drifts left. It reaches 70 at the
    // 35th picture and stays there for the other 25, which shows that remaining over the line does
    // not warn again.
    s.offset = std::min(70.0, s.offset + 2.0);
    search(s, 1);
  }
  r = reports();
  EXPECT_EQ(count(r, dashcam::MSG_LDWS_WARNING), 1);
  for (auto& p : r)
    if (p.first == dashcam::MSG_LDWS_WARNING) EXPECT_EQ(p.second, LANE_SIDE_LEFT);
  EXPECT_EQ(lanefind_warning_state(), LANE_DEPARTED);
  // The unary plus passes EXPECT_EQ a plain value instead of a reference to the field.
  EXPECT_EQ(+GetSystemConfig()->LDWS.nWarnSide, LANE_SIDE_LEFT);
  EXPECT_EQ(+GetSystemConfig()->LDWS.nWarnState, LANE_DEPARTED);
  EXPECT_EQ(lanefind_result()->warn_state, LANE_DEPARTED);
  ControlMessage m{};
  // This mailbox has not been read before, so the count covers the whole test, the centred part
  // included.
  int sounds = 0;
  while (recv_control_message(&m, dashcam::MBOX_VOICE, true) > 0) sounds += m.code == dashcam::MSG_VOICE_PLAY_WARNING;
  EXPECT_EQ(sounds, 1);
}

TEST_F(LaneFinder, WithoutAFixTheStateFollowsButNothingIsWarned) {
  // The speed is still high enough to search and only the fix is gone, so the missing warning
  // below comes from the fix alone.
  set_speed(80, 0);
  lane::Scene s;
  for (int i = 0; i < 60 && lanefind_result()->ref_valid != 1; ++i) search(s, 1);
  for (int i = 0; i < 60; ++i) {
    s.offset = std::min(70.0, s.offset + 2.0);
    search(s, 1);
  }
  EXPECT_EQ(lanefind_warning_state(), LANE_DEPARTED);
  EXPECT_EQ(count(reports(), dashcam::MSG_LDWS_WARNING), 0);
  EXPECT_EQ(+GetSystemConfig()->LDWS.nWarnSide, 0);
}

// Under 40 km/h no search runs; the gate and a shown warning still change.
TEST_F(LaneFinder, SpeedGateOnEveryPass) {
  struct Step {
    double kmh;
    int mode;
    int searched;
    int gate;
  };
  // Searching starts at exactly 40.0, while in mode 1 the gate needs more than 50: 50.0 leaves it
  // shut and 50.1 opens it. At 65 km/h mode 2 has the gate open and mode 3 has it shut, though
  // both search. The steps run in order, each starting from the gate the one before left.
  const Step steps[] = {{39.9, 1, 0, 0}, {40.0, 1, 1, 0}, {50.0, 1, 1, 0}, {50.1, 1, 1, 1},
                        {30.0, 1, 0, 0}, {65.0, 2, 1, 1}, {65.0, 3, 1, 0}};
  lane::Scene s;
  for (const Step& st : steps) {
    set_speed(st.kmh, 1);
    GetSystemConfig()->LDWS.nMode = st.mode;
    reports();
    // Read before the search, which may move the gate; a report is due only on a change. Over
    // these steps that is four times: open at 50.1, shut at 30, open in mode 2, shut in mode 3.
    const int gate_before = lanefind_speed_gate_on();
    EXPECT_EQ(search(s, 1), st.searched) << st.kmh;
    EXPECT_EQ(lanefind_speed_gate_on(), st.gate) << st.kmh;
    const auto r = reports();
    EXPECT_EQ(count(r, dashcam::MSG_LDWS_ENABLE), gate_before != st.gate ? 1 : 0) << st.kmh;
    for (auto& p : r)
      if (p.first == dashcam::MSG_LDWS_ENABLE) EXPECT_EQ(p.second, st.gate);
  }
}

TEST_F(LaneFinder, ShownSideClearsAfterThreeSecondsEvenWithoutSearches) {
  lane::Scene s;
  for (int i = 0; i < 60 && lanefind_result()->ref_valid != 1; ++i) search(s, 1);
  // Stops at the first picture that shows the side, so the wait below starts close to the warning.
  for (int i = 0; i < 60 && GetSystemConfig()->LDWS.nWarnSide == 0; ++i) {
    s.offset = std::min(70.0, s.offset + 2.0);
    search(s, 1);
  }
  ASSERT_EQ(+GetSystemConfig()->LDWS.nWarnSide, LANE_SIDE_LEFT);
  // Drops the gate's opening and the warning, so that the gate's closing is the first report left
  // for the last check.
  reports();
  set_speed(20, 1);  // slowed down: no more searches
  // The three seconds run on the real clock, so the test really waits; the fourth is margin.
  const uint64_t end = dashcam::mono_ms() + 4000;
  while (GetSystemConfig()->LDWS.nWarnSide != 0 && dashcam::mono_ms() < end) {
    // Nothing is searched at 20 km/h, but the shown side is cleared during this call, so it has to
    // be made again and again.
    search(s, 1);
    usleep(20000);
  }
  EXPECT_EQ(+GetSystemConfig()->LDWS.nWarnSide, 0);
  const auto r = reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front(), std::make_pair(int32_t(dashcam::MSG_LDWS_ENABLE), int32_t(0)));  // the gate closed at 20 km/h
}

// ---- calibration -------------------------------------------------------------

TEST_F(LaneFinder, CalibrationOnACentredLaneCompletes) {
  GetSystemConfig()->LDWS.nCalibration = 1;
  // Calibration needs neither speed nor fix: the searches below run at 0 km/h, where they would
  // otherwise be skipped.
  set_speed(0, 0);  // the car stands still
  lane::Scene s;
  search(s, 1);
  EXPECT_EQ(lanefind_result()->calibration, LANE_CALIB_RUNNING);
  EXPECT_EQ(lanefind_result()->lw, 180);
  EXPECT_EQ(lanefind_result()->rw, 300);
  // With the first picture this makes seven, still running; the eighth completes the calibration.
  search(s, 6);
  EXPECT_EQ(lanefind_result()->calibration, LANE_CALIB_RUNNING);
  search(s, 1);
  const LaneResult& r = *lanefind_result();
  ASSERT_EQ(r.calibration, LANE_CALIB_DONE);
  // The calibrated lines are the found ones with their bottom ends moved 30 columns inward: a left
  // line at 136 gives 166. The top ends stay where they are.
  EXPECT_EQ(r.calib_left.bottom_x, r.left.bottom_x + 30);
  EXPECT_EQ(r.calib_right.bottom_x, r.right.bottom_x - 30);
  EXPECT_EQ(r.calib_left.top_x, r.left.top_x);
  EXPECT_TRUE(reports().empty());  // no gate in calibration
  GetSystemConfig()->LDWS.nCalibration = 0;
  // Still at 0 km/h: one pass after the switch is cleared is enough to drop the calibration state,
  // even though the car is too slow for a search.
  search(s, 1);
  EXPECT_EQ(lanefind_result()->calibration, LANE_CALIB_NONE);
}

// ---- settings ------------------------------------------------------------------

TEST_F(LaneFinder, SettingsThatMakeNoLaneAreRefused) {
  // Each entry breaks one rule: top below bottom, top equal to bottom, an offset over 10, an
  // offset under 0, a bottom past 272, a negative top, and wheel lines the wrong way round.
  const Band bad[] = {{200, 150, 180, 300, 5, 5}, {150, 150, 180, 300, 5, 5}, {100, 230, 180, 300, 11, 5},
                      {100, 230, 180, 300, 5, -1}, {100, 273, 180, 300, 5, 5}, {-1, 230, 180, 300, 5, 5},
                      {100, 230, 300, 180, 5, 5}};
  for (const Band& b : bad) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply(b), -1) << b.top << " " << b.bottom;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lane settings refused"), std::string::npos) << out;
    // A refusal withdraws the request and leaves the earlier band in force, so the finder can go
    // on with settings that make a lane.
    EXPECT_EQ(+GetSystemConfig()->LDWS.bApply, 0);
    EXPECT_EQ(lanefind_result()->top_row, kBand.top);
    EXPECT_EQ(lanefind_result()->bottom_row, kBand.bottom);
    EXPECT_EQ(lanefind_result()->lw, 180);
  }
}

TEST_F(LaneFinder, ApplyTakesTheBandAndWheelLines) {
  testing::internal::CaptureStdout();
  // The expected values fit 5 columns for each offset step away from 5: the left line is 150 + (7
  // - 5) x 5 = 160 and the right 330 + (3 - 5) x 5 = 320. With offsets of 5, as in kBand, the
  // wheel lines stay as set.
  ASSERT_EQ(apply(Band{100, 250, 150, 330, 7, 3}), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VONK_ResetAxis: (T:100/B:250/LT:160/RT:320)"), std::string::npos) << out;
  const LaneResult& r = *lanefind_result();
  EXPECT_EQ(r.left_offset_term, 10);
  EXPECT_EQ(r.right_offset_term, -10);
  EXPECT_EQ(r.middle, 240);
  int a, z;
  // The searched columns narrow towards the horizon: all 480 at the band's bottom row, and none at
  // its top row, where both ends meet at the middle, 240.
  lanefind_region(250, &a, &z);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(z, 480);
  lanefind_region(100, &a, &z);
  EXPECT_EQ(a, 240);
  EXPECT_EQ(z, 240);
}

// ---- the record in segment 1588 ----------------------------------------------

TEST_F(LaneFinder, RecordIsPublishedAfterEverySearch) {
  // The test takes cockpit's part and creates the segment before the finder attaches to it.
  const int id = shmget(board::ipc_key(dashcam::SHM_LANE_KEY), sizeof(LaneResult), IPC_CREAT | 0660);
  ASSERT_GE(id, 0);
  auto* seg = static_cast<LaneResult*>(shmat(id, nullptr, 0));
  // shmat reports failure as -1, not as a null pointer.
  ASSERT_NE(seg, reinterpret_cast<LaneResult*>(-1));
  lanefind_attach_segment();
  lane::Scene s;
  search(s, 3);
  // Compares every byte, so the segment must hold the whole record and not just some of its
  // fields.
  EXPECT_EQ(std::memcmp(seg, lanefind_result(), sizeof(LaneResult)), 0);
  EXPECT_EQ(seg->found, LANE_FOUND_BOTH);
  lane::Scene bare;
  bare.markings = false;
  search(bare, 1);
  EXPECT_EQ(seg->found, LANE_FOUND_NONE);  // not left showing the last lines as found
  EXPECT_EQ(seg->top_row, kBand.top);
  shmdt(seg);
}

// ---- edges of the picture and random input ------------------------------------

TEST_F(LaneFinder, BandsAndWheelLinesAtThePicturesEdges) {
  // Rows go up to 272 and columns up to 480, one past the last pixel. The entries include bands
  // one row high, wheel lines one column apart and offsets of 0 and 10, which shift the wheel
  // lines furthest.
  const Band edges[] = {{0, 272, 0, 480, 0, 0},  {0, 1, 0, 480, 0, 10}, {271, 272, 100, 480, 0, 10},
                        {0, 271, 0, 30, 0, 0},   {1, 272, 450, 480, 10, 10}, {0, 272, 0, 1, 0, 0},
                        {100, 272, 0, 480, 0, 0}};
  lane::Scene s;
  for (const Band& b : edges) {
    ASSERT_EQ(apply(b), 0) << b.top << " " << b.bottom;
    search(s, 5, opts(70, 200, 20));
    const LaneResult& r = *lanefind_result();
    // Such bands have no true lines to compare with, so only the bounds on the candidates are
    // checked.
    EXPECT_LE(r.kept_left, r.candidates);
    EXPECT_LE(r.candidates, 50);
  }
}

TEST_F(LaneFinder, RandomPicturesAndSettingsDoNotCrash) {
  // A fixed seed, so a failure comes back when the same build runs again.
  std::mt19937 rng(1234);
  std::vector<uint8_t> pic(LANE_PIC_SIZE);
  for (int i = 0; i < 150; ++i) {
    auto& l = GetSystemConfig()->LDWS;
    // Each value alone is within its limits (rows 0 to 272, columns 0 to 480, offsets 0 to 10),
    // but the top may fall below the bottom or the wheel lines may cross.
    const int t = int(rng() % 273), b = int(rng() % 273);
    l.nTopLineY = t;
    l.nBottomLineY = b;
    l.nLeftTireX = int(rng() % 481);
    l.nRightTireX = int(rng() % 481);
    l.nLeftOffset = int(rng() % 11);
    l.nRightOffset = int(rng() % 11);
    l.nCalibration = rng() % 8 == 0;
    l.bApply = 1;
    // The result is ignored on purpose: after a refusal the search below runs with the last
    // accepted settings, a mix that is tested as well.
    VONK_ResetAxis(0);
    // Both speeds are above 40 km/h, so every round searches; 45 keeps the gate shut.
    set_speed(rng() % 2 ? 80 : 45, int(rng() % 2));
    // Every third picture is pure noise, 50 of the 150; the others are drawn roads, whose markings
    // may be darker than the road or hardly differ from it.
    const int kind = i % 3;
    if (kind == 0) {
      for (auto& p : pic) p = uint8_t(rng());
    } else {
      lane::Scene s;
      s.offset = double(int(rng() % 200) - 100);
      s.bend = double(int(rng() % 60) - 30);
      lane::draw_picture(pic.data(), s, opts(int(rng() % 256), int(rng() % 256), int(rng() % 40)));
    }
    lanefind_search_picture(pic.data());
    const LaneResult& r = *lanefind_result();
    ASSERT_LE(r.candidates, 50);
    // The position must stay within 0 to 4 however the rounds mix found lines, missing lines and
    // new settings.
    ASSERT_GE(r.left_history.next, 0);
    ASSERT_LE(r.left_history.next, 4);
  }
}

}  // namespace
}  // namespace fenwix
