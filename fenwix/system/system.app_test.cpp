// Start-up handshake, camera policy and plan, system-loop handlers and the
// power-off paths, run in-process on a test board: what the loop did is read
// from the board's stand-ins (the video devices' request log, the display's
// blending, the card), the control queue and the real modules' state. Only
// the loop's pauses are replaced, to see where they fall among the requests.
#include "system/system.app.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "devices/display_board.h"
#include "devices/gps_receiver.h"
#include "devices/video_board.h"
#include "encoder/encoder.video.h"
#include "event/event.gps.h"
#include "event/event.gsensor.h"
#include "event/event.motion.h"
#include "hal/orchard/hal_capture.h"
#include "testing/settings.h"
#include "hal/orchard/hal_encoder.h"
#include "hal/orchard/rsc.h"
#include "playback/playback.manager.h"
#include "playback/playback_test_support.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

using dashcam::ControlMessage;
using Log = std::vector<std::string>;
namespace vt = devices::video_testing;

// ------------------------------------------------------------ what the loop did

// The video devices' requests in order, with the loop's pauses where they
// fell among them.
class Journal : public LoopPauses {
 public:
  // Whether a pause also takes its time (where another thread's pace
  // matters); else it is only noted.
  bool sleeps = false;
  // Gathers the device requests made so far before noting the pause, which is what puts the pause
  // at its true place among them. With the two steps swapped, requests made earlier would appear
  // after it.
  void pause(uint32_t ms) override {
    take();
    log_.push_back("pause(" + std::to_string(ms) + ")");
    // The recorded text is the same whether or not the pause takes its time, so an expected log is
    // written the same way for both settings.
    if (sleeps) sleep_ms(ms);
  }
  // Gathers the requests made since the last pause, then empties the log by swapping. A second
  // call therefore returns just what came after the first, and checking a log uses it up.
  Log take_all() {
    take();
    Log out;
    out.swap(log_);
    return out;
  }
  // Both places must be emptied: requests still held by the video board would otherwise be
  // gathered by the next take() and be counted against the code under test.
  void clear() {
    vt::clear_calls();
    log_.clear();
  }

 private:
  // Moves the board's request list to the end of log_. The clear keeps a request from being
  // appended again at the next gathering.
  void take() {
    for (auto& c : vt::calls()) log_.push_back(c);
    vt::clear_calls();
  }
  Log log_;
};

// A control message without its text, so that whole queues can be compared with one EXPECT_EQ. The
// brace lists below rely on the field order: mailbox, code, value, param.
struct Sent {
  int32_t mailbox, code, value, param;
  bool operator==(const Sent&) const = default;
};
// Lets gtest print a message by name when a comparison fails. A code without a name is shown as
// "?" beside its number instead of passing a null pointer to the stream.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  const char* n = dashcam::msg_code_name(s.code);
  return os << "{" << s.mailbox << " " << (n ? n : "?") << "(" << s.code << ") v=" << s.value << " p=" << s.param
            << "}";
}

// Every message waiting on the queue, in the order sent.
std::vector<Sent> take_all() {
  // Reading takes the messages off the queue, so this also serves to empty it before a step whose
  // messages are to be checked.
  std::vector<Sent> out;
  dashcam::ControlMessageWire w{};
  // Type 0 takes the oldest message whatever its mailbox, IPC_NOWAIT makes the call fail once the
  // queue is empty, which ends the loop, and MSG_NOERROR cuts an overlong message where the call
  // would otherwise fail and end the loop early.
  while (msgrcv(control_queue_id(), &w, sizeof w.body, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
    out.push_back({static_cast<int32_t>(w.mtype), w.body.code, w.body.value, w.body.param});
  return out;
}

// The reports of one mailbox that come within `ms`, until `code` is among them.
std::vector<int32_t> reports_until(int32_t mailbox, int32_t code, uint32_t ms) {
  // Reports of other codes are kept in the result too, so the wanted one, when it came, is the
  // last element. If it did not come, the result holds whatever arrived within the time, or
  // nothing.
  std::vector<int32_t> got;
  const uint64_t until = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < until) {
    ControlMessage m{};
    // Receiving in short slices brings the loop back to the deadline check, so the total can run
    // over `ms` by about one slice.
    if (recv_control_message_timeout(&m, mailbox, 50) < 0) continue;
    got.push_back(m.code);
    if (m.code == code) break;
  }
  return got;
}

// Queues a message for the system mailbox, for tests where the code under test reads the queue
// itself. The ASSERT returns from this helper alone; the calling test is marked failed but goes
// on.
void put(int32_t code, int32_t value = 0, const char* text = nullptr) {
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_SYSTEM;
  m.code = code;
  m.value = value;
  if (text) std::snprintf(m.text, sizeof m.text, "%s", text);
  ASSERT_EQ(send_control_message(m), 0);
}

// Builds the same kind of message without sending it, for tests that hand it straight to a
// handler. The queue then holds just what the handler sent.
ControlMessage msg(int32_t code, int32_t value = 0) {
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_SYSTEM;
  m.code = code;
  m.value = value;
  return m;
}

// Polls a condition that another thread brings about. The condition is tested before the deadline,
// so one that already holds succeeds even with 0 ms, and one that comes true during the last sleep
// still counts.
template <class F>
bool wait_for(F done, uint32_t ms) {
  const uint64_t until = dashcam::mono_ms() + ms;
  while (!done()) {
    if (dashcam::mono_ms() >= until) return false;
    sleep_ms(5);
  }
  return true;
}

// Gives the live configuration record, not a copy: a write through it is seen by the code under
// test, and a check reads what that code stored.
SystemConfig& C() { return *GetSystemConfig(); }

// The zeroing must come before the defaults, which it would wipe out. nAcc is set last, so that a
// test starts in driving mode unless it says otherwise.
void reset_config() {
  std::memset(GetSystemConfig(), 0, sizeof(SystemConfig));
  SetSystemConfigDefaults(GetSystemConfig(), 0, 0);
  C().Run.nAcc = 1;
}

// The board with its video devices open, as the start-up leaves them; the
// cameras at a small size, so that a capture start costs little.
class SystemApp : public ::testing::Test {
 protected:
  // The steps build on each other: board, queues, device description, then settings and devices.
  // When an ASSERT here fails, gtest skips the test body but still calls TearDown().
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    ASSERT_NE(DeviceConfigOpenPath("/app/etc/DEV_KRX4410_FH1HD1.cfg"), nullptr);
    reset_config();
    // The encoder reads its settings from the record: the sequences below
    // are those of the encoder's own defaults (sub-streams on, 30 fps).
    EncoderVideoConfig video;
    video.cameras = MAX_CAMERA_CHANNEL;
    testsettings::use_video_settings(video);
    devices::register_video_devices();
    vt::reset();
    // This pause belongs to the encoder and not to the loop's replaceable pauses, so it is set to
    // 0 separately.
    encoder_video_set_switch_pause_ms(0);
    EncoderParam p[4] = {};
    for (auto& e : p) {
      e.width = 160;
      e.height = 96;
      e.fps = 30;
    }
    ASSERT_GT(hal_encoder_set_video_mode(2, p), 0);
    hal_capture_init(2, p);
    hal_display_forget();
    // From here on the loop's pauses are noted in journal_ rather than slept, unless a test sets
    // `sleeps`.
    set_loop_pauses(&journal_);
    // The running and busy flags belong to the process, not to the fixture, so a value left by an
    // earlier test would change which steps a handler takes.
    set_loop_running_state(false, false);
    set_record_switching_nowait(0);
    // Cleared last, so that the requests made while setting up do not show in a test's log.
    journal_.clear();
  }
  // The hook goes first: it points at journal_, which is destroyed with the fixture soon after.
  // The capture is stopped before the encoder is closed, and the board's request log is reset
  // after both.
  void TearDown() override {
    set_loop_pauses(nullptr);
    hal_capture_stop_all();
    hal_capture_forget();
    hal_encoder_close();
    hal_display_forget();
    vt::reset();
    set_record_switching_nowait(0);
  }

  // Declared before the journal, so the board is destroyed after it.
  board::testing::TempBoard board_;
  Journal journal_;
};

// ------------------------------------------------------------ handshake

struct HandshakeCase {
  // One message and the check to run once it has been handled. `applied` looks at the live
  // configuration, so the state must not be reset between the message and the check.
  const char* name;
  int32_t code, value;
  std::function<bool()> applied;
};

