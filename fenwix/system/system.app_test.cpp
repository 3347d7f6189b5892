// Start-up handshake, camera policy and plan, system-loop handlers and the
// power-off paths, run in-process against a recording double of the other
// modules' entry points.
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
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.manager.h"
#include "system/system.ops.h"

namespace fenwix {
namespace {

using dashcam::ControlMessage;

// ------------------------------------------------------------ the double

std::vector<std::string> g_log;
int g_record_status = 0;
int g_switching = 0;
uint32_t g_mode = 0x10000000;
int g_play_state = 0;
int g_position = 0;
int g_rear_w = 0, g_rear_h = 0;

std::string fmt(const char* f, int a) {
  char b[64];
  std::snprintf(b, sizeof b, f, a);
  return b;
}
std::string fmt2(const char* f, int a, int b_) {
  char b[64];
  std::snprintf(b, sizeof b, f, a, b_);
  return b;
}

SystemOps recording_ops() {
  SystemOps o;
  o.display_alphablend_set_onoff = [](int v) { g_log.push_back(fmt("blend(%d)", v)); return 1; };
  o.display_alphablend_set_level = [](int v) { g_log.push_back(fmt("blend_level(%d)", v)); return 1; };
  o.display_alphablend_set_colorkey = [](int r, int g, int b) {
    char s[64];
    std::snprintf(s, sizeof s, "colorkey(%d,%d,%d)", r, g, b);
    g_log.push_back(s);
    return 1;
  };
  o.display_set_output = [](int v) { g_log.push_back(fmt("output(%d)", v)); return 1; };
  o.display_set_layout = [](int p, int l) { g_log.push_back(fmt2("layout(%d,%d)", p, l)); return 1; };
  o.display_set_window = [] { g_log.push_back("window"); return 1; };
  o.display_clear_window = [] { g_log.push_back("clear_window"); return 1; };
  o.display_select_source = [](int v) { g_log.push_back(fmt("source(%d)", v)); return 1; };
  o.display_set_mode = [](int v) { g_log.push_back(fmt("mode(%d)", v)); return 1; };
  o.capture_stop_all = [] { g_log.push_back("capture_stop_all"); return 1; };
  o.capture_init = [](int n) { g_log.push_back(fmt("capture_init(%d)", n)); return 1; };
  o.capture_start = [](int c) { g_log.push_back(fmt("capture_start(%d)", c)); return 1; };
  o.capture_isconnected_camera = [](int, int* w, int* h) {
    *w = g_rear_w;
    *h = g_rear_h;
    return 1;
  };
  o.capture_set_camera_frame = [](const char* d, int w, int h, int cw, int ch) {
    char s[96];
    std::snprintf(s, sizeof s, "frame(%s,%d,%d,%d,%d)", d, w, h, cw, ch);
    g_log.push_back(s);
    return 1;
  };
  o.encoder_stop_all = [] { g_log.push_back("encoder_stop_all"); return 1; };
  o.encoder_start = [] { g_log.push_back("encoder_start"); return 1; };
  o.encoder_stop = [] { g_log.push_back("encoder_stop"); return 1; };
  o.encoder_reset = [] { g_log.push_back("encoder_reset"); return 1; };
  o.encoder_video_apply_mode = [](int m) { g_log.push_back(fmt("apply_mode(%d)", m)); return 1; };
  o.encoder_video_make_param = [] { g_log.push_back("make_param"); return 1; };
  o.encoder_set_first_camera_status = [](int c, int s) { g_log.push_back(fmt2("first_cam(%d,%d)", c, s)); return 1; };
  o.get_record_status = [] { return g_record_status; };
  o.set_record_switching = [](int v) {
    g_switching = v;
    g_log.push_back(fmt("switching(%d)", v));
  };
  o.get_record_switching = [] { return g_switching; };
  o.get_system_mode = [] { return g_mode; };
  o.reset_system_mode = [] { g_log.push_back("reset_mode"); };
  o.event_change_system_mode = [](uint32_t m, int f) { g_log.push_back(fmt2("event_mode(%#x,%d)", int(m), f)); return 1; };
  o.event_manager_reset = [] { g_log.push_back("event_reset"); return 1; };
  o.motion_set_parking = [](int v) { g_log.push_back(fmt("motion_parking(%d)", v)); return 1; };
  o.motion_set_sensitivity = [](int v) { g_log.push_back(fmt("motion_sens(%d)", v)); return 1; };
  o.motion_set_fcam_motion = [] { g_log.push_back("fcam_motion"); return 1; };
  o.gsensor_set_gravity = [](int v) { g_log.push_back(fmt("gravity(%d)", v)); return 1; };
  o.gsensor_set_park_gravity = [](int v) { g_log.push_back(fmt("park_gravity(%d)", v)); return 1; };
  o.gps_request_reopen = [] { g_log.push_back("gps_reopen"); return 1; };
  o.disk_set_memory_ratio = [](int v) { g_log.push_back(fmt("memratio(%d)", v)); return 1; };
  o.playback_start_file = [](const char* p) { g_log.push_back(std::string("play_start(") + p + ")"); return 1; };
  o.playback_next_channel = [] { g_log.push_back("play_next"); return 1; };
  o.playback_stop = [] { g_log.push_back("play_stop"); return 1; };
  o.playback_get_state = [] { return g_play_state; };
  o.playback_set_state = [](int v) { g_log.push_back(fmt("play_set(%d)", v)); return 1; };
  o.playback_get_position = [] { return g_position; };
  o.playback_seek = [](int v) { g_log.push_back(fmt("seek(%d)", v)); return 1; };
  o.snapshot_capture = [](int l, int v) { g_log.push_back(fmt2("snapshot(%d,%d)", l, v)); return -1; };
  o.pause_ms = [](uint32_t ms) { g_log.push_back(fmt("pause(%d)", int(ms))); };
  return o;
}

struct Sent {
  int32_t mailbox, code, value, param;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  const char* n = dashcam::msg_code_name(s.code);
  return os << "{" << s.mailbox << " " << (n ? n : "?") << "(" << s.code << ") v=" << s.value << " p=" << s.param
            << "}";
}

// Every message waiting on the queue, in the order sent.
std::vector<Sent> take_all() {
  std::vector<Sent> out;
  dashcam::ControlMessageWire w{};
  while (msgrcv(control_queue_id(), &w, sizeof w.body, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
    out.push_back({static_cast<int32_t>(w.mtype), w.body.code, w.body.value, w.body.param});
  return out;
}

void put(int32_t code, int32_t value = 0, const char* text = nullptr) {
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_SYSTEM;
  m.code = code;
  m.value = value;
  if (text) std::snprintf(m.text, sizeof m.text, "%s", text);
  ASSERT_EQ(send_control_message(m), 0);
}

class SystemApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    ASSERT_NE(DeviceConfigOpenPath("/app/etc/DEV_KRX4410_FH1HD1.cfg"), nullptr);
    std::memset(GetSystemConfig(), 0, sizeof(SystemConfig));
    SetSystemConfigDefaults(GetSystemConfig(), 0, 0);
    GetSystemConfig()->Run.nAcc = 1;
    saved_ = replace_system_ops(recording_ops());
    g_log.clear();
    g_record_status = 0;
    g_switching = 0;
    g_mode = 0x10000000;
    g_play_state = 0;
    g_position = 0;
    g_rear_w = g_rear_h = 0;
    set_loop_running_state(false, false);
  }
  void TearDown() override { replace_system_ops(saved_); }

  board::testing::TempBoard board_;
  SystemOps saved_;
};

SystemConfig& C() { return *GetSystemConfig(); }

// ------------------------------------------------------------ handshake

struct HandshakeCase {
  const char* name;
  int32_t code, value;
  std::function<bool()> applied;
};

TEST_F(SystemApp, HandshakeAppliesEachCodeWithItsMapping) {
  const HandshakeCase cases[] = {
      {"factory", dashcam::MSG_UI_SET_FACTORY, 1, [] { return C().Run.bFactory == 1; }},
      {"gsensor debug ignores value", dashcam::MSG_UI_SET_GSENSOR_DEBUG, 0, [] { return C().Run.bGsensorDebug == 1; }},
      {"acc", dashcam::MSG_UI_SET_ACC, 0, [] { return C().Run.nAcc == 0; }},
      {"utc", dashcam::MSG_UI_SET_UTC, 81, [] { return C().Run.nUtc == 81; }},
      {"park rec", dashcam::MSG_UI_SET_PARK_REC, 2, [] { return C().Run.nParkRec == 2; }},
      {"memory ratio goes to the disk manager", dashcam::MSG_UI_SET_MEMORYRATIO, 3,
       [] { return g_log == std::vector<std::string>{"memratio(3)"}; }},
      {"park quality 0 gives 2", dashcam::MSG_UI_SET_PARK_QUALITY, 0,
       [] {
         return C().Camera[0].ParkRecord.nQuality == 2 && C().Camera[1].ParkRecord.nQuality == 2 &&
                C().Camera[0].ParkRecord.nResol == GetCameraSupportResolution0(0) &&
                C().Camera[1].ParkRecord.nResol == GetCameraSupportResolution0(1);
       }},
      {"park quality 2 gives 0", dashcam::MSG_UI_SET_PARK_QUALITY, 2,
       [] { return C().Camera[0].ParkRecord.nQuality == 0 && C().Camera[1].ParkRecord.nQuality == 0; }},
      {"layout 1 stores 2", dashcam::MSG_UI_SET_LIVE_LAYOUT, 1, [] { return C().nLiveLayout == 2; }},
      {"layout 2 stores 1", dashcam::MSG_UI_SET_LIVE_LAYOUT, 2, [] { return C().nLiveLayout == 1; }},
      {"layout 3 stores 3, no display call", dashcam::MSG_UI_SET_LIVE_LAYOUT, 3,
       [] { return C().nLiveLayout == 3 && g_log.empty(); }},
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
      {"stray REC_STOP dropped", dashcam::MSG_UI_REC_STOP, 0, [] { return g_log.empty() && take_all().empty(); }},
      // Out of range: logged and ignored.
      {"utc 99 ignored", dashcam::MSG_UI_SET_UTC, 99, [] { return C().Run.nUtc == 0; }},
      {"utc -1 ignored", dashcam::MSG_UI_SET_UTC, -1, [] { return C().Run.nUtc == 0; }},
      {"park rec 3 ignored", dashcam::MSG_UI_SET_PARK_REC, 3, [] { return C().Run.nParkRec == 0; }},
      {"park quality 3 ignored", dashcam::MSG_UI_SET_PARK_QUALITY, 3,
       [] { return C().Camera[0].ParkRecord.nQuality == 2 && C().Camera[1].ParkRecord.nQuality == 2; }},
      {"park quality -1 ignored", dashcam::MSG_UI_SET_PARK_QUALITY, -1,
       [] { return C().Camera[0].ParkRecord.nQuality == 2; }},
      {"layout 7 leaves it", dashcam::MSG_UI_SET_LIVE_LAYOUT, 7, [] { return C().nLiveLayout == 0; }},
      {"memory ratio 4 ignored", dashcam::MSG_UI_SET_MEMORYRATIO, 4, [] { return g_log.empty(); }},
      {"channels 3 ignored", dashcam::MSG_UI_SET_CHANNELS, 3, [] { return MAX_CAMERA_CHANNEL == 2; }},
      {"lane mode 4 ignored", dashcam::MSG_LDWS_SET_ENABLE, 4, [] { return C().LDWS.nMode == 0; }},
      {"top line 273 ignored", dashcam::MSG_LDWS_SET_TOP_LINE, 273, [] { return C().LDWS.nTopLineY == 0; }},
      {"right tire 481 ignored", dashcam::MSG_LDWS_SET_RIGHT_TIRE, 481, [] { return C().LDWS.nRightTireX == 450; }},
      {"offset 11 ignored", dashcam::MSG_LDWS_SET_LEFT_OFFSET, 11, [] { return C().LDWS.nLeftOffset == 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // the state the handshake starts from
    std::memset(GetSystemConfig(), 0, sizeof(SystemConfig));
    SetSystemConfigDefaults(GetSystemConfig(), 0, 0);
    MAX_CAMERA_CHANNEL = 2;
    g_log.clear();
    // SystemWaitingCfgComplete resets the run-time fields; do the same here.
    C().Run.nAcc = 1;
    C().LDWS.nBottomLineY = 272;
    C().LDWS.nLeftTireX = 30;
    C().LDWS.nRightTireX = 450;
    C().LDWS.nLeftOffset = 5;
    C().LDWS.nRightOffset = 5;
    C().LDWS.nTopLineY = 0;
    C().Camera[0].ParkRecord.nQuality = C().Camera[1].ParkRecord.nQuality = 2;
    ControlMessage m{};
    m.mailbox = dashcam::MBOX_SYSTEM;
    m.code = c.code;
    m.value = c.value;
    EXPECT_EQ(handshake_handle_message(m), 0);
    EXPECT_TRUE(c.applied());
  }
}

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
  EXPECT_EQ(SystemWaitingCfgComplete(), 1);
  EXPECT_EQ(+C().Run.nUtc, 12);
  EXPECT_EQ(+C().Run.bFactory, 0);
  EXPECT_EQ(+C().Run.nGpsSatellites, 0);
  EXPECT_EQ(+C().Run.nAcc, 1);
  EXPECT_EQ(+C().Run.nParkRec, 1);
  EXPECT_EQ(+C().LDWS.nTopLineY, 140);
  EXPECT_EQ(+C().LDWS.nBottomLineY, 272);
  EXPECT_EQ(+C().LDWS.nLeftTireX, 30);
  EXPECT_EQ(+C().LDWS.nRightTireX, 450);
  EXPECT_EQ(+C().LDWS.nWarnState, 0);
  const std::vector<Sent> left = take_all();
  // The burst was queued before the handshake sent its own first report.
  const std::vector<Sent> want = {{dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_UTC, 5, 0},
                                  {dashcam::MBOX_UI, dashcam::MSG_UI_CFG_COMPLETE, 0, 0}};
  EXPECT_EQ(left, want);
}

// ------------------------------------------------------------ cameras

struct PolicyCase {
  const char* name;
  CameraModelIn in;
  int count, rear_path;
  CameraWindow win;  // w == 0: no window
  bool rear_enable, front_size;
  int fps0, fps1, park0, park1, res0, res1;
};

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
    const CameraModelOut o = decide_camera_model(c.in);
    EXPECT_EQ(o.count, c.count);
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

TEST(CameraPolicy, FrontDisabledSubStreamRearWindowAndPal) {
  CameraModelIn off = cams(10, 2, true);
  off.front_enable = false;
  const CameraModelOut o = decide_camera_model(off);
  EXPECT_EQ(o.count, -1);
  EXPECT_FALSE(o.window);
  EXPECT_EQ(o.fps[0], -1);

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

  sub.rear_substream = false;
  EXPECT_EQ(decide_camera_model(sub).substream, 0);
}

TEST_F(SystemApp, ApplyCameraModelDrivesCaptureAndConfig) {
  // The board's description: front sensor 10, detection mode 2, rear 720p.
  g_rear_w = 1280;
  g_rear_h = 720;
  C().System.bPAL = 1;
  apply_camera_model();
  const std::vector<std::string> want = {"frame(/dev/video0,1920,1080,1920,1080)",
                                         "frame(/dev/video2,1920,1080,1920,1080)", "first_cam(1,0)"};
  EXPECT_EQ(g_log, want);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);
  EXPECT_EQ(+C().RecMan.bAVI, 1);
  EXPECT_EQ(+C().RecMan.bSubStream, 0);
  // front 1080p + rear: "any other" rates, then capped for PAL
  EXPECT_EQ(+C().Camera[0].Record.nFPS, 25);
  EXPECT_EQ(+C().Camera[1].ParkRecord.nFPS, 25);
  EXPECT_EQ(+C().Camera[1].Record.nResol, 1);
}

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

TEST_F(SystemApp, PresenceNodeUnreadableMeansOneCamera) {
  EXPECT_EQ(rear_camera_present(), 1);  // the board's default: plugged
  std::ofstream(board_.at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check")) << "0\n";
  EXPECT_EQ(rear_camera_present(), 0);
  std::remove(board_.at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check").c_str());
  EXPECT_EQ(rear_camera_present(), 0);
  set_camera_plan(1, 0);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 1);
  EXPECT_EQ(+C().Camera[0].Record.nFPS, 30);
  EXPECT_EQ(+C().Camera[1].Record.nFPS, 25);
  set_camera_plan(0, 0);
  EXPECT_EQ(+C().Camera[1].Record.nFPS, 0);
}

// ------------------------------------------------------------ system loop

using Log = std::vector<std::string>;

const Log kRecStop = {};  // driving mode: the record manager is told by messages only
const Log kCaptureStop = {"output(0)", "capture_stop_all", "encoder_stop", "pause(200)", "encoder_reset"};
const Log kCommonStart = {"encoder_start",    "pause(50)",        "capture_init(2)",  "pause(50)",
                          "capture_start(0)", "capture_start(1)", "capture_start(2)", "capture_start(3)",
                          "source(0)",        "mode(0)"};
const Log kRecStart = {"reset_mode", "event_reset"};

Log cat(std::initializer_list<Log> parts) {
  Log out;
  for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Sent kEvStop = {dashcam::MBOX_RECORD, dashcam::MSG_RECORD_EVENT_STOP, 0, 1};
const Sent kRecClose = {dashcam::MBOX_RECORD, dashcam::MSG_RECORD_CLOSE, 0, 0};
const Sent kRecReady = {dashcam::MBOX_RECORD, dashcam::MSG_RECORD_READY, 0, 0};

struct LoopCase {
  const char* name;
  int32_t code, value;
  std::function<void()> setup;
  Log calls;
  std::vector<Sent> sent;
  std::function<bool()> after;
};

TEST_F(SystemApp, LoopHandlersTable) {
  const Log full_restart = cat({{"apply_mode(1)", "pause(250)", "apply_mode(1)", "pause(250)"}, kCommonStart,
                                {"output(1)"}});
  const Log full_restart_parked = cat({{"apply_mode(0)", "pause(250)", "apply_mode(0)", "pause(250)"},
                                       kCommonStart, {"output(1)"}});
  const auto nothing = [] {};
  const auto running = [] { set_loop_running_state(true, true); };
  const auto is_busy = [] { g_switching = 1; };
  const auto parked = [] { g_mode = 0x20000000; set_loop_running_state(true, true); };
  const LoopCase cases[] = {
      {"power on logs", dashcam::MSG_POWER_ON, 0, nothing, {}, {}, nullptr},
      {"utc", dashcam::MSG_UI_SET_UTC, 42, nothing, {}, {}, [] { return C().Run.nUtc == 42; }},
      {"utc out of range", dashcam::MSG_UI_SET_UTC, 120, nothing, {}, {}, [] { return C().Run.nUtc == 0; }},
      {"rec stop", dashcam::MSG_UI_REC_STOP, 0, running, cat({{"switching(1)"}, kRecStop, kCaptureStop}),
       {kEvStop, kRecClose, {dashcam::MBOX_UI, dashcam::MSG_UI_REC_STOP_CFM, 0, 0}}, nullptr},
      {"restart full while running stops first", dashcam::MSG_UI_REC_RESTART, 1, running,
       cat({{"switching(1)"}, kCaptureStop, full_restart, {"pause(1000)"}, kRecStart}), {kEvStop, kRecClose, kRecReady},
       [] { return C().Camera[0].Record.nResol == GetCameraSupportResolution0(0); }},
      {"restart light when stopped", dashcam::MSG_UI_REC_RESTART, 0, nothing,
       cat({{"switching(1)", "make_param", "pause(250)"}, kCommonStart, {"output(1)", "pause(1000)"}, kRecStart}),
       {kRecReady}, nullptr},
      {"reset", dashcam::MSG_UI_REC_RESET, 0, running,
       cat({{"switching(1)"}, kCaptureStop, {"pause(1000)"}, full_restart, {"pause(1000)"}, kRecStart}),
       {kEvStop, kRecClose, kRecReady}, nullptr},
      {"reset while parked: motion off and on, parking encoder", dashcam::MSG_UI_REC_RESET, 0,
       [] { g_mode = 0x20000000; set_loop_running_state(true, true); C().Run.nAcc = 0; },
       cat({{"switching(1)", "motion_parking(0)"}, kCaptureStop, {"pause(1000)"}, full_restart_parked, {"pause(1000)"},
            {"reset_mode", "motion_parking(1)", "event_reset"}}),
       {kEvStop, kRecClose, kRecReady}, nullptr},
      {"motion sensitivity", dashcam::MSG_UI_MOTION_SENSITIVITY, 1, nothing, {"motion_sens(1)"}, {}, nullptr},
      {"g-sensor changed", dashcam::MSG_UI_GSENSOR_SENSORTIVITY, 5, nothing, {"gravity(5)"}, {}, nullptr},
      {"g-sensor unchanged", dashcam::MSG_UI_GSENSOR_SENSORTIVITY, 3, nothing, {}, {}, nullptr},
      {"g-sensor out of range", dashcam::MSG_UI_GSENSOR_SENSORTIVITY, 6, nothing, {}, {}, nullptr},
      {"park g-sensor changed", dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY, 4, nothing, {"park_gravity(4)"}, {}, nullptr},
      {"park g-sensor out of range", dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY, 5, nothing, {}, {}, nullptr},
      {"park rec", dashcam::MSG_UI_SET_PARK_REC, 1, nothing, {}, {}, [] { return C().Run.nParkRec == 1; }},
      {"park quality 2 gives 0", dashcam::MSG_UI_SET_PARK_QUALITY, 2, nothing, {}, {},
       [] { return C().Camera[0].ParkRecord.nQuality == 0 && C().Camera[1].ParkRecord.nQuality == 0; }},
      {"zoom on", dashcam::MSG_UI_SET_ZOOM, 1, nothing, {"window"}, {}, nullptr},
      {"zoom off", dashcam::MSG_UI_SET_ZOOM, 3, nothing, {"clear_window"}, {}, nullptr},
      {"layout 1 stores 2 and applies", dashcam::MSG_UI_SET_LIVE_LAYOUT, 1, nothing, {"layout(0,2)"}, {},
       [] { return C().nLiveLayout == 2; }},
      {"layout 7 re-applies the stored one", dashcam::MSG_UI_SET_LIVE_LAYOUT, 7, [] { C().nLiveLayout = 1; },
       {"layout(0,1)"}, {}, [] { return C().nLiveLayout == 1; }},
      {"display output", dashcam::MSG_UI_SET_DISPLAY_OUTPUT, 1, nothing, {"output(1)"}, {}, nullptr},
      {"blend", dashcam::MSG_UI_SET_BLEND, 1, nothing, {"blend_level(160)", "blend(1)"}, {}, nullptr},
      {"short key", dashcam::MSG_UI_SHORT_KEY, 0, nothing, {}, {{dashcam::MBOX_EVENT, dashcam::MSG_EVENT_KEY, 0, 0}},
       nullptr},
      {"short key dropped while busy", dashcam::MSG_UI_SHORT_KEY, 0, is_busy, {}, {}, nullptr},
      {"front motion", dashcam::MSG_UI_FCAM_MOTION, 0, nothing, {"fcam_motion"}, {}, nullptr},
      {"front motion dropped while busy", dashcam::MSG_UI_FCAM_MOTION, 0, is_busy, {}, {}, nullptr},
      {"gps reopen", dashcam::MSG_UI_GPS_REOPEN, 0, nothing, {"gps_reopen"}, {}, nullptr},
      {"colour key 5", dashcam::MSG_UI_SET_COLORKEY, 5, nothing, {"colorkey(255,0,255)"}, {}, nullptr},
      {"colour key 0", dashcam::MSG_UI_SET_COLORKEY, 0, nothing, {"colorkey(75,81,97)"}, {}, nullptr},
      {"to parking", dashcam::MSG_UI_SWITCH_RECMODE, 0, nothing, {"switching(1)", "event_mode(0x10000000,1)"}, {},
       [] { return C().Run.nAcc == 0; }},
      {"to driving", dashcam::MSG_UI_SWITCH_RECMODE, 1, [] { C().Run.nAcc = 0; },
       {"switching(1)", "event_mode(0x20000000,1)"}, {}, [] { return C().Run.nAcc == 1; }},
      {"rear restart, first half", dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE, 0, parked,
       cat({{"switching(1)", "motion_parking(0)"}, kCaptureStop}),
       {kEvStop, kRecClose, {dashcam::MBOX_UI, dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, 0, 0}},
       [] { return C().Run.nAcc == 1; }},
      {"rear restart, second half", dashcam::MSG_UI_SWITCH_RECMODE_RRESTART, 0, nothing,
       cat({{"apply_mode(1)", "pause(1000)"}, kCommonStart, {"pause(1000)"}, kRecStart}), {kRecReady}, nullptr},
      {"rear restart while recording stops first", dashcam::MSG_UI_SWITCH_RECMODE_RRESTART, 0, running,
       cat({kCaptureStop, {"apply_mode(1)", "pause(1000)"}, kCommonStart, {"pause(1000)"}, kRecStart}),
       {kEvStop, kRecClose, kRecReady}, nullptr},
      {"park restart on the front camera", dashcam::MSG_UI_SWITCH_RECMODE_PARK_RESTART, 0, running,
       cat({{"switching(1)"}, kCaptureStop, {"apply_mode(0)", "pause(1000)", "encoder_start", "pause(50)",
                                             "capture_init(1)", "pause(50)", "capture_start(0)",
                                             "capture_start(2)", "source(0)", "mode(0)",
                                             "pause(1000)"},
            kRecStart}),
       {kEvStop, kRecClose, kRecReady}, [] { return C().Run.nAcc == 0 && MAX_CAMERA_CHANNEL == 1; }},
      {"park echo clears busy", dashcam::MSG_UI_SWITCH_PARK_CFM, 0, is_busy, {"switching(0)"}, {}, nullptr},
      {"drive echo clears busy", dashcam::MSG_UI_SWITCH_NOR_CFM, 0, is_busy, {"switching(0)"}, {}, nullptr},
      {"player ready logs", dashcam::MSG_UI_PLAYER_READY, 0, nothing, {}, {}, nullptr},
      {"player switch", dashcam::MSG_UI_PLAYER_SWITCH, 0, nothing, {"play_next"}, {}, nullptr},
      {"player quit", dashcam::MSG_UI_PLAYER_QUIT, 0, nothing, {"play_stop"}, {}, nullptr},
      {"pause while playing", dashcam::MSG_UI_PLAYER_PAUSE, 0, [] { g_play_state = 1; }, {"play_set(2)"}, {}, nullptr},
      {"resume while paused", dashcam::MSG_UI_PLAYER_PAUSE, 0, [] { g_play_state = 2; }, {"play_set(1)"}, {}, nullptr},
      {"position", dashcam::MSG_UI_PLAYER_POS, 0, [] { g_position = 42; }, {},
       {{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_POS, 42, 0}}, nullptr},
      {"position when nothing plays is 0", dashcam::MSG_UI_PLAYER_POS, 0, [] { g_position = -1; }, {},
       {{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_POS, 0, 0}}, nullptr},
      {"seek", dashcam::MSG_UI_PLAYER_SEEK, 30, nothing, {"seek(30)"}, {}, nullptr},
      {"capture of a paused frame", dashcam::MSG_UI_PLAYER_CAPTURE, 1, [] { g_play_state = 2; },
       {"pause(250)", "snapshot(0,1)"}, {}, nullptr},
      {"live capture", dashcam::MSG_UI_LIVE_CAPTURE, 0, nothing, {"snapshot(1,0)"}, {}, nullptr},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(GetSystemConfig(), 0, sizeof(SystemConfig));
    SetSystemConfigDefaults(GetSystemConfig(), 0, 0);
    C().Run.nAcc = 1;
    MAX_CAMERA_CHANNEL = 2;
    g_switching = 0;
    g_mode = 0x10000000;
    g_play_state = 0;
    g_position = 0;
    set_loop_running_state(false, false);
    c.setup();
    g_log.clear();
    take_all();
    ControlMessage m{};
    m.mailbox = dashcam::MBOX_SYSTEM;
    m.code = c.code;
    m.value = c.value;
    system_handle_message(m);
    EXPECT_EQ(g_log, c.calls);
    EXPECT_EQ(take_all(), c.sent);
    if (c.after) {
      EXPECT_TRUE(c.after());
    }
  }
}

TEST_F(SystemApp, CaptureWithoutPauseConfirmsFailureAndCopiesNothing) {
  g_play_state = 1;  // never pauses
  put(dashcam::MSG_UI_PLAYER_CAPTURE, 1);
  ControlMessage m{};
  ASSERT_EQ(recv_control_message(&m, dashcam::MBOX_SYSTEM, true), 76);
  g_log.clear();
  system_handle_message(m);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "pause(10)"), 100);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "snapshot(0,1)"), 0);
  const std::vector<Sent> want = {{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_CAPTURE_CFM, -1, 0}};
  EXPECT_EQ(take_all(), want);
}

