// The main menu: the root screen in normal operation. It owns the menu
// window with its eight buttons, creates every first-level screen once, in
// the tree's order (live view, camera, sound, memory card, system page 1,
// browser, information, lane warning), hands the display to the live view
// when the recorder reports ready or its mode, stops recording whenever a
// settings screen opens and restarts it, through its command timer, in the
// mode that the parking setting, ACC and the rear camera call for.
//
// Threads: the touch filter on the GUI layer's input thread, runHandleInput
// on the input timer's, runScheduledCommand on the command timer's,
// runRecordEvent / runTimeOutEvent on the event thread; stopRecording(false)
// on a system-controller thread, the live view's signals on its handler.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "BaseCtrl.h"

class SetLiveCtrl;

class MainMenuCtrl : public BaseCtrl {
 public:
  // The eight buttons, in hit-test order (and the tree's screens, in
  // creation order, but for the live view's place first in both).
  static constexpr int kButtons = 8;
  static const char* const kButtonNames[kButtons];
  static constexpr const char* kDialog = "share/script/main_menu7300.xml";
  // The browser's place in the tree.
  static constexpr int kBrowser = 5;
  // The lane-warning screen's place.
  static constexpr int kLdws = 7;

  MainMenuCtrl();
  // Lives until the power goes; tests delete theirs (and so its tree).
  ~MainMenuCtrl() override;

  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string& status, const std::string& value) override;
  void runTimeOutEvent() override;
  bool init() override;
  bool loadDialog() override;
  void setVisible(bool show) override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }

  // Stops recording while it runs; with withLoading also the live video and
  // the rear-camera reports, behind the loading window, until the recorder
  // confirms (or the window's 15 s are over).
  void stopRecording(bool withLoading);
  // Restarts recording in the mode the settings call for, when stopped.
  void selectRecordMode(bool withLoading);
  // The command timer: 2 park front only, 3 park both cameras, 4 restart.
  void scheduleCommand(int code);
  void runScheduledCommand();
  void moveRecordEvents(bool move);
  void showLdwsSetting();
  void showParkingEvents(time_t from, time_t to);

  bool menuWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);

  // For tests and the router.
  MMSWindow* window() const { return menuWindow; }
  SetLiveCtrl* live() const { return liveCtrl; }
  BaseCtrl* screen(int index) const { return children[index]; }
  MMSTimer* commandTimerOf() const { return commandTimer; }
  int pending() const { return pendingCommand; }
  // The menu's pause before the lane-warning screen opens over the live
  // picture (tests shorten it).
  int ldwsOpenDelayMs = 2000;
  // The parking-event window last asked for (0, 0 when none).
  time_t lastEventsFrom = 0, lastEventsTo = 0;

 private:
  void menuButtons_getPress(int x, int y);
  MMSWidget* menuButtons_getRelease(int x, int y);
  void runCommand(int code);
  void openLdwsSetting(BaseCtrl* ldws);
  static bool inside(MMSWidget* w, int x, int y);

  std::atomic<int32_t> pendingCommand{0};
  std::atomic<int32_t> pressState{0};
  MMSTimer* commandTimer = nullptr;
  MMSWindow* menuWindow = nullptr;
  std::atomic<bool> inputBusy{false};
  SetLiveCtrl* liveCtrl = nullptr;
  BaseCtrl* children[kButtons] = {};
  MMSWidget* lastButton = nullptr;
  MMSWidget* menuButtons[kButtons] = {};
  // The command being carried out (0: none); guarded by commandMutex_ with
  // pendingCommand, so a code that arrives during a run is never lost.
  int32_t runningCommand_ = 0;
  std::mutex commandMutex_;
};
