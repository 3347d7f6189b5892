// The live view's windows, buttons, command word, display time-out stages,
// defog and park shut-down (SetLiveCtrl.h).
#include "screens/SetLiveCtrl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "ReporterCtrl.h"
#include "SystemMsgQ.h"
#include "board/clock.h"
#include "common/control_message.h"
#include "screens/ToRecorder.h"
#include "common/tick.h"

using screens::blend;
using screens::popup;
using screens::send;

namespace {

// The image processor's defog register.
constexpr uint32_t kDefogRegister = 0xE0B0;

// The trailing slash is needed because image() joins the folder and file name with nothing in
// between.
constexpr const char* kLive = "share/images/live/";

std::string image(const std::string& name) { return std::string(kLive) + name; }

// The index is the record-state code: 0 is red, 2 blue, 4 yellow. A null entry has no ball of its
// own, and refresh() decides what to show for it. The array must keep eight entries, because
// refresh() checks only for 0 to 7 before indexing.
const char* const kRecordBalls[8] = {"LIVE-red-ball.png", nullptr, "LIVE-blue-ball.png", nullptr,
                                     "LIVE-yellow-ball.png", nullptr, nullptr, nullptr};

// The right and bottom edges are exclusive: with r.x = 100 and r.w = 50, x from 100 to 149 hits
// and 150 misses. A widget that was not found is never hit.
bool inside(MMSWidget* w, int x, int y) {
  if (w == nullptr) return false;
  const MMSFBRectangle r = w->getGeometry();
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// Every window is told to show before the first wait, so the windows come up together and the
// caller continues only when all are up.
void show_and_wait(std::initializer_list<MMSWindow*> ws) {
  for (MMSWindow* w : ws) w->show();
  for (MMSWindow* w : ws) w->waitUntilShown();
}

void hide_and_wait(std::initializer_list<MMSWindow*> ws) {
  for (MMSWindow* w : ws) w->hide();
  for (MMSWindow* w : ws) w->waitUntilHidden();
}

}  // namespace

SetLiveCtrl::SetLiveCtrl() {
  ctrlName = "SetLiveCtrl";
  appContext.ctrlList.push_back(this);
  appContext.liveCtrl = this;
  enableTimeOutEvent();
  enableRecordEvent();
  // Any stage other than 1 makes the next display time-out take the backlight branch of
  // runTimeOutEvent().
  appState.timeOutStage = 2;
  defogTimer = new MMSTimer(false);
  // Command 5, which this handler queues, also stops the timer through defogTimerDuration(0).
  defogTimer->timeOut.connect([this] { defogTimeOut(); });
  sysoffTimer = new MMSTimer(true);
  sysoffTimer->timeOut.connect([this] { sysoffTimeOut(); });
  // Must come before init(), which starts the refresh timer: its handler queues commands through
  // inputTimer without a null check.
  createInputTimer();
  // A failed load or init is only logged and the object lives on, so windows and widgets may stay
  // null. That is why many methods test them first.
  if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
  if (!init()) CLOG("%s init() Error", ctrlName.c_str());
  // The live view hears of the rear camera before the system controller.
  if (appContext.reporterCtrl)
    appContext.reporterCtrl->rearCameraSignal.slots().push_front(
        sigc::mem_fun(*this, &SetLiveCtrl::onRearCameraPlug));
  if (popup()) popup()->eventCountSignal.connect(sigc::mem_fun(*this, &SetLiveCtrl::evtCountCallback));
  recordStatus = 0;
  debugEventSound = false;
  parkRecEnabled = true;
  ldwsTapUncalibrated = false;
}

SetLiveCtrl::~SetLiveCtrl() {
  // Timers first: their handlers use the windows.
  for (MMSTimer* t : {refreshTimer, defogTimer, sysoffTimer, inputTimer}) delete t;
  // The buttons are disconnected while their windows still exist; the windows are deleted just
  // below.
  for (const char* n : {"live-home", "live-defog", "live-ldws", "live-pip", "live-park-rec"}) setButtonsDisConn(n);
  delete topWindow;
  delete bodyWindow;
  delete bottomWindow;
  // Cleared only if it still points here, so a newer live view that has taken the slot keeps it.
  if (appContext.liveCtrl == this) appContext.liveCtrl = nullptr;
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

void SetLiveCtrl::createInputTimer() {
  if (inputTimer) return;
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect([this] { runHandleInput(); });
}

// The timer carries one request at a time. If it is still running, the new request is dropped, not
// queued: the word, the pressed widget and the busy flag are all reset. Callers that must not lose
// a request wait for the timer first, as requestLdwsWarning() does.
void SetLiveCtrl::startInputTimer() {
  if (inputTimer->isRunning()) {
    inputBusy = false;
    pressedWidget = nullptr;
    pendingCommand = 0;
    return;
  }
  inputTimer->start(1);
}

void SetLiveCtrl::postKeyPressEvent() {
  if (bodyWindow == nullptr) return;
  MMSEvent e("MMSINPUTEVENT.KEYPRESS");
  e.setData("micom", "RX");
  e.send();
}

// For an unknown name the result is null, as it is for "refresh" until init() has created that
// timer. The timers stay owned by this object.
MMSTimer* SetLiveCtrl::timerOf(const std::string& which) const {
  if (which == "input") return inputTimer;
  if (which == "refresh") return refreshTimer;
  if (which == "defog") return defogTimer;
  if (which == "sysoff") return sysoffTimer;
  return nullptr;
}

// A null result ends the loading at once. An exception is logged and the next file is still tried;
// the slot stays null, so the final test reports the failure.
bool SetLiveCtrl::loadDialog() {
  MMSWindow** slots[3] = {&topWindow, &bodyWindow, &bottomWindow};
  const char* files[3] = {kTopDialog, kBodyDialog, kBottomDialog};
  for (int i = 0; i < 3; ++i) {
    try {
      *slots[i] = appContext.dialogManager.loadDialog(files[i], appContext.dialogTheme);
      if (*slots[i] == nullptr) {
        CLOG("(%s) loading XML Error", files[i]);
        return false;
      }
    } catch (const MMSError&) {
      CLOG("(%s) loading XML Error", files[i]);
    }
  }
  return topWindow && bodyWindow && bottomWindow;
}

MMSWidget* SetLiveCtrl::find(MMSWindow* w, const char* name) { return w ? w->findWidget(name) : nullptr; }

bool SetLiveCtrl::init() {
  if (!topWindow || !bodyWindow || !bottomWindow) return false;
  // The two state labels are optional and refresh() tests them before use. The widgets looked up
  // after them are required: if one is missing, init() returns false before the refresh timer
  // starts.
  stateLabel1 = find(topWindow, "live_view_state_1");
  stateLabel2 = find(topWindow, "live_view_state_2");
  if (!(voltageLabel = find(topWindow, "voltage")) || !(recIcon = find(topWindow, "rec_icon")) ||
      !(voiceIcon = find(topWindow, "live-voice-top")) || !(gpsIcon = find(topWindow, "live-gps-top")) ||
      !(ldwsIcon = find(topWindow, "live-ldws-top")))
    return false;
  bodyWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &SetLiveCtrl::setLiveWindowBody_onBeforeHandleInput));
  if (!(warnLeft = find(bodyWindow, "ldws_warn_left")) || !(warnRight = find(bodyWindow, "ldws_warn_right")))
    return false;
  bottomWindow->onBeforeHandleInput.connect(
      sigc::mem_fun(*this, &SetLiveCtrl::setLiveWindowBottom_onBeforeHandleInput));
  bool ok = setButtonsConn(bottomWindow, "live-home", 1);
  // The call stands before "&& ok" so that one failed button does not keep the later ones from
  // being connected. The counts fit the values the setters take: defog 0 to 1, lane warning 0 to
  // 3, parking record 0 to 2.
  ok = setButtonsConn(bottomWindow, "live-defog", 2) && ok;
  ok = setButtonsConn(bottomWindow, "live-ldws", 4) && ok;
  ok = setButtonsConn(bottomWindow, "live-pip", 4) && ok;
  ok = setButtonsConn(bottomWindow, "live-park-rec", 3) && ok;
  if (!ok || !(pipButton = find(bottomWindow, "live-pip")) || !(ldwsButton = find(bottomWindow, "live-ldws")) ||
      !(parkRecButton = find(bottomWindow, "live-park-rec")))
    return false;
  // A second init() reuses the timer, so refreshTimeOut() is connected to it only once.
  if (refreshTimer == nullptr) {
    refreshTimer = new MMSTimer(false);
    refreshTimer->timeOut.connect([this] { refreshTimeOut(); });
  }
  refreshTimer->start(1000);
  pendingCommand = 0;
  getSysInfo();
  return true;
}

