// The popups: taking the slot, building each kind from its dialog, the
// answers, the release after the base window was hidden, and the timers.
#include "PopupCtrl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "AppState.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "board/node.h"
#include "mmswindowmanager.h"

// Shows one popup at a time in a shared base window and gives every asking thread the answer to
// its own question. A popup method describes its dialog as a layout and hands it to open, which
// claims the slot through waiting, loads and fills the dialog, connects its buttons and shows it.
// Clicks record the answer on the current ticket and hide the child window. Hiding the base window
// notes which claim ended and arms hideTimer, whose handler deletes the finished window and frees
// the slot. The claim numbers keep a late release from touching a newer popup.
#define PLOG(fmt, ...) CLOG_AS(name.c_str(), fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

const char* const kMainDialog = "share/script/popup_main.xml";
const char* const kLoadingDialog = "share/script/popup_loading.xml";
const char* const kEventCountWindow = "popup_event_count_window";
const char* const kMycarGuideWindow = "popup_mycar_guide_window";
const char* const kLanguageButtons[4] = {"setting-korean", "setting-english", "setting-japanese", "setting-russian"};
// Rounds of 10 ms that a new popup waits for the previous one's release.
constexpr int kWaitRounds = 501;
// How long past its display time a blocking popup's caller waits at most.
constexpr int kAnswerMarginMs = 5000;
// Taking a 33rd ticket drops the oldest. A thread whose ticket has been dropped falls back to the
// shared flags in getYesResult and getNoResult.
constexpr size_t kTicketsKept = 32;

// The ticket of the popup this thread asked last.
thread_local uint64_t t_asked = 0;

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// For text that is put together from a key and a number, where the finished string is no longer a
// key that could be looked up.
std::string translated(const std::string& key) {
  return MMSWindowManager::instance()->getTranslator()->translate(key);
}

}  // namespace

// loadDialog must come before init, which connects to the loaded windows and looks up the loading
// image in them. A failure is only logged, so the window pointers may stay null and the other
// methods check them.
PopupCtrl::PopupCtrl(MMSDialogManager* dm, MMSTheme* th) : name("PopupCtrl"), dialogManager(dm), theme(th) {
  if (!loadDialog()) PLOG("%s loadDialog() Error", name.c_str());
  if (!init()) PLOG("%s init() Error", name.c_str());
  std::lock_guard<std::mutex> l(mutex_);
  popupWindow = nullptr;
  formatNotiWindow = nullptr;
  label1 = label2 = label3 = textBox = image = nullptr;
  yesButton = noButton = closeButton = nullptr;
  busy = false;
  eventCountPending = 0;
  langSelect = 0;
}

PopupCtrl::~PopupCtrl() {
  // Timers go first, because their handlers use the windows and widgets that go below.
  for (MMSTimer* t : {hideTimer, animationTimer, blinkTimer, eventCountTimer, countdownTimer}) delete t;
  {
    std::lock_guard<std::mutex> l(mutex_);
    disconnectAll();
  }
  delete popupMainWindow;  // its child windows with it
}

// ---- Loading and wiring ----------------------------------------------------

bool PopupCtrl::loadDialog() {
  try {
    // The cast gives null when the dialog's root is not an MMSPopupWindow, which ends in the same
    // false as a failed load.
    popupMainWindow = dynamic_cast<MMSPopupWindow*>(dialogManager->loadDialog(kMainDialog, theme));
  } catch (const MMSError&) {
    PLOG("(%s) loading XML Error", kMainDialog);
  }
  if (popupMainWindow == nullptr) return false;
  try {
    popupLoadWindow = dialogManager->loadChildDialog(kLoadingDialog, popupMainWindow, theme);
    if (popupLoadWindow == nullptr) {
      PLOG("popupLoadWindow NULL");
      return false;
    }
  } catch (const MMSError&) {
    PLOG("(%s) loading XML Error", kLoadingDialog);
  }
  return true;
}

bool PopupCtrl::init() {
  if (popupMainWindow != nullptr) {
    popupMainWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &PopupCtrl::popupWindow_onBeforeHandleInput));
    popupMainWindow->onHide.connect(sigc::mem_fun(*this, &PopupCtrl::popupHidden));
  }
  if (hideTimer == nullptr) {
    // This timer is armed anew for each release, whereas the four below keep firing until a
    // handler or the release stops them.
    hideTimer = new MMSTimer(true);
    hideTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::hideTimeOut));
  }
  if (popupLoadWindow != nullptr) loadingImage = popupLoadWindow->findWidget("popup_loading");
  animationTimer = new MMSTimer(false);
  animationTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::updateTimeOut));
  blinkTimer = new MMSTimer(false);
  blinkTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::blinkTimeOut));
  eventCountTimer = new MMSTimer(false);
  eventCountTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::evtCountWindow));
  countdownTimer = new MMSTimer(false);
  countdownTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::countDownTimeOut));
  return true;
}

