// The updater's popups (see PopupCtrl.h).
#include "PopupCtrl.h"

#include <algorithm>

#include "Log.h"
#include "board/node.h"

namespace updater {
namespace {

// Shows one popup at a time on a shared base window and keeps track of when it ends. A popup call
// loads its dialog, which sets busy_, picks a picture and show time, and calls showWindow. When
// the base window hides, onHide takes the popup, bar and timer down and clears busy_, which
// waitPopupEnd polls. The progress popups add a bar window and a timer whose ticks widen it. m_
// guards the windows, timer and picture; it is recursive because the popup calls hold it while
// showWindow takes it again.
constexpr const char* kBaseDialog = "share/script/popup_main.xml";
constexpr const char* kUpgradeDialog = "share/script/popup_upgrade.xml";
constexpr const char* kSysOffDialog = "share/script/popup_sysoff.xml";
constexpr const char* kFailDialog = "share/script/popup_upfail.xml";
constexpr const char* kProgressDialog = "share/script/upgrade_progressbar.xml";
constexpr const char* kSpeedupNode = "/board/updater/speedup";

// It does not return, so code after a null check that calls it can use the pointer.
[[noreturn]] void raise(const char* op, int line) {
  char text[96];
  std::snprintf(text, sizeof text, "Catch %s:%d", op, line);
  throw PopupError(text);
}

}  // namespace

PopupCtrl::PopupCtrl(MMSDialogManager* dm, MMSTheme* theme) : dm_(dm), theme_(theme) {
  long s = 1;
  // The accepted values divide 100 evenly, so the tick of 100 / speedup_ is a whole number of
  // milliseconds, such as 5 for 20. Other values leave the speed at 1.
  if (board::read_node_int(kSpeedupNode, &s) == 0 && (s == 2 || s == 4 || s == 5 || s == 10 || s == 20))
    speedup_ = static_cast<int>(s);
  if (!loadDialog()) ULOG("%s loadDialog() Error", ctrlName.c_str());
  if (!init()) ULOG("%s init() Error", ctrlName.c_str());
}

PopupCtrl::~PopupCtrl() {
  // The timer goes first because its tick draws on the bar window.
  delete progressTimer_;
  delete progressBarWindow_;
  delete currentPopup_;
}

unsigned PopupCtrl::scaled(int seconds) const {
  // Zero stays zero, which popup_upgrade_fail uses for a notice without a time limit. A positive
  // time keeps at least one second: 5 s at speedup 10 would be 0 and becomes 1.
  if (seconds <= 0) return 0;
  return static_cast<unsigned>(std::max(1, seconds / speedup_));
}

bool PopupCtrl::loadDialog() {
  try {
    baseWindow_ = dm_->loadDialog(kBaseDialog, theme_);
  } catch (const MMSError& e) {
    ULOG("(%s) loading XML Error", kBaseDialog);
    return true;
  }
  return baseWindow_ != nullptr;
}

bool PopupCtrl::init() {
  // The pointer is null when the dialog could not be loaded. The onHide connection matters most
  // here, since that handler is what clears busy_.
  if (baseWindow_) {
    baseWindow_->onBeforeHandleInput.connect([](MMSWindow*, MMSInputEvent*) { return false; });
    baseWindow_->onHide.connect(sigc::mem_fun(*this, &PopupCtrl::onHide));
  }
  showTime_ = 0;
  return true;
}

void PopupCtrl::loadChildPopupDialog(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(m_);
  MMSWindow* w = nullptr;
  try {
    if (baseWindow_) w = dm_->loadChildDialog(path, baseWindow_, theme_);
  } catch (const MMSError&) {
    ULOG("(%s) loading XML Error", path.c_str());
  }
  // A failed load leaves the old popup and busy_ untouched; the old one is deleted once its
  // replacement exists.
  if (!w) return;
  delete currentPopup_;
  currentPopup_ = w;
  yesResult_ = noResult_ = false;
  busy_ = true;
}

void PopupCtrl::showWindow(bool show) {
  if (show) {
    if (!baseWindow_) return;
    if (auto* p = dynamic_cast<MMSPopupWindow*>(baseWindow_)) {
      p->setDuration(0);
      p->setDuration(scaled(showTime_));
    }
    // The base window has to be up before the popup and the bar are shown on it; the bar is raised
    // last so that the popup's picture does not cover it.
    baseWindow_->show();
    baseWindow_->waitUntilShown();
    baseWindow_->setModal(true);
    MMSWindowManager::instance()->setToplevelWindow(baseWindow_);
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (currentPopup_) {
      currentPopup_->show();
      currentPopup_->waitUntilShown();
    }
    if (progressBarWindow_) {
      progressBarWindow_->show();
      progressBarWindow_->waitUntilShown();
      progressBarWindow_->raiseToTop();
    }
    return;
  }
  {
    // The lock ends with this block, before the base window hides. onHide takes m_ on the window
    // thread, so waiting for that window with the lock held could deadlock.
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (currentPopup_) {
      if (progressBarWindow_) progressBarWindow_->hide();
      currentPopup_->hide();
      currentPopup_->waitUntilHidden();
    }
  }
  if (baseWindow_) {
    baseWindow_->hide();
    baseWindow_->waitUntilHidden();
  }
}

bool PopupCtrl::isShown() {
  // A missing base window is reported by exception, so callers must be ready for PopupError.
  if (!baseWindow_) raise("isShown", __LINE__);
  return baseWindow_->isShown();
}

bool PopupCtrl::isPopupBusy() {
  msleep(100);
  return busy_;
}

bool PopupCtrl::waitPopupEnd() {
  // For 60 s at speedup 20 this is 3 s plus 10 s, or 13000 ms. The limit keeps the update from
  // hanging on a popup that does not hide.
  const uint64_t limit = static_cast<uint64_t>(scaled(showTime_)) * 1000 + 10000;
  const uint64_t start = getMTimeStamp();
  while (isPopupBusy()) {
    if (getMTimeStamp() - start > limit) {
      ULOG("the popup did not end in %llu ms", static_cast<unsigned long long>(limit));
      return false;
    }
  }
  return true;
}

void PopupCtrl::onHide(MMSWindow*) {
  try {
    if (!baseWindow_) raise("onHide", __LINE__);
    if (auto* p = dynamic_cast<MMSPopupWindow*>(baseWindow_)) p->setDuration(0);
    MMSTimer* timer;
    {
      // The pointer is taken out under the lock but the timer is deleted outside it, because the
      // tick needs m_ to finish.
      std::lock_guard<std::recursive_mutex> lock(m_);
      timer = progressTimer_;
      progressTimer_ = nullptr;
    }
    delete timer;  // waits for a running tick, which takes m_
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (progressBarWindow_) {
      progressBarWindow_->hide();
      progressBarWindow_->waitUntilHidden();
      delete progressBarWindow_;
      progressBarWindow_ = nullptr;
    }
    if (currentPopup_) {
      currentPopup_->hide();
      currentPopup_->waitUntilHidden();
      delete currentPopup_;
      currentPopup_ = nullptr;
    }
    picture_.clear();
  } catch (const PopupError& e) {
    ULOG("%s", e.what());
  }
  // Cleared last, also after a PopupError, so that a waiter goes on only when the teardown is
  // over.
  busy_ = false;
}

std::string PopupCtrl::picture(const std::string& name, int language) {
  // Language 0, as in a default record, falls to Korea; language 2 with "sysup" gives
  // share/images/popup/upgrade/Japan/sysup.png.
  const char* dir = language == 1 ? "English" : language == 2 ? "Japan" : "Korea";
  return std::string("share/images/popup/upgrade/") + dir + "/" + name + ".png";
}

std::string PopupCtrl::currentPicture() {
  std::lock_guard<std::recursive_mutex> lock(m_);
  return picture_;
}

bool PopupCtrl::progressPopup(const char* name, int seconds, int language, int percent) {
  loadChildPopupDialog(kUpgradeDialog);
  const std::string pic = picture(name, language);
  MMSWindow* bar = nullptr;
  try {
    if (baseWindow_) bar = dm_->loadChildDialog(kProgressDialog, baseWindow_, theme_);
  } catch (const MMSError&) {
    ULOG("(%s) loading XML Error", kProgressDialog);
  }
  // Held until the popup is shown, so a first tick waits for it and then makes up the lost time.
  std::lock_guard<std::recursive_mutex> lock(m_);
  delete progressBarWindow_;
  progressBarWindow_ = bar;
  if (!currentPopup_) return false;
  delete progressTimer_;
  progressTimer_ = new MMSTimer(false);
  progressTimer_->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::show_progress_bar));
  // These must be set before the timer starts, since the tick reads them. With 60 s and 50 percent
  // the limit is 600; the last count drawn, 599, gives 599 * 50 / 100 = 299 px.
  progressCount_ = 2;
  progressLimit_ = seconds * 10;
  progressPercent_ = percent;
  progressWidth_ = 0;
  progressStart_ = getMTimeStamp();
  progressTimer_->start(static_cast<unsigned>(100 / speedup_));
  showTime_ = seconds;
  picture_ = pic;
  currentPopup_->setBgImagePath(pic);
  showWindow(true);
  return true;
}

