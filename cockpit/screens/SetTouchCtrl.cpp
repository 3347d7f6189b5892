// The touch test (SetTouchCtrl.h).
#include "screens/SetTouchCtrl.h"

#include <string>

#include "Log.h"
#include "PopupCtrl.h"
#include "screens/ToRecorder.h"

// Runs a four-target tap test split over two threads. The touch filter moves targetIndex_ and
// testState_ on, and the input timer closes the window. The fourth hit sets completed_ and
// inputBusy before it starts the timer, so further presses are swallowed until runHandleInput
// clears both. init resets the index and hides the targets but leaves testState_ alone, so a
// finished run can still be read after closing.
SetTouchCtrl::SetTouchCtrl() : SettingsScreen("SetTouchCtrl", kDialog) {
  makeBackSignal();
  testState_ = 0;
}

// A dialog lacking a target fails init, but back and home (registered
// first by the frame) still close the test.
bool SetTouchCtrl::registerWidgets() {
  bool all = true;
  for (int i = 0; i < kTargets; ++i) {
    targets_[i] = screenWindow->findWidget("pointer" + std::to_string(i));
    all = all && targets_[i] != nullptr;
  }
  return all;
}

bool SetTouchCtrl::init() {
  completed_ = false;
  if (!SettingsScreen::init()) return false;
  // Reached only with all targets found, so the pointers need no null check; onPress relies on
  // initSucceeded() for the same.
  for (MMSWidget* t : targets_) t->setVisible(false);
  targetIndex_ = 0;
  return true;
}

bool SetTouchCtrl::screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) {
  if (inputBusy || takeButton(window, event)) return true;
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS && event->posy >= kTopBarHeight && initSucceeded())
    onPress(event->posx, event->posy);
  return true;
}

void SetTouchCtrl::onPress(int x, int y) {
  const int i = targetIndex_;
  MMSWidget* target = targets_[i];
  if (i == 0 && !target->isVisible()) {
    target->setVisible(true);
    testState_ = 1;
    return;
  }
  const MMSFBRectangle g = target->getGeometry();
  // The right and bottom edges are outside: with g.x 100 and g.w 40, 139 hits and 140 misses.
  if (x < g.x || x >= g.x + g.w || y < g.y || y >= g.y + g.h) return;
  target->setVisible(false);
  if (i + 1 < kTargets) {
    targets_[i + 1]->setVisible(true);
    targetIndex_ = i + 1;
    // The state runs one ahead of the index: hitting target 0 gives index 1, state 2.
    testState_ = i + 2;
    return;
  }
  targetIndex_ = 0;
  testState_ = 5;
  completed_ = true;
  inputBusy = true;
  startInputTimer();
}

void SetTouchCtrl::setSysInfo() {
  if (PopupCtrl* p = screens::popup()) p->popup_save_check(1, "POPUP_SAVESETTING_STR");
}

void SetTouchCtrl::runHandleInput() {
  if (completed_) {
    completed_ = false;
    setSysInfo();
    showCurrWindows(false);
    pressedWidget = nullptr;
    inputBusy = false;
    return;
  }
  MMSWidget* w = pressedWidget;
  const std::string name = w ? w->getName() : "";
  if (name == "common_home") {
    disableInput();
    if (testState_ == 5) setSysInfo();
    goHome();
  } else if (name == "common_back") {
    if (testState_ == 5) setSysInfo();
    if (backSignal) backSignal->emit(true);
    showCurrWindows(false);
  }
  pressedWidget = nullptr;
  inputBusy = false;
}
