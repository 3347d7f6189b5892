// The drive/park switches end to end on the real fenwix: cockpit's switch
// and restart codes in, the mode reports and the files on the card out.
#include <gtest/gtest.h>

#include "testing/engine.h"
#include "system/system.app.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;

enum class Files { Drive, Park, Stopped };

struct Step {
  int32_t code;  // 0: fenwix's own start
  int32_t value;
  std::vector<int32_t> expect;  // mailbox-2000 reports, in this order
  Files files;
};

struct SwitchCase {
  const char* name;
  int park_rec;
  int acc;
  bool rear;
  std::vector<Step> steps;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

const char* files_name(Files f) {
  return f == Files::Drive ? "driving" : f == Files::Park ? "parked" : "stopped";
}

class RecmodeSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(RecmodeSwitch, ReportsAndFilesFollowTheSwitch) {
  const SwitchCase& c = GetParam();
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  if (!c.rear) use_one_small_camera(b);
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  ui.burst(c.acc, c.park_rec);
  const pid_t pid = start_fenwix(b);
  ASSERT_GT(pid, 0);
  std::string failure;
  for (size_t i = 0; i < c.steps.size() && failure.empty(); ++i) {
    const Step& s = c.steps[i];
    const char* n = s.code ? M::msg_code_name(s.code) : "start";
    ui.clear();
    if (s.code != 0) ui.send(s.code, s.value);
    for (int32_t want : s.expect)
      if (!ui.wait(want, 25000)) {
        failure = std::string(n) + ": no " + M::msg_code_name(want) + "; saw " + ui.seen();
        break;
      }
    if (!failure.empty()) break;
    // A disagreement report after a switch cockpit made consistently would
    // send cockpit into its manual change.
    const bool disagree_expected =
        std::find(s.expect.begin(), s.expect.end(), M::MSG_UI_ACC_NOTEQUAL) != s.expect.end();
    for (int32_t got : ui.codes())
      if (got == M::MSG_UI_ACC_NOTEQUAL && !disagree_expected) failure = std::string(n) + ": MSG_UI_ACC_NOTEQUAL; saw " + ui.seen();
    if (!failure.empty()) break;
    // The files: driving keeps a continuous file open in Driving; parked
    // (and stopped) no continuous file is open and none is started.
    usleep(1500 * 1000);
    const auto before = recordings(b, "Driving");
    usleep(1500 * 1000);
    const auto after = recordings(b, "Driving");
    if (s.files == Files::Drive) {
      if (count_tag(after, "_NNN_") != 1)
        failure = std::string(n) + ": driving, but open continuous files: " + std::to_string(count_tag(after, "_NNN_"));
      // A second of frames, which the close keeps, before the next step
      // (a loaded machine's encoder can take seconds to its first frame).
      else if (wait_for_footage(b, "Driving", 45).empty())
        failure = std::string(n) + ": driving, but no footage in the continuous file";
    } else {
      if (count_tag(after, "_NNN_") != 0 || after != before)
        failure = std::string(n) + ": " + files_name(s.files) + ", but a continuous file is written";
    }
  }
  ui.send(M::MSG_POWER_OFF);
  const bool clean = stop_reaped(pid, 10000);
  ASSERT_TRUE(failure.empty()) << failure << "\n" << log_tail(b);
  EXPECT_TRUE(clean) << log_tail(b);
  // Every continuous file ended closed (NOR) and plays.
  const auto drv = recordings(b, "Driving");
  EXPECT_GE(count_tag(drv, "_NOR_"), 1);
  for (const auto& f : drv) {
    EXPECT_NE(f.find("_NOR_"), std::string::npos) << f << " left open";
    const auto st = testmedia::probe(b.at("/mnt/SD0/Driving/" + f));
    ASSERT_FALSE(st.empty()) << f;
    EXPECT_EQ(st[0].codec, "h264") << f;
  }
  EXPECT_TRUE(recordings(b, "Parking").empty()) << "no continuous file while parked";
}

const Step kStartDriving{0, 0, {M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_NOR_CFM}, Files::Drive};
// Started with ACC off, fenwix starts in driving mode, writes nothing and
// reports the disagreement; cockpit then makes the manual change.
const Step kStartParked{0, 0, {M::MSG_UI_REC_READY, M::MSG_UI_ACC_NOTEQUAL}, Files::Stopped};
const Step kToPark{M::MSG_UI_SWITCH_RECMODE, 0, {M::MSG_UI_SWITCH_PARK_CFM}, Files::Park};
const Step kToDrive{M::MSG_UI_SWITCH_RECMODE, 1, {M::MSG_UI_SWITCH_NOR_CFM}, Files::Drive};
const Step kParkRestart{M::MSG_UI_SWITCH_RECMODE_PARK_RESTART, 0,
                        {M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_PARK_CFM}, Files::Park};
const Step kRearPre{M::MSG_UI_SWITCH_RECMODE_RRESTART_PRE, 0, {M::MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM},
                    Files::Stopped};
const Step kRear{M::MSG_UI_SWITCH_RECMODE_RRESTART, 0, {M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_NOR_CFM},
                 Files::Drive};
const Step kResetParked{M::MSG_UI_REC_RESET, 0, {M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_PARK_CFM}, Files::Park};
const Step kResetDriving{M::MSG_UI_REC_RESET, 0, {M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_NOR_CFM}, Files::Drive};

// As cockpit sends them: parking-record setting 0 front only, 1 front and
// rear, 2 unit off (after the start-up popup was dismissed it parks as 1).
INSTANTIATE_TEST_SUITE_P(
    Engine, RecmodeSwitch,
    ::testing::Values(
        SwitchCase{"ParkRec1DriveParkDrive", 1, 1, false, {kStartDriving, kToPark, kToDrive}},
        SwitchCase{"ParkRec2PopupDismissed", 2, 1, false, {kStartDriving, kToPark, kToDrive}},
        SwitchCase{"ParkRec0NoRearCamera", 0, 1, false, {kStartDriving, kToPark, kToDrive}},
        SwitchCase{"ParkRec1StartParked", 1, 0, false, {kStartParked, kToPark, kToDrive}},
        SwitchCase{"ParkRec0RearCameraParkRestart", 0, 1, true, {kStartDriving, kParkRestart, kRearPre, kRear}},
        SwitchCase{"ParkRec0RearCameraStartParkedReset", 0, 0, true,
                   {kStartParked, kResetParked, kRearPre, kRear, kResetDriving}}),
    [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;

// A switch whose mode report cockpit never echoes (the queue dropped it, or
// the switch was sent by hand): impacts are ignored only until the bound,
// after which the engine reports its mode again and records impacts.
TEST(RecmodeSwitchBound, UnconfirmedSwitchIsClearedAndImpactsRecordAgain) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  use_one_small_camera(b);
  ASSERT_TRUE(write_short_event_config(b, 2));
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  ui.burst(1, 1);
  const pid_t pid = start_fenwix(b);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 20000)) << ui.seen() << log_tail(b);
  ui.set_echo(false);
  ui.clear();
  const uint64_t sent = dashcam::mono_ms();
  ui.send(M::MSG_UI_SWITCH_RECMODE, 1);  // to driving, while driving: a report, never echoed
  ASSERT_TRUE(ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 10000)) << ui.seen();
  sleep(3);  // the G-sensor's warm-up after the start
  ASSERT_EQ(run_boardsim({"gsensor", b.root(), "impact", "3"}), 0);
  EXPECT_FALSE(ui.wait(M::MSG_UI_REC_EVT, 1500)) << "an impact while the switch is unconfirmed is ignored";
  ui.clear();
  ASSERT_TRUE(ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 12000)) << "the mode reported again; saw " << ui.seen() << log_tail(b);
  const uint64_t bound = dashcam::mono_ms() - sent;
  std::printf("unconfirmed switch cleared after %llu ms\n", static_cast<unsigned long long>(bound));
  EXPECT_GE(bound, 9500u);
  EXPECT_NE(log_tail(b, 40000).find("mode switch unconfirmed"), std::string::npos);
  ASSERT_EQ(run_boardsim({"gsensor", b.root(), "impact", "3"}), 0);
  EXPECT_TRUE(ui.wait(M::MSG_UI_REC_EVT, 5000)) << ui.seen() << log_tail(b);
  EXPECT_TRUE(ui.wait(M::MSG_UI_REC_EVT_END, 20000)) << ui.seen();
  ui.send(M::MSG_POWER_OFF);
  EXPECT_TRUE(stop_reaped(pid, 10000)) << log_tail(b);
  EXPECT_EQ(count_tag(recordings(b, "Event"), "_EVT_D1"), 1);
}

// The menu stops recording for a screen (MSG_UI_REC_STOP, confirmed by its
// own report): the bound clears the busy flag without a mode report, which
// would hand the display back to the live view over the driver's screen.
TEST(RecmodeSwitchBound, AStopForAScreenIsNotReportedAsAModeAgain) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  use_one_small_camera(b);
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  FenwixRun run(b, ui);
  std::string why;
  ASSERT_TRUE(run.start(1, 1, &why)) << why;
  ASSERT_TRUE(ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 20000)) << ui.seen() << log_tail(b);
  ui.send(M::MSG_UI_REC_STOP);
  ASSERT_TRUE(ui.wait(M::MSG_UI_REC_STOP_CFM, 10000)) << ui.seen();
  ui.clear();
  EXPECT_FALSE(ui.wait(M::MSG_UI_SWITCH_NOR_CFM, kSwitchConfirmBoundMs + 2500)) << ui.seen();
  EXPECT_NE(log_tail(b, 40000).find("busy flag cleared after"), std::string::npos) << log_tail(b);
  EXPECT_TRUE(run.power_off()) << log_tail(b);
}

}  // namespace
}  // namespace fenwix
