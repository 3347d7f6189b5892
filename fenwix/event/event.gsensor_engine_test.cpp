// An impact from boardsim, end to end through the real fenwix on the board:
// the G-sensor thread, the event manager, the record manager, the encoder's
// data queue and the event writer. Judged by cockpit's reports and by the
// event file itself (ffprobe, and the frame headers' own G-sensor stamps).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/clock.h"
#include "board/testing.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "encoder/fsh.h"
#include "record/record.avilib.h"
#include "testing/media.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "testing/engine.h"

namespace fenwix {
namespace {

using namespace enginetest;

// cockpit's start-up for the board's own cameras: the key on and the
// configuration complete; the mode reports are not echoed.
void key_on(Cockpit& ui) {
  ui.set_echo(false);
  ui.send(dashcam::MSG_UI_SET_ACC, 1);
  ui.send(dashcam::MSG_UI_CFG_COMPLETE, 0);
}

TEST(GsensorEngine, BoardsimImpactGivesAnEventFileReachingBackFiveSeconds) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // config.dat with a 3 s post-event time, for the board's own description.
  ASSERT_TRUE(write_config(b, [](SystemConfig& rec) { rec.Sensor.nPostEventRecTime = 3; }));
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  key_on(ui);

  const pid_t pid = start_fenwix(b);
  ASSERT_GT(pid, 0);
  bool ok = ui.wait(dashcam::MSG_UI_REC_READY, 20000);
  if (ok) {
    // The G-sensor's warm-up and over five seconds of footage: counted in
    // frames (at most 30 a second), since a loaded machine's encoder can
    // take seconds to its first one.
    ok = !wait_for_footage(b, "Driving", 180, 60000).empty();
    EXPECT_TRUE(ok) << "no footage before the impact";
    ok = ok && run_boardsim({"gsensor", b.root(), "impact", "2"}) == 0;
    EXPECT_TRUE(ok);
  }
  const int64_t impact_ms = wall_ms();
  const bool evt = ok && ui.wait(dashcam::MSG_UI_REC_EVT, 5000);
  const bool evt_end = evt && ui.wait(dashcam::MSG_UI_REC_EVT_END, 20000);
  ui.send(dashcam::MSG_POWER_OFF);
  auto st = wait_exit(pid, 8000);
  if (!st) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  const std::string tail = log_tail(b);
  ASSERT_TRUE(evt) << "no MSG_UI_REC_EVT\n" << tail;
  ASSERT_TRUE(evt_end) << "no MSG_UI_REC_EVT_END\n" << tail;
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << tail;

  const auto evts = event_files(b);
  ASSERT_EQ(evts.size(), 1u) << tail;
  std::vector<FrontHeader> hs;
  ASSERT_EQ(plays_from_a_key_frame(b.at("/mnt/SD0/Event/" + evts[0]), &hs), "");
  // The impact as the frame headers saw it: the first stamped jolt.
  const int64_t stamped = first_jolt_ms(hs);
  const int64_t at = stamped != 0 ? stamped : impact_ms;
  const int64_t margin = at - hs.front().ms;
  std::printf("pre-event margin %lld ms (%s)\n", static_cast<long long>(margin),
              stamped != 0 ? "stamped in the frame headers" : "board clock at the impact");
  EXPECT_GE(margin, 5000);
  // At most one group of pictures more, plus the detector's onset allowance
  // and a frame of jitter.
  EXPECT_LE(margin, 5000 + gop_ms(hs) + 150 + 50) << "group of pictures " << gop_ms(hs) << " ms";
  EXPECT_GE(hs.back().ms, at + 2000) << "the file runs on to the event's end";
}

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

TEST(GsensorEngine, PowerOffDuringAnEventClosesEveryFileWithItsIndexInTime) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  key_on(ui);
  const pid_t pid = start_fenwix(b);
  bool ok = ui.wait(dashcam::MSG_UI_REC_READY, 20000);
  if (ok) {
    // Footage and the G-sensor's warm-up before the impact.
    ok = !wait_for_footage(b, "Driving", 90, 60000).empty() &&
         run_boardsim({"gsensor", b.root(), "impact", "3"}) == 0 && ui.wait(dashcam::MSG_UI_REC_EVT, 5000);
  }
  sleep(1);  // the event (30 s by default) is being written
  const uint64_t t0 = dashcam::mono_ms();
  ui.send(dashcam::MSG_POWER_OFF);
  const bool closed = ok && ui.wait(dashcam::MSG_UI_CLOSED_FENWIX, 8000);
  const uint64_t took = dashcam::mono_ms() - t0;
  auto st = wait_exit(pid, 8000);
  if (!st) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ok) << "no event started";
  ASSERT_TRUE(closed);
  std::printf("power-off during an event: MSG_UI_CLOSED_FENWIX after %llu ms\n",
              static_cast<unsigned long long>(took));
  EXPECT_LT(took, 6000u);
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  int files = 0;
  for (const char* dir : {"/mnt/SD0/Event", "/mnt/SD0/Driving"}) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(b.at(dir), ec)) {
      if (e.path().extension() != ".avi") continue;
      ++files;
      AviFile* a = AVI_scan_host_file(e.path().c_str(), 0, 0);  // the file's own idx1
      ASSERT_NE(a, nullptr) << e.path();
      EXPECT_GT(a->index_count, 0) << e.path() << ": closed with its index";
      AVI_close_file(a);
      const auto streams = testmedia::probe(e.path().string());
      ASSERT_FALSE(streams.empty()) << e.path();
      EXPECT_EQ(streams[0].codec, "h264") << e.path();
      EXPECT_GT(streams[0].packets, 0) << e.path();
    }
  }
  EXPECT_GE(files, 1);
}

}  // namespace
}  // namespace fenwix
