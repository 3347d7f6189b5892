// The lane-warning settings and the lane calibration (SetLdwsCtrl.h).
#include "screens/SetLdwsCtrl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "AudioPlayCtrl.h"
#include "Log.h"
#include "screens/MainMenuCtrl.h"
#include "screens/SettingsScreen.h"
#include "screens/SetLiveCtrl.h"
#include "screens/ToRecorder.h"

using screens::blend;
using screens::popup;
using screens::send;

namespace {

// Lets the user line up two horizontal guides and two tire marks on the screen, with arrows or by
// a polled lane search, and stores them with the warning volume. showCurrWindows loads and shows
// the dialogs; a touch only starts the input timer, and runHandleInput then acts on it under
// guidesMutex_, which the search poll takes too. Edits stay in working fields until setSysInfo
// checks them, saves them and sends them to the lane finder. While a step or a search runs the
// bottom bar is hidden, and onBack reads its state from that. A time-out closes without saving.
constexpr const char* kDialogs[8] = {
    "share/script/ldws_top.xml",    "share/script/ldws_body.xml",   "share/script/ldws_bottom_main.xml",
    "share/script/ldws_bottom_sub.xml", "share/script/ldws_vanish.xml", "share/script/ldws_bonnet.xml",
    "share/script/ldws_ltire.xml",  "share/script/ldws_rtire.xml"};

// The buttons of each input window, as registered and removed.
constexpr const char* kTopButtons[] = {"common_home", "common_back"};
constexpr const char* kBodyButtons[] = {"left", "up", "down", "right", "function"};
constexpr const char* kMainButtons[] = {"auto", "manual", "sound"};
constexpr const char* kSubButtons[] = {"bonnet", "vanish", "tire", "ltire", "rtire"};

// Defaults the save falls back on when the working values make no lane.
constexpr int32_t kTopDefault = 130, kBottomDefault = 200, kLeftDefault = 180, kRightDefault = 300;
// The stored right tire x is the right mark's window x plus its width.
constexpr int32_t kMarkWidth = 30;
// Tire marks never go below this y (the mark must stay on the screen).
constexpr int32_t kMarkMaxY = 227;

MMSWidget* find(MMSWindow* w, const char* name) { return w ? w->findWidget(name) : nullptr; }

// Returns only once the window is really up, because other methods take isShown() as the state of
// the screen. Null or an already shown window is left alone.
void showWindowAndWait(MMSWindow* w) {
  if (w == nullptr || w->isShown()) return;
  w->show();
  w->waitUntilShown();
}

void hideWindowAndWait(MMSWindow* w) {
  if (w == nullptr || !w->isShown()) return;
  w->hide();
  w->waitUntilHidden();
}

// The tire pictures and the stored offsets both use 0..10, with 5 as the centre: 12 becomes 10 and
// -3 becomes 0.
int32_t clampOffset(int32_t v) { return std::clamp<int32_t>(v, 0, 10); }

}  // namespace

// Touches and time-outs stay off until loadingCurrentWindows has set up the windows they act on.
// The list entry made here is taken out again by the destructor.
SetLdwsCtrl::SetLdwsCtrl() {
  ctrlName = "SetLdwsCtrl";
  appContext.ctrlList.push_back(this);
  createInputTimer();
  disableTimeOutEvent();
  disableInput();
  // Repeats until stopped, unlike the input timer, which fires once for each start.
  findLaneTimer = new MMSTimer(false);
  findLaneTimer->timeOut.connect([this] { findLaneTimeOut(); });
  inputCommand = 1;
}

// Both timers are deleted before the lock is taken: a running poll may need guidesMutex_, and
// waiting for it with the lock held would never end.
SetLdwsCtrl::~SetLdwsCtrl() {
  findLaneTimer->stop();
  inputTimer->stop();
  delete findLaneTimer;  // waits for a running poll
  delete inputTimer;
  {
    std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
    releaseCurrWindows();
  }
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

// The handler runs on this timer and not inside the touch callback, so its waits for windows to
// show or hide do not hold up the event that started it.
void SetLdwsCtrl::createInputTimer() {
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect([this] { runHandleInput(); });
}

void SetLdwsCtrl::startInputTimer() {
  if (inputTimer->isRunning() || inputKind != kInputEvent) {
    // The previous request is still being handled: this one is dropped.
    inputBusy = false;
    inputCommand = 1;
    pressedWidget = nullptr;
    return;
  }
  inputTimer->start(1);
}

// Queues a request that no touch made. It waits at most 51 times 5 ms, about 255 ms, for the
// handler in progress and gives up without queuing if that one is still busy. The caller must not
// hold guidesMutex_, which the handler needs in order to finish.
void SetLdwsCtrl::postInputCommand(int32_t command) {
  for (int i = 0; i < 51 && inputBusy; ++i) ::usleep(5000);
  if (inputBusy) return;
  inputCommand = command;
  inputBusy = true;
  startInputTimer();
}

bool SetLdwsCtrl::screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) {
  // One request at a time: a touch that arrives while another is being handled is ignored, not
  // queued.
  if (inputBusy) return false;
  if (buttons_handleInput(window, event) != nullptr) {
    inputBusy = true;
    startInputTimer();
  }
  // Not consumed: the layer's own handling (the pressed looks) runs too.
  return false;
}