// Each message goes straight to the handler. The rows cover values taken as they are, values that
// are mapped (park quality 2 gives 0, layout 1 stores 2 while 3 stays 3) and values just past a
// limit, which must leave the starting state alone.
TEST_F(SystemApp, HandshakeAppliesEachCodeWithItsMapping) {
  // Asking empties the journal, so the question makes sense once per case. A pause would count as
  // a touch too, not just a device request.
  const auto untouched = [this] { return journal_.take_all().empty(); };
  // The rows for ignored values compare with what the loop below sets, not with the record's
  // defaults: a right tire of 481 must leave 450 and a left offset of 11 must leave 5. Changing a
  // starting value there means changing these rows as well.
  const HandshakeCase cases[] = {
      {"factory", dashcam::MSG_UI_SET_FACTORY, 1, [] { return C().Run.bFactory == 1; }},
      {"gsensor debug ignores value", dashcam::MSG_UI_SET_GSENSOR_DEBUG, 0, [] { return C().Run.bGsensorDebug == 1; }},
      {"acc", dashcam::MSG_UI_SET_ACC, 0, [] { return C().Run.nAcc == 0; }},
      {"utc", dashcam::MSG_UI_SET_UTC, 81, [] { return C().Run.nUtc == 81; }},
      {"park rec", dashcam::MSG_UI_SET_PARK_REC, 2, [] { return C().Run.nParkRec == 2; }},
      {"memory ratio: the disk manager's preset, saved on the card", dashcam::MSG_UI_SET_MEMORYRATIO, 3,
       [this] {
         // Read back from the card into a fresh record, to show that the preset was stored and not
         // just applied in memory. A file shorter than the record makes the read fail, and the
         // case with it.
         SystemConfig saved{};
         std::ifstream in(board_.at("/mnt/SD0/Configs/config.dat"), std::ios::binary);
         return C().evt_ratio == 47 && C().inf_ratio == 38 &&
                in.read(reinterpret_cast<char*>(&saved), sizeof saved) && saved.evt_ratio == 47;
       }},
      {"park quality 0 gives 2", dashcam::MSG_UI_SET_PARK_QUALITY, 0,
       [] {
         // The quality goes to both cameras, and the parking resolution is set along with it to
         // the one each camera supports.
         return C().Camera[0].ParkRecord.nQuality == 2 && C().Camera[1].ParkRecord.nQuality == 2 &&
                C().Camera[0].ParkRecord.nResol == GetCameraSupportResolution0(0) &&
                C().Camera[1].ParkRecord.nResol == GetCameraSupportResolution0(1);
       }},
      {"park quality 2 gives 0", dashcam::MSG_UI_SET_PARK_QUALITY, 2,
       [] { return C().Camera[0].ParkRecord.nQuality == 0 && C().Camera[1].ParkRecord.nQuality == 0; }},
      {"layout 1 stores 2", dashcam::MSG_UI_SET_LIVE_LAYOUT, 1, [] { return C().nLiveLayout == 2; }},
      {"layout 2 stores 1", dashcam::MSG_UI_SET_LIVE_LAYOUT, 2, [] { return C().nLiveLayout == 1; }},
      {"layout 3 stores 3, the display untouched", dashcam::MSG_UI_SET_LIVE_LAYOUT, 3,
       [untouched] { return C().nLiveLayout == 3 && untouched(); }},
      {"channels", dashcam::MSG_UI_SET_CHANNELS, 1, [] { return MAX_CAMERA_CHANNEL == 1; }},
      {"lane mode", dashcam::MSG_LDWS_SET_ENABLE, 3, [] { return C().LDWS.nMode == 3; }},
      {"top line", dashcam::MSG_LDWS_SET_TOP_LINE, 130, [] { return C().LDWS.nTopLineY == 130; }},
      {"bottom line", dashcam::MSG_LDWS_SET_BOTTOM_LINE, 200, [] { return C().LDWS.nBottomLineY == 200; }},
      {"left tire", dashcam::MSG_LDWS_SET_LEFT_TIRE, 180, [] { return C().LDWS.nLeftTireX == 180; }},
      {"right tire", dashcam::MSG_LDWS_SET_RIGHT_TIRE, 300, [] { return C().LDWS.nRightTireX == 300; }},
      {"left offset", dashcam::MSG_LDWS_SET_LEFT_OFFSET, 7, [] { return C().LDWS.nLeftOffset == 7; }},
      {"right offset", dashcam::MSG_LDWS_SET_RIGHT_OFFSET, 8, [] { return C().LDWS.nRightOffset == 8; }},
      {"apply sets 1 whatever the value", dashcam::MSG_LDWS_SET_APPLY, 0, [] { return C().LDWS.bApply == 1; }},
      // Not taken here: the calibration mode and run-time codes.
      {"calibration not taken", dashcam::MSG_LDWS_SET_CALIBRATION, 1, [] { return C().LDWS.nCalibration == 0; }},
      {"stray REC_STOP dropped", dashcam::MSG_UI_REC_STOP, 0,
       [untouched] { return untouched() && take_all().empty() && get_record_switching() == 0; }},
      // Out of range: logged and ignored.
      {"utc 99 ignored", dashcam::MSG_UI_SET_UTC, 99, [] { return C().Run.nUtc == 0; }},
      {"utc -1 ignored", dashcam::MSG_UI_SET_UTC, -1, [] { return C().Run.nUtc == 0; }},
      {"park rec 3 ignored", dashcam::MSG_UI_SET_PARK_REC, 3, [] { return C().Run.nParkRec == 0; }},
      {"park quality 3 ignored", dashcam::MSG_UI_SET_PARK_QUALITY, 3,
       [] { return C().Camera[0].ParkRecord.nQuality == 2 && C().Camera[1].ParkRecord.nQuality == 2; }},
      {"park quality -1 ignored", dashcam::MSG_UI_SET_PARK_QUALITY, -1,
       [] { return C().Camera[0].ParkRecord.nQuality == 2; }},
      {"layout 7 leaves it", dashcam::MSG_UI_SET_LIVE_LAYOUT, 7, [] { return C().nLiveLayout == 0; }},
      {"memory ratio 4 ignored", dashcam::MSG_UI_SET_MEMORYRATIO, 4,
       [this] { return C().evt_ratio == 10 && !std::filesystem::exists(board_.at("/mnt/SD0/Configs/config.dat")); }},
      {"channels 3 ignored", dashcam::MSG_UI_SET_CHANNELS, 3, [] { return MAX_CAMERA_CHANNEL == 2; }},
      {"lane mode 4 ignored", dashcam::MSG_LDWS_SET_ENABLE, 4, [] { return C().LDWS.nMode == 0; }},
      {"top line 273 ignored", dashcam::MSG_LDWS_SET_TOP_LINE, 273, [] { return C().LDWS.nTopLineY == 0; }},
      {"right tire 481 ignored", dashcam::MSG_LDWS_SET_RIGHT_TIRE, 481, [] { return C().LDWS.nRightTireX == 450; }},
      {"offset 11 ignored", dashcam::MSG_LDWS_SET_LEFT_OFFSET, 11, [] { return C().LDWS.nLeftOffset == 5; }},
  };
  // Every row starts from the same state, so rows can be added or moved without affecting each
  // other. SCOPED_TRACE puts the row's name in each failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // the state the handshake starts from
    reset_config();
    // 10 differs from the 47 that preset 3 gives, so the ignored ratio 4 can be told from an
    // applied one: the row for 4 expects 10 still there.
    C().evt_ratio = 10;
    // A file saved by the row for ratio 3 would otherwise still lie on the card when the row for
    // ratio 4 checks that nothing was written.
    std::filesystem::remove(board_.at("/mnt/SD0/Configs/config.dat"));
    // The row that sets one channel leaves this global at 1, and the later row for an ignored
    // value expects 2.
    MAX_CAMERA_CHANNEL = 2;
    journal_.clear();
    // SystemWaitingCfgComplete resets the run-time fields; do the same here.
    C().LDWS.nBottomLineY = 272;
    C().LDWS.nLeftTireX = 30;
    C().LDWS.nRightTireX = 450;
    C().LDWS.nLeftOffset = 5;
    C().LDWS.nRightOffset = 5;
    C().LDWS.nTopLineY = 0;
    C().Camera[0].ParkRecord.nQuality = C().Camera[1].ParkRecord.nQuality = 2;
    // 0 is expected for the rows that are dropped or out of range as well: a bad value does not
    // show in the return value, just in the state left unchanged.
    EXPECT_EQ(handshake_handle_message(msg(c.code, c.value)), 0);
    EXPECT_TRUE(c.applied());
  }
}

