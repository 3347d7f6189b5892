// Card formats from the menu and at start-up, run to their reboot in a child
// process on the board: the recorder is told to close and waited for, the
// settings folder survives a menu format, the file system follows the card's
// size (or the probe), and a failing formatter is not taken for a format.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "BaseCtrl.h"
#include "DeviceUtil.h"
#include "SdCard.h"
#include "SystemMsgQ.h"
#include "board/card_image.h"
#include "board/clock.h"
#include "board/journal.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "testing/testing.h"

using cockpit::testing::journalLines;
using cockpit::testing::readHostFile;
using cockpit::testing::runHostTool;
using cockpit::testing::writeHostFile;
namespace fs = std::filesystem;

namespace {

// Runs each format in a forked child, because a format that reaches its reboot loops there for
// good. The parent watches the board's power file and then kills the child. Nothing the child
// changes in memory comes back, so the tests judge the result by the card, the journal and marker
// files.
class FormatTest : public cockpit::testing::BoardTest {
 protected:
  static int card(const std::vector<std::string>& args) { return cockpit::testing::runBoardsim("card", args); }
  // Runs a format in a child until it asks for the reboot; false when it
  // never does within 20 s.
  bool runToReboot(bool menu, int probe) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The pauses are shortened after the fork, so only the child's copy changes and the parent
      // keeps the defaults.
      DiskFormatPauses& p = diskFormatPauses();
      p.settleMs = 10;
      p.unmountMs = 10;
      p.menuShowMs = p.bootShowMs = 50;
      p.rebootEveryMs = 200;
      if (menu) {
        // The recorder: it ends when told to close at once.
        const pid_t recorder = ::fork();
        if (recorder == 0) {
          const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
          dashcam::ControlMessage m;
          // Other messages are read and passed over; a receive that does not return Ok ends the
          // loop, and the recorder exits with 1 without leaving its marker.
          while (dashcam::msgq_recv(q, dashcam::MBOX_SYSTEM, &m, false) == dashcam::RecvResult::Ok)
            if (m.code == dashcam::MSG_POWER_OFF_ALL_INSTANTLY) {
              writeHostFile(std::string(getenv("BOARD_ROOT")) + "/tmp/recorder-closed", "yes");
              ::_exit(0);
            }
          ::_exit(1);
        }
        // A pid of 0 would make stop_recorder return at once, without sending the message or
        // waiting.
        appContext.recorderPid = recorder;
        appContext.systemMsgQ = new SystemMsgQ;
        appContext.systemMsgQ->openQ();
        BaseCtrl::runDiskFormat();
      } else {
        // The start-up format never calls stop_recorder, so this branch needs no recorder and no
        // queue.
        BaseCtrl::runDiskFormatBootSys(probe);
      }
      ::_exit(3);  // only when the formatter could not be started
    }
    const uint64_t end = dashcam::mono_ms() + 20000;
    bool rebooted = false;
    while (dashcam::mono_ms() < end && !rebooted) {
      // The power file is polled every 20 ms until it reads "reboot".
      rebooted = readHostFile(at("/board/power")) == "reboot\n";
      if (!rebooted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return rebooted;
  }
  // Checks that the wanted lines occur in the journal in this order, with others allowed between
  // them: a, x, b satisfies a, b, but b, a does not.
  static bool inOrder(const std::vector<std::string>& want) {
    const auto j = board::read_journal();
    size_t at = 0;
    for (const std::string& l : j)
      if (at < want.size() && l == want[at]) ++at;
    // The index reaches the list's size only when every wanted line was found.
    return at == want.size();
  }
};

TEST_F(FormatTest, MenuFormatKeepsTheSettingsAndReboots) {
  ASSERT_EQ(card({"image", "fat32-32k"}), 0);
  appState.sysInfo.lcdBright = 3;
  ASSERT_EQ(BaseCtrl::saveSysInfo(settings::kSysEnvPath, &appState.sysInfo), 1);
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/Configs/config.dat"), "engine settings"));
  fs::create_directories(at("/mnt/SD0/Driving"));
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/Driving/20250101-120000_NOR_D1.avi"), "old"));
  // Taken before the format, as the lower bound for the date the child saves.
  const time_t before = board::wall_time();
  ASSERT_TRUE(runToReboot(true, 0));
  EXPECT_EQ(readHostFile(at("/tmp/recorder-closed")), "yes");
  // The settings must leave the card before the first unmount and return after the mount, and the
  // second unmount must come before the reboot.
  EXPECT_TRUE(inOrder({"/bin/cp -a /mnt/SD0/Configs /tmp", "/bin/umount /mnt/SD0",
                       "/nand1/mkdosfs -v -I -n NORVELLE -s128 /dev/mmcblk0p1", "/bin/mount /dev/mmcblk0p1 /mnt/SD0",
                       "/bin/cp -a /tmp/Configs /mnt/SD0/", "/bin/umount /mnt/SD0", "/sbin/reboot"}));
  // Only Configs is copied back, so the recording folder being gone shows that the card was really
  // emptied.
  EXPECT_FALSE(fs::exists(at("/mnt/SD0/Driving")));
  EXPECT_EQ(readHostFile(at("/mnt/SD0/Configs/config.dat")), "engine settings");
  // Clears the parent's own record, so the values checked next can only come from the saved file.
  resetAppState();
  ASSERT_EQ(BaseCtrl::readSysInfo(), 1);
  EXPECT_EQ(appState.sysInfo.lcdBright, 3);
  EXPECT_GE(appState.sysInfo.lastFormatTime, before);
  uint32_t mib = 0;
  EXPECT_EQ(probeSdCardFormat(&mib), 1) << "now 64 KiB clusters";
}

TEST_F(FormatTest, LargeCardGetsExfatOnTheWholeDevice) {
  ASSERT_EQ(card({"image", "64g"}), 0);
  ASSERT_EQ(runHostTool({at("/bin/umount"), "/mnt/SD0"}), 0);
  ASSERT_EQ(runHostTool({at("/bin/mount"), "/dev/mmcblk0", "/mnt/SD0"}), 0);
  ASSERT_TRUE(runToReboot(true, 0));
  EXPECT_EQ(journalLines("/nand1/mkexfatfs"),
            std::vector<std::string>{"/nand1/mkexfatfs -n NORVELLE -s 256 /dev/mmcblk0"});
  uint32_t mib = 0;
  EXPECT_EQ(probeSdCardFormat(&mib), 1);
  // 65536 MiB is 64 GiB, above the limit of just over 32 GiB, hence exFAT and the whole device in
  // the command above.
  EXPECT_EQ(mib, 65536u);
}

TEST_F(FormatTest, FailingFormatIsNotTakenForOne) {
  ASSERT_EQ(card({"image", "fat32-32k"}), 0);
  // An old date that a wrongly updated record could not keep.
  appState.sysInfo.lastFormatTime = 1000;
  ASSERT_EQ(BaseCtrl::saveSysInfo(settings::kSysEnvPath, &appState.sysInfo), 1);
  ASSERT_EQ(card({"format-fails", "on"}), 0);
  ::testing::internal::CaptureStderr();
  // The child inherits the redirected stderr, so its log lines land in the parent's capture. A
  // formatter that ran and failed still leads to the reboot.
  ASSERT_TRUE(runToReboot(true, 0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the card could not be formatted"), std::string::npos);
  EXPECT_EQ(err.find("Format Ending..."), std::string::npos);
  resetAppState();
  ASSERT_EQ(BaseCtrl::readSysInfo(), 1);
  // The record is saved after a failure too, but with its date untouched.
  EXPECT_EQ(appState.sysInfo.lastFormatTime, 1000) << "the reminder still counts from the last real format";
  uint32_t mib = 0;
  EXPECT_EQ(probeSdCardFormat(&mib), 0) << "the card is as it was";
}

TEST_F(FormatTest, StartUpFormatOfAForeignCardIsExfat) {
  ASSERT_EQ(card({"image", "ntfs"}), 0);
  // Probe 2 asks for exFAT whatever the card's size.
  ASSERT_TRUE(runToReboot(false, 2));
  // At start-up an existing partition is used even for exFAT, whereas the menu format puts exFAT
  // on the whole device.
  EXPECT_EQ(journalLines("/nand1/mkexfatfs"),
            std::vector<std::string>{"/nand1/mkexfatfs -n NORVELLE -s 256 /dev/mmcblk0p1"});
  EXPECT_EQ(getSdCardFsType(), 1);
  EXPECT_TRUE(journalLines("/bin/cp").empty()) << "the settings folder is not saved at start-up";
}

}  // namespace