// Loads the working values from the record and so discards unsaved edits; cancelAutoCalibration
// uses it for just that. The values are taken as stored, without range checks, which setSysInfo
// makes on saving.
void SetLdwsCtrl::getSysInfo() {
  std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
  const SysInfo* si = getSysInfoRecord();
  topLineY = si->TopHLineYPoint;
  bottomLineY = si->BottomHLineYPoint;
  leftTireX = si->lTireXPoint;
  // A stored right tire of 330 puts the mark's left edge at 300; setSysInfo adds the 30 back.
  rightMarkX = si->rTireXPoint - kMarkWidth;
  leftTireOffset = si->lTireXOffset;
  rightTireOffset = si->rTireXOffset;
}

// Copies all six under the lock, so a caller never gets a left mark from one poll and a right mark
// from the next.
SetLdwsCtrl::Values SetLdwsCtrl::values() {
  std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
  return {topLineY, bottomLineY, leftTireX, rightMarkX, leftTireOffset, rightTireOffset};
}

// A dialog that throws leaves its slot null and the loop goes on, so one bad file does not cost
// the others. A null without an exception ends the loading, and the later slots are not filled.
bool SetLdwsCtrl::loadDialog() {
  MMSWindow** slots[8] = {&topWindow,     &bodyWindow,   &mainBar,        &calibrationBar,
                          &horizonWindow, &bonnetWindow, &leftTireWindow, &rightTireWindow};
  for (int i = 0; i < 8; ++i) {
    MMSWindow* w = nullptr;
    try {
      w = appContext.dialogManager.loadDialog(kDialogs[i], appContext.dialogTheme);
    } catch (const MMSError&) {
      CLOG("(%s) loading XML Error", kDialogs[i]);
      *slots[i] = nullptr;
      continue;
    }
    *slots[i] = w;
    if (w == nullptr) return false;
  }
  return true;
}

// Connects the touch filter and the buttons of the four input windows and looks up the widgets. It
// stops at the first one missing, so after a false return later pointers may still be null. The
// two line windows are not required here; the methods that draw them check for null.
bool SetLdwsCtrl::init() {
  if (topWindow == nullptr || bodyWindow == nullptr || mainBar == nullptr || calibrationBar == nullptr ||
      leftTireWindow == nullptr || rightTireWindow == nullptr)
    return false;
  auto filter = sigc::mem_fun(*this, &SetLdwsCtrl::screenWindow_onBeforeHandleInput);
  SysInfo* si = getSysInfoRecord();

  topFilterConn = topWindow->onBeforeHandleInput.connect(filter);
  if (!setButtonsConn(topWindow, "common_home", 1) || !setButtonsConn(topWindow, "common_back", 1)) return false;
  if (!(description = find(topWindow, "description"))) return false;

  bodyFilterConn = bodyWindow->onBeforeHandleInput.connect(filter);
  for (const char* n : {"left", "up", "down", "right"})
    if (!setButtonsConn(bodyWindow, n, 1)) return false;
  // Item 0 moves the tire pair and item 1 changes its width, the same numbers as tireMode_.
  if (!setButtonsConnWidthLabel(bodyWindow, "function", 2, "SET_TIRE_POS", "", "SET_TIRE_WIDTH", "")) return false;
  if (!(leftButton = find(bodyWindow, "left")) || !(upButton = find(bodyWindow, "up")) ||
      !(downButton = find(bodyWindow, "down")) || !(rightButton = find(bodyWindow, "right")) ||
      !(functionButton = find(bodyWindow, "function")))
    return false;
  tireMode_ = 0;
  showBodyButtons(false, false, false, false, false);

  mainFilterConn = mainBar->onBeforeHandleInput.connect(filter);
  // Six items give the sound levels 0 to 5, the range setSoundImages has pictures for.
  if (!setButtonsConn(mainBar, "auto", 1) || !setButtonsConn(mainBar, "manual", 1) ||
      !setButtonsConn(mainBar, "sound", 6))
    return false;
  if (!(autoButton = find(mainBar, "auto")) || !(manualButton = find(mainBar, "manual")) ||
      !(soundButton = find(mainBar, "sound")))
    return false;
  setButtonsConnItemPos("sound", si->ldwsAlarm);
  // The level the button now stands on (a damaged word shows level 0).
  setSoundImages(getButtonsConnItemPos("sound"));

  setTireImage(leftTireWindow, si->lTireXOffset);
  setTireImage(rightTireWindow, si->rTireXOffset);

  subFilterConn = calibrationBar->onBeforeHandleInput.connect(filter);
  for (const char* n : kSubButtons)
    if (!setButtonsConn(calibrationBar, n, 1)) return false;
  if (!(bonnetButton = find(calibrationBar, "bonnet")) || !(vanishButton = find(calibrationBar, "vanish")) ||
      !(tireButton = find(calibrationBar, "tire")) || !(ltireButton = find(calibrationBar, "ltire")) ||
      !(rtireButton = find(calibrationBar, "rtire")))
    return false;
  // Before the first calibration only the bonnet step is open. The other buttons stay connected
  // but have no picture, and onStep refuses them; it gives the pictures back once the bonnet step
  // is entered.
  if (si->SetCalibration == 0)
    for (MMSWidget* b : {vanishButton, tireButton, ltireButton, rtireButton}) setButtonImages(b, "", "");
  return true;
}

