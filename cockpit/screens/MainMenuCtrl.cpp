// The main menu and its screen tree (MainMenuCtrl.h).
#include "screens/MainMenuCtrl.h"

#include <unistd.h>

#include <algorithm>

#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "SysCtrl.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"
#include "screens/ToRecorder.h"
#include "screens/SetSystemCtrl.h"
#include "screens/SetVoiceCtrl.h"
#include "screens/SetBrowseCtrl.h"
#include "screens/SetLdwsCtrl.h"
#include "screens/SetLiveCtrl.h"
#include "screens/SetMemoryCtrl.h"
#include "screens/SetCamMenuCtrl.h"
#include "screens/SetInfoCtrl.h"

// Shows the main menu, owns the screens behind its buttons and starts or stops the recorder as the
// user moves between them. A tap passes through the input filter and a timer to runHandleInput,
// which opens the chosen screen. Restarts go through scheduleCommand to a second timer, and the
// recorder's report then opens the live view in runRecordEvent, unless moveRecordEvents has passed
// the reports to the lane screen. inputBusy and pressState guard the touch path; commandMutex_
// guards the pending and running commands.
const char* const MainMenuCtrl::kButtonNames[kButtons] = {
    "setLiveCtrl", "setCamMenuCtrl", "setVoiceCtrl", "setMemoryCtrl",
    "setSystemCtrl", "setBrowseCtrl", "setInfoCtrl", "setLdws"};

using screens::blend;
using screens::popup;
using screens::send;

namespace {

// The loading window's own 15 s and a margin: a lost "stopcfm" or a dead
// fenwix never holds the caller longer.
constexpr int kStopWaitMs = 16000;

}  // namespace

MainMenuCtrl::MainMenuCtrl() {
  ctrlName = "MainMenuCtrl";
  appContext.ctrlList.push_back(this);
  appContext.menuCtrl = this;
  enableTimeOutEvent();
  enableRecordEvent();
  pendingCommand = 0;
  pressState = 0;
  inputBusy = false;
  if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
  if (!init()) CLOG("%s init() Error", ctrlName.c_str());
  // The tree, in its order: ctrlList's order is the order of event delivery.
  liveCtrl = new SetLiveCtrl();
  children[0] = liveCtrl;
  // The index must match kButtonNames, because runHandleInput looks up the name and opens the
  // child at the same index. The last arm takes the index left over, that of setInfoCtrl.
  for (int i = 1; i < kButtons; ++i)
    children[i] = i == 1          ? static_cast<BaseCtrl*>(new SetCamMenuCtrl())
                  : i == 2        ? static_cast<BaseCtrl*>(new SetVoiceCtrl())
                  : i == 3        ? static_cast<BaseCtrl*>(new SetMemoryCtrl())
                  : i == 4        ? static_cast<BaseCtrl*>(new SetSystemCtrl())
                  : i == kBrowser ? static_cast<BaseCtrl*>(new SetBrowseCtrl())
                  : i == kLdws    ? static_cast<BaseCtrl*>(new SetLdwsCtrl())
                                  : static_cast<BaseCtrl*>(new SetInfoCtrl());
  liveCtrl->stopRecordSignal.connect(sigc::mem_fun(*this, &MainMenuCtrl::stopRecording));
  liveCtrl->restartRecordSignal.connect(sigc::mem_fun(*this, &MainMenuCtrl::selectRecordMode));
  liveCtrl->parkEventsSignal.connect(sigc::mem_fun(*this, &MainMenuCtrl::showParkingEvents));
  liveCtrl->ldwsSettingSignal.connect(sigc::mem_fun(*this, &MainMenuCtrl::showLdwsSetting));
  if (popup()) popup()->showloadingWindow(120);
  playVoice("sound/001.pcm");
}