// ---- Showing and hiding ----------------------------------------------------

void PopupCtrl::showWindow(bool show, bool alsoPopup) {
  // Recursive, since open calls this with the lock already held and showBase takes it once more.
  std::lock_guard<std::recursive_mutex> op(opMutex_);
  if (!show) {
    hideWindows(alsoPopup);
    return;
  }
  MMSWindow* inner;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // A current popup wins over the loading window when both exist.
    inner = popupWindow != nullptr ? popupWindow : popupLoadWindow;
  }
  showBase(inner);
}

void PopupCtrl::showBase(MMSWindow* inner) {
  std::lock_guard<std::recursive_mutex> op(opMutex_);
  if (popupMainWindow == nullptr) return;
  int seconds;
  {
    std::lock_guard<std::mutex> l(mutex_);
    seconds = showTime;
    // Remembered so that popupHidden can tell which claim a later hide ends, even if the slot has
    // changed hands by then.
    shownTicket_ = currentTicket_;
  }
  popupMainWindow->setDuration(0);
  // Zero or a negative time becomes 0; without the test, -1 would turn into a huge unsigned
  // duration.
  popupMainWindow->setDuration(seconds > 0 ? static_cast<unsigned>(seconds) : 0);
  popupMainWindow->show();
  popupMainWindow->waitUntilShown();
  MMSWindowManager::instance()->setToplevelWindow(popupMainWindow);
  // The inner window is a child of the base, so it is shown only once the base is up.
  if (inner != nullptr) {
    inner->show();
    inner->waitUntilShown();
  }
}

// Works on a copy of popupWindow because mutex_ must not be held during the waits below. The child
// is hidden before the base, and it is the base's hide that triggers popupHidden and so the
// release.
void PopupCtrl::hideWindows(bool alsoPopup) {
  MMSWindow* current;
  {
    std::lock_guard<std::mutex> l(mutex_);
    current = popupWindow;
  }
  // Runs whatever alsoPopup says. That is how waiting clears a loading animation lying over an old
  // popup: the base goes down too, and its release frees the slot.
  if (popupLoadWindow != nullptr && popupLoadWindow->isShown()) {
    PLOG("Hide popupLoadWindow->getName() = %s", popupLoadWindow->getName().c_str());
    popupLoadWindow->hide();
    popupLoadWindow->waitUntilHidden();
    popupMainWindow->hide();
    popupMainWindow->waitUntilHidden();
  }
  if (current != nullptr && alsoPopup) {
    PLOG("Hide popupWindow->getName() = %s", current->getName().c_str());
    current->hide();
    current->waitUntilHidden();
    if (popupMainWindow != nullptr) {
      popupMainWindow->hide();
      popupMainWindow->waitUntilHidden();
    }
  }
}

bool PopupCtrl::showloadingWindow(int seconds) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    showTime = seconds;
  }
  if (popupLoadWindow == nullptr) {
    PLOG("Popup Error");
    return true;
  }
  // Apart from a release, which may delete the current popup's window.
  std::lock_guard<std::recursive_mutex> op(opMutex_);
  MMSWindow* current;
  {
    std::lock_guard<std::mutex> l(mutex_);
    current = popupWindow;
  }
  // A popup still up keeps the slot and the base window (shown again);
  // otherwise the loading takes the slot with a claim of its own, and a
  // popup answered or hidden and not yet released is released at once.
  if (current != nullptr && current->isShown()) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      busy = true;
    }
    showWindow(true, false);
  } else {
    bool stale;
    {
      std::lock_guard<std::mutex> l(mutex_);
      busy = true;
      // This claim gets a number but no entry in tickets_, so ticketOf finds nothing for it and no
      // thread can read an answer from it.
      currentTicket_ = ++nextTicket_;
      stale = popupWindow != nullptr;
      if (stale) hidden_.push_back(popupTicket_);
    }
    // The release needs opMutex_, held here, so it starts only after the loading window is up. It
    // then finds the base shown again and leaves the duration and the animation alone.
    if (stale) hideTimer->start(1);
    showBase(popupLoadWindow);
  }
  popupLoadWindow->raiseToTop();
  animationTimer->start(100);
  return true;
}

