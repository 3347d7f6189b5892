// The live view: the home screen while the unit records. Three windows over
// the live camera picture: a top bar (record state, date and time or board
// temperature, supply voltage, record ball, voice, GPS and lane-warning
// indicators), a body (the lane-departure arrows; a tap shows or hides the
// bars) and a bottom bar of five buttons (menu, defog, lane-warning mode,
// camera layout, parking-record cameras). It owns the display time-out
// stages, defog with its one-hour switch-off and the park shut-down timer.
//
// One command word feeds its handler (runHandleInput on the input timer's
// thread): 0 a button press, 1 refresh, 2 toggle bars, 3 show bars,
// 4 camera layout, 5 defog off, 6 lane-warning arrows. Requesters set
// inputBusy, store the code and start the timer; how each treats a busy
// word is told at the request.
//
// The recorder's reports (SetLiveCtrl.reports.cpp): record indicator, LEDs,
// prompts, the echo of every drive/park report to fenwix (which completes
// its mode switch), the arrows, and the parking events offered when
// driving resumes.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "BaseCtrl.h"

class SetLiveCtrl : public BaseCtrl {
 public:
  static constexpr const char* kTopDialog = "share/script/live_view_top.xml";
  static constexpr const char* kBodyDialog = "share/script/live_view_body.xml";
  static constexpr const char* kBottomDialog = "share/script/live_view_bottom.xml";
  // The body's background while another screen is over the live picture.
  static constexpr const char* kCoverImage = "share/images/capture/bg.png";
  static constexpr int kDefogSeconds = 3600;
  static constexpr int kParkOffSeconds = 30;

  SetLiveCtrl();
  // Lives until the power goes; tests delete theirs.
  ~SetLiveCtrl() override;

  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void postKeyPressEvent() override;
  void spareHook() override {}
  void runRecordEvent(const std::string& status, const std::string& value) override;
  void runTimeOutEvent() override;
  void getSysInfo() override;
  bool init() override;
  bool loadDialog() override;
  void setVisible(bool show) override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }
  virtual void onRearCameraPlug(bool plugged);

  // Raised towards the main menu.
  sigc::signal<void, bool> restartRecordSignal;
  sigc::signal<void, bool> stopRecordSignal;
  sigc::signal<void, time_t, time_t> parkEventsSignal;
  sigc::signal<void> ldwsSettingSignal;

  // Requests from the report side.
  void requestLayoutCommand();
  void requestLdwsWarning(bool on, int side);
  void sysoffTimerDuration(int seconds);
  void defogTimerDuration(int seconds);
  void hideLiveView();

  // The record indicator and the LEDs for a record-state code (0 .. 7).
  void setRecordStatus(int code);
  // The parking-event window.
  void resetParkingEvents();
  void addParkingEvent();
  void getParkingEventFiles();
  void evtCountCallback(bool yes);

  // Timer handlers.
  void refreshTimeOut();
  void defogTimeOut();
  void sysoffTimeOut();

  // The touch filters.
  bool setLiveWindowBody_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);
  bool setLiveWindowBottom_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);

  // For the menu and tests.
  MMSWindow* topWindowOf() const { return topWindow; }
  MMSWindow* bodyWindowOf() const { return bodyWindow; }
  MMSWindow* bottomWindowOf() const { return bottomWindow; }
  MMSTimer* timerOf(const std::string& which) const;
  int recordStatusOf() const { return recordStatus; }
  bool isIdle() const { return !inputBusy && !inputTimer->isRunning(); }
  std::vector<time_t> parkingEventTimes();
  time_t eventsFrom() const { return parkEventFrom; }
  time_t eventsTo() const { return parkEventTo; }
  // How long the parking-record change waits for the recorder to stop (the
  // stop popup's 15 s; tests shorten it).
  int stopWaitMs = 15000;
  // The LEDs on the recorder's "rec" reports: steady on a continuous file,
  // blinking on an event (the lane-warning screen takes them while open).
  static void ledsSteady();
  static void ledsBlinking();

 private:
  bool waitCommandIdle();
  void queueCommand(int code);
  void refresh();
  void toggleBars();
  void showBars();
  void layoutCommand();
  void drawLdwsWarning();
  void buttonPress();
  void parkRecChange();
  void setDefogButton(int on);
  void setLdwsButton(int mode);
  void setParkRecButton(int value);
  void setVoiceIcon(int toggle);
  void setButtonLooks(const char* name, const std::string& normal, const std::string& pressed);
  void showAllWindows();
  void backlightOnForTouch();
  static MMSWidget* find(MMSWindow* w, const char* name);

  bool debugEventSound = false;
  MMSTimer* defogTimer = nullptr;
  MMSTimer* sysoffTimer = nullptr;
  std::atomic<int32_t> pendingCommand{0};
  std::atomic<int32_t> recordStatus{0};
  MMSTimer* refreshTimer = nullptr;
  MMSWindow* topWindow = nullptr;
  MMSWindow* bodyWindow = nullptr;
  MMSWindow* bottomWindow = nullptr;
  std::atomic<bool> inputBusy{false};
  std::atomic<int32_t> warnPending{0};
  std::atomic<bool> warnOn{false};
  std::atomic<int32_t> warnSide{0};
  MMSWidget* stateLabel1 = nullptr;
  MMSWidget* stateLabel2 = nullptr;
  MMSWidget* voltageLabel = nullptr;
  MMSWidget* recIcon = nullptr;
  MMSWidget* voiceIcon = nullptr;
  MMSWidget* gpsIcon = nullptr;
  MMSWidget* ldwsIcon = nullptr;
  MMSWidget* warnLeft = nullptr;
  MMSWidget* warnRight = nullptr;
  MMSWidget* pipButton = nullptr;
  MMSWidget* ldwsButton = nullptr;
  MMSWidget* parkRecButton = nullptr;
  std::atomic<bool> parkRecEnabled{true};
  std::atomic<bool> ldwsTapUncalibrated{false};
  time_t parkStartTime = 0;
  std::vector<time_t> parkEventTimes;
  std::mutex eventsMutex_;  // parkEventTimes: the event thread and tests
  time_t parkEventFrom = 0;
  time_t parkEventTo = 0;
};
