// The settings screen frame (SettingsScreen.h).
#include "screens/SettingsScreen.h"

#include <algorithm>

#include "Log.h"
#include "PopupCtrl.h"

// Carries one settings dialog from showing to release. showCurrWindows(true) loads the window,
// connects the touch filter, registers the buttons and pushes the window; a touch then passes
// through takeButton and startInputTimer to runHandleInput, which goes home, goes back or calls
// onButton. inputBusy is set before the timer starts and cleared when the handling ends, and the
// filter ignores touches in between. Back and home run setSysInfo first, while the buttons can
// still be read, and releaseCurrWindows undoes what init connected before it deletes the window.
SettingsScreen::SettingsScreen(const std::string& name, const std::string& dialog) : dialog_(dialog) {
  ctrlName = name;
  appContext.ctrlList.push_back(this);
  disableTimeOutEvent();
  disableInput();
  createInputTimer();
}

SettingsScreen::~SettingsScreen() {
  // The timer's callback holds this, so the timer is stopped and deleted before the window goes.
  if (inputTimer) inputTimer->stop();
  delete inputTimer;
  if (screenWindow) releaseCurrWindows();
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

void SettingsScreen::createInputTimer() {
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect([this] { runHandleInput(); });
}

void SettingsScreen::startInputTimer() {
  if (inputTimer->isRunning()) {
    // The previous touch is still being handled: this one is dropped.
    inputBusy = false;
    pressedWidget = nullptr;
    return;
  }
  if (inputKind == kInputEvent) inputTimer->start(1);
}

bool SettingsScreen::screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) {
  if (!inputBusy) takeButton(window, event);
  return true;
}

bool SettingsScreen::takeButton(MMSWindow* window, MMSInputEvent* event) {
  if (buttons_handleInput(window, event) == nullptr) return false;
  inputBusy = true;
  startInputTimer();
  return true;
}

void SettingsScreen::runHandleInput() {
  MMSWidget* w = pressedWidget;
  // Copied out of the widget now: the back branch deletes the window, and w is not read after
  // that.
  const std::string name = w ? w->getName() : "";
  if (name == "common_home") {
    disableInput();
    setSysInfo();
    goHome();
  } else if (name == "common_back") {
    setSysInfo();
    if (backSignal) backSignal->emit(true);
    showCurrWindows(false);
  } else if (!name.empty()) {
    onButton(name);
  }
  pressedWidget = nullptr;
  inputBusy = false;
}

bool SettingsScreen::loadDialog() {
  try {
    screenWindow = appContext.dialogManager.loadDialog(dialog_, appContext.dialogTheme);
  } catch (const MMSError&) {
    screenWindow = nullptr;
  }
  if (screenWindow == nullptr) CLOG("(%s) loading XML Error", dialog_.c_str());
  return screenWindow != nullptr;
}

bool SettingsScreen::init() {
  if (screenWindow == nullptr) return false;
  inputFilterConn = screenWindow->onBeforeHandleInput.connect(
      sigc::mem_fun(*this, &SettingsScreen::screenWindow_onBeforeHandleInput));
  const size_t before = buttons.size();
  bool ok = setButtonsConn(screenWindow, "common_back", 1) && setButtonsConn(screenWindow, "common_home", 1) &&
            registerWidgets();
  // What this showing registered, so that the release removes exactly it.
  registered_.clear();
  // Runs before ok is tested, so buttons registered ahead of a failure are recorded and released
  // too. With 3 buttons before and 2 added, indices 3 and 4 are taken.
  for (size_t i = before; i < buttons.size(); ++i) registered_.push_back(buttons[i]->widget->getName());
  if (!ok) return false;
  getSysInfo();
  return true;
}

bool SettingsScreen::loadingCurrentWindows() {
  bool ok = false;
  // A window still loaded is kept with its buttons and initOk_. The result is then false although
  // nothing failed, so showCurrWindows goes by screenWindow instead.
  if (screenWindow == nullptr) {
    if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
    ok = init();
    if (!ok) CLOG("%s init() Error", ctrlName.c_str());
    initOk_ = ok;
    // A touch taken while input is off starts no timer and leaves inputBusy set; without this
    // reset the filter of the new window would ignore its touches.
    inputBusy = false;
  }
  enableTimeOutEvent();
  enableInput();
  return ok;
}

void SettingsScreen::showCurrWindows(bool show) {
  if (show) {
    loadingCurrentWindows();
    // A screen without its window is never pushed: it would stack nothing.
    if (screenWindow == nullptr) {
      // loadingCurrentWindows switches both on even when the load failed.
      disableTimeOutEvent();
      disableInput();
      return;
    }
    pushWindows(screenWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
  } else if (screenWindow != nullptr) {
    popWindows(true);
    releaseCurrWindows();
  }
}

bool SettingsScreen::releaseCurrWindows() {
  disableTimeOutEvent();
  disableInput();
  if (screenWindow == nullptr) return true;
  // The window has to be hidden and the filter disconnected before the delete below.
  screenWindow->waitUntilHidden();
  inputFilterConn.disconnect();
  for (const std::string& n : registered_) setButtonsDisConn(n);
  registered_.clear();
  delete screenWindow;
  screenWindow = nullptr;
  initOk_ = false;
  return true;
}

void SettingsScreen::setSysInfo() {
  if (!initOk_) {
    CLOG("%s: not read from the settings, nothing stored", ctrlName.c_str());
    return;
  }
  SysInfo* record = getSysInfoRecord();
  // storeChanges writes into the live record, so a full copy is kept to put back when it reports
  // no change.
  const SysInfo before = *record;
  if (!storeChanges(record)) {
    *record = before;
    return;
  }
  // Applied before the file is written: after a failed save the new values still hold in memory,
  // and the popup tells the user.
  applyChanges();
  if (saveSysInfo(settings::kSysEnvPath, record) != 1) {
    CLOG("%s: saveSysInfo failed", ctrlName.c_str());
    if (appContext.popupCtrl) appContext.popupCtrl->popup_save_check(2, kSaveFailedText);
    return;
  }
  if (appContext.popupCtrl) appContext.popupCtrl->popup_save_check(1, "POPUP_SAVESETTING_STR");
}

void SettingsScreen::hideOwnWindow(bool) {
  if (screenWindow == nullptr) return;
  screenWindow->hide();
  screenWindow->waitUntilHidden();
}

// The child goes up before this window hides. Hiding is not releasing: this screen keeps its
// window and registered buttons.
void SettingsScreen::openChild(BaseCtrl* child) {
  child->showCurrWindows(true);
  hideOwnWindow(true);
}
