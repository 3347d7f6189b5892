// The main menu's start-up part (MainMenuCtrl.h).
#include "screens/MainMenuCtrl.h"

#include "Log.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"
#include "screens/SetLiveCtrl.h"

MainMenuCtrl::MainMenuCtrl() {
  ctrlName = "MainMenuCtrl";
  appContext.ctrlList.push_back(this);
  disableTimeOutEvent();
  disableInput();
  createInputTimer();
  enableRecordEvent();
  appContext.menuCtrl = this;
  live_ = new SetLiveCtrl();
  if (appContext.popupCtrl) appContext.popupCtrl->showloadingWindow(120);
  playVoice("sound/001.pcm");
}

void MainMenuCtrl::createInputTimer() { inputTimer = new MMSTimer(true); }

void MainMenuCtrl::showCurrWindows(bool) {}

void MainMenuCtrl::runRecordEvent(const std::string& status, const std::string&) {
  // The recorder is up: the live view takes the screen.
  if (status == "ready") {
    appState.liveVideoShown = 1;
    live_->showCurrWindows(true);
  }
}

void MainMenuCtrl::stopRecording(bool flag) {
  displayTimerStop();
  CLOG("stopRecording=================rear:%d, ACC:%d", appState.rearCamConnected.load(), appState.accOn.load());
  if (appState.recording != 1) return;
  if (flag) appState.liveVideoShown = 0;
  appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_REC_STOP, 0);
  if (flag) {
    setRearCameraPlugInCheck(false);
    setRearCameraPlugOutCheck(false);
    appContext.popupCtrl->showloadingWindow(15);
    for (int i = 0; i < 3000 && appContext.popupCtrl->isPopupBusy(); ++i) {
    }
  }
}