// Runs the whole handshake on a queue filled beforehand. The fields set first hold values that
// differ from their reset state, so each check can tell a reset field from a kept one.
TEST_F(SystemApp, HandshakeTakesTheQueuedBurstInOrderAndResetsRunTimeFields) {
  C().Run.nUtc = 12;  // kept: the handshake does not reset the zone
  C().Run.bFactory = 1;
  C().Run.nGpsSatellites = 9;
  C().LDWS.nWarnState = 3;
  put(dashcam::MSG_UI_SET_PARK_REC, 1);
  put(dashcam::MSG_UI_REC_STOP);
  put(dashcam::MSG_LDWS_SET_TOP_LINE, 120);
  put(dashcam::MSG_LDWS_SET_TOP_LINE, 140);  // the later one wins
  put(dashcam::MSG_UI_CFG_COMPLETE);
  put(dashcam::MSG_UI_SET_UTC, 5);  // after the end: left for the loop
  // Returns at the completion message, so the zone message queued behind it must still be on the
  // queue afterwards and nUtc must still be 12, not 5.
  EXPECT_EQ(SystemWaitingCfgComplete(), 1);
  // The plus turns a field narrower than int into a plain int value, so that gtest, which takes
  // its arguments by reference, compares and prints a number.
  EXPECT_EQ(+C().Run.nUtc, 12);
  EXPECT_EQ(+C().Run.bFactory, 0);
  EXPECT_EQ(+C().Run.nGpsSatellites, 0);
  EXPECT_EQ(+C().Run.nAcc, 1);
  EXPECT_EQ(+C().Run.nParkRec, 1);
  // Two values for the top line were queued, 120 and then 140. The reset to the starting value
  // must also come before the messages are applied, or it would wipe out both.
  EXPECT_EQ(+C().LDWS.nTopLineY, 140);
  EXPECT_EQ(+C().LDWS.nBottomLineY, 272);
  EXPECT_EQ(+C().LDWS.nLeftTireX, 30);
  EXPECT_EQ(+C().LDWS.nRightTireX, 450);
  EXPECT_EQ(+C().LDWS.nWarnState, 0);
  EXPECT_TRUE(journal_.take_all().empty()) << "the stray REC_STOP stopped nothing";
  const std::vector<Sent> left = take_all();
  // The burst was queued before the handshake sent its own first report.
  const std::vector<Sent> want = {{dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_UTC, 5, 0},
                                  {dashcam::MBOX_UI, dashcam::MSG_UI_CFG_COMPLETE, 0, 0}};
  EXPECT_EQ(left, want);
}

// ------------------------------------------------------------ cameras

struct PolicyCase {
  // One row of the camera policy: the input, then each decision expected. In the rates and
  // resolutions -1 means that the policy leaves the setting alone, which differs from 0, a rate it
  // does set for an unused second camera.
  const char* name;
  CameraModelIn in;
  int count, rear_path;
  CameraWindow win;  // w == 0: no window
  bool rear_enable, front_size;
  int fps0, fps1, park0, park1, res0, res1;
};

// Fills an input with an enabled front camera and a 1280x720 rear one. rear_enable stays off even
// when the rear camera is detected, so the rows can show where the policy asks for it to be
// switched on.
CameraModelIn cams(int sensor, int detect, bool detected, int fw = 1920, int fh = 1080, int res0 = 0) {
  CameraModelIn in;
  in.front_enable = true;
  in.rear_enable = false;
  in.front_sensor = sensor;
  in.use_detect_rear = detect;
  in.rear_detected = detected;
  in.front_w = fw;
  in.front_h = fh;
  in.front_res0 = res0;
  in.rear_w = 1280;
  in.rear_h = 720;
  return in;
}

// The policy works on plain values, so no board is needed. Sensor 10 with a rear camera shows what
// the detection mode decides: mode 1 crops the front to 1280x720 and leaves the rates alone, while
// mode 2 keeps 1920x1080 and sets both cameras to 25 fps.
TEST(CameraPolicy, RowsOfTheModelTable) {
  const int U = -1;
  const PolicyCase cases[] = {
      // sensor 0: HD front
      {"0 detect, no rear", cams(0, 1, false, 1280, 720), 1, -1, {1280, 720, 1280, 720}, true, false, U, U, U, U, U, U},
      {"0 detect, rear", cams(0, 1, true, 1280, 720), 2, 1, {1280, 720, 1280, 720}, false, false, U, U, U, U, U, U},
      {"0 no detect", cams(0, 0, false, 1280, 720), 2, 0, {}, false, false, U, U, U, U, U, U},
      {"11", cams(11, 0, false), -1, 0, {1920, 1080, 1920, 1080}, false, false, 30, 0, 30, 0, 0, U},
      {"12", cams(12, 0, false, 1280, 720), -1, 0, {1280, 720, 1280, 720}, false, false, U, U, U, U, U, U},
      {"7 no rear", cams(7, 0, false), 1, -1, {}, false, false, 30, 0, 30, 0, 0, U},
      {"7 rear", cams(7, 0, true), 2, 1, {}, false, false, 30, 0, 30, 0, 0, U},
      {"10 no detect, res0 0", cams(10, 0, false, 1920, 1080, 0), -1, 0, {1920, 1080, 1920, 1080}, false, false, 30, 0, 30,
       0, 0, U},
      {"10 no detect, res0 1", cams(10, 0, false, 1920, 1080, 1), -1, 0, {1920, 1080, 1280, 720}, false, false, 30, 0, 30,
       0, 0, U},
      {"10 detect, no rear", cams(10, 1, false), 1, -1, {1920, 1080, 1920, 1080}, false, false, 30, 0, 30, 0, 0, U},
      {"10 detect 1, rear: front drops to 720p", cams(10, 1, true), 2, 1, {1920, 1080, 1280, 720}, true, true, U, U, U, U,
       U, U},
      {"10 detect 2, rear", cams(10, 2, true), 2, 1, {1920, 1080, 1920, 1080}, true, false, 25, 25, 25, 25, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rear_path is 1 in the rows where a rear camera is detected, -1 in those that end with one
    // camera, and 0 in the rest. A count of -1 goes with path 0: the number of cameras is left as
    // it was.
    const CameraModelOut o = decide_camera_model(c.in);
    EXPECT_EQ(o.count, c.count);
    // A row without a window checks just that none is asked for. The window's numbers are then not
    // compared, as they carry no decision.
    EXPECT_EQ(o.rear_path, c.rear_path);
    EXPECT_EQ(o.window, c.win.w != 0);
    if (c.win.w != 0) {
      EXPECT_EQ(o.front_window.w, c.win.w);
      EXPECT_EQ(o.front_window.h, c.win.h);
      EXPECT_EQ(o.front_window.cw, c.win.cw);
      EXPECT_EQ(o.front_window.ch, c.win.ch);
    }
    EXPECT_EQ(o.set_rear_enable, c.rear_enable);
    EXPECT_EQ(o.set_front_size, c.front_size);
    EXPECT_EQ(o.fps[0], c.fps0);
    EXPECT_EQ(o.fps[1], c.fps1);
    EXPECT_EQ(o.park_fps[0], c.park0);
    EXPECT_EQ(o.park_fps[1], c.park1);
    EXPECT_EQ(o.resol[0], c.res0);
    EXPECT_EQ(o.resol[1], c.res1);
  }
}

// The input is the one that gives two cameras at 25 fps in the table above. With the front camera
// disabled, the same input must decide no count, window or front rate.
TEST(CameraPolicy, FrontDisabledSubStreamRearWindowAndPal) {
  CameraModelIn off = cams(10, 2, true);
  off.front_enable = false;
  const CameraModelOut o = decide_camera_model(off);
  EXPECT_EQ(o.count, -1);
  EXPECT_FALSE(o.window);
  EXPECT_EQ(o.fps[0], -1);

  // Starts from the table's row for sensor 0 without detection and adds a rear camera of 720x480,
  // the case in which the rear gets a window of its own.
  CameraModelIn sub = cams(0, 0, false, 1280, 720);
  sub.rear_enable = true;
  sub.rear_sensor = 5;
  sub.rear_w = 720;
  sub.rear_h = 480;
  sub.front_substream = sub.rear_substream = true;
  sub.pal = true;
  const CameraModelOut s = decide_camera_model(sub);
  EXPECT_TRUE(s.rear_window);
  EXPECT_EQ(s.substream, 1);
  EXPECT_TRUE(s.pal_cap);
  EXPECT_EQ(s.fps[0], -1) << "720p front with a 720x480 rear keeps its rates";

  // The sub-stream needs both cameras to offer one: taking it from the rear alone turns the
  // decision from 1 to 0.
  sub.rear_substream = false;
  EXPECT_EQ(decide_camera_model(sub).substream, 0);
}

// Checks the step after the policy: that its decisions reach the capture devices, the encoder's
// camera status, the channel count and the configuration record.
TEST_F(SystemApp, ApplyCameraModelDrivesCaptureAndConfig) {
  // The board's description: front sensor 10, detection mode 2; the rear
  // camera is plugged (the presence node's default) and streams.
  C().System.bPAL = 1;
  // Starts from the status that means no rear path, so that the 0 found afterwards can come only
  // from apply_camera_model().
  encoder_set_first_camera_status(1, -1);
  apply_camera_model();
  // The list is exact and in order: the rear's format is asked for before the crops are set, and
  // the full 1920x1080 crop is the one of detection mode 2, not the 1280x720 of mode 1.
  const Log want = {"video1 G_FMT", "video0 CROP 0,0 1920x1080", "video2 CROP 0,0 1920x1080"};
  EXPECT_EQ(journal_.take_all(), want);
  EXPECT_EQ(encoder_first_camera_status(), 0) << "the rear camera's path on";
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);
  EXPECT_EQ(+C().RecMan.bAVI, 1);
  EXPECT_EQ(+C().RecMan.bSubStream, 0);
  // front 1080p + rear: "any other" rates, then capped for PAL
  EXPECT_EQ(+C().Camera[0].Record.nFPS, 25);
  EXPECT_EQ(+C().Camera[1].ParkRecord.nFPS, 25);
  EXPECT_EQ(+C().Camera[1].Record.nResol, 1);

  // Unplugged: the policy finds no rear camera and turns its path off.
  std::ofstream(board_.at(kRearPresenceNode), std::ios::trunc) << "0\n";
  // Clears what the first pass wrote, bPAL included. The encoder's camera status is not touched
  // here and stands at 0, so the -1 checked below shows a real change.
  reset_config();
  apply_camera_model();
  EXPECT_EQ(encoder_first_camera_status(), -1);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 1);
}

