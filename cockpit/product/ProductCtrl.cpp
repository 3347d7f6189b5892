// The factory test controller: construction, dialogs, the menu, events, the
// recorder and the worker (ProductCtrl.h).
#include "product/ProductCtrl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "AppState.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"
#include "common/tick.h"
#include "common/control_message.h"
#include "product/SerialCtrl.h"
#include "product/ThreadCtrl.h"

namespace {

// The dialogs after main.xml, in load order, and where each goes (a
// testWindows index, or -1/-2/-3 for the defect-pixel, image-processor and
// video windows).
struct ProductDialog {
  const char* file;
  int index;
};
// Negative, so they cannot be taken for a place in testWindows_.
constexpr int kFdpc = -1, kIsp = -2, kVideo = -3;
// loadDialog stops at the first file that fails, so the windows listed after it stay unset.
constexpr ProductDialog kDialogs[] = {
    {"share/script/product/main_menu.xml", ProductCtrl::kMenu}, {"share/script/product/audio.xml", ProductCtrl::kAudio},
    {"share/script/product/fcam.xml", ProductCtrl::kFcam},      {"share/script/product/gsensor.xml", ProductCtrl::kGsensor},
    {"share/script/product/gps.xml", ProductCtrl::kGps},        {"share/script/product/lcd.xml", ProductCtrl::kLcd},
    {"share/script/product/mode.xml", ProductCtrl::kMode},      {"share/script/product/micom.xml", ProductCtrl::kMicom},
    {"share/script/product/rtc.xml", ProductCtrl::kRtc},        {"share/script/product/mmc.xml", ProductCtrl::kMmc},
    {"share/script/product/fdpc.xml", kFdpc},                   {"share/script/product/isp.xml", kIsp},
    {"share/script/product/videobg.xml", kVideo},
};

// The texts must match the widget names in the menu dialog and the comparisons in
// onMainMenuButtonClick, which goes by name and not by position.
constexpr const char* kMenuButtons[9] = {"button_lcd", "button_fcam", "button_mode",  "button_audio",  "button_rtc",
                                         "button_mmc", "button_gps",  "button_micom", "button_gsensor"};
constexpr const char* kRecorderCommand = "./bin/fenwix";

}  // namespace

// Builds the factory mode in dependent steps. The event subscription stands before msgQ_ starts,
// so the first recorder report already has a listener, and the dialogs are loaded before init
// looks up widgets in them. A failed load or init is only logged and construction goes on, which
// is why the show methods check their windows for null.
ProductCtrl::ProductCtrl() {
  // 1-2.
  ctrlName = "ProductCtrl";
  // onEvent goes through this list, so a controller that is not in it gets no key or recorder
  // events.
  appContext.ctrlList.push_back(this);
  appContext.themeManager = MMSWindowManager::instance()->getThemeManager();
  appContext.translator = MMSWindowManager::instance()->getTranslator();
  setLanguage(1);
  // 3. The factory screens show no popup, but the shared popups exist.
  appContext.popupCtrl = new PopupCtrl(&appContext.popupDialogManager, appContext.dialogTheme);
  // 4.
  signup_ = new MMSEventSignup("VONKINPUTEVENT");
  signup_->onSubscription.connect(sigc::mem_fun(*this, &ProductCtrl::onEvent));
  signup_->executeSubscription();
  // 5. fenwix's reports become framework events from here on.
  msgQ_ = new SystemMsgQ();
  msgQ_->openQ();
  appContext.systemMsgQ = msgQ_;
  msgQ_->start();
  // 6.
  serialCtrl_ = new SerialCtrl();
  serialCtrl_->start();
  // 8-9.
  if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
  if (!init()) CLOG("%s init() Error", ctrlName.c_str());
  // 10-11.
  if (appContext.mainWindow) {
    appContext.mainWindow->setStaticZOrder(true);
    appContext.mainWindow->show();
  }
  setBacklight(3);
  // 12.
  modeTimer_ = new MMSTimer(false);
  // The two timers are created and connected here but not started.
  modeTimer_->timeOut.connect(sigc::mem_fun(*this, &ProductCtrl::modeTimeOut));
  tempOff_ = true;
  tempTimer_ = new MMSTimer(false);
  tempTimer_->timeOut.connect(sigc::mem_fun(*this, &ProductCtrl::tempButtonTimeOut));
  // 13.
  const GsensorStorage& g = appState.gsensorStorage;
  CLOG("Gsensor xOffset=%3d yOffset=%3d zOffset=%3d", g.xOffset, g.yOffset, g.zOffset);
  // 14. The Part's one-second pause after construction is left out: nothing
  // waits on it and the menu shows sooner.
  appContext.recorderPid = 0;
  focusValue_ = 48;
}

