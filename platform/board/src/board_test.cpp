// Board layer: path mapping, root checks, runner, nodes, clock, devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "board/clock.h"
#include "board/device.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"
#include "board/testing.h"

namespace {

TEST(BoardPaths, MapsAbsoluteAndKeepsRelative) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(board::path("/mnt/SD0/Driving/x.avi"), b.root() + "/mnt/SD0/Driving/x.avi");
  EXPECT_EQ(board::path("./etc/DEV.cfg"), "./etc/DEV.cfg");
  EXPECT_EQ(board::logical(b.root() + "/dev/fb0"), "/dev/fb0");
}

TEST(BoardPaths, RefusesBadRoot) {
  struct Case {
    const char* value;  // nullptr: unset
  } cases[] = {{nullptr}, {""}, {"/"}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("BOARD_ROOT", c.value, 1);
    else
      unsetenv("BOARD_ROOT");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(board::check_root("t"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BOARD_ROOT"), std::string::npos);
    EXPECT_DEATH(board::path("/proc/sys/vm/drop_caches"), "refusing");
  }
  unsetenv("BOARD_ROOT");
}

TEST(BoardRun, RunsStandinFromBoardNotHostAndJournalsWords) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(board::run({"reboot"}), 0);
  EXPECT_EQ(board::run({"/sbin/insmod", "/lib/modules/vpu.ko", "a;rm -rf /"}), 0);
  auto j = board::read_journal();
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(j[j.size() - 2], "reboot");
  EXPECT_EQ(j.back(), "/sbin/insmod /lib/modules/vpu.ko a;rm -rf /");
  std::string power;
  ASSERT_EQ(board::read_node("/board/power", &power), 0);
  EXPECT_EQ(power, "reboot\n");
  // A program the board does not have is not looked up on the host's PATH.
  EXPECT_EQ(board::run({"ls"}), -1);
}

TEST(BoardClock, SetOnlyMovesBoardOffsetAndRtcRoundTrips) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  time_t host = time(nullptr);
  ASSERT_EQ(board::set_wall(host - 86400 * 365), 0);
  EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(host - 86400 * 365), 2.0);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(host), 2.0);
  ASSERT_EQ(board::run({"hwclock", "-w"}), 0);
  ASSERT_EQ(board::set_wall(host), 0);
  ASSERT_EQ(board::run({"hwclock", "-s"}), 0);
  EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(host - 86400 * 365), 2.0);
}

class FakeDev : public board::Device {
 public:
  int ioctl(unsigned long req, void* arg) override {
    if (req == 7) {
      *static_cast<int*>(arg) = 42;
      return 0;
    }
    return -25;  // ENOTTY
  }
};

TEST(BoardDevice, RoutesToStandinOnlyWhileNodeExists) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  board::register_device("/dev/vpu_mgr", [](const std::string&, int) { return std::make_unique<FakeDev>(); });
  int fd = board::dev_open("/dev/vpu_mgr", O_RDWR);
  ASSERT_GE(fd, 0);
  int v = 0;
  EXPECT_EQ(board::dev_ioctl(fd, 7, &v), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(board::dev_ioctl(fd, 8, &v), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(board::dev_close(fd), 0);
  ASSERT_EQ(::unlink(b.at("/dev/vpu_mgr").c_str()), 0);  // unplugged
  EXPECT_EQ(board::dev_open("/dev/vpu_mgr", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  board::unregister_device("/dev/vpu_mgr");
}

}  // namespace