// Called with guidesMutex_ held. A failed load or init is logged and the rest still runs, so the
// screen opens with what it has and the null checks elsewhere cover the gaps.
bool SetLdwsCtrl::loadingCurrentWindows() {
  if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
  const bool ok = init();
  if (!ok) CLOG("%s init() Error", ctrlName.c_str());
  const bool calibrated = getSysInfoRecord()->SetCalibration != 0;
  currentBottomWindow = calibrated ? mainBar : calibrationBar;
  // An uncalibrated unit opens on the calibration bar: say what it is for.
  if (!calibrated) setDescription("SET_SAFEDRIVE_MANUALSETTING");
  // What the last opening left behind is cleared here, including the reports noted for
  // giveBackReports; otherwise old ones would be given back again at the next close.
  autoCalibrating = false;
  readySeen = false;
  driveSeen = false;
  parkingSeen = false;
  lastModeReport = 0;
  layoutChanged = false;
  inputBusy = false;
  inputCommand = 1;
  enableTimeOutEvent();
  enableRecordEvent();
  // Input comes last, after the windows and the request state are ready for a touch.
  enableInput();
  return ok;
}

// Opening twice is harmless: closed_ is swapped in one step, so a second call finds it already
// false and leaves before loading a second set of windows.
void SetLdwsCtrl::showCurrWindows(bool show) {
  if (!show) {
    close();
    return;
  }
  if (!closed_.exchange(false)) {
    CLOG("%s already open", ctrlName.c_str());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
    // The working values come first, as the guides are later placed from them.
    getSysInfo();
    loadingCurrentWindows();
  }
  const SysInfo* si = getSysInfoRecord();
  const bool calibrated = si->SetCalibration != 0;
  if ((appState.accOn != 0 || si->parkRecSet != 0) && appState.displayMode != 2) {
    send(dashcam::MSG_UI_SET_LIVE_LAYOUT, 2);
    // Must follow loadingCurrentWindows, which clears the flag; set earlier, it would be lost and
    // close would not restore the layout.
    layoutChanged = true;
  }
  // The first flags go with the windows in order: a calibrated unit starts on the main bar, an
  // uncalibrated one on the calibration bar, never on both.
  pushWindows(topWindow, mainBar, calibrationBar, bodyWindow, nullptr, true, calibrated, !calibrated, true, false);
  send(dashcam::MSG_UI_SET_COLORKEY, 0);
  blend(1);
  for (MMSWindow* w : {bodyWindow, topWindow, currentBottomWindow})
    if (w) w->waitUntilShown();
  if (topWindow) topWindow->raiseToTop();
  if (currentBottomWindow) currentBottomWindow->raiseToTop();
  appState.ldwsScreenOpen = 1;
  // The guide pop-up is only for a unit that has not been calibrated, and each stage waits until
  // the one before has gone.
  if (!calibrated && popup()) {
    popup()->showWindow(false, true);
    while (popup()->isPopupBusy()) {
    }
    ::usleep(150 * 1000);
    popup()->popup_mycar_guide(10, "SET_MYCAR_GUIDE");
    while (popup()->isPopupBusy()) {
    }
    popup()->showWindow(false, true);
    ::usleep(150 * 1000);
  }
}

// Nothing is saved here; a caller that wants to keep edits calls setSysInfo first, as onBack does
// when leaving from the main bar.
void SetLdwsCtrl::close() {
  // Back on the input timer and a time-out on the event thread may both
  // close: only the first pops the screen and gives the reports back.
  if (closed_.exchange(true)) return;
  std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
  // The poll stops first: it must never see the windows go, and fenwix must
  // not stay calibrating once nobody waits for the result.
  findLaneTimer->stop();
  if (autoCalibrating.exchange(false)) send(dashcam::MSG_LDWS_SET_CALIBRATION, 0);
  appState.ldwsScreenOpen = 0;
  // The windows leave the screen stack before releaseCurrWindows deletes them; the other way round
  // the stack would hold dead pointers.
  popWindows(true);
  releaseCurrWindows();
  if (MainMenuCtrl* menu = appContext.menuCtrl) menu->enableRecordEvent();
  if (SetLiveCtrl* live = appContext.liveCtrl) live->enableRecordEvent();
  if (layoutChanged) send(dashcam::MSG_UI_SET_LIVE_LAYOUT, appState.displayMode);
  // Last, so that the menu and the live view listen for record events again before the reports are
  // queued for them.
  giveBackReports();
}

// Reports that came while this screen was up are put back in the cockpit's own queue. A mode
// report of 0 means none came.
void SetLdwsCtrl::giveBackReports() {
  if (appContext.systemMsgQ == nullptr) return;
  if (readySeen) appContext.systemMsgQ->sendQ(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY, 0);
  // Only the last mode: parking then drive must leave cockpit driving.
  if (const int32_t mode = lastModeReport) appContext.systemMsgQ->sendQ(dashcam::MBOX_UI, mode, 0);
}

// Filters and button connections go before the windows they belong to, so no signal can reach a
// deleted window. Null windows are skipped, which makes a second call, as from the destructor
// after close, do nothing more to them.
bool SetLdwsCtrl::releaseCurrWindows() {
  std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
  disableTimeOutEvent();
  disableRecordEvent();
  disableInput();
  const struct {
    MMSWindow* window;
    sigc::connection* conn;
    const char* const* names;
    size_t count;
  } inputs[] = {{topWindow, &topFilterConn, kTopButtons, std::size(kTopButtons)},
                {bodyWindow, &bodyFilterConn, kBodyButtons, std::size(kBodyButtons)},
                {mainBar, &mainFilterConn, kMainButtons, std::size(kMainButtons)},
                {calibrationBar, &subFilterConn, kSubButtons, std::size(kSubButtons)}};
  for (const auto& in : inputs) {
    if (in.window == nullptr) continue;
    for (size_t i = 0; i < in.count; ++i) setButtonsDisConn(in.names[i]);
    in.conn->disconnect();
  }
  for (MMSWindow** w : {&horizonWindow, &bonnetWindow, &leftTireWindow, &rightTireWindow, &topWindow, &bodyWindow,
                        &mainBar, &calibrationBar}) {
    // Deleting null is allowed, so dialogs that failed to load need no test.
    delete *w;
    *w = nullptr;
  }
  currentBottomWindow = nullptr;
  pressedWidget = nullptr;
  // The widgets went with their windows. Null makes the checks in the drawing methods work instead
  // of leaving pointers to freed memory.
  for (MMSWidget** w : {&description, &leftButton, &upButton, &downButton, &rightButton, &functionButton, &autoButton,
                        &manualButton, &soundButton, &bonnetButton, &vanishButton, &tireButton, &ltireButton,
                        &rtireButton})
    *w = nullptr;
  return true;
}