// Covers how many cameras run and at which rates. Two cameras run at 25 fps each and a lone front
// camera at 30. With one camera, the second one's rate is 25 at a start but 0 at a restart or in
// front-only parking.
TEST(CameraPlan, RestartParkingAndPresence) {
  struct Row {
    const char* name;
    int r, p, park_rec, present;
    int count, fps0, fps1, park0, park1;
  } rows[] = {
      {"parking, front only", 0, 1, 0, 1, 1, 30, 0, 30, 0},
      {"parking, front and rear", 0, 1, 1, 1, 2, 25, 25, 25, 25},
      {"start with rear", 1, 0, 0, 1, 2, 25, 25, 25, 25},
      {"start without rear", 1, 0, 0, 0, 1, 30, 25, 30, 25},
      {"restart without rear", 0, 0, 0, 0, 1, 30, 0, 30, 0},
      {"parking flag at start is not front-only", 1, 1, 0, 0, 1, 30, 25, 30, 25},
  };
  // In the first row the rear camera is present and yet the count is 1: while parking, park_rec
  // decides. In the second, park_rec 1 brings the count to 2 and the rates down to 25.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CameraPlan p = decide_camera_plan(r.r, r.p, r.park_rec, r.present);
    EXPECT_EQ(p.count, r.count);
    EXPECT_EQ(p.fps[0], r.fps0);
    EXPECT_EQ(p.fps[1], r.fps1);
    EXPECT_EQ(p.park_fps[0], r.park0);
    EXPECT_EQ(p.park_fps[1], r.park1);
  }
}

// Goes through the three states of the presence node: the board's default, a written 0 and a
// missing file. The last must read as no rear camera rather than as an error.
TEST_F(SystemApp, PresenceNodeUnreadableMeansOneCamera) {
  EXPECT_EQ(rear_camera_present(), 1);  // the board's default: plugged
  std::ofstream(board_.at(kRearPresenceNode)) << "0\n";
  EXPECT_EQ(rear_camera_present(), 0);
  std::remove(board_.at(kRearPresenceNode).c_str());
  EXPECT_EQ(rear_camera_present(), 0);
  // The node is gone by now, so the plan finds one camera. These arguments match the row "start
  // without rear" above (30 and 25), and the 0, 0 below matches "restart without rear" (30 and 0).
  set_camera_plan(1, 0);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 1);
  EXPECT_EQ(+C().Camera[0].Record.nFPS, 30);
  EXPECT_EQ(+C().Camera[1].Record.nFPS, 25);
  set_camera_plan(0, 0);
  EXPECT_EQ(+C().Camera[1].Record.nFPS, 0);
}

// ------------------------------------------------------------ system loop