MainMenuCtrl::~MainMenuCtrl() {
  // The timers go first, as their handlers reach into the children and the window. liveCtrl is
  // children[0], so the loop deletes it last and it needs no delete of its own.
  delete commandTimer;
  delete inputTimer;
  for (int i = kButtons - 1; i >= 0; --i) delete children[i];
  delete menuWindow;
  if (appContext.menuCtrl == this) appContext.menuCtrl = nullptr;
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

void MainMenuCtrl::createInputTimer() {
  if (inputTimer) return;
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect([this] { runHandleInput(); });
}

bool MainMenuCtrl::loadDialog() {
  try {
    menuWindow = appContext.dialogManager.loadDialog(kDialog, appContext.dialogTheme);
  } catch (const MMSError&) {
    menuWindow = nullptr;
  }
  if (menuWindow == nullptr) CLOG("(%s) loading XML Error", kDialog);
  return menuWindow != nullptr;
}

bool MainMenuCtrl::init() {
  // Both timers are made before the window is checked, since scheduleCommand uses commandTimer
  // without a null test.
  createInputTimer();
  if (commandTimer == nullptr) {
    commandTimer = new MMSTimer(true);
    commandTimer->timeOut.connect([this] { runScheduledCommand(); });
  }
  if (menuWindow == nullptr) return false;
  menuWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &MainMenuCtrl::menuWindow_onBeforeHandleInput));
  for (int i = 0; i < kButtons; ++i) {
    menuButtons[i] = menuWindow->findWidget(kButtonNames[i]);
    if (menuButtons[i] == nullptr) return false;
  }
  return true;
}

bool MainMenuCtrl::inside(MMSWidget* w, int x, int y) {
  // The right and bottom edges lie outside: x = 10 with width 100 covers 10 to 109, so adjoining
  // buttons never both match.
  const MMSFBRectangle r = w->getGeometry();
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

void MainMenuCtrl::menuButtons_getPress(int x, int y) {
  int hit = -1;
  for (int i = 0; i < kButtons && hit < 0; ++i)
    if (menuButtons[i] && inside(menuButtons[i], x, y)) hit = i;
  if (hit < 0) return;
  for (int i = 0; i < kButtons; ++i) menuButtons[i]->setSelected(i == hit);
}

// A release counts only on the button that the press selected. Otherwise null is returned and at
// most lastButton stays selected; when that is null the whole menu is cleared.
MMSWidget* MainMenuCtrl::menuButtons_getRelease(int x, int y) {
  pressedWidget = nullptr;
  for (int i = 0; i < kButtons; ++i) {
    MMSWidget* b = menuButtons[i];
    if (b == nullptr || !inside(b, x, y) || !b->isSelected()) continue;
    pressedWidget = b;
    lastButton = b;
    playClick(true);
    for (int j = 0; j < kButtons; ++j)
      if (j != i) menuButtons[j]->setSelected(false);
    return b;
  }
  pressedWidget = lastButton;
  for (int j = 0; j < kButtons; ++j)
    if (menuButtons[j] && menuButtons[j] != lastButton) menuButtons[j]->setSelected(false);
  return nullptr;
}

bool MainMenuCtrl::menuWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* event) {
  // init fills the array in order and stops at the first missing button, so a last entry that is
  // set means all are set. The loops that use the buttons without a null test rely on this.
  if (inputBusy || menuButtons[kButtons - 1] == nullptr) return true;
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
    menuButtons_getPress(event->posx, event->posy);
  } else if (event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
    if (menuButtons_getRelease(event->posx, event->posy) != nullptr) {
      // Set before the timer starts: the handler clears it at its end, and setting it later could
      // undo that and lock the menu.
      inputBusy = true;
      pressState = 2;
      startInputTimer();
    }
  }
  return true;
}

void MainMenuCtrl::startInputTimer() {
  if (inputTimer->isRunning()) {
    inputBusy = false;
    pressedWidget = nullptr;
    pressState = 0;
    return;
  }
  inputTimer->start(1);
}