// Each button holds its value twice, as a position that buttonPress() reads back and as a picture.
// Both are set here from the same source, so that a later tap starts from what is shown.
void SetLiveCtrl::getSysInfo() {
  SysInfo* si = getSysInfoRecord();
  setButtonsConnItemPos("live-defog", appState.defogOn);
  setButtonsConnItemPos("live-ldws", si->ldwsOnSwitch);
  setButtonsConnItemPos("live-pip", appState.displayMode);
  setButtonsConnItemPos("live-park-rec", si->parkRecSet);
  setDefogButton(appState.defogOn);
  setLdwsButton(si->ldwsOnSwitch);
  send(dashcam::MSG_LDWS_SET_ENABLE, si->ldwsOnSwitch);
  setVoiceIcon(si->micToggle);
  setMicSwitch(si->micToggle);
  setParkRecButton(si->parkRecSet);
  appState.calibrationDone = si->SetCalibration;
}

// ---- Pictures ----

void SetLiveCtrl::setButtonLooks(const char* name, const std::string& normal, const std::string& pressed) {
  MMSWidget* w = find(bottomWindow, name);
  if (w == nullptr) return;
  // Selected and unselected states share a picture, so only pressing changes the look.
  w->setImageName(normal);
  w->setSelImageName(normal);
  w->setPressedImageName(pressed);
  w->setSelPressedImageName(pressed);
}