Log cat(std::initializer_list<Log> parts) {
  // Joins partial sequences in order, so an expected log can be put together from the named steps
  // below.
  Log out;
  for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The devices' side of the loop's sequences: the capture stop (display
// output off, every stream off, encoder stopped and reset) ...
const Log kCaptureStop = {"nc_mux 1027 0", "video0 STREAMOFF", "video1 STREAMOFF", "video2 STREAMOFF",
                          "video3 STREAMOFF", "vpu_enc 32 stop", "pause(200)", "vpu_enc 33 reset"};
// ... the start of two cameras' streams after the encoder's, on the live
// view in LCD mode ...
const Log kCommonStart = {"vpu_enc 31 start", "pause(50)",      "pause(50)",    "video0 STREAMON", "video1 STREAMON",
                          "video2 STREAMON",  "video3 STREAMON", "nc_mux 256", "nc_mux 1024 1"};
// ... and the encoder's rate switch, at the driving or the parking rates.
Log apply_mode(const char* rates) {
  // The display output goes off before the clock change and on again after it, and the rates are
  // sent last. Callers give the front's rate alone, up to its closing bracket, since shorten()
  // cuts the real record there.
  return {"nc_mux 1027 0", "vpu_mgr 10 clock", "nc_mux 1027 1", std::string("vpu_enc 38 ") + rates,
          "video0 0xc00456db"};
}
// The rates are what the configuration record gives once the camera plan
// has set the cameras up (the encoder reads the record at each build).
const Log kApplyMode = apply_mode("[0 25fps 12288k]");
// A capture restart builds the parameters twice: before the plan's switch
// and after it.
const Log kApplyBeforePlan = apply_mode("[0 25fps 11264k]");
// 30 fps because the parking restart in the table runs the front camera alone. A parked reset with
// the rear camera watching runs at 25 and so has its own rates in its test.
const Log kParkingRates = apply_mode("[0 30fps 11776k]");

// A recording stop sends these first two in this order, the event's stop before the close. The
// third follows when the recording is started again.
const Sent kEvStop = {dashcam::MBOX_RECORD, dashcam::MSG_RECORD_EVENT_STOP, 0, 1};
const Sent kRecClose = {dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CLOSE, 0, 0};
const Sent kRecReady = {dashcam::MBOX_RECORD, dashcam::MSG_RECORD_READY, 0, 0};

// One message to the system loop with all that it should cause: device requests and pauses,
// messages sent, and state. An empty `calls` or `sent` is a check too, namely that nothing was
// done; a null `after` means that no state is checked.
struct LoopCase {
  const char* name;
  int32_t code, value;
  std::function<void()> setup;
  Log calls;  // the video devices' requests and the pauses
  std::vector<Sent> sent;
  std::function<bool()> after;
};

// The requests of a sequence as the loop makes them. Left out: what the
// encoder and the capture layer do inside one call of theirs (a stream's
// format before its start, the encoder's channels set up again for a new
// camera count), and the clock values; of a rate record, the front's rate.
Log shorten(const Log& l) {
  // Applied to the recorded log before it is compared, so the table survives changes inside the
  // encoder or capture calls while the order of the loop's own steps stays exact.
  Log out;
  for (const auto& c : l) {
    // rfind() with position 0 tests for a prefix without searching the rest. The trailing space in
    // each pattern keeps a longer request number from matching.
    if (c.rfind("vpu_enc 10 ", 0) == 0 || c.rfind("vpu_enc 41 ", 0) == 0 || c.find(" S_FMT ") != std::string::npos ||
        c.find(" REQBUFS ") != std::string::npos)
      continue;
    // Cuts what may vary: the clock request loses its values, and a rate record such as "vpu_enc
    // 38 [0 25fps 12288k]..." ends after the first bracket. A rate record without a bracket would
    // become an empty string, as npos + 1 wraps to 0.
    if (c.rfind("vpu_mgr 10 clock", 0) == 0)
      out.push_back("vpu_mgr 10 clock");
    else if (c.rfind("vpu_enc 38 ", 0) == 0)
      out.push_back(c.substr(0, c.find(']') + 1));
    else
      out.push_back(c);
  }
  return out;
}

// The loop's belief that recording and capture run, and the streams on.
void running() {
  // The flags and the streams must agree: a handler decides by the flags whether to stop first,
  // and the stop expected in the log then turns off all four streams started here.
  set_loop_running_state(true, true);
  for (int ch = 0; ch < 4; ++ch) hal_capture_start(ch);
}

// Drives system_handle_message() with one message per row and compares everything it did. No
// record manager runs here, so the messages meant for it stay on the queue, where they can be
// read.
TEST_F(SystemApp, LoopHandlersTable) {
  // A full restart builds the encoder parameters twice with a 250 ms pause after each, then starts
  // the streams and turns the display output on. The light restart in the table has just one such
  // pause before the start and no parameter build.
  const Log full_restart = cat({kApplyBeforePlan, {"pause(250)"}, kApplyMode, {"pause(250)"}, kCommonStart, {"nc_mux 1027 1"}});
  const auto nothing = [] {};
  const auto is_busy = [] { set_record_switching_nowait(1); };
  const auto busy = [] { return get_record_switching() == 1; };
  const auto idle = [] { return get_record_switching() == 0; };
  // Reads the board's blending state anew at each call, so it shows the state after the handler
  // and not the one when the table was built.
  const auto blend = [this] { return devices::read_blend_state(board_.root()); };
  // The rows for refused or unchanged sensitivities first give the detector 9, a value that is
  // neither the stored one nor the one sent. Sending the stored 3 must leave the 9, which shows
  // that the detector is not touched when nothing changes; 6 must leave both values alone.
  const LoopCase cases[] = {
      {"power on logs", dashcam::MSG_POWER_ON, 0, nothing, {}, {}, nullptr},
      {"utc", dashcam::MSG_UI_SET_UTC, 42, nothing, {}, {}, [] { return C().Run.nUtc == 42; }},
      {"utc out of range", dashcam::MSG_UI_SET_UTC, 120, nothing, {}, {}, [] { return C().Run.nUtc == 0; }},
      {"rec stop", dashcam::MSG_UI_REC_STOP, 0, running, kCaptureStop,
       {kEvStop, kRecClose, {dashcam::MBOX_UI, dashcam::MSG_UI_REC_STOP_CFM, 0, 0}}, busy},
      {"restart full while running stops first", dashcam::MSG_UI_REC_RESTART, 1, running,
       cat({kCaptureStop, full_restart, {"pause(1000)"}}), {kEvStop, kRecClose, kRecReady},
       [&] { return busy() && C().Camera[0].Record.nResol == GetCameraSupportResolution0(0); }},
      {"restart light when stopped", dashcam::MSG_UI_REC_RESTART, 0, nothing,
       cat({{"pause(250)"}, kCommonStart, {"nc_mux 1027 1", "pause(1000)"}}), {kRecReady}, busy},
      {"reset", dashcam::MSG_UI_REC_RESET, 0, running,
       cat({kCaptureStop, {"pause(1000)"}, full_restart, {"pause(1000)"}}), {kEvStop, kRecClose, kRecReady}, busy},
      {"motion sensitivity", dashcam::MSG_UI_MOTION_SENSITIVITY, 1, nothing, {}, {},
       [] { return motion_get_sensitivity() == 1 && GetMotionSensitivity(0) == 1; }},
      {"g-sensor changed", dashcam::MSG_UI_GSENSOR_SENSORTIVITY, 5, nothing, {}, {},
       [] { return gsensor_get_gravity() == 5 && C().Sensor.nSenseGsensor == 5; }},
      {"g-sensor unchanged", dashcam::MSG_UI_GSENSOR_SENSORTIVITY, 3, [] { gsensor_set_gravity(9); C().Sensor.nSenseGsensor = 3; },
       {}, {}, [] { return gsensor_get_gravity() == 9; }},
      {"g-sensor out of range", dashcam::MSG_UI_GSENSOR_SENSORTIVITY, 6, [] { gsensor_set_gravity(9); C().Sensor.nSenseGsensor = 3; },
       {}, {}, [] { return gsensor_get_gravity() == 9 && C().Sensor.nSenseGsensor == 3; }},
      {"park g-sensor changed", dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY, 4, nothing, {}, {},
       [] { return gsensor_get_park_gravity() == 4 && C().Sensor.nSenseParkGsensor == 4; }},
      {"park g-sensor out of range", dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY, 5, [] { gsensor_set_park_gravity(9); C().Sensor.nSenseParkGsensor = 1; },
       {}, {}, [] { return gsensor_get_park_gravity() == 9 && C().Sensor.nSenseParkGsensor == 1; }},
      {"park rec", dashcam::MSG_UI_SET_PARK_REC, 1, nothing, {}, {}, [] { return C().Run.nParkRec == 1; }},
      {"park quality 2 gives 0", dashcam::MSG_UI_SET_PARK_QUALITY, 2, nothing, {}, {},
       [] { return C().Camera[0].ParkRecord.nQuality == 0 && C().Camera[1].ParkRecord.nQuality == 0; }},
      // The zoom window: the middle of the picture, or none.
      {"zoom on", dashcam::MSG_UI_SET_ZOOM, 1, nothing, {"nc_mux 768 412x234"}, {}, nullptr},
      {"zoom off", dashcam::MSG_UI_SET_ZOOM, 3, nothing, {"nc_mux 768 0x0"}, {}, nullptr},
      // Window orders: stored layout 2 shows the rear large, layout 1 the
      // front alone.
      {"layout 1 stores 2 and applies", dashcam::MSG_UI_SET_LIVE_LAYOUT, 1, nothing, {"nc_mux 512 order 132 320x152"},
       {}, [] { return C().nLiveLayout == 2; }},
      {"layout 7 re-applies the stored one", dashcam::MSG_UI_SET_LIVE_LAYOUT, 7, [] { C().nLiveLayout = 1; },
       {"nc_mux 512 order 023 320x152"}, {}, [] { return C().nLiveLayout == 1; }},
      {"display output", dashcam::MSG_UI_SET_DISPLAY_OUTPUT, 1, nothing, {"nc_mux 1027 1"}, {}, nullptr},
      {"blend", dashcam::MSG_UI_SET_BLEND, 1, nothing, {}, {},
       [&] { return blend().blend_on && blend().level == 160; }},
      {"short key", dashcam::MSG_UI_SHORT_KEY, 0, nothing, {}, {{dashcam::MBOX_EVENT, dashcam::MSG_EVENT_KEY, 0, 0}},
       nullptr},
      {"short key dropped while busy", dashcam::MSG_UI_SHORT_KEY, 0, is_busy, {}, {}, nullptr},
      {"front motion", dashcam::MSG_UI_FCAM_MOTION, 0, [] { motion_clear_fcam_motion(); }, {}, {},
       [] { return motion_fcam_pending() == 1; }},
      {"front motion dropped while busy", dashcam::MSG_UI_FCAM_MOTION, 0,
       [] { motion_clear_fcam_motion(); set_record_switching_nowait(1); }, {}, {},
       [] { return motion_fcam_pending() == 0; }},
      {"colour key 5", dashcam::MSG_UI_SET_COLORKEY, 5, nothing, {}, {},
       [&] { return blend().key_set && blend().key_r == 255 && blend().key_g == 0 && blend().key_b == 255; }},
      {"colour key 0", dashcam::MSG_UI_SET_COLORKEY, 0, nothing, {}, {},
       [&] { return blend().key_set && blend().key_r == 75 && blend().key_g == 81 && blend().key_b == 97; }},
      // The event manager leaves driving: the record manager is told to park.
      {"to parking", dashcam::MSG_UI_SWITCH_RECMODE, 0, nothing, {},
       {{dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CHANGE_MODE, 0, int32_t(SYSTEM_MODE_PARKING)}},
       [&] { return busy() && C().Run.nAcc == 0; }},
      {"to driving", dashcam::MSG_UI_SWITCH_RECMODE, 1, [] { C().Run.nAcc = 0; },
       {}, {{dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CHANGE_MODE, 0, int32_t(SYSTEM_MODE_NORMAL)}},
       [&] { return busy() && C().Run.nAcc == 1; }},
      {"rear restart, first half", dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE, 0, [] { C().Run.nAcc = 0; running(); },
       kCaptureStop, {kEvStop, kRecClose, {dashcam::MBOX_UI, dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, 0, 0}},
       [&] { return busy() && C().Run.nAcc == 1; }},
      {"rear restart, second half", dashcam::MSG_UI_SWITCH_RECMODE_RRESTART, 0, nothing,
       cat({kApplyMode, {"pause(1000)"}, kCommonStart, {"pause(1000)"}}), {kRecReady}, nullptr},
      {"rear restart while recording stops first", dashcam::MSG_UI_SWITCH_RECMODE_RRESTART, 0, running,
       cat({kCaptureStop, kApplyMode, {"pause(1000)"}, kCommonStart, {"pause(1000)"}}), {kEvStop, kRecClose, kRecReady},
       nullptr},
      {"park restart on the front camera", dashcam::MSG_UI_SWITCH_RECMODE_PARK_RESTART, 0, running,
       cat({kCaptureStop, kParkingRates,
            {"pause(1000)", "vpu_enc 31 start", "pause(50)", "pause(50)", "video0 STREAMON", "video2 STREAMON",
             "nc_mux 256", "nc_mux 1024 1", "pause(1000)"}}),
       {kEvStop, kRecClose, kRecReady}, [&] { return busy() && C().Run.nAcc == 0 && MAX_CAMERA_CHANNEL == 1; }},
      {"park echo clears busy", dashcam::MSG_UI_SWITCH_PARK_CFM, 0, is_busy, {}, {}, idle},
      {"drive echo clears busy", dashcam::MSG_UI_SWITCH_NOR_CFM, 0, is_busy, {}, {}, idle},
      {"player ready logs", dashcam::MSG_UI_PLAYER_READY, 0, nothing, {}, {}, nullptr},
      {"position when nothing plays is 0", dashcam::MSG_UI_PLAYER_POS, 0, nothing, {},
       {{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_POS, 0, 0}}, nullptr},
      {"live capture freezes and copies the cameras", dashcam::MSG_UI_LIVE_CAPTURE, 0, nothing,
       {"nc_mux 769 1", "nc_mux 769 1", "nc_mux 263 1920x1080", "video0 0xc00456c1", "nc_mux capture 0",
        "nc_mux 263 1280x720", "video1 0xc00456c1", "nc_mux capture 1", "nc_mux 769 0", "nc_mux 769 0"},
       {}, nullptr},
      {"lane mode", dashcam::MSG_LDWS_SET_ENABLE, 2, nothing, {}, {}, [] { return C().LDWS.nMode == 2; }},
      {"lane calibration", dashcam::MSG_LDWS_SET_CALIBRATION, 1, nothing, {}, {},
       [] { return C().LDWS.nCalibration == 1; }},
      {"lane calibration out of range", dashcam::MSG_LDWS_SET_CALIBRATION, 2, nothing, {}, {},
       [] { return C().LDWS.nCalibration == 0; }},
      {"lane bottom", dashcam::MSG_LDWS_SET_BOTTOM_LINE, 250, nothing, {}, {},
       [] { return C().LDWS.nBottomLineY == 250; }},
      {"lane left tire out of range", dashcam::MSG_LDWS_SET_LEFT_TIRE, -5, nothing, {}, {},
       [] { return C().LDWS.nLeftTireX == 200; }},
      {"lane apply", dashcam::MSG_LDWS_SET_APPLY, 0, nothing, {}, {}, [] { return C().LDWS.bApply == 1; }},
      {"acc after the handshake changes nothing", dashcam::MSG_UI_SET_ACC, 0, nothing, {}, {},
       [] { return C().Run.nAcc == 1; }},
      {"channels after the handshake ignored", dashcam::MSG_UI_SET_CHANNELS, 1, nothing, {}, {},
       [] { return MAX_CAMERA_CHANNEL == 2; }},
      {"cfg complete ignored", dashcam::MSG_UI_CFG_COMPLETE, 0, nothing, {}, {}, nullptr},
      {"unknown code ignored", 4242, 0, nothing, {}, {}, nullptr},
  };
  // With SYSTEM_APP_PRINT set, each row's shortened log is printed as quoted strings followed by
  // commas, ready to be put into the table after an intended change of sequence.
  const bool print = std::getenv("SYSTEM_APP_PRINT") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config();
    // The parking restart leaves one channel behind, and the rows after it count on two.
    MAX_CAMERA_CHANNEL = 2;
    set_record_switching_nowait(0);
    set_loop_running_state(false, false);
    // Runs after the common reset, whose values it may override, and before the queue and the
    // journal are emptied, so that the requests made by running() are not counted as the
    // handler's.
    c.setup();
    hal_display_forget();
    take_all();
    journal_.clear();
    // Called directly, so the row's own message does not pass through the queue and cannot turn up
    // among the messages read afterwards.
    system_handle_message(msg(c.code, c.value));
    const Log calls = shorten(journal_.take_all());
    if (print) {
      std::printf("== %s\n", c.name);
      for (auto& l : calls) std::printf("   \"%s\",\n", l.c_str());
    }
    // Compared for equality, not searched: an extra request, a missing pause or a changed order
    // fails the row.
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(take_all(), c.sent);
    if (c.after) {
      EXPECT_TRUE(c.after());
    }
    // What a case started is stopped before the next one.
    hal_capture_stop_all();
    hal_encoder_stop();
    journal_.clear();
  }
}

// The still has to wait for a paused playback, and here none comes. The player must still get an
// answer, or its screen would wait for one that never arrives.
TEST_F(SystemApp, CaptureWithoutPauseConfirmsFailureAndCopiesNothing) {
  // Nothing plays, so the playback never pauses.
  put(dashcam::MSG_UI_PLAYER_CAPTURE, 1);
  ControlMessage m{};
  ASSERT_EQ(recv_control_message(&m, dashcam::MBOX_SYSTEM, true), 76);
  journal_.clear();
  system_handle_message(m);
  const Log calls = journal_.take_all();
  // 100 pauses of 10 ms make a limit of one second. The journal just notes them, so the test
  // itself does not wait, and a total of exactly 100 entries rules out any device request beside
  // them.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pause(10)"), 100);
  EXPECT_EQ(calls.size(), 100u) << "no frame asked of the multiplexer";
  // The value -1 in the confirmation marks the failure. It must be the sole message, sent once and
  // not once per try.
  const std::vector<Sent> want = {{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_CAPTURE_CFM, -1, 0}};
  EXPECT_EQ(take_all(), want);
}

// Takes one real playback through start, rear view, pause, position, still, resume, seek and quit.
// Each step relies on the state the one before left, so the order matters.
TEST_F(SystemApp, PlayerCommandsReachThePlayback) {
  auto r = pbtest::make_recording(board_, "20260101-120000_NOR_D2.avi", 300, 15, true);
  ASSERT_GT(r.frames, 0);
  playback_init();
  devices::display_testing::clear_shown();
  // Stops the playback on every way out of the test, an ASSERT's early return included. Being a
  // local object it is destroyed before TearDown() takes the devices away.
  struct StopAtEnd {
    ~StopAtEnd() { playback_stop(); }
  } stop_at_end;

  // The path travels in the message's text, so the message is built inside a lambda that fills it
  // in and hands it over in one expression.
  system_handle_message([&] {
    ControlMessage m = msg(dashcam::MSG_UI_PLAYER_START);
    std::snprintf(m.text, sizeof m.text, "%s", r.logical.c_str());
    return m;
  }());
  // Waiting for frames, and not just for the state, shows that decoding has begun; it also makes
  // sure that the frame list is not empty when its last entry is read below.
  ASSERT_TRUE(wait_for([] { return devices::display_testing::shown_frames().size() >= 5; }, 5000));
  EXPECT_EQ(playback_get_state(), 1);
  EXPECT_EQ(devices::display_testing::shown_frames().back().w, 320) << "the front stream first";

  // The two streams are told apart by width, 320 for the front and 192 for the rear. The check is
  // polled because the change shows with a later frame, not when the handler returns.
  system_handle_message(msg(dashcam::MSG_UI_PLAYER_SWITCH));
  EXPECT_TRUE(wait_for([] { return devices::display_testing::shown_frames().back().w == 192; }, 3000))
      << "the rear stream after a switch";

  system_handle_message(msg(dashcam::MSG_UI_PLAYER_PAUSE));
  EXPECT_EQ(playback_get_state(), 2);
  // Drops the reports playback has sent so far, so that the answer to the position request must be
  // the one message left.
  take_all();
  system_handle_message(msg(dashcam::MSG_UI_PLAYER_POS));
  // Read after the handler has answered. The two can be compared exactly because the playback is
  // paused and its position stands still.
  const int at = playback_get_position();
  EXPECT_GE(at, 0);
  EXPECT_EQ(take_all(), (std::vector<Sent>{{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_POS, at, 0}}));

  // A still of the paused frame: the multiplexer is asked for the decoder's
  // frame after the pause that lets the last one settle.
  journal_.clear();
  // The playback is already paused, so the log begins with the settling pause of 250 ms and not
  // with the 10 ms waits of the failing case above.
  system_handle_message(msg(dashcam::MSG_UI_PLAYER_CAPTURE, 1));
  const Log capture = journal_.take_all();
  ASSERT_FALSE(capture.empty());
  EXPECT_EQ(capture[0], "pause(250)");
  EXPECT_NE(std::find(capture.begin(), capture.end(), "nc_mux capture decoder"), capture.end()) << capture.size();
  take_all();

  system_handle_message(msg(dashcam::MSG_UI_PLAYER_PAUSE));
  EXPECT_EQ(playback_get_state(), 1) << "a second pause resumes";

  // Polled, as the seek takes effect in the running playback. 45 is enough for a target of 50,
  // which leaves the seek room to land a little short.
  system_handle_message(msg(dashcam::MSG_UI_PLAYER_SEEK, 50));
  EXPECT_TRUE(wait_for([] { return playback_get_position() >= 45; }, 3000)) << playback_get_position();

  take_all();
  system_handle_message(msg(dashcam::MSG_UI_PLAYER_QUIT));
  EXPECT_EQ(playback_get_state(), -1) << "the run ended";
  // Searched rather than compared whole: the playback was running until now and may have sent
  // other reports before it ended.
  const std::vector<Sent> quit = take_all();
  EXPECT_NE(std::find(quit.begin(), quit.end(), Sent{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_QUIT, 0, 0}), quit.end());
}

// Shows that the request reaches the GPS reader by its effect: a latitude the reader had taken in
// goes back to 0.
TEST_F(SystemApp, GpsReopenGoesToTheReader) {
  devices::gps::SerialLine line(board_.root());
  ASSERT_TRUE(line.ok()) << line.error();
  ASSERT_EQ(init_gps(), 0);
  struct StopAtEnd {
    ~StopAtEnd() { deinit_gps(); }
  } stop_at_end;
  devices::gps::Fix fix;
  fix.lat = 37.5;
  fix.lon = 127.25;
  fix.speed_kmh = 30;
  // Each poll sends another group of sentences, so the test does not depend on the reader being
  // ready for the first one. A latitude other than 0 tells that one was read.
  ASSERT_TRUE(wait_for(
      [&] {
        line.send(devices::gps::fix_group(1710471600, fix));
        return gps_last_stamp().lati != 0.0f;
      },
      5000));
  // No more sentences are sent from here on, so a latitude that is 0 again stays so and the poll
  // cannot miss it.
  system_handle_message(msg(dashcam::MSG_UI_GPS_REOPEN));
  EXPECT_TRUE(wait_for([] { return gps_last_stamp().lati == 0.0f; }, 3000)) << "the reader's state cleared";
}

// Checks which paths the start message accepts. The refused ones differ from an accepted one in
// one respect each where possible, such as folder, file type or a ".." on the way, so a failure
// points to the rule concerned.
TEST_F(SystemApp, PlayerStartTakesOnlyRecordingsOnTheCard) {
  // The folders exist on the card, so a refusal is not owed to a missing folder. Images is among
  // them for that reason: it is there, yet nothing may be played from it.
  for (const char* f : {"Driving", "Event", "Parking", "Keeping", "Images"})
    std::filesystem::create_directories(board_.at(std::string("/mnt/SD0/") + f));
  auto real = pbtest::make_recording(board_, "20250101-120000_NOR_D2.avi", 30, 15, false);
  ASSERT_GT(real.frames, 0);
  // The same recording is placed in other ways: a copy in a second folder is to be played, while a
  // directory with a recording's name and a link to the real file are to be refused.
  std::filesystem::copy_file(real.host, board_.at("/mnt/SD0/Keeping/20250101-120000_EVT_P1.avi"));
  std::filesystem::create_directories(board_.at("/mnt/SD0/Event/20250101-120000_EVT_D2.avi"));
  std::filesystem::create_symlink(real.host, board_.at("/mnt/SD0/Parking/20250101-120000_MOT_P1.avi"));
  playback_init();
  struct StopAtEnd {
    ~StopAtEnd() { playback_stop(); }
  } stop_at_end;
  struct Row {
    const char* path;
    bool ok;
  } rows[] = {
      {"/mnt/SD0/Driving/20250101-120000_NOR_D2.avi", true},
      {"/mnt/SD0/Keeping/20250101-120000_EVT_P1.avi", true},
      {"/mnt/SD0/Driving/20250101-120001_NOR_D2.avi", false},     // absent
      {"/mnt/SD0/Event/20250101-120000_EVT_D2.avi", false},       // a directory
      {"/mnt/SD0/Parking/20250101-120000_MOT_P1.avi", false},     // a link
      {"/mnt/SD0/Images/20250101-120000_NOR_D2.avi", false},      // not a recording folder
      {"/mnt/SD0/Driving/../Driving/20250101-120000_NOR_D2.avi", false},
      {"/mnt/SD0/Driving/x/20250101-120000_NOR_D2.avi", false},
      {"/mnt/SD0/Driving/passwd", false},
      {"/etc/passwd", false},
      {"mnt/SD0/Driving/20250101-120000_NOR_D2.avi", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // A playback started by the row before would make a refused path look accepted. The queue is
    // emptied after the stop, so that reports from the stop are dropped too.
    playback_stop();
    take_all();
    ControlMessage m = msg(dashcam::MSG_UI_PLAYER_START);
    std::snprintf(m.text, sizeof m.text, "%s", r.path);
    system_handle_message(m);
    if (r.ok) {
      EXPECT_EQ(playback_get_state(), 1) << "playing";
    } else {
      // A refusal is not silent: nothing plays, and the end report is the one message sent.
      EXPECT_EQ(playback_get_state(), -1) << "nothing plays";
      // The player screen learns that nothing will play.
      EXPECT_EQ(take_all(), (std::vector<Sent>{{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_END, 0, 0}}));
    }
  }
  // A text without its terminator is cut at 63 characters, never read past.
  playback_stop();
  take_all();
  ControlMessage m = msg(dashcam::MSG_UI_PLAYER_START);
  // Fills the whole field and so leaves no terminator. The result is no recording's path either,
  // so nothing may start.
  std::memset(m.text, 'A', sizeof m.text);
  system_handle_message(m);
  EXPECT_EQ(playback_get_state(), -1);
}

// ------------------------------------------------------------ with the record manager

// The real record manager in this process, without writers or data queue:
// its mode word and its reports are what the loop's sequences act on.
void start_record_manager(int flush_bound_ms) {
  // The flush bound limits how long the manager stays in an event's flush. Most tests give 12000
  // ms, longer than they run; the one that waits for a flush to end gives 1500. The settings are
  // handed over before the start.
  RecordSettings s;
  s.flush_bound_ms = flush_bound_ms;
  s.camera_count = 2;
  record_manager_set_settings(s);
  ASSERT_EQ(init_recoding(), 1);
}

// Recording in driving mode, or parked (the ACC off, parking mode), with
// the streams on.
void record(bool parked) {
  // The ACC state is set before the manager is told to start, so that mode and configuration agree
  // from its first step.
  C().Run.nAcc = parked ? 0 : 1;
  ASSERT_EQ(send_record_ready(), 1);
  // Being sent does not mean being handled: the manager answers from its own thread, and the tests
  // need it to be recording before they go on.
  ASSERT_FALSE(reports_until(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY, 3000).empty());
  if (parked) {
    // The mode travels in the message's param, with value 0. The change is then awaited through
    // get_system_mode(), since this message too is handled on the manager's side.
    ASSERT_EQ(send_control_value_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_SET_MODE, 0,
                                      int32_t(SYSTEM_MODE_PARKING), "test", __LINE__),
              1);
    ASSERT_TRUE(wait_for([] { return get_system_mode() == SYSTEM_MODE_PARKING; }, 3000));
  }
  // -1 is used as a code that no report carries, so this reads the UI mailbox for the full 200 ms.
  // Start-up reports left there could be taken for answers to what a test does next.
  reports_until(dashcam::MBOX_UI, -1, 200);
  running();
}

// The same board with the real manager running, so that a stop has to wait for a real close and
// the messages are read by their true receiver instead of staying on the queue.
class WithRecordManager : public SystemApp {
 protected:
  void SetUp() override {
    SystemApp::SetUp();
    // A failed ASSERT in the base's SetUp() returns from that function alone. Without this check
    // the manager would be started on a board only half set up.
    if (HasFatalFailure()) return;
    // The manager ends a close a second after the status is 0; the loop's
    // pauses leave it that time before the next ready.
    journal_.sleeps = true;
    start_record_manager(12000);
  }
  void TearDown() override {
    // The manager and the motion detector end while the board and its devices still exist; the
    // base's TearDown() takes the devices down after them.
    deinit_recoding();
    deinit_motion_detect();
    SystemApp::TearDown();
  }
};

// Parked, a reset turns the motion detector off for the stop and on again
// with the recording, and restarts the encoder at the parking rates.
TEST_F(WithRecordManager, ResetWhileParkedTurnsMotionOffAndOnAroundTheParkingRestart) {
  ASSERT_NE(motion_event_init(), nullptr);
  MAX_CAMERA_CHANNEL = 2;
  // With this at 1 the parking plan counts two cameras at 25 fps, which is why the rates expected
  // below are not kParkingRates, the 30 fps of the front alone.
  C().Run.nParkRec = 1;  // the rear camera watches while parked
  record(true);
  journal_.clear();
  system_handle_message(msg(dashcam::MSG_UI_REC_RESET));
  const Log calls = shorten(journal_.take_all());
  // The detector goes off before the first step of the stop and on again after the last pause, so
  // it does not run while the streams are down. The two builds differ, 1536k and then 7680k,
  // because the first happens before the camera plan is applied.
  const Log want = cat({{"nc_mux 2305 off"}, kCaptureStop, {"pause(1000)"}, apply_mode("[0 25fps 1536k]"), {"pause(250)"},
                        apply_mode("[0 25fps 7680k]"), {"pause(250)"}, kCommonStart, {"nc_mux 1027 1", "pause(1000)", "nc_mux 2305 on"}});
  EXPECT_EQ(calls, want);
  // The manager closed and started again, parked.
  const auto got = reports_until(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY, 5000);
  EXPECT_NE(std::find(got.begin(), got.end(), dashcam::MSG_UI_REC_READY), got.end());
  EXPECT_TRUE(wait_for([] { return get_system_mode() == SYSTEM_MODE_PARKING; }, 3000));
}

TEST_F(WithRecordManager, RearRestartFirstHalfWhileParkedStopsTheMotionDetector) {
  ASSERT_NE(motion_event_init(), nullptr);
  MAX_CAMERA_CHANNEL = 2;
  record(true);
  journal_.clear();
  system_handle_message(msg(dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE));
  // The log ends with the capture stop: no restart may follow, as that is the work of the second
  // message.
  EXPECT_EQ(shorten(journal_.take_all()), cat({{"nc_mux 2305 off"}, kCaptureStop}));
  EXPECT_EQ(get_record_status(), 0u) << "the recordings closed";
  const auto got = reports_until(dashcam::MBOX_UI, dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, 3000);
  EXPECT_FALSE(got.empty());
  // reports_until() stops at the code it was asked for, so a confirmation that came is the last
  // entry. nAcc is 1 below although the test began parked: the first half already switches to
  // driving.
  EXPECT_EQ(got.back(), dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM);
  EXPECT_EQ(+C().Run.nAcc, 1);
}

// A record manager stuck in an event's flush never reads its close.
void stick_in_a_flush() {
  // Starts an event and then ends it in such a way that the flush goes on until its bound. Each
  // step waits for its status bit, so on return the manager is inside the flush and not merely
  // told of it.
  ASSERT_EQ(send_record_event_start(NC_EVENT_TYPE_MANUAL), 1);
  ASSERT_TRUE(wait_for([] { return (get_record_status() & RECORD_STATUS_EVENT) != 0; }, 3000));
  ASSERT_EQ(send_record_event_stop(0x7FFFFFFF), 1);
  ASSERT_TRUE(wait_for([] { return (get_record_status() & RECORD_STATUS_EVENT_FLUSH) != 0; }, 3000));
}

TEST_F(WithRecordManager, RecordingStopGivesUpOnAStuckRecordManager) {
  // The fixture's manager has a flush bound of 12000 ms, beyond the 6000 ms the second stop below
  // is given. With 1500 the flush ends well within that time.
  deinit_recoding();
  start_record_manager(1500);
  record(false);
  stick_in_a_flush();
  journal_.clear();
  const uint64_t t0 = dashcam::mono_ms();
  EXPECT_FALSE(recording_stop(200));
  const uint64_t took = dashcam::mono_ms() - t0;
  EXPECT_GE(took, 200u);
  // Staying under 1400 ms, less than the flush bound of 1500, shows that the stop gave up at its
  // own limit of 200 ms and did not simply wait until the flush was over.
  EXPECT_LT(took, 1400u);
  // Once the flush bound has ended the event, the close is read.
  EXPECT_TRUE(recording_stop(6000));
  EXPECT_EQ(get_record_status(), 0u);
}

// ------------------------------------------------------------ shared memory

TEST_F(SystemApp, GetShmAttachesOnlyWhatCockpitCreated) {
  EXPECT_EQ(get_shm(dashcam::SHM_OVERLAY_KEY, dashcam::SHM_OVERLAY_SIZE), nullptr);
  // With size 0 and no flags shmget() just looks the key up, so its failure shows that the refused
  // attach above left no segment behind.
  EXPECT_LT(shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), 0, 0), 0) << "get_shm must never create";
  // The test plays cockpit's part and creates the segment. After that get_shm() must succeed with
  // the same arguments that gave null before.
  int id = shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), dashcam::SHM_OVERLAY_SIZE, IPC_CREAT | board::kIpcMode);
  ASSERT_GE(id, 0);
  char* cockpit = static_cast<char*>(shmat(id, nullptr, 0));
  std::strcpy(cockpit + 4, "12.3V");
  // The text written through the first mapping is read through the second at the same offset,
  // which proves that both are the same memory and not a copy.
  char* mine = static_cast<char*>(get_shm(dashcam::SHM_OVERLAY_KEY, dashcam::SHM_OVERLAY_SIZE));
  ASSERT_NE(mine, nullptr);
  EXPECT_STREQ(mine + 4, "12.3V");
  release_shm(mine);
  shmdt(cockpit);
}

