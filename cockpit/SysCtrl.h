// The system controller: the one SysCtrl of cockpit's normal operation.
// Its constructor starts the system before fenwix exists (event log, prompts,
// popups, the control queue, the microcontroller link, the card check, the
// settings, the start-up popups, the segments); setRecorderSystemCfg starts
// fenwix and sends it the start-up configuration. It routes every
// "VONKINPUTEVENT" event to the controllers (onEvent), decides driving and
// parking from the microcontroller's ACC line, guards the power (voltage,
// temperature, parking time, external power, power key) and shuts the unit
// down or reboots it.
//
// Files: SysCtrl.cpp (start-up, fenwix), SysCtrl.route.cpp (events and the
// rear-camera sequences), SysCtrl.vehicle.cpp (status frames, drive/park,
// protection), SysCtrl.power.cpp (shutdown, reboot, the card check, the
// fatal-signal handler).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "BaseCtrl.h"
#include "MicomLink.h"
#include "VehicleRules.h"
#include "common/micom.h"
#include "mms.h"

class MainMenuCtrl;

class SysCtrl : public BaseCtrl, public MMSThread, private MicomLink::Owner {
 public:
  SysCtrl();
  ~SysCtrl() override = default;

  // ---- BaseCtrl slots ----
  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void runRecordEvent(const std::string& status, const std::string& value) override;
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runTimeOutEvent() override {}
  void runShutDownEvent() override;
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool) override {}
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }
  // The microcontroller reader (the MMSThread part's body).
  void threadMain() override;

  // ---- Start-up and fenwix ----
  int setRecorderSystemCfg();
  void setMainMenu(MainMenuCtrl* menu) { mainMenu = menu; }
  bool isRecorderExitExpected() const;
  void onGpsReport(bool connected);

  // ---- Shutdown and reboot (none returns) ----
  [[noreturn]] void requestShutDown();
  [[noreturn]] void requestDirectReboot();
  [[noreturn]] void onMmcRemoved();

  // ---- Microcontroller ----
  void serial_tx(uint8_t command, uint8_t value) { link_.tx(command, value); }
  void markSerialBroken() { link_.markBroken(); }

  // ---- Vehicle state and protection ----
  int checkAccChange(int acc);
  int manualACCChange();
  void chkBatteryTimerStart();
  void stopBatteryCutTimer();
  void batteryCutTimeTimeOut();
  int checkCutVoltage(int acc);
  int TemperatureSequence();
  bool isOverTempTimedOut();
  void m3JackCallback(int present);
  void jackTimeOut();
  void m3PowerKeyCallback();
  void m3ShortKeyCallback();
  void onRearCameraReport(bool plugged);
  void onFcamMotionReport();
  void onUartOeCallback();
  void waitRecordingState(int state);
  void onPopupTouched(bool touched);
  // The rear camera enabled while fenwix is held (SIGSTOP/SIGCONT to a live
  // pid only); the main menu's parking restart uses it too.
  static void rearCameraEnable();

  // Whether a power-off or reboot has begun.
  bool isPoweringDown() const { return poweringDown != 0; }

 private:
  void onMicomFrame(const dashcam::MicomStatus& frame) override { m3Scenario(frame); }
  void onMicomDead() override;
  void m3Scenario(const dashcam::MicomStatus& frame);
  void onEvent(MMSEvent* event);
  void checkMemoryCardBootSys();
  void checkCardFormat();
  // The reminder popup ends, then the 3 s shutdown notice.
  void shutdownNotice();
  void writeVoltageText();
  // The power-down guard: the first caller goes on at once, later ones
  // after 10 s.
  void powerDownGuard();
  // Waits until minPromptMs have passed since the shutdown popup appeared.
  void holdPrompt();
  void waitPromptEnd();
  void waitPopup();
  [[noreturn]] void hang();
  // Starts "./bin/fenwix"; its pid, or 0.
  pid_t startRecorder(const std::string& command);

 public:
  MainMenuCtrl* mainMenu = nullptr;

 private:
  std::recursive_mutex routingMutex;
  std::atomic<int32_t> pendingAction{0};
  std::atomic<uint8_t> poweringDown{0};
  int32_t minPromptMs = 3000;
  std::atomic<uint64_t> promptMs{0};
  void* overlayShm = nullptr;
  char overlayText[32] = {};
  std::atomic<int32_t> accChangeCount{0};
  MMSTimer* batteryCutTimer = nullptr;
  std::atomic<uint8_t> jackPresent{0};
  MMSTimer* jackTimer = nullptr;
  MMSEventSignup* signup_ = nullptr;
  MicomLink link_;
  std::atomic<bool> linkQuit_{false};

  // Module state of the protections (one instance, 0 at start).
  vehicle::AccDebounce acc_;
  vehicle::LowVoltageCutoff lowVoltage_;
  vehicle::OverTempPeriod overTemp_;
  std::atomic<uint64_t> lastFcamMotionMs_{0};
  bool belowRange_ = false;  // the last measurement lay below the table
};

// The fatal-signal handler and its installation by main.
void installSignalHandlers();
void sig_handler(int signo);
