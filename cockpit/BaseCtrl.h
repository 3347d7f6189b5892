// The base of every controller of cockpit. Beside the screen-controller part
// (subscriptions, the virtual interface, option buttons, screen stack and
// display timer) it carries, as members, the operations on the program-wide
// settings records and the small device and prompt operations every
// controller uses. Those act on program-wide data and need nothing of the
// controller they are called on, so most are static.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AppState.h"
#include "SettingsRecords.h"
#include "mms.h"

// One option button: a widget that steps through its items on each tap and
// shows the current one in its companion value label or image (the widget
// named like the button with "-value" after it).
struct ButtonConn {
  MMSWidget* widget = nullptr;
  MMSLabelWidget* valueLabel = nullptr;  // at most one of the two
  MMSImageWidget* valueImage = nullptr;
  int32_t itemIndex = 0;  // 0 .. itemCount - 1
  int32_t itemCount = 0;  // given by the screen, not derived from the lists
  std::vector<std::string> labels;  // translation keys, in order
  std::vector<std::string> images;  // image paths, in order
};

class BaseCtrl {
 public:
  // ==== Controller base: subscriptions, virtual interface, option buttons,
  // ==== screen stack, display timer (BaseCtrl.cpp) ====
  //
  // Threads: the GUI layer's input thread runs the touch filter, hence
  // buttons_handleInput and the hit-tests; each screen's inputTimer thread
  // runs runHandleInput (navigation, the screen stack); the event thread the
  // router's calls (runRecordEvent, runTimeOutEvent, runShutDownEvent,
  // setVisible); the display timer's thread displayTimeOut. The option-button
  // records are walked and freed under one lock, so a record is never freed
  // while the input thread walks it; the screen stack has a lock of its own
  // besides the touch switch that brackets every change of it.

  // Subscription tokens: a field holds 0 or its own token, never a mix.
  static constexpr int32_t kRecordEvent = 3;
  static constexpr int32_t kTimeOutEvent = 4;
  static constexpr int32_t kPlayerEvent = 5;
  static constexpr int32_t kInputEvent = 6;
  static constexpr int32_t kShutDownEvent = 7;

  // The display time-outs of SysInfo lcdOff 0..3, in seconds; with
  // lcdNeverOff the timer runs kNeverOffSeconds.
  static constexpr int kDisplayTimeOuts[4] = {30, 60, 120, 180};
  static constexpr int kNeverOffSeconds = 30;

  BaseCtrl();
  BaseCtrl(const BaseCtrl&) = delete;
  BaseCtrl& operator=(const BaseCtrl&) = delete;

  std::atomic<int32_t> recordEventKind{0};
  std::atomic<int32_t> timeOutEventKind{0};
  std::atomic<int32_t> shutDownEventKind{0};
  std::atomic<int32_t> playerEventKind{0};
  std::atomic<int32_t> inputKind{0};
  MMSTimer* inputTimer = nullptr;
  // The class name printed by the log macro and searched by name.
  std::string ctrlName;
  std::atomic<MMSWidget*> pressedWidget{nullptr};
  std::vector<ButtonConn*> buttons;

  void enableRecordEvent() { recordEventKind = kRecordEvent; }
  void disableRecordEvent() { recordEventKind = 0; }
  void enableTimeOutEvent() { timeOutEventKind = kTimeOutEvent; }
  void disableTimeOutEvent() { timeOutEventKind = 0; }
  void enablePlayerEvent() { playerEventKind = kPlayerEvent; }
  void disablePlayerEvent() { playerEventKind = 0; }
  void enableInput() { inputKind = kInputEvent; }
  void disableInput() { inputKind = 0; }

  // The virtual interface, in its slot order (0 .. 22).
  virtual void createInputTimer() = 0;
  virtual void runHandleInput() = 0;
  virtual void startInputTimer() = 0;
  virtual void postKeyPressEvent() = 0;
  virtual void spareHook() = 0;
  virtual void runRecordEvent(const std::string& status, const std::string& value) = 0;
  // By default a screen closes at the display time-out.
  virtual void runTimeOutEvent();
  virtual void runShutDownEvent();
  virtual void setSysInfo();
  virtual void getSysInfo();
  // A new top screen of the given windows (none: nullptr); those whose flag
  // is set are shown first, then the old top screen is hidden.
  virtual void pushWindows(MMSWindow* w1, MMSWindow* w2, MMSWindow* w3, MMSWindow* w4, MMSWindow* w5, bool show1,
                           bool show2, bool show3, bool show4, bool show5);
  // The screen below the top is shown, the top hidden (and removed with pop).
  virtual void popWindows(bool pop);
  virtual void reshowWindows();
  virtual bool init() = 0;
  virtual bool loadDialog() = 0;
  virtual void setVisible(bool show);
  virtual void showCurrWindows(bool show) = 0;
  virtual bool releaseCurrWindows() = 0;
  virtual bool loadingCurrentWindows() = 0;
  virtual void buttons_init(int selected);
  virtual void buttons_getPress(MMSWindow* window, int x, int y);
  virtual MMSWidget* buttons_getRelese(MMSWindow* window, int x, int y);
  virtual void buttons_getRect(MMSWidget* widget, MMSFBRectangle* rect);

  // Controllers live until the power goes; tests delete theirs.
  virtual ~BaseCtrl();