// Besides the pictures this writes the defog register, so every call reaches the hardware,
// including those made just to redraw the button when the view is shown. Only exactly 1 counts as
// on.
void SetLiveCtrl::setDefogButton(int on) {
  const char* v = on == 1 ? "on" : "off";
  setButtonLooks("live-defog", image(std::string("defog-") + v + "-n.png"), image(std::string("defog-") + v + "-p.png"));
  nv2421_write_confirm(nodes::kIspWrite, kDefogRegister, on == 1 ? 1 : 0);
}

// The mode is part of the file name: 2 gives ldws2_n.png and ldws2_p.png. Values outside 0 to 3
// fall back to 0, so the name refers to one of four picture pairs.
void SetLiveCtrl::setLdwsButton(int mode) {
  if (mode < 0 || mode > 3) mode = 0;
  char n[32], p[32];
  std::snprintf(n, sizeof n, "ldws%d_n.png", mode);
  std::snprintf(p, sizeof p, "ldws%d_p.png", mode);
  setButtonLooks("live-ldws", image(n), image(p));
}

// 0 gives "f-p", 1 "fr-p" and 2 "off-p"; any other value is drawn as 0. Only the picture falls
// back, and the caller's value is not changed.
void SetLiveCtrl::setParkRecButton(int value) {
  static const char* const kNames[3] = {"f-p", "fr-p", "off-p"};
  const char* k = kNames[(value >= 0 && value <= 2) ? value : 0];
  setButtonLooks("live-park-rec", image(std::string(k) + "-n.png"), image(std::string(k) + "-p.png"));
}

