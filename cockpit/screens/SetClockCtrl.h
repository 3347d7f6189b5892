// The clock and time-zone page: six fields (year, month, day, morning or
// afternoon, hour, minute) and the zone; a tap selects a field, "up" and
// "down" step it. Each step of a date or time field sets the board clock
// at once (seconds kept); each zone step stores the zone in tiny storage.
// Back or home write the hardware clock, tell fenwix the zone and say so.
//
// The clock holds local wall time: it is broken down and rebuilt without
// any zone of the host. A step (read, correction, setting), the 1 s
// refresh and the release take one lock, so a refresh never shows, or a
// step never reads, a half-set clock.
//
// Threads: the touch filter on the input thread; steps and the save on the
// input timer's thread; the refresh on its own timer's thread.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>

#include "screens/SettingsScreen.h"

class SetClockCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/set_clock.xml";
  enum Field { kYear, kMonth, kDay, kAfternoon, kHour, kMinute, kZone, kFields };
  static constexpr int kZones = 99;
  static constexpr int kOutsideZone = 83;  // what a stored zone outside 0..98 becomes
  static constexpr int kFirstYear = 2013, kLastYear = 2037;
  SetClockCtrl();
  ~SetClockCtrl() override;

  void getSysInfo() override {}
  // Always on back and home: tiny storage, MSG_UI_SET_UTC, the hardware
  // clock, and "saved" when all three went through.
  void setSysInfo() override;
  bool loadingCurrentWindows() override;
  bool releaseCurrWindows() override;
  void showCurrWindows(bool show) override;
  bool screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) override;

  // The labels from the clock now (nothing when the window is not loaded).
  void refreshClock();
  // Zone 0..98 (else 83) shown and stored in tiny storage.
  void showTimeZone(int32_t zone);
  // The labels as the clock's date and time (seconds kept); 0 set, -1 not.
  int32_t setCurrentClock();
  // "up" / "down" on the selected field.
  void increaseField() { step(+1); }
  void decreaseField() { step(-1); }

  int selectedIndex() const { return selectedIndex_; }
  MMSTimer* refreshTimer() const { return refreshTimer_; }

  // Last day of a month by the screen's own rule: 30 for 4, 6, 9, 11; 28 or
  // 29 (a year divisible by 4) for 2; 31 otherwise.
  static int lastDay(int month, int year);

 protected:
  bool registerWidgets() override;
  void onButton(const std::string& name) override;

 private:
  void step(int delta);
  void refreshLocked();
  void showTimeZoneLocked(int32_t zone);
  int32_t setCurrentClockLocked();
  int labelInt(int field) const;
  void setLabel(int field, const char* fmt, int value);
  int fieldAt(int x, int y) const;  // the field under the point (not the afternoon), -1 none
  static bool contains(MMSWidget* w, int x, int y);

  std::mutex clockMutex_;
  bool loaded_ = false;  // under clockMutex_: the widgets may be used
  MMSWidget* fields_[kFields] = {};
  MMSWidget* labels_[kFields] = {};
  MMSWidget* clockButtons_[4] = {};  // up, down, back, home
  MMSWidget* selectedField_ = nullptr;
  std::atomic<int> selectedIndex_{0};
  std::atomic<int> pressedIndex_{0};
  MMSTimer* refreshTimer_ = nullptr;
  sigc::connection refreshConn_;
};