// This screen stops listening before the other two start, so a report is not handled twice on the
// way home.
void SetLdwsCtrl::finishSetting() {
  disableRecordEvent();
  if (BaseCtrl* c = findCtrlByName("MainMenuCtrl")) c->enableRecordEvent();
  if (BaseCtrl* c = findCtrlByName("SetLiveCtrl")) c->enableRecordEvent();
  goHome();
}

// Takes the recorder's reports while the live view is not listening, answers mode switches in its
// place and keeps the LEDs right.
void SetLdwsCtrl::runRecordEvent(const std::string& status, const std::string& value) {
  if (status == "ready") {
    // If this report opens the screen, loadingCurrentWindows clears the flag again, so only a
    // later ready is given back at close.
    readySeen = true;
    // A mode switch reports ready again while the screen is up: noted, to
    // be given back; the windows stay as they are.
    if (closed_) showCurrWindows(true);
  } else if (status == "drive" || status == "parking") {
    const int32_t code = status == "drive" ? dashcam::MSG_UI_SWITCH_NOR_CFM : dashcam::MSG_UI_SWITCH_PARK_CFM;
    // The echo the live view would give: fenwix's mode switch completes.
    send(code, 0);
    if (popup()) popup()->showWindow(false, false);
    (status == "drive" ? driveSeen : parkingSeen) = true;
    // Overwritten by each switch: parking followed by drive leaves the drive code here.
    lastModeReport = code;
  } else if (status == "rec") {
    if (value == "nor" || value == "evtend") SetLiveCtrl::ledsSteady();
    else if (value == "evt") SetLiveCtrl::ledsBlinking();
  }
}

// Runs when the display time-out fires. Unsaved edits are dropped, because close does not call
// setSysInfo.
void SetLdwsCtrl::runTimeOutEvent() {
  if (closed_) return;
  if (popup()) popup()->showloadingWindow(5);
  showCurrWindows(false);
}

void SetLdwsCtrl::setDescription(const char* key) {
  if (description) description->setText(key);
}

// Handles one request, a touch or a posted command, from start to end under the lock. The lock is
// recursive because the methods called here, such as setSysInfo and close, take it again.
void SetLdwsCtrl::runHandleInput() {
  {
    std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
    // A time-out may have closed the screen (and deleted the pressed
    // widget with its window) before this ran: look at nothing then.
    const bool gone = closed_ || topWindow == nullptr;
    MMSWidget* w = gone ? nullptr : pressedWidget.load();
    const std::string name = w ? w->getName() : "";
    if (gone) {
      // Closed meanwhile (a time-out): nothing left to act on.
    } else if (inputCommand == 0) {
      setSysInfo();
      setDescription("SET_LDWS_CAR");
      hideGuides(true);
      showBottomWindow(false, true);
    } else if (name == "common_home") {
      disableInput();
      // Before the save: cancelling a running search reloads the stored geometry, so a half-found
      // lane is not written. With no search running the edits stay and are saved.
      cancelAutoCalibration();
      setSysInfo();
      finishSetting();
    } else if (name == "common_back") {
      onBack();
    } else if (name == "auto") {
      startAutoCalibration();
    } else if (name == "manual") {
      setDescription("SET_SAFEDRIVE_MANUALSETTING");
      showBottomWindow(true, true);
    } else if (name == "sound") {
      setSoundImages(getButtonsConnItemPos("sound"));
    } else if (name == "bonnet" || name == "vanish" || name == "tire" || name == "ltire" || name == "rtire") {
      onStep(name);
    } else if (!name.empty()) {
      // What is left are the arrows and the function button; onArrow ignores other names.
      onArrow(name);
    }
  }
  pressedWidget = nullptr;
  inputCommand = 1;
  // Cleared last. Once it is false a new touch may be accepted, and the two resets above would
  // then wipe that touch's request.
  inputBusy = false;
}

// One button, several meanings, told apart by the current bar and whether it is shown. A shown
// main bar saves and leaves; a hidden one cancels the search. A shown calibration bar leaves the
// screen on an uncalibrated unit and otherwise returns to the main bar; a hidden one ends the
// step.
void SetLdwsCtrl::onBack() {
  // Restarts the display time-out, which startAutoCalibration had stopped; without it a cancelled
  // search would leave the display on.
  displayTimerStart();
  const bool calibrated = getSysInfoRecord()->SetCalibration != 0;
  MMSWindow* bar = currentBottomWindow;
  if (bar != nullptr && bar == mainBar && bar->isShown()) {
    setSysInfo();
    send(dashcam::MSG_UI_SET_COLORKEY, 1);
    blend(0);
    // The body buttons need no hiding here, as close deletes their window next.
    hideGuides(false);
    close();
  } else if (bar != nullptr && bar == mainBar) {
    setDescription("SET_LDWS_CAR");
    cancelAutoCalibration();
    hideGuides(true);
    showBottomWindow(false, true);
  } else if (bar != nullptr && bar == calibrationBar && bar->isShown() && !calibrated) {
    setDescription("SET_LDWS_CAR");
    send(dashcam::MSG_UI_SET_COLORKEY, 1);
    blend(0);
    // Only lines can be up here, since onStep refuses the tire steps until a calibration exists.
    showLineWindows(true, true, false);
    close();
  } else if (bar != nullptr && bar == calibrationBar && bar->isShown()) {
    setDescription("SET_LDWS_CAR");
    hideGuides(true);
    // Edits are not saved yet: they stay in the working fields until the main bar is left.
    showBottomWindow(true, true);
  } else if (bar != nullptr && bar == calibrationBar) {
    endStep();
  } else {
    CLOG("UnExcept Case");
  }
}