void SetLiveCtrl::setVoiceIcon(int toggle) {
  if (voiceIcon) voiceIcon->setImageName(image(toggle == 0 ? "live-voice-top.png" : "voice-off.png"));
}

// ---- The command word ----

bool SetLiveCtrl::waitCommandIdle() {
  // Polls for roughly 50 ms and reports whether the word came free, without claiming it. The
  // bottom bar's filter gives up on false; the defog, rear-camera and lane-warning requests ignore
  // the result and overwrite the word.
  for (int i = 0; i < 50 && inputBusy; ++i) ::usleep(1000);
  return !inputBusy;
}

// The code must be stored before the timer starts, because the handler reads it when the timer
// fires. The busy flag stays set until runHandleInput() finishes or startInputTimer() drops the
// request.
void SetLiveCtrl::queueCommand(int code) {
  inputBusy = true;
  pendingCommand = code;
  startInputTimer();
}

// Waits about 16 ms at most and then gives up, so a layout request never overwrites a command in
// progress.
void SetLiveCtrl::requestLayoutCommand() {
  for (int i = 0; i < 16 && inputBusy; ++i) ::usleep(1000);
  if (inputBusy) return;
  queueCommand(4);
}

void SetLiveCtrl::requestLdwsWarning(bool on, int side) {
  waitCommandIdle();
  // startInputTimer() drops a request while the timer runs, so this allows up to about 60 ms more
  // for it to stop.
  for (int i = 0; i < 6 && inputTimer->isRunning(); ++i) ::usleep(10 * 1000);
  warnOn = on;
  warnSide = side;
  // Marks the arrows as outstanding apart from the command word. If another request overwrites
  // code 6, runHandleInput() still draws them, and refreshTimeOut() queues nothing meanwhile.
  warnPending = 6;
  queueCommand(6);
}

void SetLiveCtrl::defogTimeOut() {
  waitCommandIdle();
  queueCommand(5);
}

void SetLiveCtrl::onRearCameraPlug(bool plugged) {
  blend(0);
  waitCommandIdle();
  // 2 is also the layout that layoutCommand() sends when no rear camera is connected. Command 3
  // then brings up the bars if they are hidden.
  appState.displayMode = plugged ? 0 : 2;
  queueCommand(3);
}

void SetLiveCtrl::runHandleInput() {
  // Read once, so that the arrow test and the switch act on the same code even if a requester
  // overwrites the word in between.
  const int code = pendingCommand;
  // Catches a lane warning whose code 6 was replaced by another command before the timer fired.
  if (warnPending == 6 && code != 6) drawLdwsWarning();
  switch (code) {
    case 0: buttonPress(); break;
    case 1: refresh(); break;
    case 2: toggleBars(); break;
    case 3: showBars(); break;
    case 4: layoutCommand(); break;
    case 5:
      CLOG("OFF");
      appState.defogOn = 0;
      defogTimerDuration(0);
      setDefogButton(0);
      setButtonsConnItemPos("live-defog", 0);
      break;
    case 6: drawLdwsWarning(); break;
    default: break;
  }
  // The busy flag is cleared last. Waiting requesters take it as leave to store their own code,
  // which these resets would wipe if it were cleared first.
  pendingCommand = 0;
  warnPending = 0;
  inputBusy = false;
}

