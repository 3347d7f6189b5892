// SysCtrl's event routing: onEvent's fan-out to the controllers, its own
// answers to the recorder's reports, and the rear-camera sequences that run
// on its input timer.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "AudioPlayCtrl.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "LoggerCtrl.h"
#include "screens/MainMenuCtrl.h"
#include "PopupCtrl.h"
#include "screens/SetLiveCtrl.h"
#include "SysCtrl.h"
#include "board/node.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"

namespace {

using nodes::kRearAlive;
using nodes::kRearDisable;

void send(int32_t code, int32_t value) { appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, code, value); }

}  // namespace

// Each heading picks a different set of controllers by its own kind field. The recursive mutex
// lets a handler raise another event on the same thread, while other threads retry every 10 ms. A
// handler that never returns, such as requestShutDown, keeps routing locked for good.
void SysCtrl::onEvent(MMSEvent* event) {
  while (!routingMutex.try_lock()) ::usleep(10 * 1000);
  const std::string heading = event->getHeading();
  auto& list = appContext.ctrlList;
  if (heading == "VONKINPUTEVENT.LDWS") {
    const std::string status = event->getData("status"), value = event->getData("value");
    const int type = std::atoi(value.c_str());
    CLOG("status: %s, value: %s, type: %d", status.c_str(), value.c_str(), type);
    // Type 0 restores the normal speaker volume and 1 switches to the warning volume; other
    // numbers leave it alone. atoi gives 0 for empty or non-numeric text, so such a value also
    // restores the normal volume.
    if (status == "ldenable") {
      if (type == 0) setSpeakerVolume(getSysInfoRecord()->speakerVolum);
      else if (type == 1) setSpeakerVolume(getSysInfoRecord()->ldwsAlarm);
    }
    if (appState.liveVideoShown != 0 && appContext.liveCtrl) appContext.liveCtrl.load()->runRecordEvent(status, value);
  } else if (heading == "VONKINPUTEVENT.TIMEOUT") {
    setTouchEnable(false);
    if (appContext.popupCtrl->isShown()) appContext.popupCtrl->showWindow(false, true);
    if (appContext.liveCtrl) appContext.liveCtrl.load()->setVisible(true);
    // Runs backwards, so the controller added last handles the time-out first.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if ((*it)->timeOutEventKind == 4) (*it)->runTimeOutEvent();
    setTouchEnable(true);
  } else if (heading == "VONKINPUTEVENT.RECORDER") {
    const std::string status = event->getData("status"), value = event->getData("value");
    // "rec" reports pass without touching the input; for every other status touch is off until all
    // handlers have returned.
    const bool quiet = status == "rec";
    if (!quiet) setTouchEnable(false);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->recordEventKind == 3) list[i]->runRecordEvent(status, value);
    if (!quiet) setTouchEnable(true);
  } else if (heading == "VONKINPUTEVENT.PLAYER") {
    const std::string status = event->getData("status"), value = event->getData("value");
    // Player events share runRecordEvent with the recorder's; only the kind field tells who
    // receives them.
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->playerEventKind == 5) list[i]->runRecordEvent(status, value);
  } else if (heading == "VONKINPUTEVENT.SHUTDOWN") {
    // SysCtrl's own handler loops until the power goes, so controllers behind it in the list are
    // not reached. requestDirectReboot sets its kind to 0 to be skipped here.
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->shutDownEventKind == 7) list[i]->runShutDownEvent();
  } else if (heading == "VONKINPUTEVENT.PARKSHUTDOWN") {
    appContext.loggerCtrl->writeLog("POWER", "PARK-RECOFF\n");
    requestShutDown();
  }
  routingMutex.unlock();
}

