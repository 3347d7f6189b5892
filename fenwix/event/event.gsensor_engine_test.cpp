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

using dashcam::ControlMessage;

using namespace enginetest;

bool wait_report(int q, int32_t code, uint32_t ms, std::vector<int32_t>* seen) {
  const uint64_t end = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < end) {
    ControlMessage m{};
    if (dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 100) != dashcam::RecvResult::Ok) continue;
    seen->push_back(m.code);
    if (m.code == code) return true;
  }
  return false;
}

TEST(GsensorEngine, BoardsimImpactGivesAnEventFileReachingBackFiveSeconds) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // config.dat with a 3 s post-event time, for the board's own description.
  {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(b.at("/app").c_str()), 0);
    ASSERT_NE(DeviceConfigOpenPath(kDeviceConfigPath), nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    SystemConfig rec{};
    ASSERT_EQ(SetSystemConfigDefaults(&rec, 0, 0), 0);
    rec.Sensor.nPostEventRecTime = 3;
    ASSERT_EQ(SaveSystemConfig(&rec, "/mnt/SD0"), 0);
  }
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  auto send = [&](int32_t code, int32_t value) {
    ControlMessage m{};
    m.mailbox = dashcam::MBOX_SYSTEM;
    m.code = code;
    m.value = value;
    return dashcam::msgq_send(q, m);
  };
  send(dashcam::MSG_UI_SET_ACC, 1);
  send(dashcam::MSG_UI_CFG_COMPLETE, 0);

  const pid_t pid = start_fenwix(b);
  ASSERT_GT(pid, 0);
  std::vector<int32_t> seen;
  bool ok = wait_report(q, dashcam::MSG_UI_REC_READY, 20000, &seen);
  if (ok) {
    // The G-sensor's warm-up and over five seconds of footage: counted in
    // frames (at most 30 a second), since a loaded machine's encoder can
    // take seconds to its first one.
    ok = !wait_for_footage(b, "Driving", 180, 60000).empty();
    EXPECT_TRUE(ok) << "no footage before the impact";
    ok = ok && run_boardsim({"gsensor", b.root(), "impact", "2"}) == 0;
    EXPECT_TRUE(ok);
  }
  const timespec impact = board::wall_now();
  const int64_t impact_ms = int64_t(impact.tv_sec) * 1000 + impact.tv_nsec / 1000000;
  const bool evt = ok && wait_report(q, dashcam::MSG_UI_REC_EVT, 5000, &seen);
  const bool evt_end = evt && wait_report(q, dashcam::MSG_UI_REC_EVT_END, 20000, &seen);
  ControlMessage off{};
  off.mailbox = dashcam::MBOX_SYSTEM;
  off.code = dashcam::MSG_POWER_OFF;
  dashcam::msgq_send(q, off);
  auto st = wait_exit(pid, 8000);
  if (!st) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::string log;
  {
    FILE* f = std::fopen(b.at("/board/fenwix.log").c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    if (f) std::fclose(f);
  }
  const std::string tail = log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  ASSERT_TRUE(evt) << "no MSG_UI_REC_EVT\n" << tail;
  ASSERT_TRUE(evt_end) << "no MSG_UI_REC_EVT_END\n" << tail;
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << tail;

  std::vector<std::string> evts;
  for (auto& e : std::filesystem::directory_iterator(b.at("/mnt/SD0/Event")))
    if (e.path().string().find("EVT") != std::string::npos) evts.push_back(e.path().string());
  ASSERT_EQ(evts.size(), 1u) << tail;
  const auto streams = testmedia::probe(evts[0]);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[0].codec, "h264");
  const auto hs = front_headers(evts[0]);
  ASSERT_FALSE(hs.empty());
  EXPECT_TRUE(hs.front().key) << "the event file opens with a front key frame";
  // The impact as the frame headers saw it: the first stamped jolt.
  int64_t stamped = 0;
  for (const auto& h : hs)
    if (std::fabs(h.gx) > 100 || std::fabs(h.gy) > 100 || std::fabs(h.gz) > 100) {
      stamped = h.ms;
      break;
    }
  const int64_t at = stamped != 0 ? stamped : impact_ms;
  const int64_t margin = at - hs.front().ms;
  std::printf("pre-event margin %lld ms (%s)\n", static_cast<long long>(margin),
              stamped != 0 ? "stamped in the frame headers" : "board clock at the impact");
  EXPECT_GE(margin, 5000);
  // At most one group of pictures more (as the file's own key frames space
  // them), plus the detector's onset allowance and a frame of jitter.
  int64_t gop = 1000;
  for (size_t i = 1; i < hs.size(); ++i)
    if (hs[i].key) {
      gop = hs[i].ms - hs.front().ms;
      break;
    }
  EXPECT_LE(margin, 5000 + gop + 150 + 50) << "group of pictures " << gop << " ms";
  EXPECT_GE(hs.back().ms, at + 2000) << "the file runs on to the event's end";
}

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

TEST(GsensorEngine, PowerOffDuringAnEventClosesEveryFileWithItsIndexInTime) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  auto send = [&](int32_t code, int32_t value) {
    ControlMessage m{};
    m.mailbox = dashcam::MBOX_SYSTEM;
    m.code = code;
    m.value = value;
    return dashcam::msgq_send(q, m);
  };
  send(dashcam::MSG_UI_SET_ACC, 1);
  send(dashcam::MSG_UI_CFG_COMPLETE, 0);
  const pid_t pid = start_fenwix(b);
  std::vector<int32_t> seen;
  bool ok = wait_report(q, dashcam::MSG_UI_REC_READY, 20000, &seen);
  if (ok) {
    sleep(3);
    ok = run_boardsim({"gsensor", b.root(), "impact", "3"}) == 0 &&
         wait_report(q, dashcam::MSG_UI_REC_EVT, 5000, &seen);
  }
  sleep(1);  // the event (30 s by default) is being written
  const uint64_t t0 = dashcam::mono_ms();
  send(dashcam::MSG_POWER_OFF, 0);
  const bool closed = ok && wait_report(q, dashcam::MSG_UI_CLOSED_FENWIX, 8000, &seen);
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
