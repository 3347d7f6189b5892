// Every popup of cockpit, one at a time: questions answered yes or no,
// notices, the language choice, the rear-camera notice, the parking
// count-down and the loading animation.
//
// One base window (share/script/popup_main.xml, an MMSPopupWindow that hides
// itself after its display time) holds either the current popup, a child
// dialog loaded when it is shown and deleted when the base window has been
// hidden, or the loading window (loaded once). Texts are translation keys.
//
// The slot: a popup operation first takes the slot (`waiting`, at most about
// 5 s for the previous popup to be released), then builds and shows its
// dialog. The slot is taken under a lock, so two threads never both take it;
// a popup that cannot be built gives it back. Each popup that takes the slot
// gets a ticket, and the yes/no answer is kept with the ticket: a thread that
// asked a popup reads, through getYesResult/getNoResult, the answer to its own
// popup, never the answer to a popup another thread asked in the meantime.
// The blocking operations wait for their own popup, bounded by its display
// time and a margin. The loading animation, shown when no popup is up,
// takes the slot with a claim of its own. A hide of the base window ends the
// claim that showed it, and its release gives back only that claim (and
// that popup's window): a release that falls after the next claim took the
// slot leaves the newer one alone.
//
// Threads: the operations run on any thread; the touch filter and the button
// handlers on the GUI layer's input thread; the release (onHide) and the
// timers' handlers on their timers' threads. Locks: `mutex_` guards the fields
// and is held only for short field accesses, never across a call into the GUI
// layer; `opMutex_` keeps building, showing, hiding and releasing the popup's
// windows apart and is never taken on the input thread or in a timer handler
// the release stops (the release deletes windows, which waits for the input
// thread, and stops timers, which waits for their handlers).
#pragma once

#include <sigc++/sigc++.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mms.h"

class PopupCtrl {
 public:
  PopupCtrl(MMSDialogManager* dialogManager, MMSTheme* theme);
  // Lives until the power goes; tests may delete it once nothing else uses it.
  ~PopupCtrl();
  PopupCtrl(const PopupCtrl&) = delete;
  PopupCtrl& operator=(const PopupCtrl&) = delete;

  bool loadDialog();
  bool init();
  // Shows the base window with the current popup (or the loading window);
  // hides the loading window and, with alsoPopup, the current popup too.
  void showWindow(bool show, bool alsoPopup);
  // The loading animation for that many seconds; always true.
  bool showloadingWindow(int seconds);
  // Sleeps 10 ms, then whether a popup (or the loading window) holds the slot.
  bool isPopupBusy();
  bool isShown();
  // The answer to the popup this thread asked last (while it is the one
  // shown, or after it was released); on a thread that asked none, the
  // flags of the current popup.
  bool getYesResult();
  bool getNoResult();
  int getLangSelect();
  void setLangSelect(int value);
  bool isRearCamWindow();

  // Take the slot; load a popup dialog into it.
  bool waiting();
  bool loadChildPopupDialog(const std::string& file);
  bool formatNotiloadChildPopupDialog(const std::string& file);

  // The popups. Each returns false when the slot could not be taken, the
  // dialog could not be loaded or it lacks a button; true otherwise.
  bool popup_notify_win(int seconds, const std::string& text1, const std::string& text2, const std::string& image);
  bool popup_voltage_cut(int seconds, const std::string& text1, const std::string& text2, const std::string& image);
  bool popup_mycar_guide(int seconds, const std::string& text);  // blocks
  bool showLangOptionWindow();                                    // blocks
  bool show_event_Window(int seconds, int count);
  bool show_L2_Window(int seconds, const std::string& text1, const std::string& text2, const std::string& image);
  bool show_rear_cam_Window(int seconds, const std::string& text, const std::string& image);
  bool show_park_rec_Window(int seconds, const std::string& text, const std::string& image);
  bool show_full_l_Window(int seconds, const std::string& text, const std::string& image);
  bool popup_lcd_off_temp(int seconds, const std::string& text, const std::string& image);  // blocks
  bool popup_gps_check(int seconds, const std::string& text);                                // blocks
  bool popup_save_check(int seconds, const std::string& text);                               // blocks
  bool popup_save_keepfile(int seconds, const std::string& text);                            // blocks
  // The rest of the family, which nothing calls at present: questions of
  // one and three lines (the three-line one shares the parking-events
  // dialog and so answers through its path), notices of one or two lines,
  // the whole-screen notice of two lines, the keep folder's erase question.
  bool show_L1_Window(int seconds, const std::string& text, const std::string& image);
  bool show_L3_Window(int seconds, const std::string& text1, const std::string& text2, const std::string& text3,
                      const std::string& image);
  bool show_full_l2_Window(int seconds, const std::string& text1, const std::string& text2, const std::string& image);
  bool show_M_Window(int seconds, const std::string& text);
  bool show_M2_Window(int seconds, const std::string& text1, const std::string& text2);
  bool popup_erase_keepfile(int seconds, const std::string& text1, const std::string& text2);