// ------------------------------------------------------------ power-off

// In the exiting child: its output goes to stderr, where the parent reads
// it, and the encoder's requests are printed at the exit, with the time the
// way down took from this call (in the board file `took`, when given).
std::string g_took_file;
// Kept in a global, like the file name, because the function given to at_quick_exit() can carry no
// captures.
uint64_t g_close_began = 0;
void show_exit_on_stderr(const std::string& took = "") {
  // The shutdown prints to stdout, while EXPECT_EXIT matches its pattern against the child's
  // stderr.
  dup2(2, 1);
  g_took_file = took;
  // The shutdown ends in quick_exit(), which does not run functions registered with atexit().
  // Registered here, this one runs after the engine's mailboxes are drained, so its line comes
  // last in the output.
  std::at_quick_exit([] {
    std::string line = "video requests:";
    for (const auto& c : vt::calls()) line += " [" + c + "]";
    std::fprintf(stderr, "%s.\n", line.c_str());
    if (!g_took_file.empty()) std::ofstream(g_took_file) << dashcam::mono_ms() - g_close_began << "\n";
  });
  // Drops the requests made while the recording was being set up, so that an encoder stop in the
  // printed list belongs to the shutdown. The clock is read last, for the same reason.
  vt::clear_calls();
  g_close_began = dashcam::mono_ms();
}