void SetLdwsCtrl::hideGuides(bool bodyButtons) {
  if (bodyButtons) showBodyButtons(false, false, false, false, false);
  showLineWindows(true, true, false);
  showTireWindows(true, true, false);
}

// Returns from a step to the calibration bar and keeps the moved values. The arrows go back from
// wide and narrow to left and right, and the function item to 0, so that picture, item and
// tireMode_ agree when the next step starts.
void SetLdwsCtrl::endStep() {
  tireMode_ = 0;
  setButtonImages(leftButton, "left_n.png", "left_p.png");
  setButtonImages(rightButton, "right_n.png", "right_p.png");
  setButtonsConnItemPos("function", 0);
  setDescription("SET_SAFEDRIVE_MANUALSETTING");
  hideGuides(true);
  showBottomWindow(false, true);
}

// With switchBar the other bar replaces the current one; hiding without switching keeps
// currentBottomWindow, so onBack still knows which bar the step or search was started from.
void SetLdwsCtrl::showBottomWindow(bool switchBar, bool show) {
  if (currentBottomWindow == nullptr) return;
  if (!show) {
    hideWindowAndWait(currentBottomWindow);
    return;
  }
  if (switchBar) {
    hideWindowAndWait(currentBottomWindow);
    currentBottomWindow = currentBottomWindow == mainBar ? calibrationBar : mainBar;
    if (currentBottomWindow == nullptr) return;
  }
  showWindowAndWait(currentBottomWindow);
  currentBottomWindow->raiseToTop();
}

// Level 3 gives sound3_n.png and sound3_p.png. The clamp keeps a level outside 0..5 from naming a
// picture outside that set.
void SetLdwsCtrl::setSoundImages(int level) {
  if (soundButton == nullptr) return;
  char n[32], p[32];
  std::snprintf(n, sizeof n, "sound%d_n.png", std::clamp(level, 0, 5));
  std::snprintf(p, sizeof p, "sound%d_p.png", std::clamp(level, 0, 5));
  setButtonImages(soundButton, n, p);
}

// Sets the plain and the selected look alike, so selection does not change the picture. An empty
// normal name clears all four, whatever the pressed name says.
void SetLdwsCtrl::setButtonImages(MMSWidget* widget, const std::string& normalName, const std::string& pressedName) {
  if (widget == nullptr) return;
  const std::string dir = kImageDir;
  const std::string normal = normalName.empty() ? "" : dir + normalName;
  const std::string pressed = normalName.empty() ? "" : dir + pressedName;
  widget->setImageName(normal);
  widget->setSelImageName(normal);
  widget->setPressedImageName(pressed);
  widget->setSelPressedImageName(pressed);
}

// The offset becomes two digits: 5 gives tire05_n.png, 12 is clamped to tire10_n.png.
void SetLdwsCtrl::setTireImage(MMSWindow* w, int32_t offset) {
  if (w == nullptr) return;
  char name[64];
  std::snprintf(name, sizeof name, "%stire%02d_n.png", kImageDir, clampOffset(offset));
  w->setBgImagePath(name);
}

// Note the order, left and right before up and down. Visibility is also the permission: onArrow
// refuses a button that is hidden.
void SetLdwsCtrl::showBodyButtons(bool left, bool right, bool up, bool down, bool function) {
  const std::pair<MMSWidget*, bool> shown[] = {
      {leftButton, left}, {rightButton, right}, {upButton, up}, {downButton, down}, {functionButton, function}};
  for (auto [w, on] : shown)
    if (w) w->setVisible(on);
  // The mode's label goes with its button.
  if (MMSWidget* v = find(bodyWindow, "function-value")) v->setVisible(function);
}

// The flags choose which lines are touched; one not chosen keeps its state. A line already shown
// is not moved, that is moveLineWindows' work.
void SetLdwsCtrl::showLineWindows(bool horizon, bool bonnet, bool show) {
  const std::pair<MMSWindow*, int32_t> lines[] = {{horizon ? horizonWindow : nullptr, topLineY},
                                                   {bonnet ? bonnetWindow : nullptr, bottomLineY}};
  for (auto [w, y] : lines) {
    if (w == nullptr) continue;
    if (!show) {
      hideWindowAndWait(w);
    } else if (!w->isShown()) {
      // Placed before it is shown, so it does not appear first at an old height.
      w->moveTo(w->getGeometry().x, y);
      showWindowAndWait(w);
      w->raiseToTop();
      w->setFocusable(false);
    }
  }
}

// The mark follows the bonnet line but stops at 227: a line at 240 still puts the mark at 227.
void SetLdwsCtrl::placeTireWindow(MMSWindow* w, int x, int32_t offset) {
  if (w == nullptr) return;
  setTireImage(w, offset);
  w->moveTo(x, std::min(bottomLineY, kMarkMaxY));
}