void SetLiveCtrl::refresh() {
  if (topWindow == nullptr) return;
  // With the bars hidden there is nothing to update, except that a GPS fix not yet announced must
  // still get through to the voice prompt below.
  if (!topWindow->isShown() && (appState.gpsFix == 0 || appState.gpsFixNotified == 1)) return;
  char text[48];
  if (appState.voltageOutOfRange) std::snprintf(text, sizeof text, "out");
  else std::snprintf(text, sizeof text, "%2.1fV", appState.batteryVoltage.load());
  voltageLabel->setText(text);
  const int status = recordStatus;
  if (stateLabel1)
    stateLabel1->setText(status == 4 ? "LIVEVIEW_EVT_RECORD"
                                     : (status == 2 || status == 7) ? "LIVEVIEW_PARKING_RECORD" : "LIVEVIEW_INF_RECORD");
  const char* ball = (status >= 0 && status < 8) ? kRecordBalls[status] : nullptr;
  // Codes with no picture of their own (the "closed" codes) keep the last.
  if (ball) recIcon->setImageName(image(ball));
  else if (status == 7) recIcon->setImageName("");
  if (stateLabel2) {
    if (appState.temperature == 1) {
      std::snprintf(text, sizeof text, " %2.1f", appState.boardTemperature.load());
    } else {
      const struct tm t = board::wall_tm();
      std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &t);
    }
    stateLabel2->setText(text);
  }
  ldwsIcon->setVisible(appState.calibrationDone != 0);
  // Flips on each pass, so with the 1000 ms refresh timer the ball blinks, one second on and one
  // second off.
  recIcon->setVisible(!recIcon->isVisible());
  gpsIcon->setVisible(appState.gpsFix != 0);
  if (appState.gpsFix != 0 && appState.gpsFixNotified == 0) {
    playVoice("sound/006.pcm");
    if (popup()) {
      // A popup already in use is closed first to make room for the GPS message.
      if (popup()->isPopupBusy()) popup()->showWindow(false, true);
      popup()->popup_gps_check(3, "POPUP_GPS_ON_STR");
    }
    // Keeps the prompt to one per fix; without it, it would play again on each refresh.
    appState.gpsFixNotified = 1;
  }
}

// The bottom bar's state decides for both bars, so they end up both shown or both hidden even if
// they had got out of step.
void SetLiveCtrl::toggleBars() {
  if (bottomWindow->isShown()) {
    hide_and_wait({topWindow, bottomWindow});
  } else {
    show_and_wait({topWindow, bottomWindow});
    topWindow->raiseToTop();
    bottomWindow->raiseToTop();
    bodyWindow->refresh();
  }
}

void SetLiveCtrl::showBars() {
  if (bottomWindow->isShown()) return;
  show_and_wait({topWindow, bottomWindow});
  ::usleep(5 * 1000);
}

// Without a rear camera the layout is forced to 2, whatever was chosen: displayMode 1 sends 1 with
// the camera connected and 2 without. displayMode itself is left alone.
void SetLiveCtrl::layoutCommand() {
  const bool rear = appState.rearCamConnected == 1;
  const int layout = rear ? appState.displayMode.load() : 2;
  setButtonsConnItemPos("live-pip", layout);
  send(dashcam::MSG_UI_SET_LIVE_LAYOUT, layout);
}

void SetLiveCtrl::drawLdwsWarning() {
  if (!warnLeft || !warnRight) return;
  const int side = warnSide;
  // Side 1 lights the left arrow and side 2 the right, and each clears the other, so at most one
  // is lit. Switching off with side 0 or 1 clears both. Other combinations leave the arrows as
  // they are.
  if (warnOn && (side == 1 || side == 2)) {
    warnLeft->setImageName(side == 1 ? image("live-ldws-p-l.png") : "");
    warnRight->setImageName(side == 2 ? image("live-ldws-p-r.png") : "");
  } else if (!warnOn && (side == 0 || side == 1)) {
    warnLeft->setImageName("");
    warnRight->setImageName("");
  }
}

