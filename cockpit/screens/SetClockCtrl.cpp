// The clock and time-zone page (SetClockCtrl.h).
#include "screens/SetClockCtrl.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DeviceUtil.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "board/clock.h"
#include "screens/ToRecorder.h"

namespace {

// Shows the board clock in labels and lets the user correct it one field at a time. The labels are
// also the working copy: step reads the numbers from their text, writes the new one back, sets the
// clock from all of them and then shows the clock again. A repeating timer does the same last part
// each second. Methods ending in Locked expect clockMutex_ to be held, and loaded_ tells whether
// the widgets may be touched. The names here follow the order of Field, which indexes fields_ and
// labels_ too.
constexpr const char* kFieldNames[SetClockCtrl::kFields] = {"year", "month", "day", "afternoon",
                                                          "hour", "minute", "utc"};
constexpr const char* kButtonNames[4] = {"up", "down", "common_back", "common_home"};
// The fields a tap can choose, in the order they are searched.
constexpr int kChoosable[] = {SetClockCtrl::kYear, SetClockCtrl::kMonth, SetClockCtrl::kDay,
                              SetClockCtrl::kHour, SetClockCtrl::kMinute, SetClockCtrl::kZone};

}  // namespace

SetClockCtrl::SetClockCtrl() : SettingsScreen("SetClockCtrl", kDialog) { makeBackSignal(); }

// Once this body ends, a virtual call from the base destructor reaches only the base's own
// version, so the timer has to go here.
SetClockCtrl::~SetClockCtrl() {
  // The frame's destructor would release the window without the timer.
  if (screenWindow) releaseCurrWindows();
}

int SetClockCtrl::lastDay(int month, int year) {
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  // Divisible by 4 is exact for 2013 to 2037, as the next century exception is 2100: 2024 gives
  // 29, 2025 gives 28.
  if (month == 2) return year % 4 == 0 ? 29 : 28;
  return 31;
}

bool SetClockCtrl::registerWidgets() {
  for (int i = 0; i < kFields; ++i)
    if ((fields_[i] = screenWindow->findWidget(kFieldNames[i])) == nullptr) return false;
  // Each field needs a second widget for its text: "year" goes with "year_label".
  for (int i = 0; i < kFields; ++i)
    if ((labels_[i] = screenWindow->findWidget(std::string(kFieldNames[i]) + "_label")) == nullptr) return false;
  for (int i = 0; i < 4; ++i)
    if ((clockButtons_[i] = screenWindow->findWidget(kButtonNames[i])) == nullptr) return false;
  return true;
}

bool SetClockCtrl::loadingCurrentWindows() {
  const bool ok = SettingsScreen::loadingCurrentWindows();
  if (!ok) return ok;
  {
    std::lock_guard<std::mutex> l(clockMutex_);
    loaded_ = true;
    selectedField_ = nullptr;
    // This also writes tiny storage, so a stored zone outside the range is corrected as soon as
    // the page loads.
    showTimeZoneLocked(appState.tinyCfg.utcOffset);
    refreshLocked();
  }
  // Created only after loaded_ is set and the lock is released. The labels were filled just above
  // because the first tick comes a full second later.
  refreshTimer_ = new MMSTimer(false);
  refreshConn_ = refreshTimer_->timeOut.connect([this] { refreshClock(); });
  refreshTimer_->start(1000);
  return ok;
}

void SetClockCtrl::showCurrWindows(bool show) {
  SettingsScreen::showCurrWindows(show);
  if (!show) return;
  std::lock_guard<std::mutex> l(clockMutex_);
  if (!loaded_) return;
  selectedField_ = fields_[kYear];
  selectedIndex_ = kYear;
  for (int i = 0; i < kFields; ++i) fields_[i]->setSelected(i == kYear);
}

bool SetClockCtrl::releaseCurrWindows() {
  {
    // Cleared first, so that a refresh or step which gets the lock after this returns before it
    // touches a widget.
    std::lock_guard<std::mutex> l(clockMutex_);
    loaded_ = false;
    selectedField_ = nullptr;
  }
  // Outside the lock: deleting the timer waits for a refresh under way.
  if (refreshTimer_ != nullptr) {
    refreshConn_.disconnect();
    delete refreshTimer_;
    refreshTimer_ = nullptr;
  }
  for (MMSWidget*& w : fields_) w = nullptr;
  for (MMSWidget*& w : labels_) w = nullptr;
  for (MMSWidget*& w : clockButtons_) w = nullptr;
  return SettingsScreen::releaseCurrWindows();
}

// Text that is empty or not a number gives 0; "08" is read as decimal 8.
int SetClockCtrl::labelInt(int field) const { return std::atoi(labels_[field]->getText().c_str()); }

