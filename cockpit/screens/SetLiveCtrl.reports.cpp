// The live view's side of the recorder's reports: record indicator, LEDs,
// backlight, prompts, GPS power, the echo that completes every switch
// between driving and parking, the lane-departure arrows, and the parking
// events offered when driving resumes (SetLiveCtrl.h).
//
// The parking-event window is kept in board seconds, the base of the
// recordings' names: the browser filters event files by their name time, and
// a file is named when it opens, in the second of its report or the one
// before (the report follows the name), so the window starts one second
// before the first report.
#include <unistd.h>

#include "Log.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"
#include "board/clock.h"
#include "common/control_message.h"
#include "screens/ToRecorder.h"
#include "screens/RecordingNames.h"
#include "screens/SetLiveCtrl.h"

using screens::blend;
using screens::popup;
using screens::send;

namespace {

void hidePopups() {
  if (popup()) popup()->showWindow(false, true);
}

// The backlight back on (and the display timer) for something the driver
// should see, unless it is off for heat.
void wakeDisplay() {
  if (appState.lcdOn == 0 && appState.tempLcdOff != 1) {
    BaseCtrl::setBacklight(BaseCtrl::getSysInfoRecord()->lcdBright);
    BaseCtrl::displayTimerStart();
  }
}

// A file may be named in the second before its report.
constexpr time_t kNameOffset = 1;

constexpr const char* kEventFolder = "/mnt/SD0/Event";

}  // namespace

void SetLiveCtrl::runRecordEvent(const std::string& status, const std::string& value) {
  if (status == "ready") {
    if (bodyWindow) bodyWindow->setBgImagePath("");
    blend(1);
    requestLayoutCommand();
  } else if (status == "stopcfm") {
    if (!(popup() && popup()->isRearCamWindow())) blend(0);
  } else if (status == "drive") {
    sysoffTimerDuration(0);
    appState.recordMode = 1;
    if (appState.accOn == 1) {
      wakeDisplay();
      playVoiceIfIdle("sound/004.pcm");
    }
    send(dashcam::MSG_UI_SWITCH_NOR_CFM, 0);
    hidePopups();
    ::usleep(10 * 1000);
    if (appState.modeSwitchPending == 1) {
      appState.gpsFixNotified = 0;
      getParkingEventFiles();
    }
    setGpsEnable(true);
    setRecordStatus(6);
  } else if (status == "parking") {
    CLOG("parking");
    appState.recordMode = 2;
    if (appState.accOn == 0) {
      displayTimerStop();
      appState.timeOutStage = 2;
      setBacklight(255);
      playVoiceIfIdle("sound/005.pcm");
    }
    send(dashcam::MSG_UI_SWITCH_PARK_CFM, 0);
    hidePopups();
    if (appState.modeSwitchPending == 1) {
      appState.gpsFixNotified = 1;
      resetParkingEvents();
      setGpsEnable(false);
    }
    setRecordStatus(7);
  } else if (status == "rec") {
    static const struct {
      const char* value;
      int code;
    } kRec[] = {{"nor", 0}, {"norend", 1}, {"mot", 2}, {"motend", 3}, {"evtend", 5}};
    for (const auto& r : kRec)
      if (value == r.value) setRecordStatus(r.code);
    if (value == "evt") {
      addParkingEvent();
      setRecordStatus(4);
    } else if (value == "capend") {
      if (popup() && popup()->isShown()) popup()->showWindow(false, true);
    }
  } else if (status == "ldwarning") {
    if (value == "1") requestLdwsWarning(true, 1);
    else if (value == "2") requestLdwsWarning(true, 2);
  } else if (status == "ldenable") {
    if (value == "0" || value == "1") requestLdwsWarning(false, value == "1" ? 1 : 0);
  }
}

void SetLiveCtrl::ledsSteady() {
  const SysInfo* si = getSysInfoRecord();
  setFrontLed(si->frontLedTwinkle != 0 ? 1 : 0);
  setRearLed(si->rearLedTwinkle != 0 ? 1 : 0);
}

void SetLiveCtrl::ledsBlinking() {
  const SysInfo* si = getSysInfoRecord();
  setFrontLedTwinkle(si->frontLedTwinkle);
  setRearLedTwinkle(0);
  setRearLedTwinkle(si->rearLedTwinkle);
}

void SetLiveCtrl::setRecordStatus(int code) {
  switch (code) {
    case 0:
      recordStatus = 0;
      ledsSteady();
      break;
    case 2:
      CLOG("REC_MOT");
      recordStatus = 2;
      ledsBlinking();
      break;
    case 3:
      CLOG("REC_MOTEND");
      ledsSteady();
      if (appState.recordMode == 2) recordStatus = 7;
      break;
    case 4:
      if (appState.debugGensor == 1) debugEventSound = true;
      recordStatus = 4;
      ledsBlinking();
      if (appState.recordMode == 1) {
        wakeDisplay();
        playSound("sound/event.pcm");
      }
      break;
    case 5:
      ledsSteady();
      if (appState.recordMode == 2) recordStatus = 7;
      break;
    case 7:
      recordStatus = 7;
      ledsSteady();
      break;
    default:  // 1 and 6 change nothing that shows
      break;
  }
}

void SetLiveCtrl::resetParkingEvents() {
  appState.modeSwitchPending = 0;
  std::lock_guard<std::mutex> lk(eventsMutex_);
  parkEventTimes.clear();
  parkEventFrom = parkEventTo = 0;
  parkStartTime = board::wall_time();
}

void SetLiveCtrl::addParkingEvent() {
  if (appState.accOn == 1) return;
  const time_t now = board::wall_time();
  std::lock_guard<std::mutex> lk(eventsMutex_);
  if (parkStartTime != 0 && now - parkStartTime >= 1) parkEventTimes.push_back(now);
}

std::vector<time_t> SetLiveCtrl::parkingEventTimes() {
  std::lock_guard<std::mutex> lk(eventsMutex_);
  return parkEventTimes;
}

void SetLiveCtrl::getParkingEventFiles() {
  appState.modeSwitchPending = 0;
  const time_t now = board::wall_time();
  int n = 0;
  {
    std::lock_guard<std::mutex> lk(eventsMutex_);
    for (size_t i = 0; i < parkEventTimes.size(); ++i) {
      const double age = difftime(now, parkEventTimes[i]);
      CLOG("EVT[%d] Second = %f(%d)", static_cast<int>(i), age, 0);
      if (age >= 1) ++n;
    }
    CLOG("EVT FILES = %d", n);
    if (n == 0) return;
    parkEventFrom = parkEventTimes.front() - kNameOffset;
    parkEventTo = parkEventTimes[n - 1];
  }
  // What the browser will list for this window.
  for (const std::string& f : recnames::filesInWindow(kEventFolder, parkEventFrom, parkEventTo))
    CLOG("EVT FILE %s", f.c_str());
  playVoice("sound/013.pcm");
  if (popup()) {
    if (popup()->isPopupBusy()) popup()->showWindow(false, true);
    popup()->show_event_Window(15, n);
  }
  blend(0);
}

void SetLiveCtrl::evtCountCallback(bool yes) {
  if (!yes) {
    blend(1);
    CLOG("no");
    return;
  }
  parkEventsSignal.emit(parkEventFrom, parkEventTo);
  // The menu stops recording (liveVideoShown 0) when it opens the browser;
  // when it could open nothing the live picture stays.
  if (appState.liveVideoShown == 0) hideLiveView();
}