void SetLdwsCtrl::showTireWindows(bool left, bool right, bool show) {
  const struct {
    MMSWindow* w;
    int x;
    // A larger offset moves each mark outwards by 5 pixels a step, 5 being no shift. With the left
    // tire at 100, offset 7 draws it at 90; with the right mark at 300, offset 7 draws it at 310.
    int32_t offset;
  } marks[] = {{left ? leftTireWindow : nullptr, leftTireX + 5 * (5 - leftTireOffset), leftTireOffset},
               {right ? rightTireWindow : nullptr, rightMarkX + 5 * rightTireOffset - 25, rightTireOffset}};
  for (const auto& m : marks) {
    if (m.w == nullptr) continue;
    if (!show) {
      hideWindowAndWait(m.w);
    } else if (!m.w->isShown()) {
      placeTireWindow(m.w, m.x, m.offset);
      showWindowAndWait(m.w);
      m.w->raiseToTop();
      m.w->setFocusable(false);
    }
  }
}

// Moves the chosen lines by 5 pixels and keeps the horizon above the bonnet line. Without step
// only the limits are applied and the window is placed again.
void SetLdwsCtrl::moveLineWindows(bool horizon, bool bonnet, bool up, bool step) {
  if (horizon && horizonWindow) {
    if (step) topLineY += up ? -5 : 5;
    if (topLineY <= 55) topLineY = 56;
    else if (topLineY >= bottomLineY) topLineY = bottomLineY - 5;
    horizonWindow->moveTo(horizonWindow->getGeometry().x, topLineY);
  }
  if (bonnet && bonnetWindow) {
    if (step) bottomLineY += up ? -5 : 5;
    if (bottomLineY <= 135) bottomLineY = 136;
    else if (bottomLineY > 252) bottomLineY = 252;
    else if (bottomLineY <= topLineY) bottomLineY = topLineY + 5;
    bonnetWindow->moveTo(bonnetWindow->getGeometry().x, bottomLineY);
  }
}

// With both marks the positions themselves change; with a single mark only its offset does, so the
// stored position stays and the shift is kept apart from it.
void SetLdwsCtrl::moveTireWindow(bool left, bool right, bool leftArrow, bool step) {
  if (left && right) {
    if (tireMode_ == 1) {
      // Widening needs room on both sides, because both marks move by the same amount and the
      // centre must stay.
      if (leftArrow && leftTireX > 10 && rightMarkX < 440) {
        leftTireX -= 5;
        rightMarkX += 5;
      } else if (!leftArrow && leftTireX < rightMarkX - 40) {
        leftTireX += 5;
        rightMarkX -= 5;
      }
      CLOG("wide::L:%d, R:%d", leftTireX, rightMarkX);
    } else {
      if (leftArrow && leftTireX > 10) {
        leftTireX -= 5;
        rightMarkX -= 5;
      } else if (!leftArrow && rightMarkX < 440) {
        leftTireX += 5;
        rightMarkX += 5;
      }
      CLOG("pos::L:%d, R:%d", leftTireX, rightMarkX);
    }
    // Offset 5 draws the marks exactly at their positions; the callers that move the pair have set
    // both offsets to 5 already.
    placeTireWindow(leftTireWindow, leftTireX, 5);
    placeTireWindow(rightTireWindow, rightMarkX, 5);
  } else if (left && step) {
    if (leftArrow) {
      // The left side is the x after the step. With the tire at 10 and offset 5 it is 5, which is
      // allowed; at offset 6 it would be 0, so the press does nothing.
      if (5 * (4 - leftTireOffset) + leftTireX <= 4) return;
      ++leftTireOffset;
    } else {
      --leftTireOffset;
    }
    leftTireOffset = clampOffset(leftTireOffset);
    placeTireWindow(leftTireWindow, leftTireX + 5 * (5 - leftTireOffset), leftTireOffset);
  } else if (right && step) {
    if (!leftArrow) {
      // The same test on the right: with the mark at 440 and offset 5 the new x is 445 and still
      // allowed, at offset 6 it would be 450 and is refused.
      if (5 * rightTireOffset + rightMarkX - 20 > 445) return;
      ++rightTireOffset;
    } else {
      --rightTireOffset;
    }
    rightTireOffset = clampOffset(rightTireOffset);
    placeTireWindow(rightTireWindow, rightMarkX + 5 * rightTireOffset - 25, rightTireOffset);
  }
}

