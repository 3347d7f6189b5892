// The motion module without the engine: the multiplexer records it sends
// and the rules for a pending front-camera report.
#include "event/event.motion.h"

#include <cstring>

#include <gtest/gtest.h>

#include "board/testing.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace fenwix {
namespace {

// Checks the multiplexer records byte by byte and the life of a pending front-camera report,
// without starting the detector thread. This helper reads back a little-endian word of a 76-byte
// entry; the top byte is widened to unsigned first, so the shift cannot reach a sign bit.
uint32_t at(const uint8_t* rec, int entry, int off) {
  const uint8_t* p = rec + 76 * entry + off;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

TEST(Motion, ConfigurationRecordPerCameraCount) {
  SystemConfig* c = GetSystemConfig();
  c->Camera[0].Record.nResol = 1;  // 1280 x 720
  c->Camera[1].Record.nResol = 6;  // 640 x 480
  c->System.bPAL = 0;
  // The camera count is a global that other tests share, so it is put back at the end.
  const uint8_t saved = MAX_CAMERA_CHANNEL;
  for (int cams : {1, 2}) {
    SCOPED_TRACE(cams);
    MAX_CAMERA_CHANNEL = static_cast<uint8_t>(cams);
    uint8_t rec[kMotionConfigSize];
    motion_build_config(rec);
    EXPECT_EQ(at(rec, 0, 0), 1280u);
    EXPECT_EQ(at(rec, 0, 4), 720u);
    // 1280 / 16 = 80 and 720 / 16 = 45.
    EXPECT_EQ(at(rec, 0, 16), 80u);
    EXPECT_EQ(at(rec, 0, 20), 45u);
    EXPECT_EQ(at(rec, 1, 0), cams == 2 ? 640u : 0u);  // a camera not attached: 0
    EXPECT_EQ(at(rec, 1, 4), cams == 2 ? 480u : 0u);
    for (int e : {2, 3}) {
      EXPECT_EQ(at(rec, e, 0), 480u);
      EXPECT_EQ(at(rec, e, 4), 272u);
      // 480 / 16 = 30 and 272 / 16 = 17, the same for either camera count.
      EXPECT_EQ(at(rec, e, 16), 30u);
      EXPECT_EQ(at(rec, e, 20), 17u);
    }
    const struct {
      int off;
      uint32_t v;
    } fixed[] = {{8, 16}, {12, 16}, {24, 1}, {28, 2}, {32, 4}, {36, 4}};
    for (int e = 0; e < 4; ++e) {
      for (const auto& f : fixed) EXPECT_EQ(at(rec, e, f.off), f.v) << e << " " << f.off;
      const uint32_t even[] = {13, 11, 9, 7, 5, 3}, odd[] = {24, 9, 15, 7, 16, 7};
      for (int i = 0; i < 6; ++i) EXPECT_EQ(at(rec, e, 40 + 4 * i), (e & 1 ? odd : even)[i]);
      EXPECT_EQ(at(rec, e, 68), 5u);
      EXPECT_EQ(at(rec, e, 72), 15u);
    }
  }
  MAX_CAMERA_CHANNEL = saved;
}

TEST(Motion, RunRecordCarriesTheSensitivity) {
  GetSystemConfig()->Camera[0].Motion.Sensitivity.nSensitivity = 3;
  uint8_t rec[kMotionRunSize];
  motion_build_run(true, rec);
  // Bytes 12 to 14 are fixed; the last 3 is the sensitivity set above.
  const uint8_t want[kMotionRunSize] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 1, 3};
  EXPECT_EQ(std::memcmp(rec, want, sizeof rec), 0);
  // Reuses the filled buffer, so it also shows that a stop record clears old bytes.
  motion_build_run(false, rec);
  const uint8_t zero[kMotionRunSize] = {};
  EXPECT_EQ(std::memcmp(rec, zero, sizeof rec), 0);
}

TEST(Motion, APendingFrontReportDoesNotOutliveItsParking) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // Without a detector motion_set_parking returns before it clears the report, and the loop below
  // would fail.
  ASSERT_NE(motion_event_init(), nullptr);
  for (int transition : {0, 1}) {
    SCOPED_TRACE(transition);
    motion_set_fcam_motion();
    EXPECT_EQ(motion_fcam_pending(), 1);
    motion_set_parking(transition);
    EXPECT_EQ(motion_fcam_pending(), 0);
  }
  // While a trigger holds the detector, a report is not queued behind it.
  motion_event_restart(100);
  EXPECT_EQ(motion_is_active(), 1);
  motion_set_fcam_motion();
  EXPECT_EQ(motion_fcam_pending(), 0);
  motion_reset();
  EXPECT_EQ(motion_is_active(), 0);
  // Frees the detector, so a later motion_event_init in this process can succeed.
  deinit_motion_detect();
}

}  // namespace
}  // namespace fenwix
