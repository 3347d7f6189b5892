// The factory test mode's controller, chosen by main when /mnt/SD0/PRODUCT.txt
// exists: a menu of nine hardware tests and nothing else (no settings file,
// card check, watchdog, recording or power management). fenwix runs only
// while the front-camera test needs the live picture, with the factory flag.
// Files: ProductCtrl.cpp (construction, dialogs, menu, recorder, worker),
// ProductCtrl.basic.cpp (display, sound, clock and memory-card tests),
// ProductCtrl.fcam.cpp (front-camera and defect-pixel tests),
// ProductCtrl.micom.cpp (mode inputs, microcontroller outputs, temperature),
// ProductCtrl.sensors.cpp (G-sensor test; the GPS test is in .basic.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "BaseCtrl.h"
#include "mms.h"

struct GpsRecord;
class SerialCtrl;
class SystemMsgQ;
class ThreadCtrl;

class ProductCtrl : public BaseCtrl {
 public:
  // testWindows indices.
  enum { kMenu = 0, kLcd, kFcam, kMode, kAudio, kRtc, kMmc, kGps, kGsensor, kMicom, kTestWindows };

  ProductCtrl();

  void createInputTimer() override {}
  void runHandleInput() override {}
  void startInputTimer() override {}
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  void runTimeOutEvent() override {}
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool) override {}
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }

  void showMainMenuWindow(bool show);
  void onMainMenuButtonClick(MMSWidget* widget);
  void onEvent(MMSEvent* event);

  // fenwix for the front-camera test. At most one runs: a start while one
  // runs does nothing; one still closing is waited for (its close takes up
  // to 6 s) before the new one starts. False when none was started.
  bool startRecorder();
  void stopRecorder();
  void startThreadCtrl(int mode);
  void stopThreadCtrl();

  // Tests read these.
  MMSWindow* testWindow(int index) const { return testWindows_[index]; }
  ThreadCtrl* threadCtrl() const { return threadCtrl_; }
  int lcdTestState() const { return lcdTestState_; }
  MMSTimer* rtcTimer() const { return rtcTimer_; }
  SerialCtrl* serialCtrl() const { return serialCtrl_; }
  MMSTimer* modeTimer() const { return modeTimer_; }
  MMSTimer* tempTimer() const { return tempTimer_; }
  bool tempOff() const { return tempOff_; }
  // How long a stopped fenwix is given to end before a new start.
  static constexpr unsigned kRecorderCloseMs = 6000;
  int32_t focusValue() const { return focusValue_; }
  MMSWindow* fdpcWindow() const { return fdpcWindow_; }
  MMSWindow* videoWindow() const { return videoWindow_; }
  int32_t videoShown() const { return videoShown_; }

  // The front-camera test's waits: the processor's settle time after the
  // 0xE028 write, and how long a defect-pixel scan may run before it counts
  // as failed.
  struct FcamTimings {
    unsigned settleMs = 5000;
    unsigned scanLimitMs = 10000;
  };
  void setFcamTimings(const FcamTimings& t) { fcamTimings_ = t; }

 private:
  void showTestWindow(int index);
  bool mainWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev);
  // Waits (at most wait_ms, lock held on recorderMutex_) until the stopped
  // recorder has been collected; true when no recorder process is left.
  bool reapRecorder(std::unique_lock<std::mutex>& lock, unsigned wait_ms);

  // Display test.
  void lcdInit();
  void onDotButtonClick(MMSWidget*);
  void onBrightButtonClick(MMSWidget*);
  void onLcdBackButtonClick(MMSWidget*);
  bool lcdWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev);
  void showLcdButtons(bool show);
  // Sound test.
  void audioInit();
  void onMicButtonClick(MMSWidget*);
  void onSpeakerButtonClick(MMSWidget*);
  void onAudioBackButtonClick(MMSWidget*);
  // Clock test.
  void rtcInit();
  void showRtcTest(bool show);
  void updateRtcLabels();
  bool rtcWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev);
  void rtcFieldStep(bool up);
  void applyRtcLabels();
  void onRtcBackButtonClick();
  void SetSysDefaultDateTime();
  // GPS test.
  void gpsInit();
  void showGpsTest(bool show);
  void onGpsBackButtonClick(MMSWidget*);
  void onGetNmeaCallback(const char* sentence, const GpsRecord& record);
  // Mode and microcontroller tests.
  void modeInit();
  void showModeTest(bool show);
  void onModeBackButtonClick(MMSWidget*);
  void modeTimeOut();
  bool modeWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev);
  void micomInit();
  void showMicomTest(bool show);
  void onLedModeButtonClick(int pattern);
  void onPowerOffButtonClick(MMSWidget*);
  void onMicomBackButtonClick(MMSWidget*);
  void onMicomTempButtonClick(MMSWidget*);
  void tempButtonTimeOut();
  // Sends a poll and copies (and logs) the frame the link read last.
  void pollMicomFrame();
  // G-sensor test.
  void gsensorInit();
  void showGsensorTest(bool show);
  void onGsensorBackButtonClick(MMSWidget*);
  void onGsensorValueCallback(int x, int y, int z);
  void onWriteOffsetButtonClick(MMSWidget*);
  // Front-camera, defect-pixel and image-processor screens.
  void fcamInit();
  void fdpcInit();
  void ispInit();
  void showFcamWindow(bool show);
  void onFocusButtonClick(MMSWidget*);
  void onWriteButtonClick(MMSWidget*);
  void onSDDRGetButtonClick(MMSWidget*);
  void onFcamBackButtonClick(MMSWidget*);
  void showSddr(MMSWidget* label);
  void onDpcUpButtonClick(MMSWidget*);
  void onDpcDownButtonClick(MMSWidget*);
  void onReadyButtonClick(MMSWidget*);
  void onLightLeakButtonClick(MMSWidget*);
  void onFdpcStartButtonClick(MMSWidget*);
  void onFdpcBackButtonClick(MMSWidget*);
  bool videoWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev);
  bool chkDPCDone(bool logBusy);
  void showDpcScanNum();
  void stepDpcThreshold(int step);
  void showVideoOnTop();
  // Memory-card test.
  void mmcInit();
  void showMmcTest(bool show);
  void onMmcBackButtonClick(MMSWidget*);
  void onMmcStateCallback(bool mounted);

  ThreadCtrl* threadCtrl_ = nullptr;
  SerialCtrl* serialCtrl_ = nullptr;
  uint8_t micomFrame_[7] = {};
  MMSWindow* testWindows_[kTestWindows] = {};
  MMSWindow* fdpcWindow_ = nullptr;
  MMSWindow* ispWindow_ = nullptr;
  MMSWindow* videoWindow_ = nullptr;
  MMSWidget* menuButtons_[9] = {};
  SystemMsgQ* msgQ_ = nullptr;
  MMSEventSignup* signup_ = nullptr;
  // A recorder that was told to stop and has not been collected yet; its
  // reaper clears it and signals recorderEnded_.
  std::mutex recorderMutex_;
  std::condition_variable recorderEnded_;
  pid_t closingRecorder_ = 0;
  int32_t focusValue_ = 48;
  FcamTimings fcamTimings_;
  MMSWidget* fcamFocusStr_ = nullptr;
  MMSWidget* fcamWriteStr_ = nullptr;
  MMSWidget* dpcValue_ = nullptr;
  MMSWidget* dpcResult_ = nullptr;
  std::atomic<int32_t> videoShown_{0};

  MMSWidget* audioMic_ = nullptr;
  MMSWidget* audioSpeaker_ = nullptr;
  MMSWidget* lcdButtons_[3] = {};  // dot, bright, back
  std::atomic<int32_t> lcdTestState_{0};
  MMSFBColor lcdColors_[4] = {};
  int32_t rtcField_ = 0;
  MMSWidget* rtcActions_[3] = {};  // up, down, back
  MMSWidget* rtcFields_[6] = {};
  MMSWidget* rtcLabels_[6] = {};
  MMSTimer* rtcTimer_ = nullptr;
  MMSWidget* mmcDetect_ = nullptr;
  MMSWidget* mmcNoDetect_ = nullptr;
  sigc::connection mmcConnection_;
  MMSWidget* gpsText_ = nullptr;
  MMSWidget* gpsTime_ = nullptr;
  bool gpsReady_ = false;
  sigc::connection gpsConnection_;
  MMSWidget* modeIndicators_[3] = {};  // inf (ACC), parking, power key
  MMSWidget* modeBack_ = nullptr;
  MMSTimer* modeTimer_ = nullptr;
  MMSWidget* tempValue_ = nullptr;
  std::atomic<bool> tempOff_{true};
  MMSTimer* tempTimer_ = nullptr;
  MMSWidget* gsensorMaxLabels_[3] = {};
  MMSWidget* gsensorLabels_[3] = {};
  bool gsensorReady_ = false;
  // Written by the worker's reports, read by the offset buttons' touches.
  std::atomic<int32_t> gsensorMax_[3] = {};
  std::atomic<int32_t> gsensorCount_[3] = {};
  sigc::connection gsensorConnection_;
};
