// SysCtrl's reactions to the microcontroller's status frames and the
// board's reports: drive/park, the parking timer, supply voltage and its
// cut-off, temperature, external power, keys.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "AudioPlayCtrl.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "LoggerCtrl.h"
#include "PopupCtrl.h"
#include "SysCtrl.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"
#include "common/tick.h"

namespace {

using nodes::kRearDisable;
constexpr const char* kSysenvPath = "/mnt/SD0/Configs/sysenv.cfg";
constexpr unsigned kJackTimeoutMs = 1800;
constexpr uint64_t kFcamMotionGapMs = 3501;
constexpr const char* kHotImage = "share/images/popup/full/high temperature off-icon.png";

void send(int32_t code, int32_t value) { appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, code, value); }
void blendOff() { appContext.systemMsgQ->sendBlendIfChanged(0, appState.blendCache); }
void writeLog(const char* tag, const char* text) {
  if (appContext.loggerCtrl) appContext.loggerCtrl->writeLog(tag, "%s", text);
}

// The debug switch "temperature" turns frame counts into 5 s worth of frames.
int debugLimit(int normal) {
  // A tempCheckTimeSet of 250 gives 5000 / 250 = 20 frames. The set > 0 test keeps the division
  // away from zero; with no set time the normal limit stays in force.
  const int set = appState.tempCheckTimeSet;
  return appState.temperature != 0 && set > 0 ? 5000 / set : normal;
}

// Parking with the front camera only: the rear camera is switched off
// before fenwix restarts without it.
void rearCameraOffForParking() {
  // Both messages are only queued here, so the 150 ms pause is what gives the receiver time to
  // change the picture before the camera behind it goes away.
  send(dashcam::MSG_UI_SET_LIVE_LAYOUT, 2);
  blendOff();
  ::usleep(150 * 1000);
  // The plug checks are cleared before the node is written, so they are already off when the
  // camera stops answering.
  BaseCtrl::setRearCameraPlugInCheck(false);
  BaseCtrl::setRearCameraPlugOutCheck(false);
  echoToNode(kRearDisable, "0");
}

}  // namespace

void SysCtrl::onMicomDead() {
  writeLog("M3", "RESP_TIMEOUT\n");
  requestDirectReboot();
}

// A frame passes through stages and an early one can end it: an invalid frame is dropped, a
// version frame only stores the version, a frame without the jack goes no further than the jack
// handling, and a power key press skips the measurements. Whatever gets past these updates
// temperature and voltage first, because the ACC and cut-off checks at the end work on the values
// stored here.
void SysCtrl::m3Scenario(const dashcam::MicomStatus& f) {
  if (!micomFrameValid(link_, f)) return;
  const uint8_t* b = f.bytes;
  SysInfo* si = getSysInfoRecord();
  if (f.has(dashcam::MICOM_ST_VERSION)) {
    si->micomVersionMajor = b[2];
    si->micomVersionMinor = b[3];
    saveSysInfo(kSysenvPath, si);
    CLOG("MICOM : version [%02X.%02X]", b[2], b[3]);
    return;
  }
  const int acc = f.has(dashcam::MICOM_ST_ACC) ? 1 : 0;
  // A frame without the jack bit still passes as powered while both the stored state and the frame
  // say ACC is on. In the other cases the ACC count starts again, so samples from before and after
  // a loss of supply cannot add up to a mode switch.
  if (!f.has(dashcam::MICOM_ST_JACK) && !(appState.accOn == 1 && acc == 1)) {
    accChangeCount = 0;
    acc_.clear();
    m3JackCallback(0);
    return;
  }
  m3JackCallback(1);
  if (f.has(dashcam::MICOM_ST_POWER_KEY)) {
    m3PowerKeyCallback();
    return;
  }
  if (f.has(dashcam::MICOM_ST_SHORT_KEY)) m3ShortKeyCallback();
  appState.boardTemperature = dashcam::micom_temperature(f.temperatureRaw());
  // The period tested here was entered by TemperatureSequence on an earlier frame. The test comes
  // before this frame's own temperature is judged, so a period that has run out still powers off
  // when this very frame reads cooler.
  if (isOverTempTimedOut()) {
    playVoice("sound/012.pcm");
    appContext.popupCtrl->show_full_l_Window(3, "POPUP_PROTECT_SHUTDOWN_STR", kHotImage);
    waitPopup();
    appContext.popupCtrl->showWindow(false, true);
    serial_tx(dashcam::MICOM_CMD_TEMP_POWER_OFF, 0);
    writeLog("POWER", "TEMP-TIMEOUT\n");
    requestShutDown();
  }
  const double measured = dashcam::micom_voltage(f.voltageRaw());
  // Out of range the last shown voltage is kept: a measurement of 9.8 after a shown 12.4 leaves
  // 12.4 in place and sets voltageOutOfRange.
  const vehicle::VoltageReading v = vehicle::convertVoltage(measured, appState.batteryVoltage);
  appState.voltageOutOfRange = v.outOfRange ? 1 : 0;
  // outOfRange is also true above 30.0 V, so the low side is tested separately: 9.8 counts towards
  // the cut-off, 31.0 does not.
  belowRange_ = v.outOfRange && measured < 10.1;
  appState.batteryVoltage = v.displayed;
  writeVoltageText();
  if (appState.highTempNoCheck == 0) TemperatureSequence();
  checkAccChange(acc);
  // The cut-off gets this frame's own ACC bit, not the debounced accOn, so a single frame with ACC
  // on restarts its count.
  checkCutVoltage(acc);
  if (appContext.loggerCtrl) appContext.loggerCtrl->setReportValues(appState.batteryVoltage, appState.boardTemperature);
}