void SetLiveCtrl::buttonPress() {
  // The widget can be null here, since startInputTimer() clears it when it drops a request.
  MMSWidget* w = pressedWidget;
  if (w == nullptr) {
    CLOG("handlewidget == NULL");
    return;
  }
  const std::string name = w->getName();
  SysInfo* si = getSysInfoRecord();
  if (name == "live-home") {
    showCurrWindows(false);
    appState.liveVideoShown = 0;
  } else if (name == "live-defog") {
    const int on = getButtonsConnItemPos("live-defog");
    appState.defogOn = on;
    setDefogButton(on);
    CLOG("%s", on ? "ON" : "OFF");
    defogTimerDuration(on ? kDefogSeconds : 0);
  } else if (name == "live-ldws") {
    if (appState.calibrationDone != 0) {
      const int mode = getButtonsConnItemPos("live-ldws");
      setLdwsButton(mode);
      si->ldwsOnSwitch = mode;
      send(dashcam::MSG_LDWS_SET_ENABLE, mode);
      if (saveSysInfo(settings::kSysEnvPath, si) != 1) CLOG("saveSysInfo failed");
    } else {
      // Not calibrated: the index stays where the settings have it.
      setButtonsConnItemPos("live-ldws", si->ldwsOnSwitch);
      // The flag is set by the bottom bar's touch filter. The settings screen opens only with
      // accOn at 1, but the flag is cleared either way, so an old tap cannot open it later.
      if (ldwsTapUncalibrated && appState.accOn == 1) {
        showCurrWindows(false);
        ldwsSettingSignal.emit();
      }
      ldwsTapUncalibrated = false;
    }
  } else if (name == "live-pip") {
    const int mode = getButtonsConnItemPos("live-pip");
    appState.displayMode = mode;
    send(dashcam::MSG_UI_SET_LIVE_LAYOUT, mode);
  } else if (name == "live-park-rec") {
    parkRecChange();
  }
}

void SetLiveCtrl::parkRecChange() {
  // While this is false the bottom bar's filter ignores touches on this button, so a second change
  // cannot start during the long wait below.
  parkRecEnabled = false;
  SysInfo* si = getSysInfoRecord();
  const int value = getButtonsConnItemPos("live-park-rec");
  setParkRecButton(value);
  si->parkRecSet = value;
  // Any choice cancels a running shut-down countdown; only the last branch starts it again.
  sysoffTimerDuration(0);
  const bool parked = appState.accOn == 0;
  // When driving, or when nothing is being recorded, there is no recording to restart, so the new
  // value is simply sent.
  if (!parked || appState.recording != 1) {
    send(dashcam::MSG_UI_SET_PARK_REC, value);
  } else if (value == 0 || value == 1) {
    // Parked and recording with value 0 or 1: recording is stopped, the setting sent, and
    // recording restarted after the stop is seen. The cover goes up and touch is off meanwhile.
    bodyWindow->setBgImagePath(kCoverImage);
    blend(0);
    stopRecordSignal.emit(true);
    setTouchEnable(false);
    send(dashcam::MSG_UI_SET_PARK_REC, value);
    // Bounded: a lost "stopcfm" or a dead fenwix must not leave touch off.
    int waited = 0;
    // With the default 15000 ms this polls up to 300 times. It runs inside the command handler, so
    // inputBusy stays set throughout: body taps are ignored and refreshes are skipped until it
    // ends.
    for (; appState.recording != 0 && waited < stopWaitMs; waited += 50) ::usleep(50 * 1000);
    if (appState.recording != 0) CLOG("recording did not stop in %d ms: restarting anyway", stopWaitMs);
    setTouchEnable(true);
    restartRecordSignal.emit(true);
  } else {
    // Parked, recording and neither camera choice: the unit is given 30 seconds before
    // sysoffTimeOut() asks for the park shut-down.
    sysoffTimerDuration(kParkOffSeconds);
  }
  if (saveSysInfo(settings::kSysEnvPath, si) != 1) CLOG("saveSysInfo failed");
  parkRecEnabled = true;
}

// ---- Touch ----

void SetLiveCtrl::backlightOnForTouch() {
  playClick(true);
  setBacklight(getSysInfoRecord()->lcdBright);
}