// busy drops as soon as a popup is answered, before its window is deleted. A false here therefore
// does not mean that the old window is gone, which is why waiting checks both.
bool PopupCtrl::isPopupBusy() {
  sleep_ms(10);
  std::lock_guard<std::mutex> l(mutex_);
  return busy;
}

bool PopupCtrl::isShown() { return popupMainWindow != nullptr && popupMainWindow->isShown(); }

bool PopupCtrl::getYesResult() {
  std::lock_guard<std::mutex> l(mutex_);
  // Without a ticket, t_asked is 0 and the shared flags are used. Those are reset whenever a new
  // popup is loaded, while a ticket keeps its answer after the release.
  if (Ticket* t = ticketOf(t_asked)) return t->yes;
  return yesResult;
}

bool PopupCtrl::getNoResult() {
  std::lock_guard<std::mutex> l(mutex_);
  if (Ticket* t = ticketOf(t_asked)) return t->no;
  return noResult;
}

int PopupCtrl::getLangSelect() {
  std::lock_guard<std::mutex> l(mutex_);
  return langSelect;
}

void PopupCtrl::setLangSelect(int value) {
  std::lock_guard<std::mutex> l(mutex_);
  langSelect = value;
}

bool PopupCtrl::isRearCamWindow() {
  std::lock_guard<std::mutex> l(mutex_);
  return rearCamShown;
}

MMSWindow* PopupCtrl::currentWindow() {
  std::lock_guard<std::mutex> l(mutex_);
  return popupWindow;
}

// The lock is held while f runs, which also holds up the release. If f asked for another popup
// while one is current, it would wait for a release that cannot start.
void PopupCtrl::withCurrentWindow(const std::function<void(MMSWindow*)>& f) {
  std::lock_guard<std::recursive_mutex> op(opMutex_);
  f(currentWindow());
}

int PopupCtrl::getCountdown() {
  std::lock_guard<std::mutex> l(mutex_);
  return countdown;
}

MMSTimer* PopupCtrl::timerOf(const std::string& which) const {
  if (which == "hide") return hideTimer;
  if (which == "animation") return animationTimer;
  if (which == "blink") return blinkTimer;
  if (which == "eventCount") return eventCountTimer;
  if (which == "countdown") return countdownTimer;
  return nullptr;
}

// The pointer is good only while mutex_ stays held, because waiting may drop that ticket from the
// front of the queue. Id 0 stands for no claim and matches nothing.
PopupCtrl::Ticket* PopupCtrl::ticketOf(uint64_t id) {
  if (id == 0) return nullptr;
  for (Ticket& t : tickets_)
    if (t.id == id) return &t;
  return nullptr;
}

// ---- The slot ----------------------------------------------------------------

bool PopupCtrl::waiting() {
  // 501 rounds of 10 ms give about 5 s, plus whatever time the hiding below takes.
  for (int round = 0; round < kWaitRounds; ++round) {
    bool current;
    {
      std::lock_guard<std::mutex> l(mutex_);
      current = popupWindow != nullptr;
      // Both tests are needed. An answered popup has busy false but its window still in place,
      // while a popup being loaded or the loading animation has busy true with no popup window.
      if (!current && !busy) {
        busy = true;
        currentTicket_ = ++nextTicket_;
        tickets_.push_back(Ticket{currentTicket_});
        if (tickets_.size() > kTicketsKept) tickets_.pop_front();
        t_asked = currentTicket_;
        return true;
      }
    }
    // Called after mutex_ is dropped, since hiding waits for the GUI layer. It does not close a
    // popup that is up by itself; that one has to end by an answer or its display time.
    if (current) {
      PLOG("%s", "");
      showWindow(false, false);
    }
    sleep_ms(10);
  }
  // t_asked still names this thread's earlier popup, so a caller must check for false before it
  // reads an answer.
  return false;
}

bool PopupCtrl::loadChildPopupDialog(const std::string& file) {
  if (!waiting()) return false;
  MMSWindow* w = nullptr;
  try {
    w = dialogManager->loadChildDialog(file, popupMainWindow, theme);
    if (w == nullptr) {
      PLOG("popupWindow NULL");
      std::lock_guard<std::mutex> l(mutex_);
      busy = false;
      currentTicket_ = 0;
      return false;
    }
  } catch (const MMSError&) {
    PLOG("(%s) loading XML Error", file.c_str());
  }
  std::lock_guard<std::mutex> l(mutex_);
  popupWindow = w;
  // Ties the window to its claim. When the two numbers differ later, the release knows that a
  // newer claim has replaced this popup.
  popupTicket_ = currentTicket_;
  yesResult = noResult = false;
  rearCamShown = false;
  busy = true;
  countdown = 10;
  return true;
}