void SysCtrl::runRecordEvent(const std::string& status, const std::string&) {
  SysInfo* si = getSysInfoRecord();
  PopupCtrl* p = appContext.popupCtrl;
  if (status == "readonly") {
    p->show_full_l_Window(30, "POPUP_MMC_ERROR_STR", "share/images/popup/full/popup-memory-error.png");
  } else if (status == "accnotequal") {
    manualACCChange();
  } else if (status == "ready") {
    // With this setting and ACC off the rear camera counts as absent, and neither plug check is
    // armed.
    if (si->parkRecSet == 0 && appState.accOn == 0) {
      appState.rearCamConnected = 0;
      return;
    }
    appState.rearCamConnected = isRearCameraConnected() ? 1 : 0;
    if (appState.rearCamConnected == 0) {
      CLOG("Enable PlugIn Check");
      setRearCameraPlugInCheck(true);
    } else {
      CLOG("Enable PlugOut Check");
      setRearCameraPlugOutCheck(true);
    }
  } else if (status == "drive") {
    appState.recording = 1;
  } else if (status == "parking") {
    appState.recording = 1;
    if (si->parkingRecTime == 6) stopBatteryCutTimer();
  } else if (status == "stopcfm") {
    // The rear-camera sequences stop recording themselves while their window is up; that window
    // must stay, so the prompt and popup change are skipped.
    if (!p->isRearCamWindow()) {
      CLOG("-----------stop cofirm");
      setFrontLedTwinkle(0);
      setRearLedTwinkle(0);
      playVoiceIfIdle("sound/007.pcm");
      p->showWindow(false, true);
      displayTimerStart();
    }
    // Cleared in both cases, because waitRecordingState(0) depends on it.
    appState.recording = 0;
  } else if (status == "rrestartcfm") {
    // Set before the timer starts, since runHandleInput reads it when the timer fires. If the
    // timer is already running, startInputTimer resets it to 0.
    pendingAction = 3;
    startInputTimer();
  }
}

// Checks once a second, 16 times, then returns without reporting the time-out, so callers go on
// either way. A change after 2.5 s is seen at about 3 s. runRecordEvent sets the flag, so the
// thread delivering those events must not wait here.
void SysCtrl::waitRecordingState(int state) {
  for (int i = 0; i < 16; ++i) {
    if (appState.recording == state) return;
    ::sleep(1);
  }
}

void SysCtrl::rearCameraEnable() {
  // Only a running fenwix is held: a pid of 0 would stop our whole group.
  const pid_t pid = appContext.recorderPid;
  if (pid > 0) ::kill(pid, SIGSTOP);
  setTouchResume(false);
  std::string ignored;
  board::read_node(nodes::kRearEnable, &ignored);  // reading the node enables the camera
  setTouchResume(true);
  // The pid is compared again so that SIGCONT goes out only if fenwix is still the process that
  // was stopped.
  if (pid > 0 && appContext.recorderPid == pid) ::kill(pid, SIGCONT);
  CLOG_AS("SysCtrl", "===================================");
}

// Runs the one sequence chosen by pendingAction, on the input timer, so its long waits do not hold
// routingMutex.
void SysCtrl::runHandleInput() {
  SysInfo* si = getSysInfoRecord();
  if (appState.lcdOn == 0 && appState.tempLcdOff == 0) setBacklight(si->lcdBright);
  PopupCtrl* p = appContext.popupCtrl;
  switch (pendingAction.load()) {
    case 3:
      displayTimerStop();
      CLOG("SYS_RCAMINIT");
      CLOG("\n\n===== rear enable ==============");
      rearCameraEnable();
      send(dashcam::MSG_UI_SWITCH_RECMODE_RRESTART, 0);
      break;
    case 1:
      appContext.systemMsgQ->sendBlendIfChanged(0, appState.blendCache);
      displayTimerStop();
      CLOG("SYS_RCAMIN");
      echoToNode(kRearDisable, "0");
      // Both checks go off so the switching below is not taken for another plug event; the "ready"
      // status arms the fitting one again.
      setRearCameraPlugInCheck(false);
      setRearCameraPlugOutCheck(false);
      // Must be shown before the stop, as "stopcfm" looks for this window.
      p->show_rear_cam_Window(20, "REARCAM_INSERT", "share/images/popup/backcamera/back-connection.png");
      if (mainMenu) mainMenu->stopRecording(false);
      // Recording should have ended before rearCameraEnable halts fenwix, which cannot confirm
      // anything while stopped.
      waitRecordingState(0);
      CLOG("\n\n===== rear enable ==============");
      rearCameraEnable();
      send(dashcam::MSG_UI_REC_RESTART, 1);
      waitRecordingState(1);
      break;
    case 2:
      appContext.systemMsgQ->sendBlendIfChanged(0, appState.blendCache);
      displayTimerStop();
      CLOG("SYS_RCAMOUT");
      setRearCameraPlugInCheck(false);
      setRearCameraPlugOutCheck(false);
      echoToNode(kRearAlive, "0");
      p->show_rear_cam_Window(20, "REARCAM_REMOVE", "share/images/popup/backcamera/back-separate.png");
      // No camera has to be enabled on removal, so fenwix is never held here: it is stopped,
      // awaited and restarted.
      send(dashcam::MSG_UI_REC_STOP, 0);
      waitRecordingState(0);
      send(dashcam::MSG_UI_REC_RESTART, 1);
      break;
    default:
      break;
  }
  // Cleared last, so a later timer shot does not repeat the sequence.
  pendingAction = 0;
}
