// The program-wide objects (AppContext) and the program-wide data (AppState)
// of cockpit, one instance each. Context members are set during start-up and
// live until the power goes. AppState has no lock: each member is one aligned
// word with one writer at a time; the three settings records inside it follow
// the settings operations' own lock (BaseCtrl.settings.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "SettingsRecords.h"
#include "mms.h"

class AudioPlayCtrl;
class BaseCtrl;
class LoggerCtrl;
class MainMenuCtrl;
class PopupCtrl;
class ProductCtrl;
class ReporterCtrl;
class SetLiveCtrl;
class SysCtrl;
class SystemMsgQ;

struct AppContext {
  AudioPlayCtrl* audioPlayCtrl = nullptr;
  MMSTimer* displayTimer = nullptr;
  std::vector<BaseCtrl*> ctrlList;
  MMSDialogManager dialogManager;
  MMSDialogManager popupDialogManager;
  std::vector<std::vector<MMSWindow*>> screenStack;
  LoggerCtrl* loggerCtrl = nullptr;
  std::atomic<pid_t> recorderPid{0};
  SystemMsgQ* systemMsgQ = nullptr;
  PopupCtrl* popupCtrl = nullptr;
  MMSThemeManager* themeManager = nullptr;
  MMSTranslator* translator = nullptr;
  MMSTheme* dialogTheme = nullptr;
  MMSWindow* mainWindow = nullptr;
  std::atomic<SetLiveCtrl*> liveCtrl{nullptr};
  std::atomic<MainMenuCtrl*> menuCtrl{nullptr};
  ReporterCtrl* reporterCtrl = nullptr;
  void* ldwsShm = nullptr;
  ProductCtrl* productCtrl = nullptr;
  SysCtrl* sysCtrl = nullptr;
  MainMenuCtrl* mainMenuCtrl = nullptr;
  std::atomic<int32_t> loadingFrame{0};
};

// Single words read and written across threads without a lock: atomics with
// relaxed order, so each read sees some whole value another thread wrote.
using AppWord = std::atomic<int32_t>;

struct AppState {
  SysInfo sysInfo = settings::default_sysinfo();
  TinyCfg tinyCfg = settings::default_tinycfg();
  std::atomic<double> batteryVoltage{0.0};
  std::atomic<double> boardTemperature{0.0};
  AppWord tempLcdOff{0};
  AppWord accOn{1};
  AppWord is24Volt{0};
  AppWord shortKeyToggle{0};
  AppWord lcdOn{1};
  AppWord recording{0};
  AppWord recorderExitExpected{0};
  AppWord rearCamConnected{1};
  AppWord gpsFix{0};
  AppWord gpsFixNotified{0};
  AppWord recordMode{1};
  AppWord frontZoom{0};
  AppWord defogOn{0};
  AppWord displayMode{0};
  AppWord timeOutStage{1};
  AppWord voltageOutOfRange{0};
  AppWord overTempStart{0};
  AppWord modeSwitchPending{0};
  AppWord liveVideoShown{1};
  AppWord temperature{0};
  AppWord lcdNeverOff{0};
  AppWord nodelete{0};
  AppWord highTempNoCheck{0};
  AppWord tempCheckTimeSet{250};
  AppWord versionDebug{0};
  AppWord debugGensor{0};
  std::atomic<uint8_t> blendCache{0};
  AppWord twoMinute{0};
  AppWord calibrationDone{0};
  AppWord parkOffPromptShown{0};
  AppWord ldwsScreenOpen{0};
  GsensorStorage gsensorStorage = settings::default_gsensor();
};

extern AppContext appContext;
extern AppState appState;

// Puts every AppState member back to its start-up default (tests).
void resetAppState();
