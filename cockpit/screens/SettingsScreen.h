// The frame every settings screen shares: one dialog window loaded each time
// the screen is shown and deleted when it closes, touch through a filter on
// that window, the reaction on the screen's own single-shot input timer,
// "common_back" / "common_home", and the save on leaving (changed SysInfo
// words stored, applied, sysenv.cfg written, "saved" shown).
//
// A screen adds its option buttons (registerWidgets), its own buttons
// (onButton), how its buttons map onto SysInfo (getSysInfo, storeChanges)
// and what a stored change must be told to (applyChanges).
//
// Threads: the filter runs on the GUI layer's input thread, runHandleInput
// (and with it back, home and the save) on the input timer's thread,
// runTimeOutEvent on the event thread. inputBusy keeps one touch at a time.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "BaseCtrl.h"

class SettingsScreen : public BaseCtrl {
 public:
  // `name` is the class name (the log's and findCtrlByName's), `dialog` the
  // screen's share/script file. The screen appends itself to ctrlList.
  SettingsScreen(const std::string& name, const std::string& dialog);
  ~SettingsScreen() override;

  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override;
  bool loadingCurrentWindows() override;
  // Stores what changed, applies it, writes sysenv.cfg and says so. Nothing
  // when nothing changed, or when this showing's init failed (the buttons
  // were never read from the settings, so their positions mean nothing).
  void setSysInfo() override;

  // The parent-child link of screens opened from another settings screen:
  // a child has a backSignal (makeBackSignal in its constructor) that its
  // parent connects to hideOwnWindow.
  std::unique_ptr<sigc::signal<void, bool>> backSignal;
  void hideOwnWindow(bool ignored);
  // Opens a child screen over this one.
  void openChild(BaseCtrl* child);

  // The touch filter: buttons only (the touch test also takes presses on
  // no button).
  virtual bool screenWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);

  MMSWindow* window() const { return screenWindow; }
  bool initSucceeded() const { return initOk_; }
  // No touch pending or being handled.
  bool isIdle() const { return !inputBusy && pressedWidget == nullptr; }

 protected:
  void makeBackSignal() { backSignal = std::make_unique<sigc::signal<void, bool>>(); }
  // A release on a registered button: inputBusy set and the input timer
  // started (true); false for any other event.
  bool takeButton(MMSWindow* window, MMSInputEvent* event);
  // Registers the screen's own option buttons and looks up its widgets;
  // false when one that the screen needs is missing.
  virtual bool registerWidgets() { return true; }
  // A release on one of the screen's own buttons (not back or home).
  virtual void onButton(const std::string& name) { (void)name; }
  // Copies the option buttons' positions into the record; true when any
  // word changed. The frame keeps the old record when it returns false.
  virtual bool storeChanges(SysInfo* record) {
    (void)record;
    return false;
  }
  // Tells fenwix and the devices about the stored change.
  virtual void applyChanges() {}

  MMSWindow* screenWindow = nullptr;
  std::atomic<bool> inputBusy{false};
  sigc::connection inputFilterConn;

 private:
  std::string dialog_;
  std::atomic<bool> initOk_{false};
  std::vector<std::string> registered_;  // option buttons of this showing, in order
};

// The text the save shows when the card could not be written.
constexpr const char* kSaveFailedText = "POPUP_MMC_ERROR_STR";
