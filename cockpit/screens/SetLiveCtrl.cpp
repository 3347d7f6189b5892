// The live view's least part (SetLiveCtrl.h).
#include "screens/SetLiveCtrl.h"

#include <cstdio>

#include "Log.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"

SetLiveCtrl::SetLiveCtrl() {
  ctrlName = "SetLiveCtrl";
  appContext.ctrlList.push_back(this);
  disableTimeOutEvent();
  disableInput();
  createInputTimer();
  enableRecordEvent();
  appContext.liveCtrl = this;
}

void SetLiveCtrl::createInputTimer() { inputTimer = new MMSTimer(true); }

bool SetLiveCtrl::loadDialog() {
  const std::string file = "share/script/live_view.xml";
  try {
    window_ = appContext.dialogManager.loadDialog(file, appContext.dialogTheme);
  } catch (const MMSError&) {
    CLOG("(%s) loading XML Error", file.c_str());
  }
  if (window_ == nullptr) return false;
  // The voltage the microcontroller thread measured, once a second.
  voltTimer_ = new MMSTimer(false);
  voltTimer_->timeOut.connect([this] {
    char v[16];
    std::snprintf(v, sizeof v, "%2.1fV", appState.batteryVoltage.load());
    if (auto* l = dynamic_cast<MMSLabelWidget*>(window_->findWidget("live_volt"))) l->setText(v);
  });
  voltTimer_->start(1000);
  return true;
}

bool SetLiveCtrl::loadingCurrentWindows() {
  if (window_ == nullptr && !loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
  return true;
}

void SetLiveCtrl::showCurrWindows(bool show) {
  loadingCurrentWindows();
  if (window_ == nullptr) return;
  if (show) {
    showMode();
    window_->show();
  } else {
    window_->hide();
  }
}

void SetLiveCtrl::setVisible(bool show) {
  if (window_ == nullptr) return;
  if (show) window_->show();
  else window_->hide();
}

void SetLiveCtrl::showMode() {
  if (window_ == nullptr) return;
  if (auto* l = dynamic_cast<MMSLabelWidget*>(window_->findWidget("live_mode")))
    l->setText(appState.recordMode == 1 ? "LIVE_DRIVE" : "LIVE_PARKING");
  if (auto* l = dynamic_cast<MMSLabelWidget*>(window_->findWidget("live_rec")))
    l->setText(appState.recording == 1 ? "LIVE_REC" : "LIVE_STOP");
}

void SetLiveCtrl::runRecordEvent(const std::string& status, const std::string&) {
  const bool drive = status == "drive";
  if (!drive && status != "parking") {
    if (status == "stopcfm") showMode();
    return;
  }
  appContext.popupCtrl->showWindow(false, false);
  appState.recordMode = drive ? 1 : 2;
  if (drive) setGpsEnable(true);
  appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, drive ? dashcam::MSG_UI_SWITCH_NOR_CFM : dashcam::MSG_UI_SWITCH_PARK_CFM,
                               0);
  appState.parkEventCount = 0;
  showMode();
}