TEST_F(SystemApp, MissingModuleIsSaidOnceNotPerPoll) {
  SystemOps none;  // nothing built: the capture wait polls a missing playback
  none.pause_ms = [](uint32_t) {};
  replace_system_ops(none);
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_SYSTEM;
  m.code = dashcam::MSG_UI_PLAYER_CAPTURE;
  testing::internal::CaptureStdout();
  system_handle_message(m);
  system_handle_message(m);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t said = 0;
  for (size_t p = out.find("playback_get_state: module not built"); p != std::string::npos;
       p = out.find("playback_get_state: module not built", p + 1))
    ++said;
  EXPECT_LE(said, 1u) << out;
  // Still answered, with the failure value.
  const std::vector<Sent> want = {{dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_CAPTURE_CFM, -1, 0},
                                  {dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_CAPTURE_CFM, -1, 0}};
  EXPECT_EQ(take_all(), want);
}

TEST_F(SystemApp, RecordingStopGivesUpOnAStuckRecordManager) {
  g_record_status = 0x3;
  const uint64_t t0 = dashcam::mono_ms();
  EXPECT_FALSE(recording_stop(200));
  const uint64_t took = dashcam::mono_ms() - t0;
  EXPECT_GE(took, 200u);
  EXPECT_LT(took, 2000u);
  g_record_status = 0;
  EXPECT_TRUE(recording_stop(200));
}

