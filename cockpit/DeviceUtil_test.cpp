// Device utilities: segments, the image processor's register model, the
// rear camera's nodes, the speaker levels, processes and file-name order.
#include "DeviceUtil.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "board/ipc.h"
#include "board/node.h"
#include "common/control_message.h"
#include "devices/isp_board.h"
#include "testing/testing.h"

using cockpit::testing::journalLines;
using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;

namespace {

// Exercises the device functions against the simulated board. Results are checked from the other
// side: node files under the board's root, the image processor's register model, the journal of
// commands that were run, and the kernel's own record of a segment. Faults are produced by
// switching off the processor's confirmation or by deleting a node, and the captured log shows how
// often a write was tried.
class DeviceUtilTest : public cockpit::testing::BoardTest {
 protected:
  std::string node(const std::string& logical) const { return readHostFile(at(logical)); }
};

TEST_F(DeviceUtilTest, SegmentsAreCreatedOwnerAndGroupOnlyAndZeroed) {
  auto* p = static_cast<uint8_t*>(get_shm(dashcam::SHM_OVERLAY_KEY, dashcam::SHM_OVERLAY_SIZE));
  ASSERT_NE(p, nullptr);
  // Filled with a non-zero pattern so that the second get_shm has something to clear.
  std::memset(p, 0x5A, dashcam::SHM_OVERLAY_SIZE);
  close_shm(p);
  // Size 0 without IPC_CREAT only looks the segment up, so a valid id also proves that it outlived
  // close_shm.
  const int id = shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), 0, 0);
  ASSERT_GE(id, 0);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
  // An existing segment is attached again and cleared.
  p = static_cast<uint8_t*>(get_shm(dashcam::SHM_OVERLAY_KEY, dashcam::SHM_OVERLAY_SIZE));
  ASSERT_NE(p, nullptr);
  // Every byte has to be 0 again, not just the first ones.
  EXPECT_EQ(std::count(p, p + dashcam::SHM_OVERLAY_SIZE, 0), static_cast<long>(dashcam::SHM_OVERLAY_SIZE));
  close_shm(p);
  // Larger than the existing segment: refused, not attached short.
  EXPECT_EQ(get_shm(dashcam::SHM_OVERLAY_KEY, 4096), nullptr);
}

TEST_F(DeviceUtilTest, RegisterWritesAreConfirmedByTheProcessor) {
  initIspRegisters();
  setNightBrightness(2);
  auto regs = devices::isp_registers();
  EXPECT_EQ(regs[0xE1C6], 1u);
  EXPECT_EQ(regs[0xE180], 0u);
  EXPECT_EQ(regs[0xE020], 0u);
  EXPECT_EQ(regs[0xE10D], 147u);
  EXPECT_EQ(regs[0xE0F6], 48u);
  // Level 7 is outside 0 to 3 and must give the values of level 0, replacing the 147 and 48 set
  // before.
  setNightBrightness(7);
  regs = devices::isp_registers();
  EXPECT_EQ(regs[0xE10D], 130u);
  EXPECT_EQ(regs[0xE0F6], 32u);
  EXPECT_EQ(nv2421_write_confirm("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write", 0xE10D, 0x88), 1);
  std::string out;
  ASSERT_EQ(cockpit::testing::runHostTool({board::testing::bin_dir() + "/boardsim", "isp", board_.root(), "registers"},
                                          &out),
            0);
  // The tool prints hex: the brightness 32 left by the fallback shows as 20, and E10D holds the 88
  // written last.
  EXPECT_EQ(out, "E020 0\nE0F6 20\nE10D 88\nE180 0\nE1C6 1\n");
}

