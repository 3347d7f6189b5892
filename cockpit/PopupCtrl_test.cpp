// Popups on the board's screen: every kind shown with its texts, answered or
// timed out, and released; the parking-events answer; the count-down, blink
// and loading animation; the slot under contention from eight threads; an
// answer read by the thread that asked; broken dialogs giving the slot back.
#include "PopupCtrl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "AppState.h"
#include "DeviceNodes.h"
#include "board/node.h"
#include "gui/testing.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Each test gets its own PopupCtrl. The helpers poll with a limit instead of sleeping a fixed
// time, because drawing, timer handlers and releases may finish after the call that caused them
// has returned. On a timeout they return nullptr or false, and the test decides whether that is
// fatal.
class PopupTest : public cockpit::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    startGui();
    // Built only after startGui(), since the constructor already makes windows. The two checks
    // below are fatal because the helpers use baseWindow() without testing it.
    popup_ = std::make_unique<PopupCtrl>(&appContext.popupDialogManager, nullptr);
    ASSERT_NE(nullptr, popup_->baseWindow());
    ASSERT_NE(nullptr, popup_->loadingWindow());
  }
  void TearDown() override {
    // The controller goes first, while the board and GUI of the base fixture still exist. The
    // other order would destroy its windows after what they rest on.
    popup_.reset();
    BoardTest::TearDown();
  }

  // Waits until a popup dialog named `window` is current and drawn.
  MMSWindow* waitShown(const std::string& window) {
    // 500 rounds of 5 ms, so about 2.5 seconds before giving up with nullptr.
    for (int i = 0; i < 500; ++i) {
      MMSWindow* found = nullptr;
      // The window is examined only inside the callback, but the pointer leaves it. The dialog is
      // deleted when its popup is released, so a caller must be done with the pointer, and with
      // widgets found through it, before it ends the popup.
      popup_->withCurrentWindow([&](MMSWindow* w) {
        if (w != nullptr && w->getName() == window && w->isShown() && popup_->isShown()) found = w;
      });
      if (found != nullptr) {
        // Lets pending drawing finish, so that a caller can read the scene or tap a widget
        // straight away.
        gui::testing::wait_idle();
        return found;
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  // Waits until the popup was released (no current popup, slot free).
  bool waitReleased() {
    // At 10 ms or more a round, 500 rounds allow at least five seconds.
    for (int i = 0; i < 500; ++i) {
      // isPopupBusy sleeps its 10 ms each round.
      const bool busy = popup_->isPopupBusy();
      // All three conditions are needed. With a loading animation up, for example, currentWindow()
      // is already nullptr while the slot is still taken and the base window still shows.
      if (popup_->currentWindow() == nullptr && !busy && !popup_->isShown()) return true;
    }
    return false;
  }
  // Makes a timer expire now and waits until its handler made `done` true.
  static bool fireUntil(MMSTimer* t, const std::function<bool()>& done) {
    // A timer that could not be fired gives false at once; one that fired without the expected
    // effect gives false after the 400 rounds of 5 ms below, about two seconds. done() is called
    // repeatedly on the test's thread, so it should only look and change nothing.
    if (!gui::testing::fire_timer(t)) return false;
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The centre of a widget of the current popup on the screen.
  std::pair<int, int> centre(MMSWindow* w, const std::string& widget) {
    MMSWidget* b = w->findWidget(widget);
    // EXPECT and not ASSERT, because a fatal check returns without a value and this method must
    // return a pair. A missing widget is recorded as a failure here, and the tap then goes to (-1,
    // -1).
    EXPECT_NE(nullptr, b) << widget;
    if (b == nullptr) return {-1, -1};
    // Positions are nested: the widget's is relative to its window, the window's to the base
    // window, the base window's to the screen. With the base at (0, 0), the window at (100, 50)
    // and an 80x40 widget at (20, 10), the centre is (160, 80).
    const MMSFBRectangle g = b->getGeometry(), wg = w->getGeometry(), bg = popup_->baseWindow()->getGeometry();
    return {bg.x + wg.x + g.x + g.w / 2, bg.y + wg.y + g.y + g.h / 2};
  }
  void tap(MMSWindow* w, const std::string& widget) {
    auto [x, y] = centre(w, widget);
    gui::testing::tap(x, y);
    // The handler of the tap has to be through before the return: some tests read isPopupBusy() or
    // the answer right afterwards, without polling.
    gui::testing::wait_idle();
  }
  // A plain substring search. Expected texts carry their quotes to match a whole text; one with
  // only the opening quote matches the start of a longer text.
  bool shows(const std::string& text) { return gui::testing::dump_scene().find(text) != std::string::npos; }

  std::unique_ptr<PopupCtrl> popup_;
};

// One row of the table below: how to open a popup, what must be visible, how to end it and what
// the asker then reads.
struct Kind {
  const char* what;
  std::function<bool(PopupCtrl&)> call;
  const char* window;
  std::vector<std::string> shown;  // what the scene shows (English)
  const char* answerWith;          // a button to tap, or "" for the display time
  // Both are false after a timeout. Closing with the x is not uniform: the car guide reports
  // neither, while the saved and short notices report no.
  bool yes, no;                    // the answer the caller reads
};

TEST_F(PopupTest, EveryKindShowsItsTextsAndIsReleased) {
  // The first number of most calls is the display time in seconds. No row has to sit it out, since
  // each popup is ended by a tap or by firing the timer.
  const Kind kinds[] = {
      {"voltage cut", [](PopupCtrl& p) { return p.popup_voltage_cut(10, "SET_BATTERY_NOTI_STR1", "SET_BATTERY_NOTI_STR2", "share/images/popup/popup-L/error-reboot.png"); },
       "popup_voltage_cut_window", {"\"Battery protection is off\"", "\"The battery may run flat\"", "image=share/images/popup/popup-L/error-reboot.png"}, "popup_yes", true, false},
      {"car guide", [](PopupCtrl& p) { return p.popup_mycar_guide(10, "SET_MYCAR_GUIDE"); },
       "popup_mycar_guide_window", {"\"Stop on a straight road."}, "popup-l-x", false, false},
      {"format question", [](PopupCtrl& p) { return p.show_L2_Window(10, "SET_FORMAT_NOTI_STR1", "SET_FORMAT_NOTI_STR2", "share/images/popup/popup-L/format.png"); },
       "popup_l_window", {"\"All recordings are erased\"", "\"Format the memory card?\"", "\"Yes\"", "\"No\""}, "popup_no", false, true},
      {"keep folder full", [](PopupCtrl& p) { return p.show_L2_Window(10, "POPUP_KEEP_FOLDER_STR1", "POPUP_KEEP_FOLDER_STR2", "share/images/popup/popup-L/folder-empty.png"); },
       "popup_l_window", {"\"The keep folder is full\"", "image=share/images/popup/popup-L/folder-empty.png"}, "", false, false},
      {"rear camera", [](PopupCtrl& p) { return p.show_rear_cam_Window(20, "REARCAM_REMOVE", "share/images/popup/backcamera/back-separate.png"); },
       "popup_backcamer_window", {"\"Rear camera removed\"", "image=share/images/popup/backcamera/back-separate.png"}, "", false, false},
      {"parking off", [](PopupCtrl& p) { return p.show_park_rec_Window(10, "PARKING_RECORD_SET", "share/images/popup/full/file-damage.png"); },
       "popup_park_rec_window", {"\"10\"", "\"Cancel\"", "Parked: the unit switches itself off"}, "popup_no", false, true},
      {"shutdown", [](PopupCtrl& p) { return p.show_full_l_Window(120, "POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png"); },
       "popup_full_l_window", {"\"The unit is switching off\"", "image=share/images/popup/full/off-icon.png"}, "", false, false},
      {"heat", [](PopupCtrl& p) { return p.popup_lcd_off_temp(3, "POPUP_LCDOFF_STR", "share/images/popup/full/high temperature off-icon.png"); },
       "popup_lcd_off_temp_window", {"\"Too hot: the screen goes dark", "image=share/images/popup/full/high temperature off-icon.png"}, "", false, false},
      {"gps", [](PopupCtrl& p) { return p.popup_gps_check(3, "POPUP_GPS_ON_STR"); },
       "popup_m_gps_window", {"\"GPS position found\""}, "", false, false},
      {"saved", [](PopupCtrl& p) { return p.popup_save_check(10, "POPUP_SAVESETTING_STR"); },
       "popup_save_set_window", {"\"Settings saved\""}, "popup-l-x", false, true},
      {"keep note", [](PopupCtrl& p) { return p.popup_save_keepfile(2, "POPUP_ERASE_KEEPFOLDER_NO"); },
       "popup_save_keepfile_window", {"\"The keep folder is full: nothing was kept.\""}, "", false, false},
      {"one-line question", [](PopupCtrl& p) { return p.show_L1_Window(10, "POPUP_MMC_UNSUPPORTED_STR", "share/images/popup/full/popup-memory-unsupported.png"); },
       "popup_l_window", {"\"This card cannot be used\"", "image=share/images/popup/full/popup-memory-unsupported.png"}, "popup_yes", true, false},
      {"three-line question", [](PopupCtrl& p) { return p.show_L3_Window(10, "POPUP_KEEP_FOLDER_STR1", "POPUP_KEEP_FOLDER_STR2", "SET_FORMAT_NOTI_STR1", "share/images/popup/popup-L/folder-empty.png"); },
       "popup_event_count_window", {"\"The keep folder is full\"", "\"Empty it now?\"", "\"All recordings are erased\""}, "popup_no", false, true},
      {"two-line notice", [](PopupCtrl& p) { return p.show_full_l2_Window(10, "POPUP_MMC_ERROR_STR", "SET_FORMAT_START_STR", "share/images/popup/full/popup-memory-error.png"); },
       "popup_full_l2_window", {"\"Memory card error\"", "\"Format the card now?\""}, "", false, false},
      {"short notice", [](PopupCtrl& p) { return p.show_M_Window(10, "POPUP_KEEP_FILE_SAVE"); },
       "popup_m_window", {"\"Recording kept\""}, "popup-l-x", false, true},
      {"short two-line notice", [](PopupCtrl& p) { return p.show_M2_Window(10, "POPUP_KEEP_FILE_SAVE", "POPUP_ERASE_KEEPFOLDER_YES"); },
       "popup_m2_window", {"\"Recording kept\"", "\"Keep folder emptied\""}, "", false, false},
      {"erase keep folder", [](PopupCtrl& p) { return p.popup_erase_keepfile(10, "POPUP_KEEP_FOLDER_STR1", "POPUP_KEEP_FOLDER_STR2"); },
       "popup_erase_keepfile_window", {"\"The keep folder is full\"", "\"Yes\""}, "popup_yes", true, false},
      {"language", [](PopupCtrl& p) { return p.showLangOptionWindow(); },
       "popup_language_window", {"\"한국어\"", "\"English\"", "\"日本語\"", "\"Русский\""}, "setting-english", true, false},
  };
  // Taken before the first popup and compared after each release, so a dialog left behind is
  // pinned to the row that leaked it.
  const size_t windows = gui::testing::windows_alive();
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    std::promise<std::pair<bool, bool>> answer;
    std::atomic<bool> returned{false};
    // The call needs its own thread because popup_save_check returns only once its popup is closed
    // or timed out; on the test's thread the tap below would never happen. Answers belong to the
    // asking thread, so they are read there too. The lambda uses this round's locals by reference
    // and must be joined before the round ends.
    std::thread asker([&] {
      EXPECT_TRUE(k.call(*popup_));
      returned = true;
      // Read on the asking thread: the answer to its own popup.
      while (popup_->isPopupBusy()) {
      }
      answer.set_value({popup_->getYesResult(), popup_->getNoResult()});
    });
    MMSWindow* w = waitShown(k.window);
    ASSERT_NE(nullptr, w);
    for (const auto& s : k.shown) EXPECT_TRUE(shows(s)) << s << "\n" << gui::testing::dump_scene();
    if (*k.answerWith) {
      tap(w, k.answerWith);
    } else {
      // An empty answerWith means nobody answers: the display time is made to run out now.
      ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
    }
    auto got = answer.get_future();
    ASSERT_EQ(std::future_status::ready, got.wait_for(10s));
    const auto [yes, no] = got.get();
    EXPECT_EQ(k.yes, yes);
    EXPECT_EQ(k.no, no);
    asker.join();
    // Read after the join, so it shows that the call itself came back and not only that the popup
    // was answered.
    EXPECT_TRUE(returned);
    if (*k.answerWith) {
      // An answer hides the popup; the base window hides at its time.
      if (popup_->isShown()) {
        ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
      }
    }
    ASSERT_TRUE(waitReleased());
    EXPECT_EQ(windows, gui::testing::windows_alive()) << "the popup's dialog is deleted";
  }
  // The language row ended with a tap on setting-english, and 1 is the selection expected from
  // that.
  EXPECT_EQ(1, popup_->getLangSelect());
}

// popup_save_check blocks its caller, unlike the other kinds, which return while their popup is
// still up. Both ways out of that wait are timed here.
TEST_F(PopupTest, SaveNoticeReturnsAfterItsTimeOrAtOnceWhenClosed) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(popup_->popup_save_check(1, "POPUP_SAVESETTING_STR"));
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The display time is one second. The lower bound leaves 100 ms for timer inaccuracy, the upper
  // one leaves room for a slow machine.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
  ASSERT_TRUE(waitReleased());

  // Has to run before the blocking call below and on another thread, because the test's own thread
  // is stuck in popup_save_check until the tap arrives.
  std::thread closer([&] {
    MMSWindow* w = waitShown("popup_save_set_window");
    if (w) tap(w, "popup-l-x");
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(popup_->popup_save_check(10, "POPUP_SAVESETTING_STR"));
  // Well below the 10 seconds asked for, so only the tap can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(popup_->getNoResult());
  closer.join();
}

TEST_F(PopupTest, ParkingEventsAnswerReachesTheLiveView) {
  struct Case {
    const char* how;
    // The values expected from eventCountSignal, in order. A yes sends true and then a closing
    // false; a no or a timeout sends the false alone. A listener therefore gets one false per
    // popup, whatever the answer.
    std::vector<bool> signals;
  } cases[] = {{"popup_yes", {true, false}}, {"popup_no", {false}}, {"", {false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.how ? c.how : "timed out");
    // The handler may run on another thread than the test's, so the list is guarded.
    std::mutex m;
    std::vector<bool> got;
    sigc::connection conn = popup_->eventCountSignal.connect([&](bool v) {
      std::lock_guard<std::mutex> l(m);
      got.push_back(v);
    });
    // 15 is the display time and 3 the number of events, which the dialog puts into its text.
    ASSERT_TRUE(popup_->show_event_Window(15, 3));
    MMSWindow* w = waitShown("popup_event_count_window");
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(shows("\"3 parking event(s)\"")) << gui::testing::dump_scene();
    if (*c.how) {
      tap(w, c.how);
    } else {
      ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
    }
    ASSERT_TRUE(waitReleased());
    // Anything still queued after the release is let through first, so that a surplus signal would
    // be caught as well as a lacking one.
    gui::testing::wait_idle();
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(c.signals, got);
    // The handler holds references to this round's mutex and list, so it must be gone before they
    // are.
    conn.disconnect();
  }
}

TEST_F(PopupTest, ParkingCountDownRearCameraBlinkAndLoadingFrames) {
  ASSERT_TRUE(popup_->show_park_rec_Window(10, "PARKING_RECORD_SET", "share/images/popup/full/file-damage.png"));
  MMSWindow* w = waitShown("popup_park_rec_window");
  ASSERT_NE(nullptr, w);
  MMSWidget* label = w->findWidget("popup-park-l-label");
  EXPECT_EQ("10", label->getText());
  MMSTimer* cd = popup_->timerOf("countdown");
  // Each expiry takes one off the label: nine of them lead from 10 to 1. The tenth changes no text
  // but stops the timer, which leaves the label at "1" and getCountdown() at 0.
  for (int n = 9; n >= 1; --n) ASSERT_TRUE(fireUntil(cd, [&] { return label->getText() == std::to_string(n); })) << n;
  ASSERT_TRUE(fireUntil(cd, [&] { return !cd->isRunning(); }));
  EXPECT_EQ("1", label->getText());
  EXPECT_EQ(0, popup_->getCountdown());
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  ASSERT_TRUE(waitReleased());
  // A count-down that ran out leaves no "no" behind, in contrast to the tap on popup_no in the
  // table test. That is how the caller tells the two apart.
  EXPECT_FALSE(popup_->getNoResult()) << "not stopped by the driver";

  // The rear-camera link is enabled only for a camera plugged in.
  for (const char* text : {"REARCAM_REMOVE", "REARCAM_INSERT"}) {
    SCOPED_TRACE(text);
    // The link's node as the driver would offer it, reading non-zero.
    const std::filesystem::path node_file = at(nodes::kSedesEnable);
    std::filesystem::create_directories(node_file.parent_path());
    // Written afresh in each round with a value the popup does not write, so that an untouched
    // node can be told from a written one: after REARCAM_REMOVE it still reads 2, after
    // REARCAM_INSERT it reads 1.
    std::ofstream(node_file) << "2\n";
    ASSERT_TRUE(popup_->show_rear_cam_Window(20, text, "share/images/popup/backcamera/back-connection.png"));
    MMSWindow* r = waitShown("popup_backcamer_window");
    ASSERT_NE(nullptr, r);
    EXPECT_TRUE(popup_->isRearCamWindow());
    std::string node;
    board::read_node(nodes::kSedesEnable, &node);
    EXPECT_EQ(std::string(text) == "REARCAM_INSERT" ? "1\n" : "2\n", node);
    MMSWidget* img = r->findWidget("popup-rcam-img");
    // One expiry hides the picture and the next brings it back.
    ASSERT_TRUE(fireUntil(popup_->timerOf("blink"), [&] { return !img->isVisible(); }));
    ASSERT_TRUE(fireUntil(popup_->timerOf("blink"), [&] { return img->isVisible(); }));
    ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
    ASSERT_TRUE(waitReleased());
    EXPECT_FALSE(popup_->isRearCamWindow());
  }

  // The card format's notice, then the loading animation over it: both go
  // at the base window's time (which the second show renews).
  const size_t windows = gui::testing::windows_alive();
  ASSERT_TRUE(popup_->popup_notify_win(10, "SET_FORMAT_START_STR1", "SET_FORMAT_START_STR2", "share/images/popup/popup-L/format.png"));
  // Checked without waitShown(), as the notice is expected on the screen when the call returns.
  EXPECT_TRUE(shows("\"Formatting the memory card\""));
  EXPECT_FALSE(popup_->isPopupBusy()) << "the notice takes no slot";
  // A known starting frame makes the sequence below predictable.
  appContext.loadingFrame = 1;
  ASSERT_TRUE(popup_->showloadingWindow(3));
  EXPECT_TRUE(popup_->isPopupBusy());
  MMSWidget* frame = popup_->loadingWindow()->findWidget("popup_loading");
  std::vector<std::string> seen;
  for (int i = 0; i < 9; ++i) {
    // Worked out before the timer fires, because the handler changes loadingFrame. Frames run from
    // 1 to 8: 7 is followed by 8, and 8 by 1.
    const int next = appContext.loadingFrame + 1 >= 9 ? 1 : appContext.loadingFrame + 1;
    ASSERT_TRUE(fireUntil(popup_->timerOf("animation"), [&] { return appContext.loadingFrame == next; }));
    // The picture read is the one of the frame before the step: with loadingFrame at 1, the first
    // expiry shows loading01 and moves the counter to 2. Reading it here relies on the handler
    // setting the picture before the counter, since the counter is what fireUntil waits for.
    seen.push_back(frame->getImage(MMSLOOK_NORMAL));
  }
  for (int i = 0; i < 8; ++i) {
    char want[64];
    std::snprintf(want, sizeof want, "share/images/loading/loading%02d.png", i + 1);
    EXPECT_EQ(want, seen[i]);
  }
  EXPECT_EQ("share/images/loading/loading01.png", seen[8]) << "wraps after the eighth frame";
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  ASSERT_TRUE(waitReleased());
  EXPECT_FALSE(popup_->timerOf("animation")->isRunning());
  EXPECT_EQ(windows, gui::testing::windows_alive()) << "the notice is deleted";
  EXPECT_FALSE(shows("Formatting"));
  // Hidden by the caller instead.
  ASSERT_TRUE(popup_->showloadingWindow(30));
  // The second argument is false when the loading window is to be hidden; the tests that hide a
  // dialog pass true.
  popup_->showWindow(false, false);
  ASSERT_TRUE(waitReleased());
}

TEST_F(PopupTest, SecondPopupWaitsForTheFirstsRelease) {
  ASSERT_TRUE(popup_->show_full_l_Window(30, "POPUP_MMC_ERROR_STR", "share/images/popup/full/popup-memory-error.png"));
  ASSERT_NE(nullptr, waitShown("popup_full_l_window"));
  std::atomic<bool> done{false};
  // On its own thread because the show call waits for the slot, which only the timer fired further
  // down gives back.
  std::thread second([&] {
    EXPECT_TRUE(popup_->show_full_l_Window(30, "POPUP_MMC_EMPTY_STR", "share/images/popup/full/popup-memory-x.png"));
    done = true;
  });
  // Time enough for the second popup to appear if it did not wait. Without the pause the check of
  // done could pass merely because the thread had not started.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "shown over a popup that holds the slot";
  EXPECT_TRUE(shows("\"Memory card error\""));
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  second.join();
  // Both popups use the same window name, so this alone does not tell which one is up. The two
  // text checks do.
  ASSERT_NE(nullptr, waitShown("popup_full_l_window"));
  EXPECT_TRUE(shows("\"No memory card\""));
  EXPECT_FALSE(shows("\"Memory card error\""));
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  ASSERT_TRUE(waitReleased());
}

// A popup shown and hidden from the release of the one before (the
// parking-events answer's handler runs there) is released too: the slot
// comes back.
TEST_F(PopupTest, APopupHiddenDuringTheLastReleaseIsReleasedToo) {
  std::atomic<bool> hidden{false};
  sigc::connection conn = popup_->eventCountSignal.connect([&](bool yes) {
    // The timeout makes the release send false, and that is the moment wanted. The flag keeps the
    // handler to a single run.
    if (yes || hidden) return;
    // A show waits while the slot is taken, so this can return only if the slot is already free
    // when the handler runs. Otherwise the release would be waiting for itself.
    EXPECT_TRUE(popup_->show_full_l_Window(30, "POPUP_MMC_EMPTY_STR", "share/images/popup/full/popup-memory-x.png"));
    popup_->showWindow(false, true);
    // Set last, so that the test goes on only after both the show and the hide have returned.
    hidden = true;
  });
  ASSERT_TRUE(popup_->show_event_Window(15, 3));
  ASSERT_NE(nullptr, waitShown("popup_event_count_window"));
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  for (int i = 0; i < 400 && !hidden; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(waitReleased()) << "the slot stays taken";
  conn.disconnect();
  // And the next popup takes it.
  ASSERT_TRUE(popup_->show_full_l_Window(30, "POPUP_MMC_ERROR_STR", "share/images/popup/full/popup-memory-error.png"));
  ASSERT_NE(nullptr, waitShown("popup_full_l_window"));
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  EXPECT_TRUE(waitReleased());
}

// An answered question hidden and the loading animation shown at once (the
// keep flow): the loading window shows, not the question again, and its
// hide gives the slot back, whichever way the question's release falls
// against it. Twenty rounds: the release lands before the loading in some
// and after it in others.
TEST_F(PopupTest, ALoadingRightAfterAQuestionHoldsTheSlotUntilItsOwnHide) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(popup_->show_L2_Window(10, "POPUP_KEEP_FOLDER_STR1", "POPUP_KEEP_FOLDER_STR2",
                                       "share/images/popup/popup-L/folder-empty.png"));
    MMSWindow* q = waitShown("popup_l_window");
    ASSERT_NE(nullptr, q);
    tap(q, "popup_yes");
    // The answer alone ends the busy state for the asker, although the dialog has not been
    // released yet. That gap is what lets the loading window overtake the release.
    ASSERT_FALSE(popup_->isPopupBusy());
    EXPECT_TRUE(popup_->getYesResult());
    // No wait between the hide and the loading's show: a pause here would let the release win in
    // each round and the other order would go untested.
    popup_->showWindow(false, true);
    popup_->showloadingWindow(30);
    EXPECT_TRUE(popup_->loadingWindow()->isShown());
    EXPECT_TRUE(popup_->isPopupBusy()) << "the loading holds the slot";
    // The question's release comes and leaves the loading alone.
    for (int i = 0; i < 400 && popup_->currentWindow() != nullptr; ++i) std::this_thread::sleep_for(5ms);
    // The question is gone, yet the checks below still find the slot taken and the base window up:
    // the late release must not free what the loading now holds.
    EXPECT_EQ(nullptr, popup_->currentWindow());
    EXPECT_TRUE(popup_->loadingWindow()->isShown());
    EXPECT_TRUE(popup_->isShown());
    EXPECT_TRUE(popup_->isPopupBusy());
    popup_->showWindow(false, false);
    ASSERT_TRUE(waitReleased()) << gui::testing::dump_scene();
  }
}

// A yes meant for one popup must never reach the caller of another: the
// card check would format the card on it.
TEST_F(PopupTest, AnAnswerBelongsToThePopupThatWasAsked) {
  // These fix the order across the threads: a's popup is answered no and released, b's is answered
  // yes, and only then does a read its answer. An answer kept in one shared place would give a the
  // yes of b.
  std::promise<void> aAnswered, bAnswered;
  std::promise<std::pair<bool, bool>> aRead;
  std::thread a([&] {
    ASSERT_TRUE(popup_->show_L2_Window(30, "POPUP_MMC_UNSUPPORTED_STR", "SET_FORMAT_START_STR", "share/images/popup/full/popup-memory-unsupported.png"));
    aAnswered.get_future().wait();
    bAnswered.get_future().wait();  // another popup was answered yes since
    aRead.set_value({popup_->getYesResult(), popup_->getNoResult()});
  });
  MMSWindow* w = waitShown("popup_l_window");
  ASSERT_NE(nullptr, w);
  tap(w, "popup_no");
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  ASSERT_TRUE(waitReleased());
  aAnswered.set_value();
  // Started only after a's popup was released. Both use popup_l_window, so with the two
  // overlapping the test could tap the wrong one.
  std::thread b([&] {
    ASSERT_TRUE(popup_->show_L2_Window(30, "POPUP_KEEP_FOLDER_STR1", "POPUP_KEEP_FOLDER_STR2", "share/images/popup/popup-L/folder-empty.png"));
    // The empty loop does not spin, as isPopupBusy() sleeps on each call.
    while (popup_->isPopupBusy()) {
    }
    EXPECT_TRUE(popup_->getYesResult());
    bAnswered.set_value();
  });
  w = waitShown("popup_l_window");
  ASSERT_NE(nullptr, w);
  tap(w, "popup_yes");
  b.join();
  auto r = aRead.get_future().get();
  a.join();
  EXPECT_FALSE(r.first) << "the card check saw the keep folder's yes";
  EXPECT_TRUE(r.second);
  ASSERT_TRUE(gui::testing::fire_popup_timer(popup_->baseWindow()));
  ASSERT_TRUE(waitReleased());
}

// Eight threads asking for popups at once while the display times run out:
// never two popups at a time, every popup released, nothing left behind.
TEST_F(PopupTest, EightThreadsShareTheSlot) {
  const size_t windows = gui::testing::windows_alive();
  std::atomic<bool> stop{false};
  std::atomic<int> shownAtOnce{0}, shown{0}, refused{0};
  // Plays the part of the display time: it keeps firing the timer, so popups asked for 30 seconds
  // last only a moment and the askers take turns quickly.
  std::thread ender([&] {
    while (!stop) {
      // From the scene's own dump (under the layer's lock): a popup dialog
      // may be deleted at any moment here.
      int n = 0;
      std::istringstream scene(gui::testing::dump_scene());
      // Counts the popup dialogs listed in the dump. The loading window is left out because it
      // belongs to the controller for its whole life and is not one of the popups competing here.
      for (std::string line; std::getline(scene, line);)
        if (line.rfind("  window popup_", 0) == 0 && line.find("popup_loading_window") == std::string::npos) ++n;
      // Separate load and store are enough, since this thread is the only writer.
      shownAtOnce = std::max(shownAtOnce.load(), n);
      gui::testing::fire_popup_timer(popup_->baseWindow());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives the joins.
    askers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        bool ok;
        // Mixes the kinds so that different ones compete: thread 0 asks for kinds 0, 1, 2, 3, 0
        // and thread 1 for 1, 2, 3, 0, 1. Over the 40 requests each kind comes up ten times.
        switch ((t + i) % 4) {
          case 0: ok = popup_->show_full_l_Window(30, "POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png"); break;
          case 1: ok = popup_->show_L2_Window(30, "SET_FORMAT_NOTI_STR1", "SET_FORMAT_NOTI_STR2", "share/images/popup/popup-L/format.png"); break;
          case 2: ok = popup_->popup_gps_check(30, "POPUP_GPS_ON_STR"); break;
          default: ok = popup_->show_event_Window(30, t); break;
        }
        (ok ? shown : refused)++;
      }
    });
  }
  // The ender has to keep running meanwhile, because askers waiting for the slot depend on it to
  // end the popup in front of them.
  for (auto& a : askers) a.join();
  while (popup_->isShown() || popup_->currentWindow() != nullptr) std::this_thread::sleep_for(5ms);
  // Only after the last popup is gone; stopped earlier, that popup would stay for its full 30
  // seconds and waitReleased() would give up first.
  stop = true;
  ender.join();
  ASSERT_TRUE(waitReleased());
  // Eight threads with five requests each: every call came back, shown or refused. The next check
  // keeps a run in which all were refused from passing.
  EXPECT_EQ(40, shown + refused);
  EXPECT_GT(shown, 0);
  EXPECT_LE(shownAtOnce, 1);
  EXPECT_EQ(windows, gui::testing::windows_alive());
}

// Broken dialogs: one without its "no" button, one that is not XML and one
// that is missing. Each gives the slot back at once, and the next popup shows.
TEST_F(PopupTest, BrokenDialogsGiveTheSlotBack) {
  namespace fs = std::filesystem;
  // A private copy of the share directory, so that dialogs can be damaged without touching the
  // source tree. The paths are relative, so changing the working directory is enough to switch to
  // it.
  const fs::path tree = board_.root() + "/tree";
  fs::create_directories(tree / "share/script");
  fs::create_symlink(fs::path(DASHCAM_SOURCE_DIR) / "share/images", tree / "share/images");
  // Only these stay intact. The dialog of popup_gps_check is neither copied nor written, which
  // makes it the missing one.
  for (const char* f : {"popup_main.xml", "popup_loading.xml", "popup_save_set.xml"})
    fs::copy_file(fs::path(DASHCAM_SOURCE_DIR) / "share/script" / f, tree / "share/script" / f);
  std::ifstream in(std::string(DASHCAM_SOURCE_DIR) + "/share/script/popup_l.xml");
  std::string l((std::istreambuf_iterator<char>(in)), {});
  // 15 is the length of the text searched for, quotes included. If the source dialog no longer
  // held it, replace() would throw and not quietly leave the dialog whole.
  l.replace(l.find("name=\"popup_no\""), 15, "name=\"popup_n0\"");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a popup loads it.
  std::ofstream(tree / "share/script/popup_l.xml") << l;
  std::ofstream(tree / "share/script/popup_full_l.xml") << "<window name=";
  // This holds for the whole process, not just this test, so the last line goes back to the source
  // directory for the tests that follow.
  ASSERT_EQ(0, ::chdir(tree.c_str()));
  const size_t windows = gui::testing::windows_alive();
  struct Case {
    const char* what;
    std::function<bool()> call;
    // The expected return value. The dialog that is not XML yields true although no popup stays
    // up, so the checks on slot and base window are the ones that prove the release.
    bool result;
  } cases[] = {
      {"without its no button", [&] { return popup_->show_L2_Window(30, "A", "B", ""); }, false},
      {"not XML", [&] { return popup_->show_full_l_Window(30, "A", ""); }, true},
      {"missing", [&] { return popup_->popup_gps_check(30, "A"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.result, c.call());
    // Far below the 30 seconds asked for: the slot comes back because the dialog failed, not
    // because its time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(popup_->isPopupBusy());
    EXPECT_FALSE(popup_->isShown());
    EXPECT_EQ(windows, gui::testing::windows_alive());
  }
  // A whole dialog must still work after the three failures. As popup_save_check blocks, the tap
  // again comes from another thread.
  std::thread closer([&] {
    if (MMSWindow* w = waitShown("popup_save_set_window")) tap(w, "popup-l-x");
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(popup_->popup_save_check(10, "POPUP_SAVESETTING_STR"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  closer.join();
  ASSERT_EQ(0, ::chdir(DASHCAM_SOURCE_DIR));
}

}  // namespace