// Loads beside the slot: no ticket, no busy flag and no wait. The window is deleted by the next
// release, whichever claim that release is for.
bool PopupCtrl::formatNotiloadChildPopupDialog(const std::string& file) {
  try {
    MMSWindow* w = dialogManager->loadChildDialog(file, popupMainWindow, theme);
    if (w == nullptr) {
      PLOG("popupWindow NULL");
      return false;
    }
    std::lock_guard<std::mutex> l(mutex_);
    formatNotiWindow = w;
  } catch (const MMSError&) {
    PLOG("(%s) loading XML Error", file.c_str());
  }
  return true;
}

// Connections are cut before the delete so that no click reaches a dying widget. The delete runs
// without mutex_, because it waits for the input thread, whose handlers take that lock. busy is
// cleared last, so the next asker starts only when the window is gone. A null w just gives the
// slot back.
void PopupCtrl::abandon(MMSWindow* w) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    disconnectAll();
    if (popupWindow == w) {
      popupWindow = nullptr;
      popupTicket_ = 0;
    }
  }
  delete w;
  std::lock_guard<std::mutex> l(mutex_);
  // Lets a waitForMine on this ticket return instead of running to its time limit.
  if (Ticket* t = ticketOf(currentTicket_)) t->done = true;
  currentTicket_ = 0;
  busy = false;
}

bool PopupCtrl::open(const PopupLayout& layout, const std::function<void(MMSWindow*)>& extra,
                     const std::function<void()>& afterShow) {
  // The slot first, without opMutex_: the release of the previous popup,
  // which the wait is for, needs it.
  if (!loadChildPopupDialog(layout.file)) return false;
  {
    std::lock_guard<std::recursive_mutex> op(opMutex_);
    MMSWindow* w;
    {
      std::lock_guard<std::mutex> l(mutex_);
      showTime = layout.seconds;
      w = popupWindow;
    }
    if (w == nullptr) {
      PLOG("Popup Error");
      abandon(nullptr);
      return true;
    }
    // Buttons first: a dialog without one of its buttons is not shown.
    std::vector<std::pair<MMSWidget*, Answer>> buttons;
    for (const PopupButton& b : layout.buttons) {
      MMSWidget* bw = w->findWidget(b.name);
      if (bw == nullptr) {
        abandon(w);
        return false;
      }
      buttons.emplace_back(bw, b.answer);
    }
    // A text or image widget missing from the dialog is skipped; only a missing button stops the
    // popup.
    for (const auto& t : layout.texts)
      if (MMSWidget* tw = w->findWidget(t.first)) tw->setText(t.second);
    MMSWidget* img = layout.imageWidget ? w->findWidget(layout.imageWidget) : nullptr;
    if (img != nullptr) img->setImageName(layout.image);
    {
      std::lock_guard<std::mutex> l(mutex_);
      image = img;
      // The first two text widgets are kept for later updates. countDownTimeOut writes to label1,
      // so a popup with a countdown must list its number first.
      label1 = layout.texts.size() > 0 ? w->findWidget(layout.texts[0].first) : nullptr;
      label2 = layout.texts.size() > 1 ? w->findWidget(layout.texts[1].first) : nullptr;
      for (const auto& [bw, a] : buttons) {
        auto handler = a == Answer::Yes ? sigc::mem_fun(*this, &PopupCtrl::onYesClicked)
                                        : sigc::mem_fun(*this, &PopupCtrl::onNoClicked);
        sigc::connection c = bw->onClick.connect(handler);
        const std::string n = bw->getName();
        // The member is picked by the widget's name, not by its answer: popup-l-x answers No but
        // lands in closeButton. The stored connections are what disconnectAll cuts.
        if (n == "popup_yes") {
          yesButton = bw;
          yesConn = c;
        } else if (n == "popup_no") {
          noButton = bw;
          noConn = c;
        } else {
          closeButton = bw;
          closeConn = c;
        }
      }
    }
    // Runs with opMutex_ held but not mutex_, so a callback that touches the fields must lock
    // mutex_ itself.
    if (extra) extra(w);
    showWindow(true, false);
    if (afterShow) afterShow();
  }
  // Outside opMutex_, because the release that may end this wait needs that lock.
  if (layout.blocks) waitForMine(layout.seconds);
  return true;
}

