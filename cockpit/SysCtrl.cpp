// SysCtrl's start-up: the constructor's steps, init, the main dialog, and
// starting and configuring fenwix.
#include "SysCtrl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AudioPlayCtrl.h"
#include "SdCard.h"
#include "DebugConfig.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "LoggerCtrl.h"
#include "PopupCtrl.h"
#include "ReporterCtrl.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"

extern char** environ;

namespace {

constexpr const char* kRecorderCommand = "./bin/fenwix";
constexpr const char* kSysenvPath = "/mnt/SD0/Configs/sysenv.cfg";
constexpr int kUiVersionMajor = 1;
constexpr int kUiVersionMinor = 66;
constexpr int kIspTries = 5;
constexpr unsigned kReadyWaitMs = 5000;

// Polls `ready` in 1 ms steps for at most `ms`; false on time-out.
template <class F>
bool waitReady(F ready, unsigned ms) {
  for (unsigned i = 0; i < ms; ++i) {
    if (ready()) return true;
    ::usleep(1000);
  }
  return ready();
}

}  // namespace

SysCtrl::SysCtrl() : MMSThread("MMSThread", 0, true), link_(this) {
  // 1. Members.
  ctrlName = "SysCtrl";
  createInputTimer();
  recordEventKind = 3;
  pendingAction = 0;
  shutDownEventKind = 7;
  jackPresent = 0;
  minPromptMs = 3000;
  accChangeCount = 0;
  // 2-3. GPS off until the live view reports driving; the overlay text.
  setGpsEnable(false);
  setOverlayString(overlayText);
  // 4. The event log, up before anything it must record.
  appContext.loggerCtrl = new LoggerCtrl();
  appContext.loggerCtrl->start();
  if (!waitReady([] { return appContext.loggerCtrl->isLoggerReady(); }, kReadyWaitMs))
    CLOG("event log not ready after %u ms; going on without waiting", kReadyWaitMs);
  // 5. Parking and external-power timers.
  batteryCutTimer = new MMSTimer(false);
  batteryCutTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::batteryCutTimeTimeOut));
  jackPresent = 1;
  jackTimer = new MMSTimer(false);
  jackTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::jackTimeOut));
  // 6. The voltage text's segment.
  overlayShm = get_shm(dashcam::SHM_OVERLAY_KEY, dashcam::SHM_OVERLAY_SIZE);
  // 7. Theme manager and translator.
  appContext.themeManager = MMSWindowManager::instance()->getThemeManager();
  appContext.translator = MMSWindowManager::instance()->getTranslator();
  // 8. Prompts.
  appContext.audioPlayCtrl = new AudioPlayCtrl();
  appContext.audioPlayCtrl->start();
  // 9. The display timer.
  appContext.displayTimer = new MMSTimer(true);
  appContext.displayTimer->timeOut.connect(sigc::ptr_fun(&BaseCtrl::displayTimeOut));
  // 10. Popups; a touch on one keeps the display awake.
  appContext.popupCtrl = new PopupCtrl(&appContext.popupDialogManager, appContext.dialogTheme);
  appContext.popupCtrl->touchedSignal.connect(sigc::mem_fun(*this, &SysCtrl::onPopupTouched));
  // 11. A clock that cannot be right is set back.
  resetInvalidClock();
  // 12-13.
  if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
  if (!init()) CLOG("%s init() Error", ctrlName.c_str());
  // 14-15. The microcontroller link on this object's own thread.
  poweringDown = 0;
  link_.setKeepAlive(true);
  start();
  if (!waitReady([this] { return link_.running(); }, kReadyWaitMs))
    CLOG("microcontroller thread not running after %u ms; going on", kReadyWaitMs);
  // 16.
  loadTinyStorage();
  tinyStorageToLanguage();
  // 17. Returns only with a usable card (or after an unusable card's power-off).
  checkMemoryCardBootSys();
  // 18. The image processor answers, or is reset up to five times.
  for (int i = 0; i < kIspTries; ++i) {
    if (readIspSddr() >= 0) break;
    setIspReset(false);
    ::sleep(1);
    setIspReset(true);
  }
  // 19. Settings; on a first start the language question.
  SysInfo* si = getSysInfoRecord();
  if (!loadSysInfo()) {
    CLOG("showLangOptionWindow");
    PopupCtrl* p = appContext.popupCtrl;
    p->setLangSelect(appState.tinyCfg.language);
    p->showLangOptionWindow();
    waitPopup();
    p->showWindow(false, true);
    const int choice = p->getLangSelect();
    appState.tinyCfg.language = choice;
    switch (choice) {
      case 0: setLanguage(1); appState.tinyCfg.utcOffset = 81; break;
      case 1: setLanguage(2); appState.tinyCfg.utcOffset = 9; break;
      case 2: setLanguage(3); appState.tinyCfg.utcOffset = 83; break;
      default: setLanguage(2); appState.tinyCfg.utcOffset = 2; break;
    }
    saveTinyStorage();
    tinyStorageToSysConfig();
  }
  // 20-21.
  if (appContext.mainWindow)
    appContext.mainWindow->setBgImagePath("share/themes/" + getLanguageDir(appContext.translator->getTargetLang()) +
                                          "image/main_bg.png");
  setTouchEnable(true);
  // 22. The unit is to be off while parked and ACC is off: a 10 s chance to keep it on.
  CLOG("acc:%d, parkRecSet:%d", appState.accOn.load(), si->parkRecSet);
  if (appState.accOn == 0 && si->parkRecSet == 2) {
    appState.parkOffPromptShown = 1;
    PopupCtrl* p = appContext.popupCtrl;
    p->show_park_rec_Window(10, "PARKING_RECORD_SET", "share/images/popup/full/file-damage.png");
    waitPopup();
    if (!p->getNoResult()) {
      requestShutDown();
    }
    p->showWindow(false, true);
  }
  // 23-30.
  DumpSysinfo();
  setBacklight(si->lcdBright);
  setSpeakerVolume(si->speakerVolum);
  setFrontLedTwinkle(0);
  setRearLedTwinkle(0);
  appContext.audioPlayCtrl->setLdwsVolume(si->ldwsAlarm);
  appContext.audioPlayCtrl->setVolume(si->speakerVolum);
  CLOG("version: %d.%02d", si->versionMajor, si->versionMinor);
  si->versionMajor = kUiVersionMajor;
  si->versionMinor = kUiVersionMinor;
  CLOG("MICOM : version [%02X.%02X]", si->micomVersionMajor, si->micomVersionMinor);
  loadTinyStorage();
  si->spare25 = appState.tinyCfg.reserved;
  si->ispMajorVersion = appState.tinyCfg.ispMajorVersion;
  si->ispMinorVersion = appState.tinyCfg.ispMinorVersion;
  CLOG("ISP version: %d.%03d", si->ispMajorVersion, si->ispMinorVersion);
  appState.calibrationDone = si->SetCalibration;
  saveSysInfo(kSysenvPath, si);
  loadDebugConfig();
  if (appState.temperature != 0) {
    // The debug switch "temperature" asks for status frames every
    // tempCheckTimeSet ms; the link then also wakes that often.
    const unsigned ms = static_cast<unsigned>(appState.tempCheckTimeSet.load());
    link_.setPollPeriodMs(ms);
    link_.setWaits(ms < 1000 ? ms : 1000, 500);
  }
  if (si->lcdOff == 4) appState.lcdNeverOff = 1;
  // 31. The card-format reminder.
  if (isReserveFormatTime()) {
    PopupCtrl* p = appContext.popupCtrl;
    p->show_L2_Window(30, si->memFormatWeek == 0 ? "POPUP_RESERVE_FORMAT_START_STR_0" : "POPUP_RESERVE_FORMAT_START_STR_1",
                      "POPUP_RESERVE_FORMAT_START_STR_2", "share/images/popup/popup-L/format.png");
    waitPopup();
    p->showWindow(false, true);
    if (p->getYesResult()) {
      runDiskFormat();
      hang();
    }
  }
  CLOG("Creator ... Complete");
  // 33.
  appContext.ldwsShm = get_shm(dashcam::SHM_LANE_KEY, dashcam::SHM_LANE_SIZE);
}