// On a lit screen a tap toggles the bars, or is ignored while a command is busy. On a dark screen
// it only lights the backlight, so the waking tap does not also toggle. With tempLcdOff at 1 the
// screen stays dark and a voice prompt plays instead.
bool SetLiveCtrl::setLiveWindowBody_onBeforeHandleInput(MMSWindow*, MMSInputEvent* event) {
  if (event->type != MMSINPUTEVENTTYPE_BUTTONPRESS) return true;
  if (appState.lcdOn == 1) {
    if (!inputBusy) {
      inputBusy = true;
      playClick(true);
      pendingCommand = 2;
      startInputTimer();
    }
  } else if (appState.tempLcdOff != 1) {
    backlightOnForTouch();
  } else {
    CLOG("MMSINPUTEVENTTYPE_BUTTONPRESS");
    playVoiceIfIdle("sound/011.pcm");
  }
  return true;
}

bool SetLiveCtrl::setLiveWindowBottom_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) {
  if (event->type == MMSINPUTEVENTTYPE_KEYPRESS) return true;
  const bool touch = event->type == MMSINPUTEVENTTYPE_BUTTONPRESS || event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE;
  // The tap that wakes the screen stops here, so it cannot press a button the user could not see.
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS && appState.lcdOn == 0 && appState.tempLcdOff != 1) {
    backlightOnForTouch();
    return true;
  }
  const int x = event->posx, y = event->posy;
  // Returning before buttons_handleInput() keeps the touch from reaching the camera-layout button
  // when there is no rear camera to switch to.
  if (touch && appState.rearCamConnected == 0 && inside(pipButton, x, y)) return true;
  if (touch && !parkRecEnabled && inside(parkRecButton, x, y)) return true;
  if (touch && appState.calibrationDone == 0 && inside(ldwsButton, x, y)) ldwsTapUncalibrated = true;
  // A touch that finds the word still busy after the wait is discarded, not delayed.
  if (!waitCommandIdle()) return true;
  // A non-null result means the touch was taken by a button, and command 0 then has buttonPress()
  // act on it.
  if (buttons_handleInput(window, event) != nullptr) {
    inputBusy = true;
    pendingCommand = 0;
    startInputTimer();
  } else {
    inputBusy = false;
  }
  return true;
}

// ---- Timers ----

void SetLiveCtrl::refreshTimeOut() {
  if (appState.debugGensor == 1 && debugEventSound) playSound("sound/event.pcm");
  // An outstanding lane warning goes first: a refresh queued now would overwrite its command.
  if (topWindow == nullptr || warnPending == 6) return;
  if (!bodyWindow->isShown()) {
    // With another screen in front of the live view, a dark display is lit again within about a
    // second, unless tempLcdOff is 1.
    if (appState.lcdOn == 0 && appState.tempLcdOff != 1) setBacklight(getSysInfoRecord()->lcdBright);
    return;
  }
  if (popup() && popup()->isPopupBusy()) return;
  // A skipped refresh needs no retry, as the next tick is a second away.
  if (inputBusy) return;
  queueCommand(1);
}

// Zero cancels. Otherwise the timer starts, or its countdown begins again if it is running.
// restart() is given no length, so seconds counts only when the timer was stopped: 30 starts it
// with 30000 ms.
void SetLiveCtrl::sysoffTimerDuration(int seconds) {
  CLOG("duration:%d", seconds);
  if (seconds == 0) {
    if (sysoffTimer->isRunning()) sysoffTimer->stop();
  } else if (!sysoffTimer->isRunning()) {
    sysoffTimer->start(static_cast<unsigned>(seconds) * 1000);
  } else {
    sysoffTimer->restart();
  }
}

void SetLiveCtrl::defogTimerDuration(int seconds) {
  if (seconds == 0) {
    if (defogTimer->isRunning()) defogTimer->stop();
  } else if (!defogTimer->isRunning()) {
    defogTimer->start(static_cast<unsigned>(seconds) * 1000);
  } else {
    defogTimer->restart();
  }
}

void SetLiveCtrl::sysoffTimeOut() {
  CLOG("sysoffTimeOut.");
  MMSEvent e("VONKINPUTEVENT.PARKSHUTDOWN");
  e.send();
  // Touch is not turned back on here, so no tap is taken while the shut-down goes ahead.
  setTouchEnable(false);
}