// The record manager runs in the exiting child: a thread of this process
// does not survive the fork.
TEST_F(SystemApp, PowerOffClosesRecordingsBeforeTheEncoderAndReports) {
  // The statement runs in a child process, and the parent checks its exit code and its output. The
  // pattern holds the order: the manager's close must be printed before the encoder's.
  EXPECT_EXIT(
      {
        start_record_manager(12000);
        record(false);
        show_exit_on_stderr();
        SystemPowerOff(2);
      },
      ::testing::ExitedWithCode(0),
      // The voice and the disk manager were told too (their records are
      // left for readers this process does not have).
      "record_manager->close\\(\\).*close capture/encoder.*mailbox 100 left unread.*mailbox 1900 left unread.*"
      "video requests:.*\\[vpu_enc 32 stop\\]");
  // The queue belongs to the system and outlives the child, so the parent can read what was left
  // on it. The drain at the exit leaves the UI mailbox alone, and the closed report must be the
  // last message there.
  const std::vector<Sent> left = take_all();
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), (Sent{dashcam::MBOX_UI, dashcam::MSG_UI_CLOSED_FENWIX, 0, 0}));
}

TEST_F(SystemApp, PowerOffEndsWithinTheBoundWhenTheRecordManagerNeverAnswers) {
  // A file on the board carries the measured time from the child to the parent, since the child's
  // variables are lost with it.
  const std::string took_file = board_.at("/board/poweroff_ms");
  // The manager sits in a flush of up to 12000 ms and does not read its close. That message must
  // therefore be among those dropped at the exit, as mailbox 600, and the encoder must be stopped
  // all the same.
  EXPECT_EXIT(
      {
        start_record_manager(12000);
        record(false);
        stick_in_a_flush();
        show_exit_on_stderr(took_file);
        SystemPowerOff(2);
      },
      ::testing::ExitedWithCode(0),
      "close capture/encoder.*mailbox 100 left unread.*mailbox 600 left unread.*mailbox 1900 left unread.*"
      "\\[vpu_enc 32 stop\\]");
  // From the power-off's start to the exit, in the child.
  uint64_t took = 0;
  ASSERT_TRUE(std::ifstream(took_file) >> took);
  // The lower limit shows that the recordings were given their time, with 500 ms of margin. The
  // upper one shows that the process went on by itself after the wait and was not ended by the
  // hard limit.
  EXPECT_GE(took, kCloseWaitMs - 500) << "the wait for the recordings must be taken";
  EXPECT_LT(took, kCloseHardLimitMs);
  const std::vector<Sent> left = take_all();
  ASSERT_FALSE(left.empty());
  // The report goes out even after a wait that ran out, so cockpit learns of the end in this case
  // too.
  EXPECT_EQ(left.back(), (Sent{dashcam::MBOX_UI, dashcam::MSG_UI_CLOSED_FENWIX, 0, 0}));
}