  // A press hit-tests the option buttons, a release steps the one pressed
  // and becomes pressedWidget; the widget released on, or nullptr.
  MMSWidget* buttons_handleInput(MMSWindow* window, MMSInputEvent* event);
  // Registers an option button of `count` items from up to seven (label,
  // image) pairs ("" skipped): label1, image1, label2, image2, ... False
  // ("Not Exist Current Widget") when the window has no widget of that name.
  template <class... Items>
  bool setButtonsConn(MMSWindow* window, const std::string& name, int count, const Items&... items) {
    static_assert(sizeof...(Items) <= 14, "at most seven (label, image) pairs");
    return registerButton(window, name, count, Companion::None, {std::string(items)...});
  }
  // The same with the companion "<name>-value" as value label or image. A
  // missing button gives false; a missing companion is a broken dialog file:
  // "Not Exist Button's Label [..]" is logged, fenwix is told to close and
  // the program ends with status 1.
  template <class... Items>
  bool setButtonsConnWidthLabel(MMSWindow* window, const std::string& name, int count, const Items&... items) {
    static_assert(sizeof...(Items) <= 14, "at most seven (label, image) pairs");
    return registerButton(window, name, count, Companion::Label, {std::string(items)...});
  }
  template <class... Items>
  bool setButtonsConnWidthImg(MMSWindow* window, const std::string& name, int count, const Items&... items) {
    static_assert(sizeof...(Items) <= 14, "at most seven (label, image) pairs");
    return registerButton(window, name, count, Companion::Image, {std::string(items)...});
  }
  // Removes and frees the first record of that name (nothing when none).
  void setButtonsDisConn(const std::string& name);
  // The current item of the first record of that name, 0 when none.
  int getButtonsConnItemPos(const std::string& name);
  // Sets the current item (a position outside 0 .. count - 1, as a damaged
  // settings file may give, is item 0 with "Over the Max Item Pos").
  void setButtonsConnItemPos(const std::string& name, int pos);
  // The first controller of ctrlList with that name, nullptr when none.
  static BaseCtrl* findCtrlByName(const std::string& name);

  // The display time-out: started for the lcdOff time (30 s with
  // lcdNeverOff), stopped, and its expiry, which posts
  // "VONKINPUTEVENT.TIMEOUT" with TIMEOUT=DISPLAY; goHome does the same.
  static void displayTimerStart();
  static void displayTimerStop();
  static void displayTimeOut();
  static void goHome();

 private:
  enum class Companion { None, Label, Image };
  bool registerButton(MMSWindow* window, const std::string& name, int count, Companion companion,
                      const std::vector<std::string>& pairs);
  [[noreturn]] void brokenDialog(const std::string& name);
  static void showAndWait(const std::vector<MMSWindow*>& screen);
  static void hideAndWait(const std::vector<MMSWindow*>& screen);
  bool contains(MMSWidget* w, int x, int y);

  std::recursive_mutex buttonsMutex_;

 public:

  // ==== Settings records (BaseCtrl.settings.cpp) ====

  // The program-wide SysInfo.
  static SysInfo* getSysInfoRecord();
  // 1 when sysenv.cfg was loaded into SysInfo, else 0 (record unchanged).
  static int readSysInfo();
  // Whether the next four bytes of an open file are SYSENV_MAGIC.
  static bool checkSysInfoMagic(int fd);
  // Writes the magic and the record to `path` through a temporary file,
  // fsync and rename, so a power cut leaves the old file or the new one.
  // 1 when everything was written, 0 otherwise (the old file stays).
  static int saveSysInfo(const char* path, const SysInfo* record);
  // 1 when the settings came from the card, 0 when the in-memory record (the
  // defaults) was written to a new file.
  static int loadSysInfo();
  // 1 when the scratch file could be opened (the record then loaded or reset
  // to defaults), 0 when not.
  static int loadTinyStorage();
  // 1 when tinyCfg was written to the scratch file and copied to NAND.
  static int saveTinyStorage();
  // The same pair for the G-sensor offsets.
  static int loadGsensorStorage();
  static int saveGsensorStorage();
  // Lane calibration: tinyCfg (flash) to SysInfo (card) and back.
  static int tinyStorageToSysConfig();
  static int SysConfigToTinyStorage();
  // Applies tinyCfg's language (setLanguage).
  static int tinyStorageToLanguage();
  // Whether the card-format reminder is due.
  static bool isReserveFormatTime();

  // ==== Device settings helpers (BaseCtrl.device.cpp) ====

  static void setFrontLed(int state);
  static void setFrontLedTwinkle(int pattern);
  static void setRearLed(int state);
  static void setRearLedTwinkle(int pattern);
  static void setBacklight(int level);
  static void setTouchEnable(bool on);
  static void setTouchResume(bool on);
  static void setGpsEnable(bool on);
  static void setRearCameraMirror(bool on);
  static void setRearCameraPlugOutCheck(bool on);
  static void setRearCameraPlugInCheck(bool on);
  static void setMicSwitch(int toggle);
  static std::string getLanguageDir(int code);
  static void setLanguage(int code);
  // Format the card from the running system / at start-up, then reboot.
  // They return only when the formatter could not be started or failed.
  static void runDiskFormat();
  static void runDiskFormatBootSys(int probe);

  // ==== Prompts (BaseCtrl.prompts.cpp) ====

  // The touch click; restartTimer keeps the display awake.
  void playClick(bool restartTimer);
  static void playSound(const std::string& file);
  static void playVoice(const std::string& file);
  static void playVoiceIfIdle(const std::string& file);
  static void playLastVoice(const std::string& file);
};