// Starts one step of the manual calibration: hides the bar, shows the guides concerned and only
// the arrows that can move them.
void SetLdwsCtrl::onStep(const std::string& name) {
  SysInfo* si = getSysInfoRecord();
  if (name != "bonnet" && si->SetCalibration == 0) return;
  if (name == "bonnet" && si->SetCalibration == 0) {
    // The first calibration: stored at once, and the warning switched on
    // in fenwix too, as the live view will then show it.
    si->SetCalibration = 1;
    appState.calibrationDone = 1;
    si->ldwsOnSwitch = 1;
    if (saveSysInfo(settings::kSysEnvPath, si) != 1) CLOG("%s: the first calibration was not written", ctrlName.c_str());
    send(dashcam::MSG_LDWS_SET_ENABLE, 1);
    setButtonImages(vanishButton, "vline_n.png", "vline_p.png");
    setButtonImages(tireButton, "tire_n.png", "tire_p.png");
    setButtonImages(ltireButton, "ltire_n.png", "ltire_p.png");
    setButtonImages(rtireButton, "rtire_n.png", "rtire_p.png");
  }
  if (name == "bonnet" || name == "vanish") {
    const bool bonnet = name == "bonnet";
    setDescription(bonnet ? "SET_SAFEDRIVE_BONNET" : "SET_SAFEDRIVE_HORIZON");
    showBodyButtons(false, false, true, true, false);
    showLineWindows(!bonnet, bonnet, true);
    showBottomWindow(false, false);
    return;
  }
  if (name == "tire") {
    // The offsets go into the positions, so the marks stay where drawn.
    leftTireX += 5 * (5 - leftTireOffset);
    rightMarkX += 5 * rightTireOffset - 25;
    leftTireOffset = rightTireOffset = 5;
    setTireImage(leftTireWindow, 5);
    setTireImage(rightTireWindow, 5);
  }
  const bool both = name == "tire", left = both || name == "ltire", right = both || name == "rtire";
  setDescription(both ? "SET_SAFEDRIVE_TIRE" : left ? "SET_SAFEDRIVE_LEFT_TIRE" : "SET_SAFEDRIVE_RIGHT_TIRE");
  // The function button is for the pair only, as a single mark has no width to change.
  showBodyButtons(true, true, false, false, both);
  showBottomWindow(false, false);
  // The bonnet line stays in view as the reference for the tires, which are drawn at its height.
  showLineWindows(false, true, true);
  showTireWindows(left, right, true);
}

// No step variable is kept: the guides that are on the screen are the ones that move. Showing an
// extra line in a step would therefore make the up and down buttons move it too.
void SetLdwsCtrl::onArrow(const std::string& name) {
  MMSWidget* w = name == "up"         ? upButton
                 : name == "down"     ? downButton
                 : name == "left"     ? leftButton
                 : name == "right"    ? rightButton
                 : name == "function" ? functionButton
                                      : nullptr;
  if (w == nullptr || !w->isVisible()) return;
  const bool horizonShown = horizonWindow && horizonWindow->isShown();
  const bool bonnetShown = bonnetWindow && bonnetWindow->isShown();
  const bool leftShown = leftTireWindow && leftTireWindow->isShown();
  const bool rightShown = rightTireWindow && rightTireWindow->isShown();
  if (name == "up" || name == "down") {
    moveLineWindows(horizonShown, bonnetShown, name == "up", true);
  } else if (name == "left" || name == "right") {
    moveTireWindow(leftShown, rightShown, name == "left", true);
  } else {
    // Swaps 0 and 1, in step with the two items of the function button; the arrow pictures follow,
    // so left then reads wide and right narrow.
    tireMode_ = 1 - tireMode_;
    if (tireMode_ == 1) {
      setButtonImages(leftButton, "wide-n.png", "wide-p.png");
      setButtonImages(rightButton, "narrow-n.png", "narrow-p.png");
    } else {
      setButtonImages(leftButton, "left_n.png", "left_p.png");
      setButtonImages(rightButton, "right_n.png", "right_p.png");
    }
  }
}

// Hides the bar, shows the bonnet line and both marks, and leaves the rest to findLaneTimeOut. The
// display time-out is stopped because the search may outlast it and nobody is tapping.
void SetLdwsCtrl::startAutoCalibration() {
  displayTimerStop();
  send(dashcam::MSG_LDWS_SET_CALIBRATION, 1);
  showBottomWindow(false, false);
  showLineWindows(false, true, true);
  moveLineWindows(horizonWindow && horizonWindow->isShown(), bonnetWindow && bonnetWindow->isShown(), false, false);
  leftTireOffset = rightTireOffset = 5;
  if (horizonWindow) {
    const MMSFBRectangle g = horizonWindow->getGeometry();
    leftTireX = g.x;
    // The marks start from the ends of the horizon picture: x 100 and width 250 give 100 and 320,
    // the latter less the mark's own width.
    rightMarkX = g.x + g.w - kMarkWidth;
  }
  showTireWindows(true, true, true);
  moveTireWindow(true, true, true, false);
  // Set before the timer starts, since a poll that finds it false returns at once.
  autoCalibrating = true;
  findLaneTimer->start(kPollMs);
}

// With no search running only the timer is stopped and the working values are kept. Otherwise the
// lane finder is told to stop and the stored values replace the searched ones, along with manual
// edits not yet saved.
void SetLdwsCtrl::cancelAutoCalibration() {
  findLaneTimer->stop();
  if (!autoCalibrating) return;
  send(dashcam::MSG_LDWS_SET_CALIBRATION, 0);
  getSysInfo();
  autoCalibrating = false;
}

// Reads the 32-bit word at byte 4 * index, so index 2 is at byte 8. The caller must have checked
// that ldwsShm is not null.
int32_t SetLdwsCtrl::laneWord(int index) const {
  int32_t v;
  std::memcpy(&v, static_cast<const char*>(appContext.ldwsShm) + 4 * index, sizeof v);
  return v;
}

