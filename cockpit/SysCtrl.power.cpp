// SysCtrl's ends of the unit's life: the orderly power-off, the direct
// reboot, the card check at start-up that ends in one of them, and the
// fatal-signal handler.
//
// Order of a power-off: fenwix is told to close (its exit is marked
// expected first, so it is not taken for a crash), 10 s for it to close its
// files, then sync, unmount the card, write the hardware clock, and the
// power-off command every second until the power goes. A reboot does the
// same housekeeping, waiting (bounded) for fenwix to end before the
// unmount, then asks the microcontroller and the system to restart.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "AudioPlayCtrl.h"
#include "SdCard.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "LoggerCtrl.h"
#include "PopupCtrl.h"
#include "ReporterCtrl.h"
#include "SysCtrl.h"
#include "SystemMsgQ.h"
#include "board/paths.h"
#include "common/control_message.h"
#include "common/tick.h"

namespace {

constexpr const char* kShutdownText = "POPUP_SYSTEM_SHUTDOWN_STR";
constexpr const char* kShutdownImage = "share/images/popup/full/off-icon.png";
using nodes::kRearDisable;
constexpr unsigned kGuardWaitS = 10;
constexpr unsigned kRecorderCloseWaitS = 10;
// A direct reboot gives fenwix this long to close its files (it needs
// about 6 s) before the card is unmounted under it.
constexpr uint64_t kRebootCloseWaitMs = 8000;
// How long a fatal-signal handler waits for the reboot thread before it
// restarts the unit itself.
constexpr unsigned kSignalFallbackS = 30;

void writeLog(const char* tag, const char* text) {
  if (appContext.loggerCtrl) appContext.loggerCtrl->writeLog(tag, "%s", text);
}

void runHousekeeping() {
  runCommand({"/bin/sync"});
  runCommand({"/bin/umount", "/mnt/SD0"});
  runCommand({"/sbin/hwclock", "-wu"});
}

// fenwix still running (a zombie not yet collected by main has ended).
bool recorderAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

void SysCtrl::hang() {
  for (;;) ::pause();
}

void SysCtrl::waitPopup() {
  // isPopupBusy sleeps 10 ms a call; a popup lasts at most a few minutes.
  for (int i = 0; i < 30000 && appContext.popupCtrl->isPopupBusy(); ++i) {
  }
}

void SysCtrl::powerDownGuard() {
  uint8_t expected = 0;
  if (!poweringDown.compare_exchange_strong(expected, 1)) {
    ::sleep(kGuardWaitS);
  }
  // From here on no status frame is decoded: no protection starts a
  // second sequence.
  link_.setDecoding(false);
}

void SysCtrl::holdPrompt() {
  const uint64_t end = promptMs + static_cast<uint64_t>(minPromptMs);
  const uint64_t now = dashcam::mono_ms();
  if (now < end) ::usleep(static_cast<useconds_t>((end - now) * 1000));
}

void SysCtrl::waitPromptEnd() {
  for (int i = 0; i < 1000 && appContext.audioPlayCtrl && appContext.audioPlayCtrl->isBusy(); ++i) ::usleep(1000);
}

void SysCtrl::requestShutDown() {
  powerDownGuard();
  CLOG("requestShutDown");
  writeLog("POWER", "PREREQ-SHUTDOWN\n");
  SystemMsgQ* q = appContext.systemMsgQ;
  q->sendBlendIfChanged(0, appState.blendCache);
  PopupCtrl* p = appContext.popupCtrl;
  if (p->isShown()) p->showWindow(false, false);
  if (appContext.reporterCtrl) appContext.reporterCtrl->ReporterClose();
  setRearCameraPlugInCheck(false);
  setRearCameraPlugOutCheck(false);
  setBacklight(getSysInfoRecord()->lcdBright);
  p->showWindow(false, true);
  p->show_full_l_Window(120, kShutdownText, kShutdownImage);
  playLastVoice("sound/003.pcm");
  promptMs = dashcam::mono_ms();
  if (appContext.audioPlayCtrl) appContext.audioPlayCtrl->closeQueue();
  if (appContext.recorderPid != 0) {
    // An orderly end of fenwix, not a crash to reboot for.
    appState.recorderExitExpected = 1;
    q->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_POWER_OFF, 0);
    ::sleep(kRecorderCloseWaitS);
  }
  runShutDownEvent();
  hang();
}

void SysCtrl::runShutDownEvent() {
  CLOG("Post System Shutdown");
  writeLog("POWER", "POSTREQ-SHUTDOWN\n");
  if (appContext.loggerCtrl) appContext.loggerCtrl->stopLogging();
  setIspReset(false);
  echoToNode(kRearDisable, "0");
  holdPrompt();
  CLOG("Get Die Fenwix Application");
  setBacklight(0xFF);
  runHousekeeping();
  CLOG("Set System Time To H/W Time");
  runCommand({"/bin/df"});
  waitPromptEnd();
  for (;;) {
    CLOG("Send M3 Power Off");
    serial_tx(dashcam::MICOM_CMD_POWER_OFF, 0);
    ::sleep(1);
  }
}

