// The card formats of every controller: from the running system (the menu,
// the format reminder) and at start-up (an unusable card). Both end in a
// reboot; they return only when the formatter could not be started.
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "AppState.h"
#include "BaseCtrl.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "LoggerCtrl.h"
#include "PopupCtrl.h"
#include "SdCard.h"
#include "SystemMsgQ.h"
#include "board/card_image.h"
#include "board/node.h"
#include "board/paths.h"
#include "common/control_message.h"
#include "common/tick.h"

namespace {

#define FLOG(fmt, ...) CLOG_AS("BaseCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr unsigned long long kExfatAbove = 0x8000FFFFFull;  // 32 GiB + 1 MiB - 1

// exFAT for a card larger than 32 GiB (FAT32 when its size is unknown).
bool exfatBySize() {
#ifdef BOARD_SIM
  // The board's card folder lies on this machine's disk; the card's size is
  // its image's.
  return board::card_device_bytes(board::root()) > kExfatAbove;
#else
  struct statfs st{};
  if (::statfs("/mnt/SD0", &st) != 0) return false;
  return static_cast<unsigned long long>(st.f_bsize) * st.f_blocks > kExfatAbove;
#endif
}

void stopLog() {
  if (appContext.loggerCtrl) appContext.loggerCtrl->stopLogging();
}

void waitUntil(uint64_t startMs, uint64_t ms) {
  const uint64_t now = dashcam::mono_ms();
  if (now < startMs + ms) ::usleep(static_cast<useconds_t>((startMs + ms - now) * 1000));
}

void noticeAndLoading(int seconds) {
  PopupCtrl* p = appContext.popupCtrl;
  if (p) p->popup_notify_win(seconds, "SET_FORMAT_START_STR1", "SET_FORMAT_START_STR2", "share/images/popup/popup-L/format.png");
  BaseCtrl::playVoice("sound/008.pcm");
}

[[noreturn]] void shutdownPopupAndReboot() {
  PopupCtrl* p = appContext.popupCtrl;
  if (p) {
    p->showWindow(false, false);
    p->show_full_l_Window(120, "POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png");
  }
  for (;;) {
    runCommand({"/sbin/reboot"});
    ::sleep(5);
  }
}

}  // namespace

__attribute__((weak)) void BaseCtrl::runDiskFormat() {
  appState.recorderExitExpected = 1;
  stopLog();
  ::usleep(100 * 1000);
  runCommand({"/bin/cp", "-a", "/mnt/SD0/Configs", "/tmp"});
  runCommand({"/bin/sync"});
  const pid_t pid = appContext.recorderPid;
  if (pid != 0) {
    appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_POWER_OFF_ALL_INSTANTLY, 0);
    for (int i = 0; i < 10 && processExists(pid); ++i) {
      FLOG("pid = %d", pid);
      ::sleep(1);
    }
  }
  stopLog();
  noticeAndLoading(10);
  const uint64_t t0 = dashcam::mono_ms();
  if (appContext.popupCtrl) appContext.popupCtrl->showloadingWindow(120);
  ::sleep(3);
  const bool exfat = exfatBySize();
  runCommand({"/bin/umount", "/mnt/SD0"});
  ::usleep(500 * 1000);
  if (formatSdCard(exfat, exfat ? "/dev/mmcblk0" : "/dev/mmcblk0p1") < 0) {
    FLOG("Failed to run command");
    return;
  }
  FLOG("Format Ending...");
  if (mountSdCard()) {
    if (board::node_exists("/tmp/Configs")) runCommand({"/bin/cp", "-a", "/tmp/Configs", "/mnt/SD0/"});
    SysInfo* si = getSysInfoRecord();
    si->lastFormatTime = static_cast<int32_t>(::time(nullptr));
    saveSysInfo("/mnt/SD0/Configs/sysenv.cfg", si);
    runCommand({"/bin/sync"});
    runCommand({"/bin/umount", "/mnt/SD0"});
    ::sleep(1);
  }
  waitUntil(t0, 10000);
  shutdownPopupAndReboot();
}

__attribute__((weak)) void BaseCtrl::runDiskFormatBootSys(int probe) {
  const std::string device = board::node_exists("/dev/mmcblk0p1") ? "/dev/mmcblk0p1"
                             : board::node_exists("/dev/mmcblk0")  ? "/dev/mmcblk0"
                                                                   : "";
  appState.recorderExitExpected = 1;
  stopLog();
  ::usleep(100 * 1000);
  noticeAndLoading(60);
  const uint64_t t0 = dashcam::mono_ms();
  if (appContext.popupCtrl) appContext.popupCtrl->showloadingWindow(120);
  ::sleep(3);
  const bool exfat = probe == 2 || exfatBySize();
  runCommand({"/bin/umount", "/mnt/SD0"});
  ::usleep(500 * 1000);
  if (formatSdCard(exfat, device) < 0) {
    FLOG("Failed to run command");
    return;
  }
  FLOG("Format Ending...");
  waitUntil(t0, 12000);
  shutdownPopupAndReboot();
}