TEST_F(SystemApp, PlayerStartTakesOnlyRecordingsOnTheCard) {
  for (const char* f : {"Driving", "Event", "Parking", "Keeping", "Images"})
    std::filesystem::create_directories(board_.at(std::string("/mnt/SD0/") + f));
  std::ofstream(board_.at("/mnt/SD0/Driving/20250101-120000_NOR_D2.avi")) << "x";
  std::ofstream(board_.at("/mnt/SD0/Keeping/20250101-120000_EVT_P1.avi")) << "x";
  std::filesystem::create_directories(board_.at("/mnt/SD0/Event/20250101-120000_EVT_D2.avi"));
  std::filesystem::create_symlink(board_.at("/mnt/SD0/Driving/20250101-120000_NOR_D2.avi"),
                                  board_.at("/mnt/SD0/Parking/20250101-120000_MOT_P1.avi"));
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
    g_log.clear();
    ControlMessage m{};
    m.mailbox = dashcam::MBOX_SYSTEM;
    m.code = dashcam::MSG_UI_PLAYER_START;
    std::snprintf(m.text, sizeof m.text, "%s", r.path);
    system_handle_message(m);
    if (r.ok)
      EXPECT_EQ(g_log, Log{std::string("play_start(") + r.path + ")"});
    else
      EXPECT_TRUE(g_log.empty());
  }
  // A text without its terminator is cut at 63 characters, never read past.
  ControlMessage m{};
  m.code = dashcam::MSG_UI_PLAYER_START;
  std::memset(m.text, 'A', sizeof m.text);
  g_log.clear();
  system_handle_message(m);
  EXPECT_TRUE(g_log.empty());
}

