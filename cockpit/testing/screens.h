// Test support for the screens: the GUI layer on a private board, the
// popups, the control queue read back on fenwix's side, the router's share
// of the events, and taps that wait for the screen's handling.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BaseCtrl.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"
#include "gui/testing.h"
#include "screens/MainMenuCtrl.h"
#include "screens/SetLiveCtrl.h"
#include "testing.h"

namespace cockpit::testing {

class ScreensTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    startGui();
    appContext.screenStack.clear();
    appContext.displayTimer = new MMSTimer(true);
    appContext.displayTimer->timeOut.connect([] { BaseCtrl::displayTimeOut(); });
    appContext.systemMsgQ = new SystemMsgQ;
    appContext.systemMsgQ->openQ();
    appContext.popupCtrl = new PopupCtrl(&appContext.popupDialogManager, nullptr);
  }
  void TearDown() override {
    delete menu_;
    menu_ = nullptr;
    delete appContext.popupCtrl;
    appContext.popupCtrl = nullptr;
    delete appContext.displayTimer;
    appContext.displayTimer = nullptr;
    delete appContext.systemMsgQ;
    appContext.systemMsgQ = nullptr;
    appContext.screenStack.clear();
    BoardTest::TearDown();
  }

  // The codes and values sent to fenwix's system mailbox since the last call
  // (what fenwix would read), waiting `settle_ms` for late ones.
  std::vector<std::pair<int32_t, int32_t>> sent(unsigned settle_ms = 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    std::vector<std::pair<int32_t, int32_t>> out;
    dashcam::ControlMessage m;
    while (appContext.systemMsgQ->recvQ(&m, dashcam::MBOX_SYSTEM, true) > 0) out.emplace_back(m.code, m.value);
    return out;
  }
  static bool has(const std::vector<std::pair<int32_t, int32_t>>& v, int32_t code, int32_t value) {
    for (const auto& p : v)
      if (p.first == code && p.second == value) return true;
    return false;
  }
  static int count(const std::vector<std::pair<int32_t, int32_t>>& v, int32_t code) {
    int n = 0;
    for (const auto& p : v) n += p.first == code;
    return n;
  }

  // The router's delivery of a recorder report and of the display time-out.
  static void report(const std::string& status, const std::string& value = "") {
    auto& l = appContext.ctrlList;
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i]->recordEventKind == BaseCtrl::kRecordEvent) l[i]->runRecordEvent(status, value);
  }
  static void timeOut(BaseCtrl* live) {
    if (live) live->setVisible(true);
    auto& l = appContext.ctrlList;
    for (auto it = l.rbegin(); it != l.rend(); ++it)
      if ((*it)->timeOutEventKind == BaseCtrl::kTimeOutEvent) (*it)->runTimeOutEvent();
  }

  // Waits until `done` holds (at most `ms`), then until the layer is idle.
  template <class F>
  static bool waitUntil(F done, unsigned ms = 3000) {
    for (unsigned i = 0; i < ms / 5 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ok = done();
    gui::testing::wait_idle();
    return ok;
  }
  // The menu and its tree as main starts them, recording, and the live view
  // shown after the recorder's first report.
  void startMenu(const char* firstReport) {
    appState.recording = 1;
    menu_ = new MainMenuCtrl();
    live_ = menu_->live();
    menu_->showCurrWindows(true);
    report(firstReport);
    ASSERT_TRUE(waitUntil([&] { return live_->bottomWindowOf()->isShown() && live_->isIdle(); }));
    sent();
  }

  MainMenuCtrl* menu_ = nullptr;
  SetLiveCtrl* live_ = nullptr;

  static std::pair<int, int> centre(MMSWidget* w) {
    const MMSFBRectangle g = w->getGeometry();
    const MMSFBRectangle p = w->getRootWindow()->getGeometry();
    return {p.x + g.x + g.w / 2, p.y + g.y + g.h / 2};
  }
};

}  // namespace cockpit::testing