void SysCtrl::writeVoltageText() {
  if (overlayShm == nullptr) return;
  char text[32];
  // At 12.4 V the text reads "[V:1.66] 12.4V". It is placed 4 bytes into the shared memory, and
  // the first 4 bytes are left untouched.
  std::snprintf(text, sizeof text, "[V:%d.%02d] %2.1fV", 1, 66, appState.batteryVoltage.load());
  char* dst = static_cast<char*>(overlayShm) + 4;
  std::memcpy(dst, text, sizeof text);
}

int SysCtrl::checkAccChange(int acc) {
  // With no recorder process there is no recording mode to switch, so ACC is taken over at once
  // without debounce.
  if (appContext.recorderPid == 0) appState.accOn = acc;
  if (pendingAction == 3) return 0;
  if (appState.recording == 0) {
    accChangeCount = 0;
    acc_.clear();
    return 0;
  }
  const int limit = debugLimit(3);
  // While a switch is under way the count is held at zero, so a further ACC change has to collect
  // its full run of samples after the switch has ended.
  if (appState.modeSwitchPending == 1) {
    accChangeCount = 0;
    acc_.clear();
    return 1;
  }
  // Frames arriving within 950 ms of the last counted sample return the old count. With the normal
  // limit of 3, a change must therefore last about 1.9 s before it is acted on.
  accChangeCount = acc_.sample(acc, appState.accOn, dashcam::mono_ms());
  if (accChangeCount < limit) return 1;
  if (appState.recording == 0 || appState.liveVideoShown == 0) {
    accChangeCount = 0;
    acc_.clear();
    return 0;
  }
  SysInfo* si = getSysInfoRecord();
  setSpeakerVolume(si->speakerVolum);
  appState.accOn = acc;
  accChangeCount = 0;
  acc_.clear();
  appContext.popupCtrl->showloadingWindow(30);
  appState.modeSwitchPending = 1;
  if (acc == 1) {
    writeLog("MODE", "ENTER DRIVE\n");
    // parkRecSet 0 is the setting under which parking may switch the rear camera off, so the way
    // back to driving goes through the restart message instead of a plain mode switch.
    if (si->parkRecSet != 0) {
      send(dashcam::MSG_UI_SWITCH_RECMODE, 1);
    } else {
      blendOff();
      send(dashcam::MSG_UI_SWITCH_RECMODE_RRESTART_PRE, 0);
    }
    // Without this the parking limit would keep running and shut the unit down during the drive.
    stopBatteryCutTimer();
    return 1;
  }
  writeLog("MODE", "ENTER PARK\n");
  if (si->parkRecSet == 2) {
    writeLog("POWER", "PARK-OFF\n");
    requestShutDown();
  }
  if (si->parkRecSet == 0 && appState.rearCamConnected == 1) {
    rearCameraOffForParking();
    send(dashcam::MSG_UI_SWITCH_RECMODE_PARK_RESTART, 0);
  } else {
    send(dashcam::MSG_UI_SWITCH_RECMODE, 0);
  }
  chkBatteryTimerStart();
  return 1;
}

