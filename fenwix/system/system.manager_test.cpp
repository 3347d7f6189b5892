// Engine services: debug levels, sleeps, attribute files, queue wrappers.
#include "system/system.manager.h"

#include <fstream>

#include <gtest/gtest.h>

#include "board/testing.h"
#include "common/tick.h"

namespace fenwix {
namespace {

TEST(DebugLevels, SwitchTable) {
  set_debug_level("1", "0");
  for (int l = 1; l <= 9; ++l) EXPECT_TRUE(debug_level_on(l)) << l;
  set_debug_level("0", "12");  // out of range: unchanged
  EXPECT_TRUE(debug_level_on(5));
  set_debug_level("0", "5");
  EXPECT_FALSE(debug_level_on(5));
  testing::internal::CaptureStdout();
  dbg_printf_src("x", 1, 0, "never\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  set_debug_level("0", "0");
}

TEST(SleepMs, SleepsAtLeastTheTime) {
  uint64_t t0 = dashcam::mono_ms();
  sleep_ms(120);
  EXPECT_GE(dashcam::mono_ms() - t0, 120u);
}

TEST(SysfsFiles, ReadBoundsAndErrors) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(write_sysfs_file("/sys/test_node", "12345678"), 1);
  char buf[8];
  ASSERT_EQ(read_sysfs_file("/sys/test_node", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234567");
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_sysfs_file("/sys/test_node", buf, 0), -1);
  EXPECT_EQ(read_sysfs_file("/sys/missing", buf, sizeof buf), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error opening /sys/missing"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_sysfs_file("/sys/no/such/dir/node", "1"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("FAILED: Cannot open"), std::string::npos);
}

TEST(QueueWrappers, SendCodeLogsFailureAndReturnsOne) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(init_message_queues(), 1);
  EXPECT_EQ(send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY), 1);
  ControlMessage m{};
  ASSERT_EQ(recv_control_message(&m, dashcam::MBOX_UI, true), 76);
  EXPECT_EQ(m.code, dashcam::MSG_UI_REC_READY);
  EXPECT_EQ(recv_control_message(&m, dashcam::MBOX_UI, true), -1);
  EXPECT_EQ(drain_control_messages(dashcam::MBOX_UI), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_control_code(0, dashcam::MSG_UI_REC_READY), 1);  // type 0 is refused by the kernel
  EXPECT_NE(testing::internal::GetCapturedStderr().find("system/system.app:"), std::string::npos);
}

}  // namespace
}  // namespace fenwix