// One poll of the search. While the finder is calibrating the marks follow each pair of lines it
// sees; once it reports calibrated with both lines the search ends and the save is handed to the
// input timer. In other states it just waits for the next poll.
void SetLdwsCtrl::findLaneTimeOut() {
  {
    std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
    // A poll that waited for the lock while the search was cancelled or the
    // screen closed finds nothing to do.
    if (!autoCalibrating || topWindow == nullptr || bonnetWindow == nullptr || leftTireWindow == nullptr ||
        rightTireWindow == nullptr || appContext.ldwsShm == nullptr)
      return;
    const int32_t state = laneWord(kWordState), lines = laneWord(kWordLines);
    if (state == kCalibrating) {
      setDescription("SET_SAFEDRIVE_FINDLANE");
      if (lines == kBothLines) {
        leftTireX = laneWord(kWordLeftX) + 20;
        rightMarkX = laneWord(kWordRightX) - 50;
        moveTireWindow(true, true, true, false);
      }
      return;
    }
    if (state != kCalibrated || lines != kBothLines) return;
    send(dashcam::MSG_LDWS_SET_CALIBRATION, 0);
    leftTireX = laneWord(kWordLeftX) + 20;
    // Cleared while the lock is held, so a cancel or a close that comes next does not end the
    // search a second time or reload the old values over the found ones.
    autoCalibrating = false;
    rightMarkX = laneWord(kWordRightX) - 50;
    moveTireWindow(true, true, true, false);
    displayTimerStart();
    findLaneTimer->stop();
  }
  // Outside the lock: the input thread may be finishing a touch that needs it.
  postInputCommand(0);
}

// Saves only when the volume or the geometry differs from the record, so leaving without a change
// writes nothing and shows no pop-up. The working values are checked on the way into the record.
void SetLdwsCtrl::setSysInfo() {
  std::lock_guard<std::recursive_mutex> lk(guidesMutex_);
  SysInfo* si = getSysInfoRecord();
  CLOG("T:(%3d) B:(%3d) lT:(%3d) RT:(%3d) offset:(%3d,%3d)", si->TopHLineYPoint, si->BottomHLineYPoint,
       si->lTireXPoint, si->rTireXPoint, si->lTireXOffset, si->rTireXOffset);
  CLOG("T:(%3d) B:(%3d) lT:(%3d) RT:(%3d) offset:(%3d,%3d)", topLineY, bottomLineY, leftTireX, rightMarkX,
       leftTireOffset, rightTireOffset);
  const bool geometry = si->BottomHLineYPoint != bottomLineY || si->TopHLineYPoint != topLineY ||
                        si->lTireXPoint != leftTireX || si->rTireXPoint != rightMarkX + kMarkWidth ||
                        si->lTireXOffset != leftTireOffset || si->rTireXOffset != rightTireOffset;
  // The button itself holds the chosen level until now; tapping it only changed the picture.
  const int level = getButtonsConnItemPos("sound");
  if (level != si->ldwsAlarm) {
    si->ldwsAlarm = level;
    if (appContext.audioPlayCtrl) appContext.audioPlayCtrl->setLdwsVolume(level);
  } else if (!geometry) {
    return;
  }
  // Offsets outside 0..10 (a damaged file) would be refused by the lane
  // finder and have no picture.
  si->lTireXOffset = clampOffset(leftTireOffset);
  si->rTireXOffset = clampOffset(rightTireOffset);

  // After this the top is at least 0, so a negative bottom line needs no test of its own: the pair
  // test below catches it.
  if (topLineY < 0) topLineY = kTopDefault;
  int32_t top = topLineY > 272 ? kTopDefault : topLineY;
  int32_t bottom = bottomLineY > 272 ? kBottomDefault : bottomLineY;
  // Checked again after the single clamps: they can make an inverted pair
  // (top 250, bottom 300 gives 250 / 200), which makes no lane.
  if (topLineY >= bottomLineY || top >= bottom) {
    top = kTopDefault;
    bottom = kBottomDefault;
  }
  si->TopHLineYPoint = top;
  si->BottomHLineYPoint = bottom;
  int32_t left = leftTireX < 0 || leftTireX > 450 ? kLeftDefault : leftTireX;
  int32_t right = rightMarkX < 0 || rightMarkX > 450 ? kRightDefault : rightMarkX + kMarkWidth;
  // Tested again with the replaced values: left 280 and right mark 460 give 280 and 300, but 300
  // less the width is 270, so both fall back to 180 and 300.
  if (leftTireX >= rightMarkX || left >= right - kMarkWidth) {
    left = kLeftDefault;
    right = kRightDefault;
  }
  si->lTireXPoint = left;
  si->rTireXPoint = right;

  // Only 1 counts as written; the pop-up tells the user which it was.
  const bool written = saveSysInfo(settings::kSysEnvPath, si) == 1;
  if (!written) CLOG("%s: saveSysInfo failed", ctrlName.c_str());
  if (popup()) popup()->popup_save_check(written ? 1 : 2, written ? "POPUP_SAVE_MYCAR_STR" : kSaveFailedText);
  CLOG("T:(%3d) B:(%3d) lT:(%3d) RT:(%3d)", si->TopHLineYPoint, si->BottomHLineYPoint, si->lTireXPoint,
       si->rTireXPoint);
  SysConfigToTinyStorage();
  // The calibration lives in flash and in fenwix even when the card failed.
  send(dashcam::MSG_LDWS_SET_LEFT_OFFSET, si->lTireXOffset);
  send(dashcam::MSG_LDWS_SET_RIGHT_OFFSET, si->rTireXOffset);
  send(dashcam::MSG_LDWS_SET_TOP_LINE, si->TopHLineYPoint);
  send(dashcam::MSG_LDWS_SET_BOTTOM_LINE, si->BottomHLineYPoint);
  send(dashcam::MSG_LDWS_SET_LEFT_TIRE, si->lTireXPoint);
  send(dashcam::MSG_LDWS_SET_RIGHT_TIRE, si->rTireXPoint);
  // Sent after the six values, so they have all gone out before it.
  send(dashcam::MSG_LDWS_SET_APPLY, 0);
}
