// Formatting the memory card: from the running system (the memory screen, the
// format reminder) and at start-up (a card the system cannot use). Both stop
// the event log and the recorder first, format through the card formatter,
// and reboot. A formatter that fails is reported to the driver and never
// taken for a formatted card: the reminder's date is not moved.
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "BaseCtrl.h"
#include "DeviceUtil.h"
#include "FileUtil.h"
#include "Log.h"
#include "LoggerCtrl.h"
#include "PopupCtrl.h"
#include "SdCard.h"
#include "SystemMsgQ.h"
#include "board/card_image.h"
#include "board/clock.h"
#include "board/paths.h"
#include "common/tick.h"

namespace {

const char* const kLog = "BaseCtrl";
constexpr const char* kStartImage = "share/images/popup/popup-L/format.png";
constexpr const char* kOffImage = "share/images/popup/full/off-icon.png";
// Over 32 GiB + 1 MiB - 1: exFAT on the whole device; else FAT32 on the
// partition.
constexpr uint64_t kExfatAbove = 0x8000FFFFFull;

void sleep_ms(unsigned ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

void stop_log() {
  if (appContext.loggerCtrl != nullptr) appContext.loggerCtrl->stopLogging();
}

void wait_since(uint32_t tick, unsigned ms) {
  const uint32_t spent = dashcam::get_elapsed_ms(tick, dashcam::get_tick_ms());
  if (spent < ms) sleep_ms(ms - spent);
}

uint32_t show_start_popup(int seconds) {
  if (PopupCtrl* p = appContext.popupCtrl)
    p->popup_notify_win(seconds, "SET_FORMAT_START_STR1", "SET_FORMAT_START_STR2", kStartImage);
  BaseCtrl::playVoice("sound/008.pcm");
  const uint32_t tick = dashcam::get_tick_ms();
  if (PopupCtrl* p = appContext.popupCtrl) p->showloadingWindow(120);
  sleep_ms(diskFormatPauses().settleMs);
  return tick;
}

void show_failure() {
  CLOG_AS(kLog, "the card could not be formatted");
  if (PopupCtrl* p = appContext.popupCtrl)
    p->popup_notify_win(10, "SET_FORMAT_FAIL_STR1", "SET_FORMAT_FAIL_STR2", kStartImage);
}

[[noreturn]] void shut_down_and_reboot() {
  if (PopupCtrl* p = appContext.popupCtrl) {
    p->showWindow(false, false);
    p->show_full_l_Window(120, "POPUP_SYSTEM_SHUTDOWN_STR", kOffImage);
  }
  for (;;) {
    runCommand({"/sbin/reboot"});
    sleep_ms(diskFormatPauses().rebootEveryMs);
  }
}

// The recorder is asked to close at once and waited for (10 rounds of 1 s).
void stop_recorder() {
  const pid_t pid = appContext.recorderPid;
  if (pid == 0) return;
  if (appContext.systemMsgQ != nullptr)
    appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_POWER_OFF_ALL_INSTANTLY, 0);
  for (int round = 0; round < 10; ++round) {
    CLOG_AS(kLog, "pid = %d", static_cast<int>(pid));
    while (::waitpid(pid, nullptr, WNOHANG) > 0) {
    }
    if (!processExists(pid)) break;
    sleep_ms(1000);
  }
}

}  // namespace

DiskFormatPauses& diskFormatPauses() {
  static DiskFormatPauses p;
  return p;
}

uint64_t mountedCardBytes() {
#ifdef BOARD_SIM
  // The board's /mnt/SD0 is a folder of this machine: the card's size is
  // its device's.
  return isSdCardMounted() ? board::card_device_bytes(board::root()) : 0;
#else
  struct statfs st{};
  if (::statfs(kSdMount, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_blocks);
#endif
}

void BaseCtrl::runDiskFormat() {
  appState.recorderExitExpected = 1;
  stop_log();
  sleep_ms(100);
  runCommand({"/bin/cp", "-a", "/mnt/SD0/Configs", "/tmp"});
  runCommand({"/bin/sync"});
  stop_recorder();
  stop_log();
  const uint32_t tick = show_start_popup(10);
  const bool exfat = mountedCardBytes() > kExfatAbove;
  runCommand({"/bin/umount", kSdMount});
  sleep_ms(diskFormatPauses().unmountMs);
  // FAT32 goes on the partition; a card formatted before on the whole
  // device has none, and gets FAT32 there.
  const char* device = exfat || !cockpit::pathExists(kSdPartition) ? kSdDisk : kSdPartition;
  const int rc = formatSdCard(exfat, device);
  if (rc < 0) return;  // the formatter could not be started
  if (rc != 0) show_failure();
  if (mountSdCard()) {
    if (cockpit::pathExists("/tmp/Configs")) runCommand({"/bin/cp", "-a", "/tmp/Configs", "/mnt/SD0/"});
    // Only a card that was formatted starts the reminder's count again.
    if (rc == 0) appState.sysInfo.lastFormatTime = static_cast<int32_t>(board::wall_time());
    saveSysInfo(settings::kSysEnvPath, &appState.sysInfo);
    runCommand({"/bin/sync"});
    runCommand({"/bin/umount", kSdMount});
    sleep_ms(1000);
  }
  wait_since(tick, diskFormatPauses().menuShowMs);
  shut_down_and_reboot();
}

void BaseCtrl::runDiskFormatBootSys(int probe) {
  const char* device = cockpit::pathExists(kSdPartition) ? kSdPartition
                       : cockpit::pathExists(kSdDisk)     ? kSdDisk
                                                          : nullptr;
  appState.recorderExitExpected = 1;
  stop_log();
  sleep_ms(100);
  const uint32_t tick = show_start_popup(60);
  // A card with neither FAT32 nor exFAT is always given exFAT.
  const bool exfat = probe == 2 || mountedCardBytes() > kExfatAbove;
  runCommand({"/bin/umount", kSdMount});
  sleep_ms(diskFormatPauses().unmountMs);
  if (device == nullptr) {
    std::printf("Failed to run command\n");
    return;
  }
  const int rc = formatSdCard(exfat, device);
  if (rc < 0) return;
  if (rc != 0) show_failure();
  wait_since(tick, diskFormatPauses().bootShowMs);
  shut_down_and_reboot();
}