  // true when the driver touches the current popup (keeps the display awake).
  sigc::signal<void, bool> touchedSignal;
  // The parking-events popup's answer: true = show the events (then false
  // at its release), false alone = closed without a yes.
  sigc::signal<void, bool> eventCountSignal;

  // Handlers, public for the framework's signals.
  void onYesClicked(MMSWidget* w);
  void onNoClicked(MMSWidget* w);
  void onLanguageClicked(MMSWidget* w);
  bool popupWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev);
  void popupHidden(MMSWindow* w);
  void hideTimeOut();
  void onHide();
  void updateTimeOut();
  void blinkTimeOut();
  void evtCountWindow();
  void countDownTimeOut();

  // For tests: the current popup's window (nullptr when none), the base
  // window, the timers, the countdown.
  MMSWindow* currentWindow();
  // Runs `f` with the current popup's window (nullptr when none); no
  // release deletes that window while `f` runs (a poll of a test reads it
  // while releases run on the hide timer's thread).
  void withCurrentWindow(const std::function<void(MMSWindow*)>& f);
  MMSPopupWindow* baseWindow() const { return popupMainWindow; }
  MMSWindow* loadingWindow() const { return popupLoadWindow; }
  MMSTimer* timerOf(const std::string& which) const;
  int getCountdown();

 private:
  enum class Answer { Yes, No };
  struct PopupButton {
    const char* name;
    Answer answer;
  };
  // What one popup kind fills in its dialog.
  struct PopupLayout {
    const char* file;
    int seconds;
    std::vector<std::pair<const char*, std::string>> texts;  // widget name, text key
    const char* imageWidget = nullptr;
    std::string image;
    std::vector<PopupButton> buttons;
    bool blocks = false;
  };
  struct Ticket {
    uint64_t id;
    bool yes = false, no = false, done = false;
  };

  // Builds, fills, connects and shows one popup; `extra` runs before the
  // show, with the window built. See the header comment for the locks.
  bool open(const PopupLayout& layout, const std::function<void(MMSWindow*)>& extra = nullptr,
            const std::function<void()>& afterShow = nullptr);
  // Deletes a popup that could not be completed and gives the slot back.
  void abandon(MMSWindow* w);
  // Hides without opMutex_ (input thread; see the header comment).
  void hideWindows(bool alsoPopup);
  // Shows the base window with `inner` in it, for the current claim.
  void showBase(MMSWindow* inner);
  void answer(Answer a);
  void waitForMine(int seconds);
  Ticket* ticketOf(uint64_t id);  // mutex_ held
  void disconnectAll();           // mutex_ held

  std::string name;
  int showTime = 0;
  MMSDialogManager* dialogManager;
  MMSTheme* theme;
  bool yesResult = false;
  bool noResult = false;
  bool busy = false;
  bool rearCamShown = false;
  int langSelect = 0;
  int countdown = 0;
  MMSMutex closeMutex;
  MMSTimer* hideTimer = nullptr;
  MMSPopupWindow* popupMainWindow = nullptr;
  MMSWindow* popupWindow = nullptr;
  MMSWindow* formatNotiWindow = nullptr;
  MMSWindow* popupLoadWindow = nullptr;
  sigc::connection yesConn, noConn, closeConn;
  MMSWidget* label1 = nullptr;
  MMSWidget* label2 = nullptr;
  MMSWidget* label3 = nullptr;
  MMSWidget* textBox = nullptr;
  MMSWidget* image = nullptr;
  MMSWidget* yesButton = nullptr;
  MMSWidget* noButton = nullptr;
  MMSWidget* closeButton = nullptr;
  sigc::connection langConn[4];
  MMSWidget* langButton[4] = {nullptr, nullptr, nullptr, nullptr};
  MMSWidget* loadingImage = nullptr;
  MMSTimer* animationTimer = nullptr;
  MMSTimer* blinkTimer = nullptr;
  MMSTimer* eventCountTimer = nullptr;
  MMSTimer* countdownTimer = nullptr;
  int eventCountPending = 0;

  std::mutex mutex_;
  std::recursive_mutex opMutex_;
  uint64_t nextTicket_ = 0;
  uint64_t currentTicket_ = 0;  // the claim holding the slot (a popup's or the loading's), 0 for none
  uint64_t popupTicket_ = 0;    // the claim `popupWindow` belongs to
  uint64_t shownTicket_ = 0;    // the claim that last showed the base window
  std::vector<uint64_t> hidden_;  // claims whose showing a hide ended, for the release
  std::deque<Ticket> tickets_;  // the last few, for late readers
};