bool SysCtrl::init() {
  appContext.systemMsgQ = new SystemMsgQ();
  appContext.systemMsgQ->openQ();
  ReporterCtrl* r = new ReporterCtrl();
  appContext.reporterCtrl = r;
  r->rearCameraSignal.connect(sigc::mem_fun(*this, &SysCtrl::onRearCameraReport));
  r->fcamMotionSignal.connect(sigc::mem_fun(*this, &SysCtrl::onFcamMotionReport));
  r->mmcRemovedSignal.connect(sigc::mem_fun(*this, &SysCtrl::onMmcRemoved));
  r->gpsSignal.connect(sigc::mem_fun(*this, &SysCtrl::onGpsReport));
  r->uartOeSignal.connect(sigc::mem_fun(*this, &SysCtrl::onUartOeCallback));
  r->start();
  appContext.ctrlList.push_back(this);
  signup_ = new MMSEventSignup("VONKINPUTEVENT");
  signup_->onSubscription.connect(sigc::mem_fun(*this, &SysCtrl::onEvent));
  signup_->executeSubscription();
  return true;
}

bool SysCtrl::loadDialog() {
  const std::string file = "share/script/main.xml";
  MMSWindow* w = nullptr;
  try {
    w = appContext.dialogManager.loadDialog(file, appContext.dialogTheme);
  } catch (const MMSError&) {
    CLOG("(%s) loading XML Error", file.c_str());
    return false;
  }
  if (w == nullptr) return false;
  appContext.mainWindow = w;
  // The main window holds the screens' windows; it must not take the focus
  // from them.
  w->setFocusable(false);
  w->show();
  return true;
}