// ------------------------------------------------------------ shared memory

TEST_F(SystemApp, GetShmAttachesOnlyWhatCockpitCreated) {
  EXPECT_EQ(get_shm(dashcam::SHM_OVERLAY_KEY, dashcam::SHM_OVERLAY_SIZE), nullptr);
  EXPECT_LT(shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), 0, 0), 0) << "get_shm must never create";
  int id = shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), dashcam::SHM_OVERLAY_SIZE, IPC_CREAT | board::kIpcMode);
  ASSERT_GE(id, 0);
  char* cockpit = static_cast<char*>(shmat(id, nullptr, 0));
  std::strcpy(cockpit + 4, "12.3V");
  char* mine = static_cast<char*>(get_shm(dashcam::SHM_OVERLAY_KEY, dashcam::SHM_OVERLAY_SIZE));
  ASSERT_NE(mine, nullptr);
  EXPECT_STREQ(mine + 4, "12.3V");
  release_shm(mine);
  shmdt(cockpit);
}

// ------------------------------------------------------------ power-off

TEST_F(SystemApp, PowerOffClosesRecordingsBeforeTheEncoderAndReports) {
  EXPECT_EXIT(
      {
        g_log.clear();
        // The encoder stop is logged to stderr by the double so the parent
        // sees the order.
        SystemOps o = recording_ops();
        o.encoder_stop_all = [] {
          std::fprintf(stderr, "encoder stopped after %d messages\n", int(take_all().size()));
          return 1;
        };
        replace_system_ops(o);
        SystemPowerOff(2);
      },
      ::testing::ExitedWithCode(0), "encoder stopped after 3 messages");
}