// Works from accOn as it stands and, unlike checkAccChange, neither debounces nor sets accOn or
// modeSwitchPending. With ACC on it only shows the loading window. With parkRecSet 2 it shuts down
// unless parkOffPromptShown is set, in which case it parks like the other settings.
int SysCtrl::manualACCChange() {
  appContext.popupCtrl->showloadingWindow(30);
  if (appState.accOn == 1) return 1;
  writeLog("MODE", "ENTER PARK\n");
  SysInfo* si = getSysInfoRecord();
  if (si->parkRecSet == 0) {
    if (isRearCameraConnected()) {
      CLOG("MANUAL Change ACC");
      rearCameraOffForParking();
      send(dashcam::MSG_UI_REC_RESET, 0);
    } else {
      send(dashcam::MSG_UI_SWITCH_RECMODE, 0);
    }
  } else if (si->parkRecSet == 2 && appState.parkOffPromptShown == 0) {
    writeLog("POWER", "PARK-OFF\n");
    requestShutDown();
  } else {
    send(dashcam::MSG_UI_SWITCH_RECMODE, 0);
  }
  chkBatteryTimerStart();
  return 1;
}

void SysCtrl::chkBatteryTimerStart() {
  const int hours = vehicle::parkingHours(getSysInfoRecord()->parkingRecTime);
  if (hours == 0) {
    batteryCutTimer->stop();
    return;
  }
  // The longest choice, 72 h, is 259200000 ms and fits an unsigned int. The timer is stopped
  // before each start, so the period counts from the latest call.
  const unsigned ms = static_cast<unsigned>(hours) * 3600000u;
  CLOG("duration: %u", ms);
  batteryCutTimer->stop();
  batteryCutTimer->start(ms);
}

void SysCtrl::stopBatteryCutTimer() { batteryCutTimer->stop(); }

void SysCtrl::batteryCutTimeTimeOut() {
  CLOG("Parking TimeOut");
  writeLog("POWER", "BATT-TIMEOUT\n");
  requestShutDown();
}

int SysCtrl::checkCutVoltage(int acc) {
  int32_t is24 = 0;
  const bool cut = lowVoltage_.frame(getSysInfoRecord()->cutVoltage, appState.batteryVoltage, belowRange_, acc,
                                     debugLimit(60), &is24);
  appState.is24Volt = is24;
  if (cut) {
    writeLog("POWER", "VOLT-OFF\n");
    requestShutDown();
  }
  return 0;
}

bool SysCtrl::isOverTempTimedOut() { return overTemp_.timedOut(dashcam::mono_ms()); }

int SysCtrl::TemperatureSequence() {
  const double t = appState.boardTemperature;
  PopupCtrl* p = appContext.popupCtrl;
  switch (vehicle::temperatureBand(t)) {
    case vehicle::TempBand::Normal:
      if (overTemp_.active()) {
        overTemp_.clear();
        appState.overTempStart = 0;
      }
      // The gap between 85 and 80 degrees is deliberate slack: a screen that went off at 86 stays
      // flagged off at 82 and is released only below 80.
      if (appState.tempLcdOff == 1 && t < vehicle::kLcdBackOnBelow) appState.tempLcdOff = 0;
      break;
    case vehicle::TempBand::LcdOff:
      // Cooling from the over-temperature band into this one ends the 2 h period; heating up again
      // starts a new one from zero.
      overTemp_.clear();
      appState.overTempStart = 0;
      // The flag lets the voice and popup run once per episode. Going 86, 83, 86 gives one
      // announcement, since 83 does not clear the flag.
      if (appState.tempLcdOff == 0) {
        playVoice("sound/014.pcm");
        p->popup_lcd_off_temp(3, "POPUP_LCDOFF_STR", kHotImage);
        waitPopup();
        p->showWindow(false, true);
        appState.tempLcdOff = 1;
        appContext.audioPlayCtrl->setVolume(getSysInfoRecord()->speakerVolum);
        setBacklight(0xFF);
      }
      break;
    case vehicle::TempBand::OverTemp:
      writeLog("TEMP", "OVER TEMP POWER-OFF\n");
      // The start is taken on the first frame of the period only; later frames in the band must
      // not move it, or the 2 h would never run out.
      if (!overTemp_.active()) {
        overTemp_.enter(dashcam::mono_ms());
        appState.overTempStart = static_cast<int32_t>(dashcam::mono_ms() / 1000);
      }
      break;
    case vehicle::TempBand::PowerOffNow:
      std::printf("temp_poweroff_now\n");
      playVoice("sound/012.pcm");
      p->show_full_l_Window(3, "POPUP_PROTECT_SHUTDOWN_STR", kHotImage);
      waitPopup();
      p->showWindow(false, true);
      serial_tx(dashcam::MICOM_CMD_TEMP_POWER_OFF, 0);
      writeLog("POWER", "TEMP-POWEROFF\n");
      requestShutDown();
  }
  return 0;
}

