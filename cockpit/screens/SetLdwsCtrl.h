// The lane-warning settings and the lane calibration: eight windows over the
// live front picture (top bar, body with the arrows, the main bar, the
// calibration bar, the horizon and bonnet lines, the two tire marks). The
// driver sets the warning's loudness, places the guides by hand in five
// steps, or has fenwix's lane finder place the tire marks on the lanes it
// sees. While open the screen holds the recorder's reports: it echoes the
// mode switches itself and gives them back, re-posted, when it closes.
//
// Threads: the touch filter on the GUI layer's input thread (it lets the
// layer's own handling run too), runHandleInput on the input timer's thread,
// findLaneTimeOut on the 100 ms poll timer's thread, runRecordEvent and
// runTimeOutEvent on the event thread. guidesMutex_ keeps the working values
// and the windows apart between those three; closing happens once (closed_).
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "BaseCtrl.h"

class SetLdwsCtrl : public BaseCtrl {
 public:
  static constexpr const char* kImageDir = "share/images/calibration/";
  // LaneResult's words that the screen reads (32-bit words of segment 1588).
  static constexpr int kWordLines = 1, kWordState = 2, kWordLeftX = 13, kWordRightX = 17;
  static constexpr int32_t kBothLines = 4, kCalibrating = 176, kCalibrated = 240;
  static constexpr unsigned kPollMs = 100;

  SetLdwsCtrl();
  ~SetLdwsCtrl() override;

  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string& status, const std::string& value) override;
  void runTimeOutEvent() override;
  void setSysInfo() override;
  void getSysInfo() override;
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override;
  bool loadingCurrentWindows() override;

  void postInputCommand(int32_t command);
  void showBottomWindow(bool switchBar, bool show);
  void finishSetting();
  bool screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);

  // Calibration (the guides).
  void showBodyButtons(bool left, bool right, bool up, bool down, bool function);
  void setButtonImages(MMSWidget* widget, const std::string& normalName, const std::string& pressedName);
  void showLineWindows(bool horizon, bool bonnet, bool show);
  void showTireWindows(bool left, bool right, bool show);
  void moveLineWindows(bool horizon, bool bonnet, bool up, bool step);
  void moveTireWindow(bool left, bool right, bool leftArrow, bool step);
  void findLaneTimeOut();

  // For tests.
  MMSWindow* topWindowOf() const { return topWindow; }
  MMSWindow* bodyWindowOf() const { return bodyWindow; }
  MMSWindow* mainBarOf() const { return mainBar; }
  MMSWindow* calibrationBarOf() const { return calibrationBar; }
  MMSWindow* currentBarOf() const { return currentBottomWindow; }
  MMSWindow* horizonWindowOf() const { return horizonWindow; }
  MMSWindow* bonnetWindowOf() const { return bonnetWindow; }
  MMSWindow* leftTireWindowOf() const { return leftTireWindow; }
  MMSWindow* rightTireWindowOf() const { return rightTireWindow; }
  MMSTimer* findLaneTimerOf() const { return findLaneTimer; }
  bool isOpen() const { return !closed_; }
  bool isIdle() const { return !inputBusy && pressedWidget == nullptr; }
  bool isAutoCalibrating() const { return autoCalibrating; }
  int tireMode() const { return tireMode_; }
  struct Values {
    int32_t top, bottom, leftX, rightMarkX, leftOffset, rightOffset;
  };
  Values values();

 private:
  void startAutoCalibration();
  void cancelAutoCalibration();
  void onBack();
  void onStep(const std::string& name);
  void onArrow(const std::string& name);
  void endStep();
  void hideGuides(bool bodyButtons);
  void placeTireWindow(MMSWindow* w, int x, int32_t offset);
  void setTireImage(MMSWindow* w, int32_t offset);
  void setSoundImages(int level);
  void setDescription(const char* key);
  void close();
  void giveBackReports();
  int32_t laneWord(int index) const;

  MMSWindow* topWindow = nullptr;
  MMSWindow* bodyWindow = nullptr;
  MMSWindow* mainBar = nullptr;
  MMSWindow* calibrationBar = nullptr;
  MMSWindow* horizonWindow = nullptr;
  MMSWindow* bonnetWindow = nullptr;
  MMSWindow* leftTireWindow = nullptr;
  MMSWindow* rightTireWindow = nullptr;
  MMSWindow* currentBottomWindow = nullptr;
  sigc::connection topFilterConn, bodyFilterConn, mainFilterConn, subFilterConn;

  MMSWidget* description = nullptr;
  MMSWidget* leftButton = nullptr;
  MMSWidget* upButton = nullptr;
  MMSWidget* downButton = nullptr;
  MMSWidget* rightButton = nullptr;
  MMSWidget* functionButton = nullptr;
  MMSWidget* autoButton = nullptr;
  MMSWidget* manualButton = nullptr;
  MMSWidget* soundButton = nullptr;
  MMSWidget* bonnetButton = nullptr;
  MMSWidget* vanishButton = nullptr;
  MMSWidget* tireButton = nullptr;
  MMSWidget* ltireButton = nullptr;
  MMSWidget* rtireButton = nullptr;

  int32_t topLineY = 130, bottomLineY = 200, leftTireX = 180, rightMarkX = 270;
  int32_t leftTireOffset = 5, rightTireOffset = 5;
  std::atomic<bool> autoCalibrating{false};
  std::atomic<bool> readySeen{false}, driveSeen{false}, parkingSeen{false};
  // The last mode report taken (MSG_UI_SWITCH_NOR_CFM or _PARK_CFM; 0 none):
  // the one re-posted, so the mode cockpit ends in is fenwix's last.
  std::atomic<int32_t> lastModeReport{0};
  std::atomic<bool> layoutChanged{false};
  std::atomic<bool> inputBusy{false};
  std::atomic<int32_t> inputCommand{1};
  std::atomic<int> tireMode_{0};  // 0 position, 1 width
  // True from construction and after a close until the next opening: a
  // second close (back and a time-out at once) does nothing.
  std::atomic<bool> closed_{true};
  MMSTimer* findLaneTimer = nullptr;
  std::recursive_mutex guidesMutex_;
};
