// The touch test: the first press below the top bar shows the first of
// four targets; a press inside the shown target shows the next; the fourth
// completes the test ("saved" for 1 s) and closes it. It checks the panel
// by eye only: nothing is stored or sent.
//
// Targets are handled in the touch filter (input thread); the completion,
// like back and home, runs on the input timer, so the window is never
// deleted inside its own input handler.
#pragma once

#include <atomic>
#include <cstdint>

#include "screens/SettingsScreen.h"

class SetTouchCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/set_touch.xml";
  static constexpr int kTargets = 4;
  static constexpr int kTopBarHeight = 56;
  SetTouchCtrl();

  bool init() override;
  void getSysInfo() override {}
  void setSysInfo() override;
  void runHandleInput() override;
  bool screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) override;

  // 0 new; 1..4 while pointer0..3 shows; 5 once completed (kept over
  // showings until the next run's first press).
  int32_t testState() const { return testState_; }
  int32_t targetIndex() const { return targetIndex_; }

 protected:
  bool registerWidgets() override;

 private:
  void onPress(int x, int y);
  MMSWidget* targets_[kTargets] = {};
  std::atomic<int32_t> targetIndex_{0};
  std::atomic<int32_t> testState_{0};
  std::atomic<bool> completed_{false};  // the timer closes the test
};