void SysCtrl::createInputTimer() {
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::runHandleInput));
}

void SysCtrl::startInputTimer() {
  if (inputTimer->isRunning()) {
    pendingAction = 0;
    return;
  }
  inputTimer->start(1);
}

void SysCtrl::threadMain() { link_.run(linkQuit_); }

bool SysCtrl::isRecorderExitExpected() const { return appState.recorderExitExpected != 0; }

void SysCtrl::onGpsReport(bool connected) { appState.gpsFix = connected ? 1 : 0; }

pid_t SysCtrl::startRecorder(const std::string& command) { return startProgram(command); }

int SysCtrl::setRecorderSystemCfg() {
  SysInfo* si = getSysInfoRecord();
  // 1-2. Cameras.
  initIspRegisters();
  applyCameraSettings();
  const int cameras = isRearCameraConnected() ? 2 : 1;
  // 3. fenwix.
  appContext.recorderPid = startRecorder(kRecorderCommand);
  // 4. Replies an earlier fenwix left must not reach the screens.
  link_.setKeepAlive(false);
  SystemMsgQ* q = appContext.systemMsgQ;
  dashcam::ControlMessage m{};
  while (q->recvQ(&m, dashcam::MBOX_UI, true) >= 0) {
  }
  link_.setKeepAlive(true);
  // 5-6. The start-up configuration, in its order.
  const int32_t utc = appState.tinyCfg.utcOffset;
  CLOG("UTC: %d", utc);
  q->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_UTC, static_cast<uint32_t>(utc) > 98 ? 81 : utc);
  if (appState.debugGensor == 1) q->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_GSENSOR_DEBUG, 0);
  const struct {
    int32_t code, value;
  } cfg[] = {
      {dashcam::MSG_UI_SET_PARK_REC, si->parkRecSet},
      {dashcam::MSG_UI_SET_MEMORYRATIO, si->memDiskRatio},
      {dashcam::MSG_UI_SET_PARK_QUALITY, si->parkingRecQuality},
      {dashcam::MSG_UI_SET_CHANNELS, cameras},
      {dashcam::MSG_UI_SET_ACC, appState.accOn},
      {dashcam::MSG_LDWS_SET_TOP_LINE, si->TopHLineYPoint},
      {dashcam::MSG_LDWS_SET_BOTTOM_LINE, si->BottomHLineYPoint},
      {dashcam::MSG_LDWS_SET_LEFT_TIRE, si->lTireXPoint},
      {dashcam::MSG_LDWS_SET_RIGHT_TIRE, si->rTireXPoint},
      {dashcam::MSG_LDWS_SET_LEFT_OFFSET, si->lTireXOffset},
      {dashcam::MSG_LDWS_SET_RIGHT_OFFSET, si->rTireXOffset},
      {dashcam::MSG_LDWS_SET_APPLY, 0},
      {dashcam::MSG_LDWS_SET_ENABLE, si->ldwsOnSwitch},
  };
  for (const auto& c : cfg) q->sendQ(dashcam::MBOX_SYSTEM, c.code, c.value);
  // 7-8.
  q->start();
  q->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_CFG_COMPLETE, 0);
  // 9. fenwix's colour key: the live video shows through the main window.
  if (appContext.mainWindow) appContext.mainWindow->setBgColor(MMSFBColor(75, 81, 97, 255));
  return 0;
}