void SetClockCtrl::setLabel(int field, const char* fmt, int value) {
  char text[32];
  std::snprintf(text, sizeof text, fmt, value);
  labels_[field]->setText(text);
}

void SetClockCtrl::refreshClock() {
  std::lock_guard<std::mutex> l(clockMutex_);
  refreshLocked();
}

void SetClockCtrl::refreshLocked() {
  if (!loaded_) return;
  const struct tm t = board::wall_tm();
  // struct tm counts years from 1900 and months from 0, so 124 and 0 show as "2024" and "01".
  setLabel(kYear, "%d", t.tm_year + 1900);
  setLabel(kMonth, "%02d", t.tm_mon + 1);
  setLabel(kDay, "%02d", t.tm_mday);
  // The half of the day is only shown: the hour label runs from 00 to 23, and setting the clock
  // does not read this one.
  char half[16] = {};
  std::strftime(half, sizeof half, "%p", &t);
  labels_[kAfternoon]->setText(half);
  setLabel(kHour, "%02d", t.tm_hour);
  setLabel(kMinute, "%02d", t.tm_min);
}

void SetClockCtrl::showTimeZone(int32_t zone) {
  std::lock_guard<std::mutex> l(clockMutex_);
  showTimeZoneLocked(zone);
}

void SetClockCtrl::showTimeZoneLocked(int32_t zone) {
  // 0 to 98 pass unchanged; -1 or 99 becomes 83.
  const int32_t z = zone >= 0 && zone < kZones ? zone : kOutsideZone;
  appState.tinyCfg.utcOffset = z;
  // Zone 7 gives "UTC_TIMEZONE_007_STR". Without a loaded window the zone is still kept and
  // stored, only not shown.
  if (loaded_) setLabel(kZone, "UTC_TIMEZONE_%03d_STR", z);
  if (saveTinyStorage() != 1) CLOG("%s: the zone %d not stored", ctrlName.c_str(), z);
}

int32_t SetClockCtrl::setCurrentClock() {
  std::lock_guard<std::mutex> l(clockMutex_);
  return setCurrentClockLocked();
}

int32_t SetClockCtrl::setCurrentClockLocked() {
  if (!loaded_) return -1;
  // Starting from the present time keeps the seconds, which have no label.
  struct tm t = board::wall_tm();
  const int year = labelInt(kYear), month = labelInt(kMonth);
  // An unreadable year counts as 1900, which lies before 1970, so the negative time below refuses
  // it and the clock stays as it was.
  t.tm_year = year > 1900 ? year - 1900 : 0;
  t.tm_mon = month > 0 ? month - 1 : 0;
  // Taken unchecked: timegm would carry 31 April over to 1 May, which is why step puts the day
  // right before it calls this.
  t.tm_mday = labelInt(kDay);
  t.tm_hour = labelInt(kHour);
  t.tm_min = labelInt(kMinute);
  // The clock holds local time: rebuilt as it was broken down, no zone.
  const time_t when = timegm(&t);
  if (when < 0) {
    CLOG("ERROR");
    return -1;
  }
  if (board::set_wall(when) != 0) {
    CLOG("%s: the clock could not be set", ctrlName.c_str());
    return -1;
  }
  return 0;
}

// One lock covers reading the labels, setting the clock and showing it again. std::mutex cannot be
// taken twice by a thread, hence the Locked variants below.
void SetClockCtrl::step(int delta) {
  std::lock_guard<std::mutex> l(clockMutex_);
  if (!loaded_) return;
  // With no field selected yet, the year is stepped.
  int i = kYear;
  for (int f = 0; f < kFields; ++f)
    if (fields_[f] == selectedField_) i = f;
  if (i == kZone) {
    // The zone wraps both ways, 98 up to 0 and 0 down to 98, and leaves the clock alone.
    int z = appState.tinyCfg.utcOffset + delta;
    if (z > kZones - 1) z = 0;
    if (z < 0) z = kZones - 1;
    showTimeZoneLocked(z);
    return;
  }
  if (i == kAfternoon) return;
  const int day = labelInt(kDay), month = labelInt(kMonth), year = labelInt(kYear);
  // Past 2037 only the year can be stepped, and only down: 2040 goes to 2039.
  if (year > kLastYear && (delta > 0 || i != kYear)) return;
  int v = labelInt(i) + delta;
  switch (i) {
    case kYear:
      // The year stops at its ends instead of wrapping: 2037 up stays 2037.
      if (delta > 0 && v > kLastYear) v = kLastYear;
      if (delta < 0 && v < kFirstYear) v = kFirstYear;
      break;
    case kMonth:
      if (v > 12) v = 1;
      if (v <= 0) v = 12;
      break;
    case kDay:
      // Wraps inside the month shown, without a carry: in February 2025, 28 up gives 1 and 1 down
      // gives 28.
      if (delta > 0 && v > lastDay(month, year)) v = 1;
      if (v <= 0) v = lastDay(month, year);
      break;
    case kHour:
      v = v < 0 ? 23 : v % 24;
      break;
    case kMinute:
      v = v < 0 ? 59 : v % 60;
      break;
    default:
      return;
  }
  // The day a new month or year cannot hold becomes the 1st (no carry).
  if (i == kYear || i == kMonth) {
    // The date is judged with the stepped value in place: 29 February 2024 with the year up
    // becomes 1 February 2025, and 31 March with the month up becomes 1 April.
    const int y = i == kYear ? v : year, m = i == kMonth ? v : month;
    const bool leap = y % 4 == 0;
    if (m == 2 && ((!leap && day > 28) || (leap && day > 29))) labels_[kDay]->setText("1");
    if (i == kMonth && (v == 4 || v == 6 || v == 9 || v == 11) && day == 31) labels_[kDay]->setText("1");
  }
  // Written before the clock is set, because setCurrentClockLocked reads the labels. If that
  // fails, the refresh puts the clock's own values back.
  setLabel(i, i == kYear ? "%d" : "%02d", v);
  setCurrentClockLocked();
  refreshLocked();
}