bool ProductCtrl::loadDialog() {
  const std::string mainFile = "share/script/main.xml";
  MMSWindow* root = nullptr;
  try {
    root = appContext.dialogManager.loadDialog(mainFile, appContext.dialogTheme);
  } catch (const MMSError&) {
    CLOG("(%s) loading XML Error", mainFile.c_str());
  }
  // A thrown MMSError and a null result both end here; without the root window the child dialogs
  // have no parent.
  if (root == nullptr) return false;
  appContext.mainWindow = root;
  // The layer offers touches to the top-level window; the factory windows
  // are its children, so their filters are reached from here.
  root->onBeforeHandleInput.connect(sigc::mem_fun(*this, &ProductCtrl::mainWindow_onBeforeHandleInput));
  for (const ProductDialog& d : kDialogs) {
    MMSWindow* w = nullptr;
    try {
      w = appContext.dialogManager.loadChildDialog(d.file, root, appContext.dialogTheme);
    } catch (const MMSError&) {
      w = nullptr;
    }
    if (w == nullptr) {
      std::printf("Don't have local %s\n", d.file);
      std::fflush(stdout);
      return false;
    }
    if (d.index >= 0) testWindows_[d.index] = w;
    else if (d.index == kFdpc) fdpcWindow_ = w;
    else if (d.index == kIsp) ispWindow_ = w;
    else videoWindow_ = w;
  }
  return true;
}

// Fails when the menu or one of its nine buttons is missing, and then none of the test screens is
// set up, nor is the start clock handled by rtcInit. The init calls further down return nothing: a
// screen with missing widgets does not fail the whole.
bool ProductCtrl::init() {
  MMSWindow* menu = testWindows_[kMenu];
  if (menu == nullptr) return false;
  for (int i = 0; i < 9; ++i) {
    menuButtons_[i] = menu->findWidget(kMenuButtons[i]);
    if (menuButtons_[i] == nullptr) return false;
    menuButtons_[i]->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onMainMenuButtonClick));
  }
  audioInit();
  fcamInit();
  gsensorInit();
  gpsInit();
  lcdInit();
  modeInit();
  micomInit();
  rtcInit();
  mmcInit();
  return true;
}

// Passes the event to at most one screen filter, the first shown one in the order clock, display,
// video, mode. The extra widget checks keep the filters off incomplete screens, whose null widgets
// they would use. False leaves the event to the normal button handling.
bool ProductCtrl::mainWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* ev) {
  // Each child window fills the screen, so the coordinates are the same.
  MMSWindow* rtc = testWindows_[kRtc];
  if (rtc && rtc->isShown() && rtcLabels_[5]) return rtcWindow_onBeforeHandleInput(rtc, ev);
  MMSWindow* lcd = testWindows_[kLcd];
  if (lcd && lcd->isShown() && lcdButtons_[2]) return lcdWindow_onBeforeHandleInput(lcd, ev);
  if (videoWindow_ && videoWindow_->isShown()) return videoWindow_onBeforeHandleInput(videoWindow_, ev);
  MMSWindow* mode = testWindows_[kMode];
  if (mode && mode->isShown() && modeBack_) return modeWindow_onBeforeHandleInput(mode, ev);
  return false;
}

void ProductCtrl::showMainMenuWindow(bool show) {
  MMSWindow* w = testWindows_[kMenu];
  if (w == nullptr) return;
  if (show) w->show();
  else w->hide();
}

// Leaves exactly one of the test windows visible. The menu is in the same array, so opening a test
// hides it as well. Each change is waited for before the next window is touched.
void ProductCtrl::showTestWindow(int index) {
  for (int i = 0; i < kTestWindows; ++i) {
    MMSWindow* w = testWindows_[i];
    if (w == nullptr) continue;
    if (i == index) {
      w->show();
      w->waitUntilShown();
    } else {
      w->hide();
      w->waitUntilHidden();
    }
  }
}

void ProductCtrl::onMainMenuButtonClick(MMSWidget* widget) {
  // A null widget gives an empty name, which matches no branch.
  const std::string name = widget ? widget->getName() : "";
  if (name == "button_lcd") showTestWindow(kLcd);
  else if (name == "button_fcam") showTestWindow(kFcam);
  else if (name == "button_audio") showTestWindow(kAudio);
  else if (name == "button_rtc") showRtcTest(true);
  else if (name == "button_mmc") showMmcTest(true);
  else if (name == "button_mode") showModeTest(true);
  else if (name == "button_gps") showGpsTest(true);
  else if (name == "button_micom") showMicomTest(true);
  else if (name == "button_gsensor") showGsensorTest(true);
}