TEST_F(DeviceUtilTest, ProcessorThatNeverConfirmsGetsFiveAttempts) {
  // The model now withholds its confirmation, so no read-back matches and the loop has to run to
  // its limit.
  ASSERT_EQ(cockpit::testing::runBoardsim("isp", {"confirm", "off"}), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nv2421_write_confirm("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write", 0xE10D, 0x82), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t attempts = 0;
  // Each attempt logs one line with the address, so the number of matches is the number of writes
  // tried.
  for (size_t at = err.find("address=E10D, set=82"); at != std::string::npos; at = err.find("address=E10D", at + 1))
    ++attempts;
  EXPECT_EQ(attempts, 5u);
  ::testing::internal::CaptureStderr();
  // Both registers fail independently: the error for the gain does not stop the brightness from
  // being tried.
  setNightBrightness(0);
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("E10D Error"), std::string::npos);
  EXPECT_NE(err2.find("E0F6 Error"), std::string::npos);
  // Confirmation is restored first, so the failure below comes from the deleted node alone.
  ASSERT_EQ(cockpit::testing::runBoardsim("isp", {"confirm", "on"}), 0);
  std::filesystem::remove(at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write"));
  EXPECT_EQ(nv2421_write("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write", 1, 2), 0);
}

TEST_F(DeviceUtilTest, StartRegisterAndReset) {
  EXPECT_EQ(readIspSddr(), 0x1000);
  // With the node gone the read fails and -1 comes back in place of the register value.
  std::filesystem::remove(at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/sddr"));
  EXPECT_EQ(readIspSddr(), -1);
  setIspReset(false);
  EXPECT_EQ(node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/rst"), "0\n");
}

TEST_F(DeviceUtilTest, RearCameraTintAndPresence) {
  // Levels 3 and -1 expect the same texts as level 1, the middle setting. The line ends come from
  // echoToNode.
  struct Case {
    int level;
    const char *ae, *sharpness;
  } cases[] = {{0, "9\n", "6\n"}, {1, "7\n", "6\n"}, {2, "5\n", "5\n"}, {3, "7\n", "6\n"}, {-1, "7\n", "6\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    setRearCameraTint(c.level);
    EXPECT_EQ(node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/ae"), c.ae);
    EXPECT_EQ(node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/sharpness"), c.sharpness);
    EXPECT_EQ(node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/saturation"), "3\n");
  }
  const std::string check = at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check");
  // With 0 in the presence node all ten reads find no camera, so the link's enable node must keep
  // its 0.
  ASSERT_TRUE(writeHostFile(check, "0\n"));
  EXPECT_FALSE(isRearCameraConnected());
  EXPECT_FALSE(enableRearCameraSedes());
  EXPECT_EQ(node("/sys/bus/i2c/drivers/sedes/2-0060/enable"), "0\n");
  ASSERT_TRUE(writeHostFile(check, "1\n"));
  EXPECT_TRUE(isRearCameraConnected());
  EXPECT_TRUE(enableRearCameraSedes());
  EXPECT_EQ(node("/sys/bus/i2c/drivers/sedes/2-0060/enable"), "1\n");
}

TEST_F(DeviceUtilTest, SpeakerLevels) {
  // Levels just outside 0 to 5 must not run the mixer at all, so the journal stays empty.
  setSpeakerVolume(6);
  setSpeakerVolume(-1);
  EXPECT_TRUE(journalLines("/usr/bin/amixer").empty());
  setSpeakerVolume(0);
  setSpeakerVolume(4);
  // Each level gives three commands in a fixed order: the volume, then the two switches. Level 4
  // maps to 24.
  const std::vector<std::string> want{"/usr/bin/amixer cset numid=17 0", "/usr/bin/amixer cset numid=28 0",
                                      "/usr/bin/amixer cset numid=29 0", "/usr/bin/amixer cset numid=17 24",
                                      "/usr/bin/amixer cset numid=28 1", "/usr/bin/amixer cset numid=29 1"};
  EXPECT_EQ(journalLines("/usr/bin/amixer"), want);
  EXPECT_EQ(node("/board/sound/mixer/17"), "24\n");
}

TEST_F(DeviceUtilTest, ProcessExists) {
  EXPECT_TRUE(processExists(::getpid()));
  // The child ends at once and is reaped by waitpid; before that its process entry would still
  // exist and the check would be true.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processExists(child));
  EXPECT_FALSE(processExists(0));
}

TEST_F(DeviceUtilTest, FileNameOrderIsAStrictWeakOrderingOnBaseNames) {
  // By full path "Event" would sort after "Driving"; the result is true only because the names
  // alone are compared, 120000 before 120001.
  EXPECT_TRUE(compareFileName("/mnt/SD0/Event/20250101-120000_EVT_D1.avi", "/mnt/SD0/Driving/20250101-120001_NOR_D1.avi"));
  EXPECT_FALSE(compareFileName("/b/abc", "/a/abc"));
  EXPECT_TRUE(compareFileName("/x/ab", "/y/abc")) << "a prefix sorts first";
  EXPECT_FALSE(compareFileName("/y/abc", "/x/ab"));
  // Chosen for the edge cases: "ab" in two directories, a prefix of "abc", a name without a slash,
  // and "/e/" with an empty name.
  const std::vector<std::string> names{"/a/ab", "/b/abc", "/c/abd", "/d/ab", "abc", "/e/", "/f/b", "/g/aa"};
  for (const auto& x : names) {
    EXPECT_FALSE(compareFileName(x, x));
    for (const auto& y : names) {
      if (compareFileName(x, y)) {
        EXPECT_FALSE(compareFileName(y, x)) << x << " " << y;
      }
      for (const auto& z : names) {
        if (compareFileName(x, y) && compareFileName(y, z)) {
          EXPECT_TRUE(compareFileName(x, z));
        }
        // Two names are equivalent when neither sorts before the other. This must carry over from
        // x, y and y, z to x, z, or std::sort could not rely on the order.
        const bool exy = !compareFileName(x, y) && !compareFileName(y, x);
        const bool eyz = !compareFileName(y, z) && !compareFileName(z, y);
        if (exy && eyz) {
          EXPECT_TRUE(!compareFileName(x, z) && !compareFileName(z, x)) << x << " " << y << " " << z;
        }
      }
    }
  }
}

}  // namespace