// ---- Showing ----

void SetLiveCtrl::showAllWindows() {
  if (!bodyWindow->isShown()) {
    show_and_wait({bodyWindow, topWindow, bottomWindow});
    // The body is raised first and the bars after it, so that the bars lie on top of it.
    bodyWindow->raiseToTop();
    bottomWindow->raiseToTop();
    topWindow->raiseToTop();
  }
}

void SetLiveCtrl::setVisible(bool show) {
  if (!topWindow || !bodyWindow || !bottomWindow) return;
  SysInfo* si = getSysInfoRecord();
  if (show) {
    send(dashcam::MSG_UI_SET_COLORKEY, 0);
    showAllWindows();
    // Arrows left from before the view was hidden are cleared, so an old warning does not
    // reappear.
    if (warnLeft) warnLeft->setImageName("");
    if (warnRight) warnRight->setImageName("");
    setVoiceIcon(si->micToggle);
    setDefogButton(appState.defogOn);
    setParkRecButton(si->parkRecSet);
    setButtonsConnItemPos("live-park-rec", si->parkRecSet);
    send(dashcam::MSG_UI_SET_ZOOM, appState.frontZoom);
    bodyWindow->setBgImagePath("");
  } else {
    send(dashcam::MSG_UI_SET_COLORKEY, 1);
    // If the body is already hidden, only the colour-key message is sent.
    if (bodyWindow->isShown()) {
      // The cover goes on before hiding, and the show branch takes it off last, once the windows
      // are up and the settings applied.
      bodyWindow->setBgImagePath(kCoverImage);
      topWindow->hide();
      bottomWindow->hide();
      bodyWindow->hide();
      topWindow->waitUntilHidden();
      bottomWindow->waitUntilHidden();
      bodyWindow->waitUntilHidden();
    }
  }
}

void SetLiveCtrl::showCurrWindows(bool show) {
  if (!topWindow || !bodyWindow || !bottomWindow) return;
  if (show) {
    if (appState.recording == 1) blend(1);
    setVisible(true);
    inputBusy = true;
    // Queues a refresh at once, so the bars do not show old values until the next tick. It does
    // not wait for a busy word.
    pendingCommand = 1;
    startInputTimer();
    if (popup() && popup()->isShown()) popup()->showWindow(false, false);
  } else {
    // Touch stays off until the windows have changed over, so no tap lands on a half-hidden view.
    setTouchEnable(false);
    blend(0);
    ::usleep(1000);
    reshowWindows();
    setVisible(false);
    // Stage 1 makes the next display time-out mark the live video as shown again, instead of going
    // straight to the backlight stage.
    appState.timeOutStage = 1;
    setTouchEnable(true);
  }
}

// The same steps as the hide branch of showCurrWindows(), but without reshowWindows().
void SetLiveCtrl::hideLiveView() {
  if (!topWindow || !bodyWindow || !bottomWindow) return;
  setTouchEnable(false);
  blend(0);
  ::usleep(1000);
  setVisible(false);
  appState.timeOutStage = 1;
  setTouchEnable(true);
}

void SetLiveCtrl::runTimeOutEvent() {
  if (appState.timeOutStage == 1) {
    CLOG("TIMEOUT_STAGE_ONE");
    if (appState.recording == 1) blend(1);
    appState.liveVideoShown = 1;
    appState.timeOutStage = 2;
    // Starts the wait for the second stage, so the backlight is dealt with one full display
    // time-out later.
    displayTimerStart();
  } else {
    CLOG("TIMEOUT_STAGE_TWO : Stopping LCD-OFF Timer");
    // The backlight step is skipped only when lcdNeverOff and accOn are both 1; with accOn at 0 it
    // happens despite the setting. The timer is stopped in both cases.
    if (!(appState.lcdNeverOff == 1 && appState.accOn == 1)) setBacklight(255);
    displayTimerStop();
  }
}