// Ops whose encoder stop prints the messages the close sent so far (the
// exit then drains whatever is left in the engine's own mailboxes, so only
// cockpit's report can be seen after it).
void print_sends_at_encoder_stop() {
  SystemOps o = recording_ops();
  o.encoder_stop_all = [] {
    std::string line = "sent before the encoder stop:";
    for (const Sent& m : take_all()) line += " " + std::to_string(m.mailbox) + "/" + std::to_string(m.code);
    std::fprintf(stderr, "%s.\n", line.c_str());
    return 1;
  };
  replace_system_ops(o);
}

TEST_F(SystemApp, PowerOffEndsWithinTheBoundWhenTheRecordManagerNeverAnswers) {
  g_record_status = 0x11;
  const uint64_t t0 = dashcam::mono_ms();
  EXPECT_EXIT(
      {
        print_sends_at_encoder_stop();
        SystemPowerOff(2);
      },
      ::testing::ExitedWithCode(0), "sent before the encoder stop: 1900/1904 600/605 100/104\\.");
  const uint64_t took = dashcam::mono_ms() - t0;
  EXPECT_GE(took, 5500u) << "the wait for the recordings must be taken";
  EXPECT_LT(took, 7000u);
  const std::vector<Sent> want = {{dashcam::MBOX_UI, dashcam::MSG_UI_CLOSED_FENWIX, 0, 0}};
  EXPECT_EQ(take_all(), want);
}

TEST_F(SystemApp, InstantPowerOffSendsNoReport) {
  EXPECT_EXIT(
      {
        print_sends_at_encoder_stop();
        SystemPowerOffInstantly(2);
      },
      ::testing::ExitedWithCode(0), "sent before the encoder stop: 600/605 100/104\\.");
  EXPECT_EQ(take_all(), std::vector<Sent>{}) << "no report, and nothing left for the engine's mailboxes";
}

// A real fault whose close then hangs: the process must still end.
TEST(SignalPath, FaultWithAHangingCloseEndsWithinTheLimit) {
  const uint64_t t0 = dashcam::mono_ms();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    install_signal_handler([] {
      for (;;) pause();
    });
    // A real fault that no sanitizer catches first: a store to a page with
    // no access.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;  // SIGSEGV
    _exit(3);
  }
  int status = 0;
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && dashcam::mono_ms() - t0 < 20000) usleep(10000);
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the faulted process hung";
  }
  const uint64_t took = dashcam::mono_ms() - t0;
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, kCloseHardLimitMs);
  EXPECT_LT(took, kCloseHardLimitMs + 2000);
}

}  // namespace
}  // namespace fenwix