void PopupCtrl::waitForMine(int seconds) {
  const uint64_t mine = t_asked;
  // For a 10 s popup the limit is 10 * 1000 + 5000 = 15000 ms. The 64-bit cast keeps a large
  // number of seconds from overflowing int when multiplied.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(seconds > 0 ? seconds : 0) * 1000 + kAnswerMarginMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      const Ticket* t = ticketOf(mine);
      // Ends on an answer, on a release, when a newer claim holds the slot, or when the ticket has
      // been dropped from the queue.
      if (t == nullptr || t->done || t->yes || t->no || !busy || currentTicket_ != mine) return;
    }
    if (std::chrono::steady_clock::now() >= end) {
      PLOG("popup not answered in %d s", seconds);
      // Only the wait ends here; the popup itself is left as it is.
      return;
    }
    sleep_ms(10);
  }
}

// ---- The popups ----------------------------------------------------------------

bool PopupCtrl::popup_notify_win(int seconds, const std::string& text1, const std::string& text2,
                                 const std::string& img) {
  // Held from load to show, so that no release can delete the notice while it is being filled. The
  // notice takes no claim, so the base may be shown for ticket 0, which onHide ignores.
  std::lock_guard<std::recursive_mutex> op(opMutex_);
  if (!formatNotiloadChildPopupDialog("share/script/popup_format_start.xml")) return false;
  MMSWindow* w;
  {
    std::lock_guard<std::mutex> l(mutex_);
    showTime = seconds;
    w = formatNotiWindow;
  }
  if (w == nullptr) {
    PLOG("Popup Error");
    return true;
  }
  if (MMSWidget* x = w->findWidget("popup-format-img")) x->setImageName(img);
  if (MMSWidget* x = w->findWidget("popup-format-label1")) x->setText(text1);
  if (MMSWidget* x = w->findWidget("popup-format-label2")) x->setText(text2);
  showWindow(true, false);
  w->show();
  w->waitUntilShown();
  return true;
}

bool PopupCtrl::popup_voltage_cut(int seconds, const std::string& text1, const std::string& text2,
                                  const std::string& img) {
  return open({"share/script/popup_voltage_cut.xml", seconds, {{"popup-l-label1", text1}, {"popup-l-label2", text2}},
               "popup-l-img", img, {{"popup_yes", Answer::Yes}, {"popup_no", Answer::No}}});
}

bool PopupCtrl::popup_mycar_guide(int seconds, const std::string& text) {
  return open({"share/script/popup_mycar_guide.xml", seconds, {{"popup-tb", text}}, nullptr, "",
               {{"popup-l-x", Answer::No}}, true});
}

// The language buttons are not in the layout because they go to onLanguageClicked instead of a yes
// or no handler. Unlike layout buttons, a missing one is skipped. With 10 s of display, the caller
// waits 15 s at most.
bool PopupCtrl::showLangOptionWindow() {
  return open({"share/script/sys_language.xml", 10, {}, nullptr, "", {}, true}, [this](MMSWindow* w) {
    std::lock_guard<std::mutex> l(mutex_);
    for (int i = 0; i < 4; ++i) {
      langButton[i] = w->findWidget(kLanguageButtons[i]);
      if (langButton[i] != nullptr)
        langConn[i] = langButton[i]->onClick.connect(sigc::mem_fun(*this, &PopupCtrl::onLanguageClicked));
    }
  });
}

// The number is put in front of the translated unit, so a count of 3 reads as 3 followed by that
// text. Whether a click takes the event-count path depends on the window's name, tested in
// popupWindow_onBeforeHandleInput.
bool PopupCtrl::show_event_Window(int seconds, int count) {
  return open({"share/script/popup_l3.xml", seconds, {{"evt_cnt", std::to_string(count) + translated("LIVEVIEW_MSG_COUNT")}},
               nullptr, "", {{"popup_yes", Answer::Yes}, {"popup_no", Answer::No}}});
}

bool PopupCtrl::show_L2_Window(int seconds, const std::string& text1, const std::string& text2,
                               const std::string& img) {
  return open({"share/script/popup_l.xml", seconds, {{"popup-l-label1", text1}, {"popup-l-label2", text2}},
               "popup-l-img", img, {{"popup_yes", Answer::Yes}, {"popup_no", Answer::No}}});
}