void MainMenuCtrl::runHandleInput() {
  MMSWidget* w = pressedWidget;
  if (pressState == 2 && w != nullptr) {
    const std::string name = w->getName();
    int index = 0;
    while (index < kButtons && name != kButtonNames[index]) ++index;
    BaseCtrl* child = index < kButtons ? children[index] : nullptr;
    if (name == "setLiveCtrl") {
      // Returns at once while recording, and the live view can then open straight away; from 0 it
      // only schedules a restart.
      selectRecordMode(true);
      if (appState.recording == 1) {
        appState.liveVideoShown = 1;
        setTouchEnable(false);
        liveCtrl->showCurrWindows(true);
        setVisible(false);
        setTouchEnable(true);
      }
      // Otherwise the live view opens when the recorder reports its mode.
    } else if (name == "setLdws") {
      openLdwsSetting(child);
    } else if (child != nullptr) {
      // This may block until the recorder has stopped or the wait runs out; inputBusy stays set,
      // so menu taps are ignored meanwhile.
      stopRecording(true);
      if (liveCtrl->bodyWindowOf()) liveCtrl->bodyWindowOf()->setBgImagePath(SetLiveCtrl::kCoverImage);
      child->showCurrWindows(true);
    }
    w->setSelected(false);
  }
  pressState = 0;
  lastButton = nullptr;
  inputBusy = false;
}

void MainMenuCtrl::selectRecordMode(bool withLoading) {
  if (appState.recording != 0) return;
  appState.liveVideoShown = 1;
  const int park = getSysInfoRecord()->parkRecSet;
  const bool accOff = appState.accOn == 0;
  // The park setting and the rear camera matter only with accOn at 0. Then setting 0 with a rear
  // camera gives 2, setting 1 gives 3 with or without one, and the other cases stay at 4.
  int command = 4;
  if (park == 0 && appState.rearCamConnected == 1 && accOff) command = 2;
  else if (park == 1 && accOff) command = 3;
  scheduleCommand(command);
  if (withLoading && popup()) popup()->showloadingWindow(15);
}

void MainMenuCtrl::scheduleCommand(int code) {
  std::lock_guard<std::mutex> lk(commandMutex_);
  // The same command already being carried out would only be doubled (two
  // restarts for one stop); a different one runs after it.
  if (code == runningCommand_) return;
  // One slot, not a queue: if 4 is waiting and 3 arrives before the timer fires, only 3 is run.
  pendingCommand = code;
  if (!commandTimer->isRunning()) commandTimer->start(1);
}

void MainMenuCtrl::runScheduledCommand() {
  int code;
  {
    // Taking the code and marking it as running is one step under the lock, so scheduleCommand
    // cannot look in between and miss it.
    std::lock_guard<std::mutex> lk(commandMutex_);
    code = pendingCommand.exchange(0);
    runningCommand_ = code;
  }
  // Called without the lock, because a command can sleep and scheduleCommand must not have to wait
  // for it.
  runCommand(code);
  std::lock_guard<std::mutex> lk(commandMutex_);
  // Cleared under the same lock as the check that follows: a caller that found the timer running
  // has left its code for this check to pick up.
  runningCommand_ = 0;
  // A code that came while this one ran: its turn now (the timer's handler
  // may start the timer again).
  if (pendingCommand != 0) commandTimer->start(1);
}

void MainMenuCtrl::runCommand(int code) {
  switch (code) {
    case 2:
      send(dashcam::MSG_UI_SET_LIVE_LAYOUT, 2);
      blend(0);
      ::usleep(150 * 1000);
      // Both checks are off before the rear camera's node is written, so they are not active while
      // that change takes effect.
      setRearCameraPlugInCheck(false);
      setRearCameraPlugOutCheck(false);
      echoToNode(nodes::kRearDisable, "0");
      send(dashcam::MSG_UI_SWITCH_RECMODE_PARK_RESTART, 0);
      break;
    case 3:
      if (popup()) popup()->showloadingWindow(30);
      if (!isRearCameraConnected()) SysCtrl::rearCameraEnable();
      send(dashcam::MSG_UI_REC_RESTART, 1);
      break;
    case 4:
      send(dashcam::MSG_UI_REC_RESTART, 0);
      break;
    default:
      break;
  }
}

void MainMenuCtrl::stopRecording(bool withLoading) {
  displayTimerStop();
  CLOG("stopRecording=================rear:%d, ACC:%d ", appState.rearCamConnected.load(), appState.accOn.load());
  if (appState.recording != 1) return;
  if (withLoading) appState.liveVideoShown = 0;
  send(dashcam::MSG_UI_REC_STOP, 0);
  // Without the loading window the request is merely sent; the outcome is not awaited.
  if (!withLoading) return;
  setRearCameraPlugInCheck(false);
  setRearCameraPlugOutCheck(false);
  if (popup() == nullptr) return;
  // Shown before the polling, which ends once the popup is no longer busy or after 1600 calls of
  // 10 ms, 16 s in all.
  popup()->showloadingWindow(15);
  // isPopupBusy sleeps 10 ms a call.
  for (int waited = 0; waited < kStopWaitMs && popup()->isPopupBusy(); waited += 10) {
  }
}

