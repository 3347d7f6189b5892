// The updater's popups: one base window (share/script/popup_main.xml) with
// one popup dialog on it at a time: the image-processor download and the
// system flashing popups, each with a picture and a bar that fills in its
// show time (2 to 299 px, a tick every 100 ms), the system-off popup, and
// the notice that an update failed. A popup hides itself when its show time
// has run out, which clears `busy`; the update waits for that.
//
// The board file board/updater/speedup (tests only: 1, 2, 4, 5, 10 or 20)
// divides the show times and the tick, so a test sees the whole bar in a
// fraction of the time; the bar's widths per tick stay the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "mms.h"

namespace updater {

// A window an operation needs is missing: "Catch <operation>:<line>".
struct PopupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PopupCtrl {
 public:
  PopupCtrl(MMSDialogManager* dm, MMSTheme* theme);
  ~PopupCtrl();
  PopupCtrl(const PopupCtrl&) = delete;
  PopupCtrl& operator=(const PopupCtrl&) = delete;

  bool loadDialog();
  bool init();
  void loadChildPopupDialog(const std::string& path);
  void showWindow(bool show);
  bool isShown();
  // Sleeps 100 ms, then returns `busy`.
  bool isPopupBusy();
  // Polls isPopupBusy until it clears, at most the shown popup's time and
  // 10 s more; false when it did not clear.
  bool waitPopupEnd();
  void onHide(MMSWindow* w);

  bool popup_isp_upgrade(int seconds, int language);
  bool popup_firmware_upgrade(int seconds, int language);
  bool popup_sys_off(int seconds, int language);
  // The update failed or was refused: stays until the power goes.
  bool popup_upgrade_fail(int language);
  void show_progress_bar();

  // The picture of a popup ("ispup", "sysup", "sysdown", "upfail") for a
  // language: English for 1, Japan for 2, Korea for any other.
  static std::string picture(const std::string& name, int language);

  // The bar's width in pixels at a tick count: count × percent / 100, at
  // least 2.
  static int barWidth(int count, int percent) { return count * percent / 100 < 2 ? 2 : count * percent / 100; }

  // For tests: the bar's width now, ticks counted, the current picture.
  int progressWidth() const { return progressWidth_.load(); }
  int progressCount() const { return progressCount_.load(); }
  std::string currentPicture();
  bool busy() const { return busy_.load(); }

  std::string ctrlName = "PopupCtrl";

 private:
  bool progressPopup(const char* name, int seconds, int language, int percent);
  unsigned scaled(int seconds) const;

  int32_t showTime_ = 0;
  MMSDialogManager* dm_;
  MMSTheme* theme_;
  bool yesResult_ = false, noResult_ = false;
  std::atomic<bool> busy_{false};
  std::atomic<int> progressCount_{2};
  int32_t progressLimit_ = 0;
  int32_t progressPercent_ = 0;
  std::atomic<int> progressWidth_{0};
  MMSWindow* baseWindow_ = nullptr;
  MMSWindow* currentPopup_ = nullptr;
  MMSWindow* progressBarWindow_ = nullptr;
  MMSTimer* progressTimer_ = nullptr;
  int speedup_ = 1;
  unsigned progressStart_ = 0;  // ms, when the bar started
  std::string picture_;
  std::recursive_mutex m_;  // the main thread's calls against onHide on the window thread
};

}  // namespace updater