bool PopupCtrl::show_rear_cam_Window(int seconds, const std::string& text, const std::string& img) {
  const bool insert = text == "REARCAM_INSERT";
  // open has stored the image widget before the callback starts the blinking, so the first tick
  // after 800 ms finds it. The camera call comes after the show, and only for the insert text.
  return open({"share/script/popup_rcam.xml", seconds, {{"popup-rcam-label", text}}, "popup-rcam-img", img, {}},
              [this](MMSWindow*) {
                blinkTimer->start(800);
                std::lock_guard<std::mutex> l(mutex_);
                rearCamShown = true;
              },
              [insert] {
                if (insert) enableRearCameraSedes();
              });
}

// The text argument is not used: the label starts at 10 and then belongs to countDownTimeOut. The
// counter is set before its timer starts, so the first tick, one second later, shows 9.
bool PopupCtrl::show_park_rec_Window(int seconds, const std::string&, const std::string& img) {
  return open({"share/script/popup_park_rec.xml", seconds, {{"popup-park-l-label", "10"}}, "popup-full-l1-img", img,
               {{"popup_no", Answer::No}}},
              [this](MMSWindow*) {
                {
                  std::lock_guard<std::mutex> l(mutex_);
                  countdown = 10;
                }
                countdownTimer->start(1000);
              });
}

bool PopupCtrl::show_full_l_Window(int seconds, const std::string& text, const std::string& img) {
  return open({"share/script/popup_full_l.xml", seconds, {{"popup-full-l1-label", text}}, "popup-full-l1-img", img, {}});
}

bool PopupCtrl::popup_lcd_off_temp(int seconds, const std::string& text, const std::string& img) {
  return open({"share/script/popup_lcd_off_temp.xml", seconds, {{"popup-tb", text}}, "popup-full-l1-img", img, {}, true});
}

bool PopupCtrl::popup_gps_check(int seconds, const std::string& text) {
  return open({"share/script/popup_m_gps.xml", seconds, {{"popup-l-x-1", text}}, nullptr, "", {}, true});
}

bool PopupCtrl::popup_save_check(int seconds, const std::string& text) {
  return open({"share/script/popup_save_set.xml", seconds, {{"popup-l-x-1", text}}, nullptr, "",
               {{"popup-l-x", Answer::No}}, true});
}

bool PopupCtrl::popup_save_keepfile(int seconds, const std::string& text) {
  return open({"share/script/popup_save_keepfile.xml", seconds, {{"popup-tb", text}}, nullptr, "",
               {{"popup-l-x", Answer::No}}, true});
}

bool PopupCtrl::show_L1_Window(int seconds, const std::string& text, const std::string& img) {
  return open({"share/script/popup_l.xml", seconds, {{"popup-l-label1", text}, {"popup-l-label2", ""}}, "popup-l-img",
               img, {{"popup_yes", Answer::Yes}, {"popup_no", Answer::No}}});
}

bool PopupCtrl::show_L3_Window(int seconds, const std::string& text1, const std::string& text2,
                               const std::string& text3, const std::string& img) {
  return open({"share/script/popup_l3.xml", seconds,
               {{"popup-l-label1", text1}, {"popup-l-label2", text2}, {"popup-l-label3", text3}}, "popup-l-img", img,
               {{"popup_yes", Answer::Yes}, {"popup_no", Answer::No}}});
}

bool PopupCtrl::show_full_l2_Window(int seconds, const std::string& text1, const std::string& text2,
                                    const std::string& img) {
  return open({"share/script/popup_full_l2.xml", seconds,
               {{"popup-full-l1-label", text1}, {"popup-full-l2-label", text2}}, "popup-full-l1-img", img, {}});
}

// The only button closes the popup and counts as No. The method returns once the popup is shown,
// without waiting for the answer.
bool PopupCtrl::show_M_Window(int seconds, const std::string& text) {
  return open({"share/script/popup_m.xml", seconds, {{"popup-l-x-1", text}}, nullptr, "", {{"popup-l-x", Answer::No}}});
}

bool PopupCtrl::show_M2_Window(int seconds, const std::string& text1, const std::string& text2) {
  return open({"share/script/popup_m2.xml", seconds, {{"popup-l-x-1", text1}, {"popup-l-x-2", text2}}, nullptr, "",
               {{"popup-l-x", Answer::No}}});
}

bool PopupCtrl::popup_erase_keepfile(int seconds, const std::string& text1, const std::string& text2) {
  return open({"share/script/popup_erase_keepfile.xml", seconds, {{"popup-l-label1", text1}, {"popup-l-label2", text2}},
               nullptr, "", {{"popup_yes", Answer::Yes}, {"popup_no", Answer::No}}});
}

