// The front-camera and defect-pixel tests against the board's image
// processor, by injected touches; a stand-in recorder (a script) is enough
// here: the live picture is judged by the device test.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "AppState.h"
#include "DeviceNodes.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"
#include "common/tick.h"
#include "devices/isp_board.h"
#include "gui/testing.h"
#include "product/ProductCtrl.h"
#include "product/SerialCtrl.h"
#include "testing/testing.h"

namespace {

using cockpit::testing::BoardTest;
using cockpit::testing::readHostFile;
using cockpit::testing::tapWidget;

class FcamTest : public BoardTest {
 protected:
  // Taps a widget and returns what the controllers logged meanwhile.
  static std::string tapLogged(MMSWidget* w) {
    ::testing::internal::CaptureStderr();
    tapWidget(w);
    return ::testing::internal::GetCapturedStderr();
  }
  // The messages sent to fenwix's system mailbox since the last call.
  static std::vector<std::pair<int32_t, int32_t>> sent() {
    std::vector<std::pair<int32_t, int32_t>> out;
    dashcam::ControlMessage m;
    while (appContext.systemMsgQ->recvQ(&m, dashcam::MBOX_SYSTEM, true) > 0) out.emplace_back(m.code, m.value);
    return out;
  }
  // Register writes since the last call.
  std::vector<std::string> writes() {
    const std::vector<std::string> all = devices::isp_writes();
    std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seenWrites_, all.size())), all.end());
    seenWrites_ = all.size();
    return out;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  size_t seenWrites_ = 0;
};