void MainMenuCtrl::runRecordEvent(const std::string& status, const std::string&) {
  // Only these three reports bring up the live view; the display timer rests while the screens
  // change over.
  if (status != "ready" && status != "drive" && status != "parking") return;
  displayTimerStop();
  if (menuWindow) menuWindow->hide();
  liveCtrl->showCurrWindows(true);
  setVisible(false);
  displayTimerStart();
}

void MainMenuCtrl::runTimeOutEvent() {
  setVisible(false);
  selectRecordMode(true);
}

// Acts only on a change and waits until it is complete, so a caller can go on to the next screen
// right after.
void MainMenuCtrl::setVisible(bool show) {
  if (menuWindow == nullptr) return;
  if (show && !menuWindow->isShown()) {
    menuWindow->show();
    menuWindow->waitUntilShown();
  } else if (!show && menuWindow->isShown()) {
    menuWindow->hide();
    menuWindow->waitUntilHidden();
  }
}

void MainMenuCtrl::showCurrWindows(bool show) {
  if (menuWindow == nullptr) return;
  if (show) {
    pushWindows(menuWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
  } else {
    menuWindow->hide();
    popWindows(true);
  }
}

// Takes the reports from the menu and the live view and gives them to the lane screen. It works
// one way only: false changes nothing.
void MainMenuCtrl::moveRecordEvents(bool move) {
  if (!move) return;
  disableRecordEvent();
  liveCtrl->disableRecordEvent();
  children[kButtons - 1]->enableRecordEvent();
}

void MainMenuCtrl::openLdwsSetting(BaseCtrl* ldws) {
  // The lane finder needs the recorder running: this screen does not stop
  // it, it takes the recorder's reports while open instead.
  if (appState.accOn != 1) return;
  // Done before the restart, so that its "ready" reaches the lane screen and not runRecordEvent,
  // which would open the live view.
  moveRecordEvents(true);
  selectRecordMode(false);
  // Must follow selectRecordMode, which sets this to 1 when it schedules a restart.
  appState.liveVideoShown = 0;
  if (popup()) popup()->showloadingWindow(15);
  // Not recording: the restart's "ready" opens the screen.
  if (appState.recording != 1) return;
  if (menuWindow) menuWindow->hide();
  moveRecordEvents(true);
  if (popup()) popup()->showloadingWindow(30);
  setTouchEnable(false);
  setVisible(false);
  ::usleep(ldwsOpenDelayMs * 1000);
  ldws->showCurrWindows(true);
  setTouchEnable(true);
  if (popup()) popup()->showWindow(false, false);
  appState.ldwsScreenOpen = 1;
}

// Reached by a signal from the live view. Unlike openLdwsSetting it schedules no restart and adds
// no delay; when not recording it only moves the reports.
void MainMenuCtrl::showLdwsSetting() {
  BaseCtrl* ldws = children[kButtons - 1];
  moveRecordEvents(true);
  if (appState.recording != 1) return;
  appState.liveVideoShown = 0;
  if (popup()) popup()->showloadingWindow(30);
  setTouchEnable(false);
  setVisible(false);
  ldws->showCurrWindows(true);
  appState.ldwsScreenOpen = 1;
  setTouchEnable(true);
  if (popup()) popup()->showWindow(false, false);
}

void MainMenuCtrl::showParkingEvents(time_t from, time_t to) {
  lastEventsFrom = from;
  lastEventsTo = to;
  CLOG("parking events %ld .. %ld", static_cast<long>(from), static_cast<long>(to));
  // The browser opens only after the recorder has stopped or the wait has run out. The cast below
  // relies on the constructor having put a SetBrowseCtrl at kBrowser.
  stopRecording(true);
  static_cast<SetBrowseCtrl*>(children[kBrowser])->showEvtFileLists(from, to);
}