// Hands an event to each registered controller that asked for its kind: MICOM goes by inputKind,
// RECORDER by recordEventKind. Other headings are ignored.
void ProductCtrl::onEvent(MMSEvent* event) {
  const std::string heading = event->getHeading();
  if (heading == "VONKINPUTEVENT.MICOM") {
    for (BaseCtrl* c : appContext.ctrlList)
      if (c->inputKind == 1) {
        CLOG("VONKINPUTEVENT.MICOM : %s", c->ctrlName.c_str());
        c->postKeyPressEvent();
      }
  } else if (heading == "VONKINPUTEVENT.RECORDER") {
    for (BaseCtrl* c : appContext.ctrlList)
      if (c->recordEventKind == kRecordEvent) {
        const std::string status = event->getData("status"), value = event->getData("value");
        CLOG("VONKINPUTEVENT.RECORDER : %s(%s)", c->ctrlName.c_str(), value.c_str());
        c->runRecordEvent(status, value);
      }
  }
}

// Waits until no recorder is closing, and returns false if wait_ms runs out first. The caller must
// hold recorderMutex_; the wait releases it meanwhile, which lets the collecting thread in
// stopRecorder clear closingRecorder_. With nothing closing it returns true at once.
bool ProductCtrl::reapRecorder(std::unique_lock<std::mutex>& lock, unsigned wait_ms) {
  return recorderEnded_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return closingRecorder_ == 0; });
}

// Starts fenwix unless one is running or the last one is still closing, so two never run side by
// side from here. It can block for up to kRecorderCloseMs.
bool ProductCtrl::startRecorder() {
  std::unique_lock<std::mutex> lock(recorderMutex_);
  CLOG("\n\n===== startRecorder ==============");
  if (appContext.recorderPid != 0) {
    CLOG("a recorder runs already (pid %d): none started", static_cast<int>(appContext.recorderPid));
    return false;
  }
  if (!reapRecorder(lock, kRecorderCloseMs)) {
    CLOG("the last recorder (pid %d) has not ended: none started", static_cast<int>(closingRecorder_));
    return false;
  }
  const pid_t pid = startProgram(kRecorderCommand);
  // recorderPid is still 0 here, so a later call can try again.
  if (pid <= 0) {
    CLOG("cannot start %s", kRecorderCommand);
    return false;
  }
  appContext.recorderPid = pid;
  dashcam::ControlMessage m;
  // Drops the messages still queued for the UI before the new recorder is given its set-up.
  while (msgQ_->recvQ(&m, dashcam::MBOX_UI, true) >= 0) {
  }
  // The factory setting goes out before the message that the configuration is complete.
  msgQ_->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_FACTORY, 1);
  msgQ_->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_CFG_COMPLETE, 0);
  CLOG("===================================");
  return true;
}

// Asks fenwix to shut down by message and does not kill it. The reset and rear-link steps are done
// even when no recorder runs.
void ProductCtrl::stopRecorder() {
  std::unique_lock<std::mutex> lock(recorderMutex_);
  const pid_t pid = appContext.recorderPid;
  if (pid != 0) msgQ_->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_POWER_OFF, 0);
  CLOG("Post System Shutdown");
  setIspReset(false);
  echoToNode(nodes::kRearLinkDisable, "0");
  if (pid == 0) return;
  // fenwix takes up to 6 s to close: a thread of its own collects it the
  // moment it ends (no zombie), and a new start waits for that.
  closingRecorder_ = pid;
  // Both fields change under the lock, so startRecorder finds the recorder either running or
  // closing, never neither while it still lives.
  appContext.recorderPid = 0;
  std::thread([this, pid] {
    // Waits without the lock, so other calls are not held up while fenwix closes; a wait broken by
    // a signal is repeated. The thread is detached and uses this object, which must therefore
    // outlive it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(recorderMutex_);
    if (closingRecorder_ == pid) closingRecorder_ = 0;
    recorderEnded_.notify_all();
  }).detach();
  // Gives a quick end 200 ms and ignores the result; a slower one is left to the thread and to the
  // wait in startRecorder.
  reapRecorder(lock, 200);
}

// There is one worker at a time. If one exists, the call does nothing and mode is ignored, so
// callers check mode() before they connect to a signal.
void ProductCtrl::startThreadCtrl(int mode) {
  if (threadCtrl_ != nullptr) return;
  threadCtrl_ = new ThreadCtrl(mode);
  threadCtrl_->start();
}

void ProductCtrl::stopThreadCtrl() {
  if (threadCtrl_ == nullptr) return;
  // Cancel, then wait, then delete: the thread must have ended before its object goes.
  threadCtrl_->cancel();
  threadCtrl_->wait();
  delete threadCtrl_;
  ::usleep(300 * 1000);
  threadCtrl_ = nullptr;
}