// The timer works on the change of state, not on the state: repeated frames without the jack do
// not restart it, so the 1800 ms run from the first one. jackPresent is written last because the
// comparisons above need the previous value.
void SysCtrl::m3JackCallback(int present) {
  if (present == 1) {
    link_.setKeepAlive(true);
    if (jackPresent == 0) {
      CLOG("Timer Stop");
      jackTimer->stop();
    }
  } else {
    link_.setKeepAlive(false);
    if (jackPresent == 1) {
      CLOG("Timer Start");
      jackTimer->stop();
      jackTimer->start(kJackTimeoutMs);
    }
    serial_tx(dashcam::MICOM_CMD_POLL, 0);
  }
  jackPresent = static_cast<uint8_t>(present);
}

void SysCtrl::jackTimeOut() {
  jackTimer->stop();
  CLOG("jackTimeOut.");
  writeLog("POWER", "JACK-TIMEOUT\n");
  blendOff();
  // Set before the power-off message is queued, so the flag is in place by the time the recorder
  // can react to it.
  appState.recorderExitExpected = 1;
  send(dashcam::MSG_POWER_OFF, 0);
  echoToNode("/sys/devices/platform/vonk-gpio/mode", "0");
  echoToNode("/sys/devices/platform/vonk-gpio/gpsenable", "0");
  echoToNode("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode", "0");
  echoToNode("/sys/devices/virtual/input/input0/enable", "0");
  setBacklight(0);
  requestShutDown();
}

void SysCtrl::m3PowerKeyCallback() {
  CLOG("m3PowerKeyCallback");
  writeLog("POWER", "KEY-POWER\n");
  requestShutDown();
}

void SysCtrl::m3ShortKeyCallback() {
  CLOG("m3ShortKeyCallback");
  appState.shortKeyToggle = 1 - appState.shortKeyToggle;
  std::printf("shortKeyToggle = %d \n", appState.shortKeyToggle.load());
  send(dashcam::MSG_UI_SHORT_KEY, 0);
}

void SysCtrl::onRearCameraReport(bool plugged) {
  if (appState.ldwsScreenOpen == 1 && appContext.displayTimer) {
    appContext.displayTimer->stop();
    appContext.displayTimer->start(1);
  }
  // Camera reports during a mode switch are dropped. Otherwise pendingAction holds the latest
  // report only, 1 for plugged and 2 for unplugged, until the input timer deals with it.
  if (appState.modeSwitchPending != 0) return;
  pendingAction = plugged ? 1 : 2;
  startInputTimer();
}

void SysCtrl::onFcamMotionReport() {
  if (appState.recordMode != 2) return;
  const uint64_t now = dashcam::mono_ms();
  // Zero means nothing has been sent yet. Only reports that are passed on move the time, so steady
  // motion still gets through: of reports at 10000, 12000 and 13501 ms the first and third are
  // sent.
  if (lastFcamMotionMs_ != 0 && now - lastFcamMotionMs_ < kFcamMotionGapMs) return;
  send(dashcam::MSG_UI_FCAM_MOTION, 0);
  lastFcamMotionMs_ = now;
}

void SysCtrl::onUartOeCallback() {
  CLOG("DISABLE");
  send(dashcam::MSG_UI_GPS_REOPEN, 0);
  markSerialBroken();
}

void SysCtrl::onPopupTouched(bool touched) {
  if (touched) displayTimerStart();
}