// In the pattern the line for mailbox 600 is followed directly by the video requests, so a dropped
// message for any later mailbox would break the match.
TEST_F(SystemApp, InstantPowerOffSendsNoReport) {
  EXPECT_EXIT(
      {
        show_exit_on_stderr();
        SystemPowerOffInstantly(2);
      },
      // The record close and the disk manager's, and nothing for the voice
      // (its mailbox, 1900, would be drained after 600).
      ::testing::ExitedWithCode(0),
      "close capture/encoder.*mailbox 100 left unread at exit: dropped\n.*mailbox 600 left unread at exit: "
      "dropped\nvideo requests:");
  // Stricter than the checks above, which look at the last message: here the whole queue must be
  // empty.
  EXPECT_EQ(take_all(), std::vector<Sent>{}) << "no report, and nothing left for the engine's mailboxes";
}

// A real fault whose close then hangs: the process must still end.
TEST(SignalPath, FaultWithAHangingCloseEndsWithinTheLimit) {
  // Taken before the fork, so the time measured covers the child's whole life, its start included.
  const uint64_t t0 = dashcam::mono_ms();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The close given to the handler does not return, which leaves the hard limit as the way to
    // end the process.
    install_signal_handler([] {
      for (;;) pause();
    });
    // A real fault that no sanitizer catches first: a store to a page with
    // no access.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;  // SIGSEGV
    // Reached only if the store did not fault. 3 differs from the 0 expected below, so that case
    // cannot pass for a proper end, and _exit() keeps the child from running the parent's exit
    // functions.
    _exit(3);
  }
  int status = 0;
  // waitpid() with WNOHANG gives 0 while the child still runs. Polling every 10 ms, for 20 s at
  // most, keeps a hung child from hanging the test run as well.
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && dashcam::mono_ms() - t0 < 20000) usleep(10000);
  if (r == 0) {
    // A child that outlived the 20 s is killed and then waited for, so that it neither keeps
    // running nor stays behind as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the faulted process hung";
  }
  const uint64_t took = dashcam::mono_ms() - t0;
  // A plain exit is required. A child killed by its SIGSEGV would fail here, which would mean that
  // the handler had not taken over the fault.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Not earlier than the limit, as that would mean the hanging close had been cut short by
  // something else, and not more than 2000 ms after it.
  EXPECT_GE(took, kCloseHardLimitMs);
  EXPECT_LT(took, kCloseHardLimitMs + 2000);
}

}  // namespace
}  // namespace fenwix
