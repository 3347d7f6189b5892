// cockpit's entry: the process set-up, the choice between the factory test
// mode and normal operation, the system start, and then the wait for
// fenwix, whose unexpected end reboots the unit.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "AppState.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "screens/MainMenuCtrl.h"
#include "SysCtrl.h"
#include "board/node.h"
#include "board/paths.h"
#include "mms.h"
#include "product/ProductCtrl.h"

// Waits until that child has ended. Only fenwix's own pid is waited for: a
// pid of 0 (it could not be started) would collect any child of the group.
void monitorRecord(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) CLOG_AS("monitorRecord", "waitpid");
}

int main(int argc, char** argv) {
  if (!board::check_root("cockpit")) return 2;
  installSignalHandlers();
  runCommand({"/usr/bin/amixer", "cset", "numid=17", "26"});
  if (mmsInit(0x33D, argc, argv, "./etc/diskorc_arm.xml", "Norvelle", "VONK Solution")) {
    char marker[64];
    std::snprintf(marker, sizeof marker, "%s/%s", "/mnt/SD0", "PRODUCT.txt");
    if (board::node_exists(marker)) {
      appContext.productCtrl = new ProductCtrl();
      appContext.productCtrl->showMainMenuWindow(true);
      for (;;) ::pause();
    }
    appContext.sysCtrl = new SysCtrl();
    appContext.mainMenuCtrl = new MainMenuCtrl();
    appContext.sysCtrl->setMainMenu(appContext.mainMenuCtrl);
    appContext.mainMenuCtrl->showCurrWindows(true);
    echoToNode(nodes::kM3Watchdog, "1");
    appContext.sysCtrl->setRecorderSystemCfg();
  }
  monitorRecord(appContext.recorderPid);
  appContext.recorderPid = 0;
  ::sleep(5);
  CLOG_AS("main", "Fenwix Process Died");
  if (appState.recorderExitExpected == 0) {
    if (appContext.sysCtrl) appContext.sysCtrl->requestDirectReboot();
    for (;;) {
      runCommand({"/sbin/reboot"});
      ::sleep(1);
    }
  }
  ::pause();
  CLOG_AS("main", "Exit Norvelle");
  return 0;
}
