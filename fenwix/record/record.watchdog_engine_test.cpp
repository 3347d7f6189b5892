// A continuous writer stuck on a card that stops answering, under the real
// fenwix: the watchdog reports the writer's section, and once the card
// answers again recording goes on and every file before it is whole.
#include <gtest/gtest.h>

#include "board/clock.h"
#include "testing/engine.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;

TEST(WatchdogEngine, WriterStalledOnTheCardIsReportedAndRecovers) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Cockpit ui;
  FenwixRun run(b, ui);
  use_one_small_camera(b);
  std::string why;
  ASSERT_TRUE(run.start(1, 1, &why)) << why;
  sleep(3);  // a few seconds of the first file
  ASSERT_EQ(run_boardsim({"card", b.root(), "stall", "on"}), 0);
  const uint64_t stalled = dashcam::mono_ms();
  const std::string report = "WATCHDOG : CRITICAL_SECTION_RECORD_NORMAL";
  bool reported = false;
  while (!reported && dashcam::mono_ms() - stalled < 20000) {
    usleep(200 * 1000);
    reported = read_text(b.at("/board/fenwix.log")).find(report) != std::string::npos;
  }
  const uint64_t after = dashcam::mono_ms() - stalled;
  ASSERT_EQ(run_boardsim({"card", b.root(), "stall", "off"}), 0);
  const int64_t resumed = wall_ms();
  EXPECT_TRUE(reported) << log_tail(b);
  std::printf("watchdog report %llu ms after the card stalled\n", static_cast<unsigned long long>(after));
  EXPECT_GE(after, 8000u) << "the writer's limit is 18 checks of 500 ms";
  sleep(4);
  EXPECT_TRUE(run.power_off()) << log_tail(b);
  const auto drv = recordings(b, "Driving");
  ASSERT_FALSE(drv.empty());
  int64_t last_frame = 0;
  for (const auto& n : drv) {
    SCOPED_TRACE(n);
    EXPECT_NE(n.find("_NOR_"), std::string::npos) << "closed";
    const std::string path = b.at("/mnt/SD0/Driving/" + n);
    const auto st = testmedia::probe(path);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st[0].codec, "h264");
    EXPECT_EQ(testmedia::decode_errors(path), "");
    const auto hs = front_headers(path);
    if (!hs.empty()) last_frame = std::max(last_frame, hs.back().ms);
  }
  EXPECT_GT(last_frame, resumed + 1000) << "recording went on after the card answered again";
}

}  // namespace
}  // namespace fenwix