bool PopupCtrl::popup_isp_upgrade(int seconds, int language) { return progressPopup("ispup", seconds, language, 50); }

bool PopupCtrl::popup_firmware_upgrade(int seconds, int language) {
  return progressPopup("sysup", seconds, language, 25);
}

bool PopupCtrl::popup_sys_off(int seconds, int language) {
  loadChildPopupDialog(kSysOffDialog);
  std::lock_guard<std::recursive_mutex> lock(m_);
  // Unlike the other popup calls, which return false, this one throws PopupError when no popup is
  // loaded.
  if (!currentPopup_) raise("popup_sys_off", __LINE__);
  showTime_ = seconds;
  picture_ = picture("sysdown", language);
  currentPopup_->setBgImagePath(picture_);
  showWindow(true);
  return true;
}

bool PopupCtrl::popup_upgrade_fail(int language) {
  loadChildPopupDialog(kFailDialog);
  std::lock_guard<std::recursive_mutex> lock(m_);
  if (!currentPopup_) return false;
  showTime_ = 0;
  picture_ = picture("upfail", language);
  ULOG("Upgrade fail notice: %s", picture_.c_str());
  currentPopup_->setBgImagePath(picture_);
  showWindow(true);
  return true;
}

void PopupCtrl::show_progress_bar() {
  try {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // Once the count has reached the limit, ticks do nothing until onHide removes the timer.
    if (progressCount_ >= progressLimit_) return;
    if (!progressBarWindow_) raise("show_progress_bar", __LINE__);
    // A late timer catches up, so the bar is full when the popup's time
    // runs out rather than a few ticks short.
    const int tickMs = 100 / speedup_;
    const int due = 2 + static_cast<int>((getMTimeStamp() - progressStart_) / static_cast<unsigned>(tickMs));
    // The count does not go back and stops at the limit minus 1. At speedup 1, 1000 ms after the
    // start due is 12: a count of 10 jumps to 12, drawn 6 px wide at 50 percent, and 13 is stored.
    const int c = std::max(progressCount_.load(), std::min(due, progressLimit_ - 1));
    const int w = barWidth(c, progressPercent_);
    progressBarWindow_->setWidth(std::to_string(w) + "px");
    progressWidth_ = w;
    progressCount_ = c + 1;
  } catch (const PopupError& e) {
    // A tick that cannot draw is skipped; the popup still ends on time.
    ULOG("%s", e.what());
  }
}

}  // namespace updater