void SetClockCtrl::onButton(const std::string& name) {
  if (!initSucceeded()) return;
  if (name == "up") increaseField();
  if (name == "down") decreaseField();
}

bool SetClockCtrl::contains(MMSWidget* w, int x, int y) {
  const MMSFBRectangle g = w->getGeometry();
  // The right and bottom edges lie outside: x 10 with width 20 covers 10 to 29.
  return x >= g.x && y >= g.y && x < g.x + g.w && y < g.y + g.h;
}

int SetClockCtrl::fieldAt(int x, int y) const {
  for (int f : kChoosable)
    if (contains(fields_[f], x, y)) return f;
  return -1;
}

// A press only marks what lies under it; the release decides. It counts only on a widget still
// marked, so a press on one field released on another chooses neither.
bool SetClockCtrl::screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) {
  // A dialog lacking a field: only back and home, through the frame's buttons.
  if (!initSucceeded()) return SettingsScreen::screenWindow_onBeforeHandleInput(window, event);
  const int x = event->posx, y = event->posy;
  bool click = false;
  MMSWidget* button = nullptr;
  {
    std::lock_guard<std::mutex> l(clockMutex_);
    if (!loaded_) return true;
    if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
      for (MMSWidget* b : clockButtons_) b->setSelected(contains(b, x, y));
      const int f = fieldAt(x, y);
      if (f >= 0) {
        for (int j = 0; j < kFields; ++j) fields_[j]->setSelected(j == f);
        pressedIndex_ = f;
      }
      return true;
    }
    if (event->type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return true;
    const int f = fieldAt(x, y);
    if (f >= 0 && fields_[f]->isSelected()) {
      selectedIndex_ = pressedIndex_.load();
      click = true;
      for (int j = 0; j < kFields; ++j)
        if (j != f) fields_[j]->setSelected(false);
      selectedField_ = fields_[f];
    } else {
      // Released beside every field: the field being edited stays marked.
      fields_[pressedIndex_]->setSelected(false);
      // Marked after the pressed field is unmarked, since both may be the same one. A release on a
      // button also comes through here, and the edited field keeps its mark.
      fields_[selectedIndex_]->setSelected(true);
    }
    // Searched before the marks are cleared, as the mark shows that the press began on this
    // button: sliding from "up" to "down" triggers nothing.
    for (MMSWidget* b : clockButtons_)
      if (button == nullptr && contains(b, x, y) && b->isSelected()) button = b;
    for (MMSWidget* b : clockButtons_) b->setSelected(false);
  }
  if (click) playClick(true);
  // A tap during an input still being handled is dropped.
  if (button == nullptr || inputBusy) return true;
  playClick(true);
  pressedWidget = button;
  inputBusy = true;
  startInputTimer();
  return true;
}

void SetClockCtrl::setSysInfo() {
  if (!initSucceeded()) {
    CLOG("%s: not shown whole, nothing stored", ctrlName.c_str());
    return;
  }
  const bool stored = saveTinyStorage() == 1;
  if (!stored) CLOG("%s: tiny storage not written", ctrlName.c_str());
  screens::send(dashcam::MSG_UI_SET_UTC, appState.tinyCfg.utcOffset);
  // -w copies the system time to the hardware clock and -u keeps it there as UTC, so the local
  // time the clock holds is written without a zone shift.
  const int rc = runCommand({"/sbin/hwclock", "-wu"});
  if (rc != 0) CLOG("%s: hwclock -wu failed (%d)", ctrlName.c_str(), rc);
  if (stored && rc == 0) {
    if (PopupCtrl* p = screens::popup()) p->popup_save_check(1, "POPUP_SAVESETTING_STR");
  }
}