// ---- Answers (input thread) ------------------------------------------------------

void PopupCtrl::answer(Answer a) {
  bool viaTimer = false;
  MMSWindow* hideMe = nullptr;
  {
    std::lock_guard<std::mutex> l(mutex_);
    (a == Answer::Yes ? yesResult : noResult) = true;
    if (Ticket* t = ticketOf(currentTicket_)) (a == Answer::Yes ? t->yes : t->no) = true;
    busy = false;
    // Set by the touch filter when the press was on the event-count popup. Clearing it here makes
    // each press count once.
    if (eventCountPending == 1) {
      eventCountPending = 0;
      viaTimer = true;
    } else {
      hideMe = popupWindow;
    }
  }
  if (viaTimer) {
    // Moves the signal and the hiding of the base window off the input thread, onto the timer's.
    eventCountTimer->start(1);
  } else if (hideMe != nullptr) {
    hideMe->hide();  // the child only: the caller or the duration hides the base
  }
}

void PopupCtrl::onYesClicked(MMSWidget*) { answer(Answer::Yes); }

void PopupCtrl::onNoClicked(MMSWidget*) { answer(Answer::No); }

void PopupCtrl::onLanguageClicked(MMSWidget* w) {
  const std::string n = w ? w->getName() : "";
  MMSWindow* hideMe;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // The index in kLanguageButtons is the stored choice, so setting-english gives 1. A name that
    // is not in the table leaves the earlier choice.
    for (int i = 0; i < 4; ++i)
      if (n == kLanguageButtons[i]) langSelect = i;
    yesResult = true;
    if (Ticket* t = ticketOf(currentTicket_)) t->yes = true;
    busy = false;
    hideMe = popupWindow;
  }
  if (hideMe != nullptr) hideMe->hide();
}

bool PopupCtrl::popupWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* ev) {
  if (ev == nullptr || ev->type != MMSINPUTEVENTTYPE_BUTTONPRESS) return false;
  MMSWindow* current;
  {
    std::lock_guard<std::mutex> l(mutex_);
    current = popupWindow;
  }
  if (current == nullptr) return false;
  touchedSignal.emit(true);
  const std::string n = current->getName();
  // Any press on this guide closes it, base window included, without recording an answer.
  if (n == kMycarGuideWindow) {
    hideWindows(true);
    return false;
  }
  std::lock_guard<std::mutex> l(mutex_);
  // Worked out anew on each press, so a press on another popup clears a mark that no click used
  // up.
  eventCountPending = n == kEventCountWindow ? 1 : 0;
  return false;
}

void PopupCtrl::evtCountWindow() {
  bool yes, no;
  {
    std::lock_guard<std::mutex> l(mutex_);
    yes = yesResult;
    no = noResult;
  }
  PLOG("release yes:%d, no:%d", yes ? 1 : 0, no ? 1 : 0);
  // The timer repeats, so it is stopped on its first tick; otherwise the signal would go out
  // again.
  eventCountTimer->stop();
  // true before the hide: the release that the hide starts emits false on
  // another thread, and the live view must see the yes first.
  if (yes) eventCountSignal.emit(true);
  if (popupMainWindow != nullptr) popupMainWindow->hide();
}

// ---- Release (hide timer thread) ---------------------------------------------------

void PopupCtrl::popupHidden(MMSWindow*) {
  {
    // The claim whose showing this hide ends, taken now: a claim that takes
    // the slot before the release runs is a newer one and stays.
    std::lock_guard<std::mutex> l(mutex_);
    // A list, because several hides can come before one release runs.
    hidden_.push_back(shownTicket_);
  }
  // Always (re)armed: a hide that comes while the release runs (a popup
  // shown and hidden from its handler) needs a release of its own, or the
  // slot stays taken.
  hideTimer->start(1);
}

void PopupCtrl::hideTimeOut() {
  // A non-zero result means that a release is already running, and this tick then does nothing.
  if (closeMutex.trylock() != 0) return;
  onHide();
  closeMutex.unlock();
}

// The widgets die with their window, so their pointers are cleared together with the connections.
// A blink or countdown tick that comes afterwards reads null and leaves the widget alone.
void PopupCtrl::disconnectAll() {
  yesConn.disconnect();
  noConn.disconnect();
  closeConn.disconnect();
  for (auto& c : langConn) c.disconnect();
  label1 = label2 = label3 = textBox = image = nullptr;
  yesButton = noButton = closeButton = nullptr;
  for (auto& b : langButton) b = nullptr;
}