void SysCtrl::requestDirectReboot() {
  powerDownGuard();
  if (appContext.reporterCtrl) appContext.reporterCtrl->ReporterClose();
  CLOG("requestDirectReboot");
  writeLog("POWER", "DIRECT-RBOOT\n");
  const pid_t pid = appContext.recorderPid;
  if (pid != 0) {
    // fenwix's closing report must not start the power-off sequence.
    shutDownEventKind = 0;
    appState.recorderExitExpected = 1;
    appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_POWER_OFF, 0);
  }
  setRearCameraPlugInCheck(false);
  setRearCameraPlugOutCheck(false);
  if (appContext.loggerCtrl) appContext.loggerCtrl->stopLogging();
  setBacklight(0);
  PopupCtrl* p = appContext.popupCtrl;
  if (p) {
    p->showWindow(false, false);
    p->show_full_l_Window(120, kShutdownText, kShutdownImage);
  }
  playVoice("sound/003.pcm");
  promptMs = dashcam::mono_ms();
  holdPrompt();
  setBacklight(0xFF);
  // The card is unmounted only once fenwix has closed its files.
  const uint64_t end = dashcam::mono_ms() + kRebootCloseWaitMs;
  while (recorderAlive(pid) && appContext.recorderPid != 0 && dashcam::mono_ms() < end) ::usleep(50 * 1000);
  runHousekeeping();
  CLOG("Set System Time To H/W Time");
  waitPromptEnd();
  for (;;) {
    serial_tx(dashcam::MICOM_CMD_REBOOT, 0);
    ::usleep(50 * 1000);
    runCommand({"/sbin/reboot"});
    ::sleep(5);
  }
}

void SysCtrl::onMmcRemoved() {
  writeLog("POWER", "MMC REMOVED\n");
  appContext.systemMsgQ->sendBlendIfChanged(0, appState.blendCache);
  requestDirectReboot();
}

void SysCtrl::shutdownNotice() {
  PopupCtrl* p = appContext.popupCtrl;
  waitPopup();
  p->showWindow(false, true);
  p->show_full_l_Window(3, kShutdownText, kShutdownImage);
  waitPopup();
  p->showWindow(false, true);
}

void SysCtrl::checkMemoryCardBootSys() {
  if (isSdCardMounted() || getSdCardFsType() == 2) {
    checkCardFormat();
    return;
  }
  PopupCtrl* p = appContext.popupCtrl;
  for (;;) {
    if (p->isPopupBusy()) p->showWindow(false, true);
    p->show_full_l_Window(50, "POPUP_MMC_EMPTY_STR", "share/images/popup/full/popup-memory-x.png");
    for (int i = 0; i < 10; ++i) {
      if (isSdCardMounted()) run_reboot_cmd();
      if (getSdCardFsType() == 2) {
        CLOG("reboot check sd.");
        run_reboot_cmd();
      }
      playVoice("sound/009.pcm");
      ::sleep(5);
    }
    shutdownNotice();
    serial_tx(dashcam::MICOM_CMD_POWER_OFF, 0);
  }
}

void SysCtrl::checkCardFormat() {
  uint32_t mib = 0;
  const int probe = probeSdCardFormat(&mib);
  if (probe == 1 && mib >= 7168) return;
  PopupCtrl* p = appContext.popupCtrl;
  p->show_L2_Window(30, "POPUP_MMC_UNSUPPORTED_STR", "SET_FORMAT_START_STR",
                    "share/images/popup/full/popup-memory-unsupported.png");
  playVoice("sound/024.pcm");
  waitPopup();
  p->showWindow(false, true);
  if (p->getYesResult()) {
    runDiskFormatBootSys(probe);
    hang();
  }
  p->show_full_l_Window(50, "POPUP_MMC_ERROR_STR", "share/images/popup/full/popup-memory-error.png");
  for (int i = 0; i < 10; ++i) {
    playVoice("sound/010.pcm");
    ::sleep(5);
  }
  shutdownNotice();
  // Recording must never start on a card the unit cannot use: the
  // power-off is asked for until the power goes.
  for (;;) {
    serial_tx(dashcam::MICOM_CMD_POWER_OFF, 0);
    ::sleep(1);
  }
}

// ---- The fatal-signal handler ----
// The handler only announces the signal and wakes the reboot thread, which
// runs the reboot path outside signal context; should that thread not get
// the unit down (the fault left a lock held), the handler restarts the unit
// itself after a while.
namespace {

sem_t g_rebootSem;
char g_powerNode[512];

[[noreturn]] void hardReboot() {
#ifdef BOARD_SIM
  const int fd = ::open(g_powerNode, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, "reboot\n", 7);
    ::close(fd);
  }
#else
  ::sync();
  ::reboot(RB_AUTOBOOT);
#endif
  for (;;) ::pause();
}

void rebootThread() {
  while (::sem_wait(&g_rebootSem) != 0) {
  }
  CLOG_AS("main", "Reboot");
  for (;;) {
    if (appContext.sysCtrl) appContext.sysCtrl->requestDirectReboot();
    runCommand({"/sbin/reboot"});
    ::sleep(1);
  }
}

void say(const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); }

}  // namespace

void sig_handler(int signo) {
  const char* name = nullptr;
  switch (signo) {
    case SIGINT: name = "SIGINT \n"; break;
    case SIGQUIT: name = "SIGQUIT\n"; break;
    case SIGABRT: name = "SIGABRT\n"; break;
    case SIGBUS: name = "SIGBUS \n"; break;
    case SIGSEGV: name = "SIGSEGV\n"; break;
    case SIGTERM: name = "SIGTERM\n"; break;
    default: break;
  }
  if (name) {
    say("\033[22;32m");
    say(name);
    say("\033[0m");
  }
  ::sem_post(&g_rebootSem);
  // Never back to the faulting code; the reboot thread brings the unit down.
  for (unsigned i = 0; i < kSignalFallbackS; ++i) ::sleep(1);
  hardReboot();
}

void installSignalHandlers() {
  ::sem_init(&g_rebootSem, 0, 0);
#ifdef BOARD_SIM
  std::snprintf(g_powerNode, sizeof g_powerNode, "%s", board::path("/board/power").c_str());
#endif
  std::thread(rebootThread).detach();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig_handler;
  for (int s : {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM}) ::sigaction(s, &sa, nullptr);
}