using Sent = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(FcamTest, FocusReadBackThresholdScanAndLightLeak) {
  startGui();
  ProductCtrl* p = new ProductCtrl();
  p->setFcamTimings({50, 600});
  p->showMainMenuWindow(true);
  ASSERT_TRUE(gui::testing::wait_idle());
  MMSWindow* menu = p->testWindow(ProductCtrl::kMenu);
  MMSWindow* fcam = p->testWindow(ProductCtrl::kFcam);
  MMSWindow* fdpc = p->fdpcWindow();
  ASSERT_NE(fcam, nullptr);
  ASSERT_NE(fdpc, nullptr);
  EXPECT_EQ(fcam->findWidget("button_write_str")->getText(), "[SDDR] 0x1000") << "the register as the processor starts";
  tapWidget(menu->findWidget("button_fcam"));
  EXPECT_TRUE(fcam->isShown());
  EXPECT_FALSE(menu->isShown());
  EXPECT_EQ(appContext.recorderPid.load(), 0) << "entering the screen starts no recorder";

  // Eight presses show 0x31..0x38, the ninth 0x30.
  MMSWidget* focus = fcam->findWidget("button_focus");
  MMSWidget* focusStr = fcam->findWidget("button_focus_str");
  for (int i = 1; i <= 9; ++i) {
    tapWidget(focus);
    char want[8];
    std::snprintf(want, sizeof want, "0x%X", i == 9 ? 0x30 : 0x30 + i);
    EXPECT_EQ(focusStr->getText(), want) << "press " << i;
  }
  tapWidget(focus);
  ASSERT_EQ(p->focusValue(), 0x31);

  // A processor that reads back what was written: one write, no SET line.
  writes();
  MMSWidget* write = fcam->findWidget("button_write");
  std::string log = tapLogged(write);
  EXPECT_EQ(writes(), std::vector<std::string>{"E028 31"});
  EXPECT_EQ(count(log, "SET : "), 0u) << log;
  EXPECT_EQ(count(log, "End"), 1u) << log;
  EXPECT_EQ(fcam->findWidget("button_write_str")->getText(), "[SDDR] 0x31");
  // A stuck read-back: five writes, five SET lines, the last value read shown.
  tapWidget(focus);
  ASSERT_EQ(devices::isp_set_sddr_stuck(true), 0);
  log = tapLogged(write);
  EXPECT_EQ(writes(), std::vector<std::string>(5, "E028 32"));
  EXPECT_EQ(count(log, "SET : 0x32 GET : 0x31"), 5u) << log;
  EXPECT_EQ(fcam->findWidget("button_write_str")->getText(), "[SDDR] 0x31");
  ASSERT_EQ(devices::isp_set_sddr_stuck(false), 0);

  // No recorder can start (no ./bin/fenwix here): logged, nothing sent,
  // and the light-leak button then does nothing.
  sent();
  log = tapLogged(fcam->findWidget("button_dpc"));
  EXPECT_NE(log.find("cannot start ./bin/fenwix"), std::string::npos) << log;
  EXPECT_EQ(appContext.recorderPid.load(), 0);
  EXPECT_EQ(sent(), Sent{});
  EXPECT_TRUE(fdpc->isShown()) << "the defect-pixel screen shows all the same";
  const std::string ledBefore = readHostFile(at(nodes::kFrontLed));
  tapWidget(fdpc->findWidget("button_light_leak"));
  EXPECT_FALSE(p->videoWindow()->isShown());
  EXPECT_EQ(p->videoShown(), 0);
  EXPECT_EQ(readHostFile(at(nodes::kFrontLed)), ledBefore);
  tapWidget(fdpc->findWidget("button_back"));
  EXPECT_FALSE(fdpc->isShown());
  EXPECT_TRUE(fcam->isShown());

  // With a recorder (a script standing in for fenwix).
  const std::string app = at("/fakeapp");
  ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((app + "/bin").c_str(), 0755), 0);
  ASSERT_TRUE(cockpit::testing::writeHostFile(app + "/bin/fenwix", "#!/bin/sh\nexec /bin/sleep 60\n"));
  ASSERT_EQ(::chmod((app + "/bin/fenwix").c_str(), 0755), 0);
  ASSERT_EQ(::chdir(app.c_str()), 0);
  tapWidget(fcam->findWidget("button_dpc"));
  const pid_t recorder = appContext.recorderPid;
  EXPECT_GT(recorder, 0);
  EXPECT_EQ(sent(), (Sent{{dashcam::MSG_UI_SET_FACTORY, 1}, {dashcam::MSG_UI_CFG_COMPLETE, 0}}));
  tapWidget(fdpc->findWidget("button_back"));
  log = tapLogged(fcam->findWidget("button_dpc"));
  EXPECT_EQ(appContext.recorderPid.load(), recorder) << "a second press starts no second recorder";
  EXPECT_EQ(sent(), Sent{});
  EXPECT_NE(log.find("Running DPC"), std::string::npos) << log;

  // The threshold stays within 4..20.
  MMSWidget* value = fdpc->findWidget("dpc_value_label");
  EXPECT_EQ(value->getText(), "12");
  struct Step {
    const char* button;
    int times;
    const char* want;
  } steps[] = {{"button_down", 9, "4"}, {"button_up", 17, "20"}, {"button_down", 8, "12"}};
  for (const Step& s : steps) {
    for (int i = 0; i < s.times; ++i) tapWidget(fdpc->findWidget(s.button));
    EXPECT_EQ(value->getText(), s.want) << s.button << " x" << s.times;
  }

  // Blending on once for two presses of "ready"; a scan at 12 writes its
  // registers in order, shows the planted count and switches blending off.
  tapWidget(fdpc->findWidget("button_ready"));
  tapWidget(fdpc->findWidget("button_ready"));
  EXPECT_EQ(sent(), (Sent{{dashcam::MSG_UI_SET_BLEND, 1}}));
  writes();
  MMSWidget* start = fdpc->findWidget("button_start");
  MMSWidget* result = fdpc->findWidget("dpc_result");
  log = tapLogged(start);
  EXPECT_EQ(writes(), (std::vector<std::string>{"E001 C", "E004 4", "E002 0", "E002 1"}));
  EXPECT_EQ(result->getText(), std::to_string(devices::defects_above(12)));
  EXPECT_EQ(result->getText(), "23");
  EXPECT_NE(log.find("Done ....."), std::string::npos) << log;
  EXPECT_FALSE(p->videoWindow()->isShown());
  EXPECT_EQ(sent(), (Sent{{dashcam::MSG_UI_SET_BLEND, 0}}));
  // At the lowest threshold the scan finds 0x1F: 31 shown. Without "ready"
  // the blending is already off and nothing is sent.
  for (int i = 0; i < 8; ++i) tapWidget(fdpc->findWidget("button_down"));
  tapWidget(start);
  EXPECT_EQ(result->getText(), "31");
  EXPECT_EQ(sent(), Sent{});

  // A scan that never ends: the error after the time limit, polled with
  // pauses (little CPU), the video hidden and blending off.
  ASSERT_EQ(devices::isp_set_scan_ms(-1), 0);
  tapWidget(fdpc->findWidget("button_ready"));
  sent();
  const clock_t c0 = std::clock();
  const uint64_t t0 = dashcam::mono_ms();
  log = tapLogged(start);
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  EXPECT_GE(dashcam::mono_ms() - t0, 600u);
  EXPECT_LT(dashcam::mono_ms() - t0, 3000u);
  EXPECT_EQ(result->getText(), "SCAN ERROR");
  EXPECT_NE(log.find("defect-pixel scan not done after 600 ms"), std::string::npos) << log;
  EXPECT_LE(count(log, "Processing ....."), 2u) << "not a line per poll";
  EXPECT_LT(cpu, 0.3) << "the poll spins";
  EXPECT_FALSE(p->videoWindow()->isShown());
  EXPECT_EQ(sent(), (Sent{{dashcam::MSG_UI_SET_BLEND, 0}}));
  ASSERT_EQ(devices::isp_set_scan_ms(devices::kIspDefaultScanMs), 0);

  // Light leak: LED mode 4 and the video window on top until a release.
  tapWidget(fdpc->findWidget("button_light_leak"));
  EXPECT_EQ(readHostFile(at(nodes::kFrontLed)), "4\n");
  EXPECT_TRUE(p->videoWindow()->isShown());
  EXPECT_EQ(p->videoShown(), 1);
  gui::testing::tap(240, 136);
  ASSERT_TRUE(gui::testing::wait_idle(8000));
  EXPECT_EQ(readHostFile(at(nodes::kFrontLed)), "0\n");
  EXPECT_FALSE(p->videoWindow()->isShown());
  EXPECT_EQ(p->videoShown(), 0);
  EXPECT_TRUE(fdpc->isShown()) << "the release only closed the video";

  // Back twice: the recorder is told to stop and collected when it ends.
  tapWidget(fdpc->findWidget("button_back"));
  tapWidget(fcam->findWidget("button_back"));
  EXPECT_TRUE(menu->isShown());
  EXPECT_EQ(appContext.recorderPid.load(), 0);
  EXPECT_EQ(sent(), (Sent{{dashcam::MSG_POWER_OFF, 0}}));
  ::kill(recorder, SIGTERM);  // the script does not read the mailbox
  const uint64_t until = dashcam::mono_ms() + 3000;
  while (::kill(recorder, 0) == 0 && dashcam::mono_ms() < until) usleep(5000);
  EXPECT_NE(::kill(recorder, 0), 0) << "no zombie left behind";
  EXPECT_EQ(errno, ESRCH);
  // The microcontroller link retries its port while no peer answers: ended
  // here, before the board it opens on goes away with the test.
  p->serialCtrl()->quit();
  ASSERT_EQ(::chdir(DASHCAM_SOURCE_DIR), 0);
}

}  // namespace