void PopupCtrl::onHide() {
  bool eventPopup = false;
  {
    std::lock_guard<std::recursive_mutex> op(opMutex_);
    // Shown again since it was hidden (a newer claim took it at once): the
    // new owner keeps the duration and the animation.
    const bool reshown = popupMainWindow != nullptr && popupMainWindow->isShown();
    if (!reshown) {
      if (popupMainWindow != nullptr) popupMainWindow->setDuration(0);
      animationTimer->stop();
    }
    MMSWindow* current = nullptr;
    MMSWindow* noti;
    uint64_t ownClaim = 0;
    {
      std::lock_guard<std::mutex> l(mutex_);
      std::vector<uint64_t> ended;
      // Takes all ended claims in one step; a hide that comes later goes into the emptied list and
      // is left for its own release.
      ended.swap(hidden_);
      auto isEnded = [&](uint64_t t) { return t != 0 && std::find(ended.begin(), ended.end(), t) != ended.end(); };
      // Say popup 5 was answered and the loading animation then took claim 6, leaving 5 in the
      // list. The window of popup 5 is taken for deletion, but ownClaim stays 0, so the slot
      // remains with claim 6.
      if (isEnded(currentTicket_)) ownClaim = currentTicket_;
      // The popup of an ended claim, or of one a newer claim replaced.
      if (popupWindow != nullptr && (isEnded(popupTicket_) || popupTicket_ != currentTicket_)) {
        disconnectAll();
        current = popupWindow;
        popupWindow = nullptr;
        if (Ticket* t = ticketOf(popupTicket_)) t->done = true;
        popupTicket_ = 0;
      }
      noti = formatNotiWindow;
      formatNotiWindow = nullptr;
    }
    if (current != nullptr) {
      // Stopped without mutex_, since stopping waits for handlers that take it, and before the
      // delete, since those handlers may still hold a pointer to one of the window's widgets.
      blinkTimer->stop();
      countdownTimer->stop();
      // Read now, because the window is gone by the time the signal is sent.
      eventPopup = current->getName() == kEventCountWindow;
      if (current->isShown()) {
        current->hide();
        current->waitUntilHidden();
      }
      delete current;
    }
    if (noti != nullptr) {
      if (noti->isShown()) {
        noti->hide();
        noti->waitUntilHidden();
      }
      delete noti;
    }
    std::lock_guard<std::mutex> l(mutex_);
    // Compared again because mutex_ was free during the deletes. An answered popup has busy false,
    // so once popupWindow was null another thread could take the slot, and its claim must stay.
    if (ownClaim != 0 && ownClaim == currentTicket_) {
      if (Ticket* t = ticketOf(currentTicket_)) t->done = true;
      currentTicket_ = 0;
      rearCamShown = false;
      busy = false;
    }
  }
  // After the release, so that a handler may ask for the next popup at once.
  if (eventPopup) eventCountSignal.emit(false);
}

// ---- Timers ------------------------------------------------------------------

void PopupCtrl::updateTimeOut() {
  // Frames run from 1 to 8 and wrap to 1, so at 100 ms a tick one round takes 0.8 s. A value
  // outside that range draws nothing: 0 just moves on to 1. Frame 3 loads loading03.png.
  const int frame = appContext.loadingFrame.load();
  if (frame >= 1 && frame <= 8 && loadingImage != nullptr) {
    char path[64];
    std::snprintf(path, sizeof path, "share/images/loading/loading%02d.png", frame);
    loadingImage->setImageName(path);
  }
  appContext.loadingFrame = frame + 1 >= 9 ? 1 : frame + 1;
}

void PopupCtrl::blinkTimeOut() {
  MMSWidget* img;
  {
    std::lock_guard<std::mutex> l(mutex_);
    img = image;
  }
  // The copied pointer stays valid without the lock, because the release stops this timer, waiting
  // for its handler, before it deletes the window.
  if (img != nullptr) img->setVisible(!img->isVisible());
}

void PopupCtrl::countDownTimeOut() {
  MMSWidget* label = nullptr;
  int left;
  {
    std::lock_guard<std::mutex> l(mutex_);
    left = --countdown;
    label = label1;
  }
  // Counts 9 down to 1 on the label. At 0 only the timer stops: the label keeps its 1, and closing
  // the popup is left to its display time or the button.
  if (left != 0) {
    if (label != nullptr) label->setText(std::to_string(left));
  } else {
    countdownTimer->stop();
  }
}
